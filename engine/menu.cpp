/*
 * Turns the terminal's menu event into an Input DeviceRequest for the POS's display and keyboard,
 * and the POS's answer back into a key code for the terminal. MenuReq reads the event into
 * Opi_Device_Request, Key_List and Menu_Text, acknowledges it, then either answers from the
 * settings or sends the request and leaves the menu pending. DevRes_Menu later decodes the POS's
 * answer and passes the code to MenuRes, while Menu_Lost sends a fallback code when the POS's
 * answer is given up. Key_List and Menu_Item_Table must survive from request to answer, because
 * the answer is decoded against them. The legacy variant takes the same path with its own field
 * reader, item order and writer.
 */
#include "engine/menu.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "engine/dialogs.h"
#include "engine/display.h"
#include "engine/pos_send.h"
#include "engine/probes.h"
#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "link/fields.h"
#include "opi/amounts.h"
#include "opi/answer_state.h"
#include "opi/codepage.h"
#include "opi/device_writers.h"
#include "opi/opi_message.h"
#include "opi/writers.h"
#include "opi/xml_builder.h"
#include "shell/helpers.h"
#include "shell/key_text.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "shell/pmg_note.h"

// The extra row is the end marker: Code_Of_Item stops at the first row with an empty Index, so
// Menu_Items_Build clears the row after its last item.
Menu_Item Menu_Item_Table[Menu_Item_Rows + 1];
int32_t Opi_T3M_Timeout = 0;

