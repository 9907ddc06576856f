#pragma once
// TLS client of the gateway connection (Pmg_Link). The context lives from
// Net_Start to Net_Stop; a session from Tls_Connect to Tls_Close. The session
// runs its socket non-blocking: every want-read or want-write is waited for
// within the call's time-out and the call repeated, so a record that arrives
// in many TCP pieces is read whole.
#include "channels/channels.h"
#include "shell/settings.h"  // Pmg_Tls_On: the one test for TLS on the gateway

// Creates the client context; writes its start line.
void Tls_Init();
// Releases an open session and the context.
void Tls_Free();
// Handshake and certificate check on Pmg_Link's socket: 1 or 0. On 0 the
// session is gone; the caller closes the connection.
int Tls_Connect();
// One read: 1 with *count bytes (0 when nothing arrived in time), 0 on error.
int Tls_Read(void* buf, int size, int* count);
// One write of all the data: the bytes written, or 0 on failure. A write that
// fails after the session was given the data closes the gateway connection
// (Pmg_Close): the session may hold part of a record, which must never go
// out late or be continued by the next write.
int Tls_Write(const void* data, int length, int* count);
// Releases the session without a close alert; 1.
int Tls_Close();
// Writes the line of a failed TLS call; returns its SSL_get_error code.
// session is the library's SSL handle.
int Tls_Error_Log(void* session, int result, const char* context);
// What the reader of this channel gets without waiting from bytes the
// session already holds: decrypted bytes, or a whole record read ahead (then
// decrypted here); part of a record counts nothing. The wait counts a channel
// with such bytes as ready at its place in the order.
int Tls_Buffered(Channel ch);
// Whether a channel whose socket the wait saw readable has input for its
// reader: always, but for the gateway's session, which takes what the socket
// holds without waiting and counts only a whole record (or the session's end,
// which the read reports). Part of a record leaves the wait on the socket, so
// a gateway that stops in mid-record never holds up the main loop.
bool Tls_Poll_Ready(Channel ch);

// The legacy dispatcher's handshake on a freshly opened gateway connection:
// Tls_Connect; when it fails the connection is closed and the next open moves
// on to the next server (Pmg_Next_Server). True when the session is up.
bool Pmg_Tls_Handshake();

// Waits of the client in milliseconds: each of the 30 handshake cycles, and a
// read. Tests shorten them.
struct Tls_Wait_Times {
    int handshake_cycle_ms;  // 1000
    int read_ms;             // 10000
};
extern Tls_Wait_Times Tls_Waits;

// Back to the start-up state (tests): session and context released.
void Tls_Reset();
