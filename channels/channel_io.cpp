// Reading, writing, closing and waiting on every kind of channel.
#include <cstdio>
#include <cstring>

#include "channels/channels.h"
#include "platform/error_text.h"
#include "channels/serial.h"
#include "channels/tcp.h"
#include "channels/tls.h"
#include "legacy/variant.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/serial.h"
#include "shell/log.h"
#include "shell/settings.h"

namespace {

// The tag of the variable, or of the number when the caller passed a
// variable of its own.
const char* Tag_Of(const Channel* var, Channel ch) {
    const char* tag = Channel_Var_Tag(var);
    if (strcmp(tag, "???") == 0) tag = Channel_Tag(ch);
    return tag;
}

Channel Value_Of(const Channel* var) { return var != nullptr ? *var : 0; }

// Every variable that holds a closed channel's number is set to 0, so that no
// role keeps a number the table may hand out again.
void Forget_Channel(Channel ch) {
    if (!Channel_Valid(ch)) return;
    for (const Channel_Role& role : Channel_Roles)
        if (*role.var == ch) *role.var = 0;
}

int Descriptor_Of(Channel ch) {
    switch (Channel_Type_Of(ch)) {
    case SOCKET:
        return Channel_Table.socket[ch];
    case COMM:
        return Channel_Table.handle[ch];
    default:
        return Invalid_Handle;
    }
}

constexpr int Wait_List_Max = 64;

// A connection whose peer is gone is closed by its role: a LAN terminal's
// (the main loop then answers a waiting POS), the POS's main and device
// connections, a CLIENT terminal's. Any other channel stays open for its
// caller to act on.
void Close_By_Role(Channel ch) {
    if (Eft_Listen != 0 && ch == Eft_Link) {
        Tcp_Close_Accepted(&Eft_Link, &Eft_Peer_Sockaddr);
        Eft_Disconnected = true;
    } else if (ch == Pos_Main) {
        Tcp_Close_Accepted(&Pos_Main, &Pos_Peer_Sockaddr);
    } else if (ch == Pos_Device_A) {
        Tcp_Close_Client(&Pos_Device_A);
    } else if (ch == Eft_Client) {
        Tcp_Close_Client(&Eft_Client);
    }
}

// A write that failed after part of a frame went out: the rest never will,
// and the peer would read what comes next as the rest of this frame. The
// connection is closed (the gateway's too), so nothing is ever written
// behind a cut frame.
void Close_Cut_Stream(Channel ch, const char* tag, int sent, int length) {
    Channel_Log(tag, "--", "WRITE CUT AFTER %d OF %d BYTES, CLOSE CONNECTION (%d)\n", sent, length, ch);
    if (ch == Pmg_Link)
        Pmg_Close();
    else
        Close_By_Role(ch);
}

}  // namespace

int (*Channel_Tls_Buffered)(Channel ch) = Tls_Buffered;

int Channel_Write(Channel* var, const void* data, int length) {
    Channel ch = Value_Of(var);
    const char* tag = Tag_Of(var, ch);
    char err[192] = "";
    bool close_port = false;
    int cut_after = 0;  // bytes of a failed socket write that went out
    int result = -1;
    if (!Channel_Valid(ch)) {
        snprintf(err, sizeof err, "HANDLE");
    } else if (length <= 0) {
        return 0;
    } else if (Channel_Table.type[ch] == SOCKET) {
        if (Plat_Socket_Send(Channel_Table.socket[ch], data, length, &cut_after) == length)
            result = length;
        else
            snprintf(err, sizeof err, "%s", Wsa_Error_Text());
    } else if (Channel_Table.type[ch] == COMM) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        int sent = 0;
        while (sent < length) {
            int w = Com_Write(ch, p + sent, length - sent, timeout_rw_com);
            if (w < 0) {
                uint32_t code = Plat_Last_Error();
                snprintf(err, sizeof err, "#%d - %s", static_cast<int>(code), Error_Text(code));
                close_port = code != 0 && ch == Eft_Com;
                break;
            }
            if (w == 0) {
                snprintf(err, sizeof err, "#%d CHAR", w);
                break;
            }
            sent += w;
        }
        if (sent == length) result = length;
    } else {
        snprintf(err, sizeof err, "HANDLE TYPE: %d", Channel_Table.type[ch]);
    }
    if (err[0] != '\0') Channel_Log(tag, "<-", "WRITE ERROR %s (%d)\n", err, ch);
    if (close_port) {
        Channel_Log(tag, "--", "Close COMM (%d)\n", ch);
        Channel_Close(&Eft_Com);
        Eft_Link = 0;
    }
    if (result < 0 && cut_after > 0) Close_Cut_Stream(ch, tag, cut_after, length);
    return result;
}