namespace {

// Work areas of one menu event.
Text<Dravik_Max_Data + 7> Event_Field;
Text<25> Key_List;  // the key list of the last menu, kept for its answer
Text<400> Menu_Text;
char Menu_Xml[Opi_Out_Size + 1];
// The POS side's request line, built while the request is written.
Text<2048> Pos_Line;

constexpr size_t Menu_Line_Max = 103;

bool Has(const char* text, const char* part) { return strstr(text, part) != nullptr; }

// The values read from the menu event.
struct Menu_Event {
    Text<61> TimeOut;
    // Tells an absent time-out from a present one. A received "0" falls under the rules for 5
    // seconds or less, while an event without the sub-field skips the TimeOut rules altogether.
    bool Has_TimeOut;
};

// ---- The menu DeviceRequest of this program, written element by element ----

// A menu line under menu_opt, centred in its former length where replaced.
void Menu_Line_Options(char* line, size_t cap) {
    // The length before any replacement, so the new text is centred over the columns the old one
    // filled. Bit 1 of menu_opt takes precedence over bit 2: a line is blanked or reworded, not
    // both.
    const int n = static_cast<int>(strlen(line));
    if ((menu_opt & 1) != 0) {
        if (Has(line, "=") || Has(line, "[")) {
            memset(line, ' ', static_cast<size_t>(n));
            line[n] = '\0';
        }
    } else if ((menu_opt & 2) != 0) {
        // Both words must stand on the same line; a yes on one line and a no on the next leave
        // both as they are. For the key list "3031" the same bit makes Menu_Items_Build number yes
        // as 0 and no as 1, so the wording put here agrees with the items.
        const bool yes_no = (Has(line, "Ano") && Has(line, "Ne")) || (Has(line, "\xC1no") && Has(line, "Nie")) ||
                            (Has(line, "Yes") && Has(line, "No"));
        if (yes_no) {
            Text_Format(line, cap, "0=%s 1=%s", bt_yes.c_str(), bt_no.c_str());
            Center_Text(line, cap, n);
        }
    }
    // Works apart from bits 1 and 2, on the line as they left it. The key list must offer 30 or
    // 1B, so a menu with nothing but Enter keeps its wording. A line of just this phrase is 16
    // characters long, and the 11 characters that replace it are centred in those 16.
    if ((menu_opt & 4) != 0 && Has(line, "Pros\xEDm potvr\xEFte.") &&
        (Key_List_Has(Key_List.c_str(), "30") || Key_List_Has(Key_List.c_str(), "1B"))) {
        const int m = static_cast<int>(strlen(line));
        Text_Copy(line, cap, "0=Ano  1=Ne");
        Center_Text(line, cap, m);
    }
    // Comes last so that replaced lines are centred to the display width too. A disp_length of 0
    // leaves the line as it is, and a width beyond the buffer's limit is cut to that limit.
    if (disp_length > 0) Center_Text(line, cap, disp_length < static_cast<int>(cap) ? disp_length : static_cast<int>(cap));
}

// The next line of the menu text: bytes below 0x20 dropped, at most 103
// kept. The position after its newline, or null at the end.
const char* Next_Menu_Line(const char* p, char* line) {
    // A closing newline yields one more, empty line: "A\nB\n" gives "A", "B" and "", because the
    // position after the last newline is not null yet. Bytes beyond the limit are skipped up to
    // the newline, not carried to the next line. The unsigned cast keeps accented letters of the
    // code page, which a signed char would make negative and so drop.
    size_t n = 0;
    for (; *p != '\0' && *p != '\n'; ++p)
        if (static_cast<unsigned char>(*p) >= 0x20 && n < Menu_Line_Max) line[n++] = *p;
    line[n] = '\0';
    return *p == '\n' ? p + 1 : nullptr;
}

void Write_Root(Xml_Builder* b) {
    Opi_Device_Request_Area& d = Opi_Device_Request;
    Xml_Write_Declaration(b);
    Xml_Level(b, 0);
    Xml_Put(b, "<DeviceRequest RequestType=\"Input\"");
    if (!Opi_Request.ApplicationSender.empty()) Xml_Attr(b, "ApplicationSender", Opi_Request.ApplicationSender.c_str());
    Xml_Attr(b, "WorkstationID", Opi_Request.WorkstationID.c_str());
    if (!Opi_Response.TerminalID.empty()) Xml_Attr(b, "TerminalID", Opi_Response.TerminalID.c_str());
    // The device request carries the RequestID of the POS request being served; it is stored in
    // the device area as well as written.
    d.RequestID = Opi_Request.RequestID;
    Xml_Attr(b, "RequestID", d.RequestID.c_str());
    if (!Opi_Request.ReferenceNumber.empty() && (reference_number & 4) != 0)
        Xml_Attr(b, "ReferenceNumber", Opi_Request.ReferenceNumber.c_str());
    if (sequence_id) Xml_Attr(b, "SequenceID", d.SequenceID.c_str());
    Xml_Put(b, ">");
}

void Write_Output(Xml_Builder* b, const char* text, int items) {
    Xml_Level(b, 1);
    Xml_Put(b, "<Output OutDeviceTarget=\"CashierDisplay\">");
    if (menu_erase) {
        Xml_Level(b, 2);
        Xml_Put(b, "<TextLine Erase=\"true\"></TextLine>");
        Pos_Line.append(" Erase=true");
    }
    const char* p = text;
    char line[Menu_Line_Max + 1];
    // Runs at least once and ends when Next_Menu_Line returns null. The line options are applied
    // before the XML conversion, since they search and measure the plain display text.
    do {
        p = Next_Menu_Line(p, line);
        Menu_Line_Options(line, Menu_Line_Max);
        Xml_Level(b, 2);
        Xml_Put(b, "<TextLine>");
        Xml_Eft_Text(b, line);
        Xml_Put(b, "</TextLine>");
    } while (p != nullptr);
    for (int i = 0; i < items; ++i) {
        // The MenuItem number is the row's position in the table, the same number Menu_Items_Build
        // stored in Index. The POS sends it back as InNumber, and Code_Of_Item finds the key code
        // by it. Pos_Line collects each item here, so the log shows what was written.
        const Menu_Item& item = Menu_Item_Table[i];
        Xml_Level(b, 2);
        Xml_Printf(b, "<TextLine MenuItem=\"%d\">", i);
        Xml_Eft_Text(b, item.Item_Text.c_str());
        Xml_Put(b, "</TextLine>");
        Pos_Line.append_format(" [%d]%s", i, item.Item_Text.c_str());
    }
    Xml_Level(b, 1);
    Xml_Put(b, "</Output>");
}

void Write_Input(Xml_Builder* b) {
    const Opi_Device_Request_Area& d = Opi_Device_Request;
    Xml_Level(b, 1);
    Xml_Put(b, "<Input InDeviceTarget=\"CashierKeyboard\">");
    Xml_Level(b, 2);
    Xml_Put(b, "<Command");
    // By now Menu_TimeOut_Answer may have lowered this value, so the POS can be given less time
    // than the terminal stated.
    if (!d.TimeOut.empty()) {
        Xml_Attr(b, "TimeOut", d.TimeOut.c_str());
        Pos_Line.append_format(" TimeOut=%s", d.TimeOut.c_str());
    }
    Xml_Put(b, ">");
    Xml_Value(b, d.Command.c_str(), false);
    Xml_Put(b, "</Command>");
    Xml_Level(b, 1);
    Xml_Put(b, "</Input>");
}

void Write_Private_Data(Xml_Builder* b) {
    const Opi_Device_Request_Area& d = Opi_Device_Request;
    struct Child {
        const char* name;
        const char* value;
    } const children[] = {
        {"CardCircuit", d.CardCircuit.c_str()}, {"CardCircuitCode", d.CardCircuitCode.c_str()},
        {"EventType", d.EventType.c_str()},     {"IIN", d.IIN.c_str()},
        {"FinalAmountChangeEnabled", d.FinalAmountChangeEnabled.c_str()},
    };
    // The whole PrivateData element is left out when no child has a value; with at least one, the
    // empty children are still skipped one by one.
    bool any = !d.JSON.empty();
    for (const Child& c : children) any = any || c.value[0] != '\0';
    if (!any) return;
    Xml_Level(b, 1);
    Xml_Put(b, "<PrivateData>");
    for (const Child& c : children) {
        if (c.value[0] == '\0') continue;
        Xml_Level(b, 2);
        Xml_Printf(b, "<%s>", c.name);
        Xml_Value(b, c.value, false);
        Xml_Printf(b, "</%s>", c.name);
        Pos_Line.append_format(" %s=%s", c.name, c.value);
    }
    if (!d.JSON.empty()) {
        Xml_Level(b, 2);
        Xml_Put(b, "<JSON>");
        Xml_Eft_Text(b, d.JSON.c_str());
        Xml_Put(b, "</JSON>");
        Pos_Line.append_format(" %s", d.JSON.c_str());
    }
    Xml_Level(b, 1);
    Xml_Put(b, "</PrivateData>");
}

// The legacy program's twin of Menu_Write_Request, through its menu writer;
// the item texts as a list ended by an empty entry.
int Legacy_Menu_Write_Request(int items) {
    // The list has a slot more than the table's item rows for the closing empty entry, which lands
    // directly after the last item.
    const char* list[Menu_Item_Rows + 1] = {};
    for (int i = 0; i < items; ++i) list[i] = Menu_Item_Table[i].Item_Text.c_str();
    list[items] = "";
    return DevReq_Write_Menu(Menu_Text.s, Menu_Text.Capacity, list, Menu_Xml, sizeof Menu_Xml);
}

// ---- Reading the event ----

// A sub-field in the brief line: ".Xvalue", or " <lead>X:value" in the older
// form.
void Brief_Sub_Field(const char* older_lead, char letter, const char* value) {
    // With the letter o and the value 30 the two forms read ".o30" and " ~o:30", the older lead
    // coming from the caller.
    if (Program_Log_Form.older_wording)
        Dialog_Brief("%s%c:%s", older_lead, letter, value);
    else
        Dialog_Brief(".%c%s", letter, value);
}

// The event's letter, its key list and its text.
void Read_Menu_Keys_And_Text(const char* e, size_t e_len) {
    Opi_Device_Request_Area& d = Opi_Device_Request;
    if (!disp_log) Dialog_Brief("|e%c", e[0]);
    // Cleared before the key list is read, so an event without one does not inherit Enter from the
    // previous menu when Menu_TimeOut_Answer picks its code.
    Menu_Has_Enter = false;
    SubField_Get_N(e, e_len, 'M', Key_List, 25, true);
    if (!Key_List.empty()) {
        Brief_Sub_Field(" ", 'M', Key_List.c_str());
        const bool single = Key_List == "0D" || Key_List == "1B";
        // The special commands need a list of exactly one key, Enter or Cancel, and menu_confirm
        // of at least 1: "0D" gives GetConfirmation at 1 and GetAnyKey above it. "0D1B" gives
        // GetMenu whatever the setting. Without a key list the Command is not touched.
        d.Command = menu_confirm >= 1 && single ? (menu_confirm == 1 ? "GetConfirmation" : "GetAnyKey") : "GetMenu";
        Menu_Has_Enter = Key_List_Has(Key_List.c_str(), "0D");
    }
    SubField_Get_N(e, e_len, 'L', Menu_Text, 400, false);
    if (!Menu_Text.empty()) {
        if (disp_log)
            Log_Text_Inline(Menu_Text.c_str());
        else
            Dialog_Brief(".L%s", Menu_Text.c_str());
    }
}

// The sub-fields copied into the request as they come; the legacy program
// reads the first three.
struct Menu_Sub {
    char letter;
    // A pointer to the member of the request area that takes the value, so one loop can fill
    // different slots.
    Text<Opi_Slot> Opi_Device_Request_Area::*slot;
};
constexpr Menu_Sub Menu_Subs[] = {{'K', &Opi_Device_Request_Area::CardCircuit},
                                  {'D', &Opi_Device_Request_Area::CardCircuitCode},
                                  {'E', &Opi_Device_Request_Area::EventType},
                                  {'I', &Opi_Device_Request_Area::IIN}};
// Counts from the front of Menu_Subs, so the order of that table matters: the entry the legacy
// program must not read has to stay behind the first three.
constexpr size_t Legacy_Menu_Subs = 3;

void Read_Menu_Subs(const char* e, size_t e_len, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const Menu_Sub& s = Menu_Subs[i];
        Text<61> value;
        // A sub-field that is not there leaves its slot in the request area unchanged and adds
        // nothing to the brief line.
        if (SubField_Get_N(e, e_len, s.letter, value, 61, true) == 0) continue;
        Opi_Device_Request.*s.slot = value.c_str();
        Brief_Sub_Field(" ~", s.letter, value.c_str());
    }
}

