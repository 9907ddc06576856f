// One answer per request, through whole passes over loopback sockets and a
// pseudo-terminal: what arrives on the device channel that is not a
// DeviceResponse, broken documents on the main connection while a payment
// runs, and a new POS connection after an answered payment. Each time the
// payment gets exactly one answer, its own, and the terminal one TRN_REQ.
#include <sys/socket.h>

#include <string>

#include "engine/dialogs.h"
#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "link/frame.h"
#include "opi/answer_state.h"
#include "opi/opi_message.h"
#include "opi/opi_parser.h"
#include "shell/settings.h"
#include "tests/channels/net_peer.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/service_fixture.h"
#include "tests/support/terminal_line.h"

namespace {

const std::string Payment =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CardServiceRequest RequestType=\"CardPayment\" "
    "WorkstationID=\"W1\" RequestID=\"5\"><TotalAmount>12.50</TotalAmount></CardServiceRequest>";
const std::string Result = Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXP\x1br0\x1b" "A1250\x1bs000777");

class One_Answer : public Service_Test {
protected:
    // The serial terminal, the POS main connection and a payment sent on
    // to the terminal.
    void Start_Payment() {
        Serial_Terminal();
        pos = Role(&Pos_Main);
        ASSERT_EQ(Opi_Parser_Init(Opi_Message), 0);
        Pass();
        timeout_trn_req = 60;
        ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Payment)));
        Pass();
        const std::string req = pty.Receive(300);
        ASSERT_EQ(Count_In(req, "\x1bXP"), 1u) << req;
        ASSERT_TRUE(Pos_Request_Open);
    }
    // The terminal's result: the payment's one answer, with its own ids.
    void Expect_Own_Result() {
        pty.Send(Result);
        Pass();
        const std::string answer = net_peer::Recv(pos, 300);
        EXPECT_EQ(Count_In(answer, "OverallResult="), 1u) << answer;
        EXPECT_EQ(Attr_Of(answer, "OverallResult"), "Success") << answer;
        EXPECT_EQ(Attr_Of(answer, "RequestType"), "CardPayment") << answer;
        EXPECT_EQ(Attr_Of(answer, "RequestID"), "5") << answer;
        EXPECT_EQ(Attr_Of(answer, "WorkstationID"), "W1") << answer;
        EXPECT_NE(answer.find("12.50"), std::string::npos) << answer;
    }

    // The serial terminal, a POS listener and a connection to it that sends
    // the payment on to the terminal. Returns the listener's port.
    uint16_t Payment_On_A_Connection() {
        Serial_Terminal();
        const uint16_t port = Listener(&Pos_Listen);
        pos = Connect(port);
        Pass();
        EXPECT_NE(Pos_Main, 0);
        timeout_trn_req = 60;
        EXPECT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Payment)));
        Pass();
        EXPECT_EQ(Count_In(pty.Receive(300), "\x1bXP"), 1u);
        return port;
    }
    // A stray document on the connection open now is answered as itself:
    // nothing of the payment's request is in its answer, and nothing waits.
    void Expect_Stray_Answered_As_Itself() {
        ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of("stray bytes, not XML")));
        Pass();
        const std::string answer = net_peer::Recv(pos, 300);
        EXPECT_EQ(Count_In(answer, "OverallResult=\"ParsingError\""), 1u) << answer;
        EXPECT_EQ(Attr_Of(answer, "RequestID"), "") << answer;
        EXPECT_EQ(Attr_Of(answer, "RequestType"), "") << answer;
        EXPECT_EQ(answer.find("12.50"), std::string::npos) << answer;
        EXPECT_FALSE(Pos_Request_Open);
    }

    int pos = -1;
};

