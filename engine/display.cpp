#include "engine/display.h"

#include <cstdint>
#include <cstring>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "engine/dialogs.h"
#include "engine/pos_send.h"
#include "engine/probes.h"
#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "link/fields.h"
#include "link/frame.h"
#include "opi/device_writers.h"
#include "shell/helpers.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"
#include "shell/timers.h"

namespace {

// Field e of a display event (not trimmed) and the sub-fields read from it.
Text<8407> Display_Field;
Text<20> Display_Code;
Text<61> Display_Event_Type;
Text<250> Display_Text;
char Display_Xml[Opi_Frame_Xml_Max + 1];

// The open display event has not had its ACK yet. Set when a display event
// arrives, cleared by the one ACK it gets.
bool Ack_Owed = false;

// The legacy program's display_reduction bit 1: the group of the previous
// display, -1 for none.
int Last_Group = -1;

// Sends the display event's ACK unless it has had it. The Event_Ack result,
// 0 when the ACK was already sent.
int Display_Ack(bool with_t2) {
    if (!Ack_Owed) return 0;
    Ack_Owed = false;
    Display_Acked = true;
    return Event_Ack(with_t2);
}

bool Is_Blank(const char* line) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(line); *p != '\0'; ++p)
        if (*p > 0x20) return false;
    return true;
}

// ---- Reflow ----

constexpr size_t Reflow_Lines = 5;
constexpr size_t Reflow_Width = Is_Legacy ? 40 : 50;
using Reflow_Line = Text<Reflow_Width>;

// Two-line layout: the first row whose lines are all non-blank (and whose
// named lines are blank) gives the two lines shown; 0 is the filler line.
// Lines are bits: line n is 1 << (n - 1).
struct Two_Line_Row {
    unsigned Non_Blank;
    unsigned Blank;
    int First;
    int Second;
};
constexpr unsigned L1 = 1, L2 = 2, L3 = 4, L4 = 8, L5 = 16;
constexpr Two_Line_Row Two_Line_Table[] = {
    {L2 | L3, 0, 2, 3},       {L3 | L4, L2, 3, 4},      {L3 | L1, 0, 1, 3},  {L3 | L5, 0, 3, 5},
    {L3, 0, 3, 0},            {L2 | L4, L3, 2, 4},      {L2 | L1, 0, 1, 2},  {L2 | L5, 0, 2, 5},
    {L2, 0, 2, 0},            {L4 | L1, L2 | L3, 1, 4}, {L4 | L5, 0, 4, 5},  {L4, 0, 4, 0},
    {L1 | L5, L2 | L3 | L4, 1, 5}, {L1, 0, 1, 0},       {L5, 0, 5, 0},       {0, 0, 0, 0},
};

const Two_Line_Row& Two_Line_Choice(unsigned non_blank) {
    for (const Two_Line_Row& row : Two_Line_Table)
        if ((non_blank & row.Non_Blank) == row.Non_Blank && (non_blank & row.Blank) == 0) return row;
    return Two_Line_Table[sizeof Two_Line_Table / sizeof Two_Line_Table[0] - 1];
}

// Splits the text into at most five lines: bytes from 0x14 up are kept, a
// newline starts the next line, other control bytes are dropped.
size_t Reflow_Split(const char* text, Reflow_Line* lines) {
    size_t count = 1;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
        if (*p == '\n') {
            if (count == Reflow_Lines) break;
            ++count;
        } else if (*p >= 0x14) {
            Reflow_Line& line = lines[count - 1];
            size_t len = line.size();
            if (len < Reflow_Width) {
                line.s[len] = static_cast<char>(*p);
                line.s[len + 1] = '\0';
            }
        }
    }
    return count;
}

// A text the reflow may lay out: not empty, and the display no wider than a
// line kept.
bool Reflow_Applies(const char* text, size_t cap) {
    if (text == nullptr || cap == 0 || text[0] == '\0') return false;
    return disp_length <= static_cast<int32_t>(Reflow_Width);
}

