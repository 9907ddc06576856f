// TCP listeners and their accept policy, TCP clients, and the gateway
// connection with failover and the refusal phase.
#include "channels/tcp.h"

#include <cstdio>
#include <cstring>

#include "platform/error_text.h"
#include "channels/tls.h"
#include "legacy/variant.h"
#include "platform/errors.h"
#include "platform/net.h"
#include "shell/log.h"
#include "shell/settings.h"

Text<15> Tcp_Listen_Bind_Ip = "0.0.0.0";
bool Pmg_Next_Server = false;
int32_t Pmg_Refusal_Count = 0;
bool Pmg_Connect_Forwarded = false;

namespace {

constexpr int Listen_Backlog = 2;
// A connect waits at most this long whatever timeout_connect says.
constexpr int Connect_Wait_Max_Sec = 3600;

const char* Var_Tag(const Channel* var) {
    const char* tag = Channel_Var_Tag(var);
    if (strcmp(tag, "???") == 0 && var != nullptr) tag = Channel_Tag(*var);
    return tag;
}

bool Eft_Logs() { return Eft_Log_Level >= 0; }
bool Pos_Logs() { return Pos_Log_Level >= 0; }

// Gateway server i: the pmg_ keys, or the legacy program's remoteIP keys.
const char* Pmg_Addr(int i) {
    if (i < 0 || i >= Pmg_Server_Max) return "";
    if constexpr (Is_Legacy) return remoteIP[i].c_str();
    return pmg_addr[i].c_str();
}

uint16_t Pmg_Port(int i) {
    if (i < 0 || i >= Pmg_Server_Max) return 0;
    if constexpr (Is_Legacy) return remotePort[i];
    return pmg_port[i];
}

// The current server index, kept inside the configured servers.
int Pmg_Index() {
    int limit = Pmg_Server_Count > 0 ? Pmg_Server_Count : 1;
    if (limit > Pmg_Server_Max) limit = Pmg_Server_Max;
    if (Pmg_Server_Index < 0 || Pmg_Server_Index >= limit) Pmg_Server_Index = 0;
    return Pmg_Server_Index;
}

void Pmg_Advance() {
    int next = Pmg_Index() + 1;
    if (next >= Pmg_Server_Max || next >= Pmg_Server_Count) next = 0;
    Pmg_Server_Index = next;
}

void Ip_Text(const Ipv4_Sockaddr& sa, char* out, size_t cap) { Plat_Ipv4_Text(sa.addr_be, out, cap); }

Channel Tcp_Listen_Legacy(Channel* var, uint16_t port, const char* host, int timeout) {
    const char* tag = Var_Tag(var);
    Log_Printf("%s -- %s Server", Time_Stamp(), tag);
    if (Channel_Valid(*var)) {
        Log_Printf(" is opened (%d)\n", *var);
        return *var;
    }
    Plat_Set_Last_Error(0);
    uint32_t bind_addr = 0;
    int fd = Plat_Tcp_Socket();
    const char* step = nullptr;
    Text<128> host_step;
    if (fd < 0) {
        step = " - SOCKET";
    } else if (host != nullptr && host[0] != '\0' && !Plat_Ipv4_Parse(host, &bind_addr)) {
        host_step.format(" GETHOSTBYNAME Addr=%s", host);
        step = host_step.c_str();
    } else {
        Plat_Socket_Option(fd, SOCK_OPT_RCVTIMEO, timeout);
        Plat_Socket_Option(fd, SOCK_OPT_SNDTIMEO, timeout);
        Plat_Socket_Option(fd, SOCK_OPT_REUSEADDR, 1);
        Plat_Socket_Option(fd, SOCK_OPT_KEEPALIVE, 1);
        if (!Plat_Ipv4_Parse(Tcp_Listen_Bind_Ip.c_str(), &bind_addr)) bind_addr = 0;
        if (Plat_Socket_Bind(fd, bind_addr, port) != 0)
            step = " BIND";
        else if (Plat_Socket_Listen(fd, Listen_Backlog) != 0 || Plat_Socket_Nonblocking(fd, true) != 0)
            step = " LISTEN";
    }
    Channel ch = 0;
    if (step == nullptr) {
        ch = Channel_Add_Socket(fd);
        if (ch == 0) step = " LISTEN";
    }
    if (step != nullptr) {
        Log_Printf("%s", step);
        if (Plat_Last_Error() != 0) Log_Printf(" ERROR %s", Wsa_Error_Text());
        Log_Printf("\n");
        if (fd >= 0) Plat_Fd_Close(fd);
        return 0;
    }
    *var = ch;
    Log_Printf(" Listen:%u (%d)\n", static_cast<unsigned>(port), ch);
    return ch;
}

Channel Tcp_Accept_Legacy(Channel listener, Channel* var, Ipv4_Sockaddr* peer, Text<19>* filter,
                          bool reopen) {
    const char* tag = Channel_Tag(listener);
    Log_Printf("%s == %s", Time_Stamp(), tag);
    if (Channel_Valid(*var) && reopen) {
        Log_Printf(" Reconnect (%d)\n", *var);
        Tcp_Close_Accepted(var, peer);
        Log_Printf("%s == %s", Time_Stamp(), tag);
    }
    Ipv4_Sockaddr sa{};
    int fd = -1;
    if (Channel_Type_Of(listener) == SOCKET) {
        fd = Plat_Socket_Accept(Channel_Socket(listener), &sa);
    } else {
        Plat_Set_Last_Error(WSA_ENOTSOCK);
    }
    if (fd < 0) {
        Log_Printf(" ACCEPT - %s", Wsa_Error_Text());
        Log_Printf(" (%d)\n", listener);
        return 0;
    }
    if (Channel_Valid(*var)) {
        // Still open (no reopen asked): the open connection must not be lost.
        Plat_Fd_Close(fd);
        Log_Printf(" CLOSE (s=%d)\n", fd);
        return 0;
    }
    Channel ch = Channel_Add_Socket(fd);
    if (ch == 0) {
        Plat_Fd_Close(fd);
        Log_Printf(" ACCEPT - NO FREE CHANNEL (%d)\n", listener);
        return 0;
    }
    char ip[20];
    Ip_Text(sa, ip, sizeof ip);
    filter->set(ip);
    *peer = sa;
    *var = ch;
    Log_Printf(" Client Connected IP=%s (%d)\n", ip, ch);
    return ch;
}

}  // namespace

