/*
 * Runs the serial-port calls against a pseudo-terminal, so that no real port is needed: the test
 * plays the device through the pair, while the calls under test use the slave path. The fixture
 * opens that path and sets 57600 before each test body, and the descriptor it keeps is shared with
 * TearDown, which closes it. The tests then check raw transfer, deadlines, interrupted waits,
 * purge, hang-up and exclusive opening. The last two tests stand outside the fixture because they
 * check failing opens and refused speeds.
 */
#include "platform/serial.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <string>

#include "platform/errors.h"
#include "tests/support/pty_pair.h"
#include "tests/support/test_support.h"

namespace {

int64_t Elapsed_Ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

class Serial_Port : public ::testing::Test {
protected:
    void SetUp() override {
        Reset_All();
        ASSERT_TRUE(pty.Ok());
        fd = Plat_Serial_Open(pty.Slave_Path().c_str());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(Plat_Serial_Set_State(fd, 57600));
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an ASSERT ended SetUp early; fd is then still
        // negative if the port was not opened.
        if (fd >= 0) Plat_Serial_Close(fd);
    }
    Pty_Pair pty;
    int fd = -1;
};

// The frame is built with its length, 9, because its sixth byte is NUL and a plain C string would
// end there.
TEST_F(Serial_Port, BytesPassUnchangedBothWays) {
    // Raw mode: CR, LF, XON/XOFF and NUL must not be translated or eaten.
    const std::string frame("\x02\x11\r\n\x13\x00\x7f\xff\x03", 9);
    pty.Send(frame);
    char buf[16] = {};
    int got = 0;
    // A read may return part of the frame. After 4 bytes, for example, the next call asks for 5
    // and stores them at buf + 4.
    while (got < 9) {
        int r = Plat_Serial_Read(fd, buf + got, 9 - got, 500);
        ASSERT_GT(r, 0);
        got += r;
    }
    EXPECT_EQ(std::string(buf, 9), frame);
    ASSERT_EQ(Plat_Serial_Write(fd, frame.data(), 9, 500), 9);
    EXPECT_EQ(pty.Receive(500), frame);
}

TEST_F(Serial_Port, ReadWaitsForInputUntilItsDeadline) {
    char buf[4] = {};
    auto start = std::chrono::steady_clock::now();
    // Running out of time is a result of 0, not an error. The 110 ms floor leaves a little slack
    // below the 120 ms asked for.
    EXPECT_EQ(Plat_Serial_Read(fd, buf, 3, 120), 0);
    int64_t took = Elapsed_Ms(start);
    EXPECT_GE(took, 110);
    EXPECT_LT(took, 1000);
    EXPECT_EQ(Plat_Serial_Wait_Readable(fd, 30), 0);

    // What is there comes at once; the rest is the caller's to wait for.
    pty.Send("ab");
    start = std::chrono::steady_clock::now();
    // Three bytes are asked for and two are there: the read returns 2 without using up its 2000
    // ms.
    EXPECT_EQ(Plat_Serial_Read(fd, buf, 3, 2000), 2);
    EXPECT_LT(Elapsed_Ms(start), 1000);
    EXPECT_EQ(std::string(buf, 2), "ab");
}

// A signal with a handler (no restart) arrives 30 ms into each wait: the
// wait must go on for its whole time instead of ending early.
void On_Alarm(int) {}

TEST_F(Serial_Port, SignalDoesNotCutAWaitShort) {
    struct sigaction sa {};
    struct sigaction old {};
    // sa_flags stays zero, so SA_RESTART is off and a blocking system call can fail with EINTR
    // when the alarm arrives.
    sa.sa_handler = On_Alarm;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    // The timer fires once, since it_interval stays zero, so it has to be armed again before the
    // second wait.
    auto alarm_in_30ms = [] {
        itimerval t{};
        t.it_value.tv_usec = 30000;
        setitimer(ITIMER_REAL, &t, nullptr);
    };

    alarm_in_30ms();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Plat_Serial_Wait_Readable(fd, 300), 0);
    // A wait cut off by the signal would end near 30 ms, far below this limit.
    EXPECT_GE(Elapsed_Ms(start), 250) << "wait for input";

    // Far more than the line takes while nobody reads the other side.
    static char block[1 << 20];
    alarm_in_30ms();
    start = std::chrono::steady_clock::now();
    int sent = Plat_Serial_Write(fd, block, sizeof block, 300);
    // The write keeps waiting for room until its 300 ms are over, then returns the count it
    // managed, which is less than the 1048576 bytes offered.
    EXPECT_GE(Elapsed_Ms(start), 250) << "wait for room to write";
    EXPECT_GE(sent, 0);
    EXPECT_LT(sent, static_cast<int>(sizeof block));

