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

}  // namespace
