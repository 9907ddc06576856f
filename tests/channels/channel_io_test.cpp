/*
 * Exercises waiting, reading, writing and polling on channels against real peer sockets, with
 * expectations for both program variants. A test opens a channel by role or accepts a peer through
 * a listener, lets the peer send, stall or hang up, and then checks the return value, the log text
 * and the state left behind. That state is shared and global (channel variables, peer addresses,
 * settings), so the fixture resets it before and after a test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "legacy/variant.h"
#include "platform/net.h"
#include "shell/settings.h"
#include "tests/channels/net_peer.h"
#include "tests/support/test_support.h"

namespace {

class Channel_Io_Test : public ::testing::Test {
protected:
    void SetUp() override {
        Reset_All();
        ASSERT_EQ(Net_Start(), 1);
        Tcp_Listen_Bind_Ip = "127.0.0.1";
    }
    void TearDown() override {
        for (int fd : peers) Plat_Fd_Close(fd);
        Reset_All();
    }
    // TearDown closes what is registered here. A test that closes its peer itself must leave it
    // unregistered or clear the list, otherwise the same descriptor number is closed twice,
    // possibly after it has been reused.
    int Keep(int fd) {
        peers.push_back(fd);
        return fd;
    }
    // Opens a listener into *listen with the given socket time-out, connects
    // a peer and accepts it into *conn under the accept policy. Returns the
    // peer's descriptor.
    int Accept_Into(Channel* listen, Channel* conn, Ipv4_Sockaddr* sa, Text<19>* filter, int timeout_ms) {
        // Only a closed listener is opened, so a test may accept again on the same one. Port 0
        // leaves the choice of a free port to the system, which is why the port is read back from
        // the socket before connecting.
        if (*listen == 0) Tcp_Listen(listen, 0, "", &timeout_ms);
        uint16_t port = Plat_Socket_Local_Port(Channel_Socket(*listen));
        int far = Keep(net_peer::Connect(port));
        EXPECT_EQ(WAIT_FOR_INPUT(2000), *listen);
        Tcp_Accept(*listen, conn, sa, filter, true);
        return far;
    }
    std::vector<int> peers;
};

TEST_F(Channel_Io_Test, WaitOrderForEveryPairOfReadyChannels) {
    // The priority order of the wait, COM port first, gateway last.
    Channel* order[] = {&Eft_Com,  &Eft_Listen,   &Eft_Link, &Eft_Client,
                        &Pos_Listen, &Pos_Main, &Pos_Device_A, &Pmg_Link};
    int far[8];
    for (int i = 0; i < 8; ++i) far[i] = Keep(net_peer::Open_Role(order[i], i == 0));
    // Walks the 28 pairs (8 * 7 / 2) in which hi stands before lo in the order. The lower-priority
    // peer sends first, so a wait that served channels by arrival would fail here.
    for (int hi = 0; hi < 8; ++hi) {
        for (int lo = hi + 1; lo < 8; ++lo) {
            ASSERT_TRUE(net_peer::Send(far[lo], "L"));
            ASSERT_TRUE(net_peer::Send(far[hi], "H"));
            // Both bytes must have arrived before the wait is tested, otherwise the slower one
            // could let the wrong channel win. A channel without a valid handle is watched through
            // its socket.
            ASSERT_TRUE(net_peer::Readable(Channel_Handle(*order[lo]) >= 0 ? Channel_Handle(*order[lo])
                                                                            : Channel_Socket(*order[lo]),
                                           1000));
            ASSERT_TRUE(net_peer::Readable(Channel_Handle(*order[hi]) >= 0 ? Channel_Handle(*order[hi])
                                                                            : Channel_Socket(*order[hi]),
                                           1000));
            EXPECT_EQ(WAIT_FOR_INPUT(1000), *order[hi]) << "pair " << hi << "," << lo;
            char b[4];
            // Reading the single byte empties the winner, so the second wait has to report the
            // other channel and the next pair starts with nothing pending.
            EXPECT_EQ(Channel_Read(order[hi], b, sizeof b), 1);
            EXPECT_EQ(WAIT_FOR_INPUT(1000), *order[lo]);
            EXPECT_EQ(Channel_Read(order[lo], b, sizeof b), 1);
        }
    }
}

TEST_F(Channel_Io_Test, HeldByteWinsAtOnceAndLeadsTheNextRead) {
    int com_far = Keep(net_peer::Open_Role(&Eft_Com, true));
    int pos_far = Keep(net_peer::Open_Role(&Pos_Main));
    ASSERT_TRUE(net_peer::Send(pos_far, "xml"));
    ASSERT_TRUE(net_peer::Send(com_far, "BCDE"));
    // The held byte counts as input already there: the wait returns the COM channel with 0 ms
    // slept, although POS data is pending as well. The read of 5 then gives the held 'A' followed
    // by the four sent bytes, "ABCDE".
    Channel_Hold_Byte(Eft_Com, 'A');
    Fake_Clock clock;
    EXPECT_EQ(WAIT_FOR_INPUT(1000), Eft_Com);
    EXPECT_EQ(clock.Slept_Ms(), 0);
    timeout_rw_com = 500;
    char buf[8] = {};
    EXPECT_EQ(Channel_Read(&Eft_Com, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "ABCDE");
    EXPECT_EQ(WAIT_FOR_INPUT(1000), Pos_Main);
}

TEST_F(Channel_Io_Test, WaitWithNothingOpenSleepsItsTimeout) {
    Fake_Clock clock;
    // With no channel to watch, the wait must still use up its time-out, or a loop around it would
    // spin. The fake clock records the 1000 ms.
    EXPECT_EQ(WAIT_FOR_INPUT(1000), -1);
    EXPECT_EQ(clock.Slept_Ms(), 1000);
}

TEST_F(Channel_Io_Test, WaitTimesOutOnQuietChannels) {
    Keep(net_peer::Open_Role(&Pos_Main));
    EXPECT_EQ(WAIT_FOR_INPUT(30), -1);
}

TEST_F(Channel_Io_Test, PeerClosingMakesTheChannelReadyAndTheReadGivesZero) {
    // Not registered with Keep, because the peer is closed by hand on the next line.
    int far = net_peer::Open_Role(&Pmg_Link);
    Plat_Fd_Close(far);
    EXPECT_EQ(WAIT_FOR_INPUT(1000), Pmg_Link);
    char b[4];
    EXPECT_EQ(Channel_Read(&Pmg_Link, b, sizeof b), 0);
    // An orderly close is reported as 0 but leaves the gateway variable set, so closing the
    // channel is left to the caller.
    EXPECT_NE(Pmg_Link, 0);
}

TEST_F(Channel_Io_Test, LanTerminalResetClosesTheLink) {
    Eft_Log_Level = 0;
    int far = Accept_Into(&Eft_Listen, &Eft_Link, &Eft_Peer_Sockaddr, &Eft_Peer_Ip, 1000);
    ASSERT_NE(Eft_Link, 0);
    // The read sets Eft_Link to 0, so the number is saved first for the log text and for the check
    // that its slot is free again.
    Channel link = Eft_Link;
    EXPECT_NE(Eft_Peer_Sockaddr.addr_be, 0u);
    net_peer::Reset_Close(far);
    // The peer's descriptor is already closed by the reset, so TearDown must not close it again.
    peers.clear();
    ASSERT_EQ(WAIT_FOR_INPUT(1000), link);
    Log_Capture log;
    char b[8];
    int r = Channel_Read(&Eft_Link, b, sizeof b);
    std::string text = log.Text();
    if constexpr (Is_Legacy) {
        EXPECT_EQ(r, -1);
        EXPECT_NE(text.find("-- EFT READ ERROR #10054 - CONNECTION RESET BY PEER\n\n"), std::string::npos) << text;
    } else {
        // The service variant reports the reset as 0, like an orderly close, while the legacy one
        // returns -1. The clean-up checked below is the same for both, and the listener stays open
        // for a new connection.
        EXPECT_EQ(r, 0);
        EXPECT_NE(text.find("EFT -> Terminated #10054 (" + std::to_string(link) + ")\n"), std::string::npos)
            << text;
    }
    EXPECT_EQ(Eft_Link, 0);
    EXPECT_TRUE(Eft_Disconnected);
    EXPECT_EQ(Eft_Peer_Sockaddr.addr_be, 0u);
    EXPECT_EQ(Channel_Type_Of(link), CHANNEL_FREE);
    EXPECT_NE(Eft_Listen, 0);
}

// Unlike the terminal link above, a reset gateway connection keeps its variable and does not raise
// Eft_Disconnected; only the return value tells the caller.
TEST_F(Channel_Io_Test, GatewayResetOnlyReturns) {
    int far = net_peer::Open_Role(&Pmg_Link);
    net_peer::Reset_Close(far);
    ASSERT_GT(WAIT_FOR_INPUT(1000), 0);
    char b[8];
    EXPECT_EQ(Channel_Read(&Pmg_Link, b, sizeof b), Is_Legacy ? -1 : 0);
    EXPECT_NE(Pmg_Link, 0);
    EXPECT_FALSE(Eft_Disconnected);
}

TEST_F(Channel_Io_Test, ReceiveTimeOutClosesPosMain) {
    // The peer stays connected but sends nothing, so the read runs into the 100 ms socket time-out
    // and closes the accepted connection, not its listener.
    Accept_Into(&Pos_Listen, &Pos_Main, &Pos_Peer_Sockaddr, &Pos_Peer_Ip, 100);
    ASSERT_NE(Pos_Main, 0);
    Log_Capture log;
    char b[8];
    EXPECT_EQ(Channel_Read(&Pos_Main, b, sizeof b), -1);
    std::string text = log.Text();
    const char* want = Is_Legacy ? "-- POS READ ERROR #10060 - CONNECTION TIMED OUT\n\n"
                                 : "POS -- READ ERROR #10060 - CONNECTION TIMED OUT\n\n";
    EXPECT_NE(text.find(want), std::string::npos) << text;
    EXPECT_EQ(Pos_Main, 0);
    EXPECT_EQ(Pos_Peer_Sockaddr.addr_be, 0u);
    EXPECT_NE(Pos_Listen, 0);
}

TEST_F(Channel_Io_Test, WriteToAClosedPeerFailsAndTheProcessLivesOn) {
    int far = net_peer::Open_Role(&Pos_Device_A);
    net_peer::Reset_Close(far);
    Log_Capture log;
    std::string block(65536, 'x');
    int r = 0;
    // One write may still be accepted by the local socket before the reset shows, so the loop goes
    // on until a failure, with at most 50 blocks of 65536 bytes.
    for (int i = 0; i < 50 && r >= 0; ++i) r = Channel_Write(&Pos_Device_A, block.data(), static_cast<int>(block.size()));
    EXPECT_EQ(r, -1);
    EXPECT_NE(log.Text().find("WRITE ERROR #"), std::string::npos) << log.Text();
    EXPECT_NE(Pos_Device_A, 0);  // nothing went out: the stream is still framed
}

// A write that times out after part of a frame went out leaves a stream the
// peer can no longer read frame by frame: the connection is closed by its
// role (the gateway's too), the line names the cut, and nothing is ever
// written behind the cut frame.
TEST_F(Channel_Io_Test, WriteCutPartWayClosesTheConnection) {
    struct Case {
        const char* name;
        Channel* var;
    };
    const Case cases[] = {
        {"gateway", &Pmg_Link},
        {"POS device connection", &Pos_Device_A},
        {"POS main connection", &Pos_Main},
        {"CLIENT terminal", &Eft_Client},
    };
    // 1048576 bytes are far more than the small socket buffers hold, and the peer reads nothing
    // until Drain, so the write stalls after a part has gone out.
    const std::string frame(1 << 20, 'f');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int far = Keep(net_peer::Open_Role_Small_Buffers(c.var, 200));
        ASSERT_GE(far, 0);
        const Channel ch = *c.var;
        Log_Capture log;
        EXPECT_EQ(Channel_Write(c.var, frame.data(), static_cast<int>(frame.size())), -1);
        const std::string text = log.Text();
        EXPECT_NE(text.find("WRITE ERROR #10060 - CONNECTION TIMED OUT (" + std::to_string(ch) + ")\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("WRITE CUT AFTER "), std::string::npos) << text;
        EXPECT_EQ(*c.var, 0) << text;
        EXPECT_EQ(Channel_Type_Of(ch), CHANNEL_FREE);
        // The variable is 0 by now, so a further write must fail instead of putting "next" behind
        // the cut frame.
        EXPECT_EQ(Channel_Write(c.var, "next", 4), -1);
        bool closed = false;
        const std::string got = net_peer::Drain(far, 2000, &closed);
        EXPECT_TRUE(closed);
        EXPECT_GT(got.size(), 0u);
        EXPECT_LT(got.size(), frame.size());
        // What arrived must be a non-empty, incomplete and unaltered beginning of the frame.
        EXPECT_EQ(got, frame.substr(0, got.size()));
        *c.var = 0;
    }
}

TEST_F(Channel_Io_Test, WriteEdgeCases) {
    int far = Keep(net_peer::Open_Role(&Pos_Main));
    // A length of 0 succeeds without sending; the peer later receives exactly one "abc".
    EXPECT_EQ(Channel_Write(&Pos_Main, "abc", 0), 0);
    EXPECT_EQ(Channel_Write(&Pos_Main, "abc", 3), 3);
    EXPECT_EQ(net_peer::Recv(far, 1000), "abc");
    Log_Capture log;
    Channel none = 0;
    EXPECT_EQ(Channel_Write(&none, "abc", 3), -1);
    EXPECT_NE(log.Text().find("WRITE ERROR HANDLE (0)"), std::string::npos);
}

TEST_F(Channel_Io_Test, ReadExactCollectsPiecesAndDropsAShortTail) {
    int far = Keep(net_peer::Open_Role(&Pmg_Link));
    ASSERT_TRUE(net_peer::Send(far, "ab"));
    char buf[8] = {};
    // Two of three bytes arrive within 50 ms, so the result is 0 and "ab" is discarded. The
    // following read of 5 therefore gives "cdefg", not "abcde".
    EXPECT_EQ(Channel_Read_Exact(&Pmg_Link, buf, 3, 50), 0);
    ASSERT_TRUE(net_peer::Send(far, "cdefg"));
    EXPECT_EQ(Channel_Read_Exact(&Pmg_Link, buf, 5, 500), 5);
    EXPECT_EQ(std::string(buf, 5), "cdefg");

    Eft_Log_Level = 2;
    Log_Capture log;
    ASSERT_TRUE(net_peer::Send(far, "12"));
    // The second piece comes while the first read is already done.
    ASSERT_TRUE(net_peer::Readable(Channel_Socket(Pmg_Link), 1000));
    // Takes only "1" and leaves "2" in the socket; the exact read must join it with the later
    // "345" to make "2345".
    Channel_Read(&Pmg_Link, buf, 1);
    ASSERT_TRUE(net_peer::Send(far, "345"));
    EXPECT_EQ(Channel_Read_Exact(&Pmg_Link, buf, 4, 500), 4);
    EXPECT_EQ(std::string(buf, 4), "2345");
    Channel none = 0;
    EXPECT_EQ(Channel_Read_Exact(&none, buf, 4, 10), -1);
}

TEST_F(Channel_Io_Test, ReadExactClosesALanTerminalThatHungUp) {
    int far = Accept_Into(&Eft_Listen, &Eft_Link, &Eft_Peer_Sockaddr, &Eft_Peer_Ip, 1000);
    ASSERT_NE(Eft_Link, 0);
    Plat_Fd_Close(far);
    peers.clear();
    char buf[4];
    // The hang-up gives 0, as a short read does, but here the link is closed too.
    EXPECT_EQ(Channel_Read_Exact(&Eft_Link, buf, 4, 500), 0);
    EXPECT_EQ(Eft_Link, 0);
    EXPECT_TRUE(Eft_Disconnected);  // the waiting POS gets its answer
}

TEST_F(Channel_Io_Test, PollSocketsReportsReadAndWrite) {
    int far = Keep(net_peer::Open_Role(&Pos_Main));
    // The entry with descriptor -1 is skipped and its revents stay 0. The result counts ready
    // entries, not flags: it is 1 for write alone and still 1 once read is added.
    Poll_Entry e[2] = {{Channel_Socket(Pos_Main), POLL_READ | POLL_WRITE, 0, 0}, {-1, POLL_READ, 0, 1}};
    EXPECT_EQ(Poll_Sockets(e, 2, 100), 1);
    EXPECT_EQ(e[0].revents, POLL_WRITE);
    ASSERT_TRUE(net_peer::Send(far, "x"));
    EXPECT_EQ(Poll_Sockets(e, 2, 1000), 1);
    EXPECT_EQ(e[0].revents, POLL_READ | POLL_WRITE);
    EXPECT_EQ(e[1].revents, 0);
}

}  // namespace