// The device channel carries DeviceResponses only. Bytes that are no XML, a
// main-connection document, an unknown root or a CardServiceRequest there are
// logged as ignored: no answer on the main connection, no second TRN_REQ, and
// the payment's record stays its own.
TEST_F(One_Answer, NothingButADeviceResponseActsOnTheDeviceChannel) {
    Start_Payment();
    const int device = Role(&Pos_Device_A);
    const std::string strays[] = {
        "this is not XML",
        "<?xml version=\"1.0\"?><CardServiceResponse RequestType=\"CardPayment\" RequestID=\"5\" "
        "OverallResult=\"Success\"/>",
        "<?xml version=\"1.0\"?><Unknown RequestType=\"CardPayment\" RequestID=\"5\"/>",
        "<?xml version=\"1.0\"?><CardServiceRequest RequestType=\"CardPayment\" RequestID=\"8\">"
        "<TotalAmount>99.00</TotalAmount></CardServiceRequest>",
        "<?xml version=\"1.0\"?><ServiceRequest RequestType=\"Diagnosis\" RequestID=\"9\"><broken",
    };
    for (const std::string& stray : strays) {
        SCOPED_TRACE(stray);
        ASSERT_TRUE(net_peer::Send(device, Opi_Frame_Of(stray)));
        Pass();
        EXPECT_EQ(net_peer::Recv(pos, 200), "");
        EXPECT_EQ(pty.Receive(100), "");
        EXPECT_EQ(Count_In(Log(), Tagged("POS", "->", "NOT A DEVICE RESPONSE, IGNORED")), 1u) << Log();
        log.emplace();
        EXPECT_TRUE(Pos_Request_Open);
        EXPECT_EQ(Opi_Request.RequestID, "5");
    }
    EXPECT_NE(Pos_Device_A, 0);
    Expect_Own_Result();
}

// A DeviceResponse that breaks after its root still ends the dialog that
// waits, by its failure rule (a menu: no key, "-1"), and nothing else.
TEST_F(One_Answer, ABrokenDeviceResponseEndsItsDialogAsFailed) {
    Start_Payment();
    const int device = Role(&Pos_Device_A);
    Dialog_Pending[DIALOG_MENU] = true;
    timeout_resp = 100;  // the terminal does not ACK the menu's answer here
    ASSERT_TRUE(net_peer::Send(
        device, Opi_Frame_Of("<?xml version=\"1.0\"?><DeviceResponse RequestType=\"Input\" OverallResult=\"Success\">"
                             "<Input InDeviceTarget=\"CashierKeyboard\"><InNumber>1</InNumber><broken")));
    Pass();
    const std::string sent = pty.Receive(300);
    EXPECT_NE(sent.find("\x1b" "eM\x1bu-1"), std::string::npos) << sent;
    EXPECT_FALSE(Dialog_Pending[DIALOG_MENU]);
    EXPECT_EQ(net_peer::Recv(pos, 200), "");
    Expect_Own_Result();
}

// Broken documents on the main connection while the payment runs: each gets
// its own "ParsingError" carrying only what it gave itself (no ids, or the
// RequestID its root carried), the payment keeps waiting with its record,
// and then gets its one answer. No idle timer closes the connection under it.
TEST_F(One_Answer, ABrokenDocumentIsAnsweredAsItselfAndThePaymentAsItself) {
    opi_res_close = 1;
    Start_Payment();
    struct Case {
        const char* what;
        std::string xml;
        const char* request_id;
        const char* request_type;
    };
    const Case cases[] = {
        {"no XML", "garbage, not XML", "", ""},
        {"no root of ours", "<?xml version=\"1.0\"?><Unknown RequestID=\"5\"/>", "", ""},
        {"broken request", "<?xml version=\"1.0\"?><CardServiceRequest RequestType=\"CardRefund\" RequestID=\"9\">"
                           "<TotalAmount>1.00</TotalAmount><broken",
         "9", "CardRefund"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(c.xml)));
        Pass();
        const std::string answer = net_peer::Recv(pos, 300);
        EXPECT_EQ(Count_In(answer, "OverallResult=\"ParsingError\""), 1u) << answer;
        EXPECT_EQ(Attr_Of(answer, "RequestID"), c.request_id) << answer;
        EXPECT_EQ(Attr_Of(answer, "RequestType"), c.request_type) << answer;
        EXPECT_EQ(answer.find("12.50"), std::string::npos) << answer;
        EXPECT_NE(Pos_Main, 0);
        EXPECT_TRUE(Pos_Request_Open);
        EXPECT_EQ(Opi_Request.RequestID, "5");
        EXPECT_EQ(Opi_Request.TotalAmount, "12.50");
        EXPECT_EQ(pty.Receive(50), "");
    }
    Expect_Own_Result();
}

