#pragma once
// The channel table and the one read/write/close/wait interface over every
// connection the program holds. A connection is known by its Channel, a slot
// number 1..14; the global channel variables say which role each open channel
// plays. Operations that open or close a channel take the address of its
// variable and set it to the new channel or to 0.
#include <cstdint>

#include "platform/net.h"
#include "platform/text.h"

using Channel = int32_t;

inline constexpr Channel Channel_Max = 14;
inline constexpr int Channel_Slots = Channel_Max + 1;  // slot 0 is never used
inline constexpr int Invalid_Handle = -1;

enum Channel_Type : int32_t {
    CHANNEL_FREE = 0,
    SOCKET = 1,  // a TCP socket
    COMM = 2,    // a serial port handle
};

// Slot flags: a byte read ahead from a serial port is held in the slot.
inline constexpr uint32_t Channel_Held_Byte = 0x300;

// The table as parallel arrays indexed by the channel number.
struct Channel_Table_Arrays {
    int32_t type[Channel_Slots];
    int handle[Channel_Slots];  // descriptor of a COMM slot, else Invalid_Handle
    int socket[Channel_Slots];  // descriptor of a SOCKET slot, else Invalid_Handle
    uint32_t flags[Channel_Slots];
    uint8_t held[Channel_Slots];
    // The last wait saw the descriptor ready: the next read goes without
    // waiting first (and waits only when nothing was there after all).
    bool ready[Channel_Slots];
    // Bytes read ahead into the slot's read buffer, from read_at to read_end:
    // a read moves what the channel has, and frames are taken out of it.
    uint16_t read_at[Channel_Slots];
    uint16_t read_end[Channel_Slots];
    // The number of the connection the slot holds (Channel_Connection).
    uint32_t connection[Channel_Slots];
};
// Capacity of a slot's read buffer: more than the longest frame.
inline constexpr int Channel_Read_Buffer_Size = 16384;
extern Channel_Table_Arrays Channel_Table;

// ---- Channel variables (0 = closed) ----
extern Channel Eft_Com;       // the terminal's serial or USB serial port
extern Channel Eft_Listen;    // listener for a LAN terminal
extern Channel Eft_Client;    // connection to a CLIENT terminal
extern Channel Eft_Link;      // the terminal link in use
extern Channel Pos_Listen;    // listener for the POS main connection
extern Channel Pos_Main;      // the accepted POS main connection
extern Channel Pos_Device_A;  // device connection to the POS
extern Channel Pmg_Link;      // the payment gateway connection

// Peer records of the accepted connections: the socket address (zeroed when
// the connection closes) and the address text, which is both the accept
// filter (empty: any address) and the record of the last accepted peer.
extern Ipv4_Sockaddr Eft_Peer_Sockaddr;
extern Ipv4_Sockaddr Pos_Peer_Sockaddr;
extern Text<19> Eft_Peer_Ip;
extern Text<19> Pos_Peer_Ip;

// Set when a LAN terminal's connection is lost; the main loop answers the POS
// at its next idle pass and clears it.
extern bool Eft_Disconnected;

// ---- Socket layer start and stop ----
int Net_Start();
void Net_Stop();

// ---- Registration and lookup (no log lines) ----
bool Channel_Valid(Channel ch);  // 1..14
Channel Channel_Free_Slot();
Channel Channel_Add_Handle(int handle);
Channel Channel_Add_Socket(int socket);
Channel Channel_Replace_Socket(Channel ch, int socket);
int Channel_Handle(Channel ch);
int Channel_Socket(Channel ch);
int32_t Channel_Type_Of(Channel ch);  // CHANNEL_FREE for an invalid number
// Keeps one byte read ahead from a COMM channel for its next read.
void Channel_Hold_Byte(Channel ch, uint8_t byte);
// Bytes read ahead into the channel's read buffer and not yet taken.
int Channel_Buffered(Channel ch);
// True when the last wait saw the channel ready; clears the mark.
bool Channel_Take_Ready(Channel ch);
// Forgets the bytes read ahead and the ready mark (a slot freed or reused).
void Channel_Drop_Read_Ahead(Channel ch);
// Marks the slot free, with nothing of its last connection left in it.
void Channel_Clear_Slot(Channel ch);
// The number of the connection a channel holds: every connection a slot takes
// (added, or put in place of the one it held) gets a number never given
// before, so a connection that took a closed one's slot is never taken for
// it. 0 for a free slot or an invalid number.
uint32_t Channel_Connection(Channel ch);