// ---------------------------------------------------------------- listeners

Channel Tcp_Listen(Channel* var, uint16_t port, const char* host, const int* timeout_ms) {
    int timeout = timeout_ms != nullptr ? *timeout_ms : 0;
    if constexpr (Is_Legacy) return Tcp_Listen_Legacy(var, port, host, timeout);

    const char* tag = Var_Tag(var);
    Text<256> line;
    Text<128> err;
    Channel ch = 0;
    int fd = -1;
    Plat_Set_Last_Error(0);
    if (Channel_Valid(*var)) {
        line.append(" - opened");
        ch = *var;
    } else {
        uint32_t host_addr = 0;
        uint32_t bind_addr = 0;
        fd = Plat_Tcp_Socket();
        if (fd < 0) {
            err.set("SOCKET");
        } else if (host != nullptr && host[0] != '\0' && !Plat_Ipv4_Parse(host, &host_addr)) {
            err.format("GETHOSTBYNAME ADDR=%s", host);
        } else {
            if (Plat_Socket_Option(fd, SOCK_OPT_RCVTIMEO, timeout) != 0)
                line.append_format(" SO_RCVTIMEO=%d", timeout);
            if (Plat_Socket_Option(fd, SOCK_OPT_SNDTIMEO, timeout) != 0)
                line.append_format(" SO_SNDTIMEO=%d", timeout);
            if (Plat_Socket_Option(fd, SOCK_OPT_REUSEADDR, 1) != 0) line.append_format(" SO_REUSEADDR=%d", 1);
            if (Plat_Socket_Option(fd, SOCK_OPT_KEEPALIVE, 1) != 0) line.append_format(" SO_KEEPALIVE=%d", 1);
            if (!Plat_Ipv4_Parse(Tcp_Listen_Bind_Ip.c_str(), &bind_addr)) bind_addr = 0;
            if (Plat_Socket_Bind(fd, bind_addr, port) != 0)
                err.set("BIND");
            else if (Plat_Socket_Listen(fd, Listen_Backlog) != 0)
                err.set("LISTEN");
            else if (Plat_Socket_Nonblocking(fd, true) != 0)
                // The wait may report a connection that is gone before the
                // accept: a blocking listener would then stop the program.
                err.set("FIONBIO=1");
        }
        if (err.empty()) {
            ch = Channel_Add_Socket(fd);
            if (ch == 0) {
                Plat_Set_Last_Error(0);
                err.set("NO FREE CHANNEL");
            } else {
                *var = ch;
            }
        }
    }
    if (!err.empty()) {
        Text<512> text;
        text.format("%s%s PORT:%u", err.c_str(), line.c_str(), static_cast<unsigned>(port));
        if (Plat_Last_Error() != 0) text.append_format(" - ERROR %s", Wsa_Error_Text());
        Channel_Log(tag, "--", "%s\n", text.c_str());
        if (fd >= 0) Plat_Fd_Close(fd);
        return 0;
    }
    if ((var == &Eft_Listen && Eft_Logs()) || (var == &Pos_Listen && Pos_Logs()))
        Channel_Log(tag, "--", "Listen: %u%s (%d)\n", static_cast<unsigned>(port), line.c_str(), ch);
    return ch;
}