// A broken document answered while nothing waits leaves nothing waiting: a
// terminal lost afterwards gets the POS no "-100" for it.
TEST_F(One_Answer, NoRequestWaitsBehindAParsingError) {
    Serial_Terminal();
    pos = Role(&Pos_Main);
    ASSERT_EQ(Opi_Parser_Init(Opi_Message), 0);
    opi_res_close = 0;
    Pass();
    ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of("<?xml version=\"1.0\"?><CardServiceRequest RequestID=\"3\"><x")));
    Pass();
    EXPECT_EQ(Count_In(net_peer::Recv(pos, 300), "OverallResult=\"ParsingError\""), 1u);
    EXPECT_FALSE(Pos_Request_Open);
    Eft_Disconnected = true;
    Pass();
    EXPECT_EQ(net_peer::Recv(pos, 200), "");
}

// A new POS connection after an answered payment starts with nothing of the
// old request: a stray document there is answered as itself, and a terminal
// lost afterwards answers nothing (the old payment had its answer).
TEST_F(One_Answer, ANewConnectionInheritsNothingOfTheAnsweredPayment) {
    const uint16_t port = Payment_On_A_Connection();
    Expect_Own_Result();
    shutdown(pos, SHUT_RDWR);  // the POS goes; the fixture closes the descriptor
    for (int i = 0; i < 20 && Pos_Main != 0; ++i) Pass();
    ASSERT_EQ(Pos_Main, 0);
    pos = Connect(port);
    Pass();
    ASSERT_NE(Pos_Main, 0);
    Expect_Stray_Answered_As_Itself();
    Eft_Disconnected = true;
    Pass();
    EXPECT_EQ(net_peer::Recv(pos, 200), "");
}

// A new connection from the same POS replaces the one whose payment is open
// (opi_req_reopen; the legacy program closes the old one first under
// trn_req_reopen). The payment counts as lost with its connection: the new
// connection gets no answer to it (its approved result is logged as not
// sent), no "-100" for it, and a stray document there is answered as itself.
TEST_F(One_Answer, AReplacingConnectionGetsNothingOfTheReplacedPayment) {
    if constexpr (Is_Legacy) {
        trn_req_reopen = true;
    } else {
        opi_req_reopen = true;
    }
    const uint16_t port = Payment_On_A_Connection();
    ASSERT_TRUE(Pos_Request_Open);
    const int first = pos;
    pos = Connect(port);
    Pass();
    ASSERT_NE(Pos_Main, 0);
    EXPECT_TRUE(Closed_Far(first));
    EXPECT_TRUE(Pos_Disconnected);
    EXPECT_TRUE(Reversal_Pos_Lost);
    EXPECT_EQ(Opi_Request.RequestID, "");

    // The terminal is lost for a moment: no "-100" for a request of the old
    // connection.
    Eft_Disconnected = true;
    Pass();
    EXPECT_EQ(net_peer::Recv(pos, 200), "");

    pty.Send(Result);
    Pass();
    EXPECT_EQ(net_peer::Recv(pos, 300), "");
    EXPECT_EQ(Count_In(Log(), Tagged("POS", "--", "RESULT NOT SENT, THE REQUEST'S CONNECTION WAS LOST")), 1u)
        << Log();

    Expect_Stray_Answered_As_Itself();
}

// The legacy program tells a second connection "Busy" (trn_req_reopen off)
// and leaves the open payment as it was: the payment's result still goes to
// its own connection with its own ids.
TEST_F(One_Answer, TheLegacyBusyAnswerLeavesThePaymentItsOwnResult) {
    if constexpr (!Is_Legacy) GTEST_SKIP() << "only the legacy program answers a second connection";
    trn_req_reopen = false;
    const uint16_t port = Payment_On_A_Connection();
    const int second = Connect(port);
    Pass();
    EXPECT_EQ(Count_In(net_peer::Recv(second, 300), "OverallResult=\"Busy\""), 1u);
    EXPECT_TRUE(Closed_Far(second));
    EXPECT_TRUE(Pos_Request_Open);
    EXPECT_FALSE(Pos_Disconnected);
    EXPECT_EQ(Opi_Request.RequestID, "5");
    EXPECT_EQ(Opi_Request.TotalAmount, "12.50");
    EXPECT_TRUE(Opi_Response.OverallResult.empty());
    Expect_Own_Result();
}

}  // namespace
