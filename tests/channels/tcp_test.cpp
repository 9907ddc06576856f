/*
 * Drives the TCP channel layer over real loopback sockets and checks return values, the shared
 * globals and the log lines. The fixture opens a POS listener on a port the kernel picks; tests
 * reach it through peer sockets that are held until TearDown. Channel numbers, peer addresses and
 * flags live in program globals such as Pos_Main and Eft_Client, so Reset_All runs before and
 * after a test. Accepting has a fixed order: WAIT_FOR_INPUT must report the listener before
 * Tcp_Accept takes the connection. Is_Legacy picks at compile time which log texts and behaviours
 * are expected.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "legacy/variant.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "shell/settings.h"
#include "tests/channels/net_peer.h"
#include "tests/support/test_support.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A failed getsockopt counts as "not set", so a bad descriptor fails the expectation instead of
// passing it.
bool No_Delay(int fd) {
    int on = 0;
    socklen_t len = sizeof on;
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

class Tcp_Test : public ::testing::Test {
protected:
    void SetUp() override {
        Reset_All();
        // The fatal assertions matter here: when one fails in SetUp, gtest skips the test body,
        // which would otherwise run without a listener.
        ASSERT_EQ(Net_Start(), 1);
        Tcp_Listen_Bind_Ip = "127.0.0.1";
        int timeout = 1000;
        // Port 0 lets the kernel choose a free port, so runs do not collide; the real number is
        // then read back from the socket behind the channel.
        ASSERT_NE(Tcp_Listen(&Pos_Listen, 0, "", &timeout), 0);
        pos_port = Plat_Socket_Local_Port(Channel_Socket(Pos_Listen));
    }
    void TearDown() override {
        for (int fd : peers) Plat_Fd_Close(fd);
        Reset_All();
    }
    // Holds the far end open until TearDown, so a peer socket going out of scope in a test is not
    // mistaken for a disconnect.
    int Keep(int fd) {
        peers.push_back(fd);
        return fd;
    }
    // A POS connects (from source when given); the main loop's accept.
    Channel Pos_Connects(const char* source = nullptr, int* far = nullptr) {
        int fd = Keep(net_peer::Connect(pos_port, source));
        if (far != nullptr) *far = fd;
        // EXPECT, not ASSERT: gtest's fatal assertions need a void function, and this one returns
        // the channel.
        EXPECT_EQ(WAIT_FOR_INPUT(2000), Pos_Listen);
        if (Pos_Main == 0) Pos_Peer_Ip = pos_main_addr;
        return Tcp_Accept(Pos_Listen, &Pos_Main, &Pos_Peer_Sockaddr, &Pos_Peer_Ip, opi_req_reopen);
    }
    uint16_t pos_port = 0;
    std::vector<int> peers;
};

TEST_F(Tcp_Test, ListenLinesAndReopenOfAnOpenListener) {
    Log_Capture log;
    int timeout = 1000;
    Channel open = Pos_Listen;
    // Listening again on an open channel returns the same number. The port 11143 is not bound, yet
    // the newer log line shows it, because it prints the port asked for.
    EXPECT_EQ(Tcp_Listen(&Pos_Listen, 11143, "", &timeout), open);
    if constexpr (Is_Legacy)
        EXPECT_TRUE(Has(log.Text(), "-- POS Server is opened (" + std::to_string(open) + ")\n")) << log.Text();
    else
        EXPECT_TRUE(Has(log.Text(), "POS -- Listen: 11143 - opened (" + std::to_string(open) + ")\n")) << log.Text();
}

TEST_F(Tcp_Test, BindErrorForAPortInUse) {
    Log_Capture log;
    int timeout = 1000;
    // The fixture's own listener occupies pos_port, so this bind must fail and leave Eft_Listen at
    // 0. The log shows 10048, the Winsock number for an address in use, in both variants.
    EXPECT_EQ(Tcp_Listen(&Eft_Listen, pos_port, "", &timeout), 0);
    EXPECT_EQ(Eft_Listen, 0);
    std::string text = log.Text();
    if constexpr (Is_Legacy) {
        EXPECT_TRUE(Has(text, "-- EFT Server BIND ERROR #10048 - ADDRESS ALREADY IN USE\n")) << text;
    } else {
        EXPECT_TRUE(Has(text, "EFT -- BIND PORT:" + std::to_string(pos_port) +
                                  " - ERROR #10048 - ADDRESS ALREADY IN USE\n"))
            << text;
    }
    // A host name as bind address fails at name lookup, before any port matters, hence port 0.
    EXPECT_EQ(Tcp_Listen(&Eft_Listen, 0, "pos.example", &timeout), 0);
    EXPECT_TRUE(Has(log.Text(), Is_Legacy ? "GETHOSTBYNAME Addr=pos.example" : "GETHOSTBYNAME ADDR=pos.example"));
}

TEST_F(Tcp_Test, AcceptRecordsThePeerAndSetsNoDelay) {
    Log_Capture log;
    Channel ch = Pos_Connects();
    ASSERT_NE(ch, 0);
    EXPECT_EQ(Pos_Main, ch);
    EXPECT_EQ(Pos_Peer_Ip, "127.0.0.1");
    EXPECT_EQ(Pos_Peer_Sockaddr.family, AF_INET);
    EXPECT_TRUE(No_Delay(Channel_Socket(Pos_Main)));
    EXPECT_TRUE(Has(log.Text(), Is_Legacy ? "Client Connected IP=127.0.0.1 (" : "POS == Accept: 127.0.0.1 ("));
    // Closing clears the channel and the peer's family together; the repeated close below finds
    // nothing open and returns 0.
    EXPECT_EQ(Tcp_Close_Accepted(&Pos_Main, &Pos_Peer_Sockaddr), 1);
    EXPECT_EQ(Pos_Main, 0);
    EXPECT_EQ(Pos_Peer_Sockaddr.family, 0);
    EXPECT_EQ(Tcp_Close_Accepted(&Pos_Main, &Pos_Peer_Sockaddr), 0);
}

TEST_F(Tcp_Test, FilterRefusesAnyOtherAddress) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy accept has no filter";
    pos_main_addr = "127.0.0.1";
    Log_Capture log;
    EXPECT_EQ(Pos_Connects("127.0.0.2"), 0);
    EXPECT_EQ(Pos_Main, 0);
    EXPECT_TRUE(Has(log.Text(), "POS == ACCEPT - UNKNOWN IP ADDRESS 127.0.0.2/127.0.0.1\n")) << log.Text();
    EXPECT_TRUE(Has(log.Text(), "POS == CLOSE\n\n"));
    // A refusal must leave the listener usable for the allowed address.
    EXPECT_NE(Pos_Connects("127.0.0.1"), 0);
    EXPECT_EQ(Pos_Peer_Ip, "127.0.0.1");
}

TEST_F(Tcp_Test, SecondConnectionIsRefusedAndTheFirstKeepsWorking) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy callers always reopen";
    int first = -1;
    Channel ch = Pos_Connects(nullptr, &first);
    ASSERT_NE(ch, 0);
    // Capturing starts after the first accept, so the lines checked below belong to the second
    // connection.
    Log_Capture log;
    int second = -1;
    EXPECT_EQ(Pos_Connects(nullptr, &second), 0);
    EXPECT_EQ(Pos_Main, ch);
    EXPECT_TRUE(Has(log.Text(), "POS == CONNECT FROM IP:127.0.0.1 TO AN OPEN TRANSACTION (s="));
    EXPECT_TRUE(Has(log.Text(), "POS == CLOSE (s="));
    // Readable followed by an empty receive is how an orderly close looks to the peer; the first
    // connection must still deliver its 4 bytes afterwards.
    EXPECT_TRUE(net_peer::Readable(second, 1000));
    EXPECT_EQ(net_peer::Recv(second, 100), "");  // closed by the program
    ASSERT_TRUE(net_peer::Send(first, "ping"));
    char buf[8];
    EXPECT_EQ(WAIT_FOR_INPUT(1000), ch);
    EXPECT_EQ(Channel_Read(&Pos_Main, buf, sizeof buf), 4);
}

TEST_F(Tcp_Test, ReconnectUnderTheReopenFlagKeepsTheChannelNumber) {
    // Pos_Connects passes this flag to Tcp_Accept, so it has to be set before the second
    // connection arrives.
    opi_req_reopen = true;
    int first = -1;
    Channel ch = Pos_Connects(nullptr, &first);
    ASSERT_NE(ch, 0);
    Log_Capture log;
    int second = -1;
    EXPECT_EQ(Pos_Connects(nullptr, &second), ch);
    EXPECT_EQ(Pos_Main, ch);
    // The old connection is closed, reads come from the new one.
    EXPECT_TRUE(net_peer::Readable(first, 1000));
    EXPECT_EQ(net_peer::Recv(first, 100), "");
    ASSERT_TRUE(net_peer::Send(second, "new"));
    char buf[8];
    // The number is the same as before but the socket behind it is new: the 3 bytes of "new" must
    // arrive through the old channel number.
    EXPECT_EQ(WAIT_FOR_INPUT(1000), ch);
    EXPECT_EQ(Channel_Read(&Pos_Main, buf, sizeof buf), 3);
    if constexpr (!Is_Legacy) {
        EXPECT_TRUE(Has(log.Text(), "POS == RESET (s=")) << log.Text();
        EXPECT_TRUE(Has(log.Text(), "POS == CLOSE ORIGINAL (s="));
        // Another address is still refused.
        EXPECT_EQ(Pos_Connects("127.0.0.2"), 0);
        EXPECT_EQ(Pos_Main, ch);
    } else {
        EXPECT_TRUE(Has(log.Text(), " Reconnect (" + std::to_string(ch) + ")\n")) << log.Text();
    }
}

TEST_F(Tcp_Test, PlainAcceptWithoutPolicy) {
    int far = Keep(net_peer::Connect(pos_port));
    ASSERT_GE(far, 0);
    ASSERT_EQ(WAIT_FOR_INPUT(2000), Pos_Listen);
    Ipv4_Sockaddr sa{};
    // The length goes in as the buffer's size and comes back as the address's size, 16 bytes for
    // IPv4.
    int len = sizeof sa;
    Channel ch = Channel_Accept(Pos_Listen, &sa, &len);
    EXPECT_GT(ch, 0);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(sa.family, AF_INET);
    // Nothing waiting: the non-blocking listener does not hold the program.
    EXPECT_EQ(Channel_Accept(Pos_Listen, &sa, &len), -1);
}

TEST_F(Tcp_Test, ConnectOpensWithNoDelay) {
    Log_Capture log;
    int timeout = 500;
    Channel ch = Tcp_Connect(&Eft_Client, "127.0.0.1", pos_port, timeout);
    ASSERT_NE(ch, 0);
    EXPECT_EQ(Eft_Client, ch);
    EXPECT_TRUE(No_Delay(Channel_Socket(ch)));
    std::string want = Is_Legacy ? "== EFT Open, 127.0.0.1:" + std::to_string(pos_port) + " (" + std::to_string(ch) + ")\n"
                                 : "EFT == Opened IP=127.0.0.1:" + std::to_string(pos_port) + " (" + std::to_string(ch) + ")\n";
    EXPECT_TRUE(Has(log.Text(), want)) << log.Text();
    // Connecting an open client again hands back the existing channel and only logs the fact.
    EXPECT_EQ(Tcp_Connect(&Eft_Client, "127.0.0.1", pos_port, timeout), ch);
    EXPECT_TRUE(Has(log.Text(), ", client is opened"));
    // Eft_Link holds the same channel number as Eft_Client. Closing the client must clear it too,
    // or the link would keep naming a freed slot.
    Eft_Link = Eft_Client;
    EXPECT_EQ(Tcp_Close_Client(&Eft_Client), 1);
    EXPECT_EQ(Eft_Link, 0);
    EXPECT_EQ(Tcp_Close_Client(&Eft_Client), 0);
}

TEST_F(Tcp_Test, ConnectFailures) {
    struct Case {
        const char* addr;
        uint16_t port;
        const char* text;
    } cases[] = {
        {"", 1, ", EMPTY IP ADDR"},
        {"127.0.0.1", 0, ", EMPTY IP PORT"},
        {"terminal.local", 1, ", INVALID IP ADDR"},
        {"127.0.0.1", net_peer::Closed_Port(), "CONNECTION REFUSED"},
    };
    // The first three cases are turned down for their address or port; the last reaches the
    // network, where a port without a listener refuses. A new capture per case keeps one case's
    // text from satisfying the next.
    for (const Case& c : cases) {
        Log_Capture log;
        EXPECT_EQ(Tcp_Connect(&Pos_Device_A, c.addr, c.port, 500), 0) << c.text;
        EXPECT_EQ(Pos_Device_A, 0);
        EXPECT_TRUE(Has(log.Text(), Is_Legacy ? "-- POS OPEN ERROR" : "POS -- OPEN ERROR")) << log.Text();
        EXPECT_TRUE(Has(log.Text(), c.text)) << log.Text();
    }
    // The fixture's listener occupies slot 1, so 2 is the first free slot if the four failures
    // gave theirs back.
    EXPECT_EQ(Channel_Free_Slot(), 2);  // nothing leaked into the table
}

TEST_F(Tcp_Test, ConnectTimesOutOnAListenerThatNeverAccepts) {
    uint16_t port = 0;
    Keep(net_peer::Listen(&port, 0));
    // Fill the accept queue; further connection requests go unanswered.
    for (int i = 0; i < 3; ++i) {
        int fd = Plat_Tcp_Socket();
        // Non-blocking, because some of these connects may never complete and would hold up the
        // loop.
        Plat_Socket_Nonblocking(fd, true);
        uint32_t lo = 0;
        Plat_Ipv4_Parse("127.0.0.1", &lo);
        Plat_Socket_Connect(fd, lo, port);
        Keep(fd);
    }
    // Counted in seconds, as the expected log text "(1 sec)" shows; the newer variant is bounded
    // by this and not by the 500 ms argument.
    timeout_connect = 1;
    Log_Capture log;
    int64_t before = Plat_Mono_Millis();
    EXPECT_EQ(Tcp_Connect(&Pos_Device_A, "127.0.0.1", port, 500), 0);
    int64_t took = Plat_Mono_Millis() - before;
    if constexpr (Is_Legacy) {
        // The blocking connect ends with the socket's time-out (500 ms).
        EXPECT_TRUE(Has(log.Text(), "-- POS OPEN ERROR, CONNECT - #10060 - CONNECTION TIMED OUT\n")) << log.Text();
        EXPECT_GE(took, 400);
        EXPECT_LT(took, 2000);
        return;
    }
    EXPECT_TRUE(Has(log.Text(), "POS -- OPEN ERROR, SELECT TIMEOUT (1 sec)\n")) << log.Text();
    // The lower bound proves that the full second was waited; the upper one leaves room for a slow
    // machine.
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 2500);
}

}  // namespace

namespace {

TEST_F(Tcp_Test, FullTableRefusesTheConnectionAndKeepsTheListener) {
    int fds[Channel_Max];
    int n = 0;
    // Takes slots until none is free; the listener already has one, so fewer than Channel_Max
    // sockets are added.
    while (Channel_Free_Slot() != 0) {
        fds[n] = Plat_Tcp_Socket();
        Channel_Add_Socket(fds[n++]);
    }
    int far = Keep(net_peer::Connect(pos_port));
    ASSERT_EQ(WAIT_FOR_INPUT(2000), Pos_Listen);
    EXPECT_EQ(Tcp_Accept(Pos_Listen, &Pos_Main, &Pos_Peer_Sockaddr, &Pos_Peer_Ip, false), 0);
    EXPECT_EQ(Pos_Main, 0);
    // The connection must be accepted and then closed. Left in the queue, it would keep the
    // listener readable and the main loop would wake for it again and again.
    EXPECT_TRUE(net_peer::Readable(far, 1000));  // closed by the program
    EXPECT_NE(Pos_Listen, 0);
}

TEST_F(Tcp_Test, CloseListenLine) {
    Log_Capture log;
    Channel ch = Pos_Listen;
    EXPECT_EQ(Tcp_Close_Listen(&Pos_Listen), 1);
    EXPECT_EQ(Pos_Listen, 0);
    EXPECT_EQ(Channel_Type_Of(ch), CHANNEL_FREE);
    std::string want = std::string(Is_Legacy ? "== POS" : "POS ==") + " Close (" + std::to_string(ch) + ")\n";
    EXPECT_TRUE(Has(log.Text(), want)) << log.Text();
    EXPECT_EQ(Tcp_Close_Listen(&Pos_Listen), 0);
    // Silent at log level -1.
    int timeout = 100;
    // The listener was closed above, so it is opened again before the level drops; the capture
    // starts last and sees just the close.
    Tcp_Listen(&Pos_Listen, 0, "", &timeout);
    Pos_Log_Level = -1;
    Log_Capture quiet;
    EXPECT_EQ(Tcp_Close_Listen(&Pos_Listen), 1);
    EXPECT_EQ(quiet.Text(), "");
}

}  // namespace
