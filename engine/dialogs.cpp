#include "engine/dialogs.h"

#include <cstdarg>

#include <cstdlib>
#include <cstring>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "engine/customer.h"
#include "engine/display.h"
#include "engine/menu.h"
#include "engine/pos_send.h"
#include "engine/print.h"
#include "engine/probes.h"
#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "link/dispatcher.h"
#include "link/exchange.h"
#include "link/fields.h"
#include "opi/device_writers.h"
#include "shell/helpers.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "shell/pmg_note.h"

bool Dialog_Pending[DIALOG_KINDS] = {};

namespace {

// What each waiting dialog's request named, for the answer to match, and
// the connections it belongs to (Channel_Connection; 0: none noted): the
// terminal's it came on and the device connection its request went on.
struct Awaited_Request {
    Text<Opi_Slot> Request;
    Text<Opi_Slot> Sequence;
    Text<Opi_Slot> Target;
    uint32_t Link = 0;
    uint32_t Device = 0;
};
Awaited_Request Awaited[DIALOG_KINDS];

// The print sent last has had no answer yet.
bool Print_Unanswered = false;
// Printers of prints given up without their answer (the terminal was
// answered by t_OpiT3T, the loss of the POS, a new print event or the end
// of the transaction), each named once: their late answer may still come.
// A print goes to one of two printers ("Printer", "PrinterReceipt").
constexpr int Late_Printers_Max = 2;
Text<Opi_Slot> Late_Printer[Late_Printers_Max];

// Field e of the event being dispatched: room for the whole message data.
Text<Dravik_Max_Data> Event_Field;
// The DeviceRequest being sent; it must fit one OPI frame.
char Event_Xml[Opi_Frame_Xml_Max + 1];
// The EVENT_RES being sent: its text and its frame.
char Event_Res_Text[Dravik_Max_Data + 1];
Dravik_Msg Event_Res_Msg;

bool Has(const char* text, const char* part) { return strstr(text, part) != nullptr; }
bool Is(const char* text, const char* value) { return strcmp(text, value) == 0; }
// Both name one, and not the same.
bool Names_Another(const char* sent, const char* got) { return sent[0] != '\0' && got[0] != '\0' && !Is(sent, got); }

void Restart_When_Running(int64_t& timer) {
    if (timer != 0) Timer_Start(timer);
}

// ---- EVENT_REQ kinds ----

int Run_Pooling(const char*, size_t) { return Event_Pooling(); }
int Run_PreFinish(const char*, size_t) { return PreFinish(); }

// Activity: the terminal only says it is busy; the ACK answers it.
int Run_Activity(const char*, size_t) {
    if (Eft_Log_Brief) Channel_Log("EFT", "->", "Activity\n");
    Event_Ack(false);
    return 0;
}

constexpr Event_Req_Row Event_Req_Table[] = {
    {'C', CustomerRecognition_Req, Eft_T1_Rule::Stop, DIALOG_CUSTOMER},
    {'L', EvntReqDisplay, Eft_T1_Rule::Restart, DIALOG_DISPLAY},
    {'M', MenuReq, Eft_T1_Rule::Stop, DIALOG_MENU},
    {'P', Run_Pooling, Eft_T1_Rule::Restart, DIALOG_POLLING},
    {'Q', Run_PreFinish, Eft_T1_Rule::Restart_With_Opi_T1, DIALOG_KINDS},
    {'T', PrintReq, Eft_T1_Rule::Stop, DIALOG_PRINT},
    {'a', Run_Activity, Eft_T1_Rule::Restart_With_Opi_T1, DIALOG_KINDS},
};

void Apply_T1_Rule(Eft_T1_Rule rule) {
    switch (rule) {
    case Eft_T1_Rule::Stop:
        Timer_Stop(t_EftT1);
        break;
    case Eft_T1_Rule::Restart:
        Restart_When_Running(t_EftT1);
        break;
    case Eft_T1_Rule::Restart_With_Opi_T1:
        Restart_When_Running(t_EftT1);
        Restart_When_Running(t_OpiT1);
        break;
    }
}

// ---- DeviceResponse routing ----

bool Route_Customer(const Opi_Device_Response_Area& r) {
    // The legacy program has no customer-recognition dialog.
    return !Is_Legacy && Has(r.RequestType.s, "CustomerRecognitionEvent");
}
bool Route_Print(const Opi_Device_Response_Area& r) {
    if constexpr (Is_Legacy) return Is(r.OutDeviceTarget.s, "Printer") || Is(r.OutDeviceTarget.s, "PrinterReceipt");
    return Has(r.OutDeviceTarget.s, "Printer");
}
bool Route_Menu(const Opi_Device_Response_Area& r) {
    return Is(r.InDeviceTarget.s, "CashierKeyboard") || Is(r.InDeviceTarget.s, "CashierTerminal") ||
           Is(r.InDeviceTarget.s, "Menu") || Is(r.RequestType.s, "Input");
}
bool Route_Display(const Opi_Device_Response_Area& r) {
    return Is(r.OutDeviceTarget.s, "CashierDisplay") || Is(r.OutDeviceTarget.s, "CustomerDisplay");
}
bool Route_Polling(const Opi_Device_Response_Area& r) { return Is(r.EventType.s, "GetCustomerInputInProgress"); }
bool Route_Event(const Opi_Device_Response_Area& r) { return Has(r.RequestType.s, "Event"); }

int Res_Customer(int* var) { return DevRes_CustomerRecognition(var); }
int Res_Print(int*) { return DevRes_Print(); }
int Res_Menu(int* var) { return DevRes_Menu(var); }
int Res_Display(int*) { return DevRes_Display(); }
int Res_Polling(int* var) { return Pooling_Res(var); }
// A response to the keep-alive Event is only logged.
int Res_Event(int* var) {
    Channel_Log(Channel_Var_Tag(var), "->", "%s %s (%d)\n", "DeviceRes", Opi_Device_Response.RequestType.s,
                var != nullptr ? *var : 0);
    return 0;
}

// The failure rule of a dialog whose POS can no longer answer.
int Print_Lost() { return PrintRes(-1); }

struct Route_Row {
    bool (*Matches)(const Opi_Device_Response_Area&);
    Dialog_Kind Kind;
    int (*Handler)(int* channel_var);
    const char* Name;
    int (*Lost)();  // null: nobody waits for the answer (the keep-alive Event)
    // The RequestType of the dialog's DeviceRequest, which its answer names.
    const char* Request_Type;
    // The timer that limits the wait for the answer (null: none).
    int64_t* Answer_Timer;
};

// First match wins.
constexpr Route_Row Route_Table[] = {
    {Route_Customer, DIALOG_CUSTOMER, Res_Customer, "CustomerRecognition", CustomerRecognition_Lost,
     "CustomerRecognitionEvent", nullptr},
    {Route_Print, DIALOG_PRINT, Res_Print, "Print", Print_Lost, "Output", &t_OpiT3T},
    {Route_Menu, DIALOG_MENU, Res_Menu, "Menu", Menu_Lost, "Input", &t_OpiT3M},
    {Route_Display, DIALOG_DISPLAY, Res_Display, "Display", Display_Lost, "Output", &t_OpiT3D},
    {Route_Polling, DIALOG_POLLING, Res_Polling, "Pooling", Pooling_Lost, "Event", nullptr},
    {Route_Event, DIALOG_EVENT, Res_Event, "Event", nullptr, "Event", nullptr},
};

const Route_Row* Route_Row_Of(const Opi_Device_Response_Area& r) {
    for (const Route_Row& row : Route_Table)
        if (row.Matches(r)) return &row;
    return nullptr;
}

// ---- Opening and closing the device channel ----

// Pauses of a dialog around the connect. A null delay means the dialog has
// no pauses at all; a delay below 1 falls back to the common dev_ setting.
struct Open_Row {
    Dialog_Kind Kind;
    bool Reopen;        // dev_reopen applies
    bool Sets_Failed;   // Device_Failed follows the connect
    const int32_t* Reopen_Delay;
    const char* Reopen_Label;
    const int32_t* Open_Delay;
    const char* Open_Label;
    const int32_t* Request_Delay;
    const char* Request_Label;
    const char* Device_Label;
    const char* Legacy_Open_Label;  // the legacy program's pause after a new connection
};

constexpr Open_Row Open_Table[] = {
    {DIALOG_DISPLAY, true, true, &disp_reopen_delay, "Reopen Disp", &disp_open_delay, "Open Disp", &disp_req_delay,
     "Request Display", "Request Device", "open_disp_delay"},
    {DIALOG_MENU, true, true, &menu_reopen_delay, "Reopen Menu", &menu_open_delay, "Open Menu", &menu_req_delay,
     "Request Menu", "Request Device", "open_menu_delay"},
    {DIALOG_PRINT, true, true, &print_reopen_delay, "Reopen Print", &print_open_delay, "Open Print", &print_req_delay,
     "Reqest Print", "Reqest Device", "open_print_delay"},
    {DIALOG_CUSTOMER, true, true, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {DIALOG_POLLING, false, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {DIALOG_EVENT, true, true, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

const Open_Row& Open_Row_Of(Dialog_Kind kind) {
    for (const Open_Row& row : Open_Table)
        if (row.Kind == kind) return row;
    return Open_Table[0];
}

void Pause(const int32_t* own, const char* label, int32_t fallback, const char* fallback_label) {
    if (own == nullptr) return;
    if (*own < 1)
        Delay(fallback, fallback_label);
    else
        Delay(*own, label);
}

// The legacy program reopens only while the POS side's log is not silenced.
bool Reopen_Due(const Open_Row& row) {
    if (!row.Reopen || !dev_reopen || Pos_Device_A == 0) return false;
    if constexpr (Is_Legacy) return (log_bits & 0x10) == 0;
    return true;
}

void Reopen(const Open_Row& row) {
    if constexpr (Is_Legacy) {
        Channel_Log(Channel_Var_Tag(&Pos_Device_A), "==", "REOPEN CONNECTION (%d)\n", Pos_Device_A);
        Tcp_Close_Client(&Pos_Device_A);
    } else {
        Pause(row.Reopen_Delay, row.Reopen_Label, dev_reopen_delay, "Reopen Device");
        Tcp_Close_Client(&Pos_Device_A);
        Pause(row.Open_Delay, row.Open_Label, dev_open_delay, "Open Device");
    }
}

// Closing after the request: the condition (sent: the request went out) and
// up to two pauses; a null delay is skipped, a fallback is used when the
// first delay is below 1.
struct Close_Row {
    Dialog_Kind Kind;
    bool (*Due)(bool sent);
    const int32_t* First;
    const char* First_Label;
    const int32_t* First_Fallback;
    const char* First_Fallback_Label;
    const int32_t* Second;
    const char* Second_Label;
};

bool Close_Display(bool sent) { return sent && (dev_req_close || dev_disp_close); }
bool Close_Menu(bool) { return dev_req_close; }
bool Close_Print(bool sent) { return sent && dev_req_close; }
bool Close_Customer(bool) { return dev_req_close; }
bool Close_Event(bool) { return device_event_close; }
bool Close_Never(bool) { return false; }

constexpr Close_Row Close_Table[] = {
    {DIALOG_DISPLAY, Close_Display, &dev_req_close_delay, "DevReqClose", nullptr, nullptr, &disp_close_delay,
     "DispClose"},
    {DIALOG_MENU, Close_Menu, &dev_req_close_delay, "DevReqClose", nullptr, nullptr, &menu_close_delay, "MenuClose"},
    {DIALOG_PRINT, Close_Print, &print_close_delay, "Close Print", &dev_req_close_delay, "Close Device", nullptr,
     nullptr},
    {DIALOG_CUSTOMER, Close_Customer, &dev_req_close_delay, "DevReqClose", nullptr, nullptr, nullptr, nullptr},
    {DIALOG_POLLING, Close_Never, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {DIALOG_EVENT, Close_Event, &dev_req_close_delay, "DevReqEventClose", nullptr, nullptr, nullptr, nullptr},
};

const Close_Row& Close_Row_Of(Dialog_Kind kind) {
    for (const Close_Row& row : Close_Table)
        if (row.Kind == kind) return row;
    return Close_Table[0];
}

}  // namespace

// ---------------------------------------------------------------- dispatch

const Event_Req_Row* Event_Req_Row_Of(char kind) {
    if (Is_Legacy && kind == 'C') return nullptr;
    for (const Event_Req_Row& row : Event_Req_Table)
        if (row.Kind == kind) return &row;
    return nullptr;
}

int Event_Req_Dispatch(const Dravik_Msg* msg) {
    if (msg == nullptr) return -1;
    const char* data = reinterpret_cast<const char*>(msg->Data());
    size_t length = msg->Held_Length();

    if (Pos_Main == 0 && pmg_msg != 0) Pmg_Note_Add("OPI_CLOSE");
    Timer_Stop(t_EftT2);
    Timer_Stop(t_NoMessage);
    Opi_Area_Clear(Opi_Device_Request);
    Opi_Area_Clear(Opi_Device_Response);

    Field_Get(data, length, 'e', Event_Field, false);
    char kind = Event_Field.s[0];
    const Event_Req_Row* row = Event_Req_Row_Of(kind);
    if (row == nullptr) {
        // Written whatever the log switches; a missing field e shows as a NUL
        // byte, which the line carries through (hence no Channel_Log here).
        if constexpr (Is_Legacy)
            Log_Printf("%s -> EFT UNKNOWN EVENT REQUEST: '%c' !!!\n", Time_Stamp(), kind);
        else
            Log_Printf("%s EFT -> UNKNOWN EVENT REQUEST: '%c' !!!\n", Time_Stamp(), kind);
        return -1;
    }
    Apply_T1_Rule(row->T1);
    // A new event of a kind ends whatever its previous dialog still waited for.
    if (row->Dialog != DIALOG_KINDS) Dialog_Pending[row->Dialog] = false;
    return row->Handler(data, length);
}

Dialog_Kind DeviceRes_Route(const Opi_Device_Response_Area& response) {
    const Route_Row* row = Route_Row_Of(response);
    return row != nullptr ? row->Kind : DIALOG_KINDS;
}

namespace {

int Late_Printer_Index(const char* printer) {
    for (int i = 0; i < Late_Printers_Max; ++i)
        if (!Late_Printer[i].empty() && Late_Printer[i] == printer) return i;
    return -1;
}

// A print that went out and no longer waits, with no answer taken, was
// given up: its printer may still answer it.
void Print_Give_Up_Note() {
    if (!Print_Unanswered || Dialog_Pending[DIALOG_PRINT]) return;
    Print_Unanswered = false;
    const char* printer = Awaited[DIALOG_PRINT].Target.c_str();
    if (printer[0] == '\0' || Late_Printer_Index(printer) >= 0) return;
    for (int i = Late_Printers_Max - 1; i > 0; --i) Late_Printer[i] = Late_Printer[i - 1].c_str();
    Late_Printer[0] = printer;
}

// The answer a given-up print owed has come (or one that cannot be told
// from it): that printer owes nothing more.
void Late_Printer_Answered(const char* printer) {
    const int at = Late_Printer_Index(printer);
    if (at >= 0) Late_Printer[at].clear();
}

// The dialog waits, and the response now in Opi_Device_Response answers its
// request.
bool Awaited_Answer(Dialog_Kind kind) {
    const Opi_Device_Response_Area& r = Opi_Device_Response;
    const Awaited_Request& sent = Awaited[kind];
    const bool printer_owes = kind == DIALOG_PRINT && Late_Printer_Index(r.OutDeviceTarget.c_str()) >= 0;
    return Dialog_Pending[kind] &&
           Device_Response_Answers({sent.Request.c_str(), sent.Sequence.c_str(), sent.Target.c_str()},
                                   {r.RequestID.c_str(), r.SequenceID.c_str(), r.OutDeviceTarget.c_str()},
                                   printer_owes);
}

// Runs the handler of the dialog a response answers, then the close rule.
int Route_Run(const Route_Row& row, int* channel_var) {
    if (row.Kind == DIALOG_PRINT) Print_Unanswered = false;
    // Each dialog's handler checks and clears its own waiting flag: it
    // must still be set when the handler runs.
    const int result = row.Handler(channel_var);
    Dialog_Pending[row.Kind] = false;
    return result;
}

// Whether the response answers the dialog its route names: for a print, a
// given-up print's printer is noted first, and one named by the answer owes
// nothing more afterwards.
bool Route_Awaited(Dialog_Kind kind) {
    if (kind != DIALOG_PRINT) return Awaited_Answer(kind);
    Print_Give_Up_Note();
    const bool answers = Awaited_Answer(kind);
    Late_Printer_Answered(Opi_Device_Response.OutDeviceTarget.c_str());
    return answers;
}

void Close_After_Response() {
    if constexpr (!Is_Legacy) Device_Channel_Close_After_Response(DIALOG_KINDS);
}

// The dialog a broken DeviceResponse answers, judged by what it said before
// it broke as a whole answer is: the dialog its targets route it to or,
// when they route it to none (or only to the keep-alive Event's "Event"),
// the first waiting dialog whose request carried the RequestType its root
// names (any, when it names none); either only when its RequestID and
// SequenceID do not name another request. Null when it names another
// request or another dialog than those that wait.
const Route_Row* Broken_Answer_Owner() {
    const Opi_Device_Response_Area& r = Opi_Device_Response;
    const Route_Row* routed = Route_Row_Of(r);
    if (routed != nullptr && routed->Kind != DIALOG_EVENT) return Route_Awaited(routed->Kind) ? routed : nullptr;
    for (const Route_Row& row : Route_Table) {
        if (row.Kind == DIALOG_EVENT || !Dialog_Pending[row.Kind]) continue;
        if (!r.RequestType.empty() && !Is(r.RequestType.s, row.Request_Type)) continue;
        if (Route_Awaited(row.Kind)) return &row;
    }
    return nullptr;
}

}  // namespace

void Dialog_Wait_Begin(Dialog_Kind kind) {
    if (kind == DIALOG_PRINT) {
        Print_Give_Up_Note();
        Print_Unanswered = true;
    }
    Dialog_Pending[kind] = true;
    Awaited[kind].Request = Opi_Device_Request.RequestID;
    Awaited[kind].Sequence = Opi_Device_Request.SequenceID;
    // Two printers take prints: a late answer of a given-up print is told by
    // the printer it names.
    Awaited[kind].Target = kind == DIALOG_PRINT ? Opi_Device_Request.OutDeviceTarget.c_str() : "";
    Awaited[kind].Link = Channel_Connection(Eft_Link);
    Awaited[kind].Device = Channel_Connection(Pos_Device_A);
}

bool Device_Response_Answers(const Device_Names& sent, const Device_Names& got, bool got_printer_owes) {
    if (Names_Another(sent.Request, got.Request)) return false;
    if (sent.Sequence[0] != '\0' && got.Sequence[0] != '\0') return strcmp(sent.Sequence, got.Sequence) == 0;
    return !got_printer_owes || strcmp(sent.Target, got.Target) == 0;
}

int DeviceRes(int* channel_var) {
    const char* tag = Channel_Var_Tag(channel_var);
    int channel = channel_var != nullptr ? *channel_var : 0;
    const Route_Row* row = Route_Row_Of(Opi_Device_Response);
    int result = 0;
    if (row == nullptr) {
        Channel_Log(tag, "->", "ERROR DEVICE TYPE !\n");
    } else if (row->Kind != DIALOG_EVENT && !Route_Awaited(row->Kind)) {
        // Late, repeated, unsolicited or another request's: the terminal is
        // not waiting for it.
        Channel_Log(tag, "->", "DeviceRes %s NOT AWAITED, IGNORED (%d)\n", row->Name, channel);
    } else {
        result = Route_Run(*row, channel_var);
    }
    Close_After_Response();
    return result;
}

int DeviceRes_Failed(int* channel_var) {
    const char* tag = Channel_Var_Tag(channel_var);
    const int channel = channel_var != nullptr ? *channel_var : 0;
    const Route_Row* open = Broken_Answer_Owner();
    // Nothing a broken document captured counts as an answer.
    Opi_Area_Clear(Opi_Device_Response);
    Opi_Device_Response.OverallResult = "Failure";
    int result = 0;
    if (open == nullptr) {
        Channel_Log(tag, "->", "DeviceRes BROKEN, NOT AWAITED, IGNORED (%d)\n", channel);
    } else {
        Channel_Log(tag, "->", "DeviceRes %s BROKEN, TAKEN AS FAILED (%d)\n", open->Name, channel);
        result = Route_Run(*open, channel_var);
    }
    Close_After_Response();
    return result;
}

int Dialogs_Pos_Lost(const char* what, int channel) {
    int ended = 0;
    for (const Route_Row& row : Route_Table) {
        if (!Dialog_Pending[row.Kind]) continue;
        if (row.Lost == nullptr) {
            Dialog_Pending[row.Kind] = false;
            continue;
        }
        // Nothing of an earlier response may ride on the failure answer.
        Opi_Area_Clear(Opi_Device_Response);
        Channel_Log("POS", "--", "DeviceRes %s NOT ANSWERED, %s LOST (%d)\n", row.Name, what, channel);
        row.Lost();
        Dialog_Pending[row.Kind] = false;
        ++ended;
    }
    return ended;
}

int Dialogs_Terminal_Check() {
    const uint32_t link = Channel_Connection(Eft_Link);
    int ended = 0;
    for (const Route_Row& row : Route_Table) {
        const Awaited_Request& awaited = Awaited[row.Kind];
        if (row.Kind == DIALOG_EVENT || !Dialog_Pending[row.Kind] || awaited.Link == 0 || awaited.Link == link)
            continue;
        Channel_Log("EFT", "--", "%s DIALOG ENDS WITH ITS TERMINAL CONNECTION, UNANSWERED (%d)\n", row.Name, Eft_Link);
        Dialog_Pending[row.Kind] = false;
        if (row.Answer_Timer != nullptr) Timer_Stop(*row.Answer_Timer);
        // The ACK a display event was owed belongs to the terminal that is gone.
        if (row.Kind == DIALOG_DISPLAY) Display_Ack_Drop();
        ++ended;
    }
    return ended;
}

bool Dialog_Waits_On_Device() {
    const uint32_t device = Channel_Connection(Pos_Device_A);
    if (device == 0) return false;
    for (int k = 0; k < DIALOG_KINDS; ++k)
        if (k != DIALOG_EVENT && Dialog_Pending[k] && Awaited[k].Device == device) return true;
    return false;
}

// ------------------------------------------------------------ common steps

bool Device_Channel_Open(Dialog_Kind kind) {
    const Open_Row& row = Open_Row_Of(kind);
    if (Reopen_Due(row)) Reopen(row);
    if (Pos_Device_A != 0) return true;
    if (Tcp_Connect(&Pos_Device_A, Pos_Peer_Ip.c_str(), pos_device_port, 5000) == 0) {
        if (row.Sets_Failed) Device_Failed = true;
        return false;
    }
    if (row.Sets_Failed) Device_Failed = false;
    if constexpr (Is_Legacy) {
        if (row.Open_Delay != nullptr) Delay(*row.Open_Delay, row.Legacy_Open_Label);
    } else {
        Pause(row.Request_Delay, row.Request_Label, dev_req_delay, row.Device_Label);
    }
    return true;
}

bool Dialog_Waits_Other_Than(Dialog_Kind kind) {
    for (int k = 0; k < DIALOG_KINDS; ++k)
        if (k != kind && k != DIALOG_EVENT && Dialog_Pending[k]) return true;
    return false;
}

void Device_Channel_Close_After_Response(Dialog_Kind answered, const int32_t* pause, const char* label) {
    if (!dev_res_close || Pos_Device_A == 0 || Dialog_Waits_Other_Than(answered)) return;
    if (pause != nullptr) Delay(*pause, label);
    Tcp_Close_Client(&Pos_Device_A);
}

void Device_Channel_Close_After_Request(Dialog_Kind kind, bool sent) {
    const Close_Row& row = Close_Row_Of(kind);
    if (!row.Due(sent) || Pos_Device_A == 0 || Dialog_Waits_Other_Than(kind)) return;
    if constexpr (Is_Legacy) {
        Delay(dev_req_close_delay, "close");
    } else {
        if (row.First != nullptr) {
            if (row.First_Fallback != nullptr && *row.First < 1)
                Delay(*row.First_Fallback, row.First_Fallback_Label);
            else
                Delay(*row.First, row.First_Label);
        }
        if (row.Second != nullptr) Delay(*row.Second, row.Second_Label);
    }
    Tcp_Close_Client(&Pos_Device_A);
}

uint16_t Sequence_Next() {
    Sequence_Counter = static_cast<uint16_t>(Sequence_Counter >= 999 ? 1 : Sequence_Counter + 1);
    return Sequence_Counter;
}

int Event_Ack(bool with_t2) {
    Delay(ack_delay, Log_Wording("Ack", "AckDelay"));
    int rc = Send_Ack(&Eft_Link);
    if (with_t2 && timeout_eft_t2 > 0) Timer_Start(t_EftT2);
    return rc;
}

int Event_Res_Send(char kind, const char* fields, const char* code, bool pause, Event_Res_Mode mode) {
    if (Eft_Link == 0) return 0;
    char* text = Event_Res_Text;
    bool whole = Text_Format(text, Dravik_Max_Data, "%ce%c%s", Dravik_ESC, kind, fields != nullptr ? fields : "");
    if (code != nullptr) whole = whole && Text_Append_Format(text, Dravik_Max_Data, "%cu%s", Dravik_ESC, code);
    if (!whole) {
        // A cut answer would carry a wrong code; nothing is sent.
        Channel_Log("EFT", "<-", "ERROR EVENT_RES %c TOO LONG (%d)\n", kind, Eft_Link);
        return -1;
    }
    Dravik_Msg& msg = Event_Res_Msg;
    Msg_Build(&msg, DRAVIK_EVENT_RES, text);
    if (pause) {
        if constexpr (Is_Legacy)
            Delay(DevResDelay, "DevResDelay");
        else
            Delay(dev_res_delay, "DevRes");
    }
    return mode == Event_Res_Mode::Send_Wait ? MsgSend(&Eft_Link, msg) : MsgWrite(&Eft_Link, msg);
}

void Dialog_Line_Begin(const char* tag, const char* marker, const char* text) {
    Log_Head_Begin(tag, marker);
    if (text != nullptr && text[0] != '\0') Log_Line_Add(" %s", text);
}

void Dialog_Log_Begin(const char* name) { Dialog_Line_Begin("EFT", "->", name); }

// ---------------------------------------------------------- keep-alive Event

int DevReq_Event(const char* event_type) {
    // The legacy program has no keep-alive Event (no device_event setting).
    if constexpr (Is_Legacy) {
        (void)event_type;
        return -1;
    } else {
        if (event_type == nullptr) event_type = "";
        if (scan >= 3) {
            Timing_T0_Switch(true);
            Timing_T5_Stop();
        }
        if (Pos_Main == 0) Channel_Log(Channel_Var_Tag(&Pos_Main), "==", "MAIN CHANNEL IS CLOSED (%d)\n", Pos_Main);
        if (!Device_Channel_Open(DIALOG_EVENT)) {
            Channel_Log("POS", "==", "ERROR SEND EVENT, CHANNEL IS CLOSED (%d)\n", Pos_Device_A);
            return -1;
        }
        Opi_Device_Request.RequestType = "Event";
        if (sequence_id) Opi_Device_Request.SequenceID.format("%u", static_cast<unsigned>(Sequence_Next()));
        if (DevReq_Write_Event(Event_Xml, event_type, sizeof Event_Xml) < 0) return -1;
        if (Pos_Log_Brief) {
            Dialog_Line_Begin("POS", "<-", "Event");
            Log_Line_Add(" %s (%d)\n", event_type, Pos_Device_A);
            Log_Line_Write();
        }
        int sent = DevReq_Send(Event_Xml);
        if (sent > 0) Dialog_Wait_Begin(DIALOG_EVENT);
        Device_Channel_Close_After_Request(DIALOG_EVENT, sent > 0);
        return sent;
    }
}

void Dialog_Brief(const char* fmt, ...) {
    if (!Eft_Log_Brief) return;
    char piece[1024];
    va_list ap;
    va_start(ap, fmt);
    Text_Format_V(piece, sizeof piece - 1, fmt, ap);
    va_end(ap);
    Log_Line_Add_Bytes(piece, strlen(piece));
}

void Dialog_Brief_End(const char* reason) {
    if (!Eft_Log_Brief) return;
    Log_Line_Add("%s (%d)\n", reason, Eft_Link);
    Log_Line_Write();
}

// ------------------------------------------------------ gateway pre-open

bool Display_Is_Event_2(const char* event_type, const char* text) {
    if (event_type != nullptr && strlen(event_type) > 2 && strtol(event_type + 2, nullptr, 10) == 2) return true;
    return !ET02.empty() && text != nullptr && strstr(text, ET02.c_str()) != nullptr;
}

bool Pmg_Pre_Open() {
    if constexpr (Is_Legacy) return false;
    if (Pmg_Link != 0 || Eft_Link == 0) return false;
    if (pmg_auto_can > 0 && Pmg_Open_Failed) return false;
    if (Pmg_Open() != 0) {
        if (timeout_pmg_preopen > 0) Timer_Start(t_PmgPreOpen);
        return true;
    }
    if (pmg_auto_can > 0) Pmg_Open_Failed = true;
    return false;
}

void Dialog_Pending_Clear() {
    for (bool& pending : Dialog_Pending) pending = false;
}

void Dialogs_Reset() {
    Dialog_Pending_Clear();
    for (Awaited_Request& awaited : Awaited) awaited = Awaited_Request{};
    Print_Unanswered = false;
    for (auto& printer : Late_Printer) printer.clear();
    Event_Field.clear();
    Event_Xml[0] = '\0';
}
