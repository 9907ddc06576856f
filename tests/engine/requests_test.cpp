// Request acceptance through real POS connections: every local answer, the
// parsing-error answer, the start of a request, a POS lost mid-transaction,
// and a request arriving one byte per write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "channels/channels.h"
#include "engine/dialogs.h"
#include "engine/pos_send.h"
#include "engine/requests.h"
#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "link/commands.h"
#include "link/dispatcher.h"
#include "link/frame.h"
#include "opi/answer_state.h"
#include "opi/opi_message.h"
#include "opi/opi_parser.h"
#include "shell/config.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "tests/channels/net_peer.h"
#include "tests/opi/xml_check.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_support.h"

namespace {

const char* Decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The WorkstationID W1 and RequestID 5 are fixed, so later checks know them: "|cW1|j5" in terminal
// requests, RequestID 5 in answers. attrs goes in straight after a closing quote and must begin
// with a space.
std::string Request(const char* root, const char* type, const std::string& attrs = "",
                    const std::string& body = "") {
    return std::string(Decl) + "<" + root + " RequestType=\"" + type + "\" WorkstationID=\"W1\" RequestID=\"5\"" +
           attrs + ">" + body + "</" + root + ">";
}

// The value of an attribute of the answer's root element.
std::string Root_Attr(const std::string& xml, const std::string& name) {
    // The search starts at the "?>" of the declaration, or at 0 without one, so the first '<'
    // found is the root's. An attribute that is missing gives "(none)", which differs from an
    // empty value.
    size_t start = xml.find('<', xml.find("?>") == std::string::npos ? 0 : xml.find("?>"));
    size_t end = xml.find('>', start);
    std::string tag = xml.substr(start, end - start);
    // The space in front keeps RequestID from matching inside a longer name such as
    // OriginalRequestID.
    size_t at = tag.find(" " + name + "=\"");
    if (at == std::string::npos) return "(none)";
    // Steps over the space, the name and the =" after it: for RequestID 1 + 9 + 2 = 12 characters.
    at += name.size() + 3;
    return tag.substr(at, tag.find('"', at) - at);
}

// Feed frames a document and parses it into the shared message, Dispatch hands the resulting
// status on for Pos_Main, and a Pos_Peer in the test reads the answer. The time is fixed because
// answers carry it.
class Requests : public ::testing::Test {
protected:
    void SetUp() override {
        Reset_All();
        clock.Set_Local(2026, 12, 16, 9, 38, 23);
        Use_Xml_Delim(1);
        ASSERT_EQ(Opi_Parser_Init(Opi_Message), 0);
    }
    void TearDown() override { Reset_All(); }
    // Each row of a table starts again from the start-up state with the
    // parser ready.
    static void Restart_Parser() {
        Reset_All();
        Use_Xml_Delim(1);
        // A failed ASSERT returns from this helper and not from the test, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(Opi_Parser_Init(Opi_Message), 0);
    }

    // Parses a whole document from the main stream, as the main loop does.
    static Opi_Input_Status Feed(const std::string& xml) {
        std::string frame = Opi_Frame_Of(xml);
        Opi_Input_Status st{};
        size_t off = 0;
        // The parser may take less than it is given, so the loop continues from what it has taken
        // until the document is complete, the connection is to be closed or the frame is used up.
        while (off < frame.size()) {
            off += Opi_Parse_Input(Opi_Message, OPI_STREAM_MAIN, frame.data() + off, frame.size() - off, st);
            if (st.Complete || st.Close) break;
        }
        return st;
    }
    static int Dispatch(const std::string& xml) { return Opi_Dispatch(&Pos_Main, Feed(xml)); }

