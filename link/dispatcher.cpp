// The dispatcher: one frame from the terminal or the gateway per call, each
// type handled by its row of the terminal table, and the relay to the
// payment gateway with its one forwarding rule.
#include "link/dispatcher.h"

#include <cstring>

#include "channels/channels.h"
#include "channels/serial_port.h"
#include "channels/tcp.h"
#include "channels/tls.h"
#include "link/commands.h"
#include "link/exchange.h"
#include "link/link_log.h"
#include "platform/error_text.h"
#include "shell/helpers.h"
#include "shell/log_form.h"
#include "shell/settings.h"
#include "shell/timers.h"

bool Pmg_Open_Failed = false;

namespace {

// The frame being handled was held while a sender waited for its answer:
// one that finds the gateway closed by then is logged, never dropped in
// silence.
bool Handling_Held_Frame = false;

int No_Frame_Handler(const char* what) {
    Link_Log("EFT", "--", "%s NOT HANDLED, NO ENGINE\n", what);
    return -1;
}
int Default_Trn_Res(const Dravik_Msg*) { return No_Frame_Handler("TRN_RES"); }
int Default_Event_Req(const Dravik_Msg*) { return No_Frame_Handler("EVENT_REQ"); }
int Default_Answer_Failure(const char*) { return No_Frame_Handler("POS FAILURE ANSWER"); }
int Default_Cashier_Display(const char*) {
    No_Frame_Handler("CASHIER DISPLAY");
    return 0;
}
// Without the engine no transaction is recorded: nothing to mark.
void Default_Trn_Step() {}
bool Default_No_Reversal() { return false; }

const char* Ack_Delay_Label() { return Log_Wording("Ack", "AckDelay"); }

void KeepAlive_Timer_Trace(const char* state) {
    if constexpr (Is_Legacy) {
        if (log_keepalive) Link_Log("EFT", "--", "t_KeepAlive = %s (DO_MSG)\n", state);
    }
}

void Restart_If_Running(int64_t& timer) {
    if (timer > 0) Timer_Start(timer);
}

// What a handler did. A frame written to the gateway goes through the end
// step (a failed write is NAKed to the terminal, a good one gives the
// gateway's channel); every other result is returned as it is.
struct Handling {
    bool wrote;
    int value;
};
Handling Done(int value) { return {false, value}; }
Handling Wrote(int written) { return {true, written}; }

int End_Step(const Handling& h, int gateway) {
    if (!h.wrote) return h.value;
    if (h.value < 0) {
        Send_Nak(&Eft_Link);
        return -1;
    }
    return h.value == 0 ? 0 : gateway;
}

// ---- The relay rule ----

// No gateway is open for a frame to relay: -1. A held frame came while one
// was (its sender's exchange ran through the gateway) and is logged.
Handling No_Gateway(const Dravik_Msg& msg) {
    if (Handling_Held_Frame)
        Link_Log("EFT", "->", "DRAVIK: %.2hhXh HELD, GATEWAY CLOSED, NOT RELAYED (%d)\n", msg.Type(), Eft_Link);
    return Done(-1);
}

// A frame of the terminal's host traffic goes to the gateway as it is: not at
// all while no gateway is open (dropped without an answer), and, under
// pmg_pre_open, not before the terminal's CONNECT went to this connection.
Handling Forward(const Dravik_Msg& msg) {
    if (Pmg_Link < 1) return No_Gateway(msg);
    if constexpr (!Is_Legacy) {
        if (pmg_pre_open > 0 && !Pmg_Connect_Forwarded) return Done(0);
    }
    return Wrote(MsgWrite(&Pmg_Link, msg));
}

// A relay request that cannot be served: CAN under pmg_can, else NAK under
// pmg_auto_nak, else no answer.
void Refuse() {
    if (pmg_can)
        Send_Can(&Eft_Link);
    else if (pmg_auto_nak > 0)
        Send_Nak(&Eft_Link);
}

void Ack_After_Delay() {
    Delay(ack_delay, Ack_Delay_Label());
    Send_Ack(&Eft_Link);
}

// Whether a POS request waits for it, and on which connection, is the
// engine's question: it asks the request's record.
void Answer_Pos_Failure(const char* response_code) { Link_Engine.answer_failure(response_code); }

// ---- Terminal frames, one handler per type ----

Handling On_Null(Dravik_Msg*) { return Done(-1); }

Handling On_Ack(Dravik_Msg* msg) {
    Timer_Stop(t_AckNak);
    if (Trn_Req_Unanswered) Link_Engine.trn_acked();
    Trn_Req_Unanswered = false;
    return Forward(*msg);
}

// The legacy program answers a waiting POS request on any NAK and relays the
// NAK.
Handling Legacy_On_Nak(Dravik_Msg* msg) {
    Timer_Stop(t_AckNak);
    if (Trn_Req_Unanswered) {
        Link_Engine.trn_refused();
        Answer_Pos_Failure("-1");
    }
    Trn_Req_Unanswered = false;
    return Forward(*msg);
}

Handling On_Nak(Dravik_Msg* msg) {
    Timer_Stop(t_AckNak);
    if (t_TrnReq > 0) {
        // The terminal refused the transaction request.
        Timer_Stop(t_TrnReq);
        Trn_Req_Unanswered = false;
        Link_Engine.trn_refused();
        Answer_Pos_Failure("");
        return Done(0);
    }
    return Forward(*msg);
}

// A frame relayed by the forwarding rule alone (the legacy program's host
// requests, and its CAN outside the automatic reversal).
Handling On_Forward(Dravik_Msg* msg) { return Forward(*msg); }

Handling On_Can(Dravik_Msg*) {
    Timer_Stop(t_AckNak);
    Timer_Stop(t_TrnReq);
    Ack_After_Delay();
    Link_Engine.trn_refused();
    Answer_Pos_Failure("");
    return Done(0);
}

// The legacy program relays a CAN, but the terminal's CAN of the automatic
// reversal refuses it: the reversal ends at once, as in the service program.
Handling Legacy_On_Can(Dravik_Msg* msg) {
    if (!Link_Engine.reversal_open()) return Forward(*msg);
    return On_Can(msg);
}

Handling On_Test(Dravik_Msg* msg) { return Done(MsgWrite(&Eft_Link, *msg)); }

Handling On_KeepAlive(Dravik_Msg* msg) {
    Pmg_Open_Failed = false;
    // Zanther answers an empty keep-alive with NAK 01 and one with data not
    // at all; the legacy program's keep_alive_nak may also ask for a plain
    // NAK to every keep-alive, or no answer.
    int mode = Is_Legacy ? keep_alive_nak : 2;
    if (mode == 2) {
        if (msg->Length() == 0) Send_KeepAlive_Nak();
    } else if (mode == 1) {
        Send_Nak(&Eft_Link);
    }
    return Done(0);
}

Handling On_DataBlock(Dravik_Msg* msg) {
    DataBlock_Receive(msg);
    return Done(0);
}

void Connect_Arrived() {
    if (t_KeepAlive > 0) {
        Timer_Stop(t_KeepAlive);
        KeepAlive_Timer_Trace("OFF");
    }
    Timer_Stop(t_PmgT4);
}

// The legacy program opens the gateway (and its TLS) on the CONNECT itself;
// a NAK tells the terminal it failed.
Handling Legacy_On_Connect(Dravik_Msg* msg) {
    Connect_Arrived();
    if (Pmg_Link < 1) {
        if (Pmg_Open() == 0) {
            Send_Nak(&Eft_Link);
            return Done(-1);
        }
        if (Pmg_Tls_On() && !Pmg_Tls_Handshake()) {
            Send_Nak(&Eft_Link);
            return Done(-1);
        }
    }
    return Forward(*msg);
}

Handling On_Connect(Dravik_Msg* msg) {
    Connect_Arrived();
    Restart_If_Running(t_EftT2);
    Timer_Stop(t_PmgPreOpen);
    if (Pos_Main < 1) Pmg_Open_Failed = false;
    if (pmg_auto_can > 0 && Pmg_Open_Failed) {
        Refuse();
        return Done(-1);
    }
    if (Pmg_Link < 1 && Pmg_Open() == 0) {
        if (pmg_auto_can > 0) Pmg_Open_Failed = true;
        Refuse();
        return Done(-1);
    }
    Pmg_Connect_Forwarded = true;
    return Wrote(MsgWrite(&Pmg_Link, *msg));
}

void KeepAlive_Restart() {
    Timer_Start(t_KeepAlive);
    KeepAlive_Timer_Trace("ON");
}

// A DISCONNECT with no gateway open is only acknowledged.
Handling Disconnect_Acked() {
    Send_Ack(&Eft_Link);
    return Done(0);
}

// Relays the DISCONNECT when it may go out. The gateway's ACK closes the
// connection (or t_PmgT4 does); a DISCONNECT that did not go out closes it
// now, unless the failed write has closed it already (part of it went out).
// The MsgWrite result, 0 when it did not go out.
int Disconnect_Relay(const Dravik_Msg& msg, bool may_write) {
    const int written = may_write ? MsgWrite(&Pmg_Link, msg) : 0;
    if (written <= 0 && Pmg_Link != 0) Pmg_Close();
    return written;
}

// The legacy program restarts the keep-alive on every DISCONNECT and starts
// t_PmgT4 whether the relay went out or not (a failed one has already closed
// the gateway).
Handling Legacy_On_Disconnect(Dravik_Msg* msg) {
    if (keep_alive > 0) KeepAlive_Restart();
    if (Pmg_Link < 1) return Disconnect_Acked();
    const int written = Disconnect_Relay(*msg, true);
    Timer_Start(t_PmgT4);
    return Wrote(written);
}

Handling On_Disconnect(Dravik_Msg* msg) {
    if (keep_alive > 0 && Pos_Main < 1) KeepAlive_Restart();
    Restart_If_Running(t_EftT2);
    if (Pmg_Link < 1) return Disconnect_Acked();
    const int written = Disconnect_Relay(*msg, !(pmg_pre_open > 0 && !Pmg_Connect_Forwarded));
    if (written > 0) Timer_Start(t_PmgT4);
    return Wrote(written);
}

// SRV_REQ, LOGDATA and MESSAGE: a request to the host while no gateway is
// open is refused by the refusal settings.
Handling On_Host_Request(Dravik_Msg* msg) {
    if (Pmg_Link < 1) {
        Refuse();
        return No_Gateway(*msg);
    }
    Restart_If_Running(t_EftT2);
    return Forward(*msg);
}

Handling On_Art_Command(Dravik_Msg*) {
    Ack_After_Delay();
    return Done(0);
}

Handling On_Trn_Res(Dravik_Msg* msg) {
    Link_Engine.trn_res(msg);
    Pmg_Open_Failed = false;
    return Done(0);
}

Handling On_Event_Req(Dravik_Msg* msg) { return Done(Link_Engine.event_req(msg)); }

Handling On_Art_Response(Dravik_Msg* msg) {
    Ack_After_Delay();
    static const char No_Data[] = "NO_DATA";
    const size_t n = sizeof No_Data - 1;
    if (msg->Length() >= n && memcmp(msg->Data(), No_Data, n) == 0) {
        Link_Log("EFT", "--", "%s - No data\n", "UpdateZanther");
        Answer_Pos_Failure(Is_Legacy ? "-1" : nullptr);
    }
    return Done(0);
}

// A row's handler, and the legacy program's where it differs (null: the
// same).
struct Terminal_Row {
    uint8_t type;
    Handling (*handle)(Dravik_Msg*);
    Handling (*legacy_handle)(Dravik_Msg*);
};

// Every type not in the table is the terminal's host traffic: forwarded.
constexpr Terminal_Row Terminal_Table[] = {
    {0x00, On_Null, nullptr},
    {DRAVIK_NAK, On_Nak, Legacy_On_Nak},
    {DRAVIK_ACK, On_Ack, nullptr},
    {DRAVIK_CAN, On_Can, Legacy_On_Can},
    {DRAVIK_TEST, On_Test, nullptr},
    {DRAVIK_KEEPALIVE, On_KeepAlive, nullptr},
    {DRAVIK_DATABLOCK, On_DataBlock, nullptr},
    {DRAVIK_CONNECT, On_Connect, Legacy_On_Connect},
    {DRAVIK_DISCONNECT, On_Disconnect, Legacy_On_Disconnect},
    {DRAVIK_SRV_REQ, On_Host_Request, On_Forward},
    {DRAVIK_LOGDATA, On_Host_Request, On_Forward},
    {DRAVIK_MESSAGE, On_Host_Request, On_Forward},
    {DRAVIK_ART_COMMAND, On_Art_Command, nullptr},
    {DRAVIK_TRN_RES, On_Trn_Res, nullptr},
    {DRAVIK_EVENT_REQ, On_Event_Req, nullptr},
    {DRAVIK_ART_RESPONSE, On_Art_Response, nullptr},
};

// The program's handler of a row.
Handling (*Row_Handler(const Terminal_Row& row))(Dravik_Msg*) {
    if constexpr (Is_Legacy) {
        if (row.legacy_handle != nullptr) return row.legacy_handle;
    }
    return row.handle;
}

// What every good frame from the terminal does before its own handling.
void Terminal_Frame_Arrived(const Dravik_Msg& msg) {
    uint8_t type = msg.Type();
    if (MAX_TIME_NO_MESSAGE > 0) Timer_Start(t_NoMessage);
    if constexpr (!Is_Legacy) {
        if (disp_msg && type == DRAVIK_ACK && t_TrnReq > 0 && Pmg_Link < 1) {
            // The terminal has accepted the transaction request.
            Link_Engine.cashier_display(Working_Text);
            Delay(disp_delay, "Display");
        }
        if (type != DRAVIK_KEEPALIVE && type != DRAVIK_NAK) Timer_Stop(t_TrnReq);
    }
    Timer_Stop(t_EftT0);
}

int Terminal_Frame(Dravik_Msg* msg) {
    Terminal_Frame_Arrived(*msg);
    const int gateway = Pmg_Link;
    Handling h{false, 0};
    bool found = false;
    for (const Terminal_Row& row : Terminal_Table) {
        if (row.type != msg->Type()) continue;
        h = Row_Handler(row)(msg);
        found = true;
        break;
    }
    if (!found) h = Forward(*msg);
    return End_Step(h, Pmg_Link > 0 ? Pmg_Link : gateway);
}

int Terminal_Read(Dravik_Msg* msg) {
    const int channel = Eft_Link;
    int r = MsgRead(&Eft_Link, msg, 0);
    if (r == 0) {
        // The wait found the CLIENT connection ready and not a byte came: the
        // terminal has closed it. Closed here, or every wait would find it
        // ready again. Lost like a LAN terminal's connection: the main loop
        // answers a request that waits for its result.
        if (Msg_Read_Nothing && Eft_Client > 0 && channel == Eft_Client && Channel_Type_Of(channel) == SOCKET) {
            Link_Log("EFT", "->", "CLOSED BY TERMINAL (%d)\n", channel);
            Tcp_Close_Client(&Eft_Client);
            Eft_Disconnected = true;
        }
        return 0;
    }
    if (r < 0) {
        if (com_purge && Eft_Com > 0 && channel == Eft_Com) Com_Purge(&Eft_Com);
        if (r == -2) Send_Nak(&Eft_Link);
        return 0;
    }
    return Terminal_Frame(msg);
}

// ---- Gateway frames ----

int Gateway_Frame(Dravik_Msg* msg, int channel) {
    if (msg->Type() == DRAVIK_DATABLOCK) {
        // The terminal's ACK goes back to the gateway by MsgSend's relay rule.
        MsgSend(&Eft_Link, *msg);
        return channel;
    }
    MsgWrite(&Eft_Link, *msg);
    if (msg->Type() == DRAVIK_ACK && t_PmgT4 > 0) {
        // The gateway acknowledged the forwarded DISCONNECT.
        Pmg_Close();
        Timer_Stop(t_PmgT4);
    }
    return channel;
}

void Gateway_Read_Failed(int result, int channel) {
    if (result < 0) {
        Link_Log("PMG", "->", "ERROR READ %s (%d)\n", Wsa_Error_Text(), channel);
    } else {
        Link_Log("PMG", "->", "%s (%d)\n", Log_Wording("ERROR READ - TIMEOUT", "ERROR TIMEOUT"), channel);
    }
    // The legacy program moves on after any failed read; Zanther after an
    // error, and only when there is another gateway to move to.
    if (Is_Legacy || (result < 0 && Pmg_Server_Count > 1)) Pmg_Next_Server = true;
    Pmg_Close();
}

int Gateway_Read(Dravik_Msg* msg) {
    const int channel = Pmg_Link;
    int r = MsgRead(&Pmg_Link, msg, 0);
    if (r <= 0) {
        Gateway_Read_Failed(r, channel);
        return r;
    }
    return Gateway_Frame(msg, channel);
}

}  // namespace

