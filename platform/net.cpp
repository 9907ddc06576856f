#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/errors.h"
#include "platform/signals.h"

namespace {

struct Errno_Row {
    int err;
    uint32_t code;
};

// Values that only sockets give: they mean the same whoever asks.
constexpr Errno_Row Socket_Only_Errors[] = {
    {ECONNRESET, WSA_ECONNRESET},     {ECONNREFUSED, WSA_ECONNREFUSED},
    {ECONNABORTED, WSA_ECONNABORTED}, {EADDRINUSE, WSA_EADDRINUSE},
    {EADDRNOTAVAIL, WSA_EADDRNOTAVAIL}, {ENETDOWN, WSA_ENETDOWN},
    {ENETUNREACH, WSA_ENETUNREACH},   {ENETRESET, WSA_ENETRESET},
    {EHOSTDOWN, WSA_EHOSTDOWN},       {EHOSTUNREACH, WSA_EHOSTUNREACH},
    {ENOTSOCK, WSA_ENOTSOCK},         {EDESTADDRREQ, WSA_EDESTADDRREQ},
    {EMSGSIZE, WSA_EMSGSIZE},         {ENOPROTOOPT, WSA_ENOPROTOOPT},
    {EISCONN, WSA_EISCONN},           {ENOTCONN, WSA_ENOTCONN},
    {ESHUTDOWN, WSA_ESHUTDOWN},       {EINPROGRESS, WSA_EINPROGRESS},
    {EALREADY, WSA_EALREADY},         {ENOBUFS, WSA_ENOBUFS},
};

// Values shared with files, read in their socket meaning. A receive or send
// that ran into the socket's time-out gives EAGAIN: that is the Windows
// "connection timed out" of a blocking socket.
constexpr Errno_Row Socket_Shared_Errors[] = {
    {EINTR, WSA_EINTR},       {EBADF, WSA_EBADF},        {EACCES, WSA_EACCES},
    {EPERM, WSA_EACCES},      {EFAULT, WSA_EFAULT},      {EINVAL, WSA_EINVAL},
    {EMFILE, WSA_EMFILE},     {ENFILE, WSA_EMFILE},      {EAGAIN, WSA_ETIMEDOUT},
    {ETIMEDOUT, WSA_ETIMEDOUT}, {EPIPE, WSA_ECONNRESET}, {ENOMEM, WSA_ENOBUFS},
};

uint32_t Socket_Only_Mapper(int err) {
    for (const Errno_Row& row : Socket_Only_Errors)
        if (row.err == err) return row.code;
    return WIN_ERROR_UNMAPPED;
}

uint32_t Fail(int err) {
    uint32_t code = Plat_Net_Map_Errno(err);
    Plat_Set_Last_Error(code);
    return code;
}

int64_t Now_Ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int Timeout_Option_Ms(int fd, int name) {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, name, &tv, &len) != 0) return 0;
    return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

bool Set_Timeout_Option(int fd, int name, int ms) {
    timeval tv{};
    if (ms > 0) {
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
    }
    return setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) == 0;
}

// The send time-out of each socket this layer made or configured, kept when
// it is set so that a send need not ask the socket for it.
constexpr int Send_Timeout_Fds = 4096;
int Send_Timeout_Ms[Send_Timeout_Fds];
bool Send_Timeout_Known[Send_Timeout_Fds];

void Remember_Send_Timeout(int fd, int ms) {
    if (fd < 0 || fd >= Send_Timeout_Fds) return;
    Send_Timeout_Ms[fd] = ms > 0 ? ms : 0;
    Send_Timeout_Known[fd] = true;
}

void Forget_Send_Timeout(int fd) {
    if (fd >= 0 && fd < Send_Timeout_Fds) Send_Timeout_Known[fd] = false;
}

// Sets the send time-out and keeps it when the socket took it; otherwise
// the socket is asked at its next send.
bool Set_Send_Timeout(int fd, int ms) {
    if (!Set_Timeout_Option(fd, SO_SNDTIMEO, ms)) {
        Forget_Send_Timeout(fd);
        return false;
    }
    Remember_Send_Timeout(fd, ms);
    return true;
}