// The two lines the table picks, a line of `width` spaces standing for a
// missing one; false when cut.
bool Reflow_Two_Lines(char* text, size_t cap, const Reflow_Line* lines, int width) {
    // The filler is bounded by its own size, whatever width it is asked for.
    const int max_width = static_cast<int>(Reflow_Width);
    const int filler_width = width < 0 ? 0 : width > max_width ? max_width : width;
    Reflow_Line filler;
    for (int i = 0; i < filler_width; ++i) filler.s[i] = ' ';
    filler.s[filler_width] = '\0';
    unsigned non_blank = 0;
    for (size_t i = 0; i < Reflow_Lines; ++i)
        if (!Is_Blank(lines[i].s)) non_blank |= 1u << i;
    const Two_Line_Row& row = Two_Line_Choice(non_blank);
    const char* first = row.First > 0 ? lines[row.First - 1].s : filler.s;
    const char* second = row.Second > 0 ? lines[row.Second - 1].s : filler.s;
    return Text_Format(text, cap - 1, "%s\n%s\n", first, second);
}

// Every non-blank line; false when cut.
bool Reflow_All_Lines(char* text, size_t cap, const Reflow_Line* lines) {
    text[0] = '\0';
    bool whole = true;
    for (size_t i = 0; i < Reflow_Lines; ++i)
        if (!Is_Blank(lines[i].s)) whole = Text_Append_Format(text, cap - 1, "%s\n", lines[i].s) && whole;
    return whole;
}

void Reflow_Cut_Log(bool whole, size_t cap) {
    if (!whole) Log_Printf("%s --- -- DISPLAY TEXT CUT AT %zu\n", Time_Stamp(), cap - 1);
}

// The legacy program reflows only under disp_lines 2, into two lines 22
// wide unless disp_length says otherwise.
void Legacy_Disp_Text_Format(char* text, size_t cap) {
    if (!Reflow_Applies(text, cap) || disp_lines != 2) return;
    Reflow_Line lines[Reflow_Lines];
    Reflow_Split(text, lines);
    Reflow_Cut_Log(Reflow_Two_Lines(text, cap, lines, disp_length > 0 ? disp_length : 22), cap);
}

// ---- The legacy program's display groups ----

struct Display_Group {
    const char* Texts[4];  // any of them, as substrings; null ends the list
    bool Every_Time;       // reduced also when not repeated
};
// Windows-1250 bytes for the letters outside ASCII.
constexpr Display_Group Display_Groups[] = {
    {{"Language selection", nullptr}, true},
    {{"Pracuj", "Working", nullptr}, false},
    {{"autoriz", "Authorisation", nullptr}, false},
    {{"\xC8" "ekejte", "\xE8" "akajte", "Please wait", nullptr}, false},
    {{"Storno transakce", "Reversal", "Ru\x9A\xED" "m transakci", nullptr}, false},
    {{"**ov\xEC\xF8" "en\xED \xFA" "d\xE1j\xF9**", "Ov\xEC\xF8" "ov\xE1n\xED tel. \xE8\xED" "sla", nullptr}, false},
    {{"Potvrzov\xE1n\xED dobit\xED", nullptr}, false},
};

int Display_Group_Of(const char* text) {
    int index = 0;
    for (const Display_Group& group : Display_Groups) {
        for (const char* const* t = group.Texts; *t != nullptr; ++t)
            if (strstr(text, *t) != nullptr) return index;
        ++index;
    }
    return -1;
}

// Bit 1 of display_reduction: a display of the same group as the previous
// one is only ACKed while the POS is connected.
bool Legacy_Group_Reduced(const char* text) {
    if ((disp_reduction & 1) == 0 || Pos_Main == 0) return false;
    int group = Display_Group_Of(text);
    bool reduced = group >= 0 && (Display_Groups[group].Every_Time || group == Last_Group);
    Last_Group = group;
    return reduced;
}

bool Display_Disabled() {
    if constexpr (Is_Legacy) return dev_disp_disable == 1 || dev_disp_disable == 2;
    return dev_disp_disable >= 1;
}

// The display is only ACKed, not sent to the POS.
bool Display_Not_Forwarded(const char* text) {
    if (Display_Disabled() || text[0] == '\0') return true;
    if ((disp_reduction & 2) != 0 && Is_Blank(text)) return true;
    if (Pos_Main == 0) return true;
    if constexpr (Is_Legacy) return Legacy_Group_Reduced(text);
    return false;
}

