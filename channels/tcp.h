#pragma once
// TCP listeners with their accept policy, TCP clients, and the payment
// gateway connection with failover over up to four servers.
#include <cstdint>

#include "channels/channels.h"
#include "platform/text.h"

// ---- Listeners ----
// Opens a listening socket on all local interfaces; the time-out (ms) becomes
// the receive and send time-out of the accepted connections. The host name,
// when given, must be a dotted IPv4 address.
Channel Tcp_Listen(Channel* var, uint16_t port, const char* host, const int* timeout_ms);
int Tcp_Close_Listen(Channel* var);
// Accepts a waiting connection under the accept policy: the filter text (when
// not empty) names the only address allowed, at most one connection is open,
// and under the reopen flag the recorded peer replaces its open connection on
// the same channel. The channel of the connection now open, or 0.
Channel Tcp_Accept(Channel listener, Channel* var, Ipv4_Sockaddr* peer, Text<19>* filter,
                   bool reopen);
int Tcp_Close_Accepted(Channel* var, Ipv4_Sockaddr* peer);
// Plain accept without policy or log: the new channel, -1 when accept failed,
// 0 when the table is full. *len gives the room of addr and receives its size.
Channel Channel_Accept(Channel listener, Ipv4_Sockaddr* addr, int* len);
// True when the peer of an accepted connection has closed it and nothing it
// sent waits unread (in the channel's read buffer or in the socket): the
// next read would find the close. Reads nothing.
bool Tcp_Peer_Closed(Channel ch);

// The address listeners bind to: all interfaces. Tests bind to loopback.
extern Text<15> Tcp_Listen_Bind_Ip;

// ---- Clients ----
// Opens a client connection with time-out_ms as its receive and send time-out.
// For Pmg_Link the current gateway server is used and the arguments ignored.
Channel Tcp_Connect(Channel* var, const char* addr, uint16_t port, int timeout_ms);
int Tcp_Close_Client(Channel* var);

// ---- Gateway ----
// Set when the current server failed: the next connect moves on first.
extern bool Pmg_Next_Server;
// Counter of the refusal phase after failures on server 0 (pmg_auto_nak).
extern int32_t Pmg_Refusal_Count;
// Set by the relay when it forwarded the terminal's CONNECT; cleared whenever
// Pmg_Link closes.
extern bool Pmg_Connect_Forwarded;

Channel Pmg_Open();
int Pmg_Close();

void Tcp_Reset();
