#include "tests/support/service_fixture.h"

#include <sys/socket.h>

#include "channels/serial_port.h"
#include "channels/tcp.h"
#include "legacy/variant.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/serial.h"
#include "service/main_loop.h"
#include "service/main_loop_test_seam.h"
#include "shell/settings.h"
#include "tests/channels/net_peer.h"

namespace {

// Below a file that is not a folder: nothing can be created there.
constexpr const char* Nowhere = "/dev/null/zanther-test/";

bool Line_Ok(int, bool) { return true; }
bool Status_Ok(int, uint32_t* bits) {
    *bits = 0;
    return true;
}

}  // namespace

void Service_Test::SetUp() {
    Reset_All();
    Plat_Set_Module_Dir(Nowhere);
    Module_Dir = Nowhere;
    Log_File_Path.format("%sopi.log", Nowhere);
    ASSERT_EQ(Net_Start(), 1);
    Tcp_Listen_Bind_Ip = "127.0.0.1";
    Main_Loop_Wait_Ms = 0;
    // A frame that waits for a silent test terminal must not hold a test for
    // the production answer time.
    timeout_resp = 200;
    Plat_Serial_Lines = Serial_Line_Hooks{Line_Ok, Line_Ok, Status_Ok};
    log.emplace();
}

void Service_Test::TearDown() {
    log.reset();
    Reset_All();
    for (int fd : peers) Plat_Fd_Close(fd);
}

void Service_Test::Pass() { Main_Loop_Step(); }

std::string Service_Test::Timeout_Line(const char* tag, const char* name, int seconds) {
    std::string s = std::to_string(seconds);
    if constexpr (Is_Legacy) return std::string("-- ") + tag + " ERROR TIMEOUT " + name + " (" + s + " sec)\n";
    return std::string(tag) + " -- TIMEOUT " + name + " (" + s + " sec)\n";
}

std::string Service_Test::Tagged(const char* tag, const char* marker, const std::string& rest) {
    if constexpr (Is_Legacy) return std::string(marker) + " " + tag + " " + rest;
    return std::string(tag) + " " + marker + " " + rest;
}

int Service_Test::Role(Channel* var, bool comm) {
    int far = net_peer::Open_Role(var, comm);
    peers.push_back(far);
    return far;
}

uint16_t Service_Test::Listener(Channel* var) {
    int timeout = 1000;
    EXPECT_NE(Tcp_Listen(var, 0, "", &timeout), 0);
    listeners.push_back(Channel_Socket(*var));
    return Plat_Socket_Local_Port(Channel_Socket(*var));
}

int Service_Test::Connect(uint16_t port, const char* source) {
    int fd = net_peer::Connect(port, source);
    EXPECT_GE(fd, 0);
    peers.push_back(fd);
    // The connection must wait in the listener's queue before the next pass
    // polls it (without waiting): a loaded machine may take its time.
    bool queued = false;
    for (int lfd : listeners)
        if (Plat_Socket_Local_Port(lfd) == port) queued = net_peer::Readable(lfd, 5000);
    EXPECT_TRUE(queued) << "the connection never reached the listener on port " << port;
    return fd;
}

bool Service_Test::Closed_Far(int fd, int ms) {
    if (!net_peer::Readable(fd, ms)) return false;
    char b;
    return recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

void Service_Test::Serial_Terminal() {
    ASSERT_TRUE(pty.Ok());
    eft_port = pty.Slave_Path().c_str();
    Eft_Port_Kind = PORT_COM;
    ASSERT_GT(Com_Open(&Eft_Com, eft_port.c_str()), 0);
    Eft_Link = Eft_Com;
}