namespace {

// The slots' read buffers (Channel_Table.read_at and read_end say what they hold).
uint8_t Read_Buffer[Channel_Slots][Channel_Read_Buffer_Size];

// Hands out up to size bytes of the read buffer. The count.
int Take_Buffered(Channel ch, uint8_t* out, int size) {
    int have = Channel_Buffered(ch);
    int take = have < size ? have : size;
    if (take <= 0) return 0;
    memcpy(out, Read_Buffer[ch] + Channel_Table.read_at[ch], static_cast<size_t>(take));
    Channel_Table.read_at[ch] = static_cast<uint16_t>(Channel_Table.read_at[ch] + take);
    if (Channel_Table.read_at[ch] == Channel_Table.read_end[ch]) {
        Channel_Table.read_at[ch] = 0;
        Channel_Table.read_end[ch] = 0;
    }
    return take;
}

// A failed receive on a socket: the line, and the close by the channel's role
// for a reset, an abort or a time-out. The result the read gives.
int Socket_Read_Failed(Channel ch, const char* tag) {
    uint32_t code = Plat_Last_Error();
    int result = -1;
    bool terminated = code == WSA_ECONNRESET;
    if constexpr (Is_Legacy) terminated = terminated && ch == Pos_Main;
    if (terminated) {
        if constexpr (Is_Legacy)
            Channel_Log(tag, "->", "Terminated (%d)\n", ch);
        else
            Channel_Log(tag, "->", "Terminated #%d (%d)\n", static_cast<int>(code), ch);
        result = 0;
    } else {
        Log_Printf("\n");
        Channel_Log(tag, "--", "READ ERROR #%d - %s\n\n", static_cast<int>(code), Error_Text(code));
    }
    if (code == WSA_ECONNABORTED || code == WSA_ECONNRESET || code == WSA_ETIMEDOUT) Close_By_Role(ch);
    return result;
}

// A failed read of a serial port: the line, and the close of a port whose
// device hung up. -1.
int Comm_Read_Failed(Channel ch, const char* tag) {
    Channel_Log(tag, "->", "READ ERROR #%u (%d)\n", Plat_Last_Error(), ch);
    Com_Read_Failed(ch);
    return -1;
}

// What a read that need not wait brings: a wait has just seen the channel
// ready. The count (0: the peer closed), -1 on error (logged, closed as a
// waiting read would), or Read_Nothing when nothing was there after all.
constexpr int Read_Nothing = -3;
int Read_Without_Wait(Channel ch, const char* tag, uint8_t* buf, int size) {
    if (Channel_Table.type[ch] == SOCKET) {
        int r = Plat_Socket_Recv_Ready(Channel_Table.socket[ch], buf, size);
        if (r == PLAT_RECV_NOTHING) return Read_Nothing;
        return r >= 0 ? r : Socket_Read_Failed(ch, tag);
    }
    if (Channel_Table.type[ch] == COMM && (Channel_Table.flags[ch] & Channel_Held_Byte) == 0) {
        int r = Plat_Serial_Read_Ready(Channel_Table.handle[ch], buf, size);
        if (r == PLAT_SERIAL_NOTHING) return Read_Nothing;
        return r >= 0 ? r : Comm_Read_Failed(ch, tag);
    }
    return Read_Nothing;
}

// Fills the empty read buffer with what the channel has: at once when the
// last wait saw it ready, else after a wait of timeout_ms. The count, 0 (the
// peer closed, a serial read timed out), -1 (error), or Fill_Timed_Out.
constexpr int Fill_Timed_Out = -4;
int Fill_Read_Buffer(Channel* var, Channel ch, const char* tag, int timeout_ms) {
    uint8_t* buf = Read_Buffer[ch];
    int r = Read_Nothing;
    if (Channel_Take_Ready(ch)) r = Read_Without_Wait(ch, tag, buf, Channel_Read_Buffer_Size);
    if (r == Read_Nothing) {
        Poll_Entry entry{ch, POLL_READ | POLL_FLAG_1, 0, 0};
        if (Poll_Channels(&entry, 1, timeout_ms) == 0) return Fill_Timed_Out;
        if (Channel_Take_Ready(ch)) r = Read_Without_Wait(ch, tag, buf, Channel_Read_Buffer_Size);
        // A held byte, or a wake-up with nothing behind it: the read that
        // waits within the channel's own time-out.
        if (r == Read_Nothing) r = Channel_Read(var, buf, Channel_Read_Buffer_Size);
    }
    if (r > 0) {
        Channel_Table.read_at[ch] = 0;
        Channel_Table.read_end[ch] = static_cast<uint16_t>(r);
    }
    return r;
}

}  // namespace