// Step one: the event's sub-fields and the summary line.
void Display_Read_Event(const char* data, size_t length) {
    Display_Code.clear();
    Display_Event_Type.clear();
    Display_Text.clear();
    if (Eft_Log_Brief) {
        Dialog_Log_Begin("EvntReqDisplay");
        if (!disp_log) Log_Line_Add(" ");
    }
    size_t e_len = Field_Get_N(data, length, 'e', Display_Field, 8407, false);
    if (e_len > 0) {
        const char* e = Display_Field.s;
        if (Eft_Log_Brief && !disp_log) Log_Line_Add("|e");
        if constexpr (!Is_Legacy) {
            if (atc && SubField_Get_N(e, e_len, 'C', Display_Code, 20, true) > 0) {
                if (Eft_Log_Brief) Log_Line_Add(".C%s", Display_Code.s);
                const char* x = strchr(Display_Code.s, 'x');
                if (text_code && x != nullptr) Opi_Device_Request.TextCode.set(x + 1, 9);
            }
            if (SubField_Get_N(e, e_len, 'E', Display_Event_Type, 61, true) > 0) {
                if (Eft_Log_Brief) Log_Line_Add(".E%s", Display_Event_Type.s);
                Opi_Device_Request.EventType = Display_Event_Type;
            }
        }
        if (SubField_Get_N(e, e_len, 'L', Display_Text, 250, false) > 0 && Eft_Log_Brief) {
            if (disp_log)
                Log_Text_Inline(Display_Text.s);
            else
                Log_Line_Add(".L%s", Display_Text.s);
        }
    }
    if (Eft_Log_Brief) {
        Log_Line_Add(" (%d)\n", Eft_Link);
        Log_Line_Write();
    }
}

void Display_Request_Log() {
    if (!Pos_Log_Brief) return;
    Dialog_Line_Begin("POS", "<-", "CashierDisplay");
    if constexpr (Is_Legacy) {
        Log_Text_Inline(Display_Text.s);
    } else {
        if (sequence_id) Log_Line_Add(" SequenceID=%s", Opi_Device_Request.SequenceID.s);
        if (disp_log) Log_Text_Inline(Display_Text.s);
    }
    Log_Line_Add(" (%d)\n", Pos_Device_A);
    Log_Line_Write();
}

// The display's ACK waits for the POS's answer (dev_res_ack 1; in the legacy
// program any but 0). Its request's connection then stays open: closed after
// the request, the answer could not come on it and T3D, stopped while no
// device connection is open, would never end the wait.
bool Display_Answer_Awaited() {
    if (!Ack_Owed) return false;
    return Is_Legacy ? dev_res_ack != 0 : dev_res_ack == 1;
}

// After a successful send: timers, closing, the ACK of dev_res_ack 2.
void Display_After_Send() {
    if (timeout_opi_t2 > 0) Timer_Start(t_OpiT2);
    const bool may_close = !Display_Answer_Awaited();
    if constexpr (Is_Legacy) {
        if (may_close && (dev_disp_close || dev_req_close)) {
            Device_Channel_Close_After_Request(DIALOG_DISPLAY, true);
        } else if (timeout_opi_t3d > 0) {
            Timer_Start(t_OpiT3D);
        }
    } else {
        if (may_close) Device_Channel_Close_After_Request(DIALOG_DISPLAY, true);
        if (timeout_opi_t3d > 0) Timer_Start(t_OpiT3D);
        if (dev_res_ack == 2) Display_Ack(true);
    }
}

void Display_Response_Log() {
    if (!Pos_Log_Brief) return;
    const Opi_Device_Response_Area& r = Opi_Device_Response;
    if constexpr (Is_Legacy) {
        Channel_Log("POS", "->", "%s %s/%s (%d)\n", r.OutDeviceTarget.s, r.OutResult.s, r.OverallResult.s,
                    Pos_Device_A);
        return;
    }
    Dialog_Line_Begin("POS", "->", "");
    if (!r.OutDeviceTarget.empty()) Log_Line_Add(" %s", r.OutDeviceTarget.s);
    if (!r.SequenceID.empty()) Log_Line_Add(" SequenceID=%s", r.SequenceID.s);
    if (!r.OutResult.empty()) Log_Line_Add(" %s", r.OutResult.s);
    if (!r.OverallResult.empty()) Log_Line_Add(" %s", r.OverallResult.s);
    Log_Line_Add(" (%d)\n", Pos_Device_A);
    Log_Line_Write();
}

