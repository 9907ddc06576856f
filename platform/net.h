#pragma once
// TCP sockets and descriptor waits. Sockets are plain descriptors, opened
// close-on-exec; every call is retried on EINTR; errors are kept as the
// platform's last error (platform/errors.h) in the Windows Sockets codes the
// log texts are keyed by.
#include <cstddef>
#include <cstdint>

// Windows Sockets error codes.
enum : uint32_t {
    WSA_EINTR = 10004,
    WSA_EBADF = 10009,
    WSA_EACCES = 10013,
    WSA_EFAULT = 10014,
    WSA_EINVAL = 10022,
    WSA_EMFILE = 10024,
    WSA_EWOULDBLOCK = 10035,
    WSA_EINPROGRESS = 10036,
    WSA_EALREADY = 10037,
    WSA_ENOTSOCK = 10038,
    WSA_EDESTADDRREQ = 10039,
    WSA_EMSGSIZE = 10040,
    WSA_ENOPROTOOPT = 10042,
    WSA_EADDRINUSE = 10048,
    WSA_EADDRNOTAVAIL = 10049,
    WSA_ENETDOWN = 10050,
    WSA_ENETUNREACH = 10051,
    WSA_ENETRESET = 10052,
    WSA_ECONNABORTED = 10053,
    WSA_ECONNRESET = 10054,
    WSA_ENOBUFS = 10055,
    WSA_EISCONN = 10056,
    WSA_ENOTCONN = 10057,
    WSA_ESHUTDOWN = 10058,
    WSA_ETIMEDOUT = 10060,
    WSA_ECONNREFUSED = 10061,
    WSA_EHOSTDOWN = 10064,
    WSA_EHOSTUNREACH = 10065,
    WSA_EPROCLIM = 10067,
};

// errno of a socket call to its Windows Sockets code (Plat_Errno_Own_Code
// when it has none). Shared values such as EINVAL or EACCES read as socket codes
// here, while the general errno mapping keeps their file meaning.
uint32_t Plat_Net_Map_Errno(int err);
// Registers the socket-only errno values (ECONNRESET, ECONNREFUSED, ...) with
// the general mapping; done by the channel layer's start.
void Plat_Net_Init();

// An IPv4 socket address in the 16-byte layout the peer records keep:
// family, port and address in network order, eight bytes of zero.
struct Ipv4_Sockaddr {
    uint16_t family;
    uint16_t port_be;
    uint32_t addr_be;
    uint8_t zero[8];
};
static_assert(sizeof(Ipv4_Sockaddr) == 16, "the peer record is 16 bytes");

// Parses a dotted IPv4 address (four decimal parts, nothing else; no names
// are resolved). Returns false for any other text.
bool Plat_Ipv4_Parse(const char* text, uint32_t* addr_be);
// Dotted text of an address in network order into out (at least 16 bytes).
void Plat_Ipv4_Text(uint32_t addr_be, char* out, size_t cap);

// A TCP/IPv4 stream socket, blocking, close-on-exec. -1 on failure.
int Plat_Tcp_Socket();
// Closes a socket or any other descriptor. 0 or the error code.
uint32_t Plat_Fd_Close(int fd);

enum Sock_Option {
    SOCK_OPT_RCVTIMEO,   // receive time-out in ms (0: no limit)
    SOCK_OPT_SNDTIMEO,   // send time-out in ms (0: no limit)
    SOCK_OPT_REUSEADDR,  // 0/1
    SOCK_OPT_KEEPALIVE,  // 0/1
    SOCK_OPT_NODELAY,    // 0/1 (TCP_NODELAY)
    SOCK_OPT_LINGER0,    // 1: close sends a reset (tests)
    SOCK_OPT_SNDBUF,     // send buffer size in bytes (tests)
    SOCK_OPT_RCVBUF,     // receive buffer size in bytes (tests; before connect or listen)
};
// Sets one option. 0 or the error code.
uint32_t Plat_Socket_Option(int fd, Sock_Option option, int value);
// Switches non-blocking mode. 0 or the error code.
uint32_t Plat_Socket_Nonblocking(int fd, bool on);

// Binds to addr:port (network-order address, host-order port). 0 or code.
uint32_t Plat_Socket_Bind(int fd, uint32_t addr_be, uint16_t port);
uint32_t Plat_Socket_Listen(int fd, int backlog);
// The local port a socket is bound to (0 when unknown).
uint16_t Plat_Socket_Local_Port(int fd);

// Accepts one waiting connection. The new socket is blocking, close-on-exec,
// with TCP_NODELAY and the listener's receive and send time-outs. Returns it,
// or -1 (last error set; WSA_EWOULDBLOCK when nothing waits).
int Plat_Socket_Accept(int listen_fd, Ipv4_Sockaddr* peer);

// Starts a connect. 0 when connected at once, WSA_EWOULDBLOCK when it goes on
// in the background (non-blocking socket), else the error code.
uint32_t Plat_Socket_Connect(int fd, uint32_t addr_be, uint16_t port);
// The pending error of a socket (SO_ERROR) as a code; 0 when none.
uint32_t Plat_Socket_Error(int fd);

// Sends all n bytes with MSG_NOSIGNAL, looping over partial sends until they
// are out or the socket's send time-out has passed. Returns n, or -1 (last
// error set), also when part of the data went out; *sent, when given,
// receives the bytes that went out either way.
int Plat_Socket_Send(int fd, const void* data, int n, int* sent = nullptr);
// One receive of up to n bytes, bounded by the socket's receive time-out.
// Returns the count (0: the peer closed), or -1 (last error set;
// WSA_ETIMEDOUT when the time-out passed).
int Plat_Socket_Recv(int fd, void* buf, int n);
// One receive of what is there, up to n bytes, without waiting: for a socket
// that a wait has just seen ready. The count (0: the peer closed),
// PLAT_RECV_NOTHING when nothing waits after all, or -1 (last error set).
inline constexpr int PLAT_RECV_NOTHING = -2;
int Plat_Socket_Recv_Ready(int fd, void* buf, int n);
// True when the peer has closed (or reset) the connection and nothing it sent
// before waits unread, so the next receive finds the close. Takes nothing
// from the socket and does not wait.
bool Plat_Socket_Peer_Closed(int fd);

// Reads and writes on a plain descriptor (serial lines): one call each, with
// EINTR retried. The count (0: nothing could be moved without blocking, or
// end of input), -1 with the last error set (mapped by the general mapping).
int Plat_Fd_Read(int fd, void* buf, int n);
int Plat_Fd_Write(int fd, const void* data, int n);

// One entry of a descriptor wait.
enum : short {
    PLAT_POLL_IN = 0x1,     // readable (or a connection to accept)
    PLAT_POLL_OUT = 0x2,    // writable
    PLAT_POLL_ERR = 0x4,    // error condition
    PLAT_POLL_HUP = 0x8,    // hang-up (peer closed, line dropped)
    PLAT_POLL_INVAL = 0x10, // not an open descriptor
};
struct Plat_Poll_Fd {
    int fd;
    short want;  // PLAT_POLL_IN and/or PLAT_POLL_OUT
    short got;   // filled by the wait
};
// Waits until one of the descriptors is ready or timeout_ms passes (negative:
// no limit). Returns the number of ready entries, 0 on time-out, -1 on error.
// EINTR is retried with the time that is left.
int Plat_Poll(Plat_Poll_Fd* fds, int count, int timeout_ms);