    Fake_Clock clock;
};

// ---- Local answers ----

struct Local_Row {
    // One request and what must come of it. The expected result is compared exactly; the other
    // three strings are pieces to search for, and an empty log piece matches any log.
    const char* name;
    // Runs after the reset and the connection, so what it sets is still there when the request is
    // handled.
    void (*setup)();
    std::string xml;
    const char* result;   // OverallResult; nullptr: the row does not hold in this program
    const char* log;      // a piece of the log
    const char* present;  // a piece of the answer, or ""
    const char* absent;   // must not be in the answer, or ""
};

void No_Setup() {}
void Repeat_1() { repeat_last_msg = 1; }
// The remembered answer is a failure with ResponseCode 05 and RequestID 9, so its values can be
// told from the repeat's own Success and RequestID 5.
void Last_Answer() {
    repeat_last_msg = 1;
    Last_Response.RequestType = "CardPayment";
    Last_Response.RequestID = "9";
    Last_Response.OverallResult = "Failure";
    Last_Response.ResponseCode = "05";
}
void Old_Values_Left() {
    // An earlier answer on this connection left these.
    Opi_Response.ResponseCode = "99";
    Opi_Response.CardPAN = "411111******1111";
    Opi_Response.OverallResult = "Success";
}
// Sets up the state after a POS has dropped out: the loss is latched, the answer timer runs and
// the terminal's transaction is open. A new payment then gets Busy.
void Lost_Pos_Transaction_Runs() {
    Waiting_Request.connection_lost = true;
    timeout_trn_req = 5;
    Timer_Start(t_TrnReq);
    Terminal_Trn_Opened();
}

// The service's text comes first and the legacy program's second; swapped arguments would still
// compile.
const char* Pick(const char* service, const char* legacy) { return Is_Legacy ? legacy : service; }

// No terminal is connected in this test, so a request that needs one fails locally with its log
// line, and the others are settled before a terminal is asked. A document with a wrong root or a
// broken form gets ParsingError instead of Failure.
TEST_F(Requests, LocalAnswers) {
    const std::string lumira_body =
        "<OriginalTransaction ApprovalCode=\"Lumira\"/><ServiceName>CHECK</ServiceName>";
    const Local_Row rows[] = {
        {"not supported", No_Setup, Request("ServiceRequest", "Foo"), "Failure",
         Pick("POS -> ERROR: \"Foo\" IS NOT SUPPORTED (", "FAILURE, 'Foo' NOT SUPPORTED"), "", ""},
        {"not allowed without atc", No_Setup, Request("CardServiceRequest", "CardSwipe"), "Failure",
         Pick("POS -> ERROR: \"CardSwipe\" IS NOT ALLOWED (", "EFT -- FAILURE, TERMINAL NOT CONNECTION"), "", ""},
        {"repeat not allowed", No_Setup, Request("ServiceRequest", "RepeatLastMessage"), "Failure",
         Pick("POS -> ERROR: REPEAT LAST MESSAGE IS NOT ALLOWED (", "<- POS NO DATA FOR REPEAT"), "", ""},
        {"repeat without data", Repeat_1, Request("ServiceRequest", "RepeatLastMessage"), "Failure",
         Pick("POS -- ERROR: THERE ARE NO DATA FOR REPEAT LAST MESSAGE", "<- POS NO DATA FOR REPEAT"), "", ""},
        {"repeat from the last answer", Last_Answer, Request("ServiceRequest", "RepeatLastMessage"), "Success", "",
         "<OriginalHeader", ""},
        {"terminal off-line", No_Setup,
         Request("CardServiceRequest", "CardPayment", "", "<TotalAmount>12.50</TotalAmount>"), "Failure",
         "EFT -- FAILURE, TERMINAL NOT CONNECTION", "", ""},
        {"old answer values are not carried", Old_Values_Left, Request("ServiceRequest", "Foo"), "Failure", "", "",
         "99"},
        {"lumira check answered here", No_Setup, Request("ServiceRequest", "OnlineAgent", "", lumira_body),
         "Success", "", Pick("ResponseCode=\"0\"", ""), ""},
        {"busy while the lost connection's transaction runs", Lost_Pos_Transaction_Runs,
         Request("CardServiceRequest", "CardPayment"), "Busy", "ERROR: PREVIOUS TRANSACTION STILL OPEN", "", ""},
        {"device request from the POS", No_Setup,
         std::string(Decl) + "<DeviceRequest RequestType=\"Output\"></DeviceRequest>", "ParsingError",
         Pick("POS -> ERROR COMMAND", "-> POS ERROR COMMAND"), "", ""},
        {"unknown root", No_Setup, std::string(Decl) + "<Hello/>", "ParsingError",
         Pick("POS <- PARSING ERROR", "<- POS PARSING ERROR"), "", ""},
        {"parse error with old answer values", Old_Values_Left, std::string(Decl) + "<Hello/>", "ParsingError", "",
         "", "99"},
        {"not well formed", No_Setup, std::string(Decl) + "<CardServiceRequest RequestType=\"CardPayment\">",
         "ParsingError", Pick("POS <- PARSING ERROR", "<- POS PARSING ERROR"), "", ""},
    };
    for (const Local_Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(Restart_Parser());
        Pos_Peer pos;
        row.setup();
        timeout_opi_t4 = 0;
        // The timer must run beforehand, otherwise the 0 checked after the request would prove
        // nothing.
        Timer_Start(t_OpiT4);
        Log_Capture log;
        Dispatch(row.xml);
        std::string answer = pos.Read_Document();
        EXPECT_EQ(Xml_Parse_Error(answer), "") << answer;
        EXPECT_EQ(Root_Attr(answer, "OverallResult"), row.result) << answer;
        EXPECT_NE(log.Text().find(row.log), std::string::npos) << log.Text();
        if (row.present[0]) {
            EXPECT_NE(answer.find(row.present), std::string::npos) << answer;
        }
        if (row.absent[0]) {
            EXPECT_EQ(answer.find(row.absent), std::string::npos) << answer;
        }
        // The idle timer of the last answer stops with a new request.
        if (strcmp(row.result, "ParsingError") != 0) {
            EXPECT_EQ(t_OpiT4, 0);
        }
        EXPECT_FALSE(Waiting_Request.waiting);
    }
}

// Three RequestIDs show which value goes where: 9 belongs to the remembered answer and must end up
// in OriginalHeader, 6 was left by the last answer and must not be used, and 5 is the repeat's own
// and stands in the root.
TEST_F(Requests, RepeatLastMessageMovesTheOldHeaderIntoTheOriginalHeader) {
    Pos_Peer pos;
    Last_Answer();
    Opi_Response.RequestType = "RepeatLastMessage";  // what the last answer on this connection left
    Opi_Response.RequestID = "6";
    Dispatch(Request("ServiceRequest", "RepeatLastMessage"));
    std::string answer = pos.Read_Document();
    EXPECT_EQ(Root_Attr(answer, "OverallResult"), "Success") << answer;
    // The repeat's own RequestID, not what the last answer left.
    EXPECT_EQ(Root_Attr(answer, "RequestID"), "5") << answer;
    EXPECT_NE(answer.find("ResponseCode=\"05\""), std::string::npos) << answer;
    size_t header = answer.find("<OriginalHeader");
    ASSERT_NE(header, std::string::npos) << answer;
    // Cuts out the OriginalHeader tag alone, so that a value in the root element cannot satisfy
    // the checks below.
    std::string original = answer.substr(header, answer.find('>', header) - header);
    EXPECT_NE(original.find("RequestType=\"CardPayment\""), std::string::npos) << original;
    EXPECT_NE(original.find("RequestID=\"9\""), std::string::npos) << original;
    EXPECT_NE(original.find("OverallResult=\"Failure\""), std::string::npos) << original;
    // The repeat changed Last_Response in place.
    EXPECT_EQ(std::string(Last_Response.OriginalRequestType.s), "CardPayment");
    // The type was moved and not copied: it now stands in OriginalRequestType, and RequestType is
    // empty.
    EXPECT_EQ(std::string(Last_Response.RequestType.s), "");
}

TEST_F(Requests, AnIncompleteReadIsNoDocumentAndGetsNoAnswer) {
    Pos_Peer pos;
    // A zeroed status has Complete unset, as after a read that ended inside a document.
    Opi_Input_Status st{};
    EXPECT_EQ(Opi_Dispatch(&Pos_Main, st), 0);
    EXPECT_EQ(pos.Read_Raw(50), "");
}

// Both documents have the same root and type and differ in the unclosed <x>. The second therefore
// shows that the parse status decides, not the fields still held from the first request.
TEST_F(Requests, AParseErrorIsNeverHandledAsThePreviousRequest) {
    Pos_Peer pos;
    Last_Answer();
    Dispatch(Request("ServiceRequest", "RepeatLastMessage"));
    EXPECT_EQ(Root_Attr(pos.Read_Document(), "OverallResult"), "Success");
    // Opi_Request still holds the repeat; a broken document must not repeat it.
    Dispatch(std::string(Decl) + "<ServiceRequest RequestType=\"RepeatLastMessage\"><x></ServiceRequest>");
    EXPECT_EQ(Root_Attr(pos.Read_Document(), "OverallResult"), "ParsingError");
}

TEST_F(Requests, SummaryLineAndSaleItems) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program has no sale items";
    Pos_Peer pos;
    Pos_Log_Brief = true;
    // Item i has ItemID i and ProductCode 10 + i, so the log shows #10 at [0] and #12 at [2].
    std::string items;
    for (int i = 0; i < 3; ++i)
        items += "<SaleItem ItemID=\"" + std::to_string(i) + "\"><ProductCode>" + std::to_string(10 + i) +
                 "</ProductCode><Quantity>2</Quantity><UnitPrice>1.50</UnitPrice><Amount>3.00</Amount></SaleItem>";
    Log_Capture log;
    Dispatch(Request("CardServiceRequest", "PaymentForGoods", "",
                     "<TotalAmount Currency=\"CZK\">9.00</TotalAmount>" + items +
                         "<Track2>4111111111111111=2512</Track2>"));
    std::string text = log.Text();
    // The Amount of the three items collects in one field, one value per line, hence 3.00 three
    // times. SaleItem and Track2 appear by name alone, so the card number stays out of the log.
    EXPECT_NE(text.find("POS -> PaymentForGoods RequestID=5 TotalAmount=9.00 Amount=3.00\n3.00\n3.00 Currency=CZK "
                        "<SaleItem> <Track2> ("),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("- Item [0] #10: 2 x 1.50 = 3.00\n"), std::string::npos) << text;
    EXPECT_NE(text.find("- Item [2] #12: 2 x 1.50 = 3.00\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("4111111111111111"), std::string::npos) << text;
    EXPECT_EQ(std::string(Sale_Items[1].ProductCode.s), "11");
    EXPECT_TRUE(Sale_Items[3].ProductCode.empty());
}

// ---- The start of a request ----

TEST_F(Requests, TheStartOfARequestClearsTheStateOfTheLastOne) {
    Pos_Peer pos;
    // All of this is set beforehand, so a false or a 0 afterwards must come from the dispatch. Foo
    // is not supported, which shows that the clearing does not depend on the request being carried
    // out.
    Abort_Ok = Waiting_Request.connection_lost = Device_Failed = Pre_Request_Pending = true;
    Pmg_Open_After_Display = Display_Acked = Reversal_Pos_Lost = Reversal_Eft_Lost = true;
    Pmg_Open_Failed = true;
    Trn_Active = true;
    for (bool& pending : Dialog_Pending) pending = true;
    Timer_Start(t_OpiT0);
    Dispatch(Request("ServiceRequest", "Foo"));
    EXPECT_FALSE(Abort_Ok || Waiting_Request.connection_lost || Device_Failed || Pre_Request_Pending);
    EXPECT_FALSE(Pmg_Open_After_Display || Display_Acked || Reversal_Pos_Lost || Reversal_Eft_Lost);
    for (bool pending : Dialog_Pending) EXPECT_FALSE(pending);
    EXPECT_EQ(t_OpiT0, 0);
    if constexpr (!Is_Legacy) {
        EXPECT_FALSE(Pmg_Open_Failed);
        // The type check comes before Trn_Active is cleared.
        EXPECT_TRUE(Trn_Active);
    }
}

// An abort belongs to the transaction already running, so it must not clear these two flags of
// that transaction.
TEST_F(Requests, AnAbortRequestKeepsTheGatewayFailureAndTheActiveTransaction) {
    Pos_Peer pos;
    Pmg_Open_Failed = true;
    Trn_Active = true;
    Dispatch(Request("CardServiceRequest", "AbortRequest"));
    EXPECT_TRUE(Pmg_Open_Failed);
    EXPECT_TRUE(Trn_Active);
    // The abort could not be sent (no terminal): the POS gets "Failure".
    if constexpr (!Is_Legacy) {
        EXPECT_EQ(Root_Attr(pos.Read_Document(), "OverallResult"), "Failure");
    }
}

// ---- The POS lost mid-transaction ----

TEST_F(Requests, APosThatReconnectsBeforeTheResultDoesNotTakeOverTheOldTransaction) {
    // The old connection carried a payment whose TRN_REQ waits for its result.
    Saved_Request.RequestType = "CardPayment";
    // The old payment has RequestID 1 and the new request 5, so the check on Saved_Request further
    // down would notice an overwrite.
    Saved_Request.RequestID = "1";
    Lost_Pos_Transaction_Runs();
    Reversal_Pos_Lost = true;
    Trn_Active = true;
    Pos_Peer pos;
    Dispatch(Request("CardServiceRequest", "CardPayment", "", "<TotalAmount>1.00</TotalAmount>"));
    EXPECT_EQ(Root_Attr(pos.Read_Document(), "OverallResult"), "Busy");
    // Nothing of the old transaction changed: its result still finds the
    // loss, and the reversal still sees it.
    EXPECT_TRUE(Waiting_Request.connection_lost);
    EXPECT_TRUE(Reversal_Pos_Lost);
    EXPECT_TRUE(Trn_Active);
    EXPECT_NE(t_TrnReq, 0);
    EXPECT_EQ(std::string(Saved_Request.RequestID.s), "1");

    // Once that transaction has ended, the next request starts afresh.
    Timer_Stop(t_TrnReq);
    // Lost_Pos_Transaction_Runs started the timer and opened the transaction, so both are ended
    // here.
    Terminal_Trn_Ended();
    Dispatch(Request("ServiceRequest", "Foo"));
    EXPECT_EQ(Root_Attr(pos.Read_Document(), "OverallResult"), "Failure");
    EXPECT_FALSE(Waiting_Request.connection_lost);
    EXPECT_FALSE(Reversal_Pos_Lost);
}

// ---- Input one byte per write ----

TEST_F(Requests, ARequestArrivingOneBytePerWrite) {
    Pos_Peer pos;
    Last_Answer();
    std::string frame = Opi_Frame_Of(Request("ServiceRequest", "RepeatLastMessage"));
    ASSERT_TRUE(pos.Send_Bytes_One_By_One(frame));
    size_t taken_total = 0;
    int documents = 0;
    char buf[64];
    while (taken_total < frame.size()) {
        int n = Channel_Read(&Pos_Main, buf, sizeof buf);
        // A closed or silent connection must end the test here; without progress the loop would
        // not finish.
        ASSERT_GT(n, 0);
        size_t off = 0;
        while (off < static_cast<size_t>(n)) {
            // The status is new for every piece, so the progress of a document has to live in the
            // parser and its message. A read may also end in the middle of a document, which is
            // why the inner loop goes by what was taken.
            Opi_Input_Status st{};
            size_t taken = Opi_Parse_Input(Opi_Message, OPI_STREAM_MAIN, buf + off, n - off, st);
            off += taken;
            if (st.Complete) {
                ++documents;
                Opi_Dispatch(&Pos_Main, st);
            }
        }
        taken_total += static_cast<size_t>(n);
    }
    EXPECT_EQ(documents, 1);
    std::string answer = pos.Read_Document();
    EXPECT_EQ(Root_Attr(answer, "OverallResult"), "Success") << answer;
    EXPECT_EQ(Root_Attr(answer, "RequestID"), "5") << answer;
}

// ---- Asking the terminal for its last transaction ----

TEST_F(Requests, RepeatAskingTheTerminalSendsItsRequestUnderTheAnswerTimer) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program always answers from the last answer";
    Scripted_Terminal eft;
    ASSERT_TRUE(eft.Ok());
    Pos_Peer pos;
    // With the value 2 the terminal is asked for its last transaction; with 1, as in the tests
    // above, Last_Response is used.
    repeat_last_msg = 2;
    reference_number = 1;
    transaction_number = 0;
    timeout_trn_req = 5;
    timeout_opi_t4 = 15;
    Timer_Start(t_OpiT4);
    eft.Send_Ack();  // the terminal's ACK is on the line when the request goes out
    int sent = Dispatch(Request("ServiceRequest", "RepeatLastMessage", " ReferenceNumber=\"R5\"",
                                "<TransactionNumber>77</TransactionNumber>"));
    EXPECT_GE(sent, 0);
    Scripted_Terminal::Frame f = eft.Read_Frame();
    ASSERT_TRUE(f.ok) << Trn_Text_Readable(f.raw);
    EXPECT_EQ(f.type, DRAVIK_TRN_REQ);
    // W1 follows c, RequestID 5 follows j, the ReferenceNumber R5 follows S and the
    // TransactionNumber 77 follows N.
    EXPECT_EQ(Trn_Text_Readable(f.data), "|XsL|cW1|j5|SR5|N77|w400184");
    // The answer timer has taken over from the idle timer: t_TrnReq runs and t_OpiT4 is stopped.
    EXPECT_NE(t_TrnReq, 0);
    EXPECT_EQ(t_OpiT4, 0);
    EXPECT_EQ(pos.Read_Raw(50), "");  // the answer comes with the terminal's result
}

}  // namespace

