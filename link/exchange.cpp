#include "link/exchange.h"

#include <cstdio>
#include <cstring>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "channels/tls.h"
#include "link/frame_decode.h"
#include "link/frame_mask.h"
#include "link/link_log.h"
#include "platform/clock.h"
#include "shell/helpers.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"
#include "shell/timers.h"

uint8_t Stx_Error_Logged = 0;
bool Msg_Read_Nothing = false;
bool Trn_Req_Unanswered = false;
Link_Tls_Io Link_Tls = {Tls_Read, Tls_Write};

namespace {

// The frame as it goes on or comes off the wire, from its STX.
uint8_t Write_Frame[Dravik_Max_Frame];
uint8_t Read_Frame[Dravik_Max_Frame];

// MsgSend's answer, and the DISCONNECT it passes on to the gateway (kept
// apart because passing it on reads the gateway's answer into Answer).
Dravik_Msg Answer;
Dravik_Msg Disconnect_Msg;

// A frame held for the main loop, numbered by its arrival.
struct Held_Frame {
    Dravik_Msg msg;
    int* var;
    uint64_t arrival;
};
Held_Frame Slot;
bool Slot_Full = false;
// The other frames held (the terminal's host traffic), a ring in arrival
// order.
Held_Frame Host_Held[Host_Hold_Max];
int Host_First = 0;
int Host_Count = 0;
uint64_t Arrivals = 0;

bool Uses_Tls(const int* channel_var) { return Channel_Var_Role(channel_var).tls && Pmg_Tls_On(); }

const char* Var_Tag(const int* channel_var) { return Channel_Var_Tag(channel_var); }

// One read step: reads until all n bytes are in or a wait for more runs out
// (timeout_ms from the last bytes), whatever the channel delivers per read.
// Returns n, 0 (time-out or peer closed) or -1 (read error); *got counts the
// bytes that did arrive.
int Read_Step(int* channel_var, uint8_t* buffer, int n, int timeout_ms, int* got) {
    *got = 0;
    if (!Uses_Tls(channel_var)) {
        int r = Channel_Read_Exact(channel_var, buffer, n, timeout_ms);
        if (r == n) *got = n;
        return r > 0 && r < n ? 0 : r;
    }
    // As on a plain connection, the time-out bounds each wait for more
    // bytes, not the whole step: a frame may come in many pieces.
    int64_t deadline = Plat_Mono_Millis() + timeout_ms;
    while (*got < n) {
        int count = 0;
        if (Link_Tls.read(buffer + *got, n - *got, &count) == 0) return -1;
        if (count <= 0) return 0;
        *got += count;
        const int64_t now = Plat_Mono_Millis();
        if (*got < n && now >= deadline) return 0;
        deadline = now + timeout_ms;
    }
    return n;
}

int Step_Timeout(const int* channel_var) {
    return (Eft_Com > 0 && *channel_var == Eft_Com) ? timeout_rw_com : timeout_rw_lan;
}

int Bad_Result(uint8_t type) {
    return (type == DRAVIK_ACK || type == DRAVIK_NAK || type == DRAVIK_KEEPALIVE) ? -1 : -2;
}

// The dump of a bad frame. A corrupted result frame can carry card data, so
// the whole frame is dumped only at the trace levels the operator chose; at
// the default level only the header, the length and the trailer bytes.
void Dump_Bad_Frame(const uint8_t* frame, int total, int length) {
    Log_Printf("\n");
    if (Eft_Log_Level > 0 && (Eft_Log_Level & 3)) {
        size_t count = static_cast<size_t>(total);
        const uint8_t* shown = Frame_For_Log(frame, &count);
        Dump_Frame(shown, count);
    } else {
        Log_Line_Begin();
        int head = total < 4 ? total : 4;
        for (int i = 0; i < head; ++i) Log_Line_Add(" %02X", frame[i]);
        int data_read = total - 4;
        if (data_read > length) data_read = length;
        if (data_read > 0) Log_Line_Add(" [%d data bytes]", data_read);
        for (int i = 4 + length; i < total; ++i) Log_Line_Add(" %02X", frame[i]);
        Log_Line_Add("\n");
        Log_Line_Write();
    }
    Log_Printf("\n");
}

void KeepAlive_Timer_Trace(const char* state, const char* where) {
    if constexpr (Is_Legacy) {
        if (log_keepalive) Link_Log("EFT", "--", "t_KeepAlive = %s (%s)\n", state, where);
    }
}

// What a waiting frame is worth when the slot must give one up: a result
// above an event, an event above a keep-alive.
int Pending_Rank(uint8_t type) {
    switch (type) {
        case DRAVIK_TRN_RES: return 2;
        case DRAVIK_EVENT_REQ: return 1;
        default: return 0;
    }
}

// The frames that stand in for the answer a sender waits for: they end its
// wait and wait in the one-frame slot for the main loop.
bool Takes_The_Slot(uint8_t type) {
    return type == DRAVIK_TRN_RES || type == DRAVIK_EVENT_REQ || type == DRAVIK_KEEPALIVE;
}

// What ends the wait for the terminal's answer: the answer itself (ACK or
// NAK, or CAN, its refusal), a frame in the slot's place, or the end of the
// host exchange. Any other frame crossed the one sent on the line and is
// held in its turn.
bool Ends_The_Wait(uint8_t type) {
    return type == DRAVIK_ACK || type == DRAVIK_NAK || type == DRAVIK_CAN || type == DRAVIK_DISCONNECT ||
           Takes_The_Slot(type);
}

// ---------------------------------------------------------------- MsgRead steps

// Where a read ended before a whole frame was there.
struct Read_State {
    int* var;
    int channel;
    const char* tag;
    int step_timeout;
    int total;  // bytes of the frame read so far
};

// The first byte. Returns 1 for an STX, else the result MsgRead gives.
int Read_First_Byte(Read_State& s, int first_timeout_ms) {
    int got = 0;
    int r = Read_Step(s.var, Read_Frame, 1, first_timeout_ms, &got);
    if (r <= 0) {
        Msg_Read_Nothing = true;
        if constexpr (!Is_Legacy) {
            if (Uses_Tls(s.var) && r < 0 && Pmg_Server_Count > 1) Pmg_Next_Server = true;
        }
        return r;
    }
    s.total = 1;
    Frame_Decoded d = Frame_Decode(Read_Frame, 1, nullptr);
    if (d.status == Frame_Status::Not_Stx) {
        // The byte is dropped; a reader out of step recovers at the next STX.
        if (!Stx_Error_Logged) {
            Link_Log(s.tag, "->", "ERROR, STX=0x%.2hhX\n", d.got);
            Stx_Error_Logged = 1;
        }
        return -1;
    }
    Stx_Error_Logged = 0;
    return 1;
}

// Type and length. Returns 1 when a length within the limit is there, else
// the result MsgRead gives.
int Read_Header(Read_State& s) {
    int got = 0;
    int r = Read_Step(s.var, Read_Frame + 1, 3, s.step_timeout, &got);
    if (r != 3) {
        Link_Log(s.tag, "->", "ERROR READ TYPE+LEN\n");
        Stx_Error_Logged = 1;
        return r < 0 ? -1 : 0;
    }
    s.total = 4;
    // A frame has come since the last keep-alive: a NAK from now on answers
    // this frame, not a repeated keep-alive, and must not be hidden. A good
    // repeated keep-alive sets the flag again when it is logged.
    KeepAlive_Repeat = 0;
    Frame_Decoded d = Frame_Decode(Read_Frame, 4, nullptr);
    if (d.status == Frame_Status::Too_Long) {
        if constexpr (Is_Legacy)
            Link_Log(s.tag, "->", "ERROR, LENGTH=%.2hhX%.2hhX\n", Read_Frame[2], Read_Frame[3]);
        else
            Link_Log(s.tag, "->", "ERROR DATA LENGHT = %u - #%.2hhX #%.2hhX (%d)\n", static_cast<unsigned>(d.length),
                     Read_Frame[2], Read_Frame[3], s.channel);
        Stx_Error_Logged = 1;
        return Bad_Result(d.type);
    }
    return 1;
}

// Data, CRC and ETX, then the decode. Writes the error text of a frame that
// fails here into error (empty for a good frame).
void Read_Body(Read_State& s, int length, Dravik_Msg* out, char* error, size_t error_size) {
    error[0] = '\0';
    int got = 0;
    if (length > 0) {
        int r = Read_Step(s.var, Read_Frame + 4, length, s.step_timeout, &got);
        s.total += got;
        if (r != length) {
            snprintf(error, error_size, Is_Legacy ? "ERROR READ DATA LEN=%d" : "ERROR READ DATA (LEN=%d)", length);
            Stx_Error_Logged = 1;
            return;
        }
    }
    int r = Read_Step(s.var, Read_Frame + 4 + length, 2, s.step_timeout, &got);
    s.total += got;
    if (r != 2) {
        snprintf(error, error_size, "ERROR READ CRC+ETX");
        Stx_Error_Logged = 1;
        return;
    }
    Frame_Decoded d = Frame_Decode(Read_Frame, static_cast<size_t>(s.total), out);
    if (d.status == Frame_Status::Bad_Etx) {
        snprintf(error, error_size, "ERROR, ETX=0x%.2hhX", d.got);
        Stx_Error_Logged = 1;
    } else if (d.status == Frame_Status::Bad_Crc) {
        snprintf(error, error_size, "ERROR, CRC=0x%.2hhX (0x%.2hhX)", d.got, d.computed);
    }
}

// A good frame: the keep-alive state, the timers and the log line.
void Accept_Good_Frame(const Read_State& s, uint8_t type) {
    if (type != DRAVIK_KEEPALIVE) KeepAlive_State = -1;
    if (t_KeepAlive > 0) Timer_Start(t_KeepAlive);
    if constexpr (!Is_Legacy) {
        if (type == DRAVIK_CONNECT && Pos_Main < 1)
            Log_Printf("\n%s\n", "--------------------------------------------------------------");
    }
    Msg_Log(0, s.channel, Read_Frame);
    if (type == DRAVIK_ACK || type == DRAVIK_NAK) Timer_Stop(t_AckNak);
    if (type == DRAVIK_KEEPALIVE && Pos_Main < 1 && Pos_Device_A < 1 && keep_alive > 0) Timer_Start(t_KeepAlive);
    if constexpr (Is_Legacy) {
        if (Channel_Var_Role(s.var).link && type != DRAVIK_KEEPALIVE) Timer_Stop(t_TrnReq);
        if (type == DRAVIK_TRN_RES && keep_alive > 0) {
            Timer_Start(t_KeepAlive);
            KeepAlive_Timer_Trace("ON", "TRN_RES");
        }
    }
}

void Report_Bad_Frame(const Read_State& s, const char* error, int length) {
    Link_Log(s.tag, "->", "%s (%d)\n", error, s.channel);
    Dump_Bad_Frame(Read_Frame, s.total, length);
    Log_Line_Flush();
}

// Every frame whose type was read, good or bad: the POS idle timer.
void Pos_Idle_Timer_By_Type(uint8_t type) {
    if (type == DRAVIK_ACK || type == DRAVIK_EVENT_REQ) Timer_Stop(t_OpiT4);
    if (type == DRAVIK_KEEPALIVE && Pos_Main > 0 && t_OpiT4 == 0) Timer_Start(t_OpiT4);
}

// ---------------------------------------------------------------- MsgSend steps

// Sends the frame, after the pause and line of a repeat. False when the
// channel closed meanwhile or the write failed (*result says which).
bool Send_Try(int* channel_var, const Dravik_Msg& msg, int attempt, Msg_Send_Result* result) {
    const char* tag = Var_Tag(channel_var);
    if (*channel_var < 1) {
        Link_Log(tag, "--", "FAULT REPEAT LAST MESSAGE, CLOSE CONNECTION\n");
        *result = SEND_NO_ANSWER;
        return false;
    }
    if (attempt > 1) {
        Delay(100, Log_Pause_Label("Repeat"));
        Link_Log(tag, "--", "%s\n", Log_Wording("REPEAT LAST MESSAGE (SEND)", "REPEAT LAST MESSAGE"));
    }
    if (MsgWrite(channel_var, msg) <= 0) {
        *result = SEND_WRITE_FAILED;
        return false;
    }
    return true;
}

// An ACK or a NAK with data: passed on across the relay by the rule.
Msg_Send_Result Answer_Accepted(int* channel_var, uint8_t sent_type) {
    Timer_Stop(t_TrnReq);
    Timer_Stop(t_AckNak);
    Trn_Req_Unanswered = false;
    // The peer did acknowledge: a failed pass-on (logged by MsgWrite) does not
    // turn that into a failure for the caller.
    if (Channel_Var_Role(channel_var).gateway) {
        if (Eft_Link > 0) MsgWrite(&Eft_Link, Answer);
    } else if (Pmg_Link > 0 && sent_type != DRAVIK_EVENT_RES) {
        MsgWrite(&Pmg_Link, Answer);
    }
    return SEND_ACKED;
}

// The terminal ended the host exchange instead of answering: ACK it, pass the
// DISCONNECT on to an open gateway and close that.
void Disconnect_Instead(int* channel_var) {
    if (!Channel_Var_Role(channel_var).link) return;
    memcpy(Disconnect_Msg.raw, Answer.raw, Answer.Held_Length() + 4);
    Delay(ack_delay, Log_Wording("Ack", "AckDelay"));
    Send_Ack(&Eft_Link);
    if (Pmg_Link > 0) {
        MsgSend(&Pmg_Link, Disconnect_Msg);
        Pmg_Close();
    }
    if (Pos_Main < 1 && keep_alive > 0) Timer_Start(t_KeepAlive);
}

// A good answer other than a plain NAK, by its type.
Msg_Send_Result Answer_By_Type(int* channel_var, uint8_t sent_type) {
    uint8_t type = Answer.Type();
    switch (type) {
        case DRAVIK_ACK:
        case DRAVIK_NAK: return Answer_Accepted(channel_var, sent_type);
        case DRAVIK_KEEPALIVE:
        case DRAVIK_EVENT_REQ:
            if (sent_type == DRAVIK_TRN_REQ && t_OpiT4 > 0) Timer_Stop(t_OpiT4);
            Pending_Frame_Keep(channel_var, Answer);
            return type == DRAVIK_KEEPALIVE ? SEND_GOT_KEEPALIVE : SEND_GOT_EVENT_REQ;
        case DRAVIK_TRN_RES:
            Pending_Frame_Keep(channel_var, Answer);
            return SEND_GOT_TRN_RES;
        case DRAVIK_CAN:
            // The terminal's answer: it refused the frame. Sending it again
            // would only wait longer for the same refusal; the dispatcher
            // handles it in its turn, after the frames held before it.
            if (!Channel_Var_Role(channel_var).link) break;
            if (sent_type == DRAVIK_TRN_REQ) Trn_Req_Unanswered = false;
            Pending_Frame_Keep(channel_var, Answer);
            return SEND_GOT_CAN;
        case DRAVIK_DISCONNECT:
            // Frames held before it go to the gateway first: it waits behind
            // them, and the dispatcher ends the exchange in its turn.
            if (Channel_Var_Role(channel_var).link && Pending_Frame_Waiting())
                Pending_Frame_Keep(channel_var, Answer);
            else
                Disconnect_Instead(channel_var);
            return SEND_GOT_DISCONNECT;
        default: break;
    }
    Link_Log(Var_Tag(channel_var), "->", "DRAVIK: %.2hhXh (%d) !\n", type, *channel_var);
    return SEND_NO_ANSWER;
}

}  // namespace