// A socket made elsewhere is asked once.
int Send_Timeout_Of(int fd) {
    if (fd >= 0 && fd < Send_Timeout_Fds && Send_Timeout_Known[fd]) return Send_Timeout_Ms[fd];
    int ms = Timeout_Option_Ms(fd, SO_SNDTIMEO);
    Remember_Send_Timeout(fd, ms);
    return ms;
}

sockaddr_in Make_Addr(uint32_t addr_be, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr_be;
    return sa;
}

constexpr int Poll_Max = 64;

}  // namespace

uint32_t Plat_Net_Map_Errno(int err) {
    uint32_t code = Socket_Only_Mapper(err);
    if (code != WIN_ERROR_UNMAPPED) return code;
    for (const Errno_Row& row : Socket_Shared_Errors)
        if (row.err == err) return row.code;
    return Plat_Errno_Own_Code(err);
}

void Plat_Net_Init() { Plat_Add_Errno_Mapper(Socket_Only_Mapper); }

bool Plat_Ipv4_Parse(const char* text, uint32_t* addr_be) {
    if (text == nullptr || *text == '\0') return false;
    // inet_pton takes exactly four decimal parts of 0..255; no octal, no
    // shortened forms, no names.
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    *addr_be = a.s_addr;
    return true;
}

void Plat_Ipv4_Text(uint32_t addr_be, char* out, size_t cap) {
    in_addr a{};
    a.s_addr = addr_be;
    if (cap == 0) return;
    if (inet_ntop(AF_INET, &a, out, static_cast<socklen_t>(cap)) == nullptr) out[0] = '\0';
}

int Plat_Tcp_Socket() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) Fail(errno);
    Remember_Send_Timeout(fd, 0);
    return fd;
}

uint32_t Plat_Fd_Close(int fd) {
    if (fd < 0) return Fail(EBADF);
    Forget_Send_Timeout(fd);
    // After EINTR the descriptor is gone on Linux; closing again could hit a
    // descriptor opened meanwhile, so it is not retried.
    if (close(fd) != 0 && errno != EINTR) return Fail(errno);
    return 0;
}

uint32_t Plat_Socket_Option(int fd, Sock_Option option, int value) {
    bool ok = false;
    int on = value;
    switch (option) {
    case SOCK_OPT_RCVTIMEO:
        ok = Set_Timeout_Option(fd, SO_RCVTIMEO, value);
        break;
    case SOCK_OPT_SNDTIMEO:
        ok = Set_Send_Timeout(fd, value);
        break;
    case SOCK_OPT_REUSEADDR:
        ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
        break;
    case SOCK_OPT_KEEPALIVE:
        ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
        break;
    case SOCK_OPT_NODELAY:
        ok = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
        break;
    case SOCK_OPT_LINGER0: {
        linger lg{};
        lg.l_onoff = value ? 1 : 0;
        lg.l_linger = 0;
        ok = setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0;
        break;
    }
    case SOCK_OPT_SNDBUF:
        ok = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &on, sizeof on) == 0;
        break;
    case SOCK_OPT_RCVBUF:
        ok = setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &on, sizeof on) == 0;
        break;
    }
    return ok ? 0 : Fail(errno);
}

uint32_t Plat_Socket_Nonblocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return Fail(errno);
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) != 0) return Fail(errno);
    return 0;
}