namespace {

// ---- Steps that need a usable terminal link ----

class Terminal_Steps : public Requests {
protected:
    // The base SetUp resets the globals, so it has to run before the terminal is created and the
    // port kind is set.
    void SetUp() override {
        Requests::SetUp();
        eft = new Scripted_Terminal;
        ASSERT_TRUE(eft->Ok());
        Eft_Port_Kind = PORT_COM;  // the scripted terminal is a serial line
        ASSERT_TRUE(Eft_Port_Check());
    }
    // The terminal goes before the base class resets. TearDown also runs when SetUp has failed
    // early; eft is then still null and the delete does nothing.
    void TearDown() override {
        delete eft;
        Requests::TearDown();
    }
    std::string Sent_Text() {
        Scripted_Terminal::Frame f = eft->Read_Frame();
        // A missing, damaged or different frame yields "(none) " and the raw bytes, so a
        // comparison fails with what was really received.
        return f.ok && f.type == DRAVIK_TRN_REQ ? Trn_Text_Readable(f.data) : "(none) " + Trn_Text_Readable(f.raw);
    }
    Scripted_Terminal* eft = nullptr;
};

// Setting 1 sends "|Xsi" and setting 2 "|XsL" as the pre-request, which does not carry the
// request's own fields yet. The other rows go out directly, with 1.00 as A100. The type is matched
// by its exact spelling: under setting 2 CardPreAuthorisation gets a pre-request and
// CardPreAuthorization does not.
TEST_F(Terminal_Steps, PreRequests) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program sends no pre-requests";
    struct Row {
        int setting;
        const char* type;
        std::string text;
        bool pre;
    } rows[] = {
        {1, "CardPayment", "|Xsi|w400184", true},
        {1, "GetAppInfo", "|XsT|cW1|j5|A100|w400184", false},
        {2, "CardPreAuthorisation", "|XsL|w400184", true},
        {2, "CardPreAuthorization", "|XA|cW1|j5|A100|w400184", false},
        {2, "PaymentForGoodsWithDiscount", "|XsL|w400184", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        Pos_Peer pos;
        pre_trn_req = row.setting;
        timeout_trn_req = 5;
        Timer_Stop(t_TrnReq);
        // Queued before Dispatch, so the acknowledgement is there when the pre-request goes out.
        if (row.pre) eft->Send_Ack();
        Dispatch(Request("CardServiceRequest", row.type, "", "<TotalAmount>1.00</TotalAmount>"));
        EXPECT_EQ(Sent_Text(), row.text);
        EXPECT_EQ(Pre_Request_Pending, row.pre);
        EXPECT_NE(t_TrnReq, 0);  // every TRN_REQ runs under the answer timer
        EXPECT_TRUE(Trn_Pending);
        // Left set, Trn_Pending would mark the next row's request as a duplicate.
        Trn_Pending = false;
        Terminal_Trn_Ended();  // the terminal's answer never comes here
    }
}

TEST_F(Terminal_Steps, PreRequestForgetsTheLastTransactionsReversalData) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program sends no pre-requests";
    // Left by an earlier PaymentReversal's pre-request answer: a reversal of
    // this payment must not name that amount or number.
    Last_Amount = "99900";
    Last_Trn_Number = "OLD1";
    for (int setting : {1, 2}) {
        SCOPED_TRACE(setting);
        Pos_Peer pos;
        pre_trn_req = setting;
        eft->Send_Ack();
        Dispatch(Request("CardServiceRequest", "CardPayment", "", "<TotalAmount>1.00</TotalAmount>"));
        EXPECT_TRUE(Pre_Request_Pending);
        EXPECT_EQ(Last_Amount, "");
        EXPECT_EQ(Last_Trn_Number, "");
        Trn_Pending = false;
        Terminal_Trn_Ended();
        // The first round cleared the amount, so it is set again to give the second setting
        // something to clear.
        Last_Amount = "99900";
    }
}

