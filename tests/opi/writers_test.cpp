// The OPI answers: golden documents under a fixed clock, the shape settings,
// the completion of Opi_Response, escaping, the bounded buffer and the
// fall-back to the short answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "opi/answer_state.h"
#include "legacy/variant.h"
#include "opi/opi_message.h"
#include "opi/writers.h"
#include "shell/settings.h"
#include "tests/opi/xml_check.h"
#include "tests/support/test_support.h"

namespace {

// The writers read and complete global records (Opi_Request, Opi_Response, Opi_Message) and global
// settings. A test fills these, calls Full() or Short(), and then compares the returned text or
// the fields the writer filled in. Values survive from one call to the next within a test, so
// loops that need a clean start call Reset_All themselves.
class Writers : public ::testing::Test {
protected:
    void SetUp() override {
        Reset_All();
        // This moment is the 2026-12-16T09:38:23 in the expected documents, so changing it here
        // breaks the golden texts.
        clock.Set_Local(2026, 12, 16, 9, 38, 23);
        // Style 1 puts each element on its own line and indents by two spaces per level, as the
        // golden texts show. Tests that call Reset_All again also choose their style again.
        Use_Xml_Delim(1);
        Pos_Log_Brief = false;
    }
    void TearDown() override { Reset_All(); }

    // A payment request as the parser leaves it.
    static void Payment_Request() {
        // The root name is kept in two places, and both get the request's name. The writer later
        // overwrites Opi_Message.RootName with the name of the response root.
        Request_Root_Name = "CardServiceRequest";
        Opi_Message.RootName = "CardServiceRequest";
        Opi_Request.RequestType = "CardPayment";
        Opi_Request.WorkstationID = "POS1";
        Opi_Request.RequestID = "17";
        Opi_Request.ReferenceNumber = "R1";
        Opi_Request.TotalAmount = "12.50";
        Opi_Request.Currency = "CZK";
    }

    std::string Full() {
        // The returned length goes into the well-formedness check together with the text, so every
        // test that uses this helper also proves its document can be parsed. The return converts
        // the buffer into a new string, so a later call may overwrite out without changing
        // documents already fetched.
        const int n = Opi_Write_Response(&Opi_Message, out);
        EXPECT_WELL_FORMED(out, n);
        return out;
    }
    std::string Short(const char* result) {
        // The result is stored in the response as well as passed to the writer, so the record and
        // the argument agree.
        Opi_Response.OverallResult = result;
        const int n = Opi_Write_Short_Response(out, result);
        EXPECT_WELL_FORMED(out, n);
        return out;
    }