void Read_Menu_TimeOut(const char* e, size_t e_len, Menu_Event* ev) {
    ev->Has_TimeOut = SubField_Get_N(e, e_len, 'o', ev->TimeOut, 61, true) > 0;
    if (ev->Has_TimeOut) {
        Opi_Device_Request.TimeOut = ev->TimeOut.c_str();
        Brief_Sub_Field(" ~", 'o', ev->TimeOut.c_str());
    }
}

void Read_Menu_Fields(const char* e, size_t e_len, Menu_Event* ev) {
    Read_Menu_Keys_And_Text(e, e_len);
    Text<9> change;
    // The first character decides: "1" or "Y" gives "true", anything else, a lower-case "y"
    // included, gives "false". When the sub-field is missing the slot is not written, so no
    // FinalAmountChangeEnabled value comes from this event.
    if (SubField_Get_N(e, e_len, 'C', change, 9, false) > 0) {
        Dialog_Brief(".C%s", change.c_str());
        Opi_Device_Request.FinalAmountChangeEnabled = change.s[0] == '1' || change.s[0] == 'Y' ? "true" : "false";
    }
    Read_Menu_Subs(e, e_len, std::size(Menu_Subs));
    Read_Menu_TimeOut(e, e_len, ev);
}

// The legacy program reads no amount change and no IIN.
void Legacy_Read_Menu_Fields(const char* e, size_t e_len, Menu_Event* ev) {
    Read_Menu_Keys_And_Text(e, e_len);
    Read_Menu_Subs(e, e_len, Legacy_Menu_Subs);
    Read_Menu_TimeOut(e, e_len, ev);
}

