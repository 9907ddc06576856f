// Every result belongs to the transaction that asked for it, through whole
// passes over loopback POS connections and a terminal on a pseudo-terminal:
// a refused transaction frees the terminal at once, a lost serial terminal
// answers the waiting payment, the receipt copy holds the terminal, and a
// result that comes late, for a reversal given up, a payment given up or no
// transaction known, answers no other request; an approved one is reversed
// or written to the error file.
#include <sys/socket.h>

#include <string>
#include <thread>

#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "link/frame.h"
#include "opi/opi_message.h"
#include "platform/paths.h"
#include "shell/settings.h"
#include "tests/channels/net_peer.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/service_fixture.h"
#include "tests/support/terminal_line.h"

namespace {

std::string Payment_Of(const char* id, const char* amount) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><CardServiceRequest RequestType=\"CardPayment\" "
                       "WorkstationID=\"W1\" RequestID=\"") +
           id + "\"><TotalAmount>" + amount + "</TotalAmount></CardServiceRequest>";
}

std::string Service_Request_Of(const char* type, const char* id) {
    return std::string("<?xml version=\"1.0\"?><ServiceRequest RequestType=\"") + type + "\" RequestID=\"" + id +
           "\"/>";
}

// An approved payment result naming its request (field j) and amount.
std::string Approved(const char* id, const char* minor, const char* number = "4711") {
    return Frame_Bytes_Of(DRAVIK_TRN_RES, std::string("\x1bXP\x1br0\x1b" "A") + minor + "\x1bj" + id + "\x1bN" +
                                              number + "\x1bs000" + number + "\x1bt261217101010");
}

class Trn_Record_Test : public Service_Test {
protected:
    void SetUp() override {
        Service_Test::SetUp();
        Plat_Set_Module_Dir(dir.Path().c_str());
        opi_res_close = 0;
        timeout_opi_t4 = 0;
        timeout_opi_t0 = 0;
        timeout_trn_req = 60;
        abort_message = false;
    }
    void TearDown() override {
        Plat_Set_Module_Dir(nullptr);
        Service_Test::TearDown();
        // A table's next row starts afresh: nothing is closed twice.
        peers.clear();
        listeners.clear();
    }
    // The serial terminal and a POS connection to the listener.
    void Start() {
        Serial_Terminal();
        port = Listener(&Pos_Listen);
        pos = Connect(port);
        Pass();
        ASSERT_NE(Pos_Main, 0);
    }
    // A document from the POS, and one pass to handle it.
    void Pos_Sends(const std::string& xml) {
        ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(xml)));
        Pass();
    }
    // The POS sends a document whose handling sends the terminal a frame and
    // waits for its ACK; the terminal ACKs it. What the terminal got.
    std::string Pos_Sends_Acked(const std::string& xml) {
        EXPECT_TRUE(net_peer::Send(pos, Opi_Frame_Of(xml)));
        timeout_resp = 5000;
        const std::string got = Acked_During(pty, [&] { Pass(); });
        timeout_resp = 200;
        return got;
    }
    // A payment goes out to the terminal (and is ACKed when asked).
    void Payment_Goes_Out(const char* id, const char* amount, bool acked) {
        Pos_Sends(Payment_Of(id, amount));
        ASSERT_EQ(Count_In(pty.Receive(300), "\x1bXP"), 1u) << Log();
        if (!acked) return;
        pty.Send(Ack_Frame_Bytes);
        Pass();
    }
    // The POS drops its connection and connects anew.
    void Pos_Connects_Anew() {
        shutdown(pos, SHUT_RDWR);
        for (int i = 0; i < 20 && Pos_Main != 0; ++i) Pass();
        ASSERT_EQ(Pos_Main, 0);
        pos = Connect(port);
        Pass();
        ASSERT_NE(Pos_Main, 0);
    }
    // The terminal's frames, one pass to take them.
    void Terminal_Sends(const std::string& bytes) {
        pty.Send(bytes);
        Pass();
    }
    // The one answer the POS got, with its own RequestID.
    std::string One_Answer_For(const char* id) {
        const std::string answer = net_peer::Recv(pos, 300);
        EXPECT_EQ(Count_In(answer, "OverallResult="), 1u) << answer << Log();
        EXPECT_EQ(Attr_Of(answer, "RequestID"), id) << answer;
        return answer;
    }
    std::string Error_File() { return Read_File(dir.File("ZANTHER.ERR")); }

    Temp_Dir dir;
    uint16_t port = 0;
    int pos = -1;
};

