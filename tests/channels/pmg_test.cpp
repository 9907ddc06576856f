/*
 * Drives Pmg_Open and Pmg_Close against loopback listeners and closed ports to check which servers
 * are tried, in what order, and what is remembered for the next call. That memory lives in
 * globals: Pmg_Server_Index, Pmg_Next_Server, Pmg_Refusal_Count and Pmg_Link. The failover tests
 * configure servers, call Pmg_Open under a log capture and recover the attempts from the captured
 * lines, since the return value shows only the final outcome. Expectations that differ between the
 * two variants are chosen by Is_Legacy.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "legacy/variant.h"
#include "platform/net.h"
#include "shell/settings.h"
#include "tests/channels/net_peer.h"
#include "tests/support/test_support.h"
#include "shell/gateway_choice.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Pmg_Open refuses to work without an open terminal port, so the fixture puts a loopback
// connection into a COMM slot for Eft_Com and Eft_Link. It takes channel 1, and the gateway link
// comes after it.
class Pmg_Test : public ::testing::Test {
protected:
    void SetUp() override {
        Reset_All();
        ASSERT_EQ(Net_Start(), 1);
        tmt_pmg_rw = 500;
        timeout_connect = 1;
        Keep(net_peer::Open_Role(&Eft_Com, true));
        Eft_Link = Eft_Com;
    }
    void TearDown() override {
        for (int fd : peers) Plat_Fd_Close(fd);
        Reset_All();
    }
    // Hands the descriptor over to TearDown. Far ends and listeners have to stay open for the
    // whole test, because closing them early would change what the program sees.
    int Keep(int fd) {
        peers.push_back(fd);
        return fd;
    }
    // Servers in index order: a listener for a server that is up, a closed
    // port for one that is down.
    void Servers(const std::vector<bool>& up) {
        // Tried translates ports back into server indexes through this list, so entries of an
        // earlier case must not remain.
        ports.clear();
        for (size_t i = 0; i < up.size(); ++i) {
            uint16_t port = 0;
            // Nothing ever accepts on these listeners: the kernel completes a connect as long as
            // the backlog has room, which is enough for an open to succeed.
            if (up[i])
                Keep(net_peer::Listen(&port, 16));
            else
                port = net_peer::Closed_Port();
            ports.push_back(port);
            if constexpr (Is_Legacy) {
                remoteIP[i] = "127.0.0.1";
                remotePort[i] = port;
            } else {
                pmg_addr[i] = "127.0.0.1";
                pmg_port[i] = port;
            }
        }
        Pmg_Server_Count = static_cast<int>(up.size());
    }
    // The servers tried, in order, read from the OPEN ERROR and Opened lines.
    std::vector<int> Tried(const std::string& log) {
        std::vector<int> tried;
        std::istringstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            // Only lines reporting the result of an attempt count. The "next server" lines also
            // carry an address, and including them would list a server twice.
            if (!Has(line, "OPEN ERROR") && !Has(line, "== Opened") && !Has(line, "PMG Open")) continue;
            size_t at = line.find(Is_Legacy ? ", 127.0.0.1:" : "IP=127.0.0.1:");
            if (at == std::string::npos) continue;
            int port = atoi(line.c_str() + line.find(':', at) + 1);
            for (size_t i = 0; i < ports.size(); ++i)
                if (ports[i] == port) tried.push_back(static_cast<int>(i));
        }
        return tried;
    }
    std::vector<uint16_t> ports;
    std::vector<int> peers;
};

// The expected result of one Pmg_Open. An empty tried list means the call must be refused without
// connecting to any server.
struct Pmg_Call {
    int opened;  // server expected to be open afterwards, -1 for none
    std::vector<int> tried;
};

// The calls of a case run in order and share the remembered state, so each expectation depends on
// the calls before it. start is the value given to Pmg_Server_Index before the first one.
struct Pmg_Case {
    const char* name;
    std::vector<bool> up;
    int auto_nak;
    int start;
    std::vector<Pmg_Call> calls;
};

TEST_F(Pmg_Test, FailoverAndRefusalPhase) {
    const std::vector<Pmg_Case> legacy_cases = {
        // No refusal phase: auto_nak changes nothing.
        {"three servers, the first down", {false, true, true}, 0, 0, {{1, {0, 1}}, {1, {1}}}},
        {"two down, auto_nak 3", {false, false}, 3, 0, {{-1, {0, 1}}, {-1, {0, 1}}}},
        {"four servers, wrap-around", {true, false, false, false}, 0, 2, {{0, {2, 3, 0}}}},
    };
    // In "two down, auto_nak 3" the first call tries server 0 alone, the second connects to
    // nothing, and the third tries 1 and then 0. Calls four and five again connect to nothing, and
    // the sixth tries 1 and 0. In the wrap-around case a start at 2 goes through 2 and 3 and then
    // opens 0.
    const std::vector<Pmg_Case> cases = Is_Legacy ? legacy_cases : std::vector<Pmg_Case>{
        {"three servers, the first down", {false, true, true}, 0, 0, {{1, {0, 1}}, {1, {1}}}},
        {"four servers, wrap-around", {true, false, false, false}, 0, 2, {{0, {2, 3, 0}}, {0, {0}}}},
        {"two down, auto_nak 3",
         {false, false},
         3,
         0,
         {{-1, {0}}, {-1, {}}, {-1, {1, 0}}, {-1, {}}, {-1, {}}, {-1, {1, 0}}}},
        {"one server down", {false}, 0, 0, {{-1, {0}}, {-1, {0}}, {-1, {0}}}},
        {"one server down, auto_nak 2", {false}, 2, 0, {{-1, {0}}, {-1, {}}, {-1, {0}}, {-1, {}}}},
        {"a success ends the phase", {false, true}, 2, 0, {{-1, {0}}, {1, {1}}, {1, {1}}}},
        {"auto_nak 1 refuses nothing", {false, true}, 1, 0, {{1, {0, 1}}, {1, {1}}}},
        {"failure on server 1 starts no phase", {true, false}, 3, 1, {{0, {1, 0}}, {0, {0}}}},
    };
    for (const Pmg_Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The link, the flag and the refusal count survive from one case to the next, so each is
        // put back before the new servers are configured.
        Pmg_Close();
        Pmg_Next_Server = false;
        Pmg_Refusal_Count = 0;
        Servers(c.up);
        pmg_auto_nak = c.auto_nak;
        Pmg_Server_Index = c.start;
        int n = 0;
        for (const Pmg_Call& call : c.calls) {
            SCOPED_TRACE("call " + std::to_string(++n));
            // A new capture for each call keeps the attempts of earlier calls out of Tried.
            Log_Capture log;
            Channel r = Pmg_Open();
            EXPECT_EQ(Tried(log.Text()), call.tried) << log.Text();
            if (call.opened >= 0) {
                EXPECT_NE(r, 0);
                EXPECT_EQ(Pmg_Link, r);
                EXPECT_EQ(Pmg_Server_Index, call.opened);
                EXPECT_EQ(Pmg_Refusal_Count, 0);
                // The link must be closed again, because an open link is simply returned and the
                // next call would then show no attempts at all.
                EXPECT_EQ(Pmg_Close(), 1);
            } else {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(Pmg_Link, 0);
            }
            // A failed call leaves the flag set and a success leaves it clear. With a single
            // server there is no other one to move to, so only the legacy variant sets it then.
            EXPECT_EQ(Pmg_Next_Server, (Is_Legacy || c.up.size() > 1) && call.opened < 0);
        }
    }
}

TEST_F(Pmg_Test, FailoverLines) {
    Servers({false, true});
    Log_Capture log;
    ASSERT_NE(Pmg_Open(), 0);
    // The ports are picked at run time, so the expected lines have to be put together from the
    // recorded numbers.
    std::string p0 = std::to_string(ports[0]), p1 = std::to_string(ports[1]);
    std::string ch = std::to_string(Pmg_Link);
    if constexpr (Is_Legacy) {
        EXPECT_TRUE(Has(log.Text(), "-- PMG OPEN ERROR, CONNECT - #10061 - CONNECTION REFUSED, 127.0.0.1:" + p0 + "\n"))
            << log.Text();
        EXPECT_TRUE(Has(log.Text(), "-- PMG Next server 1, IP=127.0.0.1:" + p1 + "\n"));
        EXPECT_TRUE(Has(log.Text(), "== PMG Open, 127.0.0.1:" + p1 + " (" + ch + ")\n"));
    } else {
        // The number before "IP=" is the server's index, not an error code: server 0 is refused
        // and server 1 is opened.
        EXPECT_TRUE(Has(log.Text(), "CONNECTION REFUSED #0 IP=127.0.0.1:" + p0 + "\n")) << log.Text();
        EXPECT_TRUE(Has(log.Text(), "PMG -- NEXT SERVER #1 IP=127.0.0.1:" + p1 + "\n"));
        EXPECT_TRUE(Has(log.Text(), "PMG == Opened #1 IP=127.0.0.1:" + p1 + " (" + ch + ")\n"));
    }
}

// A server without a usable port is not configured: the open and the
// failover pass it by instead of failing on it.
TEST_F(Pmg_Test, ServerWithoutAPortIsSkipped) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program's servers always have a port";
    // Each row makes one server unusable by taking its port away. In "failover wraps past it" the
    // start is 1, which is down; 2 has no port and is passed by, so the search wraps to 0 and the
    // attempts are 1, 0.
    struct Case {
        const char* name;
        std::vector<bool> up;
        int unusable;
        int start;
        int opened;
        std::vector<int> tried;
    } cases[] = {
        {"drawn on it", {true, true, true}, 1, 1, 2, {2}},
        {"failover past it", {false, true, true}, 1, 0, 2, {0, 2}},
        {"failover wraps past it", {true, false, true}, 2, 1, 0, {1, 0}},
        {"the only other one", {false, true}, 0, 0, 1, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pmg_Close();
        Pmg_Next_Server = false;
        Servers(c.up);
        // Only the configured port becomes 0. Servers has run already, so any listener for this
        // server is still up, and skipping it must follow from the setting alone.
        pmg_port[c.unusable] = 0;
        Pmg_Server_Index = c.start;
        Log_Capture log;
        Channel r = Pmg_Open();
        EXPECT_EQ(Tried(log.Text()), c.tried) << log.Text();
        // No log line may name the skipped server, and the check below it makes sure that its
        // missing port is not reported as an error either.
        EXPECT_FALSE(Has(log.Text(), "#" + std::to_string(c.unusable) + " IP=")) << log.Text();
        EXPECT_FALSE(Has(log.Text(), "IP PORT")) << log.Text();
        ASSERT_NE(r, 0) << log.Text();
        EXPECT_EQ(Pmg_Server_Index, c.opened);
    }
}

TEST_F(Pmg_Test, LegacySingleServerStillMarksNextServer) {
    // With one server there is nothing to fail over to, yet the legacy variant sets the flag
    // anyway. The test pins this difference so that the two are not merged by accident.
    Servers({false});
    EXPECT_EQ(Pmg_Open(), 0);
    EXPECT_EQ(Pmg_Next_Server, Is_Legacy);
}

// Each row breaks one precondition and expects the message belonging to it. For port 0 the legacy
// variant reports an OPEN ERROR, while the other names the bad port before any attempt is made.
TEST_F(Pmg_Test, ChecksBeforeAnyConnect) {
    struct Case {
        const char* name;
        bool com_open;
        const char* addr;
        uint16_t port;
        int count;
        const char* text;
    } cases[] = {
        {"no serial port", false, "127.0.0.1", 1, 1, Is_Legacy ? "-- PMG ERROR COMMAND\n" : "PMG -- ERROR COMMAND\n"},
        {"no address", true, "", 1, 0, Is_Legacy ? "NO SPECIFICATION IP ADDRESSES\n" : "ERROR IP ADDRESSES: #0\n"},
        {"port 0", true, "127.0.0.1", 0, 1, Is_Legacy ? "OPEN ERROR" : "ERROR IP PORT: #0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A full reset for each row, because the terminal port opened for one row would otherwise
        // satisfy the check in another.
        Reset_All();
        Net_Start();
        if (c.com_open) Keep(net_peer::Open_Role(&Eft_Com, true));
        if constexpr (Is_Legacy) {
            remoteIP[0] = c.addr;
            remotePort[0] = c.port;
        } else {
            pmg_addr[0] = c.addr;
            pmg_port[0] = c.port;
        }
        Pmg_Server_Count = c.count;
        Log_Capture log;
        EXPECT_EQ(Pmg_Open(), 0);
        std::string text = log.Text();
        EXPECT_TRUE(Has(text, c.text)) << text;
        if (!Is_Legacy) {
            EXPECT_FALSE(Has(text, "OPEN ERROR")) << text;
        }
    }
}

TEST_F(Pmg_Test, OpenLinkIsReusedWithoutALine) {
    Servers({true});
    Channel ch = Pmg_Open();
    ASSERT_NE(ch, 0);
    // The capture starts after the first open, so an empty text proves that the second call logged
    // nothing.
    Log_Capture log;
    EXPECT_EQ(Pmg_Open(), ch);
    EXPECT_EQ(log.Text(), "");
}

TEST_F(Pmg_Test, CloseWorksWhateverTheSerialPortState) {
    Servers({true});
    ASSERT_NE(Pmg_Open(), 0);
    // Set by hand to show that closing the link also clears it.
    Pmg_Connect_Forwarded = true;
    Channel com = Eft_Com;
    EXPECT_EQ(Channel_Close(&Eft_Com), 1);
    EXPECT_EQ(Eft_Link, 0);
    (void)com;
    // A dead terminal port must not keep the gateway connection open.
    EXPECT_EQ(Pmg_Close(), 1);
    EXPECT_EQ(Pmg_Link, 0);
    EXPECT_FALSE(Pmg_Connect_Forwarded);
    Log_Capture log;
    // The link is already closed here, and the message depends on the terminal port: without one
    // it is "ERROR COMMAND", and once a port is open again it is "Client is not opened".
    EXPECT_EQ(Pmg_Close(), 0);
    EXPECT_TRUE(Has(log.Text(), "ERROR COMMAND\n")) << log.Text();
    Keep(net_peer::Open_Role(&Eft_Com, true));
    EXPECT_EQ(Pmg_Close(), 0);
    EXPECT_TRUE(Has(log.Text(), "Client is not opened\n")) << log.Text();
}

TEST_F(Pmg_Test, TlsGatewayWithoutTlsFailsCleanly) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy dispatcher runs the handshake itself";
    Servers({true});
    pmg_tls = 12;
    Log_Capture log;
    EXPECT_EQ(Pmg_Open(), 0);
    EXPECT_EQ(Pmg_Link, 0);
    EXPECT_TRUE(Has(log.Text(), "PMG -- OPEN ERROR SSL ERROR IP=")) << log.Text();
    // Slot 1 is the terminal port. With slot 2 free again, the failed open has left no connection
    // in the table.
    EXPECT_EQ(Channel_Free_Slot(), 2);
}

}  // namespace
