#include "engine/pos_send.h"

#include <cstdint>
#include <cstring>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "engine/dialogs.h"
#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "opi/answer_state.h"
#include "opi/device_writers.h"
#include "opi/opi_parser.h"
#include "opi/writers.h"
#include "shell/helpers.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"
#include "shell/timers.h"

namespace {

// Device connections to the POS use fixed socket time-outs.
constexpr int Device_Timeout_Ms = 5000;

// One frame: the length prefix and the largest document a writer produces.
unsigned char Frame_Buf[4 + Opi_Max_Xml];
// Documents written here before they are sent.
char Out_Buf[Opi_Out_Size];

// The full XML of a frame, at the POS trace levels; card track data masked.
void Log_Sent_Xml(const Channel* var, const char* xml, size_t n, const unsigned char* frame) {
    if (Pos_Log_Level <= 0) return;
    Channel ch = var ? *var : 0;
    Channel_Log(Channel_Var_Tag(var), "<-", "Message (%d)\n", static_cast<int>(ch));
    Xml_Mask_State mask{};
    Xml_Log_Masked(mask, xml, n);
    Log_Printf("\n");
    if (xml_delim == 0) Log_Printf("\n");
    if constexpr (Is_Legacy) {
        // Only the length prefix is dumped: the document itself goes to the
        // log masked, never as raw bytes.
        if (Pos_Log_Level & 2) Dump_Hex(frame, 4);
        Log_Flush();
    }
}

}  // namespace

int Opi_Send(int* channel_var, const char* xml) {
    size_t n = xml ? strlen(xml) : 0;
    if (n > Opi_Max_Xml) {
        // Never sent cut: the POS would read another document than written.
        Channel_Log(Channel_Var_Tag(channel_var), "--", "ERROR: MESSAGE OF %zu BYTES IS TOO LONG, NOT SENT (%d)\n",
                    n, channel_var ? static_cast<int>(*channel_var) : 0);
        return -1;
    }
    Frame_Buf[0] = static_cast<unsigned char>((n >> 24) & 0xFF);
    Frame_Buf[1] = static_cast<unsigned char>((n >> 16) & 0xFF);
    Frame_Buf[2] = static_cast<unsigned char>((n >> 8) & 0xFF);
    Frame_Buf[3] = static_cast<unsigned char>(n & 0xFF);
    if (n > 0) memcpy(Frame_Buf + 4, xml, n);
    Log_Sent_Xml(channel_var, xml ? xml : "", n, Frame_Buf);
    return Channel_Write(channel_var, Frame_Buf, static_cast<int>(n + 4));
}

namespace {

bool Device_Connect() {
    if (Pos_Device_A == 0) Tcp_Connect(&Pos_Device_A, Pos_Peer_Ip.c_str(), pos_device_port, Device_Timeout_Ms);
    return Pos_Device_A != 0;
}

}  // namespace

int DevReq_Send(const char* xml) {
    if (!Device_Connect()) return 0;
    return Opi_Send(&Pos_Device_A, xml);
}

void Pos_Answer_Close_Rule() {
    if constexpr (Is_Legacy) {
        if (TrnResClose != 0 && Pos_Main != 0) Tcp_Close_Accepted(&Pos_Main, &Pos_Peer_Sockaddr);
    } else if (opi_res_close != 0) {
        Delay(opi_close_delay, "OpiCloseDelay");
        if (Pos_Main != 0) Tcp_Close_Accepted(&Pos_Main, &Pos_Peer_Sockaddr);
        return;
    }
    if (timeout_opi_t4 > 0) Timer_Start(t_OpiT4);
}

namespace {

// A request kept aside while another document is answered, still waiting on
// this connection: no close rule may cut it off from its own answer.
bool Kept_Request_Waits();

void Answer_Close_Apply(Answer_Close close, int sent) {
    if (Kept_Request_Waits()) return;
    if (close == Answer_Close::Rule || (close == Answer_Close::Failure_Rule && !Is_Legacy)) {
        Pos_Answer_Close_Rule();
    } else if (close == Answer_Close::Failure_Rule) {
        if (sent > 0 && timeout_opi_t4 > 0) Timer_Start(t_OpiT4);
    }
}

// Writes the answer in Opi_Response in its form and sends it on the channel.
// -1 when not written (the writer logged it).
int Answer_Write_Send(Answer_Form form, int* channel_var) {
    // The full answer ends the request, written or not.
    if (form == Answer_Form::Full) Waiting_Request.waiting = false;
    const int len = form == Answer_Form::Short
                        ? Opi_Write_Short_Response(Out_Buf, Opi_Response.OverallResult.c_str(), sizeof Out_Buf)
                        : Opi_Write_Answer(&Opi_Message, Out_Buf, sizeof Out_Buf);
    if (len < 0) return -1;
    return Opi_Send(channel_var, Out_Buf);
}

}  // namespace

int Pos_Answer_Local(const char* overall_result, const char* response_code, Answer_Close close,
                     bool in_place_of_result, Answer_Form form, int* channel_var) {
    if (channel_var == nullptr) channel_var = &Pos_Main;
    if (*channel_var == 0) return 0;
    if (overall_result != nullptr) Opi_Response.OverallResult = overall_result;
    if (response_code != nullptr) Opi_Response.ResponseCode = response_code;
    const int sent = Answer_Write_Send(form, channel_var);
    if (sent > 0 && in_place_of_result) Waiting_Request.answered_without_result = true;
    Answer_Close_Apply(close, sent);
    return sent;
}