int Channel_Read(Channel* var, void* buf, int size) {
    Channel ch = Value_Of(var);
    const char* tag = Tag_Of(var, ch);
    if (!Channel_Valid(ch)) {
        Channel_Log(tag, "->", "READ ERROR HANDLE (%d)\n", ch);
        return -1;
    }
    int32_t type = Channel_Table.type[ch];
    if ((type == SOCKET || type == COMM) && size > 0 && Channel_Buffered(ch) > 0)
        return Take_Buffered(ch, static_cast<uint8_t*>(buf), size);
    Channel_Table.ready[ch] = false;
    if (type == SOCKET) {
        int r = Plat_Socket_Recv(Channel_Table.socket[ch], buf, size);
        return r >= 0 ? r : Socket_Read_Failed(ch, tag);
    }
    if (type == COMM) {
        unsigned char* p = static_cast<unsigned char*>(buf);
        int got = 0;
        if (size > 0 && (Channel_Table.flags[ch] & Channel_Held_Byte) != 0) {
            p[0] = Channel_Table.held[ch];
            got = 1;
        }
        Channel_Table.flags[ch] &= ~Channel_Held_Byte;
        int r = 0;
        if (size - got > 0) r = Com_Read(ch, p + got, size - got, timeout_rw_com);
        if (r < 0) return Comm_Read_Failed(ch, tag);
        if (r == 0 && got == 0) {
            Channel_Log(tag, "->", "READ TIMEOUT (%d)\n", ch);
            return 0;
        }
        return got + r;
    }
    Channel_Log(tag, "->", "READ, WRONG FILE HANDLE (%d)\n", ch);
    return -1;
}

int Channel_Close(Channel* var) {
    Channel ch = Value_Of(var);
    const char* tag = Channel_Tag(ch);
    char err[160] = "";
    if (!Channel_Valid(ch)) {
        snprintf(err, sizeof err, "HANDLE FD #%d", ch);
    } else {
        int32_t type = Channel_Table.type[ch];
        if (type == SOCKET) {
            if (Channel_Table.socket[ch] >= 0 && Plat_Fd_Close(Channel_Table.socket[ch]) != 0)
                snprintf(err, sizeof err, "SOCKET %s", Wsa_Error_Text());
        } else if (type == COMM) {
            if (Channel_Table.handle[ch] >= 0) {
                uint32_t code = Com_Release_Handle(Channel_Table.handle[ch]);
                if (code != 0)
                    snprintf(err, sizeof err, "COMM #%lu - %s", static_cast<unsigned long>(code),
                             Error_Text(code));
            }
        } else {
            snprintf(err, sizeof err, "HANDLE TYPE #%d", type);
        }
        Channel_Clear_Slot(ch);
    }
    // The relay's CONNECT state belongs to the gateway connection that closes.
    const Channel_Role& role = Channel_Var_Role(var);
    if (role.gateway || (Channel_Valid(ch) && ch == Pmg_Link)) Pmg_Connect_Forwarded = false;
    if (var != nullptr) *var = 0;
    if (role.closes_too != nullptr) *role.closes_too = 0;
    Forget_Channel(ch);
    if (err[0] != '\0') {
        Channel_Log(tag, "==", "ERROR CLOSE %s (%d)\n", err, ch);
        return 0;
    }
    return 1;
}

