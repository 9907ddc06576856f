// One log line per frame sent or received, the keep-alive log state, and the
// control frames.
#include <cstdio>

#include "channels/channels.h"
#include "link/exchange.h"
#include "link/frame.h"
#include "link/frame_mask.h"
#include "shell/helpers.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"
#include "shell/timers.h"

namespace {

// Size of a one-line name: the longest is the generic "DRAVIK TYPE ..." line.
constexpr size_t Name_Capacity = 64;

// The keep-alive rule: a keep-alive is named unless it repeats the kind of
// the last one logged. Returns the name, or nullptr for a repeat.
const char* KeepAlive_Name(bool with_data) {
    if constexpr (Is_Legacy) {
        if (log_keepalive) return with_data ? "KeepAlive+Data" : "KeepAlive";
    }
    if (!with_data) return KeepAlive_State != 1 ? "KeepAlive" : nullptr;
    if (KeepAlive_State != 0) return Log_Wording("KeepAliveNoNak", "KeepAlive no Nak");
    return nullptr;
}

// The one-line name of a frame; false when it gets none. Fills name.
bool One_Line_Name(int direction, int channel, const uint8_t* frame, size_t length, char* name) {
    uint8_t type = frame[1];
    const uint8_t* data = frame + 4;
    const char* fixed = nullptr;
    switch (type) {
        case DRAVIK_ACK:
            Timer_Stop(t_AckNak);
            fixed = length ? Log_Wording("AckWithData", "Ack+Data") : "Ack";
            break;
        case DRAVIK_NAK:
            if (KeepAlive_Repeat && direction == 1) return false;
            fixed = length ? Log_Wording("NakWithData", "Nak+Data") : "Nak";
            break;
        case DRAVIK_CAN:
            fixed = Log_Wording("CAN", nullptr);
            break;
        case DRAVIK_TEST: fixed = "DRAVIK Test"; break;
        case DRAVIK_KEEPALIVE:
            fixed = KeepAlive_Name(length > 0);
            if (fixed == nullptr) return false;
            break;
        case DRAVIK_DATABLOCK:
            snprintf(name, Name_Capacity, "%s #%u", "DataBlock", DataBlock_Counter);
            if (direction == 1) ++DataBlock_Counter;
            return true;
        case DRAVIK_CONNECT: fixed = "Connect"; break;
        case DRAVIK_DISCONNECT: fixed = "Disconnect"; break;
        case DRAVIK_SRV_REQ: fixed = "SrvReq"; break;
        case DRAVIK_SRV_RES: fixed = "SrvRes"; break;
        case DRAVIK_LOGDATA: fixed = "DataLog"; break;
        case DRAVIK_MESSAGE: fixed = "Message"; break;
        case DRAVIK_RESPONSE: fixed = "Response"; break;
        case DRAVIK_SYS_REQ: fixed = "SysReq"; break;
        case DRAVIK_EL_TICKET: fixed = Log_Wording("ElTicket", "El.Ticket"); break;
        case DRAVIK_SYS_RES: fixed = "SysRes"; break;
        case DRAVIK_UPD_REQ: fixed = "UpdateReq"; break;
        case DRAVIK_UPD_RES: fixed = "UpdateRes"; break;
        case DRAVIK_ART_COMMAND:
            // The command code is shown only when the frame carries it.
            if (channel == Pmg_Link || length < 2) {
                fixed = "ArtCom";
                break;
            }
            snprintf(name, Name_Capacity, "%s (%02X%02X)\n", "ArtCom", data[1], data[0]);
            return true;
        case DRAVIK_TRN_RES:
        case DRAVIK_EVENT_REQ:
        case DRAVIK_EVENT_RES:
        case DRAVIK_TRN_REQ:
            // The engine writes its own summary lines for these.
            return false;
        case DRAVIK_PUSH: fixed = "Push"; break;
        case DRAVIK_ART_RESPONSE: fixed = "ArtRes"; break;
        default: break;
    }
    if (fixed == nullptr) {
        snprintf(name, Name_Capacity, "DRAVIK TYPE 0x%02X, %d char", type, static_cast<int>(length) + 4);
        return true;
    }
    snprintf(name, Name_Capacity, "%s", fixed);
    return true;
}

// Whether the frame is left out of the trace as well: the NAK answering a
// repeated keep-alive, and the repeated keep-alive itself.
bool Suppressed(int direction, const uint8_t* frame, size_t length) {
    uint8_t type = frame[1];
    if (type == DRAVIK_NAK) return KeepAlive_Repeat && direction == 1;
    if (type == DRAVIK_KEEPALIVE) return KeepAlive_Name(length > 0) == nullptr;
    return false;
}

void Update_KeepAlive_State(const uint8_t* frame, size_t length) {
    uint8_t type = frame[1];
    if constexpr (Is_Legacy) {
        if (log_keepalive) {
            KeepAlive_State = -1;
            KeepAlive_Repeat = 0;
            return;
        }
    }
    if (type == DRAVIK_KEEPALIVE) {
        if (length == 0 && KeepAlive_State != 1) {
            KeepAlive_State = 1;
            KeepAlive_Repeat = 0;
        } else if (length > 0 && KeepAlive_State != 0) {
            KeepAlive_State = 0;
            KeepAlive_Repeat = 0;
        } else {
            KeepAlive_Repeat = 1;
        }
        return;
    }
    // A repeated keep-alive hides only the NAK that answers it: any frame
    // in between, and that NAK itself, end the suppression.
    KeepAlive_Repeat = 0;
}

}  // namespace