// ---- Roles ----
// One row per channel variable says what the connection it holds is: its tag,
// which log level lets its open, accept and close lines through, whether it
// is the payment gateway, and what the main loop does with its input. Code
// that treats roles differently looks the row up once instead of comparing
// variable addresses.
enum Channel_Log_Switch : uint8_t {
    CHANNEL_LOG_EFT,  // Eft_Log_Level >= 0
    CHANNEL_LOG_POS,  // Pos_Log_Level >= 0
};
enum Channel_Input : uint8_t {
    INPUT_TERMINAL_ACCEPT,  // a LAN terminal connects
    INPUT_POS_ACCEPT,       // a POS connects
    INPUT_LINK_FRAME,       // a frame from the terminal or the gateway
    INPUT_POS_MESSAGE,      // OPI bytes from the POS
};
// The kinds of connection a role is (a set: the terminal link is accepted
// from a LAN terminal or opened to a CLIENT terminal).
enum Channel_Role_Kind : uint8_t {
    ROLE_LISTENER = 1,  // listens: its Listen and Close lines
    ROLE_ACCEPTED = 2,  // taken from a listener: its Accept and Close lines
    ROLE_CLIENT = 4,    // opened by Tcp_Connect: its Open and Close lines
};
struct Channel_Role {
    Channel* var;
    const char* tag;  // "EFT", "POS", "PMG"
    Channel_Log_Switch log;
    uint8_t kinds;       // Channel_Role_Kind bits
    bool names_address;  // the Open line names the peer's address
    bool gateway;        // the payment gateway: its address comes from the
                         // server list, which moves on after a failure, and
                         // what comes on it is relayed to the terminal
    bool tls;            // TLS runs over it when pmg_tls is on
    bool link;           // the terminal link in use (not the port or the
                         // connection it was taken from)
    bool requests;       // the POS's requests come on it; the device
                         // channel carries only responses
    Channel_Input input;
    // Another variable that a close of this one sets to 0 as well, whatever
    // it holds: a CLIENT terminal's connection takes the link with it.
    Channel* closes_too;
};
// In the order in which Channel_Var_Of finds a channel held by two
// variables: the link comes first, so the handlers always get Eft_Link.
inline constexpr int Channel_Role_Count = 8;
extern const Channel_Role Channel_Roles[Channel_Role_Count];
// The row of a channel variable; nullptr for any other variable.
const Channel_Role* Channel_Role_Of_Var(const Channel* var);
// The row of a channel variable, for code that asks one thing of a role; any
// other variable gets a row that is no role (tag "???", no kinds, every
// column false, nothing closed with it).
const Channel_Role& Channel_Var_Role(const Channel* var);
// The first row whose variable holds ch; nullptr when none does.
const Channel_Role* Channel_Role_Of(Channel ch);
// Whether the role's log level lets its open, accept and close lines through.
bool Channel_Role_Logs(const Channel_Role& role);

// ---- Tags ----
const char* Channel_Tag(Channel ch);
const char* Channel_Var_Tag(const Channel* var);
Channel* Channel_Var_Of(Channel ch);

// ---- I/O ----
// All bytes written: the length; -1 on any error (also after part went out).
// A socket write that fails after part of the data went out closes the
// connection (by its role; the gateway's with Pmg_Close): the stream is no
// longer framed, and nothing is ever written behind a cut frame.
int Channel_Write(Channel* var, const void* data, int length);
// One read: count (at least 1), 0 (peer closed, reset, serial time-out), -1.
// Bytes in the read buffer are handed out first, without a read.
int Channel_Read(Channel* var, void* buf, int size);
// n when all n bytes arrived, 0 when a wait timed out or a read gave 0, -1.
// Takes the bytes out of the channel's read buffer; when that is empty, one
// read moves all the channel has into it, after a wait (timeout_ms, granted
// afresh for each read) unless the last wait saw the channel ready already.
int Channel_Read_Exact(Channel* var, void* buf, int n, int timeout_ms);
// Closes the channel, frees its slot and sets every channel variable that
// held it to 0. 1, or 0 when something went wrong (logged).
int Channel_Close(Channel* var);

// ---- Waiting ----
enum : uint16_t {
    POLL_READ = 0x300,
    POLL_WRITE = 0x10,
    POLL_EXCEPT = 0x2,
    POLL_FLAG_1 = 0x1,  // may be set with POLL_READ; no effect
};
struct Poll_Entry {
    int32_t channel;  // in a socket list: the socket itself
    uint16_t events;
    uint16_t revents;
    int32_t index;
};
// Bytes a TLS session holds for a channel: Tls_Buffered, which tests
// replace. The wait counts such a channel as ready, and one whose read buffer
// holds bytes.
extern int (*Channel_Tls_Buffered)(Channel ch);
// The channel ready for reading, or -1 when none became ready within the
// timeout. With no channel open it sleeps the timeout (the main loop must
// never spin).
Channel WAIT_FOR_INPUT(int timeout_ms);
// 1 when one entry became ready (its revents POLL_READ, every other entry's
// 0): the first ready entry in list order wins; 0 when the time ran out.
int Poll_Channels(Poll_Entry* list, int count, int timeout_ms);
// Waits on a list of sockets; fills every entry's revents. Ready count, 0 on
// time-out, -1 on error; a negative timeout waits without limit.
int Poll_Sockets(Poll_Entry* list, int count, int timeout_ms);

// Back to the start-up state (tests): closes whatever is still open.
void Channels_Reset();

// Writes one channel log line: time stamp, then tag and marker in the
// program's order ("EFT ->"; the legacy program writes "-> EFT"), then the
// formatted rest (Log_Form_Line).
void Channel_Log(const char* tag, const char* marker, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
