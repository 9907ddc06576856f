// The legacy GetLastTransaction answer as golden documents, and the
// last-message query's frames on a pseudo-terminal standing in for the
// terminal's serial port.
#include <gtest/gtest.h>
#include <expat.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "legacy/last_transaction.h"
#include "legacy/variant.h"
#include "link/exchange.h"
#include "link/frame.h"
#include "opi/answer_state.h"
#include "opi/opi_message.h"
#include "opi/writers.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "tests/opi/xml_check.h"
#include "tests/support/pty_pair.h"
#include "tests/support/terminal_line.h"
#include "tests/support/test_support.h"

namespace {

// The value of one attribute of the first element of that name, as expat
// hands it back (entities resolved once).
std::string Attribute(const std::string& doc, const char* element, const char* name) {
    // The search state travels through expat's user data pointer, because a lambda can serve as a
    // C callback only if it captures nothing.
    struct Find {
        const char* element;
        const char* name;
        std::string value;
        bool found;
    } find{element, name, "", false};
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &find);
    XML_SetStartElementHandler(parser, [](void* data, const XML_Char* el, const XML_Char** attrs) {
        Find* f = static_cast<Find*>(data);
        // Once the attribute is found, later elements are ignored. An element of the right name
        // that lacks the attribute leaves found false, so the search goes on to the next one.
        if (f->found || strcmp(el, f->element) != 0) return;
        // Expat passes names and values alternately in one array ended by a null pointer, hence
        // the step of two and the value at i + 1.
        for (int i = 0; attrs[i] != nullptr; i += 2)
            if (strcmp(attrs[i], f->name) == 0) {
                f->value = attrs[i + 1];
                f->found = true;
            }
    });
    XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), 1);
    XML_ParserFree(parser);
    // The marker keeps a missing attribute apart from one that is present but empty.
    return find.found ? find.value : "(absent)";
}

class Last_Transaction : public ::testing::Test {
protected:
    // The request area and the clock are fixed here because both show in the expected texts: POS1
    // and 17 in the root and in OriginalHeader, the clock in the prefix of each log line.
    // ADocumentThatDoesNotFitIsRefused calls this a second time to get the same starting state.
    void SetUp() override {
        if (!Is_Legacy) GTEST_SKIP() << "the legacy program's last-transaction answer";
        Reset_All();
        clock.Set_Local(2026, 12, 16, 9, 38, 23);
        Use_Xml_Delim(1);
        Pos_Log_Brief = false;
        Request_Root_Name = "CardServiceRequest";
        Opi_Request.RequestType = "GetLastTransaction";
        Opi_Request.WorkstationID = "POS1";
        Opi_Request.RequestID = "17";
    }
    void TearDown() override { Reset_All(); }

    // The last transaction as the result translation leaves it.
    static void Approved_Payment() {
        // ApprovalCode and ResponseComment hold an ampersand and angle brackets on purpose, so
        // that a value left unescaped or escaped twice changes the golden text. The fill has to
        // follow Reset_All, which SetUp calls.
        Opi_Response_Area& r = Opi_Response;
        r.RequestType = "CardPayment";
        r.TerminalID = "T100";
        r.STAN = "42";
        r.PaymentAmount = "12.50";
        r.Currency = "CZK";
        r.AcquirerID = "ACQ1";
        r.CardPAN = "************1111";
        r.TimeStamp = "2026-12-16T09:30:00";
        r.ApprovalCode = "A&1";
        r.CardCircuit = "VISA";
        r.ResponseCode = "0";
        r.ResponseComment = "Schv\xC3\xA1leno <OK>";
    }

    // Writes into the fixture's buffer and checks that the result parses. The returned string is a
    // copy, while out keeps the document for a test's failure message.
    std::string Write(const char* result) {
        const int n = Opi_Write_Last_Transaction(&Opi_Message, out, result);
        EXPECT_WELL_FORMED(out, n);
        return out;
    }

    Fake_Clock clock;
    char out[Opi_Out_Size];
};