void Read_Menu_Json(const char* data, size_t length) {
    // Static because it can hold a whole frame's data, which keeps that much off the stack. The
    // JSON sits in the message's own '+' field, not inside the 'e' field, so this reads the
    // complete data.
    static Text<Dravik_Max_Data + 7> plus;
    if (Field_Get(data, length, '+', plus, true) == 0) return;
    Dialog_Brief("|+");
    SubField_Get_N(plus.c_str(), plus.size(), 'J', Opi_Device_Request.JSON, Opi_Json, false);
    if (!Opi_Device_Request.JSON.empty()) Dialog_Brief(".J%s", Opi_Device_Request.JSON.c_str());
}

// The answer without the POS by the TimeOut rules; null when they do not
// answer. May lower the TimeOut under menu_timeout bit 1.
const char* Menu_TimeOut_Answer(const Menu_Event& ev, bool* acked) {
    if (!ev.Has_TimeOut) return nullptr;
    // Text that is not a number counts as 0 and so falls under the rule for 5 seconds or less.
    int v = atoi(ev.TimeOut.c_str());
    if (v <= 5) {
        if constexpr (Is_Legacy) {
            Log_Printf(" - UNACCEPTABLE TIMEOUT\n");
            // The legacy program acknowledges here, before it is known whether a rule answers;
            // acked tells Menu_Event_Answer not to acknowledge the event a second time.
            Event_Ack(false);
            *acked = true;
        } else if (Eft_Log_Brief) {
            Log_Printf("%s --- -- UNACCEPTABLE TIMEOUT %s SEC\n", Time_Stamp(), ev.TimeOut.c_str());
        }
        // Bit 2 is tried before bit 4. With bit 2, a menu offering Enter gets "0D"; another gets
        // "30" or "31" depending on menu_opt. When neither bit is set, the short time-out does not
        // answer and the menu may still go to the POS.
        if ((menu_timeout & 2) != 0) return Menu_Has_Enter ? "0D" : (menu_opt & 2) != 0 ? "30" : "31";
        if ((menu_timeout & 4) != 0) return "-1";
    }
    if ((menu_timeout & 1) != 0) {
        // A time-out of 30 goes to the POS as 26, while 5 or less is not reduced. Zero or below
        // leaves the received text in the request.
        if (v > 5) v -= 4;
        if (v > 0) Opi_Device_Request.TimeOut.format("%d", v);
    }
    return nullptr;
}

// The answers some settings give without the POS; null when none applies.
const char* Menu_Auto_Answer() {
    // The key list must match as a whole and in this order; "1B0D" or a longer list still goes to
    // the POS. With card_num_confirm at 1 every card circuit qualifies, above 1 the circuit must
    // be "m".
    if (card_num_confirm >= 1 && Key_List == "0D1B" && (card_num_confirm == 1 || Opi_Request.CardCircuit == "m"))
        return "0D";
    if (signature_confirm > 0 && Key_List == "3031") return "31";
    return nullptr;
}

void Log_Pos_Request() {
    if (!Pos_Log_Brief) return;
    if constexpr (Is_Legacy) {
        Log_Line_Begin();
        Log_Line_Add("%s <- %s %s", Time_Stamp(), "POS", "MenuReq");
        Log_Text_Inline(Menu_Text.c_str());
        if (!Menu_Item_Table[0].Index.empty()) Log_Line_Add(" 0='%s'", Menu_Item_Table[0].Item_Text.c_str());
        if (!Menu_Item_Table[1].Index.empty()) Log_Line_Add(" 1='%s'", Menu_Item_Table[1].Item_Text.c_str());
        Log_Line_Add(" (%d)\n", Pos_Device_A);
        Log_Line_Write();
    } else {
        Log_Printf("%s %s <- %s%s (%d)\n", Time_Stamp(), "POS", Opi_Device_Request.InDeviceTarget.c_str(),
                   Pos_Line.c_str(), Pos_Device_A);
    }
}