// A new display event: it is owed one ACK, and no response is awaited yet;
// its fields read.
void Display_Event_Begin(const char* data, size_t length) {
    Ack_Owed = true;
    Display_Acked = false;
    Dialog_Pending[DIALOG_DISPLAY] = false;
    if (MAX_TIME_NO_MESSAGE > 0) Timer_Start(t_NoMessage);
    Display_Read_Event(data, length);
}

// The text's lines logged; false when the display is only ACKed, else the ACK
// of dev_res_ack 0 sent and T2 stopped for the request to the POS.
bool Display_Passed_On() {
    if (Eft_Log_Brief && !disp_log) Log_Text_Lines(Display_Text.s);
    if (Display_Not_Forwarded(Display_Text.s)) {
        Display_Ack(true);
        return false;
    }
    if (dev_res_ack == 0) Display_Ack(true);
    Timer_Stop(t_OpiT2);
    return true;
}

// The display request written and sent to the POS; the Opi_Send result, 0
// when it was not sent (the ACK then goes to the terminal).
int Display_Request_Send() {
    Opi_Device_Request.RequestType = "Output";
    Opi_Device_Request.OutDeviceTarget = "CashierDisplay";
    if (sequence_id) Opi_Device_Request.SequenceID.format("%u", static_cast<unsigned>(Sequence_Next()));
    if (DevReq_Write_Display(Display_Text.s, Display_Xml, sizeof Display_Xml) < 0) {
        Display_Ack(false);
        return 0;
    }
    if (!Device_Channel_Open(DIALOG_DISPLAY)) {
        // Device_Failed is set by the open; the display is lost for the POS.
        Display_Ack(false);
        return 0;
    }
    Display_Request_Log();
    int sent = Opi_Send(&Pos_Device_A, Display_Xml);
    if (sent <= 0) {
        Display_Ack(false);
        return sent;
    }
    Dialog_Wait_Begin(DIALOG_DISPLAY);
    Display_After_Send();
    return sent;
}

// The legacy program has no event 2, timing probe or T0 switch, and reflows
// only under disp_lines 2.
int Legacy_EvntReqDisplay(const char* data, size_t length) {
    Display_Event_Begin(data, length);
    if (!Display_Passed_On()) return 0;
    Disp_Text_Format(Display_Text.s, sizeof Display_Text.s);
    return Display_Request_Send();
}

// The response logged, the timers restarted and the POS's channel closed
// where asked.
void Display_Response_Begin() {
    Dialog_Pending[DIALOG_DISPLAY] = false;
    Display_Response_Log();
    if (timeout_opi_t1 > 0) Timer_Start(t_OpiT1);
    if (timeout_opi_t2 > 0) Timer_Start(t_OpiT2);
    Timer_Stop(t_OpiT3D);
    Device_Channel_Close_After_Response(DIALOG_DISPLAY, &disp_close_delay, Log_Wording("DispClose", "DispCloseDelay"));
}

// The display's ACK once the POS answered, and the timers that follow it.
void Display_Response_Ack() {
    Display_Ack(false);
    if (MAX_TIME_NO_MESSAGE > 0) Timer_Start(t_NoMessage);
    if (Pos_Main != 0 && timeout_eft_t2 > 0) Timer_Start(t_EftT2);
}

// The legacy program ACKs on any dev_res_ack and opens no gateway after a
// display.
int Legacy_DevRes_Display() {
    Display_Response_Begin();
    if (dev_res_ack != 0) Display_Response_Ack();
    return 0;
}

}  // namespace

