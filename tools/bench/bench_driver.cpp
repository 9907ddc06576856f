// The bench's traffic driver: the POS and a LAN terminal, or a serial
// terminal and a payment gateway, played in one process with plain system
// calls, so that what the bench measures is the program between them and not
// the driver. tools/bench/bench.py starts it and talks to it by lines:
//
//   bench_driver payments POS_PORT EFT_PORT   -> "ready"
//       pay N [PAUSE_US] -> "done N to_terminal_p50 to_terminal_p99 to_pos_p50 to_pos_p99"
//                   (microseconds; PAUSE_US: the terminal's pause between its ACK and the result)
//   bench_driver relay [CERT KEY]             -> "ready SLAVE_PATH GATEWAY_PORT"
//       connect  -> "connected" (a CONNECT went through and its ACK came back)
//       rounds N -> "done N per_frame_p50 per_frame_p99" (microseconds; a round is
//                   SRV_REQ to the gateway, SRV_RES back, the terminal's ACK)
//   bench_driver rtt N                        -> "done N p50 p99" (a 300-byte loopback round trip)
//   quit
//
// Frames: STX, type, length (16-bit little-endian), data, CRC-8/MAXIM-DOW over
// type, length and data, ETX. OPI messages: a 4-byte big-endian length, then the XML.
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint8_t STX = 0x02, ETX = 0x03, ACK = 0x06, NAK = 0x15, CONNECT = 0x43, SRV_REQ = 0x45,
                  SRV_RES = 0x47, TRN_RES = 0x63, TRN_REQ = 0x74;
constexpr int Wait_Ms = 10000;

[[noreturn]] void Die(const char* what) {
    fprintf(stderr, "bench_driver: %s\n", what);
    exit(1);
}

int64_t Now_Ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint8_t Crc8(const uint8_t* p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : crc >> 1;
    }
    return crc;
}

std::string Frame_Of(uint8_t type, const std::string& data = "") {
    std::string f(1, static_cast<char>(STX));
    f += static_cast<char>(type);
    f += static_cast<char>(data.size() & 0xFF);
    f += static_cast<char>(data.size() >> 8);
    f += data;
    f += static_cast<char>(Crc8(reinterpret_cast<const uint8_t*>(f.data()) + 1, f.size() - 1));
    f += static_cast<char>(ETX);
    return f;
}

// One end of a byte stream: a descriptor, or a TLS session over one.
struct End {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string in;  // bytes read and not yet taken

    bool Write(const std::string& bytes) {
        if (ssl != nullptr) return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) ==
                                   static_cast<int>(bytes.size());
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
        return true;
    }
    // Bytes a TLS session holds: plaintext, or records read ahead.
    bool Has_Pending() const { return ssl != nullptr && (SSL_pending(ssl) > 0 || SSL_has_pending(ssl) == 1); }
    // One read of what is there (after a wait said so).
    bool Read_Some() {
        char buf[65536];
        int r = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(read(fd, buf, sizeof buf));
        if (r <= 0) return false;
        in.append(buf, static_cast<size_t>(r));
        return true;
    }
    bool Wait(int ms) {
        if (!in.empty() || Has_Pending()) return true;
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }
    // A whole frame from what was read, if one is there. Bytes before an STX are dropped.
    bool Take_Frame(uint8_t* type, std::string* data) {
        size_t stx = in.find(static_cast<char>(STX));
        if (stx == std::string::npos) in.clear();
        else if (stx > 0) in.erase(0, stx);
        if (in.size() < 4) return false;
        size_t len = static_cast<uint8_t>(in[2]) | (static_cast<uint8_t>(in[3]) << 8);
        if (in.size() < len + 6) return false;
        *type = static_cast<uint8_t>(in[1]);
        *data = in.substr(4, len);
        in.erase(0, len + 6);
        return true;
    }
    // The next whole frame, waiting up to Wait_Ms for it.
    bool Next_Frame(uint8_t* type, std::string* data) {
        while (!Take_Frame(type, data))
            if (!Wait(Wait_Ms) || !Read_Some()) return false;
        return true;
    }
    // Exactly n bytes (OPI messages).
    bool Take(size_t n, std::string* out) {
        while (in.size() < n)
            if (!Wait(Wait_Ms) || !Read_Some()) return false;
        *out = in.substr(0, n);
        in.erase(0, n);
        return true;
    }
};

