/*
 * Runs the channel wait, read and write functions on a port that Com_Open opened on a
 * pseudo-terminal. Whole log texts are compared against a constant time stamp, while time-outs are
 * measured separately with steady_clock. The tests separate two outcomes: a time-out keeps the
 * port, whereas a hang-up closes it and clears both Eft_Com and Eft_Link.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "channels/channels.h"
#include "channels/serial_port.h"
#include "legacy/variant.h"
#include "platform/serial.h"
#include "shell/settings.h"
#include "tests/support/pty_pair.h"
#include "tests/support/test_support.h"

namespace {

constexpr const char* Stamp = "26-12-16 09:38:23.120";

// These hooks replace the modem lines, which a pseudo-terminal does not have: setting a line
// reports success, and reading the status reports failure.
bool No_Line(int, bool) { return true; }
bool No_Status(int, uint32_t*) { return false; }

int64_t Elapsed_Ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

// A terminal on a serial port: Eft_Com and Eft_Link hold the port.
class Serial_Io : public ::testing::Test {
protected:
    void SetUp() override {
        Reset_All();
        // Installed before Com_Open, which already sets the modem lines while it opens the port.
        Plat_Serial_Lines = Serial_Line_Hooks{No_Line, No_Line, No_Status};
        Eft_Port_Kind = PORT_COM;
        timeout_rw_com = 100;
        ASSERT_TRUE(pty.Ok());
        ASSERT_EQ(Com_Open(&Eft_Com, pty.Slave_Path().c_str()), 1);
        Eft_Link = Eft_Com;
    }
    void TearDown() override { Reset_All(); }
    // "EFT -> text" in the program's order, "-> EFT text" in the older one's.
    std::string Line(const char* marker, const std::string& rest) const {
        // For "->" and "READ TIMEOUT (1)" the legacy text reads "-> EFT READ TIMEOUT (1)", the
        // other "EFT -> READ TIMEOUT (1)".
        if constexpr (Is_Legacy) return std::string(Stamp) + " " + marker + " EFT " + rest + "\n";
        return std::string(Stamp) + " EFT " + marker + " " + rest + "\n";
    }

    Fake_Clock clock;
    Pty_Pair pty;
};

TEST_F(Serial_Io, WaitThenReadHandsOverTheBytes) {
    pty.Send("\x06");
    EXPECT_EQ(WAIT_FOR_INPUT(1000), Eft_Com);
    pty.Send("abcd");
    char buf[8] = {};
    // The wait must not use up the byte it noticed: all five bytes arrive here, the first one
    // included.
    EXPECT_EQ(Channel_Read_Exact(&Eft_Link, buf, 5, 500), 5);
    // The literal is split because a hex escape takes every hex digit that follows, and 'a' to 'd'
    // would become part of it.
    EXPECT_EQ(std::string(buf, 5), "\x06" "abcd");
}

TEST_F(Serial_Io, ReadTimesOutInRealMilliseconds) {
    char buf[8];
    Log_Capture cap;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Channel_Read(&Eft_Link, buf, 5), 0);
    int64_t took = Elapsed_Ms(start);
    // The set time-out is 100 ms. The lower bound allows for a little timer inaccuracy, the upper
    // one for a busy machine.
    EXPECT_GE(took, 90);
    EXPECT_LT(took, 1000);
    EXPECT_EQ(cap.Text(), Line("->", "READ TIMEOUT (1)"));
    EXPECT_EQ(Eft_Com, 1);
}

TEST_F(Serial_Io, ReadExactWaitsForTheAnswerThenForTheRest) {
    char buf[8] = {};
    // Nothing within the answer time: 0.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Channel_Read_Exact(&Eft_Link, buf, 3, 150), 0);
    EXPECT_GE(Elapsed_Ms(start), 140);
    // Two of three bytes: 0, and the two are not handed to anyone.
    pty.Send("xy");
    EXPECT_EQ(Channel_Read_Exact(&Eft_Link, buf, 3, 150), 0);
    pty.Send("123");
    // Had the incomplete "xy" been kept, this read would return "xy1".
    EXPECT_EQ(Channel_Read_Exact(&Eft_Link, buf, 3, 500), 3);
    EXPECT_EQ(std::string(buf, 3), "123");
}

TEST_F(Serial_Io, WriteGoesOutWholeOrFailsWithinItsTime) {
    // The length is given explicitly because the frame contains zero bytes, at which a plain C
    // string would end.
    const std::string frame("\x02\x41\x00\x00\x7d\x03", 6);
    EXPECT_EQ(Channel_Write(&Eft_Link, frame.data(), 6), 6);
    EXPECT_EQ(pty.Receive(500), frame);
    EXPECT_EQ(Channel_Write(&Eft_Link, frame.data(), 0), 0);

    // A terminal that reads nothing: the queue fills, the write gives up.
    std::string big(1 << 20, 'z');
    Log_Capture cap;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Channel_Write(&Eft_Link, big.data(), static_cast<int>(big.size())), -1);
    EXPECT_LT(Elapsed_Ms(start), 1500);
    EXPECT_EQ(cap.Text(), Line("<-", "WRITE ERROR #0 CHAR (1)"));
    EXPECT_EQ(Eft_Com, 1);  // a time-out does not close the port
}

TEST_F(Serial_Io, HangUpClosesThePortOnce) {
    pty.Close_Master();
    Log_Capture cap;
    // A hang-up counts as ready, so the caller goes on to read and finds the failure there; the
    // wait itself logs and closes nothing.
    EXPECT_EQ(WAIT_FOR_INPUT(1000), 1);
    char buf[4];
    // A lost port gives -1, unlike a time-out, which gives 0.
    EXPECT_EQ(Channel_Read_Exact(&Eft_Link, buf, 4, 1000), -1);
    EXPECT_EQ(Eft_Com, 0);
    EXPECT_EQ(Eft_Link, 0);
    EXPECT_EQ(Channel_Type_Of(1), CHANNEL_FREE);
    EXPECT_EQ(cap.Text(), Line("->", "READ ERROR #1167 (1)") + Line("--", "Close COMM (1)"));
    // The dead port is not ready any more: nothing is open, the wait sleeps.
    EXPECT_EQ(WAIT_FOR_INPUT(50), -1);
    EXPECT_EQ(cap.Text(), Line("->", "READ ERROR #1167 (1)") + Line("--", "Close COMM (1)"));
}

TEST_F(Serial_Io, WriteToAGonePortClosesIt) {
    pty.Close_Master();
    Log_Capture cap;
    EXPECT_EQ(Channel_Write(&Eft_Link, "abc", 3), -1);
    EXPECT_EQ(Eft_Com, 0);
    EXPECT_EQ(Eft_Link, 0);
    // The code is the same in both variants, but the legacy error table has no text for it.
    std::string code = Is_Legacy ? "#1167 - ?" : "#1167 - DEVICE NOT CONNECTED";
    EXPECT_EQ(cap.Text(), Line("<-", "WRITE ERROR " + code + " (1)") + Line("--", "Close COMM (1)"));
}

}  // namespace