// One record of defaults, so that the start-up value and the reset never
// differ: every entry is a function from the start, and no call up finds a
// null pointer before the engine is installed.
constexpr Link_Engine_Hooks Link_Engine_Defaults = {
    Default_Trn_Res,         Default_Event_Req, Default_Answer_Failure,
    Default_Cashier_Display, Default_Trn_Step,  Default_Trn_Step, Default_No_Reversal};

Link_Engine_Hooks Link_Engine = Link_Engine_Defaults;

void Link_Engine_Hooks_Reset() { Link_Engine = Link_Engine_Defaults; }

int DO_MSG(int* channel_var, Dravik_Msg* msg) {
    int channel = channel_var ? *channel_var : 0;
    if (channel < 1) {
        Link_Log(Channel_Var_Tag(channel_var), "->", "READ ERROR (%d)\n", channel);
        return 0;
    }
    if (channel == Eft_Link) return Terminal_Read(msg);
    if (channel == Pmg_Link) return Gateway_Read(msg);
    return channel;
}

int Dispatch_Frame(int* channel_var, Dravik_Msg* msg) {
    // The frame was read while its channel was open; it is handled even when
    // the channel has closed since (a result is never dropped).
    if (Channel_Var_Role(channel_var).gateway) return Gateway_Frame(msg, Pmg_Link);
    Handling_Held_Frame = true;
    const int result = Terminal_Frame(msg);
    Handling_Held_Frame = false;
    return result;
}

void Dispatcher_Reset() {
    Pmg_Open_Failed = false;
    Handling_Held_Frame = false;
    Link_Engine_Hooks_Reset();
}
