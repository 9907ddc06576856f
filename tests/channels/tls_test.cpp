// The gateway TLS client against a real TLS server on loopback.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "channels/tls.h"
#include "legacy/variant.h"
#include "link/exchange.h"
#include "link/frame.h"
#include "platform/net.h"
#include "shell/settings.h"
#include "tests/channels/net_peer.h"
#include "tests/support/link_script.h"
#include "tests/support/test_support.h"
#include "tests/support/tls_peer.h"
#include "shell/gateway_choice.h"

namespace {

using link_script::Bytes;
using link_script::Frame_Of;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

Bytes Data_Of(const Dravik_Msg& msg) { return Bytes(msg.Data(), msg.Data() + msg.Length()); }

// Bytes step by 7 modulo 256, so Pattern(3, 250) gives 250, 1, 8. As 7 is odd, a value repeats
// only after 256 bytes, and a lost, doubled or shifted piece changes the comparison.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Gives a test a clean program with a temporary module directory holding the CA file, an open
// serial channel as the EFT link, and short time-outs. A test starts its own server, registers the
// port through Servers and then calls Open_Gateway.
class Tls_Client : public ::testing::Test {
protected:
    void SetUp() override {
        Reset_All();
        const tls_peer::Cert_Set& certs = tls_peer::Certs();
        Module_Dir = module.Path().c_str();
        // The CA certificate is copied into this test's own directory, so the missing-file test
        // can delete it without harming the shared certificate set.
        Write_File(module.File("ca.crt"), Read_File(certs.ca));
        pmg_tls = Is_Legacy ? 1 : 12;
        tmt_pmg_rw = 2000;
        timeout_connect = 1;
        ASSERT_EQ(Net_Start(), 1);
        // The serial channel is opened before a gateway and takes the first slot, which the slot
        // count in the foreign CA test relies on.
        far_com = net_peer::Open_Role(&Eft_Com, true);
        Eft_Link = Eft_Com;
    }
    void TearDown() override {
        // The program's channels are released before the far end of the serial line is closed.
        Reset_All();
        Plat_Fd_Close(far_com);
    }
    // The gateway servers in index order.
    void Servers(const std::vector<uint16_t>& ports) {
        for (size_t i = 0; i < ports.size(); ++i) {
            // The two variants keep the server list in different globals; count and index are
            // shared.
            if constexpr (Is_Legacy) {
                remoteIP[i] = "127.0.0.1";
                remotePort[i] = ports[i];
            } else {
                pmg_addr[i] = "127.0.0.1";
                pmg_port[i] = ports[i];
            }
        }
        Pmg_Server_Count = static_cast<int>(ports.size());
        // Starting at index 0 makes the first port in the list the first one tried.
        Pmg_Server_Index = 0;
    }
    // Opens the gateway as the program does: Zanther's connect runs the
    // handshake; the legacy dispatcher runs it after the open.
    bool Open_Gateway() {
        // Without a connection there is nothing to shake hands on, so the legacy handshake must
        // not run after a failed open.
        if (Pmg_Open() == 0) return false;
        if constexpr (Is_Legacy) return Pmg_Tls_Handshake();
        return true;
    }
    Temp_Dir module;
    int far_com = -1;
};

TEST_F(Tls_Client, StartLineNamesTheVersionAndTheVersionIsUsed) {
    struct Case {
        int setting;
        const char* line;  // after "PMG --"
        int version;
    } cases[] = {
        {10, " TLS 1.0 Initialized\n", TLS1_VERSION},
        {11, " TLS 1.1 Initialized\n", TLS1_1_VERSION},
        {12, " TLS 1.2 Initialized\n", TLS1_2_VERSION},
        {1, " TLS 1.2 Initialized\n", TLS1_2_VERSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        // The setting has to be in place before Tls_Init, which is run again for each case so that
        // the new version takes effect.
        pmg_tls = c.setting;
        Log_Capture log;
        Tls_Init();
        if constexpr (Is_Legacy)
            EXPECT_TRUE(Has(log.Text(), " -- SSL Initialized\n")) << log.Text();
        else
            EXPECT_TRUE(Has(log.Text(), std::string(" PMG --") + c.line)) << log.Text();
        tls_peer::Server server(tls_peer::Certs().gateway);
        Servers({server.Port()});
        ASSERT_TRUE(Open_Gateway()) << log.Text();
        EXPECT_EQ(Pmg_Close(), 1);
        server.Join();
        // The server's thread records the version, so it is read only after Join. The legacy
        // client negotiates TLS 1.0 whatever the setting; in the newer one both 1 and 12 lead to
        // TLS 1.2.
        EXPECT_EQ(server.version, Is_Legacy ? TLS1_VERSION : c.version);
    }
}

TEST_F(Tls_Client, GatewaySignedByTheTestCaIsOpened) {
    // Both runs must open the same gateway and log neither a name mismatch nor an SSL error; a new
    // server is started for each.
    for (const char* name : {"", "gateway.test"}) {
        SCOPED_TRACE(name);
        ssl_cert = name;
        tls_peer::Server server(tls_peer::Certs().gateway);
        Servers({server.Port()});
        Log_Capture log;
        ASSERT_TRUE(Open_Gateway()) << log.Text();
        EXPECT_NE(Pmg_Link, 0);
        // The cycles that wait for the gateway are logged too; nothing else.
        EXPECT_FALSE(Has(log.Text(), "does not")) << log.Text();
        EXPECT_FALSE(Has(log.Text(), "SSL ERROR")) << log.Text();
        EXPECT_FALSE(Has(log.Text(), "OPEN ERROR")) << log.Text();
        if constexpr (Is_Legacy)
            EXPECT_TRUE(Has(log.Text(), " -- PMG SSL Open\n")) << log.Text();
        else
            EXPECT_TRUE(Has(log.Text(), " PMG == Opened IP=127.0.0.1:")) << log.Text();
        EXPECT_EQ(Pmg_Close(), 1);
        EXPECT_EQ(Pmg_Link, 0);
        if constexpr (Is_Legacy) {
            EXPECT_TRUE(Has(log.Text(), " -- PMG SSL Close\n")) << log.Text();
        }
    }
}

TEST_F(Tls_Client, CommonNameMustMatchExactly) {
    struct Case {
        const std::string* cert;
        const char* shown;  // the name as the log shows it
    } cases[] = {
        {&tls_peer::Certs().gateway_case, "Gateway.Test"},
        // An embedded NUL must not let "gateway.test" match a longer name.
        {&tls_peer::Certs().gateway_nul, "gateway.test"},
    };
    // The first certificate differs from this name in letter case alone. The second carries an
    // embedded NUL: printed as text it stops there, so the expected line reads "gateway.test vs
    // gateway.test" although the names differ. A comparison that stopped at the NUL would wrongly
    // accept it.
    ssl_cert = "gateway.test";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        tls_peer::Server server(*c.cert);
        Servers({server.Port()});
        Log_Capture log;
        EXPECT_FALSE(Open_Gateway());
        // The TCP connection did succeed, so a refused name must also tear the link down, not just
        // return false.
        EXPECT_EQ(Pmg_Link, 0);
        std::string text = log.Text();
        if constexpr (Is_Legacy) {
            EXPECT_TRUE(Has(text, std::string("\n- Common name does not match host name ") + c.shown +
                                      " vs gateway.test\n"))
                << text;
            EXPECT_TRUE(Has(text, " -- PMG SSL ERROR CHECK CERTIFICATE gateway.test\n")) << text;
        } else {
            EXPECT_TRUE(Has(text, std::string(" PMG -- SSL Common name does not match host name ") + c.shown +
                                      " vs gateway.test\n"))
                << text;
            EXPECT_TRUE(Has(text, " PMG -- OPEN ERROR SSL ERROR IP=127.0.0.1:")) << text;
        }
    }
}

TEST_F(Tls_Client, ForeignCaIsRefusedAndTheNextServerTried) {
    tls_peer::Server foreign(tls_peer::Certs().foreign);
    tls_peer::Server good(tls_peer::Certs().gateway);
    // The foreign server comes first, so reaching the good one requires moving from index 0 to
    // index 1.
    Servers({foreign.Port(), good.Port()});
    Log_Capture log;
    if constexpr (Is_Legacy) {
        // The legacy dispatcher refuses this CONNECT; its next open moves on.
        EXPECT_FALSE(Open_Gateway());
        EXPECT_EQ(Pmg_Link, 0);
        // The failed handshake leaves this flag set, and the next Pmg_Open acts on it by moving to
        // server 1.
        EXPECT_TRUE(Pmg_Next_Server);
        EXPECT_TRUE(Has(log.Text(), " -- PMG SSL Certificate does not verify\n")) << log.Text();
        ASSERT_TRUE(Open_Gateway()) << log.Text();
        EXPECT_TRUE(Has(log.Text(), " -- PMG Next server 1, IP=127.0.0.1:")) << log.Text();
    } else {
        ASSERT_TRUE(Open_Gateway()) << log.Text();
        std::string text = log.Text();
        // The positions in the log prove the order of events: certificate refused, connection
        // closed, next server chosen, connection opened.
        size_t refused = text.find(" PMG -- SSL Certificate does not verify\n");
        size_t closed = text.find(" PMG -- OPEN ERROR SSL ERROR #0 IP=127.0.0.1:" + std::to_string(foreign.Port()));
        size_t next = text.find(" PMG -- NEXT SERVER #1 IP=127.0.0.1:");
        size_t opened = text.find(" PMG == Opened #1 IP=127.0.0.1:" + std::to_string(good.Port()));
        EXPECT_NE(refused, std::string::npos) << text;
        EXPECT_LT(refused, closed) << text;
        EXPECT_LT(closed, next) << text;
        EXPECT_LT(next, opened) << text;
        // Needed besides the ordering checks: npos is the largest size_t, so a line that is absent
        // would still satisfy "next before opened".
        EXPECT_NE(opened, std::string::npos) << text;
    }
    EXPECT_EQ(Pmg_Server_Index, 1);
    foreign.Join();
    // The foreign server completed its handshake, so the refusal came from the client's
    // certificate check and not from a broken negotiation. Join comes first because the server's
    // thread sets the flag.
    EXPECT_TRUE(foreign.handshake_done);
    // One slot for the serial port, one for the gateway: the refused
    // connection's slot is free again.
    EXPECT_EQ(Channel_Free_Slot(), 3);
    EXPECT_EQ(Pmg_Close(), 1);
}

TEST_F(Tls_Client, MissingCaFileFailsEveryOpen) {
    // Any context already built is dropped before the file goes, so the Tls_Init below has to look
    // for the CA file again.
    Tls_Free();
    std::remove(module.File("ca.crt").c_str());
    Log_Capture log;
    Tls_Init();
    std::string path = module.File("ca.crt");
    if constexpr (Is_Legacy)
        EXPECT_TRUE(Has(log.Text(), " -- SSL NOT FOUND CERTIFICATE FILE " + path + "\n")) << log.Text();
    else
        EXPECT_TRUE(Has(log.Text(), " PMG -- TLS 1.2 NOT FOUND CERTIFICATE FILE " + path + "\n")) << log.Text();
    uint16_t port = 0;
    // A plain listener is enough: the kernel completes the TCP connect, and the open has to fail
    // at the missing context before TLS data matters.
    int listener = net_peer::Listen(&port, 8);
    Servers({port});
    // Two attempts must leave two error lines, which shows that the failure persists and no later
    // open slips through without a context.
    for (int open = 0; open < 2; ++open) EXPECT_FALSE(Open_Gateway());
    const char* line = Is_Legacy ? " -- PMG SSL ERROR CTX=NULL\n" : " PMG -- SSL ERROR CTX=NULL\n";
    EXPECT_EQ(Count_In(log.Text(), line), 2) << log.Text();
    EXPECT_EQ(Pmg_Link, 0);
    Plat_Fd_Close(listener);
}

TEST_F(Tls_Client, GatewayThatNeverAnswersTheHandshake) {
    // The kernel accepts the connection; nobody ever reads the hello.
    uint16_t port = 0;
    int listener = net_peer::Listen(&port, 8);
    Servers({port});
    // Shortens the pause between handshake attempts: 30 attempts at 5 ms come to about 150 ms,
    // well within the 900 ms limit below.
    Tls_Waits.handshake_cycle_ms = 5;
    Log_Capture log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Open_Gateway());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(900));
    std::string text = log.Text();
    const char* want = Is_Legacy ? " -- PMG ERROR SSL CONNECT=-1 #2 - SSL_ERROR_WANT_READ\n"
                                 : " PMG -- ERROR SSL CONNECT=-1 #2 - SSL_ERROR_WANT_READ\n";
    EXPECT_EQ(Count_In(text, want), 30) << text;
    // Both counts must be 30. The first counts the exact WANT_READ line and this one any connect
    // error, so equality rules out a different error in between.
    EXPECT_EQ(Count_In(text, "ERROR SSL CONNECT"), 30) << text;
    size_t loop = text.find(Is_Legacy ? " -- PMG SSL ERROR LOOP\n" : " PMG -- SSL ERROR LOOP\n");
    EXPECT_NE(loop, std::string::npos) << text;
    // The line that reports giving up must follow the last attempt, hence the search from the end.
    EXPECT_GT(loop, text.rfind(want)) << text;
    EXPECT_EQ(Pmg_Link, 0);
    Plat_Fd_Close(listener);
}