TEST_F(Last_Transaction, ApprovedPaymentGolden) {
    Approved_Payment();
    // This switch brings the ResponseComment attribute into the document; the test with xml_opt at
    // zero leaves it off and expects none.
    response_comment = true;
    Pos_Log_Brief = true;
    Log_Capture log;
    const std::string doc = Write("Success");
    // The root carries the type of the query, GetLastTransaction, while OriginalHeader carries
    // that of the stored transaction, CardPayment. Both show the same WorkstationID and RequestID,
    // those of the current request.
    EXPECT_EQ(doc,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<CardServiceResponse RequestType=\"GetLastTransaction\" WorkstationID=\"POS1\" RequestID=\"17\""
              " OverallResult=\"Success\">\n"
              "  <Terminal TerminalID=\"T100\" STAN=\"42\"/>\n"
              "  <Tender>\n"
              "    <TotalAmount PaymentAmount=\"12.50\" Currency=\"CZK\">12.50</TotalAmount>\n"
              "    <Authorisation AcquirerID=\"ACQ1\" CardPAN=\"************1111\" TimeStamp=\"2026-12-16T09:30:00\""
              " ApprovalCode=\"A&amp;1\" CardCircuit=\"VISA\" ResponseCode=\"0\""
              " ResponseComment=\"Schv\xC3\xA1leno &lt;OK&gt;\"/>\n"
              "  </Tender>\n"
              "  <OriginalHeader RequestType=\"CardPayment\" WorkstationID=\"POS1\" RequestID=\"17\""
              " OverallResult=\"Success\"/>\n"
              "</CardServiceResponse>\n");
    // Each value escaped exactly once: the parser hands back the record's text.
    EXPECT_EQ(Attribute(doc, "Authorisation", "ApprovalCode"), "A&1");
    EXPECT_EQ(Attribute(doc, "Authorisation", "ResponseComment"), "Schv\xC3\xA1leno <OK>");
    // The log line shows the plain values, A&1 and <OK>, not their escaped forms.
    EXPECT_EQ(log.Text(),
              "26-12-16 09:38:23.000 <- POS GetLastTransaction, Payment=12.50, Curr=CZK, AC=A&1, RC=0,"
              " 'Schv\xC3\xA1leno <OK>', Original CardPayment - Success\n");
}

