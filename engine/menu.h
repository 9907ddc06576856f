#pragma once
// The menu dialog: terminal menus to the POS, answered with key codes; some
// are answered without the POS, by setting.
#include <cstddef>
#include <cstdint>

#include "platform/text.h"

// One menu item offered to the POS: its number ("%d" from 0), the key code
// it stands for, and its text in the terminal's code page, cut so that its
// XML form (UTF-8, escaped) keeps within Menu_Item_Xml_Max bytes.
inline constexpr size_t Menu_Item_Xml_Max = 20;
struct Menu_Item {
    Text<2> Index;
    Text<2> KeyCode;
    ::Text<Menu_Item_Xml_Max> Item_Text;
};
// The items of the last menu that reached the POS; a row with an empty
// Index ends the table. Read by DevRes_Menu.
inline constexpr size_t Menu_Item_Rows = 10;
extern Menu_Item Menu_Item_Table[Menu_Item_Rows + 1];
// Limit of the menu timer t_OpiT3M in seconds; 0: the timer is not tested.
// The menu dialog never arms it.
extern int32_t Opi_T3M_Timeout;

// Kind M. The DevReq_Send result when the request was sent, else the result
// of the answer sent to the terminal, or 0.
int MenuReq(const char* data, size_t length);
// Sends EVENT_RES M with the key code; the MsgSend result.
int MenuRes(const char* key_code);
// The DeviceResponse to a menu request; the MenuRes result.
int DevRes_Menu(int* channel_var);
// The menu's POS can no longer answer: answered with its fallback key. The
// MenuRes result.
int Menu_Lost();

// ---- Pieces of the dialog (pure) ----

// The key list holds two-character codes one after the other ("0D1B"):
// true when one of its pairs is the code.
bool Key_List_Has(const char* key_list, const char* code);
// The answer when the menu cannot reach the POS: "1B" when the key list
// offers Cancel, else "30" when it offers No, else "-1".
const char* Menu_Fallback_Code(const char* key_list);
// Copies as much of the text (terminal code page) as keeps its XML form
// within max_xml bytes: the cut is made in the text itself, so it never
// splits a character or an entity. The length kept.
size_t Menu_Item_Text_Cut(const char* text, char* out, size_t cap, size_t max_xml);
// Fills Menu_Item_Table from the key list (the program's order and texts);
// the number of items.
int Menu_Items_Build(const char* key_list);

// Writes this program's menu DeviceRequest (not the legacy one) from
// Opi_Device_Request, the menu text (terminal code page) and the first
// `items` rows of Menu_Item_Table; every value escaped. The length, or -1
// with out empty when it does not fit.
int Menu_Write_Request(const char* text, int items, char* out, size_t size);

// Back to the start-up state (tests).
void Menu_Reset();