// The request's common fields; false (the device failed) when its channel
// does not open.
bool Menu_Request_Begin() {
    // A failed open is recorded in Device_Failed, which Menu_Event_Answer uses for the ERR_MENU
    // note before it sends the fallback code.
    if (!Device_Channel_Open(DIALOG_MENU)) {
        Device_Failed = true;
        return false;
    }
    if (disp_lines == 0 || disp_lines == 2) Disp_Text_Format(Menu_Text.s, Menu_Text.Capacity);
    Opi_Device_Request_Area& d = Opi_Device_Request;
    // Items of the previous menu must be gone before this one is sent. When Menu_To_Pos builds
    // none because the text is empty, an answer by number would otherwise pick a key from the old
    // menu.
    for (Menu_Item& row : Menu_Item_Table) row = Menu_Item{};
    d.RequestType = "Input";
    d.OutDeviceTarget = "CashierDisplay";
    d.InDeviceTarget = "CashierKeyboard";
    if (sequence_id) d.SequenceID.format("%u", Sequence_Next());
    return true;
}

// Logs and sends the request written (`written` its length, below 0 when it
// did not fit); the DevReq_Send result (0 or less: not sent).
int Menu_Request_Send(int written) {
    // A request that did not fit is neither logged nor sent, and no wait begins; the caller sees a
    // result below 1 and answers the terminal itself.
    if (written < 0) return -1;
    Log_Pos_Request();
    const int sent = DevReq_Send(Menu_Xml);
    // The menu is marked as waiting once the send has succeeded; DevRes_Menu ignores a response
    // while that mark is missing.
    if (sent > 0) Dialog_Wait_Begin(DIALOG_MENU);
    Device_Channel_Close_After_Request(DIALOG_MENU, sent > 0);
    return sent;
}

// The request to the POS; the DevReq_Send result (0 or less: not sent).
int Menu_To_Pos() {
    if (scan >= 3) Timing_T0_Switch(true);
    if (!Menu_Request_Begin()) return 0;
    const Opi_Device_Request_Area& d = Opi_Device_Request;
    // Has to follow Menu_Request_Begin, which empties the item table. An empty text gets no items
    // because the request then has no Output element to carry them.
    const int items = !Menu_Text.empty() ? Menu_Items_Build(Key_List.c_str()) : 0;
    Pos_Line.clear();
    if (sequence_id) Pos_Line.append_format(" SequenceID=%s", d.SequenceID.c_str());
    if (!d.Command.empty()) Pos_Line.append_format(" %s", d.Command.c_str());
    return Menu_Request_Send(Menu_Write_Request(Menu_Text.c_str(), items, Menu_Xml, sizeof Menu_Xml));
}

// The legacy program pauses first, always offers the items and writes
// through its own menu writer (its log line lists the items itself).
int Legacy_Menu_To_Pos() {
    Delay(menu_delay, "menu_delay");
    if (!Menu_Request_Begin()) return 0;
    return Menu_Request_Send(Legacy_Menu_Write_Request(Menu_Items_Build(Key_List.c_str())));
}

const char* Code_Of_Item(const char* number) {
    // After the key list "0D1B" the rows are 0 for Enter and 1 for Cancel, so the answer "1" gives
    // "1B" and "2" gives "-1". The comparison is by text, so "01" does not match row 1.
    for (const Menu_Item& row : Menu_Item_Table) {
        if (row.Index.empty()) break;
        if (row.Index == number) return row.KeyCode.c_str();
    }
    return "-1";
}

const char* Code_Of_Key_Text(const char* value) {
    Text<Opi_Slot> cut;
    // The value is shortened first and converted to the terminal's code page afterwards, as the
    // key texts are compared in that form. A text without a row in the table gives "-1".
    cut.set(value, Is_Legacy ? 19 : 20);
    Text<Opi_Slot> text;
    Xml_To_Eft_Text(cut.c_str(), text, false);
    for (const Key_Text& row : Key_Text_Table) {
        if (row.KeyCode.empty()) break;
        if (row.KeyText == text.c_str()) return row.KeyCode.c_str();
    }
    return "-1";
}

// The key code the POS's answer stands for.
const char* Menu_Answer_Code() {
    const Opi_Device_Response_Area& r = Opi_Device_Response;
    // An item number takes precedence over an input value, even when the number matches no row and
    // gives "-1".
    if (!r.InNumber.empty()) return Code_Of_Item(r.InNumber.c_str());
    if (!r.InputValue.empty()) return Code_Of_Key_Text(r.InputValue.c_str());
    if constexpr (Is_Legacy) {
        if (menu_confirm != 0 && !r.InString.empty()) {
            // A confirmation comes back as one letter and is translated into keys this menu
            // offered: with both 30 and 31 in the list, "Y" gives "31" and anything else "30";
            // otherwise "Y" gives "0D" and anything else "1B".
            const bool yes_no = Key_List_Has(Key_List.c_str(), "30") && Key_List_Has(Key_List.c_str(), "31");
            if (r.InString == "Y") return yes_no ? "31" : "0D";
            return yes_no ? "30" : "1B";
        }
    }
    return "-1";
}

