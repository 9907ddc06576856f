/*
 * Puts real bytes on both far ends of a dialog: ACKs queued beforehand wait on the
 * pseudo-terminal, the dialog runs, and the readers then cut its output into terminal frames and
 * POS requests. The program reaches these ends through Eft_Link, Pos_Main and the peer address and
 * port, while the test keeps the far descriptors. A descriptor of -1 means not open, which
 * teardown and the close helpers rely on.
 */
#include "tests/support/dialog_queued_ack_fixture.h"

#include <unistd.h>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "engine/dialogs.h"
#include "engine/pos_send.h"
#include "engine/transaction_state.h"
#include "link/frame.h"
#include "platform/net.h"
#include "shell/settings.h"
#include "tests/channels/net_peer.h"

void Dialog_Queued_Ack_Fixture::SetUp() {
    Reset_All();
    ASSERT_TRUE(terminal.Ok());
    const int slave = terminal.Open_Raw_Slave();
    ASSERT_GE(slave, 0);
    Eft_Link = Channel_Add_Handle(slave);
    ASSERT_GT(Eft_Link, 0);
    pos_main_far = net_peer::Open_Role(&Pos_Main);
    ASSERT_GT(Pos_Main, 0);
    uint16_t port = 0;
    device_listener = net_peer::Listen(&port);
    ASSERT_GE(device_listener, 0);
    Pos_Peer_Ip = "127.0.0.1";
    pos_device_port = port;
    timeout_resp = 300;
    Eft_Log_Brief = true;
    Pos_Log_Brief = true;
}

// Runs even when an assertion ended SetUp early; descriptors not opened by then are still -1 and
// are skipped.
void Dialog_Queued_Ack_Fixture::TearDown() {
    Channels_Reset();
    if (pos_main_far >= 0) close(pos_main_far);
    if (device_far >= 0) close(device_far);
    if (device_listener >= 0) close(device_listener);
}

void Dialog_Queued_Ack_Fixture::Queue_Ack(int count) {
    const uint8_t head[3] = {DRAVIK_ACK, 0, 0};
    // The CRC covers type and length but not STX, so without data it is taken over these three
    // bytes.
    const uint8_t crc = Crc8(head, 3);
    // A character list keeps the two zero length bytes, which would end a plain C string.
    const std::string ack = {'\x02', '\x06', '\x00', '\x00', static_cast<char>(crc), '\x03'};
    for (int i = 0; i < count; ++i) terminal.Send(ack);
}

std::vector<Terminal_Frame> Dialog_Queued_Ack_Fixture::Terminal_Frames(int ms) {
    const std::string bytes = terminal.Receive(ms);
    std::vector<Terminal_Frame> frames;
    size_t i = 0;
    while (i + 6 <= bytes.size()) {
        if (bytes[i] != '\x02') {
            ++i;
            continue;
        }
        const uint8_t type = static_cast<uint8_t>(bytes[i + 1]);
        // Low byte first: 05 01 is 0x0105, so 261 data bytes follow.
        const size_t length = static_cast<uint8_t>(bytes[i + 2]) | (static_cast<uint8_t>(bytes[i + 3]) << 8);
        if (i + 6 + length > bytes.size()) break;
        frames.push_back({type, bytes.substr(i + 4, length)});
        i += 6 + length;
    }
    return frames;
}

std::vector<std::string> Dialog_Queued_Ack_Fixture::Event_Res(int ms) {
    std::vector<std::string> out;
    for (const Terminal_Frame& f : Terminal_Frames(ms))
        if (f.type == DRAVIK_EVENT_RES) out.push_back(f.data);
    return out;
}

std::string Dialog_Queued_Ack_Fixture::Pos_Receive(int ms) {
    // Waits for a connection only when none is held; otherwise it just polls, and a newer
    // connection replaces the old one.
    if (net_peer::Readable(device_listener, device_far < 0 ? ms : 0)) {
        if (device_far >= 0) close(device_far);
        device_far = net_peer::Accept(device_listener);
    }
    if (device_far < 0) return "";
    std::string bytes;
    while (net_peer::Readable(device_far, ms)) {
        const std::string piece = net_peer::Recv(device_far, ms);
        if (piece.empty()) break;
        bytes += piece;
        if (bytes.size() >= 4) {
            const size_t length = (static_cast<uint8_t>(bytes[0]) << 24) | (static_cast<uint8_t>(bytes[1]) << 16) |
                                  (static_cast<uint8_t>(bytes[2]) << 8) | static_cast<uint8_t>(bytes[3]);
            if (bytes.size() >= 4 + length) return bytes.substr(4, length);
        }
    }
    return "";
}

void Dialog_Queued_Ack_Fixture::Pos_Main_Close() {
    Channel_Close(&Pos_Main);
    if (pos_main_far >= 0) close(pos_main_far);
    pos_main_far = -1;
}

void Dialog_Queued_Ack_Fixture::Device_Listener_Close() {
    if (device_listener >= 0) close(device_listener);
    device_listener = -1;
    pos_device_port = net_peer::Closed_Port();
}

std::string Dialog_Queued_Ack_Fixture::Event(const std::string& e, const std::string& more) {
    // The literal is split because "\x1Be" would read the e as another hex digit.
    return "\x1B" "e" + e + more;
}