    itimerval off{};
    // The timer is stopped before the old handler returns: a late SIGALRM under the default action
    // would end the test process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
}

TEST_F(Serial_Port, PurgeDropsWaitingInput) {
    pty.Send("stale");
    // Waits until the bytes have arrived; a purge made too early could miss them, and the read
    // below would then find them.
    ASSERT_EQ(Plat_Serial_Wait_Readable(fd, 500), 1);
    EXPECT_TRUE(Plat_Serial_Purge(fd));
    char buf[8];
    EXPECT_EQ(Plat_Serial_Read(fd, buf, 5, 50), 0);
}

TEST_F(Serial_Port, HangUpIsReportedAsSuch) {
    pty.Send("x");
    ASSERT_EQ(Plat_Serial_Wait_Readable(fd, 500), 1);
    pty.Close_Master();
    // A gone device stays "ready" for a poll: the read must tell it apart.
    EXPECT_EQ(Plat_Serial_Wait_Readable(fd, 100), 1);
    char buf[4];
    int first = Plat_Serial_Read(fd, buf, 4, 100);
    // The "x" sent before the hang-up may still be delivered first. Only then must the second read
    // report the hang-up.
    if (first > 0) first = Plat_Serial_Read(fd, buf, 4, 100);
    EXPECT_EQ(first, PLAT_SERIAL_HANG_UP);
    EXPECT_EQ(Plat_Last_Error(), WIN_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Plat_Serial_Write(fd, "a", 1, 100), -1);
}

TEST_F(Serial_Port, SecondOpenIsAccessDenied) {
    EXPECT_EQ(Plat_Serial_Open(pty.Slave_Path().c_str()), Plat_Serial_Invalid);
    EXPECT_EQ(Plat_Last_Error(), WIN_ERROR_ACCESS_DENIED);
    // Free again once closed.
    ASSERT_TRUE(Plat_Serial_Close(fd));
    // The new descriptor goes into fd so that TearDown closes it.
    fd = Plat_Serial_Open(pty.Slave_Path().c_str());
    EXPECT_GE(fd, 0);
}

TEST_F(Serial_Port, PseudoTerminalHasNoModemLines) {
    // No status to report, but nothing to set either: setting is no failure.
    uint32_t bits = 0;
    EXPECT_FALSE(Plat_Serial_Lines.modem_status(fd, &bits));
    EXPECT_TRUE(Plat_Serial_Lines.set_rts(fd, false));
    EXPECT_TRUE(Plat_Serial_Lines.set_dtr(fd, true));
}

TEST(Serial_Open, FailuresCarryTheirCodes) {
    Reset_All();
    Temp_Dir dir;
    Write_File(dir.File("plain"), "not a tty");
    struct Case {
        std::string path;
        uint32_t code;
    } cases[] = {
        {dir.File("missing"), WIN_ERROR_FILE_NOT_FOUND},
        {dir.File("plain"), WIN_ERROR_INVALID_PARAMETER},
    };
    // The plain file exists but is no terminal, so it fails with a different code from the missing
    // path.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Plat_Serial_Open(c.path.c_str()), Plat_Serial_Invalid);
        EXPECT_EQ(Plat_Last_Error(), c.code);
    }
}

TEST(Serial_State, UnsupportedSpeedChangesNothing) {
    Reset_All();
    Pty_Pair pty;
    ASSERT_TRUE(pty.Ok());
    int fd = Plat_Serial_Open(pty.Slave_Path().c_str());
    ASSERT_GE(fd, 0);
    // 57601 lies one above a supported speed: a near miss is refused, not rounded to 57600.
    for (int32_t speed : {0, -9600, 12345, 57601}) {
        SCOPED_TRACE(speed);
        EXPECT_FALSE(Plat_Serial_Speed_Supported(speed));
        EXPECT_FALSE(Plat_Serial_Set_State(fd, speed));
        EXPECT_EQ(Plat_Last_Error(), WIN_ERROR_INVALID_PARAMETER);
    }
    for (int32_t speed : {9600, 57600, 115200})
        EXPECT_TRUE(Plat_Serial_Set_State(fd, speed)) << speed;
    EXPECT_TRUE(Plat_Serial_Get_State(fd));
    Plat_Serial_Close(fd);
}

}  // namespace