namespace {

// What Open_Request_Keep keeps.
struct Kept_Open_Request {
    Opi_Request_Area request;
    Opi_Response_Area response;
    decltype(Request_Root_Name) root;
    decltype(Opi_Message.RootName) record_root;
    bool waiting = false;
    bool active = false;  // kept now, until Open_Request_Restore
};
Kept_Open_Request Kept;

bool Kept_Request_Waits() { return Kept.active && Kept.waiting && Pos_Main != 0 && !Waiting_Request.connection_lost; }

}  // namespace

void Open_Request_Keep() {
    Kept.request = Opi_Request;
    Kept.response = Opi_Response;
    Kept.root = Request_Root_Name;
    Kept.record_root = Opi_Message.RootName;
    Kept.waiting = Waiting_Request.waiting;
    Kept.active = true;
}

bool Open_Request_Is_Kept() { return Kept.active; }

void Open_Request_Restore_Areas() {
    Opi_Request = Kept.request;
    Opi_Response = Kept.response;
    Request_Root_Name = Kept.root;
    Opi_Message.RootName = Kept.record_root;
    Kept.active = false;
}

void Open_Request_Restore() {
    Waiting_Request.waiting = Kept.waiting;
    Open_Request_Restore_Areas();
}

int Pos_Answer_Aside(const char* overall_result) {
    const bool waits_here = Pos_Request_Waits();
    Open_Request_Keep();
    Opi_Area_Clear(Opi_Response);
    Request_Root_Name = Opi_Message.RootName;
    const int sent = Pos_Answer_Local(overall_result, nullptr, waits_here ? Answer_Close::Keep : Answer_Close::Rule);
    Open_Request_Restore();
    // The refused request's record goes; the waiting one's comes back.
    Opi_Document_Drop(Opi_Message, OPI_STREAM_MAIN);
    return sent;
}

int Opi_Response_Send(const char* overall_result) {
    return Pos_Answer_Local(overall_result, nullptr, Answer_Close::Failure_Rule);
}

namespace {

// The Output request for the cashier display, on the open device channel,
// then the channel closed where the settings say so. Kept: a dialog waits for
// its answer on that connection (Dialog_Waits_On_Device), and the POS answers
// on the connection a request came on, so a text for the cashier neither
// reopens nor closes it and goes on it as it is.
int Display_Request_Send(const char* text, bool kept) {
    Opi_Device_Request.RequestType = "Output";
    Opi_Device_Request.OutDeviceTarget = "CashierDisplay";
    int sent = 0;
    if (DevReq_Write_Display(text ? text : "", Out_Buf, sizeof Out_Buf) >= 0) sent = Opi_Send(&Pos_Device_A, Out_Buf);
    if ((dev_disp_close || dev_req_close) && Pos_Device_A != 0 && !kept) {
        Delay(disp_close_delay, Log_Wording("DispClose", "DispCloseDelay"));
        Tcp_Close_Client(&Pos_Device_A);
    }
    return sent;
}

void Display_Timers_Start() {
    if (timeout_opi_t1 > 0) Timer_Start(t_OpiT1);
    if (timeout_opi_t3d > 0) Timer_Start(t_OpiT3D);
}

int Service_CashierDisplay_Output(const char* text) {
    if (Pos_Main == 0) return 0;
    const bool kept = Dialog_Waits_On_Device();
    if (Pos_Device_A != 0 && dev_reopen && !kept) Tcp_Close_Client(&Pos_Device_A);
    if (Pos_Device_A == 0) Delay(disp_open_delay, "DispOpen");
    int sent = 0;
    if (Device_Connect()) {
        Delay(disp_req_delay, "DispReq");
        if (sequence_id) {
            Opi_Device_Request.SequenceID.format("%u", static_cast<unsigned>(Sequence_Next()));
        }
        if (Pos_Log_Brief) {
            Log_Line_Begin();
            Log_Line_Add("%s %s <- %s", Time_Stamp(), "POS", "CashierDisplay");
            if (sequence_id) Log_Line_Add(" SequenceID=%s", Opi_Device_Request.SequenceID.c_str());
            Log_Line_Add(" (%d)\n", static_cast<int>(Pos_Device_A));
            Log_Line_Write();
        }
        sent = Display_Request_Send(text, kept);
    }
    Display_Timers_Start();
    return sent;
}

// The legacy program reopens the device channel with a log line, pauses
// before every display, counts no SequenceID and logs the request briefly.
int Legacy_CashierDisplay_Output(const char* text) {
    if (Pos_Main == 0) return 0;
    const bool kept = Dialog_Waits_On_Device();
    if (Pos_Device_A != 0 && dev_reopen && !kept) {
        Log_Printf("%s -- %s REOPEN CONNECTION (%d)\n", Time_Stamp(), "POS", static_cast<int>(Pos_Device_A));
        Tcp_Close_Client(&Pos_Device_A);
    }
    Delay(disp_open_delay, "DispOpenDelay");
    int sent = 0;
    if (Device_Connect()) {
        Delay(disp_req_delay, "DispReqDelay");
        if (Pos_Log_Brief) Log_Printf("%s <- %s %s\n", Time_Stamp(), "POS", "CashierDisplay");
        sent = Display_Request_Send(text, kept);
    }
    Display_Timers_Start();
    return sent;
}

}  // namespace

int CashierDisplay_Output(const char* text) {
    if constexpr (Is_Legacy) return Legacy_CashierDisplay_Output(text);
    return Service_CashierDisplay_Output(text);
}

void Pos_Send_Reset() {
    memset(Frame_Buf, 0, sizeof Frame_Buf);
    Out_Buf[0] = '\0';
}