uint32_t Plat_Socket_Bind(int fd, uint32_t addr_be, uint16_t port) {
    sockaddr_in sa = Make_Addr(addr_be, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fail(errno);
    return 0;
}

uint32_t Plat_Socket_Listen(int fd, int backlog) {
    if (listen(fd, backlog) != 0) return Fail(errno);
    return 0;
}

uint16_t Plat_Socket_Local_Port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

int Plat_Socket_Accept(int listen_fd, Ipv4_Sockaddr* peer) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd;
    do {
        len = sizeof sa;
        fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int err = errno;
        // Nothing waiting on the non-blocking listener is "would block" here,
        // not the time-out that EAGAIN means for a receive.
        if (err == EAGAIN || err == EWOULDBLOCK)
            Plat_Set_Last_Error(WSA_EWOULDBLOCK);
        else
            Fail(err);
        return -1;
    }
    // The new socket carries the listener's time-outs, as on Windows, and
    // sends small frames at once.
    Set_Timeout_Option(fd, SO_RCVTIMEO, Timeout_Option_Ms(listen_fd, SO_RCVTIMEO));
    Set_Send_Timeout(fd, Send_Timeout_Of(listen_fd));
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (peer != nullptr) {
        memset(peer, 0, sizeof *peer);
        peer->family = AF_INET;
        peer->port_be = sa.sin_port;
        peer->addr_be = sa.sin_addr.s_addr;
    }
    return fd;
}

uint32_t Plat_Socket_Connect(int fd, uint32_t addr_be, uint16_t port) {
    sockaddr_in sa = Make_Addr(addr_be, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
    int err = errno;
    if (err == EINPROGRESS || err == EINTR) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK)) {
            Plat_Set_Last_Error(WSA_EWOULDBLOCK);
            return WSA_EWOULDBLOCK;
        }
        // A blocking connect gives EINPROGRESS when the socket's send
        // time-out has passed: that is its time-out, not a reason to wait on
        // while the system keeps trying.
        if (err == EINPROGRESS) {
            Plat_Set_Last_Error(WSA_ETIMEDOUT);
            return WSA_ETIMEDOUT;
        }
        // Cut short by a signal, it goes on in the kernel: wait for its end,
        // within the send time-out when the socket has one.
        int timeout = Send_Timeout_Of(fd);
        Plat_Poll_Fd p{fd, PLAT_POLL_OUT, 0};
        int pr = Plat_Poll(&p, 1, timeout > 0 ? timeout : -1);
        if (pr < 0) return Plat_Last_Error();
        if (pr == 0) {
            Plat_Set_Last_Error(WSA_ETIMEDOUT);
            return WSA_ETIMEDOUT;
        }
        uint32_t code = Plat_Socket_Error(fd);
        if (code != 0) Plat_Set_Last_Error(code);
        return code;
    }
    return Fail(err);
}

uint32_t Plat_Socket_Error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Fail(errno);
    if (err == 0) return 0;
    return Plat_Net_Map_Errno(err);
}

int Plat_Socket_Send(int fd, const void* data, int n, int* sent) {
    int sent_here = 0;
    if (sent == nullptr) sent = &sent_here;
    *sent = 0;
    if (n <= 0) return 0;
    const char* p = static_cast<const char*>(data);
    int left = n;
    int timeout = Send_Timeout_Of(fd);
    int64_t deadline = Now_Ms() + timeout;
    while (left > 0) {
        ssize_t r = send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (r > 0) {
            p += r;
            left -= static_cast<int>(r);
            *sent = n - left;
            if (left > 0 && timeout > 0 && Now_Ms() >= deadline) {
                Plat_Set_Last_Error(WSA_ETIMEDOUT);
                return -1;
            }
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking socket, or the send time-out passed: wait for
            // room only while the time-out allows.
            int64_t rest = timeout > 0 ? deadline - Now_Ms() : -1;
            if (timeout > 0 && rest <= 0) {
                Plat_Set_Last_Error(WSA_ETIMEDOUT);
                return -1;
            }
            Plat_Poll_Fd pw{fd, PLAT_POLL_OUT, 0};
            int pr = Plat_Poll(&pw, 1, static_cast<int>(rest));
            if (pr <= 0) {
                if (pr == 0) Plat_Set_Last_Error(WSA_ETIMEDOUT);
                return -1;
            }
            continue;
        }
        Fail(r < 0 ? errno : EPIPE);
        return -1;
    }
    return n;
}

