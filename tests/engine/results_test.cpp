// The result side end to end: a TRN_RES from a scripted terminal on a
// pseudo-terminal becomes the answer document that the POS reads on its
// loopback connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "engine/pos_request.h"
#include "engine/results.h"
#include "engine/transaction_state.h"
#include "link/dispatcher.h"
#include "link/exchange.h"
#include "link/frame.h"
#include "legacy/variant.h"
#include "opi/answer_state.h"
#include "opi/opi_message.h"
#include "platform/paths.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "tests/channels/net_peer.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/result_fixture.h"
#include "tests/support/test_support.h"
#include "shell/pmg_note.h"

namespace {

using B = Result_Bench;

// Start of the expected document, up to the attribute that carries the outcome; the trailing space
// is part of the comparison. The request data in it (CardPayment, TILL, POS1, 17) has to match
// what the bench puts in its requests, so a change there has to be made here too.
const std::string Head =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CardServiceResponse RequestType=\"CardPayment\" "
    "ApplicationSender=\"TILL\" WorkstationID=\"POS1\" RequestID=\"17\" ";

// A payment result with everything the usual answer shows.
std::string Payment(const std::string& code, const std::string& rc, const std::string& amount,
                    const std::string& more = "") {
    // The code goes into X, the result code into r and the amount into A as digits without a
    // point: "1250" is answered as "12.50". The codes are passed as text so that a leading zero,
    // as in "051", reaches the program. The t value "261216093823" becomes the time stamp
    // 2026-12-16T09:38:23. What a case adds in more comes last, after the standard fields.
    return B::F('X', code) + B::F('r', rc) + B::F('A', amount) + B::F('s', "000123") + B::F('N', "4711") +
           B::F('T', "T0001") + B::F('t', "261216093823") + B::F('P', "4111********1111") + more;
}

struct Answer_Case {
    const char* what;
    // Called once the bench stands and both connections are open, but before the request, so the
    // values are in force for the whole exchange.
    std::function<void()> settings;
    std::string data;
    std::string service_answer;
    std::string legacy_answer;  // empty: the same as the service program's
};

// Compares the whole text, so the order of attributes and the absence of one count as much as the
// values. A new attribute in the answer has to be added here as well.
TEST(ResultAnswer, ExactDocumentsOnThePosConnection) {
    const std::string approved =
        Head +
        "OverallResult=\"Success\"><Terminal TerminalID=\"T0001\" STAN=\"000123\"/><Tender><TotalAmount "
        "PaymentAmount=\"12.50\">12.50</TotalAmount><Authorisation CardPAN=\"4111********1111\" "
        "TimeStamp=\"2026-12-16T09:38:23\" ApprovalCode=\"AB12\" ResponseCode=\"0\"/></Tender></CardServiceResponse>";
    // The approved case adds field a, which becomes ApprovalCode="AB12". The declined one has no
    // such field, and the attribute is then left out rather than written empty. The service
    // program hands on "051" with its zero.
    const std::vector<Answer_Case> cases = {
        {"approved", [] {}, Payment("P", "0", "1250", B::F('a', "AB12")), approved, ""},
        {"declined", [] {}, Payment("P", "051", "1250"),
         Head +
             "OverallResult=\"Failure\"><Terminal TerminalID=\"T0001\" STAN=\"000123\"/><Tender><TotalAmount "
             "PaymentAmount=\"12.50\">12.50</TotalAmount><Authorisation CardPAN=\"4111********1111\" "
             "TimeStamp=\"2026-12-16T09:38:23\" ResponseCode=\"051\"/></Tender></CardServiceResponse>",
         "?"},
    };
    for (const Answer_Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fake_Clock clock;
        Result_Bench b;
        b.Open_Terminal();
        b.Open_Pos();
        c.settings();
        b.Request("CardPayment", "12.50");
        // Result gives 1 when the answer went to the POS. The tests with a lost connection expect
        // 0 from the same call.
        EXPECT_EQ(b.Result(c.data), 1);
        // Compared as a whole: one ACK and nothing behind it, so a follow-up request to the
        // terminal would fail here.
        EXPECT_EQ(b.Terminal_Read(), B::Ack_Frame());
        const std::string doc = b.Pos_Read();
        // In the legacy program a non-empty legacy_answer serves only as a switch: its text is not
        // compared, and the document merely has to report a failure. That is why the declined case
        // can hold "?". An empty one demands the exact service document from both programs.
        if (!Is_Legacy || c.legacy_answer.empty())
            EXPECT_EQ(doc, c.service_answer);
        else
            EXPECT_NE(doc.find("OverallResult=\"Failure\""), std::string::npos) << doc;
        // The close rule runs once for an answer that was sent; tests in which nothing is sent
        // expect 0. As the counter is static and 1 is expected in both turns of the loop, it has
        // to start from zero with each new bench.
        EXPECT_EQ(B::Close_Rule_Calls, 1);
        // The answer ends both sides of the exchange, the open transaction and the waiting
        // request. If either flag stayed set, a later result or NAK could be taken for this
        // request. What outlives the answer is the copy in Last_Response and the last STAN and
        // number.
        EXPECT_FALSE(Trn_Pending);
        EXPECT_FALSE(Waiting_Request.waiting);
        EXPECT_STREQ(Last_Response.OverallResult.c_str(), Opi_Response.OverallResult.c_str());
        EXPECT_EQ(Last_Stan, "000123");
        EXPECT_EQ(Last_Trn_Number, "4711");
    }
}

// Settings that change what the answer carries: each case names the
// attributes that must (and must not) appear in the document.
struct Setting_Case {
    const char* what;
    std::function<void()> settings;
    // Appended to an approved payment of 12.50, so the case differs from the plain answer by this
    // one field.
    std::string extra;
    // Both lists hold plain substrings looked for anywhere in the document. A text chosen for
    // absent must therefore not occur in an unrelated attribute, or the case fails for the wrong
    // reason.
    std::vector<std::string> present;
    std::vector<std::string> absent;
    bool service_only;
};

TEST(ResultAnswer, SettingsThatChangeTheDocument) {
    // Each setting is tried with two values on the same field, so that a missing text is due to
    // the setting and not to missing data. Expiry "12/25" has to come out as "1225", without the
    // slash. For cash back, A 1250 and E 200 give a total of 14.50 (12.50 + 2.00) with the setting
    // at 1 and 12.50 with it at 0, while CashBackAmount is 2.00 in both.
    const std::vector<Setting_Case> cases = {
        {"currency on", [] { currency = 1; }, B::F('J', "EUR"), {"Currency=\"EUR\""}, {}, false},
        {"currency off", [] { currency = 0; }, B::F('J', "EUR"), {}, {"EUR"}, false},
        {"expiry_date 1", [] { expiry_date = 1; }, B::F('V', "12/25"), {"1225"}, {"12/25"}, false},
        {"expiry_date 0", [] { expiry_date = 0; }, B::F('V', "12/25"), {}, {"1225", "12/25"}, false},
        {"response_comment on", [] { response_comment = true; }, B::F('D', "PIN OK"), {"PIN OK"}, {}, false},
        {"response_comment off", [] { response_comment = false; }, B::F('D', "PIN OK"), {}, {"PIN OK"}, false},
        {"amount_with_casback 1", [] { amount_with_casback = 1; }, B::F('E', "200"),
         {"CashBackAmount=\"2.00\"", ">14.50</TotalAmount>"}, {}, true},
        {"amount_with_casback 0", [] { amount_with_casback = 0; }, B::F('E', "200"),
         {"CashBackAmount=\"2.00\"", ">12.50</TotalAmount>"}, {}, true},
    };
    for (const Setting_Case& c : cases) {
        if (Is_Legacy && c.service_only) continue;
        SCOPED_TRACE(c.what);
        Fake_Clock clock;
        Result_Bench b;
        b.Open_Terminal();
        b.Open_Pos();
        c.settings();
        b.Request("CardPayment", "12.50");
        b.Result(Payment("P", "0", "1250", c.extra));
        const std::string doc = b.Pos_Read();
        // Has to stop the test here: an empty document would pass every check for absent texts.
        ASSERT_FALSE(doc.empty());
        for (const std::string& p : c.present) EXPECT_NE(doc.find(p), std::string::npos) << p << "\n" << doc;
        for (const std::string& a : c.absent) EXPECT_EQ(doc.find(a), std::string::npos) << a << "\n" << doc;
    }
}

// The mapping of result codes and fields to the answer's slots.
struct Mapping_Case {
    const char* what;
    // Runs after the card payment has been opened, so a case can alter Opi_Request or a flag of a
    // request that is already waiting.
    std::function<void()> before;
    std::string data;
    // Success, Failure or Aborted. The last needs a failing code, here 51, together with Abort_Ok
    // set beforehand; the result uses the flag up, so that a later failure is not reported as
    // aborted too.
    const char* overall;
    const char* response_code;
    std::function<void()> check;
};

TEST(ResultMapping, ResultCodesAndSlots) {
    if (Is_Legacy) GTEST_SKIP() << "the service program's mapping";
    // The first cases mark the edges of success: 0 and 10 pass, 11 and -1 fail, and a missing r
    // fails with an empty response code. With atc set, code X and 10004 count as success although
    // the number is far above 10. Further down, a t that is one digit short is passed over and d
    // supplies a time stamp with the date alone.
    const std::vector<Mapping_Case> cases = {
        {"rc 0", [] {}, Payment("P", "0", "1250"), "Success", "0", [] {}},
        {"rc 10 is still success", [] {}, Payment("P", "10", "1250"), "Success", "10", [] {}},
        {"rc 11 fails", [] {}, Payment("P", "11", "1250"), "Failure", "11", [] {}},
        {"negative rc", [] {}, Payment("P", "-1", "1250"), "Failure", "-1", [] {}},
        {"field r missing", [] {}, B::F('X', "P") + B::F('A', "1250"), "Failure", "", [] {}},
        {"failed after a confirmed abort", [] { Abort_Ok = true; }, Payment("P", "51", "1250"), "Aborted", "51",
         [] { EXPECT_FALSE(Abort_Ok); }},
        {"atc: X with 10004", [] { atc = true; }, B::F('X', "X") + B::F('r', "10004"), "Success", "10004", [] {}},
        {"smaller amount keeps the asked one", [] {}, Payment("P", "0", "1000"), "Success", "0",
         [] {
             // Asked were 12.50 and the terminal booked 1000: payment and total follow the
             // terminal with 10.00, and the asked sum survives as OriginalAmount.
             EXPECT_EQ(Opi_Response.PaymentAmount, "10.00");
             EXPECT_EQ(Opi_Response.OriginalAmount, "12.50");
             EXPECT_EQ(Opi_Response.TotalAmount, "10.00");
         }},
        {"equal amount: no OriginalAmount", [] {}, Payment("P", "0", "1250"), "Success", "0",
         [] {
             EXPECT_EQ(Opi_Response.PaymentAmount, "12.50");
             EXPECT_EQ(Opi_Response.TotalAmount, "12.50");
             // Stays empty when the booked amount equals the asked one, so a filled OriginalAmount
             // tells of a difference.
             EXPECT_TRUE(Opi_Response.OriginalAmount.empty());
         }},
        {"code O ignores E", [] {}, B::F('X', "O") + B::F('r', "0") + B::F('A', "500") + B::F('E', "100"), "Success",
         "0",
         [] {
             // Under this code the E value of 100 neither raises the total nor shows up as cash
             // back; both amounts come from A alone, 500 as 5.00.
             EXPECT_EQ(Opi_Response.TotalAmount, "5.00");
             EXPECT_EQ(Opi_Response.PaymentAmount, "5.00");
             EXPECT_TRUE(Opi_Response.CashBackAmount.empty());
         }},
        {"balance query", [] {}, B::F('X', "V") + B::F('r', "0") + B::F('A', "500"), "Success", "0",
         [] { EXPECT_EQ(Opi_Response.PaymentAmount, "0.00"); }},
        {"STAN, number and Last_* state", [] { payment_reversal = 2; }, Payment("P", "0", "1250"), "Success", "0",
         [] {
             EXPECT_EQ(Opi_Response.STAN, "000123");
             EXPECT_EQ(Opi_Response.TransactionID, "4711");
             EXPECT_EQ(Last_Stan, "000123");
             EXPECT_EQ(Last_Trn_Number, "4711");
             // Last_Amount keeps the digits as the terminal sent them, not the "12.50" of the
             // answer. The case sets payment_reversal for it.
             EXPECT_EQ(Last_Amount, "1250");
         }},
        {"N gives the STAN when s is absent", [] {}, B::F('X', "P") + B::F('r', "0") + B::F('N', "99"), "Success",
         "0", [] { EXPECT_EQ(Opi_Response.STAN, "99"); }},
        {"t of 11 digits ignored, d used", [] {},
         B::F('X', "P") + B::F('r', "0") + B::F('t', "26121609382") + B::F('d', "20261201"), "Success", "0",
         [] { EXPECT_EQ(Opi_Response.TimeStamp, "2026-12-01"); }},
        {"group k of + wins over K", [] {},
         B::F('X', "P") + B::F('r', "0") + B::F('K', "VISA") + B::F('+', B::Grp('k', "MC") + B::Grp('R', "RRN1")),
         "Success", "0",
         [] {
             // Both places name a card type, VISA in K and MC in the group; the group's value has
             // to stand whichever is read first.
             EXPECT_EQ(Opi_Response.CardCircuit, "MC");
             EXPECT_EQ(Opi_Response.RRN, "RRN1");
         }},
        {"field 8 amounts and guid", [] {},
         B::F('X', "P") + B::F('r', "0") +
             B::F('8', B::Sub('A', B::Grp('G', "150") + B::Grp('T', "21")) + B::Sub('U', B::Grp('G', "abc-1")) +
                           B::Sub('Y', "CP")),
         "Success", "0",
         [] {
             // The meaning of a group letter depends on the sub-field around it: G inside A is an
             // amount (150 becomes 1.50), G inside U is the guid and is taken over as text. A
             // two-digit amount is padded, so 21 becomes 0.21.
             EXPECT_EQ(Opi_Response.TypAmount, "1.50");
             EXPECT_EQ(Opi_Response.TaxAmount, "0.21");
             EXPECT_EQ(Opi_Response.TransactionGuid, "abc-1");
             EXPECT_EQ(Opi_Response.PaymentMethod, "CP");
         }},
        {"agent answer decodes the operation", [] { Opi_Request.OperatorName = "Ortel"; },
         B::F('X', "r") + B::F('r', "0") + B::F('A', "300") + B::F('+', B::Grp('X', "M")), "Success", "0",
         [] {
             // The letter M in the group is turned into the service name. The value of A goes to
             // the Amount slot, and Last_Amount stays empty, so an agent result leaves no amount
             // behind for a reversal.
             EXPECT_EQ(Opi_Response.ServiceName, "ACTIVATION");
             EXPECT_EQ(Opi_Response.Amount, "3.00");
             EXPECT_TRUE(Last_Amount.empty());
         }},
        {"last transaction header", [] { Opi_Request.RequestType = "GetLastTransaction"; },
         B::F('X', "sL") + B::F('r', "0") + B::F('F', B::Sub('X', "P") + B::Sub('j', "55") + B::Sub('r', "12")),
         "Success", "0",
         [] {
             // There are two results in this data. The outer r of 0 makes the answer itself a
             // Success, while the r of 12 inside F belongs to the earlier transaction and, being
             // above 10, makes that one a Failure. X and j inside F give the earlier request's
             // type and ID.
             EXPECT_EQ(Opi_Response.OriginalRequestType, "CardPayment");
             EXPECT_EQ(Opi_Response.OriginalRequestID, "55");
             EXPECT_EQ(Opi_Response.OriginalResponseCode, "12");
             EXPECT_EQ(Opi_Response.OriginalOverallResult, "Failure");
         }},
    };
    for (const Mapping_Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fake_Clock clock;
        Result_Bench b;
        b.Open_Card_Payment();
        // The order matters: the case's changes come first, then Sent_For and Result get the same
        // data, so the open transaction is set up for the code that the result will carry.
        c.before();
        b.Sent_For(c.data);
        b.Result(c.data);
        EXPECT_STREQ(Opi_Response.OverallResult.c_str(), c.overall);
        EXPECT_STREQ(Opi_Response.ResponseCode.c_str(), c.response_code);
        c.check();
        EXPECT_EQ(b.Terminal_Read(), B::Ack_Frame());
        EXPECT_FALSE(b.Pos_Read().empty());
    }
}

TEST(ResultMapping, LegacyResponseCodeIsTheNumber) {
    Fake_Clock clock;
    Result_Bench b;
    b.Open_Card_Payment();
    b.Result(Payment("P", "051", "1250"));
    EXPECT_EQ(Opi_Response.OverallResult, "Failure");
    // Runs in both programs: the legacy one turns the code into a number and loses the leading
    // zero, the service one keeps the text. Both judge it as a failure.
    EXPECT_STREQ(Opi_Response.ResponseCode.c_str(), Is_Legacy ? "51" : "051");
}

TEST(ResultLog, OneLineBeforeTheAck) {
    if (Is_Legacy) GTEST_SKIP() << "the service program's line";
    Fake_Clock clock;
    Result_Bench b;
    b.Open_Card_Payment();
    Eft_Log_Brief = true;
    Log_Capture log;
    // Fields q and 2 carry track data on purpose, and Payment adds the card number in P, so that
    // the line has something to hide.
    b.Result(Payment("P", "0", "1250", B::F('q', "4111=2512") + B::F('2', "4111=2512")));
    const std::string text = log.Text();
    // The fields appear in the order they were sent, each as its letter and value. Track data is
    // replaced by a placeholder, P is left out altogether, and the line ends with the number of
    // the terminal link.
    EXPECT_NE(text.find("EFT -> Payment |XP|r0|A1250|TT0001|s000123|N4711|t261216093823|q<Track2>|2<Track2> (" +
                        std::to_string(Eft_Link) + ")\n"),
              std::string::npos)
        << text;
    // These two look through everything captured, not just the expected line, so card data in any
    // other log line of this exchange fails the test too.
    EXPECT_EQ(text.find("4111********1111"), std::string::npos);
    EXPECT_EQ(text.find("4111=2512"), std::string::npos);
}

TEST(ResultEnd, EndBlockClosesTheDeviceChannelAndStopsTheDialogTimers) {
    Fake_Clock clock;
    Result_Bench b;
    b.Open_Terminal();
    b.Open_Pos();
    // Open_Role fills the channel variable with the program's end and returns the peer's end. The
    // program closes its own end, the test has to close the returned one.
    const int device_fd = net_peer::Open_Role(&Pos_Device_A);
    ASSERT_GT(Pos_Device_A, 0);
    b.Request("CardPayment", "12.50");
    // Started after the request, so that they are running when the result arrives; a stopped timer
    // reads 0.
    Timer_Start(t_OpiT1);
    Timer_Start(t_OpiT3D);
    Timer_Start(t_OpiT3T);
    b.Result(Payment("P", "0", "1250"));
    EXPECT_EQ(t_OpiT1, 0);
    EXPECT_EQ(t_OpiT3D, 0);
    EXPECT_EQ(t_OpiT3T, 0);
    EXPECT_EQ(Pos_Device_A, 0);
    EXPECT_FALSE(b.Pos_Read().empty());
    close(device_fd);
}

TEST(ResultEnd, ClientTerminalAndGatewayAreClosed) {
    Fake_Clock clock;
    Result_Bench b;
    b.Open_Pos();
    Eft_Is_Client = true;
    const int terminal_fd = net_peer::Open_Role(&Eft_Client);
    // With the terminal as client the link and the client channel hold the same descriptor. Both
    // have to be 0 afterwards: a leftover copy in Eft_Link would point to a closed descriptor, or
    // later to a different connection that got the same number.
    Eft_Link = Eft_Client;
    pmg_resp_close = true;
    const int gateway_fd = net_peer::Open_Role(&Pmg_Link);
    b.Request("CardPayment", "12.50");
    b.Result(Payment("P", "0", "1250"));
    // The ACK has to be on the wire before the end of the request closes the channel. It is read
    // from the peer's end because this test does not use the bench's own terminal.
    EXPECT_EQ(net_peer::Recv(terminal_fd, 100), B::Ack_Frame());
    EXPECT_EQ(Eft_Client, 0);
    EXPECT_EQ(Eft_Link, 0);
    EXPECT_EQ(Pmg_Link, 0);
    EXPECT_EQ(Attr_Of(b.Pos_Read(), "OverallResult"), "Success");
    close(terminal_fd);
    close(gateway_fd);
}

TEST(ResultEnd, NoDataAndNoCodeAreAcknowledgedAndAnswered) {
    // First no data at all, then a result without X. The second has r 0 and still has to be
    // answered as a failure, because without a code the result cannot be assigned to anything.
    for (const std::string& data : {std::string(), B::F('r', "0")}) {
        Fake_Clock clock;
        Result_Bench b;
        b.Open_Card_Payment();
        // A leftover value from an earlier answer: if the error path did not set the outcome
        // itself, this Success would go to the POS.
        Opi_Response.OverallResult = "Success";  // never relied on
        Log_Capture log;
        b.Result(data);
        EXPECT_EQ(b.Terminal_Read(), B::Ack_Frame());
        EXPECT_NE(log.Text().find(data.empty() ? "TrnRes - ERROR: NO DATA" : "ERROR: EMPTY TYPE OF TRANSACTION"),
                  std::string::npos)
            << log.Text();
        EXPECT_NE(b.Pos_Read().find("OverallResult=\"Failure\""), std::string::npos);
    }
}

// The POS main connection is lost while the terminal works: nothing is sent,
// the loss is noted, and a POS that connects again meanwhile does not get the
// old result as the answer to a request it never made on that connection.
// The legacy last-transaction answer ends the request like every other
// answer: the terminal's NAK of a transaction request that follows finds no
// request waiting and the POS gets nothing more.
TEST(ResultOneAnswer, TheLegacyLastTransactionAnswerEndsTheRequest) {
    if (!Is_Legacy) GTEST_SKIP() << "only the legacy program has its own last-transaction answer";
    Result_Bench b;
    b.Open_Terminal();
    b.Open_Pos();
    b.Request("GetLastTransaction", "");
    b.Result(B::F('X', "sL") + B::F('r', "0"));
    EXPECT_EQ(Attr_Of(b.Pos_Read(), "RequestType"), "GetLastTransaction");
    EXPECT_FALSE(Waiting_Request.waiting);
    // Puts the program into the state in which a NAK counts as the refusal of a transaction
    // request. Without it the NAK would have no bearing on the request and the silence at the end
    // would prove nothing.
    Trn_Req_Unanswered = true;
    static Dravik_Msg nak;
    Msg_Build_Bytes(&nak, DRAVIK_NAK, nullptr, 0);
    // Goes through the dispatcher like a frame from the line, so the check covers the whole path
    // and not one handler.
    Dispatch_Frame(&Eft_Link, &nak);
    EXPECT_TRUE(b.Pos_Silent());
}

// A result that comes after the request was answered without it is logged,
// not sent; an approved one goes to the error file as well, since the POS
// was told the payment failed.
TEST(ResultOneAnswer, AResultAfterTheRequestWasAnsweredIsNotSent) {
    for (bool approved : {false, true}) {
        SCOPED_TRACE(approved ? "approved" : "declined");
        Temp_Dir dir;
        {
            // The inner block ends the bench and the log capture before the module directory is
            // reset and the temporary directory goes away.
            Result_Bench b;
            Plat_Set_Module_Dir(dir.Path().c_str());
            b.Open_Card_Payment();
            // Together the two flags are the state that the main loop leaves after answering on
            // its own: nobody waits any more, but the transaction is still open.
            Waiting_Request.waiting = false;  // answered by the main loop
            Waiting_Request.answered_without_result = true;
            Log_Capture log;
            b.Result(B::F('X', "P") + B::F('r', approved ? "0" : "117") + B::F('A', "1250"));
            EXPECT_EQ(b.Terminal_Read(), B::Ack_Frame());
            EXPECT_TRUE(b.Pos_Silent());
            EXPECT_EQ(B::Close_Rule_Calls, 0);
            // The transaction is over although nothing was sent; if it stayed pending, the program
            // would go on waiting for a result that has already come.
            EXPECT_FALSE(Trn_Pending);
            EXPECT_NE(log.Text().find("RESULT NOT SENT, THE REQUEST WAS ANSWERED ALREADY"), std::string::npos)
                << log.Text();
            const std::string err = Read_File(dir.File("ZANTHER.ERR"));
            // One comparison for both turns: the entry has to be there for the approved result and
            // must be missing for the declined one.
            EXPECT_EQ(err.find("approved after the request was answered") != std::string::npos, approved) << err;
        }
        Plat_Set_Module_Dir(nullptr);
    }
}

// The open transaction's result answers only the request its record names:
// another request waiting on the connection in its place (its RequestID or
// RequestType another, or a retry under the same header: a record of its
// own) is not answered with it; an approved one is recorded.
TEST(ResultOneAnswer, AResultAnswersOnlyItsOwnTransactionsRequest) {
    struct Case {
        const char* type;
        const char* id;
        bool approved;
    };
    // The open transaction belongs to CardPayment 17. The cases differ from it in the ID, in the
    // type, in the ID with a declined result, and in the last one in neither: that is the retry,
    // which matching type and ID would wrongly accept.
    for (const Case& c : {Case{"CardPayment", "18", true}, Case{"PaymentRefund", "17", true},
                          Case{"CardPayment", "18", false}, Case{"CardPayment", "17", true}}) {
        SCOPED_TRACE(std::string(c.type) + " " + c.id + (c.approved ? " approved" : " declined"));
        Temp_Dir dir;
        {
            Result_Bench b;
            Plat_Set_Module_Dir(dir.Path().c_str());
            b.Open_Card_Payment();
            Opi_Request.RequestType = c.type;  // another request waits now
            Opi_Request.RequestID = c.id;
            // Makes a new record for the waiting request while the open transaction keeps the one
            // from Open_Card_Payment. From here on the two no longer belong together.
            Pos_Request_Accepted();
            Log_Capture log;
            b.Result(B::F('X', "P") + B::F('r', c.approved ? "0" : "117") + B::F('A', "1250"));
            EXPECT_EQ(b.Terminal_Read(), B::Ack_Frame());
            EXPECT_TRUE(b.Pos_Silent());
            EXPECT_NE(log.Text().find("THE WAITING REQUEST IS NOT THE TRANSACTION'S"), std::string::npos) << log.Text();
            const std::string err = Read_File(dir.File("ZANTHER.ERR"));
            // The entry names the sum in the POS's form, 12.50 for A 1250, and is written for
            // approved results only, since a declined one moved no money.
            EXPECT_EQ(err.find("amount 12.50") != std::string::npos, c.approved) << err;
        }
        Plat_Set_Module_Dir(nullptr);
    }
}

// The legacy program answers an agent result at once, by the same rule.
TEST(ResultOneAnswer, ALegacyAgentResultAfterTheRequestWasAnsweredIsNotSent) {
    if (!Is_Legacy) GTEST_SKIP() << "only the legacy program answers an agent result at once";
    Result_Bench b;
    b.Open_Terminal();
    b.Open_Pos();
    b.Request("OnlineAgent", "");
    Waiting_Request.waiting = false;  // answered by the main loop
    Waiting_Request.answered_without_result = true;
    Log_Capture log;
    // An agent code with a successful result, so that the silence comes from the request's state
    // and not from a failure.
    b.Result(B::F('X', "r") + B::F('r', "0") + B::F('+', B::Grp('X', "M")));
    EXPECT_EQ(b.Terminal_Read(), B::Ack_Frame());
    EXPECT_TRUE(b.Pos_Silent());
    EXPECT_NE(log.Text().find("RESULT NOT SENT, THE REQUEST WAS ANSWERED ALREADY"), std::string::npos) << log.Text();
}

TEST(ResultPosLost, LostConnectionGetsNoAnswer) {
    Fake_Clock clock;
    Result_Bench b;
    b.Open_Card_Payment();
    b.Lose_Pos();
    EXPECT_EQ(b.Result(Payment("P", "0", "1250")), 0);
    // The terminal gets its ACK whatever became of the POS; without it the terminal would repeat
    // the result.
    EXPECT_EQ(b.Terminal_Read(), B::Ack_Frame());
    EXPECT_TRUE(Waiting_Request.connection_lost);
    EXPECT_TRUE(Trn_Pending);  // the main loop clears it while Pos_Main is closed
    EXPECT_EQ(B::Close_Rule_Calls, 0);
    // The outcome is kept even though it could not be delivered.
    EXPECT_EQ(Last_Response.OverallResult, "Success");
}

TEST(ResultPosLost, ReconnectedPosNeverGetsTheOldResult) {
    for (bool through_pre_request : {false, true}) {
        if (Is_Legacy && through_pre_request) continue;
        SCOPED_TRACE(through_pre_request ? "loss seen by the pre-request answer" : "loss noted by the main loop");
        Fake_Clock clock;
        Result_Bench b;
        b.Open_Card_Payment();
        b.Lose_Pos();
        if (through_pre_request) {
            // The pre-request's answer comes while the POS is gone: the loss
            // is noted and the real request does not go out.
            b.Pre_Request_Sent();
            // Sets up a pre-request whose answer would normally lead on to the real request.
            // To_Trn_Req_Result is what the bench would return for that call; the count of 0 below
            // shows that it is not made.
            pre_trn_req = 2;
            B::To_Trn_Req_Result = 30;
            b.Result(B::F('X', "sL") + B::F('r', "0"));
            EXPECT_EQ(B::To_Trn_Req_Calls, 0);
            EXPECT_TRUE(Waiting_Request.connection_lost);
            // No payment went out: no result of it can reach the new POS.
            b.Reconnect_Pos();
            EXPECT_TRUE(b.Pos_Silent());
            continue;
        } else {
            // The main loop notes the loss the moment the connection closes.
            Waiting_Request.connection_lost = true;
            Reversal_Pos_Lost = true;
        }
        b.Reconnect_Pos();
        Log_Capture log;
        EXPECT_EQ(b.Result(Payment("P", "0", "1250")), 0);
        EXPECT_TRUE(b.Pos_Silent());
        EXPECT_EQ(B::Close_Rule_Calls, 0);
        // The new connection has to stay open: the close rule belongs to the request that was
        // lost, not to the POS that connected since.
        EXPECT_GT(Pos_Main, 0);
        // In the test before, the flag is left for the main loop, which clears it while the POS is
        // away. Here the POS is connected again, so the result has to clear it itself.
        EXPECT_FALSE(Trn_Pending);
        EXPECT_NE(log.Text().find("RESULT NOT SENT, THE REQUEST'S CONNECTION WAS LOST"), std::string::npos);
    }
}

TEST(ResultFollowUp, AdministrationWaitsForTheReceiptCopy) {
    if (Is_Legacy) GTEST_SKIP() << "no receipt copy in the legacy program";
    Fake_Clock clock;
    Result_Bench b;
    b.Open_Terminal();
    b.Open_Pos();
    b.Request("Administration", "");
    administration = 2;
    timeout_trn_req = 60;
    // Has to be arranged before Result, because Result sends the receipt request itself and the
    // terminal's ACK for it must be ready by then.
    b.Terminal_Will_Ack();
    b.Result(B::F('X', "sL") + B::F('r', "0") + B::F('F', B::Sub('X', "P") + B::Sub('r', "0")));
    // First the ACK for the result, then the new request for the copy. The POS hears nothing yet:
    // its answer is held until the copy's result arrives.
    EXPECT_EQ(b.Terminal_Read(), B::Ack_Frame() + B::Frame(DRAVIK_TRN_REQ, B::F('X', "sC") + B::F('w', "400184")));
    EXPECT_TRUE(Receipt_Copy_Pending);
    EXPECT_EQ(t_TrnReq, 0);
    EXPECT_TRUE(b.Pos_Silent());
    // The copy's answer returns the held answer unchanged.
    b.Result(B::F('X', "sC") + B::F('r', "0") + B::F('T', "OTHER"));
    EXPECT_FALSE(Receipt_Copy_Pending);
    const std::string doc = b.Pos_Read();
    EXPECT_NE(doc.find("<OriginalHeader RequestType=\"CardPayment\""), std::string::npos) << doc;
    EXPECT_EQ(doc.find("OTHER"), std::string::npos) << doc;
}

TEST(ResultFollowUp, CardSwipeIsEndedAtOnce) {
    if (Is_Legacy) GTEST_SKIP() << "the service program's card swipe";
    Fake_Clock clock;
    Result_Bench b;
    b.Open_Terminal();
    b.Open_Pos();
    b.Request("CardSwipe", "");
    b.Result(B::F('X', "sr") + B::F('r', "0"));
    // The swipe's result is followed by a request with code sd, and unlike the receipt copy it
    // does not hold up the POS: the answer is there without a result for sd.
    EXPECT_EQ(b.Terminal_Read(), B::Ack_Frame() + B::Frame(DRAVIK_TRN_REQ, B::F('X', "sd") + B::F('w', "400184")));
    EXPECT_EQ(Attr_Of(b.Pos_Read(), "OverallResult"), "Success");
}

TEST(ResultFollowUp, RepeatedAnswer) {
    struct Case {
        bool check, error;
        std::string stan;
        bool answered;
    };
    // The open transaction's own result is answered whatever the check
    // finds: only a copy of a result that came is dropped (by its record).
    for (const Case& c : {Case{true, true, "000123", true}, Case{true, false, "000123", true},
                          Case{false, true, "000123", true}, Case{true, true, "000000", true}}) {
        SCOPED_TRACE(c.stan + (c.check ? " check" : "") + (c.error ? " error" : ""));
        Fake_Clock clock;
        Result_Bench b;
        b.Open_Card_Payment();
        resp_repeat_check = c.check;
        resp_repeat_error = c.error;
        // Makes the stored STAN equal to the one about to arrive, so that the result looks like a
        // repetition to the check, though it is the first for this transaction.
        Last_Response.STAN = c.stan.c_str();
        Log_Capture log;
        b.Result(B::F('X', "P") + B::F('r', "0") + B::F('A', "1250") + B::F('s', c.stan));
        EXPECT_EQ(!b.Pos_Silent(), c.answered);
    }
}

// The terminal repeats its result when it missed the ACK: the first copy
// answers the request, every further copy (equal STAN or not, whatever the
// repeat check says) is ACKed and logged only. A card swipe's copy does not
// end the swipe again: no second TRN_REQ either.
TEST(ResultOneAnswer, ARepeatedResultIsAckedNotAnsweredAgain) {
    struct Case {
        const char* request;
        std::string code;
        bool repeat_check;
        bool new_stan;  // the copy carries another STAN
    };
    const Case cases[] = {{"CardPayment", "P", false, false},
                          {"CardPayment", "P", true, true},
                          {"CardPayment", "P", true, false},
                          {"CardSwipe", "sr", false, false}};
    for (const Case& c : cases) {
        if (Is_Legacy && c.code == "sr") continue;  // the service program's card swipe
        SCOPED_TRACE(std::string(c.request) + (c.repeat_check ? " check" : "") + (c.new_stan ? " new STAN" : ""));
        Fake_Clock clock;
        Result_Bench b;
        b.Open_Terminal();
        b.Open_Pos();
        b.Request(c.request, "12.50");
        resp_repeat_check = c.repeat_check;
        resp_repeat_error = true;
        b.Result(Payment(c.code, "0", "1250"));
        // Clears what the first result caused, the ACK and, for the swipe, the closing request.
        // Otherwise the exact comparison in the loop would see those bytes as well.
        b.Terminal_Read();
        EXPECT_EQ(Attr_Of(b.Pos_Read(), "OverallResult"), "Success");
        // Twice, since dropping the first copy must not change the state in a way that lets the
        // second one through.
        for (int copy = 0; copy < 2; ++copy) {
            Log_Capture log;
            b.Result(Payment(c.code, "0", "1250", c.new_stan ? B::F('s', "000124") : ""));
            EXPECT_EQ(b.Terminal_Read(), B::Ack_Frame());
            EXPECT_TRUE(b.Pos_Silent());
            EXPECT_NE(log.Text().find("RESULT NOT ANSWERED, NO REQUEST WAITS FOR IT"), std::string::npos)
                << log.Text();
        }
    }
}

TEST(ResultFollowUp, SyntaxErrorOrBusyIsAnswered) {
    Fake_Clock clock;
    Result_Bench b;
    b.Open_Card_Payment();
    Eft_Log_Brief = true;
    Log_Capture log;
    // The terminal's refusal comes as a result frame with code "?". It is acknowledged like a
    // normal one and ends the request with a failure, so the POS is not left waiting.
    b.Result(B::F('X', "?") + B::F('r', "20001"));
    EXPECT_NE(log.Text().find(" - SYNTAX ERROR / BUSY (" + std::to_string(Eft_Link) + ")\n"), std::string::npos)
        << log.Text();
    EXPECT_EQ(b.Terminal_Read(), B::Ack_Frame());
    EXPECT_EQ(Attr_Of(b.Pos_Read(), "OverallResult"), "Failure");
}

TEST(ResultPosLost, NoteForTheGatewayUnderPmgMsg) {
    Fake_Clock clock;
    Result_Bench b;
    // No POS connection is opened in this test; the note for the gateway takes the place of the
    // answer.
    b.Open_Terminal();
    pmg_msg = 1;
    b.Request("CardPayment", "12.50");
    b.Result(Payment("P", "0", "1250"));
    EXPECT_NE(std::string(Pmg_Note.s).find("OPI_CLOSE"), std::string::npos);
}

}  // namespace