void Msg_Log(int direction, int channel, const uint8_t* frame) {
    size_t length = static_cast<size_t>(frame[2] | (frame[3] << 8));
    if (length > Dravik_Max_Data) length = Dravik_Max_Data;
    uint8_t type = frame[1];
    const char* marker = direction == 1 ? "<-" : "->";
    const Log_Head head = Log_Head_Of(Channel_Tag(channel), marker);
    // Formatted only for a frame that is logged: a relay at a quiet log
    // level does no formatting at all.
    Text<16> note;
    if (Eft_Log_Brief || Eft_Log_Level > 0) note = Log_Channel_Note(channel);

    if (Eft_Log_Brief) {
        if (type == DRAVIK_CONNECT || type == DRAVIK_DISCONNECT || type == DRAVIK_ART_COMMAND) DataBlock_Counter = 1;
        char name[Name_Capacity];
        if (One_Line_Name(direction, channel, frame, length, name))
            Log_Printf("%s %s %s %s%s\n", Time_Stamp(), head.first, head.second, name, note.c_str());
    }

    if (Eft_Log_Level > 0 && !Suppressed(direction, frame, length)) {
        Log_Printf("\n%s %s %s %s:%s\n", Time_Stamp(), head.first, head.second, Msg_Type_Name(type), note.c_str());
        size_t count = length + Dravik_Frame_Overhead;
        const uint8_t* shown = Frame_For_Log(frame, &count);
        Dump_Frame(shown, count);
    }

    Update_KeepAlive_State(frame, length);
    Log_Line_Flush();
}

namespace {

struct Control_Frame {
    Dravik_Msg msg;
    Control_Frame(uint8_t type, const uint8_t* data, size_t count) { Msg_Build_Bytes(&msg, type, data, count); }
};

const Dravik_Msg& Control(uint8_t type) {
    static const Control_Frame ack(DRAVIK_ACK, nullptr, 0);
    static const Control_Frame nak(DRAVIK_NAK, nullptr, 0);
    static const Control_Frame can(DRAVIK_CAN, nullptr, 0);
    switch (type) {
        case DRAVIK_ACK: return ack.msg;
        case DRAVIK_NAK: return nak.msg;
        default: return can.msg;
    }
}

}  // namespace

int Send_Ack(int* channel_var) { return MsgWrite(channel_var, Control(DRAVIK_ACK)); }

int Send_Nak(int* channel_var) { return MsgWrite(channel_var, Control(DRAVIK_NAK)); }

int Send_Can(int* channel_var) { return MsgWrite(channel_var, Control(DRAVIK_CAN)); }

int Send_KeepAlive_Nak() {
    static const uint8_t one = 0x01;
    static const Control_Frame nak01(DRAVIK_NAK, &one, 1);
    return MsgWrite(&Eft_Link, nak01.msg);
}