int Tcp_Close_Listen(Channel* var) {
    if (var == nullptr || *var == 0) return 0;
    Channel ch = *var;
    if ((ch == Eft_Listen && Eft_Logs()) || (ch == Pos_Listen && Pos_Logs()))
        Channel_Log(Channel_Tag(ch), "==", "Close (%d)\n", ch);
    return Channel_Close(var);
}

int Tcp_Close_Accepted(Channel* var, Ipv4_Sockaddr* peer) {
    if (var == nullptr || *var == 0) return 0;
    Channel ch = *var;
    if (((ch == Eft_Listen || ch == Eft_Link) && Eft_Logs()) ||
        ((ch == Pos_Listen || ch == Pos_Main) && Pos_Logs()))
        Channel_Log(Channel_Tag(ch), "==", "Close (%d)\n", ch);
    int rc = Channel_Close(var);
    if (peer != nullptr) memset(peer, 0, sizeof *peer);
    return rc;
}

Channel Tcp_Accept(Channel listener, Channel* var, Ipv4_Sockaddr* peer, Text<19>* filter, bool reopen) {
    if constexpr (Is_Legacy) return Tcp_Accept_Legacy(listener, var, peer, filter, reopen);

    const char* ltag = Channel_Tag(listener);
    Ipv4_Sockaddr sa{};  // 0.0.0.0 until accept fills it
    int fd = -1;
    if (Channel_Type_Of(listener) == SOCKET) {
        fd = Plat_Socket_Accept(Channel_Socket(listener), &sa);
    } else {
        Plat_Set_Last_Error(WSA_ENOTSOCK);
    }
    char ip[20];
    Ip_Text(sa, ip, sizeof ip);
    if (fd < 0) {
        Text<160> text;
        text.format("ACCEPT FROM IP:%s", ip);
        if (Plat_Last_Error() != 0) text.append_format(" - ERROR %s", Wsa_Error_Text());
        Log_Printf("\n");
        Channel_Log(ltag, "==", "%s\n\n", text.c_str());
        return 0;
    }

    if (Channel_Valid(*var)) {
        if (listener == Pos_Listen) {
            if (Pos_Logs()) {
                Log_Printf("\n");
                Channel_Log(ltag, "==", "CONNECT FROM IP:%s TO AN OPEN TRANSACTION (s=%d)\n", ip, fd);
            }
        } else if (Eft_Logs()) {
            Log_Printf("\n");
            Channel_Log(ltag, "==", "CONNECT FROM IP:%s (s=%d)\n", ip, fd);
        }
        if (reopen && !filter->empty() && *filter == ip) {
            int old = Channel_Socket(*var);
            if (Channel_Replace_Socket(*var, fd) != 0) {
                *peer = sa;
                if (Pos_Logs()) Channel_Log(ltag, "==", "RESET (s=%d->%d)\n", old, fd);
                uint32_t rc = old >= 0 ? Plat_Fd_Close(old) : 0;
                if (Pos_Logs())
                    Channel_Log(ltag, "==", "CLOSE%s ORIGINAL (s=%d)\n\n", rc != 0 ? " ERROR" : "", old);
                return *var;
            }
        }
        uint32_t rc = Plat_Fd_Close(fd);
        if (Pos_Logs()) Channel_Log(ltag, "==", "CLOSE%s (s=%d)\n\n", rc != 0 ? " ERROR" : "", fd);
        return 0;
    }

    const char* vtag = Var_Tag(var);
    if (!filter->empty() && !(*filter == ip)) {
        Channel_Log(vtag, "==", "ACCEPT - UNKNOWN IP ADDRESS %s/%s\n", ip, filter->c_str());
        Plat_Fd_Close(fd);
        Channel_Log(vtag, "==", "CLOSE\n\n");
        return 0;
    }
    Channel ch = Channel_Add_Socket(fd);
    if (ch == 0) {
        Plat_Fd_Close(fd);
        return 0;
    }
    filter->set(ip);
    *peer = sa;
    *var = ch;
    if ((var == &Eft_Link && Eft_Logs()) || (var == &Pos_Main && Pos_Logs()))
        Channel_Log(vtag, "==", "Accept: %s (%d)\n", ip, ch);
    return ch;
}