TEST_F(Terminal_Steps, DuplicateRequestIsLoggedAndStillSent) {
    Pos_Peer pos;
    // Trn_Pending alone leads to a log line and not to Busy: the request still goes to the
    // terminal.
    Trn_Pending = true;
    Log_Capture log;
    Dispatch(Request("CardServiceRequest", "CardPayment", "", "<TotalAmount>2.00</TotalAmount>"));
    EXPECT_NE(log.Text().find("DUPLICATE REQUEST"), std::string::npos) << log.Text();
    EXPECT_NE(Sent_Text().find("|XP"), std::string::npos);
}

// The counter stands at its last value, so the next number is 1 and not 1000000 or 0. The document
// is written out because Request would give it a RequestID, and no number would be generated.
TEST_F(Terminal_Steps, GeneratedRequestIdsWrapAfter999999) {
    request_id = 2;
    Request_Counter = 999999;
    Pos_Peer pos;
    std::string xml = std::string(Decl) +
                      "<CardServiceRequest RequestType=\"CardPayment\"><TotalAmount>1.00</TotalAmount>"
                      "</CardServiceRequest>";
    Dispatch(xml);
    EXPECT_EQ(std::string(Opi_Request.RequestID.s), "1");
    // "|j1" would also be found in "|j1000000"; the exact check above rules that out.
    EXPECT_NE(Sent_Text().find("|j1"), std::string::npos);
}