int Connect_To(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Die("connect");
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

int Listen_Any(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) Die("listen");
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

double Pct(std::vector<double> v, int p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t at = v.size() * static_cast<size_t>(p) / 100;
    return v[std::min(at, v.size() - 1)];
}

bool Command(char* line, size_t cap) {
    if (fgets(line, static_cast<int>(cap), stdin) == nullptr) return false;
    line[strcspn(line, "\n")] = '\0';
    return strcmp(line, "quit") != 0;
}

// ---------------------------------------------------------------- payments

// ESC-letter-value fields; the first of a letter wins.
bool Field(const std::string& data, char letter, std::string* value) {
    size_t at = 0;
    while ((at = data.find('\x1b', at)) != std::string::npos) {
        if (at + 1 < data.size() && data[at + 1] == letter) {
            size_t end = data.find('\x1b', at + 1);
            *value = data.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
            return true;
        }
        ++at;
    }
    return false;
}

std::string Opi_Request(int id) {
    char stamp[32];
    time_t t = time(nullptr);
    tm lt{};
    localtime_r(&t, &lt);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &lt);
    char xml[768];
    int n = snprintf(xml, sizeof xml,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CardServiceRequest RequestType=\"CardPayment\" "
                     "ApplicationSender=\"SIMPOS\" WorkstationID=\"1\" RequestID=\"%d\"><POSdata><POSTimeStamp>%s"
                     "</POSTimeStamp></POSdata><TotalAmount Currency=\"CZK\">12.50</TotalAmount>"
                     "</CardServiceRequest>",
                     id, stamp);
    std::string out(4, '\0');
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out + std::string(xml, static_cast<size_t>(n));
}

// The result of an approved payment, as the terminal simulator words it.
std::string Result_Text(const std::string& req, int number) {
    std::string code = "A", amount;
    Field(req, 'X', &code);
    char stamp[16];
    time_t t = time(nullptr);
    tm lt{};
    localtime_r(&t, &lt);
    strftime(stamp, sizeof stamp, "%y%m%d%H%M%S", &lt);
    std::string text = "\x1bX" + code + "\x1br000";
    if (Field(req, 'A', &amount)) text += "\x1b" "A" + amount;
    char rest[128];
    snprintf(rest, sizeof rest, "\x1bN%d\x1bs%06d\x1bP4*** **** **** 1234\x1bt%s\x1bKVISA", number, number, stamp);
    return text + rest;
}

int Payments(int pos_port, int eft_port) {
    End term;
    term.fd = Connect_To(eft_port);
    usleep(300 * 1000);  // the program accepts the terminal before the POS comes
    End pos;
    pos.fd = Connect_To(pos_port);
    printf("ready\n");
    fflush(stdout);
    char line[128];
    int number = 0;
    while (Command(line, sizeof line)) {
        int n = 0, pause_us = 0;
        if (sscanf(line, "pay %d %d", &n, &pause_us) < 1) Die("command");
        std::vector<double> to_term, to_pos;
        for (int i = 0; i < n; ++i, ++number) {
            std::string request = Opi_Request(number % 9999 + 1);
            int64_t t0 = Now_Ns();
            if (!pos.Write(request)) Die("POS write");
            if (!term.Wait(Wait_Ms)) Die("no TRN_REQ");
            to_term.push_back((Now_Ns() - t0) / 1000.0);
            uint8_t type = 0;
            std::string data;
            do {
                if (!term.Next_Frame(&type, &data)) Die("terminal read");
            } while (type != TRN_REQ);
            term.Write(Frame_Of(ACK));
            // A terminal answers a while after its ACK (the card is read in
            // between): with a pause the two frames do not arrive as one.
            if (pause_us > 0) usleep(static_cast<useconds_t>(pause_us));
            std::string result = Frame_Of(TRN_RES, Result_Text(data, number + 1));
            int64_t t1 = Now_Ns();
            term.Write(result);
            if (!pos.Wait(Wait_Ms)) Die("no answer");
            to_pos.push_back((Now_Ns() - t1) / 1000.0);
            std::string head, body;
            if (!pos.Take(4, &head)) Die("answer head");
            size_t len = (static_cast<uint8_t>(head[0]) << 24) | (static_cast<uint8_t>(head[1]) << 16) |
                         (static_cast<uint8_t>(head[2]) << 8) | static_cast<uint8_t>(head[3]);
            if (!pos.Take(len, &body)) Die("answer body");
            if (body.find("OverallResult=\"Success\"") == std::string::npos) {
                fprintf(stderr, "payment %d: %s\n", number, body.c_str());
                Die("payment failed");
            }
            if (!term.Next_Frame(&type, &data) || type != ACK) Die("no ACK of the result");
        }
        printf("done %d %.1f %.1f %.1f %.1f\n", n, Pct(to_term, 50), Pct(to_term, 99), Pct(to_pos, 50),
               Pct(to_pos, 99));
        fflush(stdout);
    }
    return 0;
}

// ---------------------------------------------------------------- relay

struct Gateway {
    int listener = -1;
    End conn;
    SSL_CTX* ctx = nullptr;

    void Accept() {
        conn.fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn.fd < 0) Die("accept");
        int on = 1;
        setsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (ctx == nullptr) return;
        conn.ssl = SSL_new(ctx);
        SSL_set_fd(conn.ssl, conn.fd);
        // Whole records in one read, as a gateway that reads in bulk does,
        // so that what two records cost the driver is not laid on the program.
        SSL_set_read_ahead(conn.ssl, 1);
        if (SSL_accept(conn.ssl) != 1) {
            ERR_print_errors_fp(stderr);
            Die("TLS accept");
        }
    }
    // Answers what came: SRV_REQ with SRV_RES, anything but ACK and NAK with ACK.
    void Serve() {
        if (!conn.Read_Some()) Die("gateway read");
        uint8_t type = 0;
        std::string data;
        while (conn.Take_Frame(&type, &data)) {
            if (type == SRV_REQ)
                conn.Write(Frame_Of(SRV_RES, "\x1bGOK" + data.substr(0, 16)));
            else if (type != ACK && type != NAK)
                conn.Write(Frame_Of(ACK));
        }
    }
};

