// Start-up and shut-down: what each port kind opens, the gateway list check,
// the close order, and a second start after a stop.
#include "channels/serial_port.h"
#include "channels/tcp.h"
#include "legacy/variant.h"
#include "service/start_stop.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "platform/net.h"
#include "tests/channels/net_peer.h"
#include "tests/support/service_fixture.h"
#include "shell/gateway_choice.h"

namespace {

class Start_Stop_Test : public Service_Test {
protected:
    // Another program holds the POS port and a LAN terminal's port (the
    // holders' sockets) when the program starts.
    void Start_With_Ports_Held(uint16_t* pos_port, uint16_t* eft_port_no, int* pos_holder, int* eft_holder) {
        *pos_holder = net_peer::Listen(pos_port);
        *eft_holder = net_peer::Listen(eft_port_no);
        ASSERT_GE(*pos_holder, 0);
        ASSERT_GE(*eft_holder, 0);
        pos_main_port = *pos_port;
        eft_ip_port = *eft_port_no;
        eft_port = "LAN";
        Eft_Port_Kind = PORT_LAN;
        com_restart = 0;
        Zanther_Start();
    }
};

TEST_F(Start_Stop_Test, ClientWithoutAddressWarnsAndOpensNothingForTheTerminal) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy start has no CLIENT warnings";
    eft_port = "CLIENT";
    Eft_Port_Kind = PORT_CLIENT;
    Eft_Is_Client = true;
    eft_ip_addr.clear();
    eft_ip_port = 0;
    pos_main_port = 0;
    Zanther_Start();
    std::string text = Log();
    EXPECT_NE(text.find("\n------ Start Zanther 4.0.18.4 ------\n"), std::string::npos) << text;
    EXPECT_NE(text.find("EFT -- NOT SPECIFIED CLIENT IP ADDRESS\n"), std::string::npos) << text;
    EXPECT_NE(text.find("EFT -- NOT SPECIFIED CLIENT IP PORT\n"), std::string::npos) << text;
    EXPECT_NE(Pos_Listen, 0);
    EXPECT_EQ(Eft_Listen, 0);
    EXPECT_EQ(Eft_Link, 0);
    EXPECT_EQ(Eft_Client, 0);
}

TEST_F(Start_Stop_Test, UsbOpensNothingAtStart) {
    Eft_Port_Kind = PORT_USB;
    eft_port = "USB";
    pos_main_port = 0;
    Zanther_Start();
    EXPECT_EQ(Eft_Com, 0);
    EXPECT_EQ(Eft_Link, 0);
}

TEST_F(Start_Stop_Test, ComTerminalWithTwoServersTheSecondWithoutPort) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy start does not check the server list";
    ASSERT_TRUE(pty.Ok());
    eft_port = pty.Slave_Path().c_str();
    Eft_Port_Kind = PORT_COM;
    pos_main_port = 0;
    Pmg_Server_Count = 2;
    pmg_addr[0] = "10.0.0.1";
    pmg_port[0] = 5000;
    pmg_addr[1] = "10.0.0.2";
    pmg_port[1] = 0;
    Pmg_Server_Index = 0;
    Zanther_Start();
    std::string text = Log();
    EXPECT_NE(text.find("PMG -- ERROR IP PORT #1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("PMG -- Set #0 IP=10.0.0.1:5000\n"), std::string::npos) << text;
    EXPECT_NE(Eft_Com, 0);
    EXPECT_EQ(Eft_Link, Eft_Com);
}

TEST_F(Start_Stop_Test, StopClosesInOrderAndLeavesEveryVariableZero) {
    Serial_Terminal();
    pos_main_port = 0;
    Zanther_Start();  // opens the POS listener; the open port is not opened twice
    Channel com = Eft_Com;
    Role(&Pmg_Link);
    Role(&Pos_Device_A);
    Role(&Pos_Main);
    Channel pmg = Pmg_Link, device = Pos_Device_A, main = Pos_Main, listen = Pos_Listen;
    size_t mark = Log().size();
    Zanther_Stop();
    std::string text = Log().substr(mark);
    // Each close writes its own line, ending in its channel: gateway, device
    // channel, POS connection, POS listener, serial port.
    size_t at = 0;
    for (Channel ch : {pmg, device, main, listen, com}) {
        size_t found = text.find("(" + std::to_string(ch) + ")", at);
        EXPECT_NE(found, std::string::npos) << "channel " << ch << "\n" << text;
        if (found != std::string::npos) at = found;
    }
    for (Channel* v : {&Eft_Com, &Eft_Listen, &Eft_Client, &Eft_Link, &Pos_Listen, &Pos_Main, &Pos_Device_A, &Pmg_Link})
        EXPECT_EQ(*v, 0);
    // A later start opens everything again, nothing twice.
    Zanther_Start();
    EXPECT_NE(Pos_Listen, 0);
    EXPECT_NE(Eft_Com, 0);
    listen = Pos_Listen;
    Channel port = Eft_Com;
    Zanther_Start();
    EXPECT_EQ(Pos_Listen, listen);
    EXPECT_EQ(Eft_Com, port);
    int used = 0;
    for (Channel ch = 1; ch <= Channel_Max; ++ch) used += Channel_Type_Of(ch) != CHANNEL_FREE;
    EXPECT_EQ(used, 2);
}

TEST_F(Start_Stop_Test, StopWithOnlyTheListenerAndTheComPort) {
    Serial_Terminal();
    pos_main_port = 0;
    Zanther_Start();
    Channel listen = Pos_Listen;
    Channel com = Eft_Com;
    size_t mark = Log().size();
    Zanther_Stop();
    std::string text = Log().substr(mark);
    size_t first = text.find("(" + std::to_string(listen) + ")");
    size_t second = text.find("(" + std::to_string(com) + ")");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second) << text;
    EXPECT_EQ(Pos_Listen, 0);
    EXPECT_EQ(Eft_Com, 0);
    EXPECT_EQ(Eft_Link, 0);
}