void Log_Menu_Response(int channel) {
    if (!Pos_Log_Brief) return;
    const Opi_Device_Response_Area& r = Opi_Device_Response;
    Log_Line_Begin();
    if constexpr (Is_Legacy) {
        Log_Line_Add("%s -> %s %s", Time_Stamp(), Channel_Tag(channel), "MenuRes");
        if (!r.InputValue.empty())
            Log_Line_Add(" _InNumber=%s", r.InputValue.c_str());
        else if (!r.InNumber.empty())
            Log_Line_Add(" InNumber=%s", r.InNumber.c_str());
        else if (!r.InString.empty())
            Log_Line_Add(" InString=%s", r.InString.c_str());
        else if (!r.InBoolean.empty())
            Log_Line_Add(" InBoolean=%s", r.InBoolean.c_str());
        else
            Log_Line_Add(" - ERROR MENU RESPONSE");
        if (!Opi_Device_Request.CardCircuit.empty()) Log_Line_Add(" CardCurcuit=%s", Opi_Device_Request.CardCircuit.c_str());
        Log_Line_Add(" (%d)\n", channel);
    } else {
        Log_Line_Add("%s %s ->", Time_Stamp(), "POS");
        if (!r.InDeviceTarget.empty()) Log_Line_Add(" %s", r.InDeviceTarget.c_str());
        if (!r.SequenceID.empty()) Log_Line_Add(" SequenceID=%s", r.SequenceID.c_str());
        if (!r.InResult.empty()) Log_Line_Add(" %s", r.InResult.c_str());
        if (!r.InputValue.empty()) Log_Line_Add(" _InNumber=%s", r.InputValue.c_str());
        if (!r.InNumber.empty()) Log_Line_Add(" InNumber=%s", r.InNumber.c_str());
        if (!r.EventType.empty()) Log_Line_Add(" EventType=%s", r.EventType.c_str());
        if (!r.EventResult.empty()) Log_Line_Add(" EventResult=%s", r.EventResult.c_str());
        if (!r.Amount.empty()) Log_Line_Add(" Amont=%s", r.Amount.c_str());
        if (!r.JSON.empty()) Log_Line_Add(" %s", r.JSON.c_str());
        if (!r.DisplayText.empty()) Log_Line_Add(" <DisplayText>");
        if (r.InputValue.empty() && r.InNumber.empty()) Log_Line_Add(" - ERROR MENU RESPONSE");
        Log_Line_Add("%s (%d)\n", "", channel);
    }
    Log_Line_Write();
}

// The brief line's head, the work areas emptied, the event field read.
void Menu_Event_Begin(const char* data, size_t length) {
    if (Eft_Log_Brief) {
        Dialog_Log_Begin("MenuReq");
        if (!disp_log) Dialog_Brief(" ");
    }
    // A new menu event ends the wait for the previous one, so a response that still arrives for
    // the old menu is logged as unexpected unless the new request has begun its own wait.
    Dialog_Pending[DIALOG_MENU] = false;
    Key_List.clear();
    Menu_Text.clear();
    Field_Get(data, length, 'e', Event_Field, true);
}

// An event without its data: logged, acknowledged and answered "-1".
int Menu_Event_Empty() {
    if (Eft_Log_Brief) {
        Log_Line_Add("%s", Log_Wording(" - NO DATA", " EMPTY MANATORY DATA"));
        Log_Channel_End(Eft_Link);
        Log_Line_Write();
    }
    // The acknowledgement precedes the answer here as on the other paths; the terminal gets both
    // even for an event without data.
    Event_Ack(false);
    return MenuRes("-1");
}

// The event read: answered by the TimeOut rules or the settings, else sent to
// the POS; the answer's or the request's result.
int Menu_Event_Answer(const Menu_Event& ev) {
    bool acked = false;
    const char* answer = Menu_TimeOut_Answer(ev, &acked);
    if (answer != nullptr) {
        if (!acked) Event_Ack(false);
        return MenuRes(answer);
    }
    if (Pos_Log_Brief && !disp_log) Log_Text_Lines(Menu_Text.c_str());
    // The event is acknowledged before the POS is asked, so the terminal's wait for the ACK does
    // not depend on the cashier.
    if (!acked) Event_Ack(false);

    int sent = 0;
    // Without a POS main connection the setting-based answers are skipped as well, and the
    // fallback code below answers the menu.
    if (Pos_Main != 0) {
        answer = Menu_Auto_Answer();
        if (answer != nullptr) return MenuRes(answer);
        if constexpr (Is_Legacy)
            sent = Legacy_Menu_To_Pos();
        else
            sent = Menu_To_Pos();
    }
    if (Device_Failed && pmg_msg != 0) Pmg_Note_Add("ERR_MENU");
    // Once sent, the menu stays open and its answer follows from DevRes_Menu or Menu_Lost. In the
    // other case nothing will come from the POS, so the terminal is answered right away.
    if (sent > 0) return sent;
    return MenuRes(Menu_Fallback_Code(Key_List.c_str()));
}