namespace {

// The legacy program's own forms of the result.
struct Legacy_Case {
    const char* what;
    std::function<void()> before;
    std::string data;
    std::function<void()> check;
};

TEST(ResultLegacy, OlderMappingAndAgentAnswers) {
    if (!Is_Legacy) GTEST_SKIP() << "the legacy program's mapping";
    const std::vector<Legacy_Case> cases = {
        {"field r missing gives -1", [] {}, B::F('X', "P") + B::F('A', "1250"),
         [] {
             // Here the legacy program differs from the service one, which leaves the response
             // code empty when r is missing.
             EXPECT_EQ(Opi_Response.ResponseCode, "-1");
             EXPECT_EQ(Opi_Response.OverallResult, "Failure");
         }},
        {"A is the payment amount and, under payment_reversal, Last_Amount", [] { payment_reversal = 1; },
         B::F('X', "P") + B::F('r', "0") + B::F('A', "1000") + B::F('E', "200"),
         [] {
             // The older mapping does not compare A with the asked 12.50: it becomes the payment
             // amount as it is, and neither a total nor an original amount is filled in. E still
             // gives the cash back, 200 as 2.00.
             EXPECT_EQ(Opi_Response.PaymentAmount, "10.00");
             EXPECT_EQ(Opi_Response.CashBackAmount, "2.00");
             EXPECT_TRUE(Opi_Response.TotalAmount.empty());
             EXPECT_TRUE(Opi_Response.OriginalAmount.empty());
             EXPECT_EQ(Last_Amount, "1000");
         }},
        {"terminal data of sT", [] {},
         B::F('X', "sT") + B::F('r', "0") + B::F('x', B::Sub('A', "2.1") + B::Sub('T', "T9") + B::Sub('V', "OS7")),
         [] {
             EXPECT_EQ(Opi_Response.AppVersion, "2.1");
             // The terminal ID comes from T inside field x, as this result has no T of its own.
             EXPECT_EQ(Opi_Response.TerminalID, "T9");
             EXPECT_EQ(Opi_Response.OSVersion, "OS7");
         }},
        {"agent CHECK for Lumira", [] {
             Opi_Request.RequestType = "OnlineAgent";
             Opi_Request.OperatorName = "Lumira";
         },
         B::F('X', "r") + B::F('r', "0") + B::F('+', B::Grp('X', "m")) + B::F('a', "XYZ"),
         [] {
             EXPECT_EQ(Opi_Response.ServiceName, "CHECK");
             // For this operator the approval code slot takes the operator's name; the XYZ sent in
             // field a does not reach it.
             EXPECT_EQ(Opi_Response.ApprovalCode, "Lumira");
         }},
    };
    for (const Legacy_Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fake_Clock clock;
        Result_Bench b;
        b.Open_Card_Payment();
        c.before();
        b.Sent_For(c.data);
        b.Result(c.data);
        c.check();
        EXPECT_EQ(b.Terminal_Read(), B::Ack_Frame());
        EXPECT_FALSE(b.Pos_Read().empty());
        // An agent answer takes its own way out in the legacy program, but it has to run the close
        // rule exactly once like the others.
        EXPECT_EQ(B::Close_Rule_Calls, 1);
    }
}

TEST(ResultLegacy, AgentAnswerWithThePosClosed) {
    if (!Is_Legacy) GTEST_SKIP() << "the legacy program's agent answer";
    Fake_Clock clock;
    Result_Bench b;
    b.Open_Terminal();
    // Sent without opening the POS connection, so the answer has nowhere to go. The legacy program
    // has to log that and still acknowledge the terminal.
    b.Request("OnlineAgent", "");
    Log_Capture log;
    b.Result(B::F('X', "q") + B::F('r', "0") + B::F('+', B::Grp('X', "V")));
    EXPECT_NE(log.Text().find("-- POS ERROR SEND RESPONSE, POS IS CLOSED !!!\n"), std::string::npos) << log.Text();
    EXPECT_EQ(b.Terminal_Read(), B::Ack_Frame());
}

}  // namespace
