// Results that are not simply answered: pre-request answers, abort answers
// and the automatic reversal, with a scripted terminal on a pseudo-terminal
// and the POS on loopback.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "engine/pre_requests.h"
#include "engine/results.h"
#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "link/dispatcher.h"
#include "link/frame.h"
#include "opi/answer_state.h"
#include "opi/opi_message.h"
#include "platform/paths.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/result_fixture.h"
#include "tests/support/test_support.h"

namespace {

using B = Result_Bench;

// ---------------------------------------------------------------- pre-requests

struct Pre_Case {
    // Shown on a failure and also compared as text at the end of the loop: the two checks of
    // Last_Amount and Last_Trn_Number run only for the row with exactly that wording, so a
    // reworded row loses them without failing.
    const char* what;
    int pre_trn_req;
    const char* request_type;
    // Run after the bench has filled Opi_Request, so the STAN or transaction number set here is
    // not overwritten and is there to be compared with the terminal's answer.
    std::function<void()> request;
    std::string answer;
    // Searched for as a substring. The pieces that end in " (" also prove that nothing more, such
    // as an "is equal" remark, was logged between the last field and the link number.
    const char* log_piece;  // in the result's log line
    bool sent_on;           // the real request follows
    // Read only in rows that are not sent on, which is why the other rows can hold nullptr here
    // and in response_code.
    const char* overall;    // the POS's answer when not sent on
    const char* response_code;
};

// Each row plays one terminal answer to a pre-request and checks which way it goes: either the
// real request follows and the POS hears nothing yet, or the POS gets its failure at once and no
// request is sent.
TEST(PreRequest, AnswersComparisonsAndTheRealRequest) {
    if (Is_Legacy) GTEST_SKIP() << "the legacy program sends no pre-requests";
    // The last transaction as the terminal reports it inside field F: a payment (X is P) with j 17
    // and result 0. The two RequestID rows share it and differ only in the outer j, 17 or 16, so
    // that outer field decides the remark.
    const std::string ok_f = B::F('F', B::Sub('X', "P") + B::Sub('j', "17") + B::Sub('r', "0"));
    const std::vector<Pre_Case> cases = {
        {"1: GetAppInfo answer only logged", 1, "CardPayment", [] {}, B::F('X', "si") + B::F('r', "0"), " |Xsi|r0 (",
         true, nullptr, nullptr},
        {"2: equal RequestID", 2, "CardPayment", [] {}, B::F('X', "sL") + B::F('r', "0") + ok_f + B::F('j', "17"),
         "|F.XP.j17.r0|j17 - RequestID is equal (", true, nullptr, nullptr},
        {"2: other RequestID", 2, "CardPayment", [] {}, B::F('X', "sL") + B::F('r', "0") + ok_f + B::F('j', "16"),
         "|F.XP.j17.r0|j16 (", true, nullptr, nullptr},
        {"3: equal STAN", 3, "CardPayment", [] { Opi_Request.STAN = "000123"; },
         B::F('X', "sL") + B::F('r', "0") + ok_f + B::F('N', "000123"), "|N000123 - STAN is equal (", true, nullptr,
         nullptr},
        {"4: transaction number", 4, "CardPayment", [] { Opi_Request.TransactionNumber = "T-9"; },
         B::F('X', "sL") + B::F('r', "0") + ok_f + B::F('+', B::Grp('t', "T-8")), "|~tT-8 (T-9) (", true, nullptr,
         nullptr},
        {"5: N, s and S logged", 5, "CardPayment", [] {},
         B::F('X', "sL") + B::F('r', "0") + ok_f + B::F('N', "1") + B::F('s', "2") + B::F('S', "3"), "|N1|s2|S3 (",
         true, nullptr, nullptr},
        {"failed last transaction: no comparison", 2, "CardPayment", [] {},
         B::F('X', "sL") + B::F('r', "0") + B::F('F', B::Sub('X', "P") + B::Sub('r', "51")) + B::F('j', "17"),
         "|F.XP.r51 (", true, nullptr, nullptr},
        {"failed pre-request still sends on", 2, "CardPayment", [] {}, B::F('X', "sL") + B::F('r', "99") + ok_f,
         "|r99|F.XP.j17.r0 (", true, nullptr, nullptr},
        {"busy with the last result", 2, "CardPayment", [] {},
         B::F('X', "sL") + B::F('r', "20001") + B::F('F', B::Sub('r', "5")), "|r20001|F.r5 (", false, "Failure", "5"},
        {"busy without F", 2, "CardPayment", [] {}, B::F('X', "sL") + B::F('r', "20001"), "|r20001 (", false,
         "Failure", "-1"},
        {"reversal of a reversible payment", 2, "PaymentReversal", [] {},
         B::F('X', "sL") + B::F('r', "0") + B::F('F', B::Sub('X', "P")) + B::F('A', "1250") + B::F('N', "4711"),
         "|F.XP|A1250|N4711 (", true, nullptr, nullptr},
        {"reversal of a reversal refused", 2, "PaymentReversal", [] {},
         B::F('X', "sL") + B::F('r', "0") + B::F('F', B::Sub('X', "X")) + B::F('A', "1250") + B::F('N', "4711"),
         "|F.XX - ", false, "Failure", ""},
        {"reversal of a last-transaction query refused", 2, "PaymentReversal", [] {},
         B::F('X', "sL") + B::F('r', "0") + B::F('F', B::Sub('X', "sL")), "|F.XsL - ", false, "Failure", ""},
    };
    for (const Pre_Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fake_Clock clock;
        Result_Bench b;
        b.Open_Terminal();
        b.Open_Pos();
        // The amount is in the POS's decimal form; the terminal's fields carry the same sum
        // without the point, so "12.50" belongs to A=1250.
        b.Request(c.request_type, "12.50");
        c.request();
        pre_trn_req = c.pre_trn_req;
        b.Pre_Request_Sent();
        Eft_Log_Brief = true;
        // What an earlier answer on the connection may have left.
        Opi_Response.OverallResult = "Success";
        // A positive result plays a real request that went out. The values 0 and -1 take other
        // paths and have their own test below.
        B::To_Trn_Req_Result = 40;
        // Capturing starts only now, so the lines logged while the bench was set up cannot satisfy
        // the search.
        Log_Capture log;
        b.Result(c.answer);
        // The mark must be gone on both paths. Were it kept, the result of the real request would
        // be taken for another pre-request answer.
        EXPECT_FALSE(Pre_Request_Pending);
        // The real request is only counted by the bench, not written, so the Ack is all the
        // terminal receives even in the rows that are sent on.
        EXPECT_EQ(b.Terminal_Read(), B::Ack_Frame());
        EXPECT_NE(log.Text().find(c.log_piece), std::string::npos) << log.Text();
        EXPECT_EQ(B::To_Trn_Req_Calls, c.sent_on ? 1 : 0);
        if (c.sent_on) {
            EXPECT_TRUE(b.Pos_Silent());
            // The POS is still owed an answer, so the transaction stays pending until the real
            // request's result arrives.
            EXPECT_TRUE(Trn_Pending);
        } else {
            // The answer must be built afresh: with the "Success" planted above left in place, a
            // busy terminal would look like an approved payment.
            const std::string doc = b.Pos_Read();
            EXPECT_EQ(Attr_Of(doc, "OverallResult"), c.overall) << doc;
            EXPECT_EQ(Attr_Of(doc, "ResponseCode"), *c.response_code ? c.response_code : "<none>") << doc;
        }
        if (std::string(c.what) == "reversal of a reversible payment") {
            // The reversal takes its amount and number from the terminal's report of the last
            // payment, A=1250 and N=4711, as the POS's request does not name them here.
            EXPECT_EQ(Last_Amount, "1250");
            EXPECT_EQ(Last_Trn_Number, "4711");
        }
    }
}

// Compares the whole log text, so the order is fixed too: the answer's line, the Ack, then the
// busy line set off by empty lines.
TEST(PreRequest, ExactLogLineAndBusyLine) {
    if (Is_Legacy) GTEST_SKIP() << "the legacy program sends no pre-requests";
    Fake_Clock clock;
    Result_Bench b;
    b.Open_Card_Payment();
    pre_trn_req = 2;
    b.Pre_Request_Sent();
    Eft_Log_Brief = true;
    Log_Capture log;
    b.Result(B::F('X', "sL") + B::F('r', "20001"));
    // The link's number closes the log lines and differs between runs, so it is read here and not
    // written into the expected text.
    const std::string n = std::to_string(Eft_Link);
    EXPECT_EQ(log.Text(), "26-12-16 09:38:23.120 EFT -> GetLastTransaction |XsL|r20001 (" + n +
                              ")\n26-12-16 09:38:23.120 EFT <- Ack (" + n +
                              ")\n\n26-12-16 09:38:23.120 EFT -- TERMINAL IS BUSY\n\n");
}

TEST(PreRequest, RealRequestNotWrittenOrRefused) {
    if (Is_Legacy) GTEST_SKIP() << "the legacy program sends no pre-requests";
    // Both values mean that no real request is under way; they differ in who answers the POS. With
    // 0 the result handling must do it, with -1 a second answer would be wrong.
    for (int result : {0, -1}) {
        SCOPED_TRACE(result);
        Fake_Clock clock;
        Result_Bench b;
        b.Open_Card_Payment();
        pre_trn_req = 1;
        b.Pre_Request_Sent();
        Opi_Response.OverallResult = "Success";
        B::To_Trn_Req_Result = result;
        b.Result(B::F('X', "si") + B::F('r', "0"));
        // Checked for both values, so the silence in the -1 case cannot come from a request that
        // was never tried.
        EXPECT_EQ(B::To_Trn_Req_Calls, 1);
        if (result == 0) {
            // Nothing went to the terminal: the POS learns it failed.
            EXPECT_EQ(Attr_Of(b.Pos_Read(), "OverallResult"), "Failure");
        } else {
            // Refused and already answered "FormatError" by the request side.
            EXPECT_TRUE(b.Pos_Silent());
        }
    }
}

// ---------------------------------------------------------------- aborts

struct Abort_Case {
    int abort_response;
    bool trn_active;
    // Chooses the terminal's r field: "0" for an abort it carried out, "51" for one it refused.
    // The service program passes that code on as the ResponseCode.
    bool confirmed;
    // Service program: the short answer's OverallResult ("" none), the
    // request now answered is the saved one, t_OpiT4 runs.
    const char* answer;
    // Equal to trn_active in each row: with a transaction running, the payment becomes the current
    // request again so that its own result can still be answered.
    bool saved_back;
    // True only in the idle rows with abort_response 1 or 2.
    bool t4;
};

// The table holds all twelve combinations of three settings, idle or active, and confirmed or
// refused. For example, setting 1 stays silent on a confirmed abort but answers "Failure" to a
// refused one, while setting 2 answers both.
TEST(AbortAnswer, ByAbortResponseWithAndWithoutATransaction) {
    const std::vector<Abort_Case> cases = {
        {0, false, true, "Aborted", false, false}, {0, false, false, "Failure", false, false},
        {0, true, true, "", true, false},          {0, true, false, "", true, false},
        {1, false, true, "", false, true},         {1, false, false, "Failure", false, true},
        {1, true, true, "", true, false},          {1, true, false, "Failure", true, false},
        {2, false, true, "Aborted", false, true},  {2, false, false, "Failure", false, true},
        {2, true, true, "Aborted", true, false},   {2, true, false, "Failure", true, false},
    };
    for (const Abort_Case& c : cases) {
        SCOPED_TRACE("abort_response " + std::to_string(c.abort_response) + (c.trn_active ? " active" : " idle") +
                     (c.confirmed ? " confirmed" : " refused"));
        Fake_Clock clock;
        Result_Bench b;
        b.Open_Terminal();
        b.Open_Pos();
        Saved_Request.RequestType = "CardPayment";
        Saved_Request.TotalAmount = "12.50";
        Saved_Request_Waits = true;  // the payment still waits for its result
        // Comes after the saved request is filled, so two requests exist at once: the abort in
        // Opi_Request and the payment in Saved_Request. The checks below tell them apart by
        // RequestType.
        b.Request("AbortRequest", "");
        Trn_Active = c.trn_active;
        abort_response = c.abort_response;
        timeout_opi_t4 = 30;
        b.Result(B::F('X', "sa") + B::F('r', c.confirmed ? "0" : "51"));
        EXPECT_EQ(b.Terminal_Read(), B::Ack_Frame());
        // An empty document stands for no answer, so one read serves the rows with and without
        // one.
        const std::string doc = b.Pos_Read(50);
        if constexpr (Is_Legacy) {
            // Only abort_response 1 answers, and only the AbortRequest itself.
            if (c.abort_response == 1) {
                EXPECT_EQ(Attr_Of(doc, "OverallResult"), c.confirmed ? "Aborted" : "Failure");
                // In the legacy program the copying back comes with the answer: where nothing is
                // answered, the AbortRequest stays the current request.
                EXPECT_EQ(Opi_Request.RequestType, "CardPayment");
            } else {
                EXPECT_EQ(doc, "");
                EXPECT_EQ(Opi_Request.RequestType, "AbortRequest");
            }
            continue;
        }
        if (*c.answer) {
            EXPECT_EQ(Attr_Of(doc, "OverallResult"), c.answer) << doc;
            // The payment may already be the current request again, yet the short answer must
            // still name the AbortRequest it belongs to.
            EXPECT_EQ(Attr_Of(doc, "RequestType"), "AbortRequest") << doc;
            EXPECT_EQ(Attr_Of(doc, "ResponseCode"), c.confirmed ? "0" : "51") << doc;
        } else {
            EXPECT_EQ(doc, "");
        }
        EXPECT_STREQ(Opi_Request.RequestType.c_str(), c.saved_back ? "CardPayment" : "AbortRequest");
        // As saved_back equals trn_active in each row, the bracket is true throughout and Abort_Ok
        // follows the terminal's confirmation alone.
        EXPECT_EQ(Abort_Ok, c.confirmed && (c.saved_back || !c.trn_active));
        EXPECT_EQ(t_OpiT4 != 0, c.t4);
        // An abort's answer does not end the POS connection's work, so the rule for closing it
        // must not run here.
        EXPECT_EQ(B::Close_Rule_Calls, 0);
    }
}

// An abort answered while no transaction runs has had its one answer: the
// terminal's CAN that follows finds no request waiting and the POS gets
// nothing more.
TEST(AbortAnswer, AnAbortAnsweredWithoutATransactionIsNotAnsweredAgain) {
    if (Is_Legacy) GTEST_SKIP() << "the legacy program has no CAN handling";
    // Setting 1 is left out because it sends no answer to a confirmed abort without a transaction,
    // so there would be no first answer to repeat.
    for (int response : {0, 2}) {
        SCOPED_TRACE("abort_response " + std::to_string(response));
        Fake_Clock clock;
        Result_Bench b;
        b.Open_Terminal();
        b.Open_Pos();
        b.Request("AbortRequest", "");
        Trn_Active = false;
        abort_response = response;
        b.Result(B::F('X', "sa") + B::F('r', "0"));
        EXPECT_EQ(Attr_Of(b.Pos_Read(), "OverallResult"), "Aborted");
        // This flag is what keeps the CAN below from being answered: the abort's answer must
        // already have cleared it.
        EXPECT_FALSE(Waiting_Request.waiting);
        static Dravik_Msg can;
        Msg_Build_Bytes(&can, DRAVIK_CAN, nullptr, 0);
        Dispatch_Frame(&Eft_Link, &can);
        EXPECT_TRUE(b.Pos_Silent());
    }
}

TEST(AbortAnswer, NeverToAPosThatConnectedAgain) {
    Fake_Clock clock;
    Result_Bench b;
    b.Open_Terminal();
    b.Open_Pos();
    b.Request("AbortRequest", "");
    Trn_Active = false;
    // Picks a setting under which a confirmed abort would be answered "Aborted", so the silence at
    // the end can only come from the new connection.
    abort_response = Is_Legacy ? 1 : 2;
    b.Lose_Pos();
    // The test plays the part of the program that notices the loss. The mark has to outlive the
    // reconnect, since the new connection looks open and usable.
    Waiting_Request.connection_lost = true;
    b.Reconnect_Pos();
    b.Result(B::F('X', "sa") + B::F('r', "0"));
    EXPECT_EQ(b.Terminal_Read(), B::Ack_Frame());
    EXPECT_TRUE(b.Pos_Silent());
}

// Follows one abort through two results: the first confirms the abort and brings the payment back,
// the second is the payment's own failure, which is then reported as "Aborted" and not as
// "Failure".
TEST(AbortAnswer, AbortedTransactionAnswersAborted) {
    if (Is_Legacy) GTEST_SKIP() << "the legacy program copies the request back only with its answer";
    Fake_Clock clock;
    Result_Bench b;
    b.Open_Terminal();
    b.Open_Pos();
    Saved_Request.RequestType = "CardPayment";
    Saved_Request.TotalAmount = "12.50";
    Saved_Request.RequestID = "17";
    Saved_Request_Waits = true;
    // The payment went out (saved as its own record); the abort came while
    // it ran.
    b.Request("CardPayment", "12.50");
    // Ties the saved request to the payment just sent, before the AbortRequest takes its place in
    // Opi_Request.
    Saved_Request.Record_Number = Opi_Request.Record_Number;
    b.Request("AbortRequest", "");
    // With 0 and a transaction running, the abort itself gets no answer, so the single document
    // read at the end must be the payment's.
    abort_response = 0;
    b.Result(B::F('X', "sa") + B::F('r', "0"));
    EXPECT_TRUE(b.Pos_Silent());
    // The aborted payment's own result fails: it is answered "Aborted".
    b.Result(B::F('X', "P") + B::F('r', "117"));
    const std::string doc = b.Pos_Read();
    EXPECT_EQ(Attr_Of(doc, "RequestType"), "CardPayment");
    EXPECT_EQ(Attr_Of(doc, "OverallResult"), "Aborted");
    // The mark is used up by this one answer. Left set, it would turn the next failed payment into
    // an "Aborted" one as well.
    EXPECT_FALSE(Abort_Ok);
}

// ---------------------------------------------------------------- reversal

std::string Reversal_Frame(const std::string& amount, const std::string& number, const std::string& more = "") {
    // The tests compare the sent bytes as a whole, so the field order X, A, N and then the extra
    // fields is part of what is checked.
    return B::Frame(DRAVIK_TRN_REQ, B::F('X', "X") + B::F('A', amount) + B::F('N', number) + more);
}

// Builds an approved payment result. The amount has no decimal point: "1250" matches the 12.50 of
// the bench's card payment, and N 4711 is the number a reversal has to name.
std::string Approved(const std::string& amount, const std::string& more = "") {
    return B::F('X', "P") + B::F('r', "0") + B::F('A', amount) + B::F('s', "000321") + B::F('N', "4711") + more;
}

// Puts the bench into the state where an approved payment can be reversed; a test then only adds
// what was lost. The member order matters: the clock is in place before the bench is built, and
// the directory outlives the bench.
struct Bench_Setup {
    Fake_Clock clock;
    Temp_Dir dir;
    Result_Bench b;
    explicit Bench_Setup(bool pos_open) {
        // The error file ZANTHER.ERR is written to the module directory, so pointing it at the
        // temporary one lets tests read it and keeps runs apart.
        Plat_Set_Module_Dir(dir.Path().c_str());
        b.Open_Card_Payment();
        abort_reversal = true;
        payment_reversal = 2;
        timeout_trn_req = 60;
        // Done last, as the payment must have been requested over a connection that is then lost.
        // A POS that was never connected would be a different case.
        if (!pos_open) b.Lose_Pos();
    }
    // The setting is global and would otherwise point later tests at a directory that is removed
    // with this object.
    ~Bench_Setup() { Plat_Set_Module_Dir(nullptr); }
};

// With the POS gone, nobody can be told of the approval, so the terminal is asked to undo it and
// the payment is recorded as failed.
TEST(AutoReversal, AfterThePosWasLost) {
    Bench_Setup s(false);
    Log_Capture log;
    // Has to be arranged before the result is played: the reversal is sent while that result is
    // being handled, and the sender waits there for the terminal's Ack.
    s.b.Terminal_Will_Ack();
    s.b.Result(Approved("1250", B::F('c', "POS1") + B::F('n', "C7")));
    // The optional fields c and n of the payment's result are repeated in the reversal, while s is
    // not.
    EXPECT_EQ(s.b.Terminal_Read(), B::Ack_Frame() + Reversal_Frame("1250", "4711", B::F('c', "POS1") + B::F('n', "C7")));
    EXPECT_TRUE(Reversal_Sent);
    EXPECT_EQ(t_TrnReq, 0);
    EXPECT_EQ(Last_Response.OverallResult, "Failure");
    EXPECT_EQ(Last_Response.ResponseCode, "-1");
    EXPECT_NE(log.Text().find("ABORT, REVERSION OF THE LAST TRANSACTION"), std::string::npos);

    // The reversal's own result is logged, not answered as the payment.
    s.b.Reconnect_Pos();
    s.b.Result(B::F('X', "X") + B::F('r', "0"));
    EXPECT_EQ(s.b.Terminal_Read(), B::Ack_Frame());
    EXPECT_TRUE(s.b.Pos_Silent());
    EXPECT_FALSE(Reversal_Sent);
    // The reversal's r 0 must not overwrite the recorded outcome of the payment.
    EXPECT_EQ(Last_Response.OverallResult, "Failure");
    EXPECT_NE(log.Text().find("RESULT OF THE REVERSAL: REVERSED, RC=0"), std::string::npos) << log.Text();
}

// Reversal_Eft_Lost alone has to be enough for the reversal, since Eft_Disconnected may already be
// false when the result comes in. Both orders must give the same frame and the same answer.
TEST(AutoReversal, AfterATerminalReconnectThePosGetsFailure) {
    // The loss was latched by the main loop; its idle pass has already
    // reported it and cleared Eft_Disconnected.
    for (bool idle_pass_ran : {false, true}) {
        SCOPED_TRACE(idle_pass_ran ? "after the idle pass" : "before the idle pass");
        Bench_Setup s(true);
        Reversal_Eft_Lost = true;
        Eft_Disconnected = !idle_pass_ran;
        s.b.Terminal_Will_Ack();
        s.b.Result(Approved("1250"));
        EXPECT_EQ(s.b.Terminal_Read(), B::Ack_Frame() + Reversal_Frame("1250", "4711"));
        const std::string doc = s.b.Pos_Read();
        EXPECT_EQ(Attr_Of(doc, "OverallResult"), "Failure") << doc;
        EXPECT_EQ(Attr_Of(doc, "ResponseCode"), "-1") << doc;
        // The closing rule runs once, with the payment's answer. The same count after the
        // reversal's result shows that it does not run again.
        EXPECT_EQ(B::Close_Rule_Calls, 1);

        // An approved reversal is still no success for the payment.
        Log_Capture log;
        s.b.Result(B::F('X', "X") + B::F('r', "0"));
        EXPECT_TRUE(s.b.Pos_Silent());
        EXPECT_EQ(B::Close_Rule_Calls, 1);
        EXPECT_NE(log.Text().find("RESULT OF THE REVERSAL: REVERSED"), std::string::npos);
    }
}

TEST(AutoReversal, ByTheKeptRequestAfterANewPosConnectionEmptiedTheArea) {
    // The POS was lost and a new connection came before the result: it
    // empties the request area, but the approved payment of the lost request
    // must still be reversed by its own amount, never left standing unseen.
    Bench_Setup s(false);
    // Copies first and empties afterwards, leaving Saved_Request as the only place that still
    // knows the 12.50 to compare with.
    Saved_Request = Opi_Request;
    Opi_Request = Opi_Request_Area{};
    Log_Capture log;
    s.b.Terminal_Will_Ack();
    s.b.Result(Approved("1250"));
    EXPECT_EQ(s.b.Terminal_Read(), B::Ack_Frame() + Reversal_Frame("1250", "4711")) << log.Text();
    EXPECT_TRUE(Reversal_Sent);
    // A comparison with the emptied area would have found a different amount and logged this line
    // in place of reversing.
    EXPECT_EQ(log.Text().find("ERROR AMOUNT FOR REVERSAL"), std::string::npos) << log.Text();
}

TEST(AutoReversal, FailedReversalResultGoesToTheErrorFile) {
    Bench_Setup s(true);
    Reversal_Eft_Lost = true;
    s.b.Terminal_Will_Ack();
    s.b.Result(Approved("1250"));
    // Takes the payment's "Failure" off the line, so that the silence checked below concerns the
    // reversal's result only.
    s.b.Pos_Read();
    s.b.Result(B::F('X', "X") + B::F('r', "96"));
    EXPECT_TRUE(s.b.Pos_Silent());
    EXPECT_NE(Read_File(s.dir.File("ZANTHER.ERR")).find("The reversal of the last transaction failed (rc 96)"),
              std::string::npos);
}

TEST(AutoReversal, AmountMismatchAnswersTheOwnResult) {
    Bench_Setup s(true);
    Reversal_Eft_Lost = true;
    Log_Capture log;
    // The terminal reports 10.00 for a payment of 12.50. As the amounts differ, the result may
    // belong to something else, so nothing is reversed and the POS gets the result as it came.
    s.b.Result(Approved("1000"));
    EXPECT_EQ(s.b.Terminal_Read(), B::Ack_Frame());  // no reversal
    EXPECT_NE(log.Text().find("ERROR AMOUNT FOR REVERSAL: 12.50 / 10.00\n"), std::string::npos) << log.Text();
    const std::string doc = s.b.Pos_Read();
    EXPECT_EQ(Attr_Of(doc, "OverallResult"), "Success") << doc;
    EXPECT_FALSE(Reversal_Sent);
}

TEST(AutoReversal, AResultThatIsItselfAReversalIsNotReversedAgain) {
    Bench_Setup s(true);
    // Replaces the card payment the setup requested, so the result with X=X below is this
    // request's own answer.
    s.b.Request("PaymentReversal", "12.50");
    Reversal_Eft_Lost = true;
    Log_Capture log;
    s.b.Result(B::F('X', "X") + B::F('r', "0") + B::F('A', "1250") + B::F('N', "4711"));
    EXPECT_EQ(s.b.Terminal_Read(), B::Ack_Frame());  // no "XX" frame
    EXPECT_NE(log.Text().find("THE TRANSACTION IS A REVERSAL, #-1"), std::string::npos);
    EXPECT_EQ(Attr_Of(s.b.Pos_Read(), "OverallResult"), "Success");
}

TEST(AutoReversal, ReversalThatCannotBeSent) {
    struct Case {
        const char* what;
        bool terminal_gone;  // else the terminal is silent
    };
    // Two ways to fail: with the link closed the frame cannot be written, with a silent terminal
    // it goes out but no Ack comes. Both must end the same way.
    for (const Case& c : {Case{"terminal link closed", true}, Case{"terminal silent", false}}) {
        SCOPED_TRACE(c.what);
        Temp_Dir dir;
        Result_Bench b;  // real clock: the silent terminal's wait must end
        Plat_Set_Module_Dir(dir.Path().c_str());
        b.Open_Card_Payment();
        abort_reversal = true;
        payment_reversal = 2;
        timeout_trn_req = 60;
        // Keeps the wait for the missing Ack short, as it runs in real time here.
        timeout_resp = 50;
        Reversal_Eft_Lost = true;
        Log_Capture log;
        if (c.terminal_gone) {
            // The result arrived, then the link went before the reversal.
            static Dravik_Msg msg;
            const std::string data = Approved("1250");
            Msg_Build_Bytes(&msg, DRAVIK_TRN_RES, reinterpret_cast<const uint8_t*>(data.data()), data.size());
            Channel_Close(&Eft_Com);
            // Called directly because a closed channel can no longer deliver the frame.
            TrnRes(&msg);
        } else {
            b.Result(Approved("1250"));
        }
        EXPECT_FALSE(Reversal_Sent);
        EXPECT_EQ(t_TrnReq, 0);
        EXPECT_NE(log.Text().find("ERROR, THE REVERSAL OF THE LAST TRANSACTION IS NOT SENT: A=1250 N=4711"),
                  std::string::npos)
            << log.Text();
        EXPECT_NE(Read_File(dir.File("ZANTHER.ERR")).find("Automatic reversal not sent"), std::string::npos);
        // The payment stands: the POS is told the truth.
        const std::string doc = b.Pos_Read();
        EXPECT_EQ(Attr_Of(doc, "OverallResult"), "Success") << doc;
        EXPECT_EQ(Attr_Of(doc, "ResponseCode"), "0") << doc;
        // Reset by hand, as this test does without Bench_Setup. The loop uses EXPECT and not
        // ASSERT, so a failed check does not skip it.
        Plat_Set_Module_Dir(nullptr);
    }
}

TEST(AutoReversal, NotDue) {
    struct Case {
        const char* what;
        // Runs after all conditions for a reversal are met and takes one away. The declined
        // payment leaves them as they are and changes the result instead.
        std::function<void()> setup;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"abort_reversal off", [] { abort_reversal = false; }, Approved("1250")},
        {"nothing was lost", [] { Reversal_Eft_Lost = false; }, Approved("1250")},
        {"declined payment", [] {}, B::F('X', "P") + B::F('r', "51") + B::F('A', "1250")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench_Setup s(true);
        Reversal_Eft_Lost = true;
        c.setup();
        s.b.Result(c.result);
        EXPECT_EQ(s.b.Terminal_Read(), B::Ack_Frame());
        EXPECT_FALSE(Reversal_Sent);
        EXPECT_NE(s.b.Pos_Read(), "");
    }
}

TEST(AutoReversal, NewRequestEndsTheWaitForTheReversalResult) {
    Bench_Setup s(true);
    Reversal_Eft_Lost = true;
    s.b.Terminal_Will_Ack();
    s.b.Result(Approved("1250"));
    s.b.Pos_Read();
    ASSERT_TRUE(Reversal_Sent);
    // The next request starts: the request side clears the loss flags.
    Reversal_Eft_Lost = Eft_Disconnected = Waiting_Request.connection_lost = false;
    s.b.Request("PaymentReversal", "12.50");
    // The same X=X as a late reversal result would have, but the current request is itself a
    // reversal, so it is answered. The next test has a card payment waiting, and there the result
    // is only logged.
    s.b.Result(B::F('X', "X") + B::F('r', "0") + B::F('A', "1250"));
    EXPECT_FALSE(Reversal_Sent);
    EXPECT_EQ(Attr_Of(s.b.Pos_Read(), "OverallResult"), "Success");
}

TEST(AutoReversal, ReversalResultAfterANewPaymentIsNotThatPaymentsAnswer) {
    Bench_Setup s(true);
    Reversal_Eft_Lost = true;
    s.b.Terminal_Will_Ack();
    s.b.Result(Approved("1250"));
    EXPECT_EQ(Attr_Of(s.b.Pos_Read(), "OverallResult"), "Failure");
    // Empties the terminal's side of the earlier Ack and reversal frame, so the later comparison
    // sees the new Ack alone.
    s.b.Terminal_Read();
    ASSERT_TRUE(Reversal_Sent);
    // A new payment starts before the terminal has answered the reversal.
    Reversal_Eft_Lost = Eft_Disconnected = Waiting_Request.connection_lost = false;
    s.b.Request("CardPayment", "20.00");
    Log_Capture log;
    s.b.Result(B::F('X', "X") + B::F('r', "0") + B::F('A', "1250"));
    EXPECT_EQ(s.b.Terminal_Read(), B::Ack_Frame());
    EXPECT_TRUE(s.b.Pos_Silent()) << "the reversal's result answered the new payment";
    // Must be cleared by the late result, otherwise the new payment's result that follows could be
    // taken for the reversal's.
    EXPECT_FALSE(Reversal_Sent);
    EXPECT_NE(log.Text().find("RESULT OF THE REVERSAL: REVERSED, RC=0"), std::string::npos) << log.Text();
    // The payment's own result is its answer.
    s.b.Result(B::F('X', "P") + B::F('r', "0") + B::F('A', "2000") + B::F('s', "000322"));
    const std::string doc = s.b.Pos_Read();
    EXPECT_EQ(Attr_Of(doc, "RequestType"), "CardPayment");
    EXPECT_EQ(Attr_Of(doc, "OverallResult"), "Success");
}

TEST(AutoReversal, ARefusedReversalIsNotASecondAnswer) {
    Bench_Setup s(true);
    Reversal_Eft_Lost = true;
    s.b.Terminal_Will_Ack();
    s.b.Result(Approved("1250"));
    EXPECT_EQ(Attr_Of(s.b.Pos_Read(), "OverallResult"), "Failure");
    s.b.Terminal_Read();
    ASSERT_TRUE(Reversal_Sent);
    // The terminal refuses the reversal (busy): the POS has had its one
    // answer; the approved payment stands and that is recorded.
    Log_Capture log;
    // The refusal does not carry X=X, so it can be matched to the reversal only because
    // Reversal_Sent is still set.
    s.b.Result(B::F('X', "?") + B::F('r', "20001"));
    EXPECT_EQ(s.b.Terminal_Read(), B::Ack_Frame());
    EXPECT_TRUE(s.b.Pos_Silent()) << "a second answer for one payment";
    EXPECT_FALSE(Reversal_Sent);
    EXPECT_NE(log.Text().find("RESULT OF THE REVERSAL: NOT REVERSED, RC=20001"), std::string::npos) << log.Text();
}

}  // namespace
