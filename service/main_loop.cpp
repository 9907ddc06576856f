#include "service/main_loop.h"

#include <cstdint>

#include "channels/channels.h"
#include "channels/serial_port.h"
#include "channels/tcp.h"
#include "engine/dialogs.h"
#include "engine/display.h"
#include "engine/menu.h"
#include "engine/pos_send.h"
#include "engine/pre_requests.h"
#include "engine/print.h"
#include "engine/probes.h"
#include "engine/requests.h"
#include "engine/stop_record.h"
#include "engine/transaction_state.h"
#include "legacy/timer_trace.h"
#include "legacy/variant.h"
#include "link/commands.h"
#include "link/dispatcher.h"
#include "link/exchange.h"
#include "link/frame.h"
#include "opi/codepage.h"
#include "opi/opi_parser.h"
#include "platform/clock.h"
#include "platform/service_manager.h"
#include "platform/signals.h"
#include "service/main_loop_test_seam.h"
#include "service/start_stop.h"
#include "shell/config.h"
#include "shell/helpers.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "shell/version.h"

bool Restart_By_Exit = false;
int Main_Loop_Wait_Ms = 1000;

namespace {

// ---- The main loop's own state (all off at start unless said) ----
bool Log_Restart_Window = false;   // the pass lies in the daily log-restart minute
bool Restart_Window = false;       // the pass lay in the restart minute
bool Restart_Request = false;      // the automatic restart is due
bool KeepAlive_Expired = false;    // the keep-alive expiry has been reported
bool NoMessage_Reported = false;   // the no-message expiry has been handled
bool Abort_Sent = false;           // the abort request went out for this TRN_REQ time-out
bool App_Info_Pending = true;      // on at start: GetAppInfo not sent yet
bool Pos_Main_Msg_Started = false;
bool Pos_Device_Msg_Started = false;
bool Pos_Msg_Complete = false;

char Pos_Read_Buf[Pos_Read_Size + 1];
Dravik_Msg Eft_Msg_Buf;

// The text shown when a transaction is given up (UTF-8; shown in the
// terminal's code page).
constexpr const char* Terminal_Error_Text = "CHYBA TERMINÁLU\nZKONTROLUJTE STAV";


void Real_Exit(int code) { Plat_Exit_Now(code); }

int Real_Spawn(const char* path) { return Plat_Spawn_Self(path); }

// The POS main connection seen by the previous check: a close while a
// request is open is noted for the engine at once.
Channel Pos_Main_Seen = 0;
int64_t Pass_Now = 0;

// A request is pending only on an open POS main connection.
void No_Pos_No_Pending() {
    if (Pos_Main == 0) Trn_Pending = false;
}

bool Pos_Or_Gateway_Open() { return Pos_Main != 0 || Pos_Device_A != 0 || Pmg_Link != 0; }

void Pos_Main_Check() {
    if (Pos_Main_Seen != 0 && Pos_Main == 0) {
        Pos_Main_Closed_With_Request();
        Opi_Parser_Reset(Opi_Message, OPI_STREAM_MAIN);
        Pos_Main_Msg_Started = false;
    }
    Pos_Main_Seen = Pos_Main;
}

void Close_Pos_Main() {
    if (Pos_Main != 0) Tcp_Close_Accepted(&Pos_Main, &Pos_Peer_Sockaddr);
    Pos_Main_Check();
}

void Close_Pos_Device() {
    if (Pos_Device_A == 0) return;
    Tcp_Close_Client(&Pos_Device_A);
    Opi_Parser_Reset(Opi_Message, OPI_STREAM_DEVICE);
    Pos_Device_Msg_Started = false;
}

// A POS connection is gone (closed by the peer, failed, or dropped here):
// a dialog that waits for the POS's answer ends now by its own rule.
void Pos_Connection_Lost(Opi_Stream stream, Channel n) {
    Dialogs_Pos_Lost(stream == OPI_STREAM_MAIN ? "MAIN CONNECTION" : "DEVICE CONNECTION", n);
}

// The accepted LAN terminal connection, when there is one.
void Close_Accepted_Terminal() {
    if (Eft_Listen != 0 && Eft_Link != 0) Tcp_Close_Accepted(&Eft_Link, &Eft_Peer_Sockaddr);
    if (Eft_Listen != 0) Eft_Link = 0;
}

// An answer the main loop makes up never carries a result left from an
// earlier request: without a result of this request it is a failure.
void Failure_Unless_Set() {
    if (Opi_Response.OverallResult.empty() && Opi_Response.ResponseCode.empty()) {
        Opi_Response.OverallResult = "Failure";
        Opi_Response.ResponseCode = "-1";
    }
}

// The answer the main loop gives a waiting request in place of the
// terminal's result: a result that still comes is then not sent.
void Answer_In_Place_Of_Result() {
    if (!Pos_Request_Waits()) return;
    Failure_Unless_Set();
    Pos_Answer_Local(nullptr, nullptr, Answer_Close::Rule, true);
}

void Show_Cashier_Text(const char* utf8_text, int pause_ms, const char* label) {
    char text[128];
    Xml_To_Eft_Text(utf8_text, text, sizeof text - 1, false);
    CashierDisplay_Output(text);
    Delay(pause_ms, label);
}

int Display_Pause() { return Is_Legacy ? DisplayDelay : disp_delay; }

// ---------------------------------------------------------------- windows

bool In_Minute(const Local_Time& t, const Day_Time& d) {
    return t.hour == d.hour && t.minute == d.minute && t.second >= d.second;
}

void Log_Restart_Time_Step() {
    if constexpr (Is_Legacy) return;
    Local_Time t{};
    Plat_Local_Time(&t);
    if (Log_Restart_Enabled && In_Minute(t, Log_Restart_Time)) {
        if (!Log_Restart_Window) Log_Printf("%s %s -- Set restart log\n", Time_Stamp(), "SYS");
        Log_Restart_Window = true;
    } else if (Log_Restart_Window) {
        Log_Restart_Window = false;
        Log_Restart_Request = true;
    }
}

void Log_Check_Step() {
    if (!Pos_Or_Gateway_Open()) Log_Restart();
}

// ---------------------------------------------------------- automatic restart

int Spawn_Fresh_Process(Path_Text& path, bool have_path) {
    int err = have_path ? Main_Loop_Hooks.spawn_self(path.c_str()) : 2;
    if constexpr (Is_Legacy) {
        if (err != 0) {
            have_path = Plat_Own_Path(path);
            err = have_path ? Main_Loop_Hooks.spawn_self(path.c_str()) : 2;
        }
    }
    return err;
}

void Automatic_Restart_Step() {
    if (!Restart_Request || Pos_Or_Gateway_Open()) return;
    Path_Text path;
    bool have_path = Plat_Own_Path(path);
    Log_Printf("\n");
    Channel_Log("SYS", "--", "Automatic restart !!\n");
    // Only the POS's absence is waited for: a lost POS's transaction may
    // still be open, and the new process will not get its result.
    Open_Transaction_Stopped();
    Zanther_Stop();
    Delay(500, "Restart");
    Log_Printf("\n");
    Channel_Log("SYS", "==", "Excl: %s\n\n", path.c_str());
    Log_Flush();
    Log_Close();
    Delay(500, "Restart");
    if (Restart_By_Exit && !Is_Legacy) {
        Main_Loop_Hooks.exit_now(0);
        return;
    }
    int err = Spawn_Fresh_Process(path, have_path);
    if (err == 0) {
        Main_Loop_Hooks.exit_now(0);
        return;
    }
    // The log goes on in the same file: the reload must not count as a
    // first open and rotate it on every retry.
    Log_Open();
    if (Log_File != nullptr) Log_Stream = Log_File;
    Channel_Log("SYS", "--", "ERROR AUTOMATIC RESTART '%s' #%d - %s\n", path.c_str(), err, Plat_Errno_Text(err));
    Read_Config();
    Zanther_Start();
    // Tried again at the next restart time, not in every pass: each try
    // closes every channel and drops a connected LAN terminal.
    Restart_Request = false;
    Restart_Window = false;
}

// ------------------------------------------------------------------ timers

bool Expired(int64_t stamp, int64_t now, int64_t timeout, bool at_least) {
    int64_t elapsed = now - stamp;
    return at_least ? elapsed >= timeout : elapsed > timeout;
}

// The time-out line of a timer expiry ("EFT"/"POS", the timer's name, its
// configured timeout).
void Log_Timeout(const char* tag, const char* name, int seconds) {
    const bool alert = Program_Log_Form.timeout_alerts;
    const char* blank = alert ? "\n" : "";
    Log_Printf("%s", blank);
    Log_Form_Line(tag, "--", "%s %s (%d sec)\n%s", alert ? "ERROR TIMEOUT" : "TIMEOUT", name, seconds, blank);
    if (alert) Log_Flush();
}

void Keep_Alive_Expiry() {
    KeepAlive_Expired = true;
    if (Eft_Log_Level >= 0) Log_Timeout("EFT", "KEEP_ALIVE", keep_alive);
    KeepAlive_State = -1;
    if (com_restart != 0 && Eft_Link != 0 && (Eft_Port_Kind == PORT_COM || Eft_Port_Kind == PORT_USB))
        Com_Close(&Eft_Link);
    Close_Accepted_Terminal();
    if constexpr (!Is_Legacy) {
        if (device_event == 1) DevReq_Event("Keep Alive");
    }
}

void Keep_Alive_Test() {
    if (t_KeepAlive <= 0) return;
    if (!Expired(t_KeepAlive, Pass_Now, keep_alive, false)) {
        KeepAlive_Expired = false;
        return;
    }
    if (!KeepAlive_Expired) Keep_Alive_Expiry();
}

void Keep_Alive_Step() {
    if (keep_alive <= 0) return;
    if constexpr (Is_Legacy) {
        Keep_Alive_Test();
        if (Eft_Log_Level >= 0) Log_Timer_State("EFT", "KeepAlive", t_KeepAlive, log_keepalive, keep_alive);
        return;
    }
    if (Eft_Link == 0) {
        if (t_KeepAlive != 0) {
            Timer_Stop(t_KeepAlive);
            KeepAlive_State = -1;
        }
    } else if (Pos_Main != 0 || Pos_Device_A != 0) {
        if (t_KeepAlive > 0) {
            Timer_Stop(t_KeepAlive);
            KeepAlive_State = -1;
        }
    } else if (Pmg_Link != 0) {
        if (t_KeepAlive != 0) Timer_Stop(t_KeepAlive);
        if (pmg_pre_open <= 0) KeepAlive_State = -1;
    } else if (t_KeepAlive == 0) {
        Timer_Start(t_KeepAlive);
        KeepAlive_State = -1;
    } else {
        Keep_Alive_Test();
    }
}

// One row of the timer table, tested in table order. `enabled` is the
// "tested only when" column (nullptr: always), `stop_while` the condition
// under which the pass stops the timer before testing it.
struct Timer_Row {
    int64_t* timer;
    bool (*enabled)();
    bool (*stop_while)();
    void (*on_stop)();  // more to do when stop_while holds (nullptr: none)
    int (*timeout)();
    bool at_least;      // reached at >= instead of >
    bool fresh_clock;   // reads the clock afresh instead of the pass's now
    bool stop_on_expiry;
    const char* tag;    // the time-out line; nullptr: the action writes its own
    const char* name;
    void (*expire)();   // the expiry action after the line
    void (*not_expired)();
    // The legacy timer trace (nullptr: none) and the side whose level gates it.
    const char* trace_label;
    const char* trace_tag;
};

int T_Ack() { return timeout_ack; }
int T_TrnReq() { return timeout_trn_req; }
int T_EftT0() { return timeout_eft_t0; }
int T_EftT1() { return timeout_eft_t1; }
int T_EftT2() { return timeout_eft_t2; }
int T_OpiT0() { return timeout_opi_t0; }
int T_OpiT1() { return timeout_opi_t1; }
int T_OpiT2() { return timeout_opi_t2; }
int T_OpiT3D() { return timeout_opi_t3d; }
int T_OpiT3M() { return Opi_T3M_Timeout; }
int T_OpiT3T() { return timeout_opi_t3t; }
int T_OpiT4() { return timeout_opi_t4; }
int T_NoMessage() { return MAX_TIME_NO_MESSAGE; }
int T_PmgPreOpen() { return timeout_pmg_preopen; }
int T_PmgT4() { return t_PmgT4_Limit; }

bool Pos_Main_Closed() { return Pos_Main == 0; }
bool Pos_Device_Closed() { return Pos_Device_A == 0; }
bool Eft_Link_Closed() { return Eft_Link == 0; }
bool Pmg_Link_Closed() { return Pmg_Link == 0; }
bool Eft_Link_Or_Pos_Closed() { return Eft_Link == 0 || Pos_Main == 0; }
bool TrnReq_Off() { return timeout_trn_req < 1 || Pos_Main == 0; }
bool EftT1_Off() {
    return timeout_eft_t1 < 1 || (Eft_Listen != 0 && Eft_Link == 0) || (Eft_Is_Client && Eft_Client == 0);
}

bool On_Ack() { return timeout_ack > 0; }
bool On_EftT0() { return timeout_eft_t0 > 0; }
bool On_EftT2() { return timeout_eft_t2 > 0; }
bool On_OpiT0() { return timeout_opi_t0 > 0; }
bool On_OpiT1() { return timeout_opi_t1 > 0; }
bool On_OpiT2() { return timeout_opi_t2 > 0; }
bool On_OpiT3D() { return timeout_opi_t3d > 0; }
bool On_OpiT3M() { return Opi_T3M_Timeout > 0; }
bool On_OpiT3T() { return timeout_opi_t3t > 0; }
bool On_OpiT4() { return timeout_opi_t4 > 0; }
bool On_NoMessage() { return MAX_TIME_NO_MESSAGE > 0; }
bool On_PmgPreOpen() { return !Is_Legacy && timeout_pmg_preopen > 0 && t_PmgPreOpen > 0; }
bool On_PmgT4() { return t_PmgT4 != 0; }
bool On_Reversal() { return timeout_trn_req > 0; }
bool On_Abort_Answer() { return timeout_trn_req > 0; }

void No_Message_Expiry() {
    if (NoMessage_Reported) return;
    NoMessage_Reported = true;
    if (Pos_Main == 0) return;
    if (Eft_Log_Level >= 0) Channel_Log("EFT", "--", "%s LAST MESSAGE (%d sec) !\n", "TIMEOUT", MAX_TIME_NO_MESSAGE);
    Answer_In_Place_Of_Result();
}
void No_Message_Clear() { NoMessage_Reported = false; }

void Trn_Req_Stop() {
    Timer_Stop(t_TrnReq);
    Timer_Stop(t_AckNak);
    Abort_Sent = false;
}

void Send_Abort_Frame() {
    if (Command_Frame_Build(&Eft_Msg_Buf, "sa", true)) MsgWrite(&Eft_Link, Eft_Msg_Buf);
}

void Give_Up_Transaction() {
    Abort_Sent = false;
    Timer_Stop(t_TrnReq);
    Timer_Stop(t_AckNak);
    Trn_Active = true;
    Terminal_Trn_Given_Up("TIMEOUT TRN_REQ");
    Close_Accepted_Terminal();
    if (Eft_Com != 0 && com_purge) Com_Purge(&Eft_Com);
    if (disp_msg != 0) Show_Cashier_Text(Terminal_Error_Text, Display_Pause(), "DisplayDelay");
    Pos_Main_Check();
    Answer_In_Place_Of_Result();
}

void Trn_Req_Expiry() {
    if (abort_message && !Abort_Sent) {
        Abort_Sent = true;
        Timer_Start(t_TrnReq);
        Timer_Stop(t_AckNak);
        Channel_Log("EFT", "<-", "ABORT REQUEST\n");
        Send_Abort_Frame();
        return;
    }
    Give_Up_Transaction();
}

void Eft_T0_Expiry() {
    if (Eft_Listen != 0 && Eft_Link != 0) Tcp_Close_Accepted(&Eft_Link, &Eft_Peer_Sockaddr);
}
void Eft_T1_Expiry() {
    if (Is_Legacy || !atc) AbortRequest();
    Eft_Disconnected = false;
}
void Nothing() {}
void Opi_T0_Expiry() { Close_Pos_Main(); }
void Opi_T1_Expiry() {
    Timer_Stop(t_OpiT2);
    Timer_Stop(t_OpiT3D);
    Timer_Stop(t_OpiT3M);
    Timer_Stop(t_OpiT3T);
    Close_Accepted_Terminal();
}
void Opi_T2_Expiry() {
    if (disp_msg == 0) return;
    Show_Cashier_Text(Working_Text, Display_Pause(), "DisplayDelay");
    Timer_Start(t_OpiT2);
}
void Opi_T3D_Expiry() {
    // The display dialog keeps the one-ACK-per-event rule; a dialog that
    // still waits on the device connection keeps it open.
    Display_Expiry_Ack();
    if (dev_res_close && !Dialog_Waits_Other_Than(DIALOG_KINDS)) Close_Pos_Device();
}
void Opi_T3M_Expiry() { AbortRequest(); }
void Opi_T3T_Expiry() { PrintRes(-1); }
void Opi_T4_Expiry() {
    const Channel n = Pos_Main;
    Close_Pos_Device();
    Close_Pos_Main();
    Pos_Connection_Lost(OPI_STREAM_MAIN, n);
}
void Pmg_PreOpen_Expiry() {
    Log_Printf("%s %s -- %s PREOPEN (%d sec)\n", Time_Stamp(), "PMG", "TIMEOUT", timeout_pmg_preopen);
    Pmg_Close();
}
void Reversal_Expiry() { Reversal_Result_Missing("TIMEOUT"); }
void Pmg_T4_Expiry() {
    Channel_Log("PMG", "--", "T4 %s (%d sec)\n", "TIMEOUT", t_PmgT4_Limit);
    Pmg_Close();
}

// The timers in the order the pass tests them. The keep-alive timer has a
// step of its own (Keep_Alive_Step), run before this table.
const Timer_Row Timer_Table[] = {
    // timer          enabled        stop_while        on_stop       timeout      >=     fresh  stop   tag    name        expire              not_expired        trace
    {&t_NoMessage,  On_NoMessage,  Pos_Main_Closed,  nullptr,      T_NoMessage,  false, false, false, nullptr, nullptr,  No_Message_Expiry,  No_Message_Clear,  nullptr, nullptr},
    {&t_AckNak,     On_Ack,        Pos_Main_Closed,  nullptr,      T_Ack,        false, false, true,  "EFT", "ACK/NAK",    Nothing,            nullptr,           "ACK/NAK", "EFT"},
    {&t_TrnReq,     nullptr,       TrnReq_Off,       Trn_Req_Stop, T_TrnReq,     false, false, true,  "EFT", "TRN_REQ",    Trn_Req_Expiry,     nullptr,           "TRQ", "EFT"},
    {&t_EftT0,      On_EftT0,      Eft_Link_Closed,  nullptr,      T_EftT0,      false, false, true,  "EFT", "T0",         Eft_T0_Expiry,      nullptr,           "T0", "EFT"},
    {&t_EftT1,      nullptr,       EftT1_Off,        nullptr,      T_EftT1,      false, false, true,  "EFT", "T1",         Eft_T1_Expiry,      nullptr,           "T1", "EFT"},
    {&t_EftT2,      On_EftT2,      Eft_Link_Or_Pos_Closed, nullptr, T_EftT2,     false, false, true,  "EFT", "T2",         Nothing,            nullptr,           "T2", "EFT"},
    {&t_OpiT0,      On_OpiT0,      Pos_Main_Closed,  nullptr,      T_OpiT0,      false, false, true,  "POS", "T0",         Opi_T0_Expiry,      nullptr,           "T0", "POS"},
    {&t_OpiT1,      On_OpiT1,      Pos_Main_Closed,  nullptr,      T_OpiT1,      false, false, true,  "POS", "T1",         Opi_T1_Expiry,      nullptr,           "T1", "POS"},
    {&t_OpiT2,      On_OpiT2,      Pos_Main_Closed,  nullptr,      T_OpiT2,      false, false, true,  "POS", "T2",         Opi_T2_Expiry,      nullptr,           "T2", "POS"},
    {&t_OpiT3D,     On_OpiT3D,     Pos_Device_Closed, nullptr,     T_OpiT3D,     false, false, true,  "POS", "T3D",        Opi_T3D_Expiry,     nullptr,           "T3D", "POS"},
    {&t_OpiT3M,     On_OpiT3M,     Pos_Device_Closed, nullptr,     T_OpiT3M,     false, false, true,  "POS", "T3M",        Opi_T3M_Expiry,     nullptr,           "T3M", "POS"},
    {&t_OpiT3T,     On_OpiT3T,     Pos_Device_Closed, nullptr,     T_OpiT3T,     false, false, true,  "POS", "T3T",        Opi_T3T_Expiry,     nullptr,           "T3T", "POS"},
    {&t_OpiT4,      On_OpiT4,      Pos_Main_Closed,  nullptr,      T_OpiT4,      false, true,  true,  "POS", "T4",         Opi_T4_Expiry,      nullptr,           "T4", "POS"},
    {&t_PmgPreOpen, On_PmgPreOpen, Pmg_Link_Closed,  nullptr,      T_PmgPreOpen, true,  true,  true,  nullptr, nullptr,    Pmg_PreOpen_Expiry, nullptr,           nullptr, nullptr},
    {&t_PmgT4,      On_PmgT4,      Pmg_Link_Closed,  nullptr,      T_PmgT4,      true,  true,  true,  nullptr, nullptr,    Pmg_T4_Expiry,      nullptr,           "Dis", "PMG"},
    {&t_Reversal,   On_Reversal,   nullptr,          nullptr,      T_TrnReq,     false, false, true,  "EFT", "REVERSAL",   Reversal_Expiry,    nullptr,           nullptr, nullptr},
    {&t_AbortAnswer, On_Abort_Answer, nullptr,       nullptr,      T_TrnReq,     false, false, true,  "EFT", "ABORT",      Abort_Answer_Missing, nullptr,         nullptr, nullptr},
};

void Trace_Row(const Timer_Row& row) {
    if constexpr (!Is_Legacy) return;
    if (row.trace_label == nullptr) return;
    bool pos_side = row.trace_tag[0] == 'P' && row.trace_tag[1] == 'O';
    if ((pos_side ? Pos_Log_Level : Eft_Log_Level) < 0) return;
    Log_Timer_State(row.trace_tag, row.trace_label, *row.timer, log_timeout, -1);
}

void Run_Timer_Row(const Timer_Row& row) {
    if (row.enabled != nullptr && !row.enabled()) return;
    if (row.stop_while != nullptr && row.stop_while()) {
        Timer_Stop(*row.timer);
        if (row.on_stop != nullptr) row.on_stop();
        if (row.not_expired != nullptr) row.not_expired();
    } else if (*row.timer > 0) {
        int timeout = row.timeout();
        int64_t now = row.fresh_clock ? Plat_Mono_Seconds() : Pass_Now;
        if (Expired(*row.timer, now, timeout, row.at_least)) {
            if (row.stop_on_expiry) Timer_Stop(*row.timer);
            if (row.tag != nullptr) Log_Timeout(row.tag, row.name, timeout);
            row.expire();
            Pos_Main_Check();
        } else if (row.not_expired != nullptr) {
            row.not_expired();
        }
    } else if (row.not_expired != nullptr) {
        row.not_expired();
    }
    Trace_Row(row);
}

// The terminal link of the open transaction is gone: the transaction ends
// with it, a reversal's result is no longer awaited, and the request that
// waits is answered "-100" on its connection.
void Terminal_Link_Lost_Answer() {
    Reversal_Result_Missing("TERMINAL IS DISCONNECTED");
    Terminal_Trn_Link_Lost();
    if (Pos_Request_Waits()) Pos_Answer_Local("Failure", "-100", Answer_Close::Keep, true);
}

// The open terminal transaction ends with its link (a serial or USB port
// gone, a LAN or CLIENT connection closed); one open past its bound is given
// up and its waiting request answered.
void Open_Transaction_Step() {
    if (Eft_Link == 0 && Terminal_Trn_Open) Terminal_Link_Lost_Answer();
    if (!Terminal_Trn_Open || Terminal_Trn_Running()) return;
    Answer_In_Place_Of_Result();
}

void Timers_Step() {
    Pass_Now = Plat_Mono_Seconds();
    Keep_Alive_Step();
    for (const Timer_Row& row : Timer_Table) Run_Timer_Row(row);
    Open_Transaction_Step();
    Aside_Aborts_Too_Late();
}

// ----------------------------------------------------------------- idle work

void Terminal_Lost_Report() {
    Log_Printf("\n");
    Log_Form_Line("EFT", "==", "%s\n\n", Log_Wording("TERMINAL IS DISCONNECTED", "TERMINAL IS DISCONNECTED !!!"));
    Terminal_Link_Lost_Answer();
    Eft_Disconnected = false;
}

void Restart_Time_Check() {
    Local_Time t{};
    Plat_Local_Time(&t);
    if (Restart_Enabled && In_Minute(t, Restart_Time)) {
        if (!Restart_Window) Channel_Log("SYS", "--", "Set restart process\n");
        Restart_Window = true;
    } else if (Restart_Window) {
        Restart_Request = true;
    }
}

void Idle_Work() {
    if (Eft_Disconnected) {
        Terminal_Lost_Report();
        return;
    }
    Restart_Time_Check();
    if (eft_get_info && App_Info_Pending && Eft_Link != 0) {
        GetAppInfo();
        App_Info_Pending = false;
    }
    if constexpr (!Is_Legacy) Log_Flush();
}

// ------------------------------------------------------------------ dispatch

// The console program takes a LAN terminal's newcomer in place of the link
// at once; an open transaction is lost with the old one.
void Legacy_Terminal_Accept() {
    if (Pos_Main != 0) {
        Log_Printf("\n%s -- %s RESTARTED IN AN OPEN TRANSACTION (%d) !\n", Time_Stamp(), "EFT", Eft_Listen);
        Eft_Disconnected = true;
        Reversal_Eft_Lost = true;
    }
    Terminal_Trn_Link_Lost();
    Eft_Peer_Ip = eft_ip_addr.c_str();
    if (Tcp_Accept(Eft_Listen, &Eft_Link, &Eft_Peer_Sockaddr, &Eft_Peer_Ip, true) > 0) {
        Timer_Stop(t_EftT0);
        if (keep_alive > 0) {
            Timer_Start(t_KeepAlive);
            if (log_keepalive) Log_Printf("%s -- %s t_KeepAlive = ON (Open_Request)\n", Time_Stamp(), "EFT");
        }
    } else {
        Eft_Link = 0;
    }
}

void Terminal_Accept() {
    // The newcomer is accepted and checked by the accept policy before the
    // working link is touched: a refused peer leaves it as it is.
    Channel old_link = Eft_Link;
    Ipv4_Sockaddr old_peer = Eft_Peer_Sockaddr;
    Eft_Link = 0;
    Eft_Peer_Ip = eft_ip_addr.c_str();
    Channel fresh = Tcp_Accept(Eft_Listen, &Eft_Link, &Eft_Peer_Sockaddr, &Eft_Peer_Ip, true);
    if (fresh <= 0) {
        Eft_Link = old_link;
        Eft_Peer_Sockaddr = old_peer;
        return;
    }
    if (old_link != 0) {
        Ipv4_Sockaddr fresh_peer = Eft_Peer_Sockaddr;
        Log_Line_Begin();
        Log_Line_Add("\n%s %s == RECONNECT", Time_Stamp(), "EFT");
        if (Pos_Main != 0) {
            Log_Line_Add(" IN AN OPEN TRANSACTION");
            Eft_Disconnected = true;
            Reversal_Eft_Lost = true;
        }
        Log_Line_Add(" (%d)\n", Eft_Listen);
        Log_Line_Write();
        Terminal_Trn_Link_Lost();
        Eft_Link = old_link;
        Eft_Peer_Sockaddr = old_peer;
        Tcp_Close_Accepted(&Eft_Link, &Eft_Peer_Sockaddr);
        Eft_Link = fresh;
        Eft_Peer_Sockaddr = fresh_peer;
    }
    Timer_Stop(t_EftT0);
    if (keep_alive > 0) Timer_Start(t_KeepAlive);
}

void Pos_Accept_First() {
    Log_Printf("\n%s\n", "--------------------------------------------------------------");
    if constexpr (!Is_Legacy) {
        if (scan != 0) Timing_Reset();
    }
    Pos_Peer_Ip = pos_main_addr.c_str();
    if (Tcp_Accept(Pos_Listen, &Pos_Main, &Pos_Peer_Sockaddr, &Pos_Peer_Ip, Is_Legacy || opi_req_reopen) != 0) {
        if (timeout_opi_t0 > 0) Timer_Start(t_OpiT0);
        Opi_Parser_Init(Opi_Message);
        Pos_Main_Msg_Started = false;
    }
    Pos_Main_Check();
}

// The legacy program answers a second POS connection "Busy" on a channel of
// its own and closes it; the open transaction's answer is left as it was.
// The newcomer's request is never read, so the answer carries no request's
// values: nothing of the open one's.
void Legacy_Pos_Busy() {
    Channel second = 0;
    Ipv4_Sockaddr peer{};
    Text<19> ip;
    if (Tcp_Accept(Pos_Listen, &second, &peer, &ip, true) <= 0) return;
    if (Pos_Log_Level >= 0) Log_Printf("%s == %s REOPEN IP:%s (%d)\n", Time_Stamp(), "POS", ip.c_str(), second);
    // This answer is not the open request's, which still waits for its own:
    // its record areas and waiting state are kept aside around it.
    Open_Request_Keep();
    Opi_Area_Clear(Opi_Request);
    Opi_Area_Clear(Opi_Response);
    Pos_Answer_Local("Busy", nullptr, Answer_Close::Keep, false, Answer_Form::Full, &second);
    Open_Request_Restore();
    if (Pos_Log_Level >= 0) Log_Printf("%s == %s CLOSE (%d)\n", Time_Stamp(), "POS", second);
    Tcp_Close_Accepted(&second, &peer);
}

void Pos_Read(Channel* var);

// A POS that closes its connection and connects again at once: the close
// and the new connection come in the same wait, and the listener is served
// first. A close with nothing unread before it is handled first, by the read
// that would have found it a moment earlier, so the newcomer is no second
// connection. A connection still open, or with bytes to read, stays.
void Pos_Main_Close_First() {
    if (Pos_Main == 0 || !Tcp_Peer_Closed(Pos_Main)) return;
    Pos_Read(&Pos_Main);
    No_Pos_No_Pending();
}

void Pos_Accept() {
    Pos_Main_Close_First();
    if (Pos_Main == 0) {
        Pos_Accept_First();
        return;
    }
    if constexpr (Is_Legacy) {
        if (trn_req_reopen) {
            if (Pos_Log_Level >= 0) Log_Printf("%s -- %s REOPEN (%d)\n", Time_Stamp(), "POS", Pos_Main);
            const Channel old = Pos_Main;
            Close_Pos_Main();
            Pos_Connection_Lost(OPI_STREAM_MAIN, old);
            Delay(100, "Reopen");
            Pos_Accept_First();
        } else {
            Legacy_Pos_Busy();
        }
        return;
    }
    // The policy refuses the newcomer or lets it replace the open connection.
    // The channel number stays, but the connection is a new one: the old
    // one's open request is lost as on a close, and the new one starts with
    // empty record areas and fresh framing and parse state.
    if (Tcp_Accept(Pos_Listen, &Pos_Main, &Pos_Peer_Sockaddr, &Pos_Peer_Ip, opi_req_reopen) > 0) {
        Pos_Main_Closed_With_Request();
        Opi_Parser_Init(Opi_Message);
        Pos_Main_Msg_Started = false;
        Pos_Connection_Lost(OPI_STREAM_MAIN, Pos_Main);
    }
    Pos_Main_Check();
}

// The POS connection a read came from: the accepted main connection or the
// device connection; each has its own framing and parse state.
Opi_Stream Pos_Stream_Of(const Channel* var) {
    return Channel_Var_Role(var).requests ? OPI_STREAM_MAIN : OPI_STREAM_DEVICE;
}

void Close_Pos_Stream(Opi_Stream stream, Channel n) {
    if (stream == OPI_STREAM_MAIN)
        Close_Pos_Main();
    else
        Close_Pos_Device();
    Pos_Connection_Lost(stream, n);
}

void Pos_Terminated(Channel* var, Opi_Stream stream, Channel n) {
    if (Pos_Log_Level >= 0) Channel_Log(Channel_Var_Tag(var), "->", "Terminated (%d)\n", n);
    // The device connection goes with the main one.
    Close_Pos_Device();
    if (stream == OPI_STREAM_MAIN) Close_Pos_Main();
    Pos_Connection_Lost(stream, n);
}

void Pos_Message_Line(Channel* var, Channel n, int count) {
    if (Pos_Log_Level <= 0 || Pos_Main_Msg_Started || Pos_Device_Msg_Started) return;
    Log_Printf("\n");
    Channel_Log(Channel_Var_Tag(var), "->", "Message (%d)\n", n);
    if constexpr (Is_Legacy) {
        if (Pos_Log_Level & 2) {
            Log_Printf("\n");
            static char shown[Pos_Read_Size];
            size_t n_shown = Opi_Read_For_Log(Opi_Message, Pos_Stream_Of(var), Pos_Read_Buf,
                                              static_cast<size_t>(count), shown, sizeof shown);
            Dump_Hex_Columns(reinterpret_cast<const unsigned char*>(shown), n_shown, 32);
            Log_Printf("\n");
        }
    }
}

// Feeds one read to the parser, one message at a time, until the read is
// used up, the parser takes nothing more, or the channel is gone.
void Pos_Feed(Channel* var, Opi_Stream stream, Channel n, size_t count) {
    size_t used = 0;
    while (used < count) {
        Pos_Msg_Complete = false;
        Opi_Input_Status status{};
        size_t took = Opi_Parse_Input(Opi_Message, stream, Pos_Read_Buf + used, count - used, status);
        if (status.Close) {
            Close_Pos_Stream(stream, n);
            return;
        }
        used += took;
        if (status.Complete) {
            Pos_Msg_Complete = true;
            Pos_Main_Msg_Started = false;
            Pos_Device_Msg_Started = false;
            Opi_Dispatch(var, status);
            Pos_Main_Check();
        }
        if (took == 0 || *var != n) return;
    }
}

// The connection whose bytes each POS stream holds. A document is whole only
// from one connection's bytes: when a read comes from another connection
// (the device channel closed by a dialog's end, a transaction's end or a
// given-up print and opened anew, a main connection replaced), the half
// document of the earlier one is dropped before anything is read.
uint32_t Pos_Stream_Connection[Opi_Stream_Count];

void Pos_Stream_Follow(Opi_Stream stream, Channel n) {
    const uint32_t connection = Channel_Connection(n);
    if (Pos_Stream_Connection[stream] == connection) return;
    Pos_Stream_Connection[stream] = connection;
    Opi_Parser_Reset(Opi_Message, stream);
    (stream == OPI_STREAM_MAIN ? Pos_Main_Msg_Started : Pos_Device_Msg_Started) = false;
}

void Pos_Read(Channel* var) {
    Channel n = *var;
    const Opi_Stream stream = Pos_Stream_Of(var);
    Pos_Stream_Follow(stream, n);
    Pos_Msg_Complete = false;
    Timer_Stop(t_OpiT0);
    int count = Channel_Read(var, Pos_Read_Buf, static_cast<int>(Pos_Read_Size));
    if (count >= 0) Pos_Read_Buf[count] = '\0';
    if (count <= 0) {
        Pos_Terminated(var, stream, n);
        return;
    }
    Pos_Message_Line(var, n, count);
    (stream == OPI_STREAM_MAIN ? Pos_Main_Msg_Started : Pos_Device_Msg_Started) = true;
    Pos_Feed(var, stream, n, static_cast<size_t>(count));
}

// The ready channel's role row says what its input is.
void Dispatch(Channel n) {
    const Channel_Role* role = Channel_Role_Of(n);
    if (role == nullptr) {
        Log_Printf("%s ??? -- ERROR WAIT FOR INPUT (%d)\n", Time_Stamp(), n);
        return;
    }
    switch (role->input) {
        case INPUT_TERMINAL_ACCEPT:
            if constexpr (Is_Legacy)
                Legacy_Terminal_Accept();
            else
                Terminal_Accept();
            break;
        case INPUT_POS_ACCEPT:
            Pos_Accept();
            break;
        case INPUT_LINK_FRAME:
            DO_MSG(role->var, &Eft_Msg_Buf);
            break;
        case INPUT_POS_MESSAGE:
            Pos_Read(role->var);
            break;
    }
    Pos_Main_Check();
    Dialogs_Terminal_Check();
}

// A frame that MsgSend kept while it waited for its ACK is handled before
// the next wait, so no result waits a second for nothing.
bool Pending_Frame_Step() {
    int* var = nullptr;
    if (!Pending_Frame_Take(&Eft_Msg_Buf, &var)) return false;
    if (var != nullptr) Dispatch_Frame(var, &Eft_Msg_Buf);
    Pos_Main_Check();
    Dialogs_Terminal_Check();
    return true;
}

Channel Wait_Step() {
    Plat_Wait_Wakeable(true);
    Channel n = WAIT_FOR_INPUT(Main_Loop_Wait_Ms);
    Plat_Wait_Wakeable(false);
    return n;
}

}  // namespace

