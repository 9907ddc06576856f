#include "link/exchange.h"

#include <cstring>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "channels/tls.h"
#include "platform/clock.h"
#include "shell/helpers.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "shell/timers.h"

uint8_t Stx_Error_Logged = 0;
Link_Tls_Io Link_Tls = {Tls_Read, Tls_Write};

namespace {

// The frame as it goes on or comes off the wire, from its STX.
uint8_t Write_Frame[Dravik_Max_Frame];
uint8_t Read_Frame[Dravik_Max_Frame];

// MsgSend's answer, and the DISCONNECT it passes on to the gateway (kept
// apart because passing it on reads the gateway's answer into Answer).
Dravik_Msg Answer;
Dravik_Msg Disconnect_Msg;

Dravik_Msg Pending_Msg;
int* Pending_Var = nullptr;
bool Pending_Full = false;

bool Uses_Tls(const int* channel_var) { return channel_var == &Pmg_Link && pmg_tls != 0; }

const char* Var_Tag(const int* channel_var) { return Channel_Var_Tag(channel_var); }

// One read step: reads until all n bytes are in or the step's time runs out,
// whatever the channel delivers per read. Returns n, 0 (time-out or peer
// closed) or -1 (read error); *got counts the bytes that did arrive.
int Read_Step(int* channel_var, uint8_t* buffer, int n, int timeout_ms, int* got) {
    *got = 0;
    if (!Uses_Tls(channel_var)) {
        int r = Channel_Read_Exact(channel_var, buffer, n, timeout_ms);
        if (r == n) *got = n;
        return r > 0 && r < n ? 0 : r;
    }
    int64_t deadline = Plat_Mono_Millis() + timeout_ms;
    while (*got < n) {
        int count = 0;
        if (Link_Tls.read(buffer + *got, n - *got, &count) == 0) return -1;
        if (count <= 0) return 0;
        *got += count;
        if (*got < n && Plat_Mono_Millis() >= deadline) return 0;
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
        Dump_Frame(frame, static_cast<size_t>(total));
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

void KeepAlive_Timer_Off_Trace(const char* where) {
    if constexpr (Is_Legacy) {
        if (log_keepalive) Log_Printf("%s -- %s t_KeepAlive = OFF (%s)\n", Time_Stamp(), "EFT", where);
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

void Keep_Pending(int* channel_var, const Dravik_Msg& msg) {
    if (Pending_Full) {
        // One frame fits: a transaction result is never the one given up.
        if (Pending_Rank(msg.Type()) <= Pending_Rank(Pending_Msg.Type())) {
            Log_Printf("%s %s -> DRAVIK: %.2hhXh DROPPED, %.2hhXh STILL WAITING (%d)\n", Time_Stamp(),
                       Var_Tag(channel_var), msg.Type(), Pending_Msg.Type(), *channel_var);
            return;
        }
        Log_Printf("%s %s -> DRAVIK: %.2hhXh DROPPED FOR %.2hhXh (%d)\n", Time_Stamp(), Var_Tag(Pending_Var),
                   Pending_Msg.Type(), msg.Type(), *channel_var);
    }
    memcpy(Pending_Msg.raw, msg.raw, msg.Held_Length() + 4);
    Pending_Var = channel_var;
    Pending_Full = true;
}

}  // namespace

int MsgWrite(int* channel_var, const Dravik_Msg& msg) {
    int channel = channel_var ? *channel_var : 0;
    if (channel < 1) {
        if constexpr (Is_Legacy) {
            Log_Printf("%s <- %s ERROR WRITE, CLOSE CONNECTION (%d)!\n", Time_Stamp(), Channel_Tag(channel), channel);
            Log_Flush();
        } else {
            Log_Printf("%s %s <- ERROR WRITE, CLOSE CONNECTION (%d)!\n", Time_Stamp(), Channel_Tag(channel), channel);
        }
        return -1;
    }
    uint16_t length = msg.Length();
    if (length > Dravik_Max_Data) {
        if constexpr (Is_Legacy)
            Log_Printf("%s <- %s ERROR DATA LENGHT = %u BYTE (x%.2hhX x%.2hhX) (%d)\n", Time_Stamp(),
                       Channel_Tag(channel), length, msg.raw[1], msg.raw[2], channel);
        else
            Log_Printf("%s %s <- ERROR DATA LENGHT = %u BYTE (x%.2hhX x%.2hhX) (%d)\n", Time_Stamp(),
                       Channel_Tag(channel), length, msg.raw[1], msg.raw[2], channel);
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
    if ((type == DRAVIK_TRN_REQ || type == DRAVIK_ART_COMMAND) && keep_alive && t_KeepAlive > 0) {
        Timer_Stop(t_KeepAlive);
        KeepAlive_Timer_Off_Trace("Msg_Write");
    }
    return written;
}

int MsgRead(int* channel_var, Dravik_Msg* out, int first_timeout_ms) {
    int channel = channel_var ? *channel_var : 0;
    if (channel < 1) {
        if constexpr (Is_Legacy) {
            Log_Printf("%s -> ??? ERROR READ HANDLER\n", Time_Stamp());
            Log_Flush();
        } else {
            Log_Printf("%s ??? -> ERROR READ HANDLER\n", Time_Stamp());
        }
        return 0;
    }
    const char* tag = Var_Tag(channel_var);
    int step_timeout = Step_Timeout(channel_var);
    if (first_timeout_ms <= 0) first_timeout_ms = step_timeout;

    uint8_t* frame = Read_Frame;
    int got = 0;
    int r = Read_Step(channel_var, frame, 1, first_timeout_ms, &got);
    if (r <= 0) {
        if constexpr (!Is_Legacy) {
            if (Uses_Tls(channel_var) && r < 0 && Pmg_Server_Count > 1) Pmg_Next_Server = true;
        }
        return r;
    }
    if (frame[0] != Dravik_STX) {
        if (!Stx_Error_Logged) {
            if constexpr (Is_Legacy) {
                Log_Printf("%s -> %s ERROR, STX=0x%.2hhX\n", Time_Stamp(), tag, frame[0]);
                Log_Flush();
            } else {
                Log_Printf("%s %s -> ERROR, STX=0x%.2hhX\n", Time_Stamp(), tag, frame[0]);
            }
            Stx_Error_Logged = 1;
        }
        return -1;
    }
    Stx_Error_Logged = 0;

    r = Read_Step(channel_var, frame + 1, 3, step_timeout, &got);
    if (r != 3) {
        if constexpr (Is_Legacy) {
            Log_Printf("%s -> %s ERROR READ TYPE+LEN\n", Time_Stamp(), tag);
            Log_Flush();
        } else {
            Log_Printf("%s %s -> ERROR READ TYPE+LEN\n", Time_Stamp(), tag);
        }
        Stx_Error_Logged = 1;
        return r < 0 ? -1 : 0;
    }
    uint8_t type = frame[1];
    int length = frame[2] | (frame[3] << 8);
    // A frame has come since the last keep-alive: a NAK from now on answers
    // this frame, not a repeated keep-alive, and must not be hidden. A good
    // repeated keep-alive sets the flag again when it is logged.
    KeepAlive_Repeat = 0;
    if (length > static_cast<int>(Dravik_Max_Data)) {
        if constexpr (Is_Legacy) {
            Log_Printf("%s -> %s ERROR, LENGTH=%.2hhX%.2hhX\n", Time_Stamp(), tag, frame[2], frame[3]);
            Log_Flush();
        } else {
            Log_Printf("%s %s -> ERROR DATA LENGHT = %u - #%.2hhX #%.2hhX (%d)\n", Time_Stamp(), tag,
                       static_cast<unsigned>(length), frame[2], frame[3], channel);
        }
        Stx_Error_Logged = 1;
        return Bad_Result(type);
    }

    // From here the frame's type is known: a failure is a bad frame.
    char error[64] = "";
    int total = 4;
    if (length > 0) {
        r = Read_Step(channel_var, frame + 4, length, step_timeout, &got);
        total += got;
        if (r != length) {
            snprintf(error, sizeof error, Is_Legacy ? "ERROR READ DATA LEN=%d" : "ERROR READ DATA (LEN=%d)", length);
            Stx_Error_Logged = 1;
        }
    }
    if (error[0] == '\0') {
        r = Read_Step(channel_var, frame + 4 + length, 2, step_timeout, &got);
        total += got;
        if (r != 2) {
            snprintf(error, sizeof error, "ERROR READ CRC+ETX");
            Stx_Error_Logged = 1;
        } else if (frame[5 + length] != Dravik_ETX) {
            snprintf(error, sizeof error, "ERROR, ETX=0x%.2hhX", frame[5 + length]);
            Stx_Error_Logged = 1;
        }
    }
    if (error[0] == '\0') {
        uint8_t crc = Crc8(frame + 1, static_cast<size_t>(length) + 3);
        if (crc != frame[4 + length]) snprintf(error, sizeof error, "ERROR, CRC=0x%.2hhX (0x%.2hhX)", frame[4 + length], crc);
    }

    int result;
    if (error[0] == '\0') {
        memcpy(out->raw, frame + 1, static_cast<size_t>(length) + 4);
        if (type != DRAVIK_KEEPALIVE) KeepAlive_State = -1;
        if (t_KeepAlive > 0) Timer_Start(t_KeepAlive);
        if constexpr (!Is_Legacy) {
            if (type == DRAVIK_CONNECT && Pos_Main < 1)
                Log_Printf("\n%s\n", "--------------------------------------------------------------");
        }
        Msg_Log(0, channel, frame);
        if (type == DRAVIK_ACK || type == DRAVIK_NAK) Timer_Stop(t_AckNak);
        if (type == DRAVIK_KEEPALIVE && Pos_Main < 1 && Pos_Device_A < 1 && keep_alive > 0) Timer_Start(t_KeepAlive);
        if constexpr (Is_Legacy) {
            if (channel_var == &Eft_Link && type != DRAVIK_KEEPALIVE) Timer_Stop(t_TrnReq);
            if (type == DRAVIK_TRN_RES && keep_alive > 0) {
                Timer_Start(t_KeepAlive);
                if (log_keepalive) Log_Printf("%s -- %s t_KeepAlive = ON (TRN_RES)\n", Time_Stamp(), "EFT");
            }
        }
        result = length + 4;
    } else {
        if constexpr (Is_Legacy)
            Log_Printf("%s -> %s %s (%d)\n", Time_Stamp(), tag, error, channel);
        else
            Log_Printf("%s %s -> %s (%d)\n", Time_Stamp(), tag, error, channel);
        Dump_Bad_Frame(frame, total, length);
        if constexpr (Is_Legacy) Log_Flush();
        result = Bad_Result(type);
    }

    if (type == DRAVIK_ACK || type == DRAVIK_EVENT_REQ) Timer_Stop(t_OpiT4);
    if (type == DRAVIK_KEEPALIVE && Pos_Main > 0 && t_OpiT4 == 0) Timer_Start(t_OpiT4);
    return result;
}

int MsgSend(int* channel_var, const Dravik_Msg& msg) {
    int channel = channel_var ? *channel_var : 0;
    const char* tag = Var_Tag(channel_var);
    if (channel < 1) {
        if constexpr (Is_Legacy) {
            Log_Printf("%s <- %s ERROR SENT, CHANNEL IS CLOSED (%d)!\n", Time_Stamp(), tag, channel);
            Log_Flush();
        } else {
            Log_Printf("%s %s <- ERROR SENT, CHANNEL IS CLOSED (%d)\n", Time_Stamp(), tag, channel);
        }
        return 0;
    }
    const uint8_t sent_type = msg.Type();
    if constexpr (Is_Legacy) {
        if (sent_type == DRAVIK_TRN_REQ && timeout_trn_req > 0) Timer_Start(t_TrnReq);
    }

    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (*channel_var < 1) {
            if constexpr (Is_Legacy) {
                Log_Printf("%s -- %s FAULT REPEAT LAST MESSAGE, CLOSE CONNECTION\n", Time_Stamp(), tag);
                Log_Flush();
            } else {
                Log_Printf("%s %s -- FAULT REPEAT LAST MESSAGE, CLOSE CONNECTION\n", Time_Stamp(), tag);
            }
            return 0;
        }
        if (attempt > 1) {
            if constexpr (Is_Legacy) {
                Delay(100, "");
                Log_Printf("%s -- %s REPEAT LAST MESSAGE\n", Time_Stamp(), tag);
                Log_Flush();
            } else {
                Delay(100, "Repeat");
                Log_Printf("%s %s -- REPEAT LAST MESSAGE (SEND)\n", Time_Stamp(), tag);
            }
        }
        int written = MsgWrite(channel_var, msg);
        if (written <= 0) return written;

        int r = MsgRead(channel_var, &Answer, timeout_resp);
        if (r == 0) {
            // A transaction request is never sent twice because the terminal
            // was silent: the TRN_REQ timer takes over.
            if (sent_type == DRAVIK_TRN_REQ) return 0;
            continue;
        }
        if (r < 0) {
            if (r == -2) Send_Nak(channel_var);
            return 0;
        }

        uint8_t type = Answer.Type();
        if (type == DRAVIK_NAK && Answer.Length() == 0) continue;
        if (type == DRAVIK_ACK || type == DRAVIK_NAK) {
            Timer_Stop(t_TrnReq);
            Timer_Stop(t_AckNak);
            int passed = 0;
            if (channel_var == &Pmg_Link) {
                if (Eft_Link > 0) passed = MsgWrite(&Eft_Link, Answer);
            } else if (Pmg_Link > 0 && sent_type != DRAVIK_EVENT_RES) {
                passed = MsgWrite(&Pmg_Link, Answer);
            }
            // The peer did acknowledge: a failed pass-on (logged by MsgWrite)
            // does not turn that into a failure for the caller.
            return passed > 0 ? passed : Answer.Record_Length();
        }
        switch (type) {
            case DRAVIK_KEEPALIVE:
            case DRAVIK_EVENT_REQ:
                if (sent_type == DRAVIK_TRN_REQ && t_OpiT4 > 0) Timer_Stop(t_OpiT4);
                Keep_Pending(channel_var, Answer);
                return type;
            case DRAVIK_TRN_RES:
                Keep_Pending(channel_var, Answer);
                return type;
            case DRAVIK_DISCONNECT:
                if (channel_var == &Eft_Link) {
                    memcpy(Disconnect_Msg.raw, Answer.raw, Answer.Held_Length() + 4);
                    Delay(ack_delay, Is_Legacy ? "AckDelay" : "Ack");
                    Send_Ack(&Eft_Link);
                    if (Pmg_Link > 0) {
                        MsgSend(&Pmg_Link, Disconnect_Msg);
                        Pmg_Close();
                    }
                    if (Pos_Main < 1 && keep_alive > 0) Timer_Start(t_KeepAlive);
                }
                return type;
            default:
                if constexpr (Is_Legacy) {
                    Log_Printf("%s -> %s DRAVIK: %.2hhXh (%d) !\n", Time_Stamp(), tag, type, *channel_var);
                    Log_Flush();
                } else {
                    Log_Printf("%s %s -> DRAVIK: %.2hhXh (%d) !\n", Time_Stamp(), tag, type, *channel_var);
                }
                return 0;
        }
    }
    return 0;
}

bool Pending_Frame_Take(Dravik_Msg* out, int** channel_var) {
    if (!Pending_Full) return false;
    memcpy(out->raw, Pending_Msg.raw, Pending_Msg.Held_Length() + 4);
    if (channel_var) *channel_var = Pending_Var;
    Pending_Full = false;
    Pending_Var = nullptr;
    return true;
}

bool Pending_Frame_Waiting() { return Pending_Full; }

void Pending_Frame_Keep(int* channel_var, const Dravik_Msg& msg) { Keep_Pending(channel_var, msg); }

void Exchange_Reset() {
    Stx_Error_Logged = 0;
    Pending_Full = false;
    Pending_Var = nullptr;
    Link_Tls = {Tls_Read, Tls_Write};
}