// A DATABLOCK relayed through TLS: the gateway's records arrive in one-byte
// TCP pieces, and one record carries two frames.
TEST_F(Tls_Client, RelayedDatablockSurvivesAnyFragmentation) {
    const Bytes request = Pattern(120, 3);
    const Bytes answer = Pattern(200, 11);
    const Bytes large = Pattern(600, 5);
    Bytes received;
    // The script runs on the server's thread. It may fill the captured buffer because the test
    // reads that only after Join.
    tls_peer::Server server(tls_peer::Certs().gateway, [&](tls_peer::Server& s) {
        received = s.Recv_Frame(2000);
        Bytes two = Frame_Of(DRAVIK_ACK, Bytes{});
        Bytes block = Frame_Of(DRAVIK_DATABLOCK, answer);
        // Both frames go out in one Send and so share a record. Decrypting it for the ACK also
        // makes the datablock available, which is the case the wait below has to notice.
        two.insert(two.end(), block.begin(), block.end());
        s.Send(two, true);
        s.Send(Frame_Of(DRAVIK_DATABLOCK, large), true);
        s.Recv_Frame(2000);  // the ACK of the block
    });
    Servers({server.Port()});
    ASSERT_TRUE(Open_Gateway());

    static Dravik_Msg msg;
    Msg_Build_Bytes(&msg, DRAVIK_DATABLOCK, request.data(), request.size());
    // A write reports the data plus 6 bytes of framing, here 126, while a read reports the data
    // plus 4: 4 for the empty ACK and 204 for the 200-byte answer.
    EXPECT_EQ(MsgWrite(&Pmg_Link, msg), static_cast<int>(request.size()) + 6);

    Log_Capture log;
    static Dravik_Msg in;
    EXPECT_EQ(MsgRead(&Pmg_Link, &in, 2000), 4) << log.Text();
    EXPECT_EQ(in.Type(), DRAVIK_ACK);
    // The second frame is already decrypted: the wait returns the gateway at
    // once although its socket has nothing more.
    EXPECT_GT(Tls_Buffered(Pmg_Link), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WAIT_FOR_INPUT(1000), Pmg_Link);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(MsgRead(&Pmg_Link, &in, 2000), static_cast<int>(answer.size()) + 4) << log.Text();
    EXPECT_EQ(in.Type(), DRAVIK_DATABLOCK);
    EXPECT_EQ(Data_Of(in), answer);
    // Nothing decrypted is left, so the next wait must be woken by the socket again.
    EXPECT_EQ(Tls_Buffered(Pmg_Link), 0);

    EXPECT_EQ(WAIT_FOR_INPUT(2000), Pmg_Link);
    EXPECT_EQ(MsgRead(&Pmg_Link, &in, 2000), static_cast<int>(large.size()) + 4) << log.Text();
    EXPECT_EQ(Data_Of(in), large);
    EXPECT_EQ(Send_Ack(&Pmg_Link), 6);
    server.Join();
    EXPECT_EQ(received, Frame_Of(DRAVIK_DATABLOCK, request));
    EXPECT_FALSE(Has(log.Text(), "SSL_get_error")) << log.Text();
    EXPECT_FALSE(Has(log.Text(), "ERROR")) << log.Text();
}