TEST_F(Terminal_Steps, VerlandaVerifyIsAnsweredHereAndChargeGoesToTheTerminal) {
    Pos_Peer pos;
    const std::string verify = "<ServiceName>VERIFY</ServiceName><OperatorName>Verlanda a.s.</OperatorName>";
    Dispatch(Request("ServiceRequest", "OnlineAgent", "", verify));
    std::string answer = pos.Read_Document();
    EXPECT_EQ(Root_Attr(answer, "OverallResult"), "Success") << answer;
    EXPECT_EQ(eft->Read_Raw(50), "");
    // CHARGE needs a dkp: without one the legacy program answers MissingMandatoryData instead of
    // asking the terminal.
    dkp = "D1";
    const std::string charge =
        "<ServiceName>CHARGE</ServiceName><OperatorName>Verlanda a.s.</OperatorName><Amount>1</Amount>";
    Dispatch(Request("ServiceRequest", "OnlineAgent", "", charge));
    EXPECT_NE(Sent_Text().find("|Xq"), std::string::npos);
}

}  // namespace

namespace {

// ---- The legacy program's own local answers ----

struct Legacy_Row {
    const char* name;
    void (*setup)();
    std::string xml;
    const char* result;
    const char* response_code;  // "(none)" when absent
    const char* log;
};

void Amount_Check_1() { amount_check = 1; }
void Serial_Terminal() { Eft_Com = Eft_Link = 3; }  // a port is open: only the number is looked at
void Lan_Default_Address() { Eft_Port_Kind = PORT_LAN; }
void Lan_Without_Address() {
    Eft_Port_Kind = PORT_LAN;
    eft_ip_addr = "";
}
// An address, even with no terminal connected, changes the login's answer from UnknownCard to
// DeviceUnavailable.
void Lan_With_Address() {
    Eft_Port_Kind = PORT_LAN;
    eft_ip_addr = "10.0.0.9";
}
void Abort_Not_Supported() {
    abort_request = 0;
    abort_response = 1;
    // Payment 41 still waits for its result on this connection.
    Saved_Request.RequestType = "CardPayment";
    Saved_Request.RequestID = "41";
    Waiting_Request.waiting = true;
    Trn_Pending = true;
}

TEST_F(Requests, LegacyLocalAnswers) {
    if constexpr (!Is_Legacy) GTEST_SKIP() << "legacy program only";
    const Legacy_Row rows[] = {
        {"negative amount refused", Amount_Check_1,
         Request("CardServiceRequest", "CardPayment", "", "<TotalAmount>-5.00</TotalAmount>"), "Failure", "(none)",
         "FAILURE, PAYMENT AMOUNT IS NEGATIVE"},
        {"charge without dkp", No_Setup,
         Request("ServiceRequest", "OnlineAgent", "",
                 "<ServiceName>CHARGE</ServiceName><OperatorName>Tobrik</OperatorName>"),
         "MissingMandatoryData", "30010", "ERROR, EMPTY DKP !"},
        {"verlanda verify", No_Setup,
         Request("ServiceRequest", "OnlineAgent", "",
                 "<ServiceName>VERIFY</ServiceName><OperatorName>Verlanda</OperatorName>"),
         "Success", "0", ""},
        {"login on a serial terminal", Serial_Terminal, Request("ServiceRequest", "Login"), "Success", "(none)", ""},
        // The diagnosis answer has its own form, without ResponseCode.
        {"local diagnosis with the LAN terminal address", Lan_Default_Address,
         Request("ServiceRequest", "Diagnosis", "", "<DiagnosisMethod>Local</DiagnosisMethod>"), "DeviceUnavailable",
         "(none)", ""},
        {"login without a LAN terminal", Lan_Without_Address, Request("ServiceRequest", "Login"), "UnknownCard", "-1",
         ""},
        {"login with a LAN terminal address", Lan_With_Address, Request("ServiceRequest", "Login"),
         "DeviceUnavailable", "-1", ""},
    };
    for (const Legacy_Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(Restart_Parser());
        Pos_Peer pos;
        row.setup();
        Log_Capture log;
        Dispatch(row.xml);
        std::string answer = pos.Read_Document();
        EXPECT_EQ(Root_Attr(answer, "OverallResult"), row.result) << answer;
        // The code may stand on an element below the root, so the whole answer is searched and not
        // just the root tag.
        size_t rc = answer.find("ResponseCode=\"");
        // The text ResponseCode=" is 14 characters long, so the value runs from rc + 14 to the
        // next quote.
        std::string code = rc == std::string::npos ? "(none)" : answer.substr(rc + 14, answer.find('"', rc + 14) - rc - 14);
        EXPECT_EQ(code, row.response_code) << answer;
        EXPECT_NE(log.Text().find(row.log), std::string::npos) << log.Text();
        // The serial row set both to 3 without opening a port, so they go back to 0 before the
        // next row's reset.
        Eft_Com = Eft_Link = 0;
    }
}

// The abort arrives with RequestID 5 and takes the place of the current request. As it is refused,
// request 41, which still waits for its result, must be the current one again afterwards.
TEST_F(Requests, LegacyAbortWithoutAnAbortModeAnswersFailureAndRestoresTheSavedRequest) {
    if constexpr (!Is_Legacy) GTEST_SKIP() << "legacy program only";
    Pos_Peer pos;
    Abort_Not_Supported();
    Dispatch(Request("CardServiceRequest", "AbortRequest"));
    std::string answer = pos.Read_Document();
    EXPECT_EQ(Root_Attr(answer, "OverallResult"), "Failure") << answer;
    EXPECT_EQ(std::string(Opi_Request.RequestID.s), "41");
}

}  // namespace