// The legacy program reads neither the JSON nor the timing probe.
int Legacy_MenuReq(const char* data, size_t length) {
    Menu_Event_Begin(data, length);
    if (Event_Field.empty()) return Menu_Event_Empty();
    Menu_Event ev{};
    Legacy_Read_Menu_Fields(Event_Field.c_str(), Event_Field.size(), &ev);
    Dialog_Brief_End("");
    return Menu_Event_Answer(ev);
}

}  // namespace

int Menu_Write_Request(const char* text, int items, char* out, size_t size) {
    Xml_Builder builder;
    Xml_Builder* b = &builder;
    Xml_Start(b, out, size);
    Write_Root(b);
    // Without text there is no Output element, and items is then ignored. The Input element is
    // written in either case.
    if (text != nullptr && text[0] != '\0') Write_Output(b, text, items);
    Write_Input(b);
    Write_Private_Data(b);
    Xml_Level(b, 0);
    Xml_Put(b, "</DeviceRequest>");
    if (xml_delim > 0) Xml_Put(b, "\n");
    const int length = Xml_Finish(b);
    // The negative length is passed on, and Menu_Request_Send takes it as the sign not to send the
    // incomplete buffer.
    if (length < 0) Opi_Log_Too_Long("DeviceRequest", size);
    return length;
}

bool Key_List_Has(const char* key_list, const char* code) {
    if (key_list == nullptr || code == nullptr || strlen(code) != 2) return false;
    // Steps by two so that a code matches only at a pair boundary: "0D30" holds "0D" and "30", but
    // not "D3". A single character left at the end is ignored.
    for (const char* p = key_list; p[0] != '\0' && p[1] != '\0'; p += 2)
        if (p[0] == code[0] && p[1] == code[1]) return true;
    return false;
}

const char* Menu_Fallback_Code(const char* key_list) {
    // Cancel is preferred over No: "0D1B30" gives "1B", "3031" gives "30", and "0D" alone gives
    // "-1", so a menu the cashier did not answer is not taken as confirmed.
    if (Key_List_Has(key_list, "1B")) return "1B";
    if (Key_List_Has(key_list, "30")) return "30";
    return "-1";
}

size_t Menu_Item_Text_Cut(const char* text, char* out, size_t cap, size_t max_xml) {
    size_t n = strnlen(text, cap);
    char xml[8 * Menu_Item_Xml_Max + 8];
    // The trial buffer bounds the limit a caller may ask for. The size is measured by really
    // writing the XML, because one character of text can take several bytes there.
    if (max_xml + 1 > sizeof xml) max_xml = sizeof xml - 1;
    // Drops one byte from the end per round until the written form fits. The return value is the
    // number of text bytes kept; when not even one fits, out is empty and the result 0.
    for (; n > 0; --n) {
        Text_Copy_N(out, cap, text, n);
        Xml_Builder b;
        Xml_Start(&b, xml, max_xml + 1);
        Xml_Eft_Text(&b, out);
        if (Xml_Finish(&b) >= 0) return n;
    }
    out[0] = '\0';
    return 0;
}

int Menu_Items_Build(const char* key_list) {
    struct Offer {
        const char* code;
        const char* text;
    };
    // Each order lists 30 or 31 twice and blanks one of the two, which moves No and Yes around
    // without a second table. For "0D1B3031" the main order is Enter, Cancel, No, Yes, and with
    // the bit Enter, Cancel, Yes, No. The legacy order puts Cancel last. At most four items
    // result.
    const bool yes_first = (menu_opt & 2) != 0;
    const Offer main_order[] = {{"0D", bt_enter.c_str()}, {"1B", bt_cancel.c_str()},
                                {yes_first ? "" : "30", bt_no.c_str()}, {"31", bt_yes.c_str()},
                                {yes_first ? "30" : "", bt_no.c_str()}};
    const Offer legacy_order[] = {{"0D", bt_enter.c_str()}, {yes_first ? "31" : "", bt_yes.c_str()},
                                  {"30", bt_no.c_str()}, {yes_first ? "" : "31", bt_yes.c_str()},
                                  {"1B", bt_cancel.c_str()}};
    const Offer* order = Is_Legacy ? legacy_order : main_order;
    int count = 0;
    for (size_t i = 0; i < 5; ++i) {
        // Skipped offers leave no gap in the numbering: "1B31" gives 0 for Cancel and 1 for Yes.
        if (order[i].code[0] == '\0' || !Key_List_Has(key_list, order[i].code)) continue;
        Menu_Item& row = Menu_Item_Table[count];
        row.Index.format("%d", count);
        row.KeyCode = order[i].code;
        Menu_Item_Text_Cut(order[i].text, row.Item_Text.s, row.Item_Text.Capacity, Menu_Item_Xml_Max);
        ++count;
    }
    Menu_Item_Table[count] = Menu_Item{};
    return count;
}

