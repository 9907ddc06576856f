#pragma once
// The menu dialog: terminal menus to the POS, answered with key codes; some
// are answered without the POS, by setting.
#include <cstddef>
#include <cstdint>

// Menu item texts of the menu being shown (filled by MenuReq).
inline constexpr size_t Menu_Item_Rows = 10;
extern const char* Menu_Item_Table[Menu_Item_Rows + 1];
// Limit of the menu timer t_OpiT3M in seconds; 0: the timer is not tested.
extern int32_t Opi_T3M_Timeout;

// Kind M. The DevReq_Send result when the request was sent, else the result
// of the answer sent to the terminal, or 0.
int MenuReq(const char* data, size_t length);
// Sends EVENT_RES M with the key code; the MsgSend result.
int MenuRes(const char* key_code);
// The DeviceResponse to a menu request; the MenuRes result.
int DevRes_Menu(int* channel_var);

// Back to the start-up state (tests).
void Menu_Reset();
