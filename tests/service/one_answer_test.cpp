// One answer per request, through whole passes over loopback sockets and a
// pseudo-terminal: what arrives on the device channel that is not a
// DeviceResponse, broken documents on the main connection while a payment
// runs, a new POS connection after an answered payment, a second request
// while the terminal runs a transaction, a repeated late result, an abort
// the program sends on its own and a lost CLIENT terminal. Each time the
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
#include "shell/timers.h"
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
        ASSERT_TRUE(Waiting_Request.waiting);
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
        EXPECT_FALSE(Waiting_Request.waiting);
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
        EXPECT_TRUE(Waiting_Request.waiting);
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
        EXPECT_TRUE(Waiting_Request.waiting);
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
    EXPECT_FALSE(Waiting_Request.waiting);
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
    ASSERT_TRUE(Waiting_Request.waiting);
    const int first = pos;
    pos = Connect(port);
    Pass();
    ASSERT_NE(Pos_Main, 0);
    EXPECT_TRUE(Closed_Far(first));
    EXPECT_TRUE(Waiting_Request.connection_lost);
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

// The legacy program tells a second connection "Busy" (trn_req_reopen off),
// with nothing of the open payment in it, and leaves that payment as it was: the payment's result still goes to
// its own connection with its own ids.
TEST_F(One_Answer, TheLegacyBusyAnswerLeavesThePaymentItsOwnResult) {
    if constexpr (!Is_Legacy) GTEST_SKIP() << "only the legacy program answers a second connection";
    trn_req_reopen = false;
    const uint16_t port = Payment_On_A_Connection();
    const int second = Connect(port);
    Pass();
    // Its request is never read: the answer carries no request's values,
    // none of the open payment's.
    const std::string answer = net_peer::Recv(second, 300);
    EXPECT_EQ(Count_In(answer, "OverallResult=\"Busy\""), 1u) << answer;
    EXPECT_EQ(Attr_Of(answer, "RequestID"), "") << answer;
    EXPECT_EQ(answer.find("12.50"), std::string::npos) << answer;
    EXPECT_TRUE(Closed_Far(second));
    EXPECT_TRUE(Waiting_Request.waiting);
    EXPECT_FALSE(Waiting_Request.connection_lost);
    EXPECT_EQ(Opi_Request.RequestID, "5");
    EXPECT_EQ(Opi_Request.TotalAmount, "12.50");
    EXPECT_TRUE(Opi_Response.OverallResult.empty());
    Expect_Own_Result();
}


// ---- One terminal transaction at a time ----

std::string Payment_Of(const char* id, const char* amount) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><CardServiceRequest RequestType=\"CardPayment\" "
                       "WorkstationID=\"W1\" RequestID=\"") +
           id + "\"><TotalAmount>" + amount + "</TotalAmount></CardServiceRequest>";
}