TEST_F(Last_Transaction, DeclinedGoldenHoldsTheRootOnly) {
    Approved_Payment();
    // The response area stays filled, so the missing Terminal, Tender and OriginalHeader come from
    // the failed result and not from a lack of data.
    Opi_Response.ResponseCode = "51";
    Pos_Log_Brief = true;
    Log_Capture log;
    EXPECT_EQ(Write("Failure"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<CardServiceResponse RequestType=\"GetLastTransaction\" WorkstationID=\"POS1\" RequestID=\"17\""
              " OverallResult=\"Failure\">\n"
              "</CardServiceResponse>\n");
    EXPECT_EQ(log.Text(), "26-12-16 09:38:23.000 <- POS GetLastTransaction Failure\n");
}

TEST_F(Last_Transaction, EmptyLastTransactionGolden) {
    // Nothing but the result: the attributes written always stand empty.
    Request_Root_Name = "ServiceRequest";
    // The root name follows the request: ServiceRequest is answered by ServiceResponse. STAN,
    // CardPAN and the whole TotalAmount element are left out when empty, whereas TerminalID,
    // AcquirerID, TimeStamp and ResponseCode are written with empty values.
    EXPECT_EQ(Write("Success"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<ServiceResponse RequestType=\"GetLastTransaction\" WorkstationID=\"POS1\" RequestID=\"17\""
              " OverallResult=\"Success\">\n"
              "  <Terminal TerminalID=\"\"/>\n"
              "  <Tender>\n"
              "    <Authorisation AcquirerID=\"\" TimeStamp=\"\" ResponseCode=\"\"/>\n"
              "  </Tender>\n"
              "  <OriginalHeader RequestType=\"\" WorkstationID=\"POS1\" RequestID=\"17\" OverallResult=\"Success\"/>\n"
              "</ServiceResponse>\n");
}

TEST_F(Last_Transaction, EveryOptionalAttributeUnderXmlOptZero) {
    Approved_Payment();
    // With zero here, optional attributes without a value are written empty, such as PaymentToken
    // and POPID, which the golden documents above leave out. The currency switch at zero drops the
    // Currency attribute although the area holds CZK.
    xml_opt = 0;
    currency = 0;
    aid_parameter = true;
    transaction_id = true;
    Opi_Response.PaymentAmount = "10.00";
    // The element's text is the sum of payment and cash back, 10.00 + 2.50 = 12.50, while each
    // attribute keeps its own amount.
    Opi_Response.CashBackAmount = "2.50";
    Opi_Response.TransactionID = "TX9";
    const std::string doc = Write("Success");
    EXPECT_NE(doc.find("<TotalAmount PaymentAmount=\"10.00\" CashBackAmount=\"2.50\">12.50</TotalAmount>"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find("<Authorisation AcquirerID=\"ACQ1\" CardPAN=\"************1111\" PaymentToken=\"\""
                       " ExpiryDate=\"\" TimeStamp=\"2026-12-16T09:30:00\" ApprovalCode=\"A&amp;1\""
                       " CardCircuit=\"VISA\" AIDParameter=\"\" TransactionID=\"TX9\" ResponseCode=\"0\"/>"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find("<OriginalHeader RequestType=\"CardPayment\" ApplicationSender=\"\" WorkstationID=\"POS1\""
                       " POPID=\"\" RequestID=\"17\" ReferenceNumber=\"\" OverallResult=\"Success\"/>"),
              std::string::npos)
        << doc;
}

TEST_F(Last_Transaction, EmptyResultBecomesFailure) {
    Approved_Payment();
    EXPECT_NE(Write("").find("OverallResult=\"Failure\">\n</CardServiceResponse>"), std::string::npos) << out;
    // The replacement is stored in the response area too, so code that reads the result after the
    // write sees the same value as the POS.
    EXPECT_TRUE(Opi_Response.OverallResult == "Failure");
}

TEST_F(Last_Transaction, ADocumentThatDoesNotFitIsRefused) {
    Approved_Payment();
    const int full = Opi_Write_Last_Transaction(&Opi_Message, out, "Success");
    ASSERT_GT(full, 0);
    Reset_All();
    // The second round must start from the same state as the first, or the length in full would no
    // longer be the exact size of the document.
    SetUp();
    Approved_Payment();
    Log_Capture log;
    // The filler makes a stray write visible. With a limit of full bytes, out[full] is the first
    // byte outside it and must still be Z after the refusal.
    memset(out, 'Z', sizeof out);
    // One byte short of the document and its terminator.
    EXPECT_EQ(Opi_Write_Last_Transaction(&Opi_Message, out, "Success", static_cast<size_t>(full)), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(out[full], 'Z');
    EXPECT_NE(log.Text().find("CardServiceResponse DOES NOT FIT IN"), std::string::npos) << log.Text();
    // Exactly the room it needs.
    EXPECT_EQ(Opi_Write_Last_Transaction(&Opi_Message, out, "Success", static_cast<size_t>(full) + 1), full);
}

// ---- The last-message query ----

using Bytes = std::string;

Bytes Frame_Of(uint8_t type, const std::string& data) { return Frame_Bytes_Of(type, data); }

const Bytes& Ack_Frame = Ack_Frame_Bytes;

// The terminal on the master side of a pseudo-terminal; the program's port
// is the slave, registered as Eft_Com and used as Eft_Link.
class Last_Message : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Is_Legacy) GTEST_SKIP() << "the legacy program's last-message query";
        Reset_All();
        timeout_resp = 200;
        timeout_rw_com = 100;
        ASSERT_TRUE(Attach_Terminal_Port(pty));
    }
    // Closing goes by Eft_Com, not Eft_Link, so the port is also closed after the test that sets
    // Eft_Link to zero. The pty member is destroyed only after this has run.
    void TearDown() override {
        if (Eft_Com > 0) Channel_Close(&Eft_Com);
        Reset_All();
    }
    Pty_Pair pty;
};

// The query is two fields, each opened by an escape byte: the code XsL and the w field. The second
// is sent only while zanther_id is not zero, as a test below shows.
const std::string Query = "\x1BXsL\x1Bw134123";

TEST_F(Last_Message, AnswerIsReadAndAcknowledged) {
    // The literal is split before A because A is a hex digit and would otherwise be read as part
    // of the \x1B escape.
    const std::string answer = "\x1BXsL\x1Br0\x1B" "A1250";
    // The terminal's replies are queued on the line before the query is sent. The whole exchange
    // then runs in one thread, and the order of the frames in this string is the order in which
    // the program reads them.
    pty.Send(Ack_Frame + Frame_Of(DRAVIK_TRN_RES, answer));
    Log_Capture log;
    EXPECT_EQ(GetLastMessage(), DRAVIK_TRN_RES);
    // The terminal side must have received exactly the query and then one acknowledgement, with
    // nothing repeated.
    EXPECT_EQ(pty.Receive(100), Frame_Of(DRAVIK_TRN_REQ, Query) + Ack_Frame);
    EXPECT_FALSE(Pending_Frame_Waiting());
    const std::string text = log.Text();
    EXPECT_NE(text.find(" <- EFT GetLastMessage\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" -> EFT LastMessage TRN_RES r:0\n"), std::string::npos) << text;
}

TEST_F(Last_Message, AnAnswerBeforeTheAckIsTakenFromTheSlot) {
    // The terminal answers at once without an ACK: the sender keeps the
    // answer, and the query still reads and acknowledges it.
    pty.Send(Frame_Of(DRAVIK_TRN_RES, "\x1BXsL\x1Br0"));
    EXPECT_EQ(GetLastMessage(), DRAVIK_TRN_RES);
    EXPECT_EQ(pty.Receive(100), Frame_Of(DRAVIK_TRN_REQ, Query) + Ack_Frame);
    EXPECT_FALSE(Pending_Frame_Waiting());
}

TEST_F(Last_Message, AHostRequestBeforeTheAnswerStaysHeldForTheRelay) {
    // A host request that crossed the query is not its answer: the answer is
    // read and acknowledged, and the request waits for the main loop.
    const Bytes request = Frame_Of(DRAVIK_SRV_REQ, "\x1BHq");
    // The host request comes first on the line, so it is met while the program is still waiting
    // for its own answer.
    pty.Send(request + Frame_Of(DRAVIK_TRN_RES, "\x1BXsL\x1Br0"));
    EXPECT_EQ(GetLastMessage(), DRAVIK_TRN_RES);
    EXPECT_EQ(pty.Receive(100), Frame_Of(DRAVIK_TRN_REQ, Query) + Ack_Frame);
    static Dravik_Msg held;
    int* var = nullptr;
    ASSERT_TRUE(Pending_Frame_Take(&held, &var));
    EXPECT_EQ(var, &Eft_Link);
    // The kept copy is compared with the frame less its first and last byte: raw begins at the
    // frame's second byte. The same comparison is used for the kept frames further down.
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(held.raw), request.size() - 2), request.substr(1, request.size() - 2));
    EXPECT_FALSE(Pending_Frame_Waiting());
}

TEST_F(Last_Message, WithoutTheProgramIdTheQueryIsTheCodeAlone) {
    zanther_id = 0;
    // The result field is 3 here and the frame is still taken as the answer, so it is the code XsL
    // that identifies it, not a result of zero.
    pty.Send(Ack_Frame + Frame_Of(DRAVIK_TRN_RES, "\x1BXsL\x1Br3"));
    EXPECT_EQ(GetLastMessage(), DRAVIK_TRN_RES);
    EXPECT_EQ(pty.Receive(100), Frame_Of(DRAVIK_TRN_REQ, "\x1BXsL") + Ack_Frame);
}

TEST_F(Last_Message, AFrameArrivingInsteadWaitsInTheSlot) {
    // The first case has the same message type as a real answer and differs only in its code, X00
    // instead of XsL. Checking the type alone would swallow that payment result.
    const struct {
        uint8_t type;
        const char* data;
        const char* line;
    } cases[] = {
        // The result of another transaction: it must reach the POS.
        {DRAVIK_TRN_RES, "\x1BX00\x1Br5\x1BS000042", " -> EFT LastMessage TRN_RES r:5 - KEPT\n"},
        {DRAVIK_EVENT_REQ, "\x1B" "eL\x1BLPracuji", " -> EFT LastMessage EVENT_REQ - KEPT\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const Bytes frame = Frame_Of(c.type, c.data);
        pty.Send(Ack_Frame + frame);
        // A new capture for each case keeps the line logged by the previous one from satisfying
        // the check.
        Log_Capture log;
        EXPECT_EQ(GetLastMessage(), 0);
        // Sent: the query only; the kept frame is not acknowledged here.
        EXPECT_EQ(pty.Receive(100), Frame_Of(DRAVIK_TRN_REQ, Query));
        EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
        static Dravik_Msg kept;
        int* var = nullptr;
        // Taking the frame also empties the slot, so the next case starts with nothing held.
        ASSERT_TRUE(Pending_Frame_Take(&kept, &var));
        EXPECT_EQ(var, &Eft_Link);
        EXPECT_EQ(Bytes(reinterpret_cast<const char*>(kept.raw), frame.size() - 2), frame.substr(1, frame.size() - 2));
    }
}

TEST_F(Last_Message, NoAnswerGivesTheReadersResultAndNoAck) {
    pty.Send(Ack_Frame);
    Log_Capture log;
    // An acknowledged query without an answer returns zero, the same value as when another frame
    // was kept. Callers can tell the two apart by the pending slot, which is empty here.
    EXPECT_EQ(GetLastMessage(), 0);
    EXPECT_EQ(pty.Receive(100), Frame_Of(DRAVIK_TRN_REQ, Query));
    EXPECT_NE(log.Text().find(" -> EFT LastMessage\n"), std::string::npos) << log.Text();
    EXPECT_FALSE(Pending_Frame_Waiting());
}

TEST_F(Last_Message, DisconnectedTerminalGetsNothing) {
    // Only the link variable is cleared. The port itself stays open, so a query sent by mistake
    // would still reach the pty and be seen by the receive below.
    Eft_Link = 0;
    Log_Capture log;
    EXPECT_EQ(GetLastMessage(), 0);
    EXPECT_EQ(pty.Receive(50), "");
    const std::string text = log.Text();
    EXPECT_NE(text.find(" <- EFT GetLastMessage\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" -- EFT DISCONNECTED\n"), std::string::npos) << text;
}

}  // namespace
