#include "tests/channels/net_peer.h"

#include <fstream>
#include <iterator>
#include <random>

#include "platform/net.h"

namespace net_peer {

namespace {
// A TCP socket bound to 127.0.0.1:port (0: any free port); -1 when the bind
// failed.
int Bound_Loopback(uint16_t port) {
    int fd = Plat_Tcp_Socket();
    uint32_t lo = 0;
    Plat_Ipv4_Parse("127.0.0.1", &lo);
    if (fd >= 0 && Plat_Socket_Bind(fd, lo, port) == 0) return fd;
    if (fd >= 0) Plat_Fd_Close(fd);
    return -1;
}

// The lowest port the kernel hands out for a bind to port 0.
int Ephemeral_Low() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return range >> low ? low : 0;
}
}  // namespace

int Listen(uint16_t* port, int backlog) {
    int fd = Bound_Loopback(0);
    if (fd < 0) return -1;
    if (Plat_Socket_Listen(fd, backlog) != 0) {
        Plat_Fd_Close(fd);
        return -1;
    }
    *port = Plat_Socket_Local_Port(fd);
    return fd;
}

int Connect(uint16_t port, const char* source) {
    int fd = Plat_Tcp_Socket();
    if (fd < 0) return -1;
    uint32_t addr = 0;
    if (source != nullptr) {
        Plat_Ipv4_Parse(source, &addr);
        if (Plat_Socket_Bind(fd, addr, 0) != 0) {
            Plat_Fd_Close(fd);
            return -1;
        }
    }
    Plat_Ipv4_Parse("127.0.0.1", &addr);
    if (Plat_Socket_Connect(fd, addr, port) != 0) {
        Plat_Fd_Close(fd);
        return -1;
    }
    return fd;
}

uint16_t Free_Port() {
    // Drawn below the ephemeral range where it can be, so that no other
    // test's bind to port 0 takes it before the program under test does.
    static std::mt19937 draw{std::random_device{}()};
    const int low = Ephemeral_Low();
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t wanted = low > 12000 ? static_cast<uint16_t>(std::uniform_int_distribution<int>(10000, low - 1)(draw)) : 0;
        int fd = Bound_Loopback(wanted);
        if (fd < 0) continue;
        uint16_t port = Plat_Socket_Local_Port(fd);
        Plat_Fd_Close(fd);
        return port;
    }
    return 0;
}

uint16_t Closed_Port() {
    // Held bound without listening for the whole run: a released port could
    // be taken by another test's listener running in parallel, or picked as
    // the source port of a connect to it, which then connects to itself.
    // Consecutive calls give different ports (a test may need several).
    static uint16_t held[8] = {};
    static size_t next = 0;
    uint16_t& port = held[next++ % std::size(held)];
    if (port == 0) {
        // Never closed: the port must stay taken.
        int fd = Bound_Loopback(0);
        if (fd >= 0) port = Plat_Socket_Local_Port(fd);
    }
    return port;
}

int Accept(int listen_fd) {
    if (!Readable(listen_fd, 2000)) return -1;
    return Plat_Socket_Accept(listen_fd, nullptr);
}

bool Readable(int fd, int ms) {
    Plat_Poll_Fd p{fd, PLAT_POLL_IN, 0};
    return Plat_Poll(&p, 1, ms) > 0;
}

bool Send(int fd, const std::string& text) {
    return Plat_Socket_Send(fd, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

std::string Recv(int fd, int ms) {
    if (!Readable(fd, ms)) return "";
    char buf[4096];
    int n = Plat_Socket_Recv(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void Reset_Close(int fd) {
    Plat_Socket_Option(fd, SOCK_OPT_LINGER0, 1);
    Plat_Fd_Close(fd);
}

int Open_Role(Channel* var, bool comm) {
    uint16_t port = 0;
    int lfd = Listen(&port);
    int far = Connect(port);
    int near = Accept(lfd);
    Plat_Fd_Close(lfd);
    *var = comm ? Channel_Add_Handle(near) : Channel_Add_Socket(near);
    return far;
}

int Open_Role_Small_Buffers(Channel* var, int send_timeout_ms) {
    constexpr int Small_Buffer = 4096;
    uint16_t port = 0;
    int lfd = Listen(&port);
    int far = Plat_Tcp_Socket();
    uint32_t lo = 0;
    Plat_Ipv4_Parse("127.0.0.1", &lo);
    Plat_Socket_Option(far, SOCK_OPT_RCVBUF, Small_Buffer);
    if (Plat_Socket_Connect(far, lo, port) != 0) {
        Plat_Fd_Close(far);
        far = -1;
    }
    int near = Accept(lfd);
    Plat_Fd_Close(lfd);
    Plat_Socket_Option(near, SOCK_OPT_SNDBUF, Small_Buffer);
    Plat_Socket_Option(near, SOCK_OPT_SNDTIMEO, send_timeout_ms);
    *var = Channel_Add_Socket(near);
    return far;
}

std::string Drain(int fd, int ms, bool* closed) {
    std::string all;
    *closed = false;
    char buf[65536];
    while (Readable(fd, ms)) {
        int n = Plat_Socket_Recv(fd, buf, sizeof buf);
        if (n <= 0) {
            *closed = true;
            break;
        }
        all.append(buf, static_cast<size_t>(n));
    }
    return all;
}

}  // namespace net_peer
