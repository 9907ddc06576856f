/*
 * Gives a test separate steps for the POS side of a dialog while events go straight into
 * Event_Req_Dispatch. SetUp attaches only the terminal, so a test opens the main connection and
 * raises the listener before it needs them. Device requests then pass from Pos_Accept to
 * Pos_Read_Xml, which share the accepted descriptor and a buffer of unread bytes.
 */
#include "tests/support/dialog_stepwise_fixture.h"

#include "channels/channels.h"
#include "engine/pos_send.h"
#include "link/frame.h"
#include "engine/dialogs.h"
#include "platform/net.h"
#include "shell/settings.h"
#include "tests/channels/net_peer.h"
#include "tests/support/terminal_line.h"

namespace dialog_stepwise_fixture {

const std::string& Ack_Frame = Ack_Frame_Bytes;

std::string Event_Data(const std::string& kind, const std::vector<std::string>& sub_fields) {
    std::string data;
    if (!kind.empty()) data = std::string("\x1B") + "e" + kind;
    // Kind "k" with sub-fields "a1" and "b2" gives ESC e k FS a1 FS b2.
    for (const std::string& s : sub_fields) data += "\x1C" + s;
    return data;
}

int Dispatch_Event(const std::string& data) {
    static Dravik_Msg msg;
    Msg_Build_Bytes(&msg, DRAVIK_EVENT_REQ, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    return Event_Req_Dispatch(&msg);
}

size_t Count_Frames(const std::string& wire, const std::string& frame) {
    size_t n = 0;
    // The search resumes behind each match, so matches do not overlap; frame must not be empty, or
    // the position would never advance.
    for (size_t at = wire.find(frame); at != std::string::npos; at = wire.find(frame, at + frame.size())) ++n;
    return n;
}

void Dialog_Stepwise_Test::SetUp() {
    Reset_All();
    clock = std::make_unique<Fake_Clock>();
    ASSERT_EQ(Net_Start(), 1);
    ASSERT_TRUE(Attach_Terminal_Port(terminal));
    Pos_Peer_Ip = "127.0.0.1";
}

void Dialog_Stepwise_Test::TearDown() {
    // The reset comes before the fake clock is destroyed, so it still runs under that clock.
    Reset_All();
    for (int fd : {pos_listen_fd, pos_device_fd, pos_main_fd})
        if (fd >= 0) Plat_Fd_Close(fd);
    clock.reset();
}

void Dialog_Stepwise_Test::Open_Pos_Main() {
    if (pos_main_fd >= 0) Plat_Fd_Close(pos_main_fd);
    pos_main_fd = net_peer::Open_Role(&Pos_Main);
    ASSERT_GE(pos_main_fd, 0);
}

void Dialog_Stepwise_Test::Pos_Device_Up() {
    if (pos_listen_fd >= 0) Plat_Fd_Close(pos_listen_fd);
    pos_listen_fd = net_peer::Listen(&pos_port);
    ASSERT_GE(pos_listen_fd, 0);
    pos_device_port = pos_port;
}

void Dialog_Stepwise_Test::Pos_Device_Down() {
    // Only the port the program dials changes; a listener raised earlier stays open, and
    // connections waiting on it can still be accepted.
    pos_port = net_peer::Closed_Port();
    pos_device_port = pos_port;
}

bool Dialog_Stepwise_Test::Pos_Accept(int ms) {
    if (pos_listen_fd < 0 || !net_peer::Readable(pos_listen_fd, ms)) return false;
    if (pos_device_fd >= 0) Plat_Fd_Close(pos_device_fd);
    pos_device_fd = Plat_Socket_Accept(pos_listen_fd, nullptr);
    // Bytes left from the previous connection would otherwise be taken as the length prefix of the
    // new one.
    pos_pending.clear();
    return pos_device_fd >= 0;
}

bool Dialog_Stepwise_Test::Pos_Connect_Waiting(int ms) { return pos_listen_fd >= 0 && net_peer::Readable(pos_listen_fd, ms); }

std::string Dialog_Stepwise_Test::Pos_Read_Xml(int ms) {
    if (pos_device_fd < 0) return "";
    for (int round = 0; round < 20; ++round) {
        if (pos_pending.size() >= 4) {
            size_t len = (static_cast<uint8_t>(pos_pending[0]) << 24) | (static_cast<uint8_t>(pos_pending[1]) << 16) |
                         (static_cast<uint8_t>(pos_pending[2]) << 8) | static_cast<uint8_t>(pos_pending[3]);
            if (pos_pending.size() >= 4 + len) {
                std::string xml = pos_pending.substr(4, len);
                // Bytes behind this frame stay buffered, so two requests that arrive together come
                // out in two calls.
                pos_pending.erase(0, 4 + len);
                return xml;
            }
        }
        std::string more = net_peer::Recv(pos_device_fd, ms);
        if (more.empty()) return "";
        pos_pending += more;
    }
    return "";
}

std::string Dialog_Stepwise_Test::Terminal_Read(int ms) { return terminal.Receive(ms); }

}  // namespace dialog_stepwise_fixture