int MenuReq(const char* data, size_t length) {
    if constexpr (Is_Legacy) return Legacy_MenuReq(data, length);
    Menu_Event_Begin(data, length);
    if (Event_Field.empty()) return Menu_Event_Empty();
    Menu_Event ev{};
    Read_Menu_Fields(Event_Field.c_str(), Event_Field.size(), &ev);
    Read_Menu_Json(data, length);
    // The brief line is finished before anything is answered, since MenuRes and the request log
    // start lines of their own.
    Dialog_Brief_End("");
    if (scan != 0) Timing_Event_Probe(Opi_Device_Request.EventType.c_str(), Menu_Text.c_str());
    return Menu_Event_Answer(ev);
}

int MenuRes(const char* key_code) {
    // A null code becomes "-1", the same code that stands for an answer without a matching key.
    if (key_code == nullptr) key_code = "-1";
    static Text<Opi_Json + 16> fields;
    fields.clear();
    const Opi_Device_Response_Area& r = Opi_Device_Response;
    long amount = 0;
    static Text<Opi_Json> json;
    json.clear();
    if constexpr (!Is_Legacy) {
        if (!r.Amount.empty()) {
            amount = Amount_To_Minor(r.Amount.c_str());
            // Each extra value is a field of its own, opened by the ESC separator: A with the
            // amount in minor units, then + with the JSON in its J sub-field. With neither
            // present, fields stays empty and the key code goes alone.
            fields.append_format("%cA%ld", Dravik_ESC, amount);
        }
        // The POS's UTF-8 in the terminal's code page; control bytes (the
        // frame's separators among them) do not survive the conversion.
        if (!r.JSON.empty() && Xml_To_Eft_Text(r.JSON.c_str(), json, false) && !json.empty())
            fields.append_format("%c+%cJ%s", Dravik_ESC, Dravik_FS, json.c_str());
    }
    if (Eft_Log_Brief) {
        // Every caller has written its own line before the answer goes out.
        Log_Head_Begin("EFT", "<-");
        Log_Line_Add(" %s ", "MenuRes");
        if (Program_Log_Form.detailed_summaries) {
            if (!r.Amount.empty()) Log_Line_Add("|A%ld", amount);
            if (!json.empty()) Log_Line_Add("|+.J%s", json.c_str());
            if (!r.Amount.empty() || !json.empty()) Log_Line_Add(" ");
        }
        Log_Line_Add("#%s", key_code);
        Log_Channel_End(Eft_Link);
        Log_Line_Write();
    }
    return Event_Res_Send('M', fields.c_str(), key_code, true, Event_Res_Mode::Send_Wait);
}

int DevRes_Menu(int* channel_var) {
    const int channel = channel_var != nullptr ? *channel_var : 0;
    // Rejects a response that comes after the menu was answered, lost or replaced; passing it on
    // would give the terminal a second answer.
    if (!Dialog_Pending[DIALOG_MENU]) {
        Log_Printf("%s %s -> %s - NO MENU WAITING (%d)\n", Time_Stamp(), "POS", "DeviceRes", channel);
        return 0;
    }
    Dialog_Pending[DIALOG_MENU] = false;
    // The menu's time-out must not fire once the response is being handled. The two timers below
    // are started again as far as the settings use them.
    Timer_Stop(t_OpiT3M);
    if (timeout_opi_t2 > 0) Timer_Start(t_OpiT2);
    if (t_OpiT1 != 0) Timer_Start(t_OpiT1);
    Log_Menu_Response(channel);
    Device_Channel_Close_After_Response(DIALOG_MENU);
    Text<2> code;
    // Copied into a local because the returned pointer may lead into a row of Menu_Item_Table or
    // Key_Text_Table. An answer that cannot be decoded is still sent, as "-1", so the terminal is
    // not left waiting.
    code = Menu_Answer_Code();
    const int result = MenuRes(code.c_str());
    Device_Channel_Close_After_Response(DIALOG_MENU);
    if constexpr (!Is_Legacy)
        if (scan >= 3) Timing_T0_Switch(false);
    return result;
}

int Menu_Lost() {
    // Ends the wait and its timer before answering, so a late response ends in the log instead of
    // becoming a second answer. The code comes from the key list kept since the event.
    Dialog_Pending[DIALOG_MENU] = false;
    Timer_Stop(t_OpiT3M);
    return MenuRes(Menu_Fallback_Code(Key_List.c_str()));
}

void Menu_Reset() {
    for (Menu_Item& row : Menu_Item_Table) row = Menu_Item{};
    Opi_T3M_Timeout = 0;
    Event_Field.clear();
    Key_List.clear();
    Menu_Text.clear();
    Menu_Xml[0] = '\0';
    Pos_Line.clear();
}