// Serves the gateway until a frame of the type arrives at the terminal.
void Until_Terminal_Gets(Gateway& gw, End& term, uint8_t want) {
    for (;;) {
        uint8_t type = 0;
        std::string data;
        // Whole frames the terminal already holds first.
        while (term.Take_Frame(&type, &data))
            if (type == want) return;
        if (gw.conn.Has_Pending()) {
            gw.Serve();
            continue;
        }
        // The gateway's connection, or its listener until one came.
        pollfd p[2] = {{term.fd, POLLIN, 0}, {gw.conn.fd >= 0 ? gw.conn.fd : gw.listener, POLLIN, 0}};
        if (poll(p, 2, Wait_Ms) <= 0) Die("relay: nothing came");
        if (p[1].revents != 0) {
            if (gw.conn.fd < 0) gw.Accept();
            else gw.Serve();
        }
        if (p[0].revents != 0 && !term.Read_Some()) Die("terminal line");
    }
}

int Relay(const char* cert, const char* key) {
    Gateway gw;
    int port = 0;
    gw.listener = Listen_Any(&port);
    if (cert != nullptr) {
        gw.ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_security_level(gw.ctx, 0);
        SSL_CTX_set_cipher_list(gw.ctx, "DEFAULT:AES256-SHA:AES128-SHA:@SECLEVEL=0");
        SSL_CTX_set_min_proto_version(gw.ctx, TLS1_VERSION);
        if (SSL_CTX_use_certificate_file(gw.ctx, cert, SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(gw.ctx, key, SSL_FILETYPE_PEM) != 1)
            Die("certificate");
    }
    End term;
    int slave = -1;
    char name[128];
    if (openpty(&term.fd, &slave, name, nullptr, nullptr) != 0) Die("openpty");
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    tcgetattr(term.fd, &t);
    cfmakeraw(&t);
    tcsetattr(term.fd, TCSANOW, &t);
    printf("ready %s %d\n", name, port);
    fflush(stdout);
    char line[128];
    while (Command(line, sizeof line)) {
        int n = 0;
        if (strcmp(line, "connect") == 0) {
            if (!term.Write(Frame_Of(CONNECT))) Die("terminal write");
            Until_Terminal_Gets(gw, term, ACK);
            // The other end holds the line now: the driver's own slave end goes.
            if (slave >= 0) close(slave);
            slave = -1;
            printf("connected\n");
        } else if (sscanf(line, "rounds %d", &n) == 1) {
            std::vector<double> per_frame;
            char body[16];
            for (int i = 0; i < n; ++i) {
                snprintf(body, sizeof body, "\x1bH%06d", i % 1000000);
                int64_t t0 = Now_Ns();
                if (!term.Write(Frame_Of(SRV_REQ, body))) Die("terminal write");
                Until_Terminal_Gets(gw, term, SRV_RES);
                per_frame.push_back((Now_Ns() - t0) / 2000.0);
                term.Write(Frame_Of(ACK));
            }
            printf("done %d %.1f %.1f\n", n, Pct(per_frame, 50), Pct(per_frame, 99));
        } else {
            Die("command");
        }
        fflush(stdout);
    }
    return 0;
}

// ---------------------------------------------------------------- loopback

int Round_Trip(int n) {
    int port = 0;
    int listener = Listen_Any(&port);
    std::thread echo([listener] {
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        int on = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char buf[65536];
        for (;;) {
            ssize_t r = read(c, buf, sizeof buf);
            if (r <= 0 || write(c, buf, static_cast<size_t>(r)) != r) break;
        }
        close(c);
    });
    int fd = Connect_To(port);
    std::string payload(300, 'x');
    std::vector<double> times;
    char buf[65536];
    for (int i = 0; i < n; ++i) {
        int64_t t0 = Now_Ns();
        if (write(fd, payload.data(), payload.size()) != 300) Die("write");
        size_t got = 0;
        while (got < payload.size()) {
            ssize_t r = read(fd, buf, sizeof buf);
            if (r <= 0) Die("read");
            got += static_cast<size_t>(r);
        }
        times.push_back((Now_Ns() - t0) / 1000.0);
    }
    close(fd);
    echo.join();
    printf("done %d %.1f %.1f\n", n, Pct(times, 50), Pct(times, 99));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 4 && strcmp(argv[1], "payments") == 0) return Payments(atoi(argv[2]), atoi(argv[3]));
    if (argc >= 2 && strcmp(argv[1], "relay") == 0) return Relay(argc >= 4 ? argv[2] : nullptr, argc >= 4 ? argv[3] : nullptr);
    if (argc >= 3 && strcmp(argv[1], "rtt") == 0) return Round_Trip(atoi(argv[2]));
    fprintf(stderr, "usage: bench_driver payments POS_PORT EFT_PORT | relay [CERT KEY] | rtt N\n");
    return 2;
}