namespace {

// An initialisation the terminal does not take is no success: a transfer
// command that gets no ACK, or an upload that ends before its last block.
TEST_F(Requests, LegacyInitialisationTheTerminalDoesNotTakeIsAFailure) {
    if constexpr (!Is_Legacy) GTEST_SKIP() << "legacy program only";
    Scripted_Terminal terminal;
    ASSERT_TRUE(terminal.Ok());
    Scripted_Terminal* eft = &terminal;
    Eft_Port_Kind = PORT_COM;
    Temp_Dir dir;
    Module_Dir = dir.Path().c_str();
    Write_File(dir.File("param.dat"), std::string(700, 'p'));
    timeout_resp = 30;
    struct Row {
        const char* name;
        const char* action;
        bool ack;
        const char* result;
    } rows[] = {
        {"2: the transfer command acknowledged", "2", true, "Success"},
        {"2: the transfer command not acknowledged", "2", false, "Failure"},
        {"13: the upload's first command not acknowledged", "13", false, "Failure"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pos_Peer pos;
        Trn_Pending = false;
        // An acknowledgement is queued for the first row alone, and that is all that differs
        // between the first two rows: without it Success becomes Failure.
        if (row.ack) eft->Send_Ack();
        Dispatch(Request("ServiceRequest", "Initialisation", "",
                         std::string("<PrivateData ActionCode=\"") + row.action + "\"/>"));
        EXPECT_EQ(Root_Attr(pos.Read_Document(), "OverallResult"), row.result);
        // Empties the line, so that bytes sent in this row do not turn up in the next one.
        eft->Read_Raw(50);
    }
}

// Fields are turned into terminal text at acceptance: TotalAmount 2.50 becomes A250, STAN 314
// becomes N314, and the currency follows J. Action code 99 is refused here, so the terminal gets
// nothing and the POS its Failure at once.
TEST_F(Terminal_Steps, LegacyRequestsBuiltAtAcceptance) {
    if constexpr (!Is_Legacy) GTEST_SKIP() << "legacy program only";
    struct Row {
        const char* name;
        std::string xml;
        bool ack;
        std::string text;  // empty: nothing goes to the terminal
        const char* result;  // the POS's answer, or nullptr when it comes later
    } rows[] = {
        {"reversal", Request("CardServiceRequest", "PaymentReversal", "",
                             "<OriginalTransaction STAN=\"314\"/><TotalAmount Currency=\"CZK\">2.50</TotalAmount>"),
         false, "|XX|A250|N314|JCZK|cW1|j5|w134123", nullptr},
        {"initialisation 3", Request("ServiceRequest", "Initialisation", "", "<PrivateData ActionCode=\"3\"/>"), false,
         "|XsU|w134123", nullptr},
        {"initialisation 11", Request("ServiceRequest", "Initialisation", "", "<PrivateData ActionCode=\"11\"/>"),
         false, "|Xst", nullptr},
        {"initialisation 99", Request("ServiceRequest", "Initialisation", "", "<PrivateData ActionCode=\"99\"/>"),
         false, "", "Failure"},
        {"custom menu", Request("ServiceRequest", "CustomMenu"), true, "|XM|w134123", nullptr},
        {"last transaction", Request("ServiceRequest", "GetLastTransaction"), true, "|XsL|w134123", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pos_Peer pos;
        Trn_Pending = false;
        Terminal_Trn_Ended();  // each row is a request of its own
        if (row.ack) eft->Send_Ack();
        Dispatch(row.xml);
        if (row.text.empty()) {
            EXPECT_EQ(eft->Read_Raw(50), "");
        } else {
            // The expected text goes through the same conversion as the received one, so both are
            // compared in the same form.
            EXPECT_EQ(Sent_Text(), Trn_Text_Readable(row.text));
        }
        if (row.result) {
            EXPECT_EQ(Root_Attr(pos.Read_Document(), "OverallResult"), row.result);
        } else {
            // The answer waits for the terminal's result, so nothing may reach the POS yet.
            EXPECT_EQ(pos.Read_Raw(30), "");
        }
    }
}

}  // namespace

namespace {

// Fixes the answer byte for byte, line breaks and indentation included. The WorkstationID and
// RequestID are echoed, and the TimeStamp is the fixture's fake time. The ReferenceNumber is
// echoed too, except by the legacy program.
TEST_F(Requests, ExactFailureAnswerToAnUnsupportedRequest) {
    Pos_Peer pos;
    Dispatch(Request("CardServiceRequest", "Foo", " ReferenceNumber=\"R1\""));
    const std::string reference = Is_Legacy ? "" : " ReferenceNumber=\"R1\"";
    EXPECT_EQ(pos.Read_Document(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<CardServiceResponse RequestType=\"Foo\" WorkstationID=\"W1\" RequestID=\"5\"" +
                  reference +
                  " OverallResult=\"Failure\">\n"
                  "  <Terminal TerminalID=\"\"/>\n"
                  "  <Tender>\n"
                  "    <Authorisation TimeStamp=\"2026-12-16T09:38:23\"/>\n"
                  "  </Tender>\n"
                  "</CardServiceResponse>\n");
}

}  // namespace

namespace {

// Any one of the four marks is enough to count as an open request. The return value,
// connection_lost and Reversal_Pos_Lost must agree, so that the later result finds the loss and a
// reversal sees it.
TEST_F(Requests, ClosingThePosWithARequestOpenIsLatched) {
    struct Row {
        const char* name;
        void (*setup)();
        bool lost;
    } rows[] = {
        {"nothing open", [] {}, false},
        {"request waiting for its answer", [] { Waiting_Request.waiting = true; }, true},
        {"transaction passed on", [] { Trn_Pending = true; }, true},
        {"pre-request out", [] { Pre_Request_Pending = true; }, true},
        {"terminal request timed", [] { Timer_Start(t_TrnReq); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without the reset, the mark and the latched loss of one row would carry over into the
        // next.
        Reset_All();
        row.setup();
        EXPECT_EQ(Pos_Main_Closed_With_Request(), row.lost);
        EXPECT_EQ(Waiting_Request.connection_lost, row.lost);
        EXPECT_EQ(Reversal_Pos_Lost, row.lost);
    }
}

}  // namespace