Main_Loop_Hooks_Record Main_Loop_Hooks = {Real_Spawn, Real_Exit};

int Main_Loop_Step() {
    Pos_Main_Check();
    Log_Restart_Time_Step();
    Log_Check_Step();
    Automatic_Restart_Step();
    No_Pos_No_Pending();
    Usb_Check_Step();
    Com_Reopen_Step();
    Listener_Retry_Step();
    // A dialog ends with its terminal connection, before a timer or an
    // answer could reach the one that took its place.
    Dialogs_Terminal_Check();
    Timers_Step();
    if (Eft_Com == 0 && Eft_Is_Client) Eft_Link = Eft_Client;
    Dialogs_Terminal_Check();
    if (Pending_Frame_Step()) return 1;
    Channel n = Wait_Step();
    if (n > 0)
        Dispatch(n);
    else
        Idle_Work();
    return 1;
}

Main_Loop_Test_State Main_Loop_State() {
    return {Restart_Request,  KeepAlive_Expired,    NoMessage_Reported, Abort_Sent,
            App_Info_Pending, Pos_Main_Msg_Started, Pos_Msg_Complete,          Pos_Read_Buf};
}

void Main_Loop_Reset() {
    Log_Restart_Window = false;
    Restart_Window = false;
    Restart_Request = false;
    KeepAlive_Expired = false;
    NoMessage_Reported = false;
    Abort_Sent = false;
    App_Info_Pending = true;
    Pos_Main_Msg_Started = false;
    Pos_Device_Msg_Started = false;
    for (uint32_t& connection : Pos_Stream_Connection) connection = 0;
    Pos_Msg_Complete = false;
    Pos_Read_Buf[0] = '\0';
    Eft_Msg_Buf = Dravik_Msg{};
    Restart_By_Exit = false;
    Main_Loop_Wait_Ms = 1000;
    Main_Loop_Hooks = {Real_Spawn, Real_Exit};
    Pos_Main_Seen = 0;
    Pass_Now = 0;
}
