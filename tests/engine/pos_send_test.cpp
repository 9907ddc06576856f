// Sending to the POS: frame edges, the masked trace, the failure answer with
// its close-or-idle rule, and the cashier display request.
#include <gtest/gtest.h>

#include <string>

#include "channels/channels.h"
#include "engine/pos_send.h"
#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "opi/opi_message.h"
#include "opi/writers.h"
#include "platform/net.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "tests/channels/net_peer.h"
#include "tests/opi/xml_check.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_support.h"

namespace {

class Pos_Send : public ::testing::Test {
protected:
    // The XML setting is made after Reset_All, and the test that resets inside its loop makes it
    // again in the same order.
    void SetUp() override {
        Reset_All();
        Use_Xml_Delim(1);
    }
    void TearDown() override { Reset_All(); }
    Fake_Clock clock;
};

// The two tags take 7 bytes, so n must be at least 7; a smaller value would wrap around in the
// unsigned subtraction.
std::string Document_Of_Size(size_t n) {
    std::string xml = "<a>";
    xml += std::string(n - 7, 'x');
    xml += "</a>";
    return xml;
}

TEST_F(Pos_Send, FrameEdges) {
    Pos_Peer pos;
    // The prefix is the length of the document alone, in four bytes with the highest first: 7996
    // is 0x1F3C and 16384 is 0x4000. Opi_Send returns the whole frame, four bytes more.
    struct Row {
        size_t size;
        const char* prefix;
    } rows[] = {
        {7996, "\x00\x00\x1F\x3C"},
        {7997, "\x00\x00\x1F\x3D"},
        {16384, "\x00\x00\x40\x00"},
    };
    for (const Row& row : rows) {
        std::string xml = Document_Of_Size(row.size);
        EXPECT_EQ(Opi_Send(&Pos_Main, xml.c_str()), static_cast<int>(row.size + 4)) << row.size;
        std::string got = pos.Read_Document();
        EXPECT_EQ(pos.Last_Length(), row.size);
        EXPECT_EQ(got, xml) << row.size;
        std::string frame = Opi_Frame_Of(xml);
        // The length 4 is given explicitly because the prefixes start with zero bytes, where a
        // plain C string would end.
        EXPECT_EQ(frame.substr(0, 4), std::string(row.prefix, 4));
    }
}

TEST_F(Pos_Send, LongerThanTheLargestDocumentIsNotSentAtAll) {
    Pos_Peer pos;
    // One byte more than the largest size accepted in the test before.
    std::string xml = Document_Of_Size(16385);
    Log_Capture log;
    EXPECT_EQ(Opi_Send(&Pos_Main, xml.c_str()), -1);
    // Neither the prefix nor a part of the document may go out, or the POS would wait for the rest
    // of a frame.
    EXPECT_EQ(pos.Read_Raw(100), "");
    EXPECT_NE(log.Text().find("MESSAGE OF 16385 BYTES IS TOO LONG, NOT SENT"), std::string::npos) << log.Text();
}

TEST_F(Pos_Send, TraceLogsTheDocumentWithTrackDataMasked) {
    Pos_Peer pos;
    const std::string xml =
        "<CardServiceResponse OverallResult=\"Success\"><Track2>4111111111111111=2512</Track2></CardServiceResponse>";
    struct Row {
        int level;
        bool logged;
    } rows[] = {{0, false}, {1, true}};
    for (const Row& row : rows) {
        Pos_Log_Level = row.level;
        Log_Capture log;
        ASSERT_GT(Opi_Send(&Pos_Main, xml.c_str()), 0);
        // The masking applies to the log only; the POS must get the document unchanged, track data
        // included.
        EXPECT_EQ(pos.Read_Document(), xml);
        std::string text = log.Text();
        EXPECT_EQ(text.find("4111111111111111"), std::string::npos) << text;
        EXPECT_EQ(text.find("Message (") != std::string::npos, row.logged) << text;
        EXPECT_EQ(text.find("OverallResult=\"Success\"") != std::string::npos, row.logged) << text;
    }
}

TEST_F(Pos_Send, FailureAnswerCarriesTheResultAndClosesOrStartsTheIdleTimer) {
    // In the main program the first row waits 500 ms and closes the connection, so no idle timer
    // is started. The other rows keep it open, and T4 then runs only if its timeout is not 0.
    struct Row {
        int res_close;
        int close_delay;
        int t4;
        int trn_res_close;
        bool closed;
        bool t4_running;
        int64_t slept;
    } rows[] = {
        // The legacy program never closes here and starts T4 after a send.
        {1, 500, 15, 1, !Is_Legacy, Is_Legacy, Is_Legacy ? 0 : 500},
        {0, 0, 15, 0, false, true, 0},
        {0, 0, 0, 0, false, false, 0},
    };
    for (const Row& row : rows) {
        // The rows change global settings and one may close the connection, so each starts from a
        // full reset with a new peer.
        Reset_All();
        Use_Xml_Delim(1);
        opi_res_close = row.res_close;
        opi_close_delay = row.close_delay;
        timeout_opi_t4 = row.t4;
        TrnResClose = row.trn_res_close;
        Pos_Peer pos;
        Opi_Request.RequestType = "CardPayment";
        Request_Root_Name = "CardServiceRequest";
        Opi_Response.ResponseCode = "-1";
        // The fake clock belongs to the fixture and lives through all rows, so only the difference
        // is compared.
        int64_t slept = clock.Slept_Ms();
        EXPECT_GT(Opi_Response_Send("Failure"), 0);
        std::string answer = pos.Read_Document();
        EXPECT_NE(answer.find("OverallResult=\"Failure\""), std::string::npos) << answer;
        EXPECT_NE(answer.find("ResponseCode=\"-1\""), std::string::npos) << answer;
        EXPECT_EQ(Pos_Main == 0, row.closed);
        EXPECT_EQ(pos.Closed_By_Program(100), row.closed);
        EXPECT_EQ(t_OpiT4 != 0, row.t4_running);
        EXPECT_EQ(clock.Slept_Ms() - slept, row.slept);
    }
}

TEST_F(Pos_Send, NothingGoesToAClosedPos) {
    // No Pos_Peer is created, so the main connection is closed; both calls return 0 and the idle
    // timer stays off.
    EXPECT_EQ(Opi_Response_Send("Failure"), 0);
    EXPECT_EQ(CashierDisplay_Output("Hello"), 0);
    EXPECT_EQ(t_OpiT4, 0);
}

// The POS's device port: a listener the program connects to.
struct Device_Listener {
    Device_Listener() {
        lfd = net_peer::Listen(&port);
        // These two globals lead the program to this listener, so the object has to exist before
        // the first device request is sent.
        pos_device_port = port;
        Pos_Peer_Ip = "127.0.0.1";
    }
    ~Device_Listener() {
        if (conn >= 0) Plat_Fd_Close(conn);
        Plat_Fd_Close(lfd);
    }
    std::string Read_Document() {
        // Accepted only at the first read: the program's connect completes against the listening
        // socket, so the test needs no second thread. The connection is kept for later reads.
        if (conn < 0) conn = net_peer::Accept(lfd);
        std::string raw = net_peer::Recv(conn, 1000);
        // Drops the four-byte length prefix; anything shorter is returned as it came.
        return raw.size() >= 4 ? raw.substr(4) : raw;
    }
    int lfd = -1;
    int conn = -1;
    uint16_t port = 0;
};

TEST_F(Pos_Send, CashierDisplayOpensTheDeviceChannelAndStartsItsTimers) {
    Pos_Peer pos;
    Device_Listener device;
    sequence_id = true;
    timeout_opi_t1 = 5;
    timeout_opi_t3d = 7;
    Sequence_Counter = 999;
    dev_reopen = false;
    Pos_Log_Brief = true;
    Log_Capture log;
    EXPECT_GT(CashierDisplay_Output("Pracuji .."), 0);
    std::string doc = device.Read_Document();
    EXPECT_NE(doc.find("CashierDisplay"), std::string::npos) << doc;
    EXPECT_NE(doc.find("Pracuji .."), std::string::npos) << doc;
    EXPECT_NE(Pos_Device_A, 0);
    EXPECT_NE(t_OpiT1, 0);
    EXPECT_NE(t_OpiT3D, 0);
    if constexpr (!Is_Legacy) {
        // After 999 the counter starts again at 1.
        EXPECT_EQ(Sequence_Counter, 1);
        EXPECT_NE(doc.find("SequenceID=\"1\""), std::string::npos) << doc;
        EXPECT_NE(log.Text().find("POS <- CashierDisplay SequenceID=1 ("), std::string::npos) << log.Text();
    } else {
        EXPECT_NE(log.Text().find("<- POS CashierDisplay\n"), std::string::npos) << log.Text();
    }
}

TEST_F(Pos_Send, DeviceRequestWithoutADevicePortSendsNothing) {
    Pos_Peer_Ip = "127.0.0.1";
    // A port on which nobody listens, so the connect fails.
    pos_device_port = net_peer::Closed_Port();
    timeout_opi_t1 = 5;
    EXPECT_EQ(DevReq_Send("<DeviceRequest/>"), 0);
    EXPECT_EQ(Pos_Device_A, 0);
    // The main connection is opened only now, because without it CashierDisplay_Output would stop
    // before it reaches the device channel and the timers.
    Pos_Peer pos;
    EXPECT_EQ(CashierDisplay_Output("x"), 0);
    EXPECT_NE(t_OpiT1, 0);  // the timers start also when nothing was sent
}

}  // namespace