int Channel_Read_Exact(Channel* var, void* buf, int n, int timeout_ms) {
    Channel ch = Value_Of(var);
    const char* tag = Tag_Of(var, ch);
    if (!Channel_Valid(ch)) {
        Channel_Log(tag, "->", "READ ERROR (%d)\n", ch);
        return -1;
    }
    unsigned char* p = static_cast<unsigned char*>(buf);
    int got = 0;
    int result = n > 0 ? n : 0;
    while (got < n) {
        if (Channel_Buffered(ch) == 0) {
            // The time-out is granted afresh before every read.
            int r = Fill_Read_Buffer(var, ch, tag, timeout_ms);
            if (r == Fill_Timed_Out) return 0;
            if (r <= 0) {
                result = r;
                break;
            }
        }
        int took = Take_Buffered(ch, p + got, n - got);
        got += took;
        if (took < n && Eft_Log_Level >= 2) Channel_Log(tag, "->", "Read data: %d/%d\n", got, n);
    }
    // A LAN terminal that closed its connection: like a reset, the main
    // loop answers a waiting POS, which would otherwise wait for ever.
    if (result == 0 && Eft_Listen != 0 && ch == Eft_Link && Eft_Link != 0) {
        Tcp_Close_Accepted(&Eft_Link, &Eft_Peer_Sockaddr);
        Eft_Disconnected = true;
    }
    return result;
}

int Poll_Sockets(Poll_Entry* list, int count, int timeout_ms) {
    if (count <= 0 || count > Wait_List_Max) {
        Plat_Sleep_Ms(timeout_ms);
        return count <= 0 ? 0 : -1;
    }
    Plat_Poll_Fd fds[Wait_List_Max];
    for (int i = 0; i < count; ++i) {
        list[i].revents = 0;
        fds[i].fd = list[i].channel >= 0 ? list[i].channel : -1;
        fds[i].want = 0;
        if (list[i].events & 0x700) fds[i].want |= PLAT_POLL_IN;
        if (list[i].events & POLL_WRITE) fds[i].want |= PLAT_POLL_OUT;
    }
    int r = Plat_Poll(fds, count, timeout_ms);
    if (r <= 0) return r;
    for (int i = 0; i < count; ++i) {
        short got = fds[i].got;
        if (got & (PLAT_POLL_IN | PLAT_POLL_HUP)) list[i].revents |= POLL_READ;
        if (got & PLAT_POLL_OUT) list[i].revents |= POLL_WRITE;
        if (got & (PLAT_POLL_ERR | PLAT_POLL_INVAL)) list[i].revents |= POLL_EXCEPT;
    }
    return r;
}