Channel Channel_Accept(Channel listener, Ipv4_Sockaddr* addr, int* len) {
    if (Channel_Type_Of(listener) != SOCKET) {
        Plat_Set_Last_Error(WSA_ENOTSOCK);
        return -1;
    }
    Ipv4_Sockaddr sa{};
    int fd = Plat_Socket_Accept(Channel_Socket(listener), &sa);
    if (fd < 0) return -1;
    Channel ch = Channel_Add_Socket(fd);
    if (ch == 0) {
        Plat_Fd_Close(fd);
        return 0;
    }
    if (addr != nullptr && len != nullptr) {
        int room = *len < static_cast<int>(sizeof sa) ? *len : static_cast<int>(sizeof sa);
        if (room > 0) memcpy(addr, &sa, static_cast<size_t>(room));
        *len = static_cast<int>(sizeof sa);
    }
    return ch;
}

// ------------------------------------------------------------------ clients

Channel Tcp_Connect(Channel* var, const char* addr, uint16_t port, int timeout_ms) {
    const bool pmg = var == &Pmg_Link;
    if constexpr (!Is_Legacy) {
        if (pmg && Pmg_Next_Server) {
            if (Pmg_Link != 0) Pmg_Close();
            Pmg_Advance();
            Channel_Log("PMG", "--", "NEXT SERVER #%d IP=%s:%u\n", Pmg_Server_Index, Pmg_Addr(Pmg_Server_Index),
                        static_cast<unsigned>(Pmg_Port(Pmg_Server_Index)));
            Pmg_Next_Server = false;
        }
    }
    if (pmg) {
        addr = Pmg_Addr(Pmg_Index());
        port = Pmg_Port(Pmg_Index());
    }
    if (addr == nullptr) addr = "";
    const char* tag = Var_Tag(var);
    Text<512> text;
    Channel result = 0;
    int fd = -1;
    bool failed = false;
    Plat_Set_Last_Error(0);

    if (Channel_Valid(*var)) {
        text.append(", client is opened");
        result = *var;
    } else {
        uint32_t ip = 0;
        if (addr[0] == '\0') {
            text.append(", EMPTY IP ADDR");
            failed = true;
        } else if (port == 0) {
            text.append(", EMPTY IP PORT");
            failed = true;
        } else if (!Plat_Ipv4_Parse(addr, &ip)) {
            // Dotted IPv4 addresses only; names are not resolved.
            text.append(", INVALID IP ADDR");
            failed = true;
        } else if ((fd = Plat_Tcp_Socket()) < 0) {
            text.append(" SOCKET");
            failed = true;
        } else {
            if (Plat_Socket_Option(fd, SOCK_OPT_RCVTIMEO, timeout_ms) != 0)
                text.append_format(", SO_RCVTIMEO=%d %s", timeout_ms, Wsa_Error_Text());
            if (Plat_Socket_Option(fd, SOCK_OPT_SNDTIMEO, timeout_ms) != 0)
                text.append_format(", SO_SNDTIMEO=%d %s", timeout_ms, Wsa_Error_Text());
            if (Plat_Socket_Option(fd, SOCK_OPT_REUSEADDR, 1) != 0)
                text.append_format(", REUSEADDR = %d, %s", 1, Wsa_Error_Text());
            if (Plat_Socket_Option(fd, SOCK_OPT_KEEPALIVE, 1) != 0)
                text.append_format(", SO_KEEPALIVE = %d, %s", 1, Wsa_Error_Text());
            // Small request/answer frames: Nagle with delayed acknowledgement
            // would hold back-to-back frames for tens of milliseconds.
            if (Plat_Socket_Option(fd, SOCK_OPT_NODELAY, 1) != 0)
                text.append_format(", TCP_NODELAY = %d, %s", 1, Wsa_Error_Text());
            if constexpr (Is_Legacy) {
                uint32_t rc = Plat_Socket_Connect(fd, ip, port);
                if (rc != 0) {
                    text.append_format(", CONNECT - %s", Wsa_Error_Text());
                    failed = true;
                }
            } else {
                if (Plat_Socket_Nonblocking(fd, true) != 0) {
                    text.append(" FIOBIO=1");
                    failed = true;
                } else {
                    uint32_t rc = Plat_Socket_Connect(fd, ip, port);
                    if (rc == WSA_EWOULDBLOCK) {
                        int secs = timeout_connect;
                        if (secs < 0) secs = 0;
                        if (secs > Connect_Wait_Max_Sec) secs = Connect_Wait_Max_Sec;
                        Plat_Poll_Fd p{fd, PLAT_POLL_OUT, 0};
                        int pr = Plat_Poll(&p, 1, secs * 1000);
                        if (pr < 0) {
                            text.append_format(", CONNECT - %s", Wsa_Error_Text());
                            failed = true;
                        } else if (pr == 0) {
                            text.append_format(", SELECT TIMEOUT (%ld sec)", static_cast<long>(timeout_connect));
                            failed = true;
                        } else {
                            // Linux reports a refused connect as writable too:
                            // only SO_ERROR 0 means connected.
                            uint32_t so = Plat_Socket_Error(fd);
                            if (so != 0 || (p.got & PLAT_POLL_OUT) == 0) {
                                text.append(", CONNECTION ERROR");
                                if (so != 0) {
                                    Plat_Set_Last_Error(so);
                                    text.append_format(" - %s", Wsa_Error_Text());
                                }
                                failed = true;
                            }
                        }
                    } else if (rc != 0) {
                        text.append_format(", CONNECT - %s", Wsa_Error_Text());
                        failed = true;
                    }
                    if (!failed && Plat_Socket_Nonblocking(fd, false) != 0) text.append(", FIOBIO=0");
                }
            }
            if (!failed) {
                Channel ch = Channel_Add_Socket(fd);
                if (ch == 0) {
                    text.append(", NO FREE CHANNEL");
                    failed = true;
                } else {
                    *var = ch;
                    result = ch;
                    fd = -1;  // the slot owns it now
                    if constexpr (!Is_Legacy) {
                        if (pmg && Pmg_Tls_On() && Tls_Connect() != 1) {
                            text.append_format(" %s ERROR", "SSL");
                            Channel_Close(var);
                            result = 0;
                            failed = true;
                        }
                    }
                }
            }
        }
    }

    if constexpr (Is_Legacy) {
        if ((pmg || var == &Eft_Link || var == &Eft_Client) && Eft_Logs())
            text.append_format(", %s:%u", addr, static_cast<unsigned>(port));
        if (failed) {
            Channel_Log(tag, "--", "OPEN ERROR%s\n", text.c_str());
        } else if (((pmg || var == &Eft_Link || var == &Eft_Client) && Eft_Logs()) ||
                   (var == &Pos_Device_A && Pos_Logs())) {
            Channel_Log(tag, "==", "Open%s (%d)\n", text.c_str(), result);
        }
    } else {
        if (pmg && Eft_Logs()) {
            if (Pmg_Server_Count > 1) text.append_format(" #%d", Pmg_Server_Index);
            text.append_format(" IP=%s:%u", addr, static_cast<unsigned>(port));
        } else if ((var == &Eft_Link || var == &Eft_Client) && Eft_Logs()) {
            text.append_format(" IP=%s:%u", addr, static_cast<unsigned>(port));
        }
        if (failed)
            Channel_Log(tag, "--", "OPEN ERROR%s\n", text.c_str());
        else
            Channel_Log(tag, "==", "Opened%s (%d)\n", text.c_str(), result);
    }
    if (failed) {
        if (fd >= 0) Plat_Fd_Close(fd);
        if (!Channel_Valid(result)) *var = 0;
        return 0;
    }
    return result;
}