// A port another program holds at the start is tried again by the main loop
// every com_restart seconds (60 when below 1), each try logged, and taken
// once it is free: the POS listener and a LAN terminal's listener alike.
TEST_F(Start_Stop_Test, ABusyListenerPortIsTakenOnceFree) {
    uint16_t pos_port = 0, eft_port_no = 0;
    int pos_holder = -1, eft_holder = -1;
    Start_With_Ports_Held(&pos_port, &eft_port_no, &pos_holder, &eft_holder);
    if (HasFatalFailure()) return;
    EXPECT_EQ(Pos_Listen, 0);
    EXPECT_EQ(Eft_Listen, 0);
    EXPECT_EQ(Count_In(Log(), "BIND"), 2u) << Log();
    clock.Advance_Ms(59000);
    Pass();
    EXPECT_EQ(Count_In(Log(), "BIND"), 2u) << Log();
    clock.Advance_Ms(1000);
    Pass();
    EXPECT_EQ(Count_In(Log(), "BIND"), 4u) << Log();
    Plat_Fd_Close(pos_holder);
    Plat_Fd_Close(eft_holder);
    clock.Advance_Ms(60000);
    Pass();
    ASSERT_NE(Pos_Listen, 0) << Log();
    ASSERT_NE(Eft_Listen, 0) << Log();
    EXPECT_EQ(Plat_Socket_Local_Port(Channel_Socket(Pos_Listen)), pos_port);
    EXPECT_EQ(Plat_Socket_Local_Port(Channel_Socket(Eft_Listen)), eft_port_no);
    // After a stop nothing is tried until the next start.
    Zanther_Stop();
    clock.Advance_Ms(60000);
    Pass();
    EXPECT_EQ(Pos_Listen, 0);
    EXPECT_EQ(Eft_Listen, 0);
}

// The busy port's first failure is told on standard error (the journal
// under systemd) with its reason and the retry period; the tries after it
// only in the log; a port free once and busy again after a stop and start
// is told again.
TEST_F(Start_Stop_Test, ABusyListenerPortIsToldOnceOnStandardError) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* alerts = open_memstream(&buf, &size);
    ASSERT_NE(alerts, nullptr);
    Log_Alert_Stream = alerts;
    auto told = [&] {
        fflush(alerts);
        return std::string(buf, size);
    };
    uint16_t pos_port = 0, eft_port_no = 0;
    int pos_holder = -1, eft_holder = -1;
    Start_With_Ports_Held(&pos_port, &eft_port_no, &pos_holder, &eft_holder);
    if (HasFatalFailure()) return;
    const std::string pos_line = "ERROR LISTEN POS PORT " + std::to_string(pos_port) + " #";
    const std::string eft_line = "ERROR LISTEN EFT PORT " + std::to_string(eft_port_no) + " #";
    EXPECT_EQ(Count_In(told(), pos_line), 1u) << told();
    EXPECT_EQ(Count_In(told(), eft_line), 1u) << told();
    EXPECT_EQ(Count_In(told(), "ADDRESS ALREADY IN USE, TRIED AGAIN EVERY 60 SEC\n"), 2u) << told();
    clock.Advance_Ms(60000);
    Pass();
    EXPECT_EQ(Count_In(Log(), "BIND"), 4u) << Log();
    EXPECT_EQ(Count_In(told(), "ERROR LISTEN"), 2u) << told();
    Zanther_Stop();
    Zanther_Start();
    EXPECT_EQ(Count_In(told(), pos_line), 2u) << told();
    Zanther_Stop();
    Log_Alert_Stream = stderr;
    fclose(alerts);
    free(buf);
    Plat_Fd_Close(pos_holder);
    Plat_Fd_Close(eft_holder);
}

TEST_F(Start_Stop_Test, StopClearsALinkThatNamesAClosedChannel) {
    Eft_Link = 5;  // left behind: nothing holds channel 5
    Zanther_Stop();
    EXPECT_EQ(Eft_Link, 0);
}

}  // namespace
