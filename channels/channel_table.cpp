// The channel table, the channel variables, their tags and the start and
// stop of the socket layer.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "channels/channels.h"
#include "channels/serial.h"
#include "channels/tcp.h"
#include "channels/tls.h"
#include "legacy/variant.h"
#include "platform/errors.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"

Channel_Table_Arrays Channel_Table;

Channel Eft_Com = 0;
Channel Eft_Listen = 0;
Channel Eft_Client = 0;
Channel Eft_Link = 0;
Channel Pos_Listen = 0;
Channel Pos_Main = 0;
Channel Pos_Device_A = 0;
Channel Pmg_Link = 0;

Ipv4_Sockaddr Eft_Peer_Sockaddr;
Ipv4_Sockaddr Pos_Peer_Sockaddr;
Text<19> Eft_Peer_Ip;
Text<19> Pos_Peer_Ip;

bool Eft_Disconnected = false;

void Channel_Clear_Slot(Channel ch) {
    Channel_Table.type[ch] = CHANNEL_FREE;
    Channel_Table.handle[ch] = Invalid_Handle;
    Channel_Table.socket[ch] = Invalid_Handle;
    Channel_Table.flags[ch] = 0;
    Channel_Table.held[ch] = 0;
    Channel_Table.connection[ch] = 0;
    Channel_Drop_Read_Ahead(ch);
}

namespace {

// The number given to the connection taken last (0: none yet).
uint32_t Connections_Numbered = 0;

void Number_Connection(Channel ch) {
    if (++Connections_Numbered == 0) Connections_Numbered = 1;
    Channel_Table.connection[ch] = Connections_Numbered;
}

void Clear_Table() {
    for (Channel ch = 0; ch < Channel_Slots; ++ch) Channel_Clear_Slot(ch);
}

// A table that was never started must still read as all free.
struct Table_Init {
    Table_Init() { Clear_Table(); }
} Table_Init_Once;

}  // namespace

void Channel_Log(const char* tag, const char* marker, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Log_Form_Line_V(tag, marker, fmt, ap);
    va_end(ap);
}

int Net_Start() {
    // Nothing to start on this platform: sockets need no library set-up, so
    // the failure line of the Windows start cannot occur.
    Plat_Net_Init();
    // Free slots are set back; a slot still in use stays as it is. The start
    // runs again after a failed automatic restart while listeners and
    // connections are open: freeing their slots would leak the sockets and
    // leave the variables naming free slots.
    for (Channel ch = 0; ch < Channel_Slots; ++ch)
        if (ch == 0 || Channel_Table.type[ch] == CHANNEL_FREE) Channel_Clear_Slot(ch);
    if (Pmg_Tls_On()) Tls_Init();
    return 1;
}

void Net_Stop() {
    if (Pmg_Tls_On()) Tls_Free();
}

bool Channel_Valid(Channel ch) { return ch >= 1 && ch <= Channel_Max; }

Channel Channel_Free_Slot() {
    for (Channel ch = 1; ch <= Channel_Max; ++ch)
        if (Channel_Table.type[ch] == CHANNEL_FREE) return ch;
    return 0;
}

Channel Channel_Add_Handle(int handle) {
    Channel ch = Channel_Free_Slot();
    if (ch == 0) return 0;
    Channel_Clear_Slot(ch);
    Channel_Table.type[ch] = COMM;
    Channel_Table.handle[ch] = handle;
    Number_Connection(ch);
    return ch;
}

Channel Channel_Add_Socket(int socket) {
    Channel ch = Channel_Free_Slot();
    if (ch == 0) return 0;
    Channel_Clear_Slot(ch);
    Channel_Table.type[ch] = SOCKET;
    Channel_Table.socket[ch] = socket;
    Number_Connection(ch);
    return ch;
}

Channel Channel_Replace_Socket(Channel ch, int socket) {
    if (!Channel_Valid(ch) || Channel_Table.type[ch] != SOCKET) return 0;
    Channel_Table.socket[ch] = socket;
    Channel_Table.flags[ch] = 0;
    // Bytes read ahead belong to the connection that is replaced.
    Channel_Drop_Read_Ahead(ch);
    Number_Connection(ch);
    return ch;
}

uint32_t Channel_Connection(Channel ch) { return Channel_Valid(ch) ? Channel_Table.connection[ch] : 0; }

int Channel_Handle(Channel ch) {
    return Channel_Valid(ch) ? Channel_Table.handle[ch] : Invalid_Handle;
}

int Channel_Socket(Channel ch) {
    return Channel_Valid(ch) ? Channel_Table.socket[ch] : Invalid_Handle;
}

int32_t Channel_Type_Of(Channel ch) {
    return Channel_Valid(ch) ? Channel_Table.type[ch] : CHANNEL_FREE;
}

void Channel_Hold_Byte(Channel ch, uint8_t byte) {
    if (!Channel_Valid(ch) || Channel_Table.type[ch] != COMM) return;
    Channel_Table.held[ch] = byte;
    Channel_Table.flags[ch] |= Channel_Held_Byte;
}

void Channel_Drop_Read_Ahead(Channel ch) {
    if (ch < 0 || ch >= Channel_Slots) return;
    Channel_Table.ready[ch] = false;
    Channel_Table.read_at[ch] = 0;
    Channel_Table.read_end[ch] = 0;
}

int Channel_Buffered(Channel ch) {
    if (!Channel_Valid(ch)) return 0;
    return Channel_Table.read_end[ch] - Channel_Table.read_at[ch];
}

bool Channel_Take_Ready(Channel ch) {
    if (!Channel_Valid(ch)) return false;
    bool ready = Channel_Table.ready[ch];
    Channel_Table.ready[ch] = false;
    return ready;
}

const char* Channel_Tag(Channel ch) {
    const Channel_Role* role = Channel_Role_Of(ch);
    return role != nullptr ? role->tag : "???";
}

const char* Channel_Var_Tag(const Channel* var) {
    const Channel_Role* role = Channel_Role_Of_Var(var);
    return role != nullptr ? role->tag : "???";
}

Channel* Channel_Var_Of(Channel ch) {
    const Channel_Role* role = Channel_Role_Of(ch);
    return role != nullptr ? role->var : nullptr;
}

void Channels_Reset() {
    for (Channel ch = 1; ch <= Channel_Max; ++ch) {
        if (Channel_Table.type[ch] == SOCKET && Channel_Table.socket[ch] >= 0)
            Plat_Fd_Close(Channel_Table.socket[ch]);
        if (Channel_Table.type[ch] == COMM && Channel_Table.handle[ch] >= 0)
            Com_Release_Handle(Channel_Table.handle[ch]);
    }
    Clear_Table();
    Channel_Tls_Buffered = Tls_Buffered;
    Eft_Com = Eft_Listen = Eft_Client = Eft_Link = 0;
    Pos_Listen = Pos_Main = Pos_Device_A = Pmg_Link = 0;
    memset(&Eft_Peer_Sockaddr, 0, sizeof Eft_Peer_Sockaddr);
    memset(&Pos_Peer_Sockaddr, 0, sizeof Pos_Peer_Sockaddr);
    Eft_Peer_Ip.clear();
    Pos_Peer_Ip.clear();
    Eft_Disconnected = false;
    Tcp_Reset();
    Plat_Net_Init();
}
