// The stored last answer and the approvals that stand, through whole passes
// over loopback POS connections and a terminal on a pseudo-terminal: the
// stored answer (what a RepeatLastMessage reports) is the answer of the last
// terminal transaction that ended, built from that transaction's own
// request, also when its POS dropped and connected again before the result;
// a broken result after the answer changes nothing stored; and an automatic
// reversal given up at the open transaction's bound names the payment it
// was to undo in the error file at once, and only once.
#include <sys/socket.h>

#include <string>

#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "link/frame.h"
#include "opi/opi_message.h"
#include "platform/paths.h"
#include "service/service_host.h"
#include "shell/settings.h"
#include "tests/channels/net_peer.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/service_fixture.h"
#include "tests/support/terminal_line.h"

namespace {

std::string Request_Of(const char* type, const char* id, const char* amount) {
    const std::string amount_xml = amount ? std::string("<TotalAmount>") + amount + "</TotalAmount>" : "";
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><CardServiceRequest RequestType=\"") + type +
           "\" WorkstationID=\"W1\" RequestID=\"" + id + "\">" + amount_xml + "</CardServiceRequest>";
}

// The terminal's approval of payment 77 (12.50).
const std::string Approved_77 = "\x1bXP\x1br0\x1bj77\x1b" "A1250\x1bs000123\x1bN4711\x1bt261216093823";
// What the error file names of it.
const char* const Payment_77_Named = "(CardPayment, amount 12.50, STAN 000123";

// The OriginalHeader element of an answer ("" when it has none).
std::string Original_Header(const std::string& doc) {
    const size_t at = doc.find("<OriginalHeader");
    if (at == std::string::npos) return "";
    return doc.substr(at, doc.find('>', at) - at);
}

class Last_Answer : public Service_Test {
protected:
    // The program's folder (its error file) in a temporary one, the serial
    // terminal and a POS connection through the listener; the connection
    // stays open after an answer, a repeat is answered from the stored
    // answer. (The next test's set-up points the folder elsewhere again.)
    void Start() {
        Plat_Set_Module_Dir(dir.Path().c_str());
        Serial_Terminal();
        port = Listener(&Pos_Listen);
        opi_res_close = 0;
        timeout_trn_req = 60;
        abort_reversal = false;
        if constexpr (!Is_Legacy) repeat_last_msg = 1;
        Pos_Connects();
    }
    void Pos_Connects() {
        pos = Connect(port);
        Pass();
        ASSERT_NE(Pos_Main, 0);
    }
    // The POS drops its connection; the passes notice it.
    void Pos_Drops() {
        shutdown(pos, SHUT_RDWR);
        for (int i = 0; i < 20 && Pos_Main != 0; ++i) Pass();
        ASSERT_EQ(Pos_Main, 0);
    }
    // A payment goes to the terminal, which acknowledges it.
    void Payment_Sent(const char* id, const char* amount) {
        ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Request_Of("CardPayment", id, amount))));
        Pass();
        ASSERT_EQ(Count_In(pty.Receive(300), "\x1bXP"), 1u) << Log();
        pty.Send(Ack_Frame_Bytes);
        Pass();
    }
    // The terminal's result; the program acknowledges it.
    void Result(const std::string& data) {
        pty.Send(Frame_Bytes_Of(DRAVIK_TRN_RES, data));
        Pass();
        EXPECT_EQ(Count_In(pty.Receive(300), Ack_Frame_Bytes), 1u) << "the result was not acknowledged";
    }
    // The answer to a request sent now on the connection open.
    std::string Answer_To(const std::string& xml) {
        EXPECT_TRUE(net_peer::Send(pos, Opi_Frame_Of(xml)));
        std::string got;
        for (int i = 0; i < 10 && got.empty(); ++i) {
            Pass();
            got = net_peer::Recv(pos, 50);
        }
        return got;
    }
    // RepeatLastMessage 90 reports payment 77 as approved, under its own
    // header, 77's in OriginalHeader.
    void Expect_Repeat_Reports_77_Approved() {
        const std::string repeat = Answer_To(Request_Of("RepeatLastMessage", "90", nullptr));
        EXPECT_EQ(Attr_Of(repeat, "RequestType"), "RepeatLastMessage") << repeat;
        EXPECT_EQ(Attr_Of(repeat, "RequestID"), "90") << repeat;
        EXPECT_EQ(Attr_Of(repeat, "OverallResult"), "Success") << repeat;
        const std::string original = Original_Header(repeat);
        EXPECT_EQ(Attr_Of(original, "RequestType"), "CardPayment") << repeat;
        EXPECT_EQ(Attr_Of(original, "RequestID"), "77") << repeat;
        EXPECT_EQ(Attr_Of(original, "OverallResult"), "Success") << repeat;
    }
    std::string Error_File() { return Read_File(dir.File("ZANTHER.ERR")); }

    Temp_Dir dir;
    uint16_t port = 0;
    int pos = -1;
};

// Payment 77 is acknowledged, its POS drops and connects again before the
// result (and on the new connection may ask for a repeat while the payment
// runs). The approval reaches no POS: the error file names it with its
// request type, and a repeat afterwards reports it approved, with its
// RequestType and RequestID: the stored answer is built from the payment's
// own request, not from the areas the new connection emptied or took.
struct Reconnect_Case {
    const char* what;
    bool repeat_before_the_result;
};

class Reconnect_Before_The_Result : public Last_Answer, public ::testing::WithParamInterface<Reconnect_Case> {};