// The terminal refuses the payment (a NAK of its TRN_REQ, or an ACK and then
// CAN): the POS gets its "Failure", and the next payment goes to the
// terminal at once instead of "Busy" for the bound.
TEST_F(Trn_Record_Test, ARefusedTransactionFreesTheTerminalAtOnce) {
    struct Case {
        const char* what;
        std::string refusal;
    };
    const Case cases[] = {
        {"NAK", Frame_Bytes_Of(DRAVIK_NAK, "")},
        {"ACK and CAN", Ack_Frame_Bytes + Frame_Bytes_Of(DRAVIK_CAN, "")},
    };
    for (const Case& c : cases) {
        // The legacy program relays a CAN and answers nothing on it.
        if (Is_Legacy && c.refusal.size() > Ack_Frame_Bytes.size()) continue;
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Start();
        Payment_Goes_Out("77", "12.50", false);
        Terminal_Sends(c.refusal);
        Pass();
        EXPECT_EQ(Attr_Of(One_Answer_For("77"), "OverallResult"), "Failure");
        Pos_Sends(Payment_Of("78", "3.00"));
        EXPECT_EQ(Count_In(pty.Receive(300), "\x1bXP"), 1u) << Log();
        EXPECT_EQ(net_peer::Recv(pos, 100), "");
        EXPECT_EQ(Count_In(Log(), "PREVIOUS TRANSACTION STILL OPEN"), 0u) << Log();
    }
}

// The serial port goes away after the terminal took the payment: the POS is
// answered as for a lost LAN terminal, at once.
TEST_F(Trn_Record_Test, ALostSerialTerminalAnswersTheWaitingPayment) {
    Start();
    Payment_Goes_Out("77", "12.50", true);
    pty.Close_Master();
    std::string answer;
    for (int i = 0; i < 6 && answer.empty(); ++i) {
        Pass();
        answer = net_peer::Recv(pos, 50);
    }
    EXPECT_EQ(Attr_Of(answer, "ResponseCode"), "-100") << answer << Log();
    EXPECT_EQ(Attr_Of(answer, "RequestID"), "77") << answer;
    EXPECT_EQ(Count_In(Log(), "THE OPEN TRANSACTION ENDS WITH ITS TERMINAL LINK"), 1u) << Log();
}