int Plat_Socket_Recv(int fd, void* buf, int n) {
    if (n <= 0) return 0;
    ssize_t r;
    do {
        r = recv(fd, buf, static_cast<size_t>(n), 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        Fail(errno);
        return -1;
    }
    return static_cast<int>(r);
}

int Plat_Socket_Recv_Ready(int fd, void* buf, int n) {
    if (n <= 0) return 0;
    ssize_t r;
    do {
        r = recv(fd, buf, static_cast<size_t>(n), MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return PLAT_RECV_NOTHING;
    if (r < 0) {
        Fail(errno);
        return -1;
    }
    return static_cast<int>(r);
}

bool Plat_Socket_Peer_Closed(int fd) {
    pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    int ready;
    do {
        ready = poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || (p.revents & POLLNVAL) != 0) return false;
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
    // Bytes sent before the close are read first: the connection is not
    // over for its reader yet.
    int unread = 0;
    return ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
}

int Plat_Fd_Read(int fd, void* buf, int n) {
    if (n <= 0) return 0;
    ssize_t r;
    do {
        r = read(fd, buf, static_cast<size_t>(n));
    } while (r < 0 && errno == EINTR);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (r < 0) {
        Plat_Set_Last_Error_From_Errno(errno);
        return -1;
    }
    return static_cast<int>(r);
}

int Plat_Fd_Write(int fd, const void* data, int n) {
    if (n <= 0) return 0;
    ssize_t r;
    do {
        r = write(fd, data, static_cast<size_t>(n));
    } while (r < 0 && errno == EINTR);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (r < 0) {
        Plat_Set_Last_Error_From_Errno(errno);
        return -1;
    }
    return static_cast<int>(r);
}

int Plat_Poll(Plat_Poll_Fd* fds, int count, int timeout_ms) {
    if (count < 0 || count > Poll_Max) {
        Fail(EINVAL);
        return -1;
    }
    pollfd pfd[Poll_Max + 1];
    for (int i = 0; i < count; ++i) {
        pfd[i].fd = fds[i].fd;
        pfd[i].events = 0;
        if (fds[i].want & PLAT_POLL_IN) pfd[i].events |= POLLIN | POLLPRI;
        if (fds[i].want & PLAT_POLL_OUT) pfd[i].events |= POLLOUT;
        pfd[i].revents = 0;
        fds[i].got = 0;
    }
    // The main loop's wait also ends when a stop is asked for: the stop
    // pipe is one more entry, and its input counts as a time-out.
    int total = count;
    if (Plat_Wait_Is_Wakeable() && Plat_Wake_Fd() >= 0) {
        pfd[total].fd = Plat_Wake_Fd();
        pfd[total].events = POLLIN;
        pfd[total].revents = 0;
        ++total;
    }
    int64_t deadline = timeout_ms >= 0 ? Now_Ms() + timeout_ms : 0;
    int r;
    for (;;) {
        if (total > count && Plat_Stop_Requested()) return 0;
        int wait = timeout_ms;
        if (timeout_ms >= 0) {
            int64_t rest = deadline - Now_Ms();
            wait = rest > 0 ? static_cast<int>(rest) : 0;
        }
        r = poll(pfd, static_cast<nfds_t>(total), wait);
        if (r >= 0 || errno != EINTR) break;
    }
    if (r < 0) {
        Fail(errno);
        return -1;
    }
    if (total > count && pfd[count].revents != 0) {
        if (Plat_Stop_Requested()) return 0;
        --r;
    }
    for (int i = 0; i < count; ++i) {
        short got = 0;
        if (pfd[i].revents & (POLLIN | POLLPRI)) got |= PLAT_POLL_IN;
        if (pfd[i].revents & POLLOUT) got |= PLAT_POLL_OUT;
        if (pfd[i].revents & POLLERR) got |= PLAT_POLL_ERR;
        if (pfd[i].revents & POLLHUP) got |= PLAT_POLL_HUP;
        if (pfd[i].revents & POLLNVAL) got |= PLAT_POLL_INVAL;
        fds[i].got = got;
    }
    return r;
}