class One_Transaction : public One_Answer {
protected:
    // The payment of 12.50 (RequestID 5) on a connection, acknowledged by the
    // terminal; the listener's port.
    uint16_t Acknowledged_Payment() {
        const uint16_t port = Payment_On_A_Connection();
        pty.Send(Ack_Frame_Bytes);
        Pass();
        return port;
    }
    // The POS drops its connection and connects anew.
    void Pos_Connects_Anew(uint16_t port) {
        shutdown(pos, SHUT_RDWR);
        for (int i = 0; i < 20 && Pos_Main != 0; ++i) Pass();
        ASSERT_EQ(Pos_Main, 0);
        pos = Connect(port);
        Pass();
        ASSERT_NE(Pos_Main, 0);
    }
    // A second payment is refused "Busy" under its own header and never
    // reaches the terminal.
    void Expect_Busy(const char* id) {
        ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Payment_Of(id, "3.00"))));
        Pass();
        const std::string answer = net_peer::Recv(pos, 300);
        EXPECT_EQ(Count_In(answer, "OverallResult="), 1u) << answer;
        EXPECT_EQ(Attr_Of(answer, "OverallResult"), "Busy") << answer;
        EXPECT_EQ(Attr_Of(answer, "RequestID"), id) << answer;
        EXPECT_EQ(Attr_Of(answer, "RequestType"), "CardPayment") << answer;
        EXPECT_EQ(answer.find("12.50"), std::string::npos) << answer;
        EXPECT_EQ(Count_In(pty.Receive(100), "\x1bX"), 0u);
        EXPECT_EQ(Count_In(Log(), Tagged("POS", "--", "ERROR: PREVIOUS TRANSACTION STILL OPEN")), 1u) << Log();
    }

    // A second payment while the terminal runs the first, on the same
    // connection or on a new one after the first's connection dropped:
    // refused "Busy", no second TRN_REQ. The result then answers its own
    // request, or, its POS gone, is reversed (abort_reversal) and reaches
    // nobody.
    void Second_Payment_While_The_First_Runs(bool anew) {
        abort_reversal = true;
        payment_reversal = Is_Legacy ? 1 : 2;
        const uint16_t port = Acknowledged_Payment();
        if (anew) {
            ASSERT_NO_FATAL_FAILURE(Pos_Connects_Anew(port));
        }
        Expect_Busy("78");
        EXPECT_EQ(Count_In(Log(), "DUPLICATE REQUEST"), anew ? 0u : 1u);
        if (!anew) {
            Expect_Own_Result();
            return;
        }
        pty.Send(Result + Ack_Frame_Bytes);
        Pass();
        const std::string sent = pty.Receive(300);
        EXPECT_EQ(Count_In(sent, "\x1bXX\x1b" "A1250"), 1u) << sent;
        EXPECT_EQ(net_peer::Recv(pos, 200), "");
    }

    // The terminal repeats its approved result three times after the POS
    // was answered "-100" for its lost LAN link: the first copy is handled
    // (reversed under abort_reversal, else logged as not sent), the others
    // are only ACKed and logged.
    void Late_Result_Repeated(bool reversal) {
        abort_reversal = reversal;
        payment_reversal = Is_Legacy ? 1 : 2;
        Eft_Port_Kind = PORT_LAN;
        const uint16_t eft_port = Listener(&Eft_Listen);
        const int first = Connect(eft_port);
        Pass();
        pos = Role(&Pos_Main);
        ASSERT_EQ(Opi_Parser_Init(Opi_Message), 0);
        ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Payment)));
        Pass();
        ASSERT_EQ(Count_In(net_peer::Recv(first, 300), "\x1bXP"), 1u);
        ASSERT_TRUE(net_peer::Send(first, Ack_Frame_Bytes));
        Pass();
        const int second = Connect(eft_port);
        Pass();
        Pass();
        EXPECT_EQ(Count_In(net_peer::Recv(pos, 300), "ResponseCode=\"-100\""), 1u);
        ASSERT_TRUE(net_peer::Send(second, Result + Ack_Frame_Bytes + Result + Result));
        std::string sent;
        for (int i = 0; i < 6; ++i) {
            Pass();
            sent += net_peer::Recv(second, 50);
        }
        EXPECT_EQ(Count_In(sent, "\x1bXX"), reversal ? 1u : 0u) << sent;
        EXPECT_EQ(Count_In(sent, Ack_Frame_Bytes), 3u);
        EXPECT_EQ(Count_In(Log(), "RESULT NOT SENT, THE REQUEST WAS ANSWERED ALREADY"), 1u) << Log();
        EXPECT_EQ(Count_In(Log(), "RESULT NOT ANSWERED, NO REQUEST WAITS FOR IT"), 2u) << Log();
        EXPECT_EQ(net_peer::Recv(pos, 100), "");
    }
};

TEST_F(One_Transaction, ASecondPaymentOnTheSameConnectionIsRefusedBusy) {
    Second_Payment_While_The_First_Runs(false);
}
TEST_F(One_Transaction, APaymentFromANewConnectionWhileTheLostOneRunsIsRefusedBusy) {
    Second_Payment_While_The_First_Runs(true);
}