// ---------------------------------------------------------------- MsgWrite

int MsgWrite(int* channel_var, const Dravik_Msg& msg) {
    int channel = channel_var ? *channel_var : 0;
    if (channel < 1) {
        Link_Log(Channel_Tag(channel), "<-", "ERROR WRITE, CLOSE CONNECTION (%d)!\n", channel);
        return -1;
    }
    uint16_t length = msg.Length();
    if (length > Dravik_Max_Data) {
        Link_Log(Channel_Tag(channel), "<-", "ERROR DATA LENGHT = %u BYTE (x%.2hhX x%.2hhX) (%d)\n", length, msg.raw[1],
                 msg.raw[2], channel);
        return -1;
    }
    size_t record = static_cast<size_t>(length) + 4;
    Write_Frame[0] = Dravik_STX;
    memcpy(Write_Frame + 1, msg.raw, record);
    Write_Frame[record + 1] = Dravik_ETX;
    int total = static_cast<int>(record + 2);

    Msg_Log(1, channel, Write_Frame);

    int written;
    if (Uses_Tls(channel_var)) {
        int count = 0;
        written = Link_Tls.write(Write_Frame, total, &count);
    } else {
        written = Channel_Write(channel_var, Write_Frame, total);
    }
    if (written <= 0) return -1;

    uint8_t type = msg.Type();
    if (type == DRAVIK_TRN_REQ && channel == Eft_Link) Trn_Req_Unanswered = true;
    if ((type == DRAVIK_TRN_REQ || type == DRAVIK_ART_COMMAND) && keep_alive && t_KeepAlive > 0) {
        Timer_Stop(t_KeepAlive);
        KeepAlive_Timer_Trace("OFF", "Msg_Write");
    }
    return written;
}