// A gateway that sends part of a record and stops holds up nothing: the
// wait counts only a record the session can read whole, alone or behind a
// whole one, and the frame is read once the rest has come.
TEST_F(Tls_Client, PartOfARecordIsNotInputUntilItsRestComes) {
    struct Case {
        const char* name;
        bool whole_record_first;
    };
    const Case cases[] = {{"part alone", false}, {"part behind a whole record", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes frame = Frame_Of(DRAVIK_DATABLOCK, Pattern(40, 9));
        const Bytes ack = Frame_Of(DRAVIK_ACK, Bytes{});
        // Two flags order the threads: sent tells the client that the incomplete record is out, go
        // tells the server to release the rest. They are atomic because both threads use them.
        std::atomic<bool> go{false};
        std::atomic<bool> sent{false};
        tls_peer::Server server(tls_peer::Certs().gateway, [&](tls_peer::Server& s) {
            std::vector<Bytes> records;
            if (c.whole_record_first) records.push_back(ack);
            records.push_back(frame);
            if (!s.Send_Held_Back(records, 10)) return;
            sent = true;
            // Bounded at 500 times 10 ms, about 5 seconds, so a failed assertion on the client
            // side cannot leave the server thread waiting forever.
            for (int i = 0; i < 500 && !go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            s.Send_Held();
            s.Recv_Frame(2000);
        });
        Servers({server.Port()});
        ASSERT_TRUE(Open_Gateway());
        // Deliberately longer than the 1500 ms limit below: if the wait tried to read the
        // incomplete record to its end, it would block up to 3 seconds and be caught.
        Tls_Waits.read_ms = 3000;
        Log_Capture log;
        static Dravik_Msg in;
        // The part is in the client's socket or, taken with the end of the
        // handshake, already in its session.
        for (int i = 0; i < 1000 && !sent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(sent);
        // The whole ACK in front must be delivered normally, leaving just the incomplete record
        // for the next wait.
        if (c.whole_record_first) {
            ASSERT_EQ(WAIT_FOR_INPUT(2000), Pmg_Link);
            ASSERT_EQ(MsgRead(&Pmg_Link, &in, 2000), 4) << log.Text();
        }
        auto start = std::chrono::steady_clock::now();
        // Something has arrived, but not a readable record, so the wait must run out without
        // naming the gateway.
        EXPECT_NE(WAIT_FOR_INPUT(200), Pmg_Link);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
        go = true;
        ASSERT_EQ(WAIT_FOR_INPUT(5000), Pmg_Link);
        // 40 data bytes plus 4: the frame arrives whole, with nothing lost between its two parts.
        EXPECT_EQ(MsgRead(&Pmg_Link, &in, 2000), 44) << log.Text();
        EXPECT_EQ(Data_Of(in), Pattern(40, 9));
        EXPECT_FALSE(Has(log.Text(), "ERROR")) << log.Text();
        EXPECT_EQ(Send_Ack(&Pmg_Link), 6);
        server.Join();
        Pmg_Close();
    }
}

// A gateway that stops reading: the write that cannot finish leaves part of
// a record in the session, which a later write would send first (the frame
// reported failed would arrive late, the next one cut). The failed write
// closes the gateway: the gateway gets exactly the frames reported sent,
// whole, and nothing after them.
TEST_F(Tls_Client, WriteThatTimesOutClosesTheGateway) {
    tmt_pmg_rw = 300;
    std::atomic<bool> read_now{false};
    std::vector<Bytes> received;
    tls_peer::Server server(
        tls_peer::Certs().gateway,
        [&](tls_peer::Server& s) {
            // The server reads nothing until told to, so the client's data piles up in the socket
            // buffers. The limit of about 15 seconds ends the thread even if the flag is never
            // set.
            for (int i = 0; i < 1500 && !read_now; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // An empty frame ends the loop: the peer has closed or nothing came within 2 seconds.
            for (Bytes f = s.Recv_Frame(2000); !f.empty(); f = s.Recv_Frame(2000)) received.push_back(f);
        },
        4096);
    Servers({server.Port()});
    ASSERT_TRUE(Open_Gateway());
    // A small send buffer on this side too: the writes stop soon.
    Plat_Socket_Option(Channel_Socket(Pmg_Link), SOCK_OPT_SNDBUF, 4096);
    Log_Capture log;
    std::vector<Bytes> sent;
    static Dravik_Msg msg;
    // Frames as the relay writes them, until one fails; then the relay's
    // next frame, which must not go out behind the cut record.
    bool failed = false;
    // The frames carry up to 300 times 4000 bytes, about 1.2 MB, far above the 4096-byte buffers
    // requested. The loop normally ends when the failed write zeroes Pmg_Link; if it did not, one
    // more frame would be tried, which is how a stray frame behind the cut record would show.
    for (int i = 0; i < 300 && Pmg_Link != 0; ++i) {
        // The seed follows the frame number, so neighbouring frames differ and a skipped or
        // repeated one is noticed.
        const Bytes data = Pattern(4000, static_cast<uint8_t>(i));
        Msg_Build_Bytes(&msg, DRAVIK_SRV_REQ, data.data(), data.size());
        if (MsgWrite(&Pmg_Link, msg) > 0)
            sent.push_back(Frame_Of(DRAVIK_SRV_REQ, data));
        else if (failed)
            break;
        else
            failed = true;
    }
    const std::string text = log.Text();
    EXPECT_TRUE(failed);
    EXPECT_EQ(Pmg_Link, 0) << text;
    EXPECT_TRUE(Has(text, "SSL SENT FAILED")) << text;
    EXPECT_TRUE(Has(text, "SSL WRITE FAILED, CLOSE CONNECTION")) << text;
    // Released only after the writes have stopped; the server then drains what had really gone
    // out, and Join makes its list complete before the comparison.
    read_now = true;
    server.Join();
    EXPECT_EQ(received.size(), sent.size());
    // Compared as a plain bool so that a mismatch does not print hundreds of kilobytes; the size
    // check above already gives the counts.
    EXPECT_TRUE(received == sent);
}

// A gateway answer that comes in many records, each within the read's
// time-out of the last but the whole taking longer, is read whole, as over a
// plain connection.
TEST_F(Tls_Client, AnswerInPiecesIsReadWhole) {
    struct Case {
        const char* name;
        size_t length;
        size_t piece;
        int pause_ms;
    };
    // The second case in numbers: 1000 data bytes plus 6 of framing make 1006, sent as seven
    // records of 126 and one of 124. Eight pauses of 80 ms take about 640 ms, over the 300 ms
    // time-out as a whole, yet each gap stays below it.
    const Case cases[] = {
        {"the largest frame in 64-byte records", Dravik_Max_Data, 64, 10},
        {"1000 bytes in 8 records", 1000, 126, 80},
    };
    timeout_rw_lan = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = Pattern(c.length, 17);
        const Bytes frame = Frame_Of(DRAVIK_SRV_RES, data);
        tls_peer::Server server(tls_peer::Certs().gateway, [&](tls_peer::Server& s) {
            for (size_t at = 0; at < frame.size(); at += c.piece) {
                // The last piece is shorter when the frame is not a multiple of the piece size.
                const size_t n = std::min(c.piece, frame.size() - at);
                if (!s.Send(Bytes(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + n)),
                            false))
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
            }
            // Waiting for the ACK keeps the connection open until the client has read the whole
            // frame; ending earlier would mix a close into the read.
            s.Recv_Frame(3000);
        });
        Servers({server.Port()});
        ASSERT_TRUE(Open_Gateway());
        Log_Capture log;
        static Dravik_Msg in;
        ASSERT_EQ(WAIT_FOR_INPUT(3000), Pmg_Link);
        EXPECT_EQ(MsgRead(&Pmg_Link, &in, 2000), static_cast<int>(c.length) + 4) << log.Text();
        EXPECT_TRUE(Data_Of(in) == data);
        EXPECT_FALSE(Has(log.Text(), "ERROR")) << log.Text();
        Send_Ack(&Pmg_Link);
        server.Join();
        Pmg_Close();
    }
}

TEST_F(Tls_Client, GatewayCloseIsAReadError) {
    tls_peer::Server other(tls_peer::Certs().gateway);
    // The server sends the TLS close alert right after the handshake. The second entry in the list
    // gives the client a server to move on to.
    tls_peer::Server server(tls_peer::Certs().gateway, [](tls_peer::Server& s) { s.Close_Notify(); });
    Servers({server.Port(), other.Port()});
    ASSERT_TRUE(Open_Gateway());
    // Join ensures the alert has been sent before the read starts, so the result does not depend
    // on timing.
    server.Join();
    Log_Capture log;
    static Dravik_Msg in;
    EXPECT_EQ(MsgRead(&Pmg_Link, &in, 2000), -1);
    // 6 is OpenSSL's SSL_ERROR_ZERO_RETURN, the peer's orderly end of the session; the link still
    // treats it as an error and returns -1.
    EXPECT_TRUE(Has(log.Text(), "- SSL_get_error: 6\n- RETCODE_SSL_ERROR\n")) << log.Text();
    if constexpr (!Is_Legacy) {
        EXPECT_TRUE(Pmg_Next_Server);
    }
    Pmg_Close();
}

TEST_F(Tls_Client, ReadThatGetsNothingInTimeIsNotAnError) {
    tls_peer::Server server(tls_peer::Certs().gateway);
    Servers({server.Port()});
    ASSERT_TRUE(Open_Gateway());
    Tls_Waits.read_ms = 50;
    Log_Capture log;
    char buf[8];
    // Starts at a value no read of 8 bytes can give, so the 0 checked below must have been written
    // by Tls_Read.
    int count = 99;
    auto start = std::chrono::steady_clock::now();
    // Success with a count of 0 means that nothing came in time; a return of 0 is kept for
    // failure, as a read without a session shows. Callers must look at both.
    EXPECT_EQ(Tls_Read(buf, sizeof buf, &count), 1);
    EXPECT_EQ(count, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    static Dravik_Msg in;
    EXPECT_EQ(MsgRead(&Pmg_Link, &in, 50), 0);
    // A quiet gateway is normal, so neither read may log anything, and the link must still be open
    // for the close below.
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(Pmg_Close(), 1);
}

TEST_F(Tls_Client, WriteWithoutSessionFails) {
    int count = 99;
    Log_Capture log;
    EXPECT_EQ(Tls_Write("x", 1, &count), 0);
    // The legacy write fails before touching the count, leaving 99; the newer one sets it to 0.
    // The read below clears it in both.
    EXPECT_EQ(count, Is_Legacy ? 99 : 0);
    EXPECT_TRUE(Has(log.Text(), "SSL ERROR STRUCTURE\n")) << log.Text();
    char buf[4];
    EXPECT_EQ(Tls_Read(buf, sizeof buf, &count), 0);
    EXPECT_EQ(count, 0);
}

// A setting below 0 means plain TCP on every path: the connect and the link.
TEST_F(Tls_Client, NegativeSettingIsPlainEverywhere) {
    pmg_tls = -1;
    uint16_t port = 0;
    int listener = net_peer::Listen(&port, 8);
    Servers({port});
    // Pmg_Open is called directly, because Open_Gateway would run the TLS handshake in the legacy
    // variant.
    ASSERT_NE(Pmg_Open(), 0);
    int gateway = net_peer::Accept(listener);
    static Dravik_Msg msg;
    Msg_Build(&msg, DRAVIK_DATABLOCK, "plain");
    // 5 data bytes plus 6 of framing.
    EXPECT_EQ(MsgWrite(&Pmg_Link, msg), 11);
    std::string got = net_peer::Recv(gateway, 2000);
    Bytes expected = Frame_Of(DRAVIK_DATABLOCK, Bytes{'p', 'l', 'a', 'i', 'n'});
    // The peer reads the raw socket, so equality with the bare frame proves that no TLS record was
    // wrapped around it.
    EXPECT_EQ(Bytes(got.begin(), got.end()), expected);
    Plat_Fd_Close(gateway);
    Plat_Fd_Close(listener);
}

}  // namespace