// A terminal that never sends the result holds the terminal only for the
// bound: then the expiry is logged, the waiting payment is answered
// "Failure", and the next payment goes to the terminal.
TEST_F(One_Transaction, ATerminalThatNeverAnswersHoldsItOnlyForItsBound) {
    Acknowledged_Payment();
    clock.Advance_Ms((Terminal_Trn_Bound_Seconds - 1) * 1000LL);
    Pass();
    EXPECT_EQ(net_peer::Recv(pos, 100), "");
    clock.Advance_Ms(2000);
    Pass();
    EXPECT_EQ(Count_In(Log(), Tagged("EFT", "--", "TIMEOUT OPEN TRANSACTION (300 sec)")), 1u) << Log();
    const std::string answer = net_peer::Recv(pos, 300);
    EXPECT_EQ(Attr_Of(answer, "OverallResult"), "Failure") << answer;
    EXPECT_EQ(Attr_Of(answer, "RequestID"), "5") << answer;
    ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Payment_Of("6", "3.00"))));
    Pass();
    EXPECT_EQ(Count_In(pty.Receive(300), "\x1bXP"), 1u);
}

// The POS that lost its connection ends the orphaned payment from a new one:
// the abort passes, is answered as itself, and the payment's own result
// never reaches the new connection.
TEST_F(One_Transaction, AnAbortFromANewConnectionEndsTheOrphanedPayment) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program answers no abort by default";
    const uint16_t port = Acknowledged_Payment();
    ASSERT_NO_FATAL_FAILURE(Pos_Connects_Anew(port));
    ASSERT_TRUE(net_peer::Send(
        pos, Opi_Frame_Of("<?xml version=\"1.0\"?><ServiceRequest RequestType=\"AbortRequest\" RequestID=\"79\"/>")));
    Pass();
    EXPECT_EQ(Count_In(pty.Receive(300), "\x1bXsa"), 1u);
    pty.Send(Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXsa\x1br0"));
    Pass();
    const std::string answer = net_peer::Recv(pos, 300);
    EXPECT_EQ(Attr_Of(answer, "RequestID"), "79") << answer;
    EXPECT_EQ(Attr_Of(answer, "OverallResult"), "Aborted") << answer;
    pty.Send(Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXP\x1br999"));
    Pass();
    EXPECT_EQ(net_peer::Recv(pos, 200), "");
    ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Payment_Of("80", "3.00"))));
    Pass();
    EXPECT_EQ(Count_In(pty.Receive(300), "\x1bXP"), 1u);
}

// An abort the program sends on its own when the terminal does not take the
// transaction request gets no answer of its own: the payment's result is its
// one answer.
TEST_F(One_Transaction, AnAbortOfTheProgramsOwnIsNotAnswered) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program sends no abort on the time limit";
    abort_message = true;
    Payment_On_A_Connection();
    clock.Advance_Ms(61000);
    Pass();
    EXPECT_EQ(Count_In(pty.Receive(300), "\x1bXsa"), 1u);
    pty.Send(Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXsa\x1br0"));
    Pass();
    EXPECT_EQ(net_peer::Recv(pos, 200), "");
    Expect_Own_Result();
}

TEST_F(One_Transaction, ALateResultRepeatedIsReversedOnce) { Late_Result_Repeated(true); }
TEST_F(One_Transaction, ALateResultRepeatedIsLoggedOnce) { Late_Result_Repeated(false); }

