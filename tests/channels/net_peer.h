#pragma once
// The far side of loopback connections for the channel tests: plain
// descriptors driven through the platform layer, and helpers that give a
// channel role a connected socket.
#include <cstdint>
#include <string>

#include "channels/channels.h"

namespace net_peer {

// A listener on 127.0.0.1, ephemeral port; returns the descriptor.
int Listen(uint16_t* port, int backlog = 8);
// A blocking connect to 127.0.0.1:port, optionally from a given source
// address; -1 when it failed.
int Connect(uint16_t port, const char* source = nullptr);
// A port on 127.0.0.1 where nothing listens and nothing can: it stays bound
// by the test program, so a connect to it is always refused. Eight calls in a
// row give eight different ports.
uint16_t Closed_Port();
// A port on 127.0.0.1 free a moment ago (bound once, then released), for a
// program under test to listen on.
uint16_t Free_Port();
// Accepts one connection on a listener descriptor (waits up to 2 s).
int Accept(int listen_fd);
// Waits up to ms for input on fd; true when readable.
bool Readable(int fd, int ms);
// Sends a text; true when all went out.
bool Send(int fd, const std::string& text);
// Receives what is there within ms (up to 4096 bytes).
std::string Recv(int fd, int ms);
// Closes with a reset instead of an orderly close.
void Reset_Close(int fd);

// Gives *var a channel holding the near end of a fresh loopback connection
// (as a SOCKET slot, or a COMM slot when comm is set); returns the far end.
int Open_Role(Channel* var, bool comm = false);
// The same with small socket buffers on both ends (the far end's set before
// it connects) and a send time-out of send_timeout_ms on the near end: a far
// end that does not read makes a large write time out part-way.
int Open_Role_Small_Buffers(Channel* var, int send_timeout_ms);
// Reads everything the far end gets until the near end closes or ms pass
// without a byte. *closed tells whether the near end closed.
std::string Drain(int fd, int ms, bool* closed);

}  // namespace net_peer