int Poll_Channels(Poll_Entry* list, int count, int timeout_ms) {
    if (count < 0) count = 0;
    if (count > Wait_List_Max) count = Wait_List_Max;
    for (int i = 0; i < count; ++i) list[i].revents = 0;

    // Input already held for a channel wins at once, in list order: a byte
    // read ahead from a serial port, bytes in the read buffer, or bytes a TLS
    // session holds.
    for (int i = 0; i < count; ++i) {
        Channel ch = list[i].channel;
        if (!Channel_Valid(ch) || Channel_Table.type[ch] == CHANNEL_FREE) continue;
        uint32_t held = Channel_Table.flags[ch] & Channel_Held_Byte;
        if ((list[i].events & held) != 0) {
            list[i].revents = static_cast<uint16_t>(held);
            return 1;
        }
        if ((list[i].events & POLL_READ) != 0 && (Channel_Buffered(ch) > 0 || Channel_Tls_Buffered(ch) > 0)) {
            list[i].revents = POLL_READ;
            return 1;
        }
    }

    // One wait over every descriptor, in list order.
    Plat_Poll_Fd fds[Wait_List_Max];
    int owner[Wait_List_Max];
    int n = 0;
    for (int i = 0; i < count; ++i) {
        int fd = Descriptor_Of(list[i].channel);
        if (fd < 0) continue;
        fds[n].fd = fd;
        fds[n].want = 0;
        if (list[i].events & 0x700) fds[n].want |= PLAT_POLL_IN;
        if (list[i].events & POLL_WRITE) fds[n].want |= PLAT_POLL_OUT;
        owner[n] = i;
        ++n;
    }
    if (n == 0) {
        // Nothing to wait on: sleep the time, so that a caller's loop never spins.
        Plat_Sleep_Ms(timeout_ms);
        return 0;
    }
    int64_t deadline = Plat_Mono_Millis() + (timeout_ms > 0 ? timeout_ms : 0);
    int rest = timeout_ms > 0 ? timeout_ms : 0;
    for (;;) {
        int r = Plat_Poll(fds, n, rest);
        if (r < 0) {
            Plat_Sleep_Ms(rest);
            return 0;
        }
        if (r == 0) return 0;
        for (int k = 0; k < n; ++k) {
            if (fds[k].fd < 0 || fds[k].got == 0) continue;
            int i = owner[k];
            Channel ch = list[i].channel;
            int32_t type = Channel_Type_Of(ch);
            if (type == COMM && !Com_Wait_Ready(ch, fds[k].got)) {
                // Not input (the port may even have been closed): leave this
                // descriptor out and wait the rest of the time on the others.
                fds[k].fd = -1;
                continue;
            }
            if (type == CHANNEL_FREE) {
                fds[k].fd = -1;
                continue;
            }
            // Part of a TLS record: the session took it; the wait goes on
            // for the rest on the same socket.
            if (type == SOCKET && (fds[k].got & PLAT_POLL_IN) != 0 && !Tls_Poll_Ready(ch)) continue;
            list[i].revents = POLL_READ;
            // Input waits: the read that follows need not wait again.
            Channel_Table.ready[ch] = (fds[k].got & PLAT_POLL_IN) != 0;
            return 1;
        }
        int64_t left = deadline - Plat_Mono_Millis();
        if (left <= 0) return 0;
        rest = static_cast<int>(left);
    }
}

Channel WAIT_FOR_INPUT(int timeout_ms) {
    struct Wait_Var {
        Channel* var;
        uint16_t events;
    };
    // The order is the priority when several channels have input.
    const Wait_Var order[] = {
        {&Eft_Com, POLL_READ},
        {&Eft_Listen, POLL_READ | POLL_FLAG_1},
        {&Eft_Link, POLL_READ | POLL_FLAG_1},
        {&Eft_Client, POLL_READ | POLL_FLAG_1},
        {&Pos_Listen, POLL_READ | POLL_FLAG_1},
        {&Pos_Main, POLL_READ | POLL_FLAG_1},
        {&Pos_Device_A, POLL_READ | POLL_FLAG_1},
        {&Pmg_Link, POLL_READ | POLL_FLAG_1},
    };
    Poll_Entry list[8];
    int n = 0;
    for (const Wait_Var& w : order) {
        if (*w.var == 0) continue;
        // A channel held by two variables (a serial terminal is Eft_Com and
        // Eft_Link) is waited on once, at its first place (every entry waits
        // for input alike).
        bool listed = false;
        for (int i = 0; i < n; ++i) listed = listed || list[i].channel == *w.var;
        if (listed) continue;
        list[n] = Poll_Entry{*w.var, w.events, 0, n};
        ++n;
    }
    if (Poll_Channels(list, n, timeout_ms) == 0) return -1;
    for (int i = 0; i < n; ++i)
        if (list[i].revents != 0) return list[i].channel;
    return -1;
}