// A CLIENT terminal that closes its connection after taking the payment is
// lost like a LAN terminal: "TERMINAL IS DISCONNECTED" and the "-100"
// answer at once, not after the no-message limit.
TEST_F(One_Transaction, ALostClientTerminalIsAnsweredAtOnce) {
    Eft_Port_Kind = PORT_CLIENT;
    Eft_Is_Client = true;
    eft_ip_addr = "127.0.0.1";
    uint16_t terminal_port = 0;
    const int terminal_listener = net_peer::Listen(&terminal_port);
    ASSERT_GE(terminal_listener, 0);
    peers.push_back(terminal_listener);
    eft_ip_port = terminal_port;
    pos = Role(&Pos_Main);
    ASSERT_EQ(Opi_Parser_Init(Opi_Message), 0);
    ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Payment)));
    Pass();
    const int terminal = net_peer::Accept(terminal_listener);
    peers.push_back(terminal);
    ASSERT_GE(terminal, 0);
    EXPECT_EQ(Count_In(net_peer::Recv(terminal, 300), "\x1bXP"), 1u);
    ASSERT_TRUE(net_peer::Send(terminal, Ack_Frame_Bytes));
    Pass();
    shutdown(terminal, SHUT_RDWR);
    for (int i = 0; i < 4; ++i) Pass();
    EXPECT_NE(Log().find("TERMINAL IS DISCONNECTED"), std::string::npos) << Log();
    const std::string answer = net_peer::Recv(pos, 300);
    EXPECT_EQ(Attr_Of(answer, "ResponseCode"), "-100") << answer;
    EXPECT_EQ(Attr_Of(answer, "RequestID"), "5") << answer;
}

// The legacy program's Initialisation 4 sends the end of a card swipe ("sd")
// as a request of its own: the terminal's "sd" answer is that transaction's
// result, not the answer to an abort. The request gets it, and the terminal
// is free for the next payment at once.
TEST_F(One_Transaction, AnSdRequestsOwnAnswerIsItsResult) {
    if constexpr (!Is_Legacy) GTEST_SKIP() << "only the legacy program sends \"sd\" as a request";
    Serial_Terminal();
    const uint16_t port = Listener(&Pos_Listen);
    pos = Connect(port);
    Pass();
    ASSERT_NE(Pos_Main, 0);
    timeout_trn_req = 60;
    ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of("<?xml version=\"1.0\"?><ServiceRequest RequestType=\"Initialisation\" "
                                                 "RequestID=\"41\"><PrivateData ActionCode=\"4\"/></ServiceRequest>")));
    Pass();
    EXPECT_EQ(Count_In(pty.Receive(300), "\x1bXsd"), 1u);
    pty.Send(Ack_Frame_Bytes + Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXsd\x1br0"));
    Pass();
    Pass();
    const std::string answer = net_peer::Recv(pos, 300);
    EXPECT_EQ(Count_In(answer, "OverallResult="), 1u) << answer;
    EXPECT_EQ(Attr_Of(answer, "OverallResult"), "Success") << answer;
    EXPECT_EQ(Attr_Of(answer, "RequestID"), "41") << answer;
    EXPECT_FALSE(Terminal_Trn_Open);
    ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Payment_Of("42", "3.00"))));
    Pass();
    EXPECT_EQ(Count_In(pty.Receive(300), "\x1bXP"), 1u);
}

// A broken document on a new connection, while the lost connection's payment
// still runs, is answered with the close-or-T4 rule as the "Busy" refusal
// there is: no request of this connection waits for an answer the rule could
// cut off.
TEST_F(One_Transaction, AParsingErrorOnANewConnectionTakesTheCloseRule) {
    const uint16_t port = Acknowledged_Payment();
    ASSERT_NO_FATAL_FAILURE(Pos_Connects_Anew(port));
    opi_res_close = 0;
    TrnResClose = 0;
    timeout_opi_t4 = 30;
    Timer_Stop(t_OpiT4);
    ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of("stray bytes, not XML")));
    Pass();
    EXPECT_EQ(Count_In(net_peer::Recv(pos, 300), "OverallResult=\"ParsingError\""), 1u);
    EXPECT_NE(t_OpiT4, 0);
    EXPECT_TRUE(Waiting_Request.waiting);
    EXPECT_TRUE(Waiting_Request.connection_lost);
}

}  // namespace