int EvntReqDisplay(const char* data, size_t length) {
    if constexpr (Is_Legacy) return Legacy_EvntReqDisplay(data, length);
    Display_Event_Begin(data, length);
    const bool event_2 = Display_Is_Event_2(Display_Event_Type.s, Display_Text.s);
    if (event_2 && pmg_pre_open == 1) Pmg_Open_After_Display = true;
    if (event_2 && pmg_pre_open == 2) Display_Ack(true);
    if (scan != 0 && (!Display_Event_Type.empty() || !Display_Text.empty()))
        Timing_Event_Probe(Display_Event_Type.s, Display_Text.s);
    if (!Display_Passed_On()) return 0;
    if (scan >= 3) Timing_T0_Switch(true);
    if (disp_lines <= 2) Disp_Text_Format(Display_Text.s, sizeof Display_Text.s);
    const int sent = Display_Request_Send();
    if (sent > 0 && event_2 && pmg_pre_open == 2) Pmg_Pre_Open();
    return sent;
}

int DevRes_Display() {
    if constexpr (Is_Legacy) return Legacy_DevRes_Display();
    Display_Response_Begin();
    if (scan >= 3) Timing_T0_Switch(false);
    if (dev_res_ack == 1) Display_Response_Ack();
    if (pmg_pre_open == 1 && Pmg_Open_After_Display) Pmg_Pre_Open();
    Pmg_Open_After_Display = false;
    return 0;
}

int Display_Expiry_Ack() {
    Dialog_Pending[DIALOG_DISPLAY] = false;
    if (dev_res_ack == 0 || !Ack_Owed) return 0;
    Ack_Owed = false;
    if (Eft_Link == 0) return 0;
    Display_Acked = true;
    return Send_Ack(&Eft_Link);
}

int Display_Lost() {
    Dialog_Pending[DIALOG_DISPLAY] = false;
    Timer_Stop(t_OpiT3D);
    return Display_Ack(false);
}

bool Display_Ack_Due() { return Ack_Owed; }

void Display_Ack_Drop() { Ack_Owed = false; }

void Disp_Text_Format(char* text, size_t cap) {
    if constexpr (Is_Legacy) return Legacy_Disp_Text_Format(text, cap);
    if (!Reflow_Applies(text, cap)) return;
    Reflow_Line lines[Reflow_Lines];
    Reflow_Split(text, lines);
    // A negative width counts as 0: no filler rather than a negative one.
    const bool whole = disp_lines == 0 ? Reflow_All_Lines(text, cap, lines)
                                       : Reflow_Two_Lines(text, cap, lines, disp_length > 0 ? disp_length : 0);
    Reflow_Cut_Log(whole, cap);
}

void Log_Text_Inline(const char* text) {
    if (text == nullptr) return;
    bool first = true;
    const char* p = text;
    while (*p != '\0') {
        char line[200];
        size_t len = 0;
        for (; *p != '\0' && *p != '\n'; ++p)
            if (static_cast<unsigned char>(*p) >= 0x20 && len < sizeof line - 1) line[len++] = *p;
        line[len] = '\0';
        if (*p == '\n') ++p;
        if (Trim(line) == 0) continue;
        Log_Line_Add(first ? " [%s" : "|%s", line);
        first = false;
    }
    if (!first) Log_Line_Add("]");
}

void Log_Text_Lines(const char* text) {
    if (text == nullptr) text = "";
    Log_Printf("\n");
    const char* p = text;
    while (*p != '\0') {
        char line[200];
        size_t len = 0;
        char style = ' ';
        for (; *p != '\0' && *p != '\n'; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            switch (c) {
            case 0x0F: style = 'B'; break;
            case 0x10: style = 'C'; break;
            case 0x16: style = 'L'; break;
            case 0x14: style = 'N'; break;
            case 0x11: style = 'S'; break;
            default:
                if (c >= 0x20 && len < sizeof line - 1) line[len++] = *p;
            }
        }
        line[len] = '\0';
        if (*p == '\n') ++p;
        Log_Printf("%c '%s'\n", style, line);
    }
    Log_Printf("\n");
}

void Display_Reset() {
    Ack_Owed = false;
    Last_Group = -1;
    Display_Field.clear();
    Display_Code.clear();
    Display_Event_Type.clear();
    Display_Text.clear();
    Display_Xml[0] = '\0';
}
