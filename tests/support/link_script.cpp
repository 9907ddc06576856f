/*
 * Plays the terminal and the gateway at the far end of the program's links and records what the
 * dispatcher hands over. Start_Scripted_Link goes first, since its Reset_All also resets the
 * channels; then an Open_ function or Gateway_Server ties a Far_End to the program. A test sends
 * frames from Frame_Of through that end, reads the program's bytes with Take and cuts them up with
 * Frames_In. The recorders fill the shared Calls.
 */
#include "tests/support/link_script.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "channels/channels.h"
#include "legacy/variant.h"
#include "link/dispatcher.h"
#include "shell/settings.h"
#include "tests/channels/net_peer.h"
#include "tests/support/pty_pair.h"
#include "tests/support/terminal_line.h"
#include "tests/support/test_support.h"
#include "shell/gateway_choice.h"

namespace link_script {

// Byte order on the wire: STX, type, length with the low byte first, data, check, ETX. A frame
// without data has 6 bytes; Nak01_Frame, with length 01 00 and the data byte 01, has 7.
const Bytes Ack_Frame{0x02, 0x06, 0x00, 0x00, 0xD1, 0x03};
const Bytes Nak_Frame{0x02, 0x15, 0x00, 0x00, 0x7F, 0x03};
const Bytes Can_Frame{0x02, 0x18, 0x00, 0x00, 0x6F, 0x03};
const Bytes Nak01_Frame{0x02, 0x15, 0x01, 0x00, 0x01, 0x4C, 0x03};

Engine_Calls Calls;

Bytes Frame_Of(uint8_t type, const std::string& data) {
    const std::string frame = Frame_Bytes_Of(type, data);
    return Bytes(frame.begin(), frame.end());
}

Bytes Frame_Of(uint8_t type, const Bytes& data) { return Frame_Of(type, std::string(data.begin(), data.end())); }

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Goes by the length field alone, adding 6 bytes of framing: Ack_Frame followed by Nak01_Frame is
// cut at 0, 6 and 13. A frame that ends early is returned as far as it goes, and a tail under 4
// bytes, too short to hold a length, is dropped.
std::vector<Bytes> Frames_In(const Bytes& wire) {
    std::vector<Bytes> frames;
    size_t at = 0;
    while (at + 4 <= wire.size()) {
        size_t len = wire[at + 2] | (wire[at + 3] << 8);
        size_t end = at + len + 6;
        if (end > wire.size()) end = wire.size();
        frames.emplace_back(wire.begin() + static_cast<long>(at), wire.begin() + static_cast<long>(end));
        at = end;
    }
    return frames;
}

std::string Hex(const Bytes& bytes) {
    std::string out;
    char b[4];
    for (uint8_t c : bytes) {
        snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

void Far_End::Send(const Bytes& bytes) const {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// Only the first wait lasts wait_ms. Once data has come, 10 ms of quiet ends the read.
Bytes Far_End::Take(int wait_ms) const {
    Bytes out;
    uint8_t buf[4096];
    int wait = wait_ms;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait) <= 0 || !(p.revents & POLLIN)) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
        wait = 10;
    }
    return out;
}

void Far_End::Close() {
    if (fd >= 0) close(fd);
    fd = -1;
}

bool Open_Terminal(Far_End* terminal) {
    Pty_Pair pty;
    if (!Attach_Terminal_Port(pty)) return false;
    // Without the release, pty would close the master on return and hang up the slave just
    // registered.
    terminal->fd = pty.Release_Master();
    return true;
}

bool Open_Socket_Terminal(Far_End* terminal) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    Eft_Link = Channel_Add_Socket(fds[0]);
    terminal->fd = fds[1];
    return Eft_Link > 0;
}

void Configure_Gateway(uint16_t port) {
    if constexpr (Is_Legacy) {
        remoteIP[0] = "127.0.0.1";
        remotePort[0] = port;
    } else {
        pmg_addr[0] = "127.0.0.1";
        pmg_port[0] = port;
    }
    Pmg_Server_Count = 1;
    Pmg_Server_Index = 0;
}

bool Gateway_Server::Start() {
    listen_fd = net_peer::Listen(&port);
    if (listen_fd < 0) return false;
    Configure_Gateway(port);
    return true;
}

bool Gateway_Server::Accept() {
    link.fd = net_peer::Accept(listen_fd);
    return link.fd >= 0;
}

Gateway_Server::~Gateway_Server() {
    link.Close();
    if (listen_fd >= 0) close(listen_fd);
}

void Unreachable_Gateway() { Configure_Gateway(net_peer::Closed_Port()); }

namespace {
int Rec_Trn_Res(const Dravik_Msg* msg) {
    Calls.trn_res.push_back(msg->Type());
    return 0;
}
int Rec_Event_Req(const Dravik_Msg* msg) {
    Calls.event_req.push_back(msg->Type());
    return Calls.event_result;
}
int Rec_Failure(const char* code) {
    // A std::string cannot be built from null, so a marker stands for it.
    Calls.failures.push_back(code ? code : "(keep)");
    return 1;
}
int Rec_Display(const char* text) {
    Calls.displays.push_back(text);
    return 1;
}
}  // namespace

void Record_Engine_Calls() {
    // This also puts event_result back to 7, so a test sets its own value afterwards.
    Calls = Engine_Calls{};
    Link_Engine = {Rec_Trn_Res, Rec_Event_Req, Rec_Failure, Rec_Display, [] {}, [] {}, [] { return false; }};
}

bool Start_Scripted_Link() {
    Reset_All();
    if (Net_Start() != 1) return false;
    timeout_resp = 120;
    timeout_rw_com = 80;
    timeout_rw_lan = 80;
    Eft_Log_Brief = true;
    Record_Engine_Calls();
    return true;
}

}  // namespace link_script
