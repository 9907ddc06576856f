#include "tests/channels/net_peer.h"

#include "platform/net.h"

namespace net_peer {

int Listen(uint16_t* port, int backlog) {
    int fd = Plat_Tcp_Socket();
    uint32_t lo = 0;
    Plat_Ipv4_Parse("127.0.0.1", &lo);
    if (fd < 0 || Plat_Socket_Bind(fd, lo, 0) != 0 || Plat_Socket_Listen(fd, backlog) != 0) return -1;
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

uint16_t Closed_Port() {
    int fd = Plat_Tcp_Socket();
    uint32_t lo = 0;
    Plat_Ipv4_Parse("127.0.0.1", &lo);
    Plat_Socket_Bind(fd, lo, 0);
    uint16_t port = Plat_Socket_Local_Port(fd);
    Plat_Fd_Close(fd);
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

}  // namespace net_peer
