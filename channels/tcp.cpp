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
#include "shell/gateway_choice.h"

Text<15> Tcp_Listen_Bind_Ip = "0.0.0.0";
bool Pmg_Next_Server = false;
int32_t Pmg_Refusal_Count = 0;
bool Pmg_Connect_Forwarded = false;

namespace {

constexpr int Listen_Backlog = 2;
// A connect waits at most this long whatever timeout_connect says.
constexpr int Connect_Wait_Max_Sec = 3600;

// A variable without a role is named by the role of the channel it holds.
const char* Role_Tag(const Channel_Role* role, const Channel* var) {
    if (role != nullptr) return role->tag;
    return var != nullptr ? Channel_Tag(*var) : "???";
}

const char* Var_Tag(const Channel* var) { return Role_Tag(Channel_Role_Of_Var(var), var); }

// Whether the role is of one of the kinds and its log level lets the line
// through.
bool Role_Logs(const Channel_Role* role, uint8_t kinds) {
    return role != nullptr && (role->kinds & kinds) != 0 && Channel_Role_Logs(*role);
}

bool Var_Logs(const Channel* var, uint8_t kinds) { return Role_Logs(Channel_Role_Of_Var(var), kinds); }

// Whether a role of one of the kinds holds ch and logs (two variables may
// hold one channel).
bool Channel_Logs(Channel ch, uint8_t kinds) {
    for (const Channel_Role& role : Channel_Roles)
        if ((role.kinds & kinds) != 0 && *role.var == ch && Channel_Role_Logs(role)) return true;
    return false;
}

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

// The current server index, kept on a usable server when there is one (a
// server without a port is not configured); else inside the configured ones.
int Pmg_Index() {
    int limit = Pmg_Server_Count > 0 ? Pmg_Server_Count : 1;
    if (limit > Pmg_Server_Max) limit = Pmg_Server_Max;
    if (Pmg_Server_Index < 0 || Pmg_Server_Index >= limit) Pmg_Server_Index = 0;
    if (!Pmg_Server_Usable(Pmg_Server_Index)) {
        const int usable = Pmg_Usable_After(Pmg_Server_Index);
        if (usable >= 0) Pmg_Server_Index = usable;
    }
    return Pmg_Server_Index;
}

void Pmg_Advance() {
    const int next = Pmg_Usable_After(Pmg_Index());
    Pmg_Server_Index = next >= 0 ? next : 0;
}

// The servers a failover can turn to: at least the one tried.
int Pmg_Tryable_Count() {
    const int usable = Pmg_Usable_Count();
    return usable > 0 ? usable : 1;
}

// After a failure the gateway moves on to its next server, closing the
// connection to the failed one.
void Pmg_Move_On_If_Asked() {
    if (!Pmg_Next_Server) return;
    if (Pmg_Link != 0) Pmg_Close();
    Pmg_Advance();
    const int i = Pmg_Server_Index;
    const unsigned port = Pmg_Port(i);
    if constexpr (Is_Legacy)
        Channel_Log("PMG", "--", "Next server %d, IP=%s:%u\n", i, Pmg_Addr(i), port);
    else
        Channel_Log("PMG", "--", "NEXT SERVER #%d IP=%s:%u\n", i, Pmg_Addr(i), port);
    Pmg_Next_Server = false;
}

void Ip_Text(const Ipv4_Sockaddr& sa, char* out, size_t cap) { Plat_Ipv4_Text(sa.addr_be, out, cap); }

Channel Legacy_Tcp_Listen(Channel* var, uint16_t port, const char* host, int timeout) {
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

Channel Legacy_Tcp_Accept(Channel listener, Channel* var, Ipv4_Sockaddr* peer, Text<19>* filter,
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
    if constexpr (Is_Legacy) return Legacy_Tcp_Listen(var, port, host, timeout);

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
    if (Var_Logs(var, ROLE_LISTENER))
        Channel_Log(tag, "--", "Listen: %u%s (%d)\n", static_cast<unsigned>(port), line.c_str(), ch);
    return ch;
}

int Tcp_Close_Listen(Channel* var) {
    if (var == nullptr || *var == 0) return 0;
    Channel ch = *var;
    if (Channel_Logs(ch, ROLE_LISTENER)) Channel_Log(Channel_Tag(ch), "==", "Close (%d)\n", ch);
    return Channel_Close(var);
}

int Tcp_Close_Accepted(Channel* var, Ipv4_Sockaddr* peer) {
    if (var == nullptr || *var == 0) return 0;
    Channel ch = *var;
    if (Channel_Logs(ch, ROLE_LISTENER | ROLE_ACCEPTED))
        Channel_Log(Channel_Tag(ch), "==", "Close (%d)\n", ch);
    int rc = Channel_Close(var);
    if (peer != nullptr) memset(peer, 0, sizeof *peer);
    return rc;
}

Channel Tcp_Accept(Channel listener, Channel* var, Ipv4_Sockaddr* peer, Text<19>* filter, bool reopen) {
    if constexpr (Is_Legacy) return Legacy_Tcp_Accept(listener, var, peer, filter, reopen);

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
        // A listener without a role counts as the terminal's.
        const Channel_Role* lrole = Channel_Role_Of(listener);
        const bool pos = lrole != nullptr && lrole->log == CHANNEL_LOG_POS;
        if ((pos ? Pos_Log_Level : Eft_Log_Level) >= 0) {
            Log_Printf("\n");
            Channel_Log(ltag, "==", "CONNECT FROM IP:%s%s (s=%d)\n", ip, pos ? " TO AN OPEN TRANSACTION" : "", fd);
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
    if (Var_Logs(var, ROLE_ACCEPTED))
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

bool Tcp_Peer_Closed(Channel ch) {
    if (Channel_Type_Of(ch) != SOCKET || Channel_Buffered(ch) > 0) return false;
    return Plat_Socket_Peer_Closed(Channel_Socket(ch));
}

// ------------------------------------------------------------------ clients

namespace {

// One connect as it goes through its steps: its tag and target, the rest of
// its log line, the socket until a channel slot owns it, and the channel open
// at the end. A step that fails says so in the line and the later steps do
// nothing.
struct Connect_Try {
    const char* tag = "???";
    const char* addr = "";
    uint16_t port = 0;
    uint32_t ip = 0;
    Text<512> text;
    int fd = -1;
    Channel channel = 0;
    bool failed = false;

    void Fail(const char* what) {
        text.append(what);
        failed = true;
    }
};

// The gateway connects to its current server whatever address it is given.
Connect_Try Connect_Begin(const Channel_Role* role, const Channel* var, const char* addr, uint16_t port) {
    Connect_Try t;
    t.tag = Role_Tag(role, var);
    t.addr = addr != nullptr ? addr : "";
    t.port = port;
    if (role != nullptr && role->gateway) {
        t.addr = Pmg_Addr(Pmg_Index());
        t.port = Pmg_Port(Pmg_Index());
    }
    return t;
}

bool Connect_Already_Open(Connect_Try& t, const Channel* var) {
    if (!Channel_Valid(*var)) return false;
    t.text.append(", client is opened");
    t.channel = *var;
    return true;
}

// Dotted IPv4 addresses only; names are not resolved.
bool Connect_Address_Ok(Connect_Try& t) {
    if (t.addr[0] == '\0')
        t.Fail(", EMPTY IP ADDR");
    else if (t.port == 0)
        t.Fail(", EMPTY IP PORT");
    else if (!Plat_Ipv4_Parse(t.addr, &t.ip))
        t.Fail(", INVALID IP ADDR");
    return !t.failed;
}

// A failed option is noted in the line; the connect goes on without it.
void Connect_Options(Connect_Try& t, int timeout_ms) {
    if (Plat_Socket_Option(t.fd, SOCK_OPT_RCVTIMEO, timeout_ms) != 0)
        t.text.append_format(", SO_RCVTIMEO=%d %s", timeout_ms, Wsa_Error_Text());
    if (Plat_Socket_Option(t.fd, SOCK_OPT_SNDTIMEO, timeout_ms) != 0)
        t.text.append_format(", SO_SNDTIMEO=%d %s", timeout_ms, Wsa_Error_Text());
    if (Plat_Socket_Option(t.fd, SOCK_OPT_REUSEADDR, 1) != 0)
        t.text.append_format(", REUSEADDR = %d, %s", 1, Wsa_Error_Text());
    if (Plat_Socket_Option(t.fd, SOCK_OPT_KEEPALIVE, 1) != 0)
        t.text.append_format(", SO_KEEPALIVE = %d, %s", 1, Wsa_Error_Text());
    // Small request/answer frames: Nagle with delayed acknowledgement would
    // hold back-to-back frames for tens of milliseconds.
    if (Plat_Socket_Option(t.fd, SOCK_OPT_NODELAY, 1) != 0)
        t.text.append_format(", TCP_NODELAY = %d, %s", 1, Wsa_Error_Text());
}

// Unless the channel is open already: checks the address, then makes the
// socket with its options. True when the connect itself is to run.
bool Connect_Start(Connect_Try& t, const Channel* var, int timeout_ms) {
    Plat_Set_Last_Error(0);
    if (Connect_Already_Open(t, var) || !Connect_Address_Ok(t)) return false;
    t.fd = Plat_Tcp_Socket();
    if (t.fd < 0) {
        t.Fail(" SOCKET");
        return false;
    }
    Connect_Options(t, timeout_ms);
    return true;
}

void Connect_Error(Connect_Try& t) {
    t.text.append_format(", CONNECT - %s", Wsa_Error_Text());
    t.failed = true;
}

// Waits for a connect under way, at most timeout_connect seconds.
void Connect_Wait(Connect_Try& t) {
    int secs = timeout_connect;
    if (secs < 0) secs = 0;
    if (secs > Connect_Wait_Max_Sec) secs = Connect_Wait_Max_Sec;
    Plat_Poll_Fd p{t.fd, PLAT_POLL_OUT, 0};
    int pr = Plat_Poll(&p, 1, secs * 1000);
    if (pr < 0) {
        Connect_Error(t);
        return;
    }
    if (pr == 0) {
        t.text.append_format(", SELECT TIMEOUT (%ld sec)", static_cast<long>(timeout_connect));
        t.failed = true;
        return;
    }
    // Linux reports a refused connect as writable too: only SO_ERROR 0 means
    // connected.
    uint32_t so = Plat_Socket_Error(t.fd);
    if (so == 0 && (p.got & PLAT_POLL_OUT) != 0) return;
    t.Fail(", CONNECTION ERROR");
    if (so != 0) {
        Plat_Set_Last_Error(so);
        t.text.append_format(" - %s", Wsa_Error_Text());
    }
}

// The connect runs non-blocking so that its wait is bounded; the connected
// socket is blocking again.
void Connect_Nonblocking(Connect_Try& t) {
    if (Plat_Socket_Nonblocking(t.fd, true) != 0) {
        t.Fail(" FIOBIO=1");
        return;
    }
    uint32_t rc = Plat_Socket_Connect(t.fd, t.ip, t.port);
    if (rc == WSA_EWOULDBLOCK)
        Connect_Wait(t);
    else if (rc != 0)
        Connect_Error(t);
    if (!t.failed && Plat_Socket_Nonblocking(t.fd, false) != 0) t.text.append(", FIOBIO=0");
}

void Legacy_Connect_Blocking(Connect_Try& t) {
    if (Plat_Socket_Connect(t.fd, t.ip, t.port) != 0) Connect_Error(t);
}

void Connect_Register(Connect_Try& t, Channel* var) {
    if (t.failed) return;
    Channel ch = Channel_Add_Socket(t.fd);
    if (ch == 0) {
        t.Fail(", NO FREE CHANNEL");
        return;
    }
    *var = ch;
    t.channel = ch;
    t.fd = -1;  // the slot owns it now
}

void Connect_Tls(Connect_Try& t, const Channel_Role* role, Channel* var) {
    if (t.failed || role == nullptr || !role->tls || !Pmg_Tls_On() || Tls_Connect() == 1) return;
    t.text.append_format(" %s ERROR", "SSL");
    Channel_Close(var);
    t.channel = 0;
    t.failed = true;
}

void Connect_Log(const Connect_Try& t, const char* opened) {
    if (t.failed)
        Channel_Log(t.tag, "--", "OPEN ERROR%s\n", t.text.c_str());
    else
        Channel_Log(t.tag, "==", "%s%s (%d)\n", opened, t.text.c_str(), t.channel);
}

// A failed connect leaves no socket open and the variable 0.
Channel Connect_Finish(Connect_Try& t, Channel* var) {
    if (!t.failed) return t.channel;
    if (t.fd >= 0) Plat_Fd_Close(t.fd);
    *var = 0;
    return 0;
}

// The console program connects blocking, has no TLS, leaves the server
// rotation to Pmg_Open and writes the Open line only under the role's log.
Channel Legacy_Tcp_Connect(Channel* var, const Channel_Role* role, const char* addr, uint16_t port,
                           int timeout_ms) {
    Connect_Try t = Connect_Begin(role, var, addr, port);
    if (Connect_Start(t, var, timeout_ms)) {
        Legacy_Connect_Blocking(t);
        Connect_Register(t, var);
    }
    const bool logs = Role_Logs(role, ROLE_CLIENT);
    if (logs && role->names_address) t.text.append_format(", %s:%u", t.addr, static_cast<unsigned>(t.port));
    if (t.failed || logs) Connect_Log(t, "Open");
    return Connect_Finish(t, var);
}

}  // namespace

Channel Tcp_Connect(Channel* var, const char* addr, uint16_t port, int timeout_ms) {
    const Channel_Role* role = Channel_Role_Of_Var(var);
    if constexpr (Is_Legacy) return Legacy_Tcp_Connect(var, role, addr, port, timeout_ms);

    if (role != nullptr && role->gateway) Pmg_Move_On_If_Asked();
    Connect_Try t = Connect_Begin(role, var, addr, port);
    if (Connect_Start(t, var, timeout_ms)) {
        Connect_Nonblocking(t);
        Connect_Register(t, var);
        Connect_Tls(t, role, var);
    }
    if (Role_Logs(role, ROLE_CLIENT) && role->names_address) {
        if (role->gateway && Pmg_Server_Count > 1) t.text.append_format(" #%d", Pmg_Server_Index);
        t.text.append_format(" IP=%s:%u", t.addr, static_cast<unsigned>(t.port));
    }
    Connect_Log(t, "Opened");
    return Connect_Finish(t, var);
}

int Tcp_Close_Client(Channel* var) {
    if (var == nullptr || *var == 0) return 0;
    Channel ch = *var;
    const Channel_Role* role = Channel_Role_Of_Var(var);
    if (Role_Logs(role, ROLE_CLIENT)) Channel_Log(role->tag, "==", "Close (%d)\n", ch);
    return Channel_Close(var);
}

// ------------------------------------------------------------------ gateway

namespace {

// The console program tries every configured server in turn within one open.
Channel Legacy_Pmg_Open() {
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
        Pmg_Move_On_If_Asked();
        if (Tcp_Connect(&Pmg_Link, "", 0, tmt_pmg_rw) != 0) return Pmg_Link;
        Pmg_Next_Server = true;
    }
    return 0;
}

}  // namespace

Channel Pmg_Open() {
    if (Eft_Com == 0) {
        Channel_Log("PMG", "--", "%s\n", "ERROR COMMAND");
        return 0;
    }
    if constexpr (Is_Legacy) return Legacy_Pmg_Open();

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
    const int attempts = Pmg_Tryable_Count();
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
        if (attempts > 1) Pmg_Next_Server = true;
        if (pmg_auto_nak > 1 && Pmg_Server_Index == 0) ++Pmg_Refusal_Count;
        if (attempts <= 1) return 0;
    }
    return 0;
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