// ---------------------------------------------------------------- MsgRead

int MsgRead(int* channel_var, Dravik_Msg* out, int first_timeout_ms) {
    Msg_Read_Nothing = false;
    int channel = channel_var ? *channel_var : 0;
    if (channel < 1) {
        Link_Log("???", "->", "ERROR READ HANDLER\n");
        return 0;
    }
    Read_State s{channel_var, channel, Var_Tag(channel_var), Step_Timeout(channel_var), 0};
    if (first_timeout_ms <= 0) first_timeout_ms = s.step_timeout;

    int r = Read_First_Byte(s, first_timeout_ms);
    if (r != 1) return r;
    r = Read_Header(s);
    if (r != 1) return r;
    uint8_t type = Read_Frame[1];
    int length = Read_Frame[2] | (Read_Frame[3] << 8);

    char error[64];
    Read_Body(s, length, out, error, sizeof error);
    int result;
    if (error[0] == '\0') {
        Accept_Good_Frame(s, type);
        result = length + 4;
    } else {
        Report_Bad_Frame(s, error, length);
        result = Bad_Result(type);
    }
    Pos_Idle_Timer_By_Type(type);
    return result;
}

// ---------------------------------------------------------------- MsgSend

int Msg_Read_Answer(int* channel_var, Dravik_Msg* out, int wait_ms) {
    // A time-out of 0 or less means the channel's own read time-out, as for
    // any MsgRead.
    if (wait_ms <= 0) wait_ms = Step_Timeout(channel_var);
    const int64_t deadline = Plat_Mono_Millis() + wait_ms;
    for (;;) {
        const int64_t left = deadline - Plat_Mono_Millis();
        if (left <= 0) return 0;
        const int r = MsgRead(channel_var, out, static_cast<int>(left));
        if (r <= 0 || Channel_Var_Role(channel_var).gateway || Ends_The_Wait(out->Type())) return r;
        Pending_Frame_Keep(channel_var, *out);
    }
}

