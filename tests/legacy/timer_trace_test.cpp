// The legacy timer trace under the fake clock and the serial line monitor fed
// by a scripted modem status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "legacy/timer_trace.h"
#include "legacy/variant.h"
#include "platform/serial.h"
#include "shell/settings.h"
#include "tests/support/pty_pair.h"
#include "tests/support/terminal_line.h"
#include "tests/support/test_support.h"

namespace {

class Timer_Trace : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Is_Legacy) GTEST_SKIP() << "the legacy program's timer trace";
        Reset_All();
        Eft_Log_Level = 0;
        Pos_Log_Level = 0;
    }
    void TearDown() override { Reset_All(); }
    Fake_Clock clock;
};

TEST_F(Timer_Trace, StartAndStopEachGiveOneLineAndAPause) {
    Log_Capture log;
    int64_t t_TrnReq = 0;
    EXPECT_EQ(Log_Timer_State("EFT", "TRQ", t_TrnReq, true, -1), 0);  // stopped from the start: no line
    t_TrnReq = 1760000000;
    EXPECT_NE(Log_Timer_State("EFT", "TRQ", t_TrnReq, true, -1), 0);
    EXPECT_EQ(clock.Slept_Ms(), 500);
    EXPECT_NE(Log_Timer_State("EFT", "TRQ", t_TrnReq, true, -1), 0);  // still running: no line
    t_TrnReq = 0;
    EXPECT_EQ(Log_Timer_State("EFT", "TRQ", t_TrnReq, true, -1), 0);
    EXPECT_EQ(clock.Slept_Ms(), 1000);
    EXPECT_EQ(log.Text(),
              "26-12-16 09:38:23.120 -- EFT TRQ Timeout - ON \n"
              "26-12-16 09:38:23.620 -- EFT TRQ Timeout - OFF\n");
}

TEST_F(Timer_Trace, KeepAliveLineShowsItsSeconds) {
    Log_Capture log;
    Log_Timer_State("EFT", "KeepAlive", 1760000000, true, 30);
    Log_Timer_State("EFT", "KeepAlive", 0, true, 30);
    EXPECT_EQ(log.Text(),
              "26-12-16 09:38:23.120 -- EFT KeepAlive Timeout - ON  (30 sec)\n"
              "26-12-16 09:38:23.620 -- EFT KeepAlive Timeout - OFF (30 sec)\n");
}

TEST_F(Timer_Trace, EachTimerKeepsItsOwnState) {
    Log_Capture log;
    // The same label on two sides is two timers.
    Log_Timer_State("EFT", "T0", 5, true, -1);
    Log_Timer_State("POS", "T0", 0, true, -1);
    Log_Timer_State("POS", "T0", 7, true, -1);
    Log_Timer_State("EFT", "T0", 5, true, -1);
    EXPECT_EQ(log.Text(),
              "26-12-16 09:38:23.120 -- EFT T0 Timeout - ON \n"
              "26-12-16 09:38:23.620 -- POS T0 Timeout - ON \n");
}

TEST_F(Timer_Trace, NoLineWithoutTheSwitchOrWhileTheSideIsSilenced) {
    Log_Capture log;
    // A timer that started and stopped between two passes leaves no line.
    Log_Timer_State("POS", "T4", 0, true, -1);
    Log_Timer_State("POS", "T4", 0, true, -1);
    // Switch off.
    EXPECT_NE(Log_Timer_State("POS", "T3D", 9, false, -1), 0);
    // POS side silenced, terminal side not.
    Pos_Log_Level = -1;
    EXPECT_NE(Log_Timer_State("POS", "T1", 9, true, -1), 0);
    Eft_Log_Level = -1;
    EXPECT_NE(Log_Timer_State("PMG", "Dis", 9, true, -1), 0);
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(clock.Slept_Ms(), 0);
    // The terminal side again: its gateway timer is traced under it.
    Eft_Log_Level = 0;
    Log_Timer_State("PMG", "Dis", 9, true, -1);
    EXPECT_EQ(log.Text(), "26-12-16 09:38:23.120 -- PMG Dis Timeout - ON \n");
}

// The modem status the port reports, scripted per call.
std::vector<uint32_t> Script;
size_t Script_At = 0;
bool Scripted_Status(int, uint32_t* bits) {
    *bits = Script_At < Script.size() ? Script[Script_At++] : 0;
    return true;
}

TEST_F(Timer_Trace, LineMonitorLogsCtsAndDsrChanges) {
    Pty_Pair pty;
    ASSERT_TRUE(Attach_Terminal_Port(pty));
    Script = {0x10, 0x10, 0x30, 0x70, 0x20, 0x00, 0xF0};
    Script_At = 0;
    Plat_Serial_Lines.modem_status = Scripted_Status;
    Log_Capture log;
    for (size_t i = 0; i < Script.size(); ++i) Com_Line_Monitor(Eft_Com);
    Com_Line_Monitor(0);  // no channel: the status is not read
    Plat_Serial_Lines_Reset();
    EXPECT_EQ(Script_At, Script.size());
    // The ring bit alone (0x30 to 0x70) changes no line.
    EXPECT_EQ(log.Text(),
              "26-12-16 09:38:23.120 -- EFT CTS ON\n"
              "26-12-16 09:38:23.120 -- EFT DSR ON\n"
              "26-12-16 09:38:23.120 -- EFT CTS OFF\n"
              "26-12-16 09:38:23.120 -- EFT DSR OFF\n"
              "26-12-16 09:38:23.120 -- EFT CTS ON\n"
              "26-12-16 09:38:23.120 -- EFT DSR ON\n");
    Channel_Close(&Eft_Com);
}

TEST_F(Timer_Trace, LineMonitorOnAPortWithoutStatus) {
    Pty_Pair pty;
    ASSERT_TRUE(Attach_Terminal_Port(pty));
    Log_Capture log;
    // A pseudo-terminal has no modem lines: the failure is logged by the port
    // and no line change is made up.
    Com_Line_Monitor(Eft_Com);
    const std::string text = log.Text();
    EXPECT_NE(text.find("ERROR GET MODEM STATUS"), std::string::npos) << text;
    EXPECT_EQ(text.find("CTS"), std::string::npos) << text;
    Channel_Close(&Eft_Com);
}

}  // namespace