    Fake_Clock clock;
    char out[Opi_Out_Size];
};

TEST_F(Writers, DeclarationAndHeaderPieces) {
    char buf[64];
    Xml_Builder b;
    Xml_Start(&b, buf, sizeof buf);
    // The 38 characters of the declaration are the offset other tests use to find where the root
    // element begins.
    EXPECT_EQ(Xml_Write_Declaration(&b), 38);
    EXPECT_STREQ(buf, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    // The declaration alone does not fit ten bytes: nothing is left cut.
    Xml_Start(&b, buf, 10);
    Xml_Write_Declaration(&b);
    // Xml_Finish is where an overflow shows: it returns -1, and the buffer then holds an empty
    // string instead of the first nine characters of the declaration.
    EXPECT_EQ(Xml_Finish(&b), -1);
    EXPECT_STREQ(buf, "");
}

TEST_F(Writers, GoldenPaymentAnswer) {
    Payment_Request();
    // No OverallResult is set here. The writer derives "Success" from code 0 and stores it in the
    // response, which the checks after the document confirm.
    Opi_Response.ResponseCode = "0";
    Opi_Response.TerminalID = "T100";
    Opi_Response.STAN = "42";
    Opi_Response.PaymentAmount = "12.50";
    Opi_Response.TotalAmount = "12.50";
    Opi_Response.ApprovalCode = "A1B2";
    Opi_Response.CardCircuit = "VISA";
    Opi_Response.CardPAN = "411111******1111";
    // The std::string in the middle turns the pluses into string concatenation; two bare literals
    // could not be added. The legacy text has no ReferenceNumber here, although the request
    // carries R1.
    EXPECT_EQ(Full(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<CardServiceResponse RequestType=\"CardPayment\" WorkstationID=\"POS1\" RequestID=\"17\"" +
                  std::string(Is_Legacy ? "" : " ReferenceNumber=\"R1\"") +
                  " OverallResult=\"Success\">\n"
                  "  <Terminal TerminalID=\"T100\" STAN=\"42\"/>\n"
              "  <Tender>\n"
              "    <TotalAmount PaymentAmount=\"12.50\" Currency=\"CZK\">12.50</TotalAmount>\n"
              "    <Authorisation CardPAN=\"411111******1111\" TimeStamp=\"2026-12-16T09:38:23\""
              " ApprovalCode=\"A1B2\" CardCircuit=\"VISA\" ResponseCode=\"0\"/>\n"
              "  </Tender>\n"
              "</CardServiceResponse>\n");
    EXPECT_STREQ(Opi_Message.RootName.c_str(), "CardServiceResponse");
    // What the writer took from the request stays in the response.
    EXPECT_STREQ(Opi_Response.RequestType.c_str(), "CardPayment");
    EXPECT_STREQ(Opi_Response.WorkstationID.c_str(), "POS1");
    EXPECT_STREQ(Opi_Response.RequestID.c_str(), "17");
    EXPECT_STREQ(Opi_Response.ReferenceNumber.c_str(), Is_Legacy ? "" : "R1");
    EXPECT_STREQ(Opi_Response.OverallResult.c_str(), "Success");
    EXPECT_STREQ(Opi_Response.Currency.c_str(), "CZK");
    // The response had no time before the call; the writer took it from the clock and kept it in
    // the record.
    EXPECT_STREQ(Opi_Response.TimeStamp.c_str(), "2026-12-16T09:38:23");
}

TEST_F(Writers, GoldenDefaultAnswerWithOnlyAResponseCode) {
    Payment_Request();
    // Without these two values their attributes vanish from the document. As the response holds no
    // amounts either, the payment is written as 0.00 and the 12.50 asked for moves to
    // OriginalAmount. TerminalID is written even when empty, unlike STAN.
    Opi_Request.ReferenceNumber.clear();
    Opi_Request.Currency.clear();
    Opi_Response.ResponseCode = "0";
    EXPECT_EQ(Full(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<CardServiceResponse RequestType=\"CardPayment\" WorkstationID=\"POS1\" RequestID=\"17\""
              " OverallResult=\"Success\">\n"
              "  <Terminal TerminalID=\"\"/>\n"
              "  <Tender>\n"
              "    <TotalAmount OriginalAmount=\"12.50\" PaymentAmount=\"0.00\">0.00</TotalAmount>\n"
              "    <Authorisation TimeStamp=\"2026-12-16T09:38:23\" ResponseCode=\"0\"/>\n"
              "  </Tender>\n"
              "</CardServiceResponse>\n");
}

TEST_F(Writers, GoldenFailureAnswer) {
    Payment_Request();
    Opi_Response.ResponseCode = "-100";
    // This text holds characters that XML reserves, so the expected attribute shows each of them
    // as an entity. The legacy variant leaves the comment out here.
    Opi_Response.ResponseComment = "Terminal <offline> & \"lost\"";
    Opi_Response.OriginalRequestType = "CardPayment";
    Opi_Response.OriginalRequestID = "16";
    Opi_Response.OriginalResponseCode = "0";
    Opi_Response.OriginalOverallResult = "Success";
    // The OriginalHeader takes its WorkstationID from the last response, not from the current
    // request. The different names POS0 and POS1 make a mix-up visible.
    Last_Response.WorkstationID = "POS0";
    const std::string doc = Full();
    const std::string header = Is_Legacy ? "  <OriginalHeader RequestType=\"CardPayment\" WorkstationID=\"POS0\""
                                           " RequestID=\"16\" OverallResult=\"Success\"/>\n"
                                         : "  <OriginalHeader RequestType=\"CardPayment\" WorkstationID=\"POS0\""
                                           " RequestID=\"16\" ResponseCode=\"0\" OverallResult=\"Success\"/>\n";
    const std::string comment =
        Is_Legacy ? "" : " ResponseComment=\"Terminal &lt;offline&gt; &amp; &quot;lost&quot;\"";
    const std::string amount = Is_Legacy
                                   ? "    <TotalAmount OriginalAmount=\"12.50\" PaymentAmount=\"0.00\""
                                     " Currency=\"CZK\">0.00</TotalAmount>\n"
                                   : "    <TotalAmount OriginalAmount=\"12.50\" PaymentAmount=\"0.00\""
                                     " Currency=\"CZK\">0.00</TotalAmount>\n";
    EXPECT_EQ(doc, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<CardServiceResponse RequestType=\"CardPayment\" WorkstationID=\"POS1\" RequestID=\"17\"" +
                       std::string(Is_Legacy ? "" : " ReferenceNumber=\"R1\"") +
                       " OverallResult=\"Failure\">\n"
                       "  <Terminal TerminalID=\"\"/>\n"
                       "  <Tender>\n" +
                       amount + "    <Authorisation TimeStamp=\"2026-12-16T09:38:23\" ResponseCode=\"-100\"" +
                       comment +
                       "/>\n"
                       "  </Tender>\n" +
                       header + "</CardServiceResponse>\n");
}

TEST_F(Writers, GoldenServiceResponse) {
    // Only Request_Root_Name is set, not Opi_Message.RootName, and the full answer still gets the
    // ServiceResponse root. No amount is given anywhere, and the Tender holds nothing but the
    // Authorisation.
    Request_Root_Name = "ServiceRequest";
    Opi_Request.RequestType = "Reconciliation";
    Opi_Request.WorkstationID = "POS1";
    Opi_Request.RequestID = "5";
    Opi_Request.ApplicationSender = "Shop";
    Opi_Response.ResponseCode = "0";
    Opi_Response.TerminalID = "T100";
    Opi_Response.TerminalBatch = "12";
    Opi_Response.RRN = "998877";
    Opi_Response.GlobalReconciliationID = "G-1";
    const std::string doc = Full();
    // RRN is an attribute while the reconciliation number is a child element. PrivateData
    // therefore closes itself in the legacy text but has a separate end tag in the other.
    const std::string private_data = Is_Legacy ? "  <PrivateData RRN=\"998877\"/>\n"
                                               : "  <PrivateData RRN=\"998877\">\n"
                                                 "    <GlobalReconciliationID>G-1</GlobalReconciliationID>\n"
                                                 "  </PrivateData>\n";
    EXPECT_EQ(doc, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<ServiceResponse RequestType=\"Reconciliation\" ApplicationSender=\"Shop\" WorkstationID=\"POS1\""
                   " RequestID=\"5\" OverallResult=\"Success\">\n"
                   "  <Terminal TerminalID=\"T100\" TerminalBatch=\"12\"/>\n"
                   "  <Tender>\n"
                   "    <Authorisation TimeStamp=\"2026-12-16T09:38:23\" ResponseCode=\"0\"/>\n"
                   "  </Tender>\n" +
                       private_data + "</ServiceResponse>\n");
    EXPECT_STREQ(Opi_Message.RootName.c_str(), "ServiceResponse");
}

TEST_F(Writers, GoldenShortAnswer) {
    Payment_Request();
    // A type already in the response wins over the request's CardPayment. The root remains
    // CardServiceResponse, because the short answer follows Opi_Message.RootName; the full answer
    // would turn an AbortRequest into a ServiceResponse, as RootChoice shows.
    Opi_Response.RequestType = "AbortRequest";
    Opi_Response.TerminalID = "T100";
    Opi_Response.ResponseComment = "aborted";
    // With this setting on, both variants write the comment. The failure test leaves the setting
    // alone and expects no comment from the legacy program.
    response_comment = true;
    EXPECT_EQ(Short("Aborted"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<CardServiceResponse RequestType=\"AbortRequest\" WorkstationID=\"POS1\" RequestID=\"17\"" +
                  std::string(Is_Legacy ? "" : " ReferenceNumber=\"R1\"") +
                  " OverallResult=\"Aborted\">\n"
                  "  <Terminal TerminalID=\"T100\"/>\n"
                  "  <Tender>\n"
                  "    <Authorisation TimeStamp=\"2026-12-16T09:38:23\" ResponseCode=\"-1\""
                  " ResponseComment=\"aborted\"/>\n"
                  "  </Tender>\n"
                  "</CardServiceResponse>\n");
    // The short writer also records its result as the original one. The ResponseCode of -1 in the
    // text appears because the response had no code.
    EXPECT_STREQ(Opi_Response.OriginalOverallResult.c_str(), "Aborted");
}

TEST_F(Writers, ShortAnswerRootAndEndOfDocument) {
    Opi_Message.RootName = "ServiceRequest";
    Use_Xml_Delim(6);  // no indentation, but still the closing newline
    const std::string doc = Short("Failure");
    // Position 38 means that the root follows the declaration directly, without a line break.
    EXPECT_EQ(doc.find("<ServiceResponse "), 38u);
    // The end tag has 18 characters and the newline is the nineteenth. The full answer differs in
    // this style: XmlDelimTable expects it to end without a newline.
    EXPECT_EQ(doc.substr(doc.size() - 19), "</ServiceResponse>\n");
    Use_Xml_Delim(0);
    EXPECT_EQ(Short("Failure").back(), '>');
}

TEST_F(Writers, GoldenDiagnosisResultOnly) {
    Request_Root_Name = "ServiceRequest";
    Opi_Request.RequestType = "Diagnosis";
    Opi_Request.WorkstationID = "POS1";
    Opi_Request.RequestID = "9";
    // For the method Local the whole body is the DiagnosisResult. TerminalID is set on purpose, to
    // show that the Terminal element is left out all the same.
    Opi_Request.DiagnosisMethod = "Local";
    Opi_Response.OverallResult = "Success";
    Opi_Response.TerminalID = "T100";
    EXPECT_EQ(Full(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<ServiceResponse RequestType=\"Diagnosis\" WorkstationID=\"POS1\" RequestID=\"9\""
              " OverallResult=\"Success\">\n"
              "  <DiagnosisResult>Success</DiagnosisResult>\n"
              "</ServiceResponse>\n");
    // Any other method: the full answer, then the DiagnosisResult.
    Opi_Request.DiagnosisMethod = "Online";
    // The response still holds what the first call left in it; only the method has changed. The
    // second search string runs from the end of Tender to the root's end tag, which fixes the
    // DiagnosisResult as the last element.
    const std::string doc = Full();
    EXPECT_NE(doc.find("<Terminal TerminalID=\"T100\"/>"), std::string::npos);
    EXPECT_NE(doc.find("  </Tender>\n  <DiagnosisResult>Success</DiagnosisResult>\n</ServiceResponse>"),
              std::string::npos);
}

TEST_F(Writers, OverallResultFromResponseCode) {
    // The code is read as a leading number, and 0 to 10 count as success: "7abc" is 7 and
    // succeeds, 11 and -1 fail. Text without a leading number must fail too. A plain atoi would
    // turn "" and "x5" into 0 and report a payment as successful.
    const struct {
        const char* code;
        const char* result;
    } cases[] = {{"0", "Success"}, {"10", "Success"}, {"11", "Failure"}, {"-1", "Failure"},
                 {"", "Failure"},  {"x5", "Failure"}, {"7abc", "Success"}};
    for (const auto& c : cases) {
        // The reset is needed in each round, because the writer stores OverallResult and a stored
        // result is not replaced. Without it the first "Success" would stick for the codes that
        // must fail.
        Reset_All();
        Use_Xml_Delim(1);
        Payment_Request();
        Opi_Response.ResponseCode = c.code;
        Full();
        EXPECT_STREQ(Opi_Response.OverallResult.c_str(), c.result) << c.code;
    }
    // A set OverallResult is never replaced.
    Opi_Response.OverallResult = "Busy";
    // Code 0 would give "Success" by itself, so finding "Busy" proves that the preset value was
    // kept.
    Opi_Response.ResponseCode = "0";
    EXPECT_NE(Full().find("OverallResult=\"Busy\""), std::string::npos);
}

TEST_F(Writers, RootChoice) {
    // The response type decides first: CardPayment gives a card root even for a ServiceRequest.
    // Only with an empty type does the request's root count, and with neither the answer is a
    // CardServiceResponse.
    const struct {
        const char* response_type;
        const char* request_root;
        const char* root;
    } cases[] = {
        {"AbortRequest", "CardServiceRequest", "ServiceResponse"},  // "Abort" wins over the table's class
        {"CardPayment", "ServiceRequest", "CardServiceResponse"},
        {"Reconciliation", "CardServiceRequest", "ServiceResponse"},
        {"", "ServiceRequest", "ServiceResponse"},
        {"", "CardServiceRequest", "CardServiceResponse"},
        {"", "", "CardServiceResponse"},
    };
    for (const auto& c : cases) {
        Reset_All();
        Use_Xml_Delim(1);
        Opi_Response.RequestType = c.response_type;
        Request_Root_Name = c.request_root;
        const std::string doc = Full();
        // In style 1 the line break stands at offset 38, right behind the declaration. The
        // trailing blank in the search text makes sure that the whole element name matches.
        EXPECT_EQ(doc.find(std::string("\n<") + c.root + " "), 38u) << c.response_type << " " << c.request_root;
        EXPECT_STREQ(Opi_Message.RootName.c_str(), c.root);
    }
}

// The root element's start tag of the written answer.
std::string Root_Tag(const std::string& doc) {
    // The search starts behind the declaration, which has a '<' of its own. Taking the first '>'
    // as the end of the tag works because the writer escapes that character inside attribute
    // values as "&gt;".
    const size_t start = doc.find('<', 38);
    return doc.substr(start, doc.find('>', start) - start + 1);
}

TEST_F(Writers, XmlOptTable) {
    // Setting 0 writes optional attributes even when empty, and 1 drops the empty ones. Setting 2
    // equals 1 in these texts except that an empty ApplicationSender stays in the root.
    const struct {
        int xml_opt;
        const char* root;
        const char* terminal;
    } zanther[] = {
        {0,
         "<CardServiceResponse RequestType=\"CardPayment\" ApplicationSender=\"\" WorkstationID=\"POS1\" POPID=\"\""
         " RequestID=\"17\" ReferenceNumber=\"R1\" OverallResult=\"Success\">",
         "<Terminal TerminalID=\"\" TerminalBatch=\"\" STAN=\"\" ApplicationID=\"\"/>"},
        {1,
         "<CardServiceResponse RequestType=\"CardPayment\" WorkstationID=\"POS1\" RequestID=\"17\""
         " ReferenceNumber=\"R1\" OverallResult=\"Success\">",
         "<Terminal TerminalID=\"\"/>"},
        {2,
         "<CardServiceResponse RequestType=\"CardPayment\" ApplicationSender=\"\" WorkstationID=\"POS1\""
         " RequestID=\"17\" ReferenceNumber=\"R1\" OverallResult=\"Success\">",
         "<Terminal TerminalID=\"\"/>"},
    };
    for (const auto& c : zanther) {
        Reset_All();
        Use_Xml_Delim(1);
        Payment_Request();
        // The table expects ReferenceNumber="R1" in every row. The legacy program leaves that
        // attribute out unless this setting is on, so it has to be set again after each reset.
        if constexpr (Is_Legacy) reference_number = 1;
        xml_opt = c.xml_opt;
        Opi_Response.ResponseCode = "0";
        const std::string doc = Full();
        EXPECT_EQ(Root_Tag(doc), c.root) << c.xml_opt;
        EXPECT_NE(doc.find(c.terminal), std::string::npos) << c.xml_opt << doc;
        if (c.xml_opt == 0) {
            // Every optional attribute of the Authorisation, empty ones too.
            EXPECT_NE(doc.find(" StartDate=\"\""), std::string::npos);
            EXPECT_NE(doc.find(" AcquirerBatch=\"\""), std::string::npos);
            EXPECT_NE(doc.find(" AuthorisationType=\"\""), std::string::npos);
            // An amount that was not given shows as 0.00, not as an empty attribute.
            EXPECT_NE(doc.find(" CashBackAmount=\"0.00\""), std::string::npos);
        } else {
            // The search for empty attributes begins at the Tender, since the elements before it
            // may contain them: TerminalID="" in both settings and ApplicationSender="" in setting
            // 2.
            EXPECT_EQ(doc.find("=\"\"", doc.find("<Tender>")), std::string::npos) << doc;
        }
    }
}

TEST_F(Writers, XmlDelimTable) {
    // The index is the delimiter style. Styles 3, 4 and 5 look the same here because they do not
    // indent the first level below the root, and this short document goes no deeper. The payment
    // answer further down tells them apart.
    const char* const expected[7] = {
        // 0: one line
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ServiceResponse RequestType=\"Diagnosis\" WorkstationID=\"W\""
        " RequestID=\"\" OverallResult=\"Success\"><DiagnosisResult>Success</DiagnosisResult></ServiceResponse>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ServiceResponse RequestType=\"Diagnosis\" WorkstationID=\"W\""
        " RequestID=\"\" OverallResult=\"Success\">\n  <DiagnosisResult>Success</DiagnosisResult>\n"
        "</ServiceResponse>\n",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ServiceResponse RequestType=\"Diagnosis\" WorkstationID=\"W\""
        " RequestID=\"\" OverallResult=\"Success\">\n\t<DiagnosisResult>Success</DiagnosisResult>\n"
        "</ServiceResponse>\n",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ServiceResponse RequestType=\"Diagnosis\" WorkstationID=\"W\""
        " RequestID=\"\" OverallResult=\"Success\">\n<DiagnosisResult>Success</DiagnosisResult>\n"
        "</ServiceResponse>\n",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ServiceResponse RequestType=\"Diagnosis\" WorkstationID=\"W\""
        " RequestID=\"\" OverallResult=\"Success\">\n<DiagnosisResult>Success</DiagnosisResult>\n"
        "</ServiceResponse>\n",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ServiceResponse RequestType=\"Diagnosis\" WorkstationID=\"W\""
        " RequestID=\"\" OverallResult=\"Success\">\n<DiagnosisResult>Success</DiagnosisResult>\n"
        "</ServiceResponse>\n",
        // 6: like 0
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ServiceResponse RequestType=\"Diagnosis\" WorkstationID=\"W\""
        " RequestID=\"\" OverallResult=\"Success\"><DiagnosisResult>Success</DiagnosisResult></ServiceResponse>",
    };
    for (int delim = 0; delim <= 6; ++delim) {
        Reset_All();
        Use_Xml_Delim(delim);
        Request_Root_Name = "ServiceRequest";
        Opi_Request.RequestType = "Diagnosis";
        Opi_Request.WorkstationID = "W";
        Opi_Request.DiagnosisMethod = "Local";
        Opi_Response.OverallResult = "Success";
        EXPECT_EQ(Full(), expected[delim]) << delim;
    }
    // Level 2 and 3 texts of the styles, seen in a payment answer.
    const char* const tender_child[6] = {"", "\n    <TotalAmount", "\n\t\t<TotalAmount", "\n\t\t<TotalAmount",
                                         "\n\t<TotalAmount", "\n<TotalAmount"};
    // The loop starts at 1 because style 0 has no line break to look for; its entry in the list is
    // an empty filler.
    for (int delim = 1; delim <= 5; ++delim) {
        Reset_All();
        Use_Xml_Delim(delim);
        Payment_Request();
        Opi_Response.ResponseCode = "0";
        // Each search text begins with the newline, so the indentation must match exactly: the two
        // tabs of style 3 do not satisfy the one tab expected for style 4.
        EXPECT_NE(Full().find(tender_child[delim]), std::string::npos) << delim;
    }
}

TEST_F(Writers, RequestIdTable) {
    // The request always carries 17, so the number in the document shows its source. Setting 0
    // writes the attribute empty. Setting 1 prefers the response's 99 and falls back to 17.
    // Setting 3 writes the request's 17 in spite of the 99, but writes nothing in the legacy
    // variant. Settings 4 and -1 leave the attribute out.
    const struct {
        int request_id;
        const char* response_value;
        const char* zanther;  // the attribute, or "" for none
        const char* legacy;
    } cases[] = {
        {0, "99", " RequestID=\"\"", " RequestID=\"\""},
        {1, "", " RequestID=\"17\"", " RequestID=\"17\""},
        {1, "99", " RequestID=\"99\"", " RequestID=\"99\""},
        {2, "", " RequestID=\"17\"", " RequestID=\"17\""},
        {3, "99", " RequestID=\"17\"", ""},
        {4, "99", "", ""},
        {-1, "99", "", ""},
    };
    for (const auto& c : cases) {
        Reset_All();
        Use_Xml_Delim(1);
        Payment_Request();
        request_id = c.request_id;
        Opi_Response.RequestID = c.response_value;
        // Only the root's start tag is searched, so text elsewhere in the document cannot affect
        // the outcome.
        const std::string tag = Root_Tag(Full());
        const std::string want = Is_Legacy ? c.legacy : c.zanther;
        // Absence needs its own branch: an empty search text is found in any string, so the other
        // check would pass whatever the writer did.
        if (want.empty())
            EXPECT_EQ(tag.find("RequestID"), std::string::npos) << c.request_id;
        else
            EXPECT_NE(tag.find(want), std::string::npos) << c.request_id << tag;
    }
}

TEST_F(Writers, ReferenceNumberCounterWraps) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program numbers no answers";
    // With this value the writer numbers answers itself. The counter runs from 1 to 9999 and then
    // starts at 1 again, never giving 0.
    reference_number = 2;
    std::vector<std::string> numbers;
    for (int i = 0; i < 10001; ++i) {
        // The writer leaves the number it used in the response. Both records are emptied so that
        // each round has to draw a new one.
        Opi_Response.ReferenceNumber.clear();
        Opi_Request.ReferenceNumber.clear();
        Xml_Builder b;
        Xml_Start(&b, out, sizeof out);
        // Writing just the header attributes is enough to draw a number and keeps ten thousand
        // rounds short.
        Xml_Write_Header_Attrs(&b, 0);
        ASSERT_GE(Xml_Finish(&b), 0);
        // The kept rounds are 0 and 1, then 9998 to 10000. Round i draws number i + 1 up to 9999,
        // so the last three give 9999, 1 and 2, which shows both sides of the wrap.
        if (i < 2 || i >= 9998) numbers.push_back(Opi_Response.ReferenceNumber.c_str());
    }
    EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "9999", "1", "2"}));
    // With bit 1 as well a request value wins and the counter stays.
    reference_number = 3;
    Payment_Request();
    Opi_Response.ReferenceNumber.clear();
    EXPECT_NE(Root_Tag(Full()).find(" ReferenceNumber=\"R1\""), std::string::npos);
    // The counter holds the next number to give out. The loop ended by using 2, and the answer
    // with R1 took none, so it still stands at 3.
    EXPECT_EQ(Opi_Reference_Counter, 3u);
    Opi_Request.ReferenceNumber.clear();
    // R1 was copied into the response by the call above. It has to go from there as well as from
    // the request before the counter is used.
    Opi_Response.ReferenceNumber.clear();
    EXPECT_NE(Root_Tag(Full()).find(" ReferenceNumber=\"3\""), std::string::npos);
}

TEST_F(Writers, LegacyReferenceNumberWrittenAlsoEmpty) {
    if constexpr (!Is_Legacy) GTEST_SKIP() << "legacy rule";
    // In the legacy variant this value makes the attribute appear even without a number to put in
    // it, whereas 0 drops it altogether. No counter steps in.
    reference_number = 2;
    Payment_Request();
    Opi_Request.ReferenceNumber.clear();
    EXPECT_NE(Root_Tag(Full()).find(" ReferenceNumber=\"\""), std::string::npos);
    reference_number = 0;
    EXPECT_EQ(Root_Tag(Full()).find("ReferenceNumber"), std::string::npos);
}

TEST_F(Writers, CurrencyTable) {
    // Setting 1 passes on the request's currency, and an empty one is written only when xml_opt is
    // 0. Setting 2 writes no attribute yet stores CZK in the response, whatever the request says.
    // Setting 0 neither writes nor stores one.
    const struct {
        int currency;
        int xml_opt;
        const char* request;
        const char* attribute;  // "" for none
        const char* stored;
    } cases[] = {
        {1, 1, "EUR", " Currency=\"EUR\"", "EUR"}, {1, 1, "", "", ""},
        {1, 0, "", " Currency=\"\"", ""},          {2, 1, "EUR", "", "CZK"},
        {0, 1, "EUR", "", ""},
    };
    for (const auto& c : cases) {
        Reset_All();
        Use_Xml_Delim(1);
        Payment_Request();
        currency = static_cast<int16_t>(c.currency);
        xml_opt = c.xml_opt;
        // This replaces the CZK from Payment_Request, so a stored CZK in the row for setting 2
        // cannot have come from the request.
        Opi_Request.Currency = c.request;
        Opi_Response.ResponseCode = "0";
        const std::string doc = Full();
        const size_t at = doc.find("<TotalAmount");
        ASSERT_NE(at, std::string::npos);
        // The piece ends before the first '>', which limits the check to the attributes of
        // TotalAmount.
        const std::string element = doc.substr(at, doc.find('>', at) - at);
        if (c.attribute[0] == '\0')
            EXPECT_EQ(element.find("Currency"), std::string::npos) << c.currency;
        else
            EXPECT_NE(element.find(c.attribute), std::string::npos) << c.currency << element;
        EXPECT_STREQ(Opi_Response.Currency.c_str(), c.stored) << c.currency;
    }
}

TEST_F(Writers, LegacyTotalWithCashBackNearTheLimit) {
    if constexpr (!Is_Legacy) GTEST_SKIP() << "legacy rule";
    // Payment plus cash-back beyond the 32-bit range is written as the sum,
    // never as a wrapped negative amount (which would also drop the text).
    Payment_Request();
    amount_with_casback = 1;
    Opi_Response.ResponseCode = "0";
    // This is 2147483647 in hundredths, the largest signed 32-bit value. Adding the 100 of the
    // cash-back gives 2147483747, which must appear as 21474837.47; in 32 bits it would wrap to
    // -2147483549.
    Opi_Response.PaymentAmount = "21474836.47";
    Opi_Response.CashBackAmount = "1.00";
    const std::string doc = Full();
    EXPECT_NE(doc.find(" CashBackAmount=\"1.00\" Currency=\"CZK\">21474837.47</TotalAmount>"), std::string::npos)
        << doc;
}

TEST_F(Writers, AgentAnswer) {
    Request_Root_Name = "ServiceRequest";
    Opi_Request.RequestType = "OnlineAgent";
    Opi_Request.WorkstationID = "POS1";
    Opi_Request.ServiceName = "TopUp";
    Opi_Request.OperatorName = "O2";
    Opi_Response.ResponseCode = "0";
    Opi_Response.Amount = "200.00";
    Opi_Response.SystemCode = "S1";
    // This old time is a decoy: the expected element shows the clock's time, so the writer does
    // not pass on a value already in the slot.
    Opi_Response.OperatorTimestamp = "2001-01-01T00:00:00";
    Opi_Response.ResponseComment = "ok & done";
    const std::string doc = Full();
    // Inside the Agent element the attribute is named Comment, not ResponseComment. The legacy
    // variant writes none here.
    const std::string comment = Is_Legacy ? "" : " Comment=\"ok &amp; done\"";
    EXPECT_NE(doc.find("  <Agent>\n"
                       "    <ServiceName>TopUp</ServiceName>\n"
                       "    <OperatorName>O2</OperatorName>\n"
                       "    <Amount>200.00</Amount>\n"
                       "    <Authorisation SystemCode=\"S1\" OperatorTimestamp=\"2026-12-16T09:38:23\""
                       " ResponseCode=\"0\"" +
                       comment +
                       "/>\n"
                       "  </Agent>\n"),
              std::string::npos)
        << doc;
    // The Agent element stands in place of the Tender and does not come in addition to it.
    EXPECT_EQ(doc.find("<Tender>"), std::string::npos);
}

TEST_F(Writers, CardValueTracks) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program writes tracks for CardSwipe only";
    Payment_Request();
    // Track2 and track2 are separate slots that differ only in the case of one letter. The first
    // is written as Ascii and the second as Byte. Renaming or merging them would lose one of the
    // two forms.
    Opi_Response.Track2 = "123=456";
    Opi_Response.track2 = "3B31";
    Opi_Response.Track1 = "B123^X";
    EXPECT_NE(Full().find("  <CardValue>\n"
                          "    <Track2><Ascii>123=456</Ascii></Track2>\n"
                          "    <Track2><Byte>3B31</Byte></Track2>\n"
                          "  </CardValue>\n"),
              std::string::npos);
    // With this switch the tracks become plain elements: Track1 now appears, and track2 no longer
    // does. The searched text spans the whole CardValue, so an extra track inside it would make
    // the check fail.
    vantor = true;
    EXPECT_NE(Full().find("  <CardValue>\n"
                          "    <Track1>B123^X</Track1>\n"
                          "    <Track2>123=456</Track2>\n"
                          "  </CardValue>\n"),
              std::string::npos);
}

TEST_F(Writers, SummaryLine) {
    Payment_Request();
    Opi_Response.ResponseCode = "0";
    Opi_Response.TerminalID = "T100";
    Opi_Response.STAN = "42";
    Opi_Response.PaymentAmount = "12.50";
    Opi_Response.TotalAmount = "12.50";
    Opi_Response.ApprovalCode = "A1";
    Pos_Log_Brief = true;
    // This number ends the log line as "(3)" in the newer variant. The legacy line has no such
    // ending and also lacks RequestID and Total.
    Pos_Main = 3;
    Log_Capture log;
    Full();
    const std::string text = log.Text();
    if constexpr (Is_Legacy)
        EXPECT_NE(text.find(" <- POS CardPayment Success Terminal=T100 STAN=42 Payment=12.50 AC=A1 RC=0\n"),
                  std::string::npos)
            << text;
    else
        EXPECT_NE(text.find(" POS <- CardPayment Success Terminal=T100 STAN=42 RequestID=17 Payment=12.50"
                            " Total=12.50 AC=A1 RC=0 (3)\n"),
                  std::string::npos)
            << text;
    Log_Capture quiet;
    Pos_Log_Brief = false;
    Full();
    // The comparison is with an empty text, so with the switch off a successful answer must log
    // nothing at all, not merely skip the summary.
    EXPECT_EQ(quiet.Text(), "");
}

TEST_F(Writers, ShortAnswerLogLine) {
    Payment_Request();
    Pos_Log_Brief = true;
    Log_Capture log;
    // No response code was set, so the line ends in #-1, the same default that the short answer
    // writes into the document.
    Short("Failure");
    EXPECT_NE(log.Text().find(Is_Legacy ? " <- POS CardPayment Failure, #-1\n" : " POS <- CardPayment Failure, #-1\n"),
              std::string::npos)
        << log.Text();
}

// ---- Escaping and bounds ----

TEST_F(Writers, EveryValueIsEscapedAndMadeValidUtf8) {
    Payment_Request();
    // All five characters that XML has predefined entities for are in this value.
    Opi_Request.WorkstationID = "a\"b'c<d>&e";
    // Valid UTF-8 passes; a lone Windows-1250 byte (0x8A Š) is read in the
    // code page; forbidden control bytes are dropped; U+FFFF is dropped.
    Opi_Response.ResponseComment = "\xC5\xBDluto \x8A\x01\x1F ok\xEF\xBF\xBF!";
    Opi_Response.ResponseCode = "0";
    // The tab has to be written as a character reference, since an XML parser turns a raw tab
    // inside an attribute value into a blank.
    Opi_Response.CardCircuit = "tab\there";
    response_comment = true;
    const std::string doc = Full();
    EXPECT_NE(doc.find(" WorkstationID=\"a&quot;b&apos;c&lt;d&gt;&amp;e\""), std::string::npos) << doc;
    if constexpr (!Is_Legacy) {
        // The two bytes after "luto " are the UTF-8 form of the character read from the lone 0x8A.
        // The two control bytes and U+FFFF leave no trace between their neighbours.
        EXPECT_NE(doc.find(" ResponseComment=\"\xC5\xBDluto \xC5\xA0 ok!\""), std::string::npos) << doc;
    }
    EXPECT_NE(doc.find(" CardCircuit=\"tab&#9;here\""), std::string::npos) << doc;
    // A stray byte is read in the configured code page: 0x80 is the euro
    // sign in Windows-1252; 0x81 is unassigned (U+FFFD) in Windows-1250.
    Opi_Response.CardCircuit = "x\x80";
    if constexpr (!Is_Legacy) {
        eft_codepage = 2;
        EXPECT_NE(Full().find(" CardCircuit=\"x\xE2\x82\xAC\""), std::string::npos);
    }
    eft_codepage = 0;
    Opi_Response.CardCircuit = "x\x81";
    // An unassigned byte is replaced, not dropped, so the reader can still see that a character
    // stood there.
    EXPECT_NE(Full().find(" CardCircuit=\"x\xEF\xBF\xBD\""), std::string::npos);
}

TEST_F(Writers, ArbitraryBytesInEveryResponseSlotStayWellFormed) {
    // A pseudo-random byte soup in every slot, many rounds: each document
    // must parse.
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed gives the same bytes in every run, so a
    // failing round can be repeated. Bits 16 to 23 are used because the lowest bits of such a
    // generator repeat after very few steps.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<unsigned char>((seed >> 16) & 0xFF);
    };
    auto fill = [&](char* s, size_t cap) {
        // The length runs from 0 to the capacity for small slots and from 0 to 39 for larger ones:
        // a capacity of 4 gives 0 to 4. A completely full slot is therefore tested too.
        const size_t n = next() % (cap < 40 ? cap + 1 : 40);
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = next();
            // A zero byte would end the text early, so it becomes an ampersand, which must be
            // escaped.
            if (c == 0) c = '&';
            s[i] = static_cast<char>(c);
        }
        // When n equals the capacity this writes one place beyond it, so a slot must have room for
        // Capacity characters plus the terminator.
        s[n] = '\0';
    };
    for (int round = 0; round < 200; ++round) {
        Reset_All();
        // The remainders by 7, 3 and 2 have no common factor, so every combination of style,
        // xml_opt and vantor comes up within 42 rounds.
        Use_Xml_Delim(round % 7);
        xml_opt = round % 3;
        vantor = round % 2 == 0;
        transaction_id = aid_parameter = response_comment = true;
        // Slot by slot through the record's text members.
#define FILL(area, slot) fill(area.slot.s, area.slot.Capacity)
        FILL(Opi_Request, RequestType);
        FILL(Opi_Request, WorkstationID);
        FILL(Opi_Request, ApplicationSender);
        FILL(Opi_Request, POPID);
        FILL(Opi_Request, RequestID);
        FILL(Opi_Request, ReferenceNumber);
        FILL(Opi_Request, TotalAmount);
        FILL(Opi_Request, Currency);
        // Left empty in three rounds out of four, so that documents are built both with and
        // without a service name. DiagnosisMethod is treated likewise, with one round in five.
        if (round % 4 == 0) FILL(Opi_Request, ServiceName);
        FILL(Opi_Request, OperatorName);
        FILL(Opi_Request, Agent);
        if (round % 5 == 0) FILL(Opi_Request, DiagnosisMethod);
        FILL(Opi_Response, ResponseCode);
        FILL(Opi_Response, ResponseComment);
        FILL(Opi_Response, TerminalID);
        FILL(Opi_Response, STAN);
        FILL(Opi_Response, CardPAN);
        FILL(Opi_Response, CardCircuit);
        FILL(Opi_Response, ApprovalCode);
        FILL(Opi_Response, PaymentAmount);
        FILL(Opi_Response, TotalAmount);
        FILL(Opi_Response, Track1);
        FILL(Opi_Response, Track2);
        FILL(Opi_Response, track2);
        FILL(Opi_Response, JSON);
        FILL(Opi_Response, OrderCode);
        FILL(Opi_Response, VirtualID);
        FILL(Opi_Response, RRN);
        FILL(Opi_Response, SystemCode);
        FILL(Opi_Response, OriginalRequestType);
        FILL(Opi_Response, OriginalOverallResult);
        // This slot belongs to the previous answer but still reaches the document through the
        // OriginalHeader.
        FILL(Last_Response, WorkstationID);
#undef FILL
        // The texts are not compared with anything; the check is the parse inside the two helpers.
        // The short answer is written from the record as the full one has completed it.
        Full();
        Short("Failure");
    }
}

