#pragma once
// TLS client of the gateway connection (Pmg_Link). The context lives from
// Net_Start to Net_Stop; a session from Tls_Connect to Tls_Close.
#include "channels/channels.h"

// Creates the client context; writes its start line.
void Tls_Init();
// Releases an open session and the context.
void Tls_Free();
// Handshake and certificate check on Pmg_Link's socket: 1 or 0.
int Tls_Connect();
// One read: 1 with *count bytes (0 when nothing arrived in time), 0 on error.
int Tls_Read(void* buf, int size, int* count);
// One write of all the data: the bytes written, or 0 on failure.
int Tls_Write(const void* data, int length, int* count);
// Releases the session; 1.
int Tls_Close();
// Decrypted bytes already held for the reader of this channel. The wait
// counts a channel with such bytes as ready at its place in the order.
int Tls_Buffered(Channel ch);