// The reversal of a payment whose POS was lost waits longer than its time
// limit; a new connection's payment goes out; the reversal's approved result
// then comes: it is the reversal's, and the new payment gets its own.
TEST_F(Trn_Record_Test, ASlowReversalsResultAnswersNoOtherPayment) {
    abort_reversal = true;
    payment_reversal = Is_Legacy ? 1 : 2;
    timeout_trn_req = 10;
    Start();
    Payment_Goes_Out("77", "12.50", true);
    ASSERT_NO_FATAL_FAILURE(Pos_Connects_Anew());
    Terminal_Sends(Approved("77", "1250") + Ack_Frame_Bytes);
    ASSERT_EQ(Count_In(pty.Receive(300), "\x1bXX\x1b" "A1250"), 1u) << Log();
    clock.Advance_Ms(11000);
    Pass();
    ASSERT_EQ(Count_In(Log(), "NO RESULT OF THE REVERSAL"), 1u) << Log();
    Payment_Goes_Out("78", "3.00", true);
    Terminal_Sends(Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXX\x1br0\x1b" "A1250"));
    EXPECT_EQ(net_peer::Recv(pos, 200), "") << "the reversal's result answered the new payment";
    Terminal_Sends(Approved("78", "300", "4712"));
    const std::string answer = One_Answer_For("78");
    EXPECT_EQ(Attr_Of(answer, "OverallResult"), "Success") << answer;
    EXPECT_EQ(Attr_Of(answer, "PaymentAmount"), "3.00") << answer;
}

// A payment the terminal did not take is given up; a new connection's
// payment goes out; the terminal then sends the first payment's approval and
// the second's: the second gets its own answer only, the first's approval
// goes to the error file.
TEST_F(Trn_Record_Test, AGivenUpPaymentsLateApprovalAnswersNoOtherRequest) {
    timeout_trn_req = 2;
    Start();
    Payment_Goes_Out("77", "12.50", false);
    clock.Advance_Ms(3000);
    Pass();
    EXPECT_EQ(Attr_Of(One_Answer_For("77"), "OverallResult"), "Failure");
    ASSERT_NO_FATAL_FAILURE(Pos_Connects_Anew());
    Payment_Goes_Out("78", "3.00", true);
    Terminal_Sends(Approved("77", "1250"));
    EXPECT_EQ(net_peer::Recv(pos, 200), "") << "the late approval answered another request";
    Terminal_Sends(Approved("78", "300", "4712"));
    const std::string answer = One_Answer_For("78");
    EXPECT_EQ(Attr_Of(answer, "OverallResult"), "Success") << answer;
    EXPECT_EQ(Attr_Of(answer, "PaymentAmount"), "3.00") << answer;
    const std::string err = Error_File();
    EXPECT_EQ(Count_In(err, "amount 12.50"), 1u) << err;
    EXPECT_EQ(Count_In(err, "CardPayment"), 1u) << err;
}

// The receipt copy after an Administration answer runs on the terminal like
// any transaction: a payment from a new connection meanwhile is "Busy", and
// the copy's answer goes to nobody.
TEST_F(Trn_Record_Test, TheReceiptCopyHoldsTheTerminal) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program asks for no receipt copy";
    administration = 2;
    Start();
    Pos_Sends(Service_Request_Of("Administration", "77"));
    ASSERT_EQ(Count_In(pty.Receive(300), "\x1bXsL"), 1u) << Log();
    pty.Send(Ack_Frame_Bytes);
    Pass();
    Terminal_Sends(Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXsL\x1br0\x1b" "F\x1cXP\x1cj5\x1cr0") + Ack_Frame_Bytes);
    ASSERT_EQ(Count_In(pty.Receive(300), "\x1bXsC"), 1u) << Log();
    ASSERT_NO_FATAL_FAILURE(Pos_Connects_Anew());
    Pos_Sends(Payment_Of("78", "3.00"));
    EXPECT_EQ(Attr_Of(One_Answer_For("78"), "OverallResult"), "Busy");
    EXPECT_EQ(Count_In(pty.Receive(100), "\x1bXP"), 0u);
    Terminal_Sends(Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXsC\x1br0"));
    EXPECT_EQ(net_peer::Recv(pos, 200), "");
}

// A result of no transaction the program knows (one sent before a restart):
// ACKed, logged, and, approved, written to the error file with what it
// carries.
TEST_F(Trn_Record_Test, AnApprovedResultOfNoKnownTransactionIsRecorded) {
    Start();
    Terminal_Sends(Approved("77", "1250"));
    EXPECT_EQ(pty.Receive(300), Ack_Frame_Bytes);
    EXPECT_EQ(net_peer::Recv(pos, 100), "");
    EXPECT_EQ(Count_In(Log(), "RESULT OF NO KNOWN TRANSACTION"), 1u) << Log();
    const std::string err = Error_File();
    EXPECT_EQ(Count_In(err, "amount 12.50, STAN 0004711, number 4711, time 2026-12-17T10:10:10"), 1u) << err;
}

// A status answer that no transaction asked for (the application-information
// request at start runs none) moves no money: it is ACKed and logged only.
TEST_F(Trn_Record_Test, AStatusAnswerOfNoKnownTransactionIsOnlyLogged) {
    Start();
    Terminal_Sends(Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXsi\x1br0"));
    EXPECT_EQ(pty.Receive(300), Ack_Frame_Bytes);
    EXPECT_EQ(Count_In(Log(), "RESULT OF NO KNOWN TRANSACTION"), 1u) << Log();
    EXPECT_EQ(Count_In(Error_File(), "no known transaction"), 0u) << Error_File();
}

// A payment whose POS was lost is approved after a new connection's request
// passed (an AbortRequest the terminal refuses, a RepeatLastMessage): the
// reversal names the payment's own amount and number, never the passing
// request's.
TEST_F(Trn_Record_Test, TheReversalOfAnOrphanedPaymentNamesItsOwnAmount) {
    struct Case {
        const char* what;
        const char* type;
        bool terminal;  // the request goes to the terminal ("Xsa")
    };
    const Case cases[] = {{"abort refused", "AbortRequest", true}, {"repeat", "RepeatLastMessage", false}};
    for (const Case& c : cases) {
        if (Is_Legacy && c.terminal) continue;  // no abort by default there
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        abort_reversal = true;
        repeat_last_msg = 1;
        Start();
        Payment_Goes_Out("77", "12.50", true);
        ASSERT_NO_FATAL_FAILURE(Pos_Connects_Anew());
        Pos_Sends(Service_Request_Of(c.type, "78"));
        if (c.terminal) {
            EXPECT_EQ(Count_In(pty.Receive(300), "\x1bXsa"), 1u);
            Terminal_Sends(Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXsa\x1br11"));
        }
        EXPECT_EQ(One_Answer_For("78").find("12.50"), std::string::npos);
        Terminal_Sends(Approved("77", "1250") + Ack_Frame_Bytes);
        EXPECT_EQ(Count_In(pty.Receive(300), "\x1bXX\x1b" "A1250\x1bN4711"), 1u) << Log();
        EXPECT_EQ(Count_In(Log(), "ERROR AMOUNT FOR REVERSAL"), 0u) << Log();
        EXPECT_EQ(Count_In(Error_File(), "AbortRequest"), 0u) << Error_File();
        EXPECT_EQ(net_peer::Recv(pos, 100), "");
    }
}

// A request answered without the terminal while a payment runs, on the
// payment's own connection, is answered for itself; the payment's result
// then answers the payment.
TEST_F(Trn_Record_Test, ARequestThatPassesWhileAPaymentRunsLeavesItsResultToIt) {
    struct Case {
        const char* what;
        const char* type;
        bool service_only;
    };
    const Case cases[] = {
        {"repeat", "RepeatLastMessage", false},
        {"abort message", "AbortMessage", false},
        {"local last transaction", "GetLastTransaction", true},
    };
    for (const Case& c : cases) {
        if (Is_Legacy && c.service_only) continue;
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        repeat_last_msg = 1;
        if (!Is_Legacy) atc = true;
        Start();
        Payment_Goes_Out("77", "12.50", true);
        Pos_Sends(Service_Request_Of(c.type, "90"));
        EXPECT_EQ(Attr_Of(One_Answer_For("90"), "RequestType"), c.type);
        EXPECT_EQ(Count_In(pty.Receive(100), "\x1bX"), 0u);
        Terminal_Sends(Approved("77", "1250"));
        const std::string answer = One_Answer_For("77");
        EXPECT_EQ(Attr_Of(answer, "OverallResult"), "Success") << answer;
        EXPECT_EQ(Attr_Of(answer, "RequestType"), "CardPayment") << answer;
        EXPECT_EQ(Attr_Of(answer, "PaymentAmount"), "12.50") << answer;
        EXPECT_EQ(Count_In(Error_File(), "12.50"), 0u) << Error_File();
    }
}

// An AbortRequest on the payment's connection while the pre-request runs:
// the terminal confirms the abort, then answers the pre-request. The abort
// and the payment get one answer each, and no payment goes out.
TEST_F(Trn_Record_Test, AnAbortDuringThePreRequestAnswersThePaymentOnce) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program sends no pre-requests";
    pre_trn_req = 2;
    Start();
    ASSERT_EQ(Count_In(Pos_Sends_Acked(Payment_Of("77", "12.50")), "\x1bXsL"), 1u) << Log();
    Pos_Sends(Service_Request_Of("AbortRequest", "78"));
    ASSERT_EQ(Count_In(pty.Receive(300), "\x1bXsa"), 1u) << Log();
    Terminal_Sends(Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXsa\x1br0"));
    EXPECT_EQ(Attr_Of(One_Answer_For("78"), "OverallResult"), "Aborted");
    Terminal_Sends(Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXsL\x1br0"));
    EXPECT_EQ(Count_In(pty.Receive(300), "\x1bXP"), 0u) << "the aborted payment went out";
    const std::string answer = One_Answer_For("77");
    EXPECT_EQ(Attr_Of(answer, "OverallResult"), "Aborted") << answer;
    EXPECT_EQ(Attr_Of(answer, "RequestType"), "CardPayment") << answer;
}

// The legacy program answers an AbortRequest from a new connection while
// the lost connection's payment, or its reversal, runs: once.
TEST_F(Trn_Record_Test, ALegacyAbortFromANewConnectionIsAnswered) {
    if constexpr (!Is_Legacy) GTEST_SKIP() << "the legacy program's abort answer";
    for (bool reversal : {false, true}) {
        SCOPED_TRACE(reversal ? "during the reversal" : "during the payment");
        TearDown();
        SetUp();
        abort_request = 1;
        abort_response = 1;
        abort_reversal = reversal;
        payment_reversal = 1;
        Start();
        Payment_Goes_Out("77", "12.50", true);
        ASSERT_NO_FATAL_FAILURE(Pos_Connects_Anew());
        if (reversal) {
            Terminal_Sends(Approved("77", "1250") + Ack_Frame_Bytes);
            ASSERT_EQ(Count_In(pty.Receive(300), "\x1bXX"), 1u) << Log();
        }
        ASSERT_EQ(Count_In(Pos_Sends_Acked(Service_Request_Of("AbortRequest", "78")), "\x1bXsa"), 1u) << Log();
        Terminal_Sends(Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXsa\x1br0"));
        EXPECT_EQ(Attr_Of(One_Answer_For("78"), "OverallResult"), "Aborted");
        EXPECT_EQ(net_peer::Recv(pos, 100), "");
    }
}

}  // namespace
