// The serial branches of the channel I/O over a pseudo-terminal: the test
// plays the terminal on the master side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "channels/channels.h"
#include "legacy/variant.h"
#include "platform/net.h"
#include "shell/settings.h"
#include "tests/channels/net_peer.h"
#include "tests/support/pty_pair.h"
#include "tests/support/test_support.h"

namespace {

// Both Eft_Com and Eft_Link hold one COMM slot on the slave end of a pseudo-terminal, while the
// test reads and writes the master end. The 50 ms read time-out keeps the silent cases short.
class Comm_Io_Test : public ::testing::Test {
protected:
    void SetUp() override {
        Reset_All();
        ASSERT_EQ(Net_Start(), 1);
        Pty_Pair pty;
        ASSERT_TRUE(pty.Ok());
        int port = pty.Open_Raw_Slave();
        ASSERT_GE(port, 0);
        // The pair is local to SetUp, so the master is taken out of it to outlive the function;
        // TearDown closes it.
        master = pty.Release_Master();
        Eft_Com = Channel_Add_Handle(port);
        Eft_Link = Eft_Com;
        timeout_rw_com = 50;
    }
    void TearDown() override {
        Reset_All();
        if (master >= 0) close(master);
    }
    int master = -1;
};

TEST_F(Comm_Io_Test, ReadWriteAndWait) {
    ASSERT_EQ(write(master, "ABC", 3), 3);
    EXPECT_EQ(WAIT_FOR_INPUT(1000), Eft_Com);
    char buf[8] = {};
    EXPECT_EQ(Channel_Read(&Eft_Link, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "ABC");
    EXPECT_EQ(Channel_Write(&Eft_Link, "xyz", 3), 3);
    EXPECT_TRUE(net_peer::Readable(master, 1000));
    char got[8] = {};
    EXPECT_EQ(read(master, got, sizeof got), 3);
    EXPECT_EQ(std::string(got, 3), "xyz");
}

TEST_F(Comm_Io_Test, ReadTimesOutWithItsLine) {
    Log_Capture log;
    char buf[8];
    EXPECT_EQ(Channel_Read(&Eft_Link, buf, sizeof buf), 0);
    std::string want = std::string(Is_Legacy ? "-> EFT" : "EFT ->") + " READ TIMEOUT (" + std::to_string(Eft_Link) + ")\n";
    EXPECT_NE(log.Text().find(want), std::string::npos) << log.Text();
    // A time-out is not a failure of the port: the channel stays open and both variables keep it.
    EXPECT_EQ(Eft_Link, Eft_Com);
}

TEST_F(Comm_Io_Test, ReadExactAcrossPieces) {
    ASSERT_EQ(write(master, "\x02\x01", 2), 2);
    // The held byte is delivered ahead of input already waiting on the line, so 'Z' comes first
    // and the two written bytes complete the three requested.
    Channel_Hold_Byte(Eft_Com, 'Z');
    char buf[8] = {};
    EXPECT_EQ(Channel_Read_Exact(&Eft_Link, buf, 3, 200), 3);
    EXPECT_EQ(std::string(buf, 3), "Z\x02\x01");
    EXPECT_EQ(Channel_Read_Exact(&Eft_Link, buf, 2, 30), 0);
}

}  // namespace

namespace {

TEST_F(Comm_Io_Test, WriteFailureClosesThePort) {
    // Closing the master hangs up the slave, which makes the write fail. Setting master to -1
    // keeps TearDown from closing the same descriptor again.
    close(master);
    master = -1;
    Log_Capture log;
    EXPECT_EQ(Channel_Write(&Eft_Link, "abc", 3), -1);
    std::string text = log.Text();
    EXPECT_NE(text.find(Is_Legacy ? "<- EFT WRITE ERROR #" : "EFT <- WRITE ERROR #"), std::string::npos) << text;
    EXPECT_NE(text.find("Close COMM ("), std::string::npos) << text;
    EXPECT_EQ(Eft_Com, 0);
    EXPECT_EQ(Eft_Link, 0);
}

}  // namespace
