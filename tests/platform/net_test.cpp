#include "platform/net.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/errors.h"
#include "tests/channels/net_peer.h"
#include "tests/support/test_support.h"

namespace {

int64_t Elapsed_Ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

// A blocking connect to a listener whose accept queue is full: nothing
// answers, and the connect must end with the socket's send time-out instead
// of waiting as long as the system keeps trying.
TEST(Platform_Net, BlockingConnectEndsWithItsSendTimeout) {
    Reset_All();
    uint16_t port = 0;
    int listener = net_peer::Listen(&port, 0);
    ASSERT_GE(listener, 0);
    uint32_t lo = 0;
    ASSERT_TRUE(Plat_Ipv4_Parse("127.0.0.1", &lo));
    int queued[3];
    for (int& fd : queued) {
        fd = Plat_Tcp_Socket();
        Plat_Socket_Nonblocking(fd, true);
        Plat_Socket_Connect(fd, lo, port);
    }
    int fd = Plat_Tcp_Socket();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Plat_Socket_Option(fd, SOCK_OPT_SNDTIMEO, 300), 0u);
    auto start = std::chrono::steady_clock::now();
    uint32_t rc = Plat_Socket_Connect(fd, lo, port);
    int64_t took = Elapsed_Ms(start);
    EXPECT_EQ(rc, WSA_ETIMEDOUT);
    EXPECT_EQ(Plat_Last_Error(), WSA_ETIMEDOUT);
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 2000);
    Plat_Fd_Close(fd);
    for (int q : queued) Plat_Fd_Close(q);
    Plat_Fd_Close(listener);
}

// A send to a peer that reads nothing ends with the send time-out the socket
// was given when it was made, and an accepted socket with its listener's.
TEST(Platform_Net, SendEndsWithTheTimeOutSetWhenTheSocketWasMade) {
    Reset_All();
    uint32_t lo = 0;
    ASSERT_TRUE(Plat_Ipv4_Parse("127.0.0.1", &lo));
    int listener = Plat_Tcp_Socket();
    ASSERT_GE(listener, 0);
    ASSERT_EQ(Plat_Socket_Option(listener, SOCK_OPT_SNDTIMEO, 300), 0u);
    ASSERT_EQ(Plat_Socket_Bind(listener, lo, 0), 0u);
    ASSERT_EQ(Plat_Socket_Listen(listener, 4), 0u);
    int client = Plat_Tcp_Socket();
    ASSERT_EQ(Plat_Socket_Option(client, SOCK_OPT_SNDTIMEO, 300), 0u);
    ASSERT_EQ(Plat_Socket_Connect(client, lo, Plat_Socket_Local_Port(listener)), 0u);
    ASSERT_TRUE(net_peer::Readable(listener, 2000));
    int accepted = Plat_Socket_Accept(listener, nullptr);
    ASSERT_GE(accepted, 0);
    static char block[1 << 20];
    for (int fd : {client, accepted}) {
        auto start = std::chrono::steady_clock::now();
        int r = 0;
        for (int i = 0; i < 64 && r >= 0; ++i) r = Plat_Socket_Send(fd, block, sizeof block);
        int64_t took = Elapsed_Ms(start);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(Plat_Last_Error(), WSA_ETIMEDOUT);
        EXPECT_LT(took, 5000);
    }
    for (int fd : {client, accepted, listener}) Plat_Fd_Close(fd);
}

// Whether the peer has closed a connection with nothing unread before the
// close, asked without reading: an open connection and one with bytes still
// to read are not closed for their reader; an orderly close or a reset with
// nothing unread is, and the asking takes nothing from the socket.
TEST(Platform_Net, APeerClosedWithNothingUnreadIsToldWithoutReading) {
    Reset_All();
    struct Case {
        const char* name;
        const char* sent;    // bytes the peer sends before it ends (nullptr: none)
        bool read_them;      // the bytes are read before asking
        int end;             // 0: stays open, 1: orderly close, 2: reset
        bool closed;
    } cases[] = {
        {"open", nullptr, false, 0, false},
        {"open with bytes", "abc", false, 0, false},
        {"closed", nullptr, false, 1, true},
        {"closed behind bytes", "abc", false, 1, false},
        {"closed behind bytes read", "abc", true, 1, true},
        {"reset", nullptr, false, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t port = 0;
        int listener = net_peer::Listen(&port);
        int far = net_peer::Connect(port);
        int near = net_peer::Accept(listener);
        ASSERT_GE(near, 0);
        if (c.sent != nullptr) {
            ASSERT_TRUE(net_peer::Send(far, c.sent));
        }
        if (c.end == 1) Plat_Fd_Close(far);
        if (c.end == 2) net_peer::Reset_Close(far);
        ASSERT_TRUE(c.end == 0 && c.sent == nullptr ? !net_peer::Readable(near, 50) : net_peer::Readable(near, 5000));
        if (c.read_them) {
            char got[8];
            ASSERT_EQ(Plat_Socket_Recv(near, got, sizeof got), 3);
            ASSERT_TRUE(net_peer::Readable(near, 5000));  // the close behind them
        }
        EXPECT_EQ(Plat_Socket_Peer_Closed(near), c.closed);
        EXPECT_EQ(Plat_Socket_Peer_Closed(near), c.closed);  // nothing was taken
        char rest[8];
        if (c.sent != nullptr && !c.read_them) {
            EXPECT_EQ(Plat_Socket_Recv(near, rest, sizeof rest), 3);
        }
        if (c.end == 0) Plat_Fd_Close(far);
        for (int fd : {near, listener}) Plat_Fd_Close(fd);
    }
}

}  // namespace