TEST_F(Writers, FullAnswerThatDoesNotFitFallsBackToTheShortAnswer) {
    Payment_Request();
    // The leading zero shows that the code is judged as the number 5, hence Success, but written
    // back as the text it was given.
    Opi_Response.ResponseCode = "05";
    // 2500 ampersands grow fivefold as "&amp;": too much for one frame.
    std::string json(2500, '&');
    Opi_Response.JSON = json.c_str();
    Log_Capture log;
    // Into the whole buffer it fits.
    int n = Opi_Write_Response(&Opi_Message, out, Opi_Out_Size);
    if constexpr (!Is_Legacy) {
        EXPECT_WELL_FORMED(out, n);
        // The JSON value alone takes 2500 times 5, or 12500 bytes, once escaped, so a longer
        // document proves that none of it was cut.
        EXPECT_GT(n, 12500);
        // Held to one frame it does not: the short answer goes instead.
        Opi_Message.RootName = "CardServiceRequest";
        // The size passed includes the terminating zero, hence the extra byte; the text itself may
        // have at most Opi_Frame_Xml_Max bytes. RootName was set back to the request's name
        // beforehand because the first write had replaced it.
        n = Opi_Write_Answer(&Opi_Message, out, Opi_Frame_Xml_Max + 1);
        EXPECT_WELL_FORMED(out, n);
        EXPECT_LE(n, static_cast<int>(Opi_Frame_Xml_Max));
        const std::string doc = out;
        EXPECT_NE(doc.find("OverallResult=\"Success\""), std::string::npos);
        EXPECT_NE(doc.find("ResponseCode=\"05\""), std::string::npos);
        // The short answer keeps the result and the code, and gives up the oversized value.
        EXPECT_EQ(doc.find("JSON"), std::string::npos);
        EXPECT_NE(log.Text().find("CardServiceResponse DOES NOT FIT IN 7996 BYTES, NOT WRITTEN"), std::string::npos)
            << log.Text();
        EXPECT_NE(log.Text().find("SHORT ANSWER SENT IN ITS PLACE"), std::string::npos);
        // Only the answer sent is summed up in the log.
        Pos_Log_Brief = true;
        // A new capture is opened after the brief log is switched on, so it sees the second
        // attempt alone. The text sought in the next check belongs to the full answer's line, the
        // one ending in #05 to the short answer's.
        Log_Capture summary;
        Opi_Message.RootName = "CardServiceRequest";
        Opi_Write_Answer(&Opi_Message, out, Opi_Frame_Xml_Max + 1);
        EXPECT_EQ(summary.Text().find("POS <- CardPayment Success Terminal"), std::string::npos) << summary.Text();
        EXPECT_NE(summary.Text().find("POS <- CardPayment Success, #05\n"), std::string::npos) << summary.Text();
    } else {
        EXPECT_WELL_FORMED(out, n);
    }
    // A buffer too small for anything: -1 and an empty text, never a cut.
    memset(out, 'x', sizeof out);
    // A hundred bytes are too few even for the short answer, so the fall-back fails as well and
    // the caller gets -1.
    EXPECT_EQ(Opi_Write_Answer(&Opi_Message, out, 100), -1);
    EXPECT_EQ(out[0], '\0');
    // Index 100 is the first byte beyond the size passed, so the 'x' from the memset must still be
    // there.
    EXPECT_EQ(out[100], 'x');  // nothing written past the given size
}

}  // namespace