int Tcp_Close_Client(Channel* var) {
    if (var == nullptr || *var == 0) return 0;
    Channel ch = *var;
    if (((var == &Eft_Link || var == &Eft_Client || var == &Pmg_Link) && Eft_Logs()) ||
        (var == &Pos_Device_A && Pos_Logs()))
        Channel_Log(Var_Tag(var), "==", "Close (%d)\n", ch);
    int rc = Channel_Close(var);
    if (var == &Pmg_Link) Pmg_Connect_Forwarded = false;
    return rc;
}

// ------------------------------------------------------------------ gateway

Channel Pmg_Open() {
    if (Eft_Com == 0) {
        Channel_Log("PMG", "--", "%s\n", "ERROR COMMAND");
        return 0;
    }
    if constexpr (Is_Legacy) {
        if (Pmg_Server_Count <= 0) {
            Channel_Log("PMG", "--", "%s\n", "NO SPECIFICATION IP ADDRESSES");
            return 0;
        }
        if (Pmg_Link != 0 && !Pmg_Next_Server) return Pmg_Link;
        if (Pmg_Addr(Pmg_Index())[0] == '\0') {
            Channel_Log("PMG", "--", "EMPTY IP ADDRESSES: remoteIP_%d\n", Pmg_Index());
            return 0;
        }
        for (int attempt = 0; attempt < Pmg_Server_Count; ++attempt) {
            if (Pmg_Next_Server) {
                if (Pmg_Link != 0) Pmg_Close();
                Pmg_Advance();
                Channel_Log("PMG", "--", "Next server %d, IP=%s:%u\n", Pmg_Server_Index,
                            Pmg_Addr(Pmg_Server_Index), static_cast<unsigned>(Pmg_Port(Pmg_Server_Index)));
                Pmg_Next_Server = false;
            }
            if (Tcp_Connect(&Pmg_Link, "", 0, tmt_pmg_rw) != 0) return Pmg_Link;
            Pmg_Next_Server = true;
        }
        return 0;
    } else {
        if (Pmg_Link != 0 && !Pmg_Next_Server) return Pmg_Link;
        int idx = Pmg_Index();
        if (Pmg_Addr(idx)[0] == '\0') {
            Channel_Log("PMG", "--", "ERROR IP ADDRESSES: #%d\n", idx);
            return 0;
        }
        if (Pmg_Port(idx) == 0) {
            Channel_Log("PMG", "--", "ERROR IP PORT: #%d\n", idx);
            return 0;
        }
        int attempts = Pmg_Server_Count > 0 ? Pmg_Server_Count : 1;
        if (attempts > Pmg_Server_Max) attempts = Pmg_Server_Max;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            if (pmg_auto_nak > 1 && Pmg_Refusal_Count > 0) {
                ++Pmg_Refusal_Count;
                if (Pmg_Refusal_Count <= pmg_auto_nak) return 0;
                Pmg_Refusal_Count = 0;
            }
            if (Tcp_Connect(&Pmg_Link, "", 0, tmt_pmg_rw) != 0) {
                Pmg_Refusal_Count = 0;
                return Pmg_Link;
            }
            if (Pmg_Server_Count > 1) Pmg_Next_Server = true;
            if (pmg_auto_nak > 1 && Pmg_Server_Index == 0) ++Pmg_Refusal_Count;
            if (Pmg_Server_Count <= 1) return 0;
        }
        return 0;
    }
}

int Pmg_Close() {
    // An open gateway connection is closed whatever the state of the
    // terminal's port: left open, a dead gateway would keep the wait busy and
    // hold off log rotation and the automatic restart.
    if (Pmg_Link == 0) {
        Channel_Log("PMG", "--", "%s\n", Eft_Com == 0 ? "ERROR COMMAND" : "Client is not opened");
        return 0;
    }
    if (Pmg_Tls_On()) Tls_Close();
    return Tcp_Close_Client(&Pmg_Link);
}

void Tcp_Reset() {
    Tcp_Listen_Bind_Ip = "0.0.0.0";
    Pmg_Next_Server = false;
    Pmg_Refusal_Count = 0;
    Pmg_Connect_Forwarded = false;
}