namespace {

// Reads the answer to a frame just sent, waiting timeout_resp from the send.
int Read_Answer(int* channel_var) { return Msg_Read_Answer(channel_var, &Answer, timeout_resp); }

}  // namespace

Msg_Send_Result MsgSend(int* channel_var, const Dravik_Msg& msg) {
    int channel = channel_var ? *channel_var : 0;
    if (channel < 1) {
        Link_Log(Var_Tag(channel_var), "<-", "ERROR SENT, CHANNEL IS CLOSED (%d)%s\n", channel, Log_Wording("", "!"));
        return SEND_NO_ANSWER;
    }
    const uint8_t sent_type = msg.Type();
    if constexpr (Is_Legacy) {
        if (sent_type == DRAVIK_TRN_REQ && timeout_trn_req > 0) Timer_Start(t_TrnReq);
    }
    for (int attempt = 1; attempt <= 3; ++attempt) {
        Msg_Send_Result failed = SEND_NO_ANSWER;
        if (!Send_Try(channel_var, msg, attempt, &failed)) return failed;
        int r = Read_Answer(channel_var);
        if (r == 0) {
            // A transaction request is never sent twice because the terminal
            // was silent: the TRN_REQ timer takes over.
            if (sent_type == DRAVIK_TRN_REQ) return SEND_NO_ANSWER;
            continue;
        }
        if (r < 0) {
            if (r == -2) Send_Nak(channel_var);
            return SEND_NO_ANSWER;
        }
        if (Answer.Type() == DRAVIK_NAK && Answer.Length() == 0) continue;
        return Answer_By_Type(channel_var, sent_type);
    }
    return SEND_NO_ANSWER;
}