TEST_P(Reconnect_Before_The_Result, TheRepeatReportsTheApprovedPayment) {
    Start();
    Payment_Sent("77", "12.50");
    Pos_Drops();
    Pos_Connects();
    if (GetParam().repeat_before_the_result) {
        // Nothing ended before: nothing to repeat yet.
        const std::string early = Answer_To(Request_Of("RepeatLastMessage", "89", nullptr));
        EXPECT_EQ(Attr_Of(early, "RequestID"), "89") << early;
        EXPECT_EQ(Attr_Of(early, "OverallResult"), "Failure") << early;
    }
    Result(Approved_77);
    EXPECT_EQ(net_peer::Recv(pos, 200), "") << "the new connection got the old payment's result";
    const std::string err = Error_File();
    EXPECT_EQ(Count_In(err, Payment_77_Named), 1u) << err;
    Expect_Repeat_Reports_77_Approved();
}

INSTANTIATE_TEST_SUITE_P(Cases, Reconnect_Before_The_Result,
                         ::testing::Values(Reconnect_Case{"ReconnectOnly", false},
                                           Reconnect_Case{"ARepeatOnTheNewConnectionFirst", true}),
                         [](const ::testing::TestParamInfo<Reconnect_Case>& row) {
                             return std::string(row.param.what);
                         });

// Payment 77 is approved and answered; then the terminal sends a result with
// no data, or one without a transaction code. It belongs to no transaction:
// it is acknowledged and logged, nothing is answered, and the stored answer
// is still 77's approval.
struct Broken_Case {
    const char* what;
    std::string data;
    const char* line;
};

class Broken_Result_After_The_Answer : public Last_Answer, public ::testing::WithParamInterface<Broken_Case> {};

TEST_P(Broken_Result_After_The_Answer, ChangesNothingStored) {
    const Broken_Case& c = GetParam();
    Start();
    Payment_Sent("77", "12.50");
    Result(Approved_77);
    const std::string answer = net_peer::Recv(pos, 300);
    ASSERT_EQ(Attr_Of(answer, "OverallResult"), "Success") << answer;
    Result(c.data);
    EXPECT_EQ(Count_In(Log(), c.line), 1u) << Log();
    EXPECT_EQ(net_peer::Recv(pos, 200), "");
    Expect_Repeat_Reports_77_Approved();
}

INSTANTIATE_TEST_SUITE_P(Cases, Broken_Result_After_The_Answer,
                         ::testing::Values(Broken_Case{"NoData", "", "TrnRes - ERROR: NO DATA"},
                                           Broken_Case{"NoCode", "\x1br0", "ERROR: EMPTY TYPE OF TRANSACTION"}),
                         [](const ::testing::TestParamInfo<Broken_Case>& row) { return std::string(row.param.what); });

// abort_reversal with timeout_trn_req 0 (no time limit of the reversal's
// own): payment 77's POS is lost, 77 is approved, the automatic reversal is
// acknowledged and never answered. The open transaction's bound gives it up,
// and the error file names 77 at that moment. Nothing after adds a second
// line: not the next payment's transaction, not a later reversal that
// succeeds, not the stop.
TEST_F(Last_Answer, AReversalGivenUpAtTheBoundIsInTheErrorFileAtOnce) {
    Start();
    abort_reversal = true;
    payment_reversal = Is_Legacy ? 1 : 2;
    timeout_trn_req = 0;
    Payment_Sent("77", "12.50");
    Pos_Drops();
    // The approval, and the ACK the reversal will find waiting.
    pty.Send(Frame_Bytes_Of(DRAVIK_TRN_RES, Approved_77) + Ack_Frame_Bytes);
    Pass();
    ASSERT_EQ(Count_In(pty.Receive(300), "\x1bXX\x1b" "A1250\x1bN4711"), 1u) << Log();
    ASSERT_TRUE(Reversal_Sent);
    EXPECT_EQ(Count_In(Error_File(), "No result of the reversal"), 0u) << Error_File();

    clock.Advance_Ms((Terminal_Trn_Bound_Seconds + 1) * 1000LL);
    Pass();
    EXPECT_EQ(Count_In(Log(), Tagged("EFT", "--", "TIMEOUT OPEN TRANSACTION (300 sec)")), 1u) << Log();
    const char* const named =
        "No result of the reversal of the last transaction (TIMEOUT OPEN TRANSACTION): check the transaction "
        "(amount 12.50, number 4711, STAN 000123)";
    EXPECT_EQ(Count_In(Error_File(), named), 1u) << Error_File();

    // Payment 78 of 3.00, its POS lost too, approved and reversed.
    Pos_Connects();
    Payment_Sent("78", "3.00");
    Pos_Drops();
    pty.Send(Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXP\x1br0\x1bj78\x1b" "A300\x1bs000124\x1bN4712") +
             Ack_Frame_Bytes);
    Pass();
    ASSERT_EQ(Count_In(pty.Receive(300), "\x1bXX\x1b" "A300\x1bN4712"), 1u) << Log();
    Result("\x1bXX\x1br0");
    EXPECT_FALSE(Reversal_Sent);

    if constexpr (!Is_Legacy) Service_Stop();
    const std::string err = Error_File();
    EXPECT_EQ(Count_In(err, "\r\n") - Count_In(err, "ERROR OPEN LOG FILE"), 1u) << err;
    EXPECT_EQ(Count_In(err, named), 1u) << err;
}

}  // namespace