// ---------------------------------------------------------------- held frames

namespace {

void Hold(Held_Frame& held, int* channel_var, const Dravik_Msg& msg) {
    memcpy(held.msg.raw, msg.raw, msg.Held_Length() + 4);
    held.var = channel_var;
    held.arrival = ++Arrivals;
}

void Take(const Held_Frame& held, Dravik_Msg* out, int** channel_var) {
    memcpy(out->raw, held.msg.raw, held.msg.Held_Length() + 4);
    if (channel_var) *channel_var = held.var;
}

// A frame that crossed the answer: held in its turn, or, with the hold
// full, refused to the terminal, which may send it again.
void Host_Request_Hold(int* channel_var, const Dravik_Msg& msg) {
    if (Host_Count == Host_Hold_Max) {
        Link_Log(Var_Tag(channel_var), "->", "DRAVIK: %.2hhXh REFUSED (NAK), %d HOST FRAMES WAITING (%d)\n", msg.Type(),
                 Host_Count, *channel_var);
        Send_Nak(channel_var);
        return;
    }
    Hold(Host_Held[(Host_First + Host_Count) % Host_Hold_Max], channel_var, msg);
    ++Host_Count;
}

void Slot_Keep(int* channel_var, const Dravik_Msg& msg) {
    if (Slot_Full) {
        // One frame fits: a transaction result is never the one given up.
        if (Pending_Rank(msg.Type()) <= Pending_Rank(Slot.msg.Type())) {
            Link_Log(Var_Tag(channel_var), "->", "DRAVIK: %.2hhXh DROPPED, %.2hhXh STILL WAITING (%d)\n", msg.Type(),
                     Slot.msg.Type(), *channel_var);
            return;
        }
        Link_Log(Var_Tag(Slot.var), "->", "DRAVIK: %.2hhXh DROPPED FOR %.2hhXh (%d)\n", Slot.msg.Type(), msg.Type(),
                 *channel_var);
    }
    Hold(Slot, channel_var, msg);
    Slot_Full = true;
}

}  // namespace

void Pending_Frame_Keep(int* channel_var, const Dravik_Msg& msg) {
    if (Takes_The_Slot(msg.Type()))
        Slot_Keep(channel_var, msg);
    else
        Host_Request_Hold(channel_var, msg);
}

bool Pending_Answer_Take(Dravik_Msg* out, int** channel_var) {
    if (!Slot_Full) return false;
    Take(Slot, out, channel_var);
    Slot_Full = false;
    Slot.var = nullptr;
    return true;
}

bool Pending_Frame_Take(Dravik_Msg* out, int** channel_var) {
    if (Host_Count == 0 || (Slot_Full && Slot.arrival < Host_Held[Host_First].arrival))
        return Pending_Answer_Take(out, channel_var);
    Take(Host_Held[Host_First], out, channel_var);
    Host_Held[Host_First].var = nullptr;
    Host_First = (Host_First + 1) % Host_Hold_Max;
    --Host_Count;
    return true;
}

bool Pending_Frame_Waiting() { return Slot_Full || Host_Count > 0; }

void Exchange_Reset() {
    Stx_Error_Logged = 0;
    Msg_Read_Nothing = false;
    Trn_Req_Unanswered = false;
    Slot_Full = false;
    Slot.var = nullptr;
    Host_First = 0;
    Host_Count = 0;
    Link_Tls = {Tls_Read, Tls_Write};
}
