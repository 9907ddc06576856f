#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "legacy/variant.h"
#include "opi/opi_message.h"
#include "opi/opi_parser.h"
#include "shell/settings.h"
#include "tests/support/test_support.h"

namespace {

std::string Frame(const std::string& xml) {
    const uint32_t n = static_cast<uint32_t>(xml.size());
    std::string out;
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    return out + xml;
}

// Hands one read to the parser the way the main loop does: call again with
// the rest until the read is used up, noting every completed document.
struct Feeder {
    Opi_Stream stream = OPI_STREAM_MAIN;
    std::vector<Opi_Input_Status> docs;
    std::function<void()> on_complete;
    bool closed = false;

    void Read(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            Opi_Input_Status st{};
            size_t n = Opi_Parse_Input(Opi_Message, stream, bytes.data() + off, bytes.size() - off, st);
            ASSERT_GT(n, 0u);
            ASSERT_LE(n, bytes.size() - off);
            off += n;
            if (st.Close) {
                closed = true;
                ASSERT_EQ(off, bytes.size());
            }
            if (st.Complete) {
                docs.push_back(st);
                if (on_complete) on_complete();
            }
        }
    }
    // Feeds the bytes in reads cut at the given positions.
    void Read_Split(const std::string& bytes, const std::vector<size_t>& cuts) {
        size_t from = 0;
        for (size_t cut : cuts) {
            Read(bytes.substr(from, cut - from));
            from = cut;
        }
        Read(bytes.substr(from));
    }
};

const char* const Payment_Xml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<CardServiceRequest RequestType=\"CardPayment\" ApplicationSender=\"POS1\" WorkstationID=\"WS 1\" "
    "RequestID=\"17\">\n"
    " <POSdata LanguageCode=\"cs\"><POSTimeStamp>2020-04-17T09:05:03</POSTimeStamp></POSdata>\n"
    " <TotalAmount Currency=\"CZK\">12.50</TotalAmount>\n"
    " <SaleItem ItemID=\"1\"><ProductCode>A1</ProductCode><Amount>5.00</Amount></SaleItem>\n"
    " <SaleItem ItemID=\"2\"><ProductCode>B&amp;2</ProductCode><Amount>7.50</Amount></SaleItem>\n"
    " <Track2>4111111111111111=2512</Track2>\n"
    "</CardServiceRequest>";

class Opi_Parser : public ::testing::Test {
protected:
    void SetUp() override {
        Reset_All();
        ASSERT_EQ(Opi_Parser_Init(Opi_Message), 0);
    }
    void TearDown() override { Reset_All(); }
};

TEST_F(Opi_Parser, PaymentRequestFillsRequestArea) {
    Feeder f;
    f.Read(Frame(Payment_Xml));
    ASSERT_EQ(f.docs.size(), 1u);
    EXPECT_TRUE(f.docs[0].Parsed);
    EXPECT_TRUE(f.docs[0].Root_Seen);
    EXPECT_EQ(Opi_Message.MessageKind, OPI_KIND_REQUEST);
    EXPECT_STREQ(Opi_Message.RootName.s, "CardServiceRequest");
    EXPECT_STREQ(Opi_Request.RequestType.s, "CardPayment");
    EXPECT_STREQ(Opi_Request.WorkstationID.s, "WS 1");
    EXPECT_STREQ(Opi_Request.LanguageCode.s, "cs");
    EXPECT_STREQ(Opi_Request.POSTimeStamp.s, "2020-04-17T09:05:03");
    EXPECT_STREQ(Opi_Request.TotalAmount.s, "12.50");
    EXPECT_STREQ(Opi_Request.Currency.s, "CZK");
    EXPECT_STREQ(Opi_Request.Amount.s, "5.00\n7.50");
    EXPECT_STREQ(Opi_Request.Track2.s, "4111111111111111=2512");
    if constexpr (Is_Legacy) {
        EXPECT_STREQ(Opi_Request.ProductCode.s, "");
        EXPECT_STREQ(Opi_Request.ItemID.s, "");
    } else {
        // Entities arrive resolved: the slot holds plain text.
        EXPECT_STREQ(Opi_Request.ProductCode.s, "A1\nB&2");
        EXPECT_STREQ(Opi_Request.ItemID.s, "2");
    }
}

TEST_F(Opi_Parser, AnySplitOfTheStreamGivesTheSameRecord) {
    const std::string bytes = Frame(Payment_Xml);
    Feeder whole;
    whole.Read(bytes);
    ASSERT_EQ(whole.docs.size(), 1u);
    const Opi_Request_Area reference = Opi_Request;

    auto check = [&](const std::vector<size_t>& cuts, const std::string& label) {
        Opi_Area_Clear(Opi_Request);
        Feeder f;
        f.Read_Split(bytes, cuts);
        ASSERT_EQ(f.docs.size(), 1u) << label;
        EXPECT_TRUE(f.docs[0].Parsed && f.docs[0].Root_Seen) << label;
        EXPECT_EQ(memcmp(&reference, &Opi_Request, sizeof reference), 0) << label;
    };
    for (size_t cut = 1; cut < bytes.size(); ++cut) check({cut}, "cut at " + std::to_string(cut));
    // Length bytes 2 + 2, XML in three reads.
    check({2, 4, 60, 200}, "2+2 and three");
    std::vector<size_t> every;
    for (size_t i = 1; i < bytes.size(); ++i) every.push_back(i);
    check(every, "byte by byte");
}

TEST_F(Opi_Parser, ReadsHoldingSeveralFramesAreTakenOneMessageAtATime) {
    const std::string first = Frame("<CardServiceRequest RequestType=\"CardPayment\"/>");
    const std::string second = Frame("<DeviceResponse RequestType=\"Input\"><InNumber>2</InNumber></DeviceResponse>");
    const std::string third = Frame("<ServiceRequest RequestType=\"Diagnosis\"/>");
    std::vector<std::string> seen;
    Feeder f;
    f.on_complete = [&] { seen.push_back(std::to_string(Opi_Message.MessageKind) + Opi_Message.RootName.s); };

    // The first call stops at the end of the first frame.
    Opi_Input_Status st{};
    const std::string two = first + second;
    EXPECT_EQ(Opi_Parse_Input(Opi_Message, OPI_STREAM_MAIN, two.data(), two.size(), st), first.size());
    EXPECT_TRUE(st.Complete);
    EXPECT_EQ(Opi_Message.MessageKind, OPI_KIND_REQUEST);
    Opi_Parser_Reset(Opi_Message, OPI_STREAM_MAIN);

    // Two whole frames and the head of a third, whose rest comes later.
    f.Read(first + second + third.substr(0, 10));
    EXPECT_EQ(f.docs.size(), 2u);
    f.Read(third.substr(10));
    ASSERT_EQ(f.docs.size(), 3u);
    EXPECT_EQ(seen, (std::vector<std::string>{"0CardServiceRequest", "3DeviceResponse", "0ServiceRequest"}));
    EXPECT_STREQ(Opi_Device_Response.InNumber.s, "2");
    EXPECT_STREQ(Opi_Request.RequestType.s, "Diagnosis");
}

TEST_F(Opi_Parser, ZeroLengthIsSkippedAndLogged) {
    Log_Capture log;
    Feeder f;
    f.Read(std::string(4, '\0') + Frame("<CardServiceRequest RequestType=\"CardRefund\"/>"));
    ASSERT_EQ(f.docs.size(), 1u);
    EXPECT_STREQ(Opi_Request.RequestType.s, "CardRefund");
    EXPECT_EQ(Count_In(log.Text(), "ERROR XML LENGTH: 0 (0x0)\n"), 1u);
}

TEST_F(Opi_Parser, LongMessageIsLoggedAndReadOverSeveralReads) {
    std::string xml = "<CardServiceRequest RequestType=\"CardPayment\"><Agent>x</Agent>";
    xml += std::string(20000 - xml.size() - strlen("</CardServiceRequest>"), ' ');
    xml += "</CardServiceRequest>";
    ASSERT_EQ(xml.size(), 20000u);
    Log_Capture log;
    Feeder f;
    const std::string bytes = Frame(xml);
    f.Read_Split(bytes, {3000, 9000, 16388});
    ASSERT_EQ(f.docs.size(), 1u);
    EXPECT_TRUE(f.docs[0].Parsed);
    EXPECT_STREQ(Opi_Request.Agent.s, "x");
    EXPECT_EQ(Count_In(log.Text(), "ERROR XML LENGTH: 20000 (0x4E20)\n"), 1u);
}

TEST_F(Opi_Parser, XmlWithoutLengthPrefixClosesTheConnection) {
    Log_Capture log;
    Feeder f;
    // "<?xm" read as a length is far above the limit.
    f.Read("<?xml version=\"1.0\"?><CardServiceRequest RequestType=\"CardPayment\"/>");
    EXPECT_TRUE(f.closed);
    EXPECT_TRUE(f.docs.empty());
    EXPECT_NE(log.Text().find("CONNECTION CLOSED"), std::string::npos);
    // The stream starts afresh (the main loop also resets it on close).
    f.closed = false;
    f.Read(Frame("<CardServiceRequest RequestType=\"CardRefund\"/>"));
    ASSERT_EQ(f.docs.size(), 1u);
    EXPECT_STREQ(Opi_Request.RequestType.s, "CardRefund");

    // The limit itself is still read.
    Opi_Input_Status st{};
    const unsigned char at_limit[] = {0x00, 0x10, 0x00, 0x00};
    Opi_Parse_Input(Opi_Message, OPI_STREAM_MAIN, reinterpret_cast<const char*>(at_limit), 4, st);
    EXPECT_FALSE(st.Close);
    const unsigned char above[] = {0x00, 0x10, 0x00, 0x01};
    Opi_Parser_Reset(Opi_Message, OPI_STREAM_MAIN);
    Opi_Parse_Input(Opi_Message, OPI_STREAM_MAIN, reinterpret_cast<const char*>(above), 4, st);
    EXPECT_TRUE(st.Close);
}

TEST_F(Opi_Parser, RootInsideWrapperIsFound) {
    Feeder f;
    f.Read(Frame("<Envelope><Body><CardServiceRequest RequestType=\"CardPayment\"><TotalAmount>1.00</TotalAmount>"
                 "</CardServiceRequest></Body></Envelope>"));
    ASSERT_EQ(f.docs.size(), 1u);
    EXPECT_TRUE(f.docs[0].Root_Seen);
    EXPECT_EQ(Opi_Message.MessageKind, OPI_KIND_REQUEST);
    EXPECT_STREQ(Opi_Request.RequestType.s, "CardPayment");
    EXPECT_STREQ(Opi_Request.TotalAmount.s, "1.00");
}

TEST_F(Opi_Parser, BrokenAndRootlessDocumentsAreReportedAsSuch) {
    Feeder f;
    f.Read(Frame("<CardServiceRequest RequestType=\"CardPayment\" RequestID=\"1\"/>"));
    ASSERT_EQ(f.docs.size(), 1u);

    // Unknown root: well formed but not one of ours; nothing is touched.
    f.Read(Frame("<Payment RequestType=\"CardRefund\"><TotalAmount>9.99</TotalAmount></Payment>"));
    ASSERT_EQ(f.docs.size(), 2u);
    EXPECT_TRUE(f.docs[1].Parsed);
    EXPECT_FALSE(f.docs[1].Root_Seen);
    EXPECT_EQ(Opi_Message.MessageKind, OPI_KIND_REQUEST);
    EXPECT_STREQ(Opi_Request.RequestType.s, "CardPayment");

    // Broken after the root's start, in three reads: the whole document is
    // parsed once it is in, so the error is logged once; reported broken.
    Log_Capture log;
    const std::string broken =
        Frame("<CardServiceRequest RequestType=\"CardRefund\"><TotalAmount>1</Total>" + std::string(40, ' ') +
              "</CardServiceRequest>");
    f.Read_Split(broken, {60, 80});
    ASSERT_EQ(f.docs.size(), 3u);
    EXPECT_FALSE(f.docs[2].Parsed);
    EXPECT_TRUE(f.docs[2].Root_Seen);
    EXPECT_EQ(Count_In(log.Text(), "XML PARSING ERROR #"), 1u);
    // The XML of a failed parse is logged even at level 0.
    EXPECT_NE(log.Text().find("</Total>"), std::string::npos);

    // Not XML at all, and no root: both flags down.
    f.Read(Frame("hello"));
    ASSERT_EQ(f.docs.size(), 4u);
    EXPECT_FALSE(f.docs[3].Parsed);
    EXPECT_FALSE(f.docs[3].Root_Seen);

    // The next document parses normally again.
    f.Read(Frame("<ServiceRequest RequestType=\"Diagnosis\"/>"));
    ASSERT_EQ(f.docs.size(), 5u);
    EXPECT_TRUE(f.docs[4].Parsed && f.docs[4].Root_Seen);
}

TEST_F(Opi_Parser, DoctypeIsRefused) {
    Log_Capture log;
    Feeder f;
    f.Read(Frame("<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
                 "<CardServiceRequest RequestType=\"&b;\"><Agent>&b;</Agent></CardServiceRequest>"));
    ASSERT_EQ(f.docs.size(), 1u);
    EXPECT_FALSE(f.docs[0].Parsed);
    EXPECT_FALSE(f.docs[0].Root_Seen);
    EXPECT_STREQ(Opi_Request.Agent.s, "");
    EXPECT_NE(log.Text().find("XML DOCTYPE REFUSED"), std::string::npos);
}

TEST_F(Opi_Parser, DeclaredEncodingIsOverriddenByUtf8) {
    Feeder f;
    f.Read(Frame("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                 "<CardServiceRequest RequestType=\"CardPayment\"><Agent>\xC5\xBDlu\xC5\xA5</Agent>"
                 "</CardServiceRequest>"));
    ASSERT_EQ(f.docs.size(), 1u);
    EXPECT_TRUE(f.docs[0].Parsed);
    EXPECT_STREQ(Opi_Request.Agent.s, "\xC5\xBDlu\xC5\xA5");
}

TEST_F(Opi_Parser, StreamsKeepTheirOwnFramingAndParseState) {
    const std::string request = Frame("<CardServiceRequest RequestType=\"CardPayment\"><TotalAmount>3.00</TotalAmount>"
                                      "</CardServiceRequest>");
    const std::string answer =
        Frame("<DeviceResponse RequestType=\"Output\" SequenceID=\"7\"><Output OutDeviceTarget=\"Printer\" "
              "OutResult=\"Success\"/></DeviceResponse>");
    Feeder main_f;
    Feeder dev_f;
    dev_f.stream = OPI_STREAM_DEVICE;
    std::vector<int> kinds;
    main_f.on_complete = [&] { kinds.push_back(Opi_Message.MessageKind); };
    dev_f.on_complete = [&] { kinds.push_back(Opi_Message.MessageKind); };

    main_f.Read(request.substr(0, 2));
    dev_f.Read(answer.substr(0, 30));
    main_f.Read(request.substr(2, 50));
    dev_f.Read(answer.substr(30));
    main_f.Read(request.substr(52));
    ASSERT_EQ(kinds, (std::vector<int>{OPI_KIND_DEVICE_RESPONSE, OPI_KIND_REQUEST}));
    EXPECT_TRUE(main_f.docs[0].Parsed && dev_f.docs[0].Parsed);
    EXPECT_STREQ(Opi_Request.TotalAmount.s, "3.00");
    EXPECT_STREQ(Opi_Device_Response.SequenceID.s, "7");
    EXPECT_STREQ(Opi_Device_Response.OutResult.s, "Success");

    // A channel that closes half-way through a message: its reset drops the
    // half, and the next connection's first frame parses from its start.
    dev_f.Read(answer.substr(0, 40));
    Opi_Parser_Reset(Opi_Message, OPI_STREAM_DEVICE);
    main_f.Read(request);
    dev_f.Read(answer);
    EXPECT_EQ(dev_f.docs.size(), 2u);
    EXPECT_TRUE(dev_f.docs[1].Parsed);
    EXPECT_EQ(main_f.docs.size(), 2u);
}

// The record as the engine sees it: the four areas, the kind and the root.
struct Record_View {
    Opi_Request_Area request;
    Opi_Response_Area response;
    Opi_Device_Request_Area device_request;
    Opi_Device_Response_Area device_response;
    int32_t kind;
    std::string root;

    static Record_View Now() {
        return {Opi_Request, Opi_Response, Opi_Device_Request, Opi_Device_Response, Opi_Message.MessageKind,
                Opi_Message.RootName.s};
    }
    bool operator==(const Record_View& o) const {
        return memcmp(&request, &o.request, sizeof request) == 0 &&
               memcmp(&response, &o.response, sizeof response) == 0 &&
               memcmp(&device_request, &o.device_request, sizeof device_request) == 0 &&
               memcmp(&device_response, &o.device_response, sizeof device_response) == 0 && kind == o.kind &&
               root == o.root;
    }
};

// A record that holds a request being answered and a device dialog's
// answer, as it stands while the next documents arrive.
// Set in place: a stream may hold half a document meanwhile.
void Fill_Running_Record() {
    Opi_Area_Clear(Opi_Request);
    Opi_Area_Clear(Opi_Response);
    Opi_Area_Clear(Opi_Device_Request);
    Opi_Area_Clear(Opi_Device_Response);
    Opi_Request.RequestType = "CardPayment";
    Opi_Request.RequestID = "77";
    Opi_Request.WorkstationID = "1";
    Opi_Request.TotalAmount = "12.50";
    Opi_Response.OverallResult = "Success";
    Opi_Device_Request.OutDeviceTarget = "Printer";
    Opi_Device_Response.RequestType = "Output";
    Opi_Device_Response.RequestID = "77";
    Opi_Device_Response.OutResult = "Success";
    Opi_Message.MessageKind = OPI_KIND_DEVICE_RESPONSE;
    Opi_Message.RootName = "DeviceResponse";
}

// The record as a document that comes alone on the stream leaves the running one.
Record_View Record_After(Opi_Stream stream, const std::string& bytes) {
    Fill_Running_Record();
    Feeder f;
    f.stream = stream;
    f.Read(bytes);
    return Record_View::Now();
}

// A menu's answer (item 1, the key Yes) and a display's answer of another request.
const char* const Menu_Answer_Xml =
    "<DeviceResponse RequestType=\"Input\" RequestID=\"77\" WorkstationID=\"1\" OverallResult=\"Success\">"
    "<Input InDeviceTarget=\"CashierKeyboard\" InResult=\"Success\"><InputValue InNumber=\"Yes\">"
    "<InNumber>1</InNumber></InputValue></Input></DeviceResponse>";
const char* const Display_Answer_Xml =
    "<DeviceResponse RequestType=\"Output\" RequestID=\"5\" WorkstationID=\"2\" OverallResult=\"Failure\">"
    "<Output OutDeviceTarget=\"CashierDisplay\" OutResult=\"Failure\"/></DeviceResponse>";

// One document of each kind; each has fields that a half of it would show.
const char* const Whole_Documents[] = {
    Payment_Xml,
    "<ServiceRequest RequestType=\"AbortRequest\" RequestID=\"78\" WorkstationID=\"1\"/>",
    "<CardServiceResponse RequestType=\"CardPayment\" RequestID=\"5\" OverallResult=\"Failure\">"
    "<Terminal TerminalID=\"T9\"/></CardServiceResponse>",
    "<DeviceRequest RequestType=\"Output\" SequenceID=\"9\"><Output OutDeviceTarget=\"Printer\">"
    "<TextLine>line</TextLine></Output></DeviceRequest>",
    Menu_Answer_Xml,
    "<CardServiceRequest RequestType=\"CardPayment\" RequestID=\"80\"><TotalAmount>1</Total></CardServiceRequest>",
};

TEST_F(Opi_Parser, NothingOfADocumentIsSeenBeforeItsLastByte) {
    // Cut at every byte, on either stream, at a log level that dumps the XML:
    // until the last byte the record and the log are as they were; with it
    // the record is what the whole document gives in one read.
    Pos_Log_Level = 1;
    for (const char* xml : Whole_Documents) {
        const std::string bytes = Frame(xml);
        for (Opi_Stream stream : {OPI_STREAM_MAIN, OPI_STREAM_DEVICE}) {
            Fill_Running_Record();
            Feeder whole;
            whole.stream = stream;
            whole.Read(bytes);
            ASSERT_EQ(whole.docs.size(), 1u) << xml;
            const Record_View after = Record_View::Now();
            for (size_t cut = 1; cut < bytes.size(); ++cut) {
                Fill_Running_Record();
                const Record_View before = Record_View::Now();
                Feeder f;
                f.stream = stream;
                Log_Capture log;
                f.Read(bytes.substr(0, cut));
                ASSERT_TRUE(f.docs.empty());
                EXPECT_TRUE(Record_View::Now() == before) << "cut at " << cut << ": " << xml;
                EXPECT_EQ(log.Text(), "") << "cut at " << cut << ": " << xml;
                f.Read(bytes.substr(cut));
                ASSERT_EQ(f.docs.size(), 1u) << cut;
                EXPECT_EQ(f.docs[0].Parsed, whole.docs[0].Parsed) << cut;
                EXPECT_EQ(f.docs[0].Root_Seen, whole.docs[0].Root_Seen) << cut;
                EXPECT_TRUE(Record_View::Now() == after) << "cut at " << cut << ": " << xml;
            }
        }
    }
}

TEST_F(Opi_Parser, HalvesOfTwoStreamsStayApart) {
    const std::string menu_answer = Frame(Menu_Answer_Xml);
    const std::string display_answer = Frame(Display_Answer_Xml);
    const std::string abort_78 =
        Frame("<ServiceRequest RequestType=\"AbortRequest\" RequestID=\"78\" WorkstationID=\"1\"></ServiceRequest>");
    struct Case {
        const char* name;
        Opi_Stream half_on;
        const std::string& half_doc;
        size_t cut;  // the half's bytes
        const std::string& whole_doc;
    } cases[] = {
        // A menu answer cut inside InputValue; a whole answer on the main connection.
        {"menu half on the device, display answer whole on the main", OPI_STREAM_DEVICE, menu_answer,
         menu_answer.find("<InNumber>") + 3, display_answer},
        {"menu half on the main, display answer whole on the device", OPI_STREAM_MAIN, menu_answer,
         menu_answer.find("<InNumber>") + 3, display_answer},
        // The next request as far as its root's start tag; a whole device answer.
        {"abort half on the main, menu answer whole on the device", OPI_STREAM_MAIN, abort_78,
         abort_78.find("</ServiceRequest>"), menu_answer},
        {"request half on the device, menu answer whole on the main", OPI_STREAM_DEVICE, abort_78,
         abort_78.find("</ServiceRequest>"), menu_answer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Opi_Stream whole_on = c.half_on == OPI_STREAM_MAIN ? OPI_STREAM_DEVICE : OPI_STREAM_MAIN;
        const Record_View whole_alone = Record_After(whole_on, c.whole_doc);
        const Record_View half_alone = Record_After(c.half_on, c.half_doc);

        Fill_Running_Record();
        Feeder half;
        half.stream = c.half_on;
        Feeder whole;
        whole.stream = whole_on;
        half.Read(c.half_doc.substr(0, c.cut));
        whole.Read(c.whole_doc);
        ASSERT_EQ(whole.docs.size(), 1u);
        EXPECT_TRUE(whole.docs[0].Parsed && whole.docs[0].Root_Seen);
        EXPECT_TRUE(Record_View::Now() == whole_alone);
        // The rest of the half: the document as it is, nothing of the other's.
        Fill_Running_Record();
        half.Read(c.half_doc.substr(c.cut));
        ASSERT_EQ(half.docs.size(), 1u);
        EXPECT_TRUE(half.docs[0].Parsed && half.docs[0].Root_Seen);
        EXPECT_TRUE(Record_View::Now() == half_alone);
    }
}

TEST_F(Opi_Parser, AResetDropsAHalfWithoutATrace) {
    // A stream reset (its connection closed or replaced, the dialog's device
    // connection dropped) with half a document in it: the record stays as it
    // was, and the connection's next document parses from its own start.
    const std::string answer = Frame(Menu_Answer_Xml);
    const std::string next = Frame(Display_Answer_Xml);
    for (Opi_Stream stream : {OPI_STREAM_MAIN, OPI_STREAM_DEVICE}) {
        const Record_View next_alone = Record_After(stream, next);
        for (size_t cut : {answer.find("RequestType"), answer.find("<InputValue") + 5, answer.size() - 1}) {
            Fill_Running_Record();
            const Record_View before = Record_View::Now();
            Feeder f;
            f.stream = stream;
            f.Read(answer.substr(0, cut));
            Opi_Parser_Reset(Opi_Message, stream);
            EXPECT_TRUE(Record_View::Now() == before) << cut;
            Fill_Running_Record();
            f.Read(next);
            ASSERT_EQ(f.docs.size(), 1u) << cut;
            EXPECT_TRUE(f.docs[0].Parsed && f.docs[0].Root_Seen) << cut;
            EXPECT_TRUE(Record_View::Now() == next_alone) << cut;
        }
    }
}

TEST_F(Opi_Parser, NewMainConnectionLeavesTheDeviceStreamFramed) {
    // A main connection accepted while the device channel is in the middle
    // of a message: the device channel's framing goes on where it was.
    const std::string answer =
        Frame("<DeviceResponse RequestType=\"Output\" OverallResult=\"Success\"><Output OutDeviceTarget=\"Printer\" "
              "OutResult=\"Success\"/><EventResult EventType=\"Card\">OK</EventResult></DeviceResponse>");
    Feeder dev_f;
    dev_f.stream = OPI_STREAM_DEVICE;
    const size_t cut = answer.find("<EventResult");
    dev_f.Read(answer.substr(0, cut));
    ASSERT_EQ(Opi_Parser_Init(Opi_Message), 0);
    dev_f.Read(answer.substr(cut));
    EXPECT_FALSE(dev_f.closed);
    ASSERT_EQ(dev_f.docs.size(), 1u);
    EXPECT_TRUE(dev_f.docs[0].Parsed && dev_f.docs[0].Root_Seen);
    EXPECT_EQ(Opi_Message.MessageKind, OPI_KIND_DEVICE_RESPONSE);
    EXPECT_STREQ(Opi_Device_Response.EventResult.s, "OK");
    // And the next device message is framed from its own start.
    dev_f.Read(answer);
    ASSERT_EQ(dev_f.docs.size(), 2u);
    EXPECT_TRUE(dev_f.docs[1].Parsed && dev_f.docs[1].Root_Seen);
}

TEST_F(Opi_Parser, InitEmptiesTheRecordButKeepsTheCopies) {
    Feeder f;
    f.Read(Frame("<CardServiceRequest RequestType=\"CardPayment\" RequestID=\"1\"><Agent>A</Agent>"
                 "</CardServiceRequest>"));
    Saved_Request = Opi_Request;
    Opi_Response.OverallResult = "Success";
    Opi_Response.ResponseCode = "0";
    Last_Response = Opi_Response;

    // A second request on the same connection: its own request data, the
    // previous answer's values still in the response area.
    f.Read(Frame("<ServiceRequest RequestType=\"Diagnosis\"/>"));
    EXPECT_STREQ(Opi_Request.Agent.s, "");
    EXPECT_STREQ(Opi_Request.RequestID.s, "");
    EXPECT_STREQ(Opi_Response.ResponseCode.s, "0");

    // A new main connection: all four areas empty, the copies kept.
    ASSERT_EQ(Opi_Parser_Init(Opi_Message), 0);
    EXPECT_STREQ(Opi_Request.RequestType.s, "");
    EXPECT_STREQ(Opi_Response.OverallResult.s, "");
    EXPECT_EQ(Opi_Message.MessageKind, OPI_KIND_REQUEST);
    EXPECT_STREQ(Saved_Request.Agent.s, "A");
    EXPECT_STREQ(Last_Response.OverallResult.s, "Success");
}

TEST_F(Opi_Parser, SaleItemColumnsHoldTenItems) {
    std::string xml = "<CardServiceRequest RequestType=\"CardPayment\">";
    std::string expect_codes;
    for (int i = 0; i < 10; ++i) {
        std::string code = std::to_string(i) + std::string(59, 'P');
        xml += "<SaleItem ItemID=\"" + std::to_string(i) + "\"><ProductCode>" + code +
               "</ProductCode><UnitPrice>1.00</UnitPrice><Quantity>2</Quantity><UnitMeasure>ks</UnitMeasure>"
               "<Amount>2.00</Amount></SaleItem>";
        expect_codes += (i ? "\n" : "") + code;
    }
    xml += "<Agent>bet</Agent><Amount>5.00</Amount></CardServiceRequest>";
    Log_Capture log;
    Feeder f;
    f.Read(Frame(xml));
    ASSERT_EQ(f.docs.size(), 1u);
    EXPECT_EQ(Count_In(log.Text(), "NOT ENOUGHT SPACE"), 0u);
    std::string amounts;
    for (int i = 0; i < 10; ++i) amounts += "2.00\n";
    EXPECT_EQ(std::string(Opi_Request.Amount.s), amounts + "5.00");
    if constexpr (!Is_Legacy) {
        EXPECT_EQ(std::string(Opi_Request.ProductCode.s), expect_codes);
        EXPECT_EQ(Count_In(Opi_Request.Quantity.s, "2"), 10u);
        EXPECT_STREQ(Opi_Request.ItemID.s, "9");
    }
}

TEST_F(Opi_Parser, TextThatDoesNotFitLeavesTheSlotAsItWas) {
    const std::string fits(60, 'a');
    const std::string too_long(61, 'b');
    struct Case {
        std::string xml;
        std::vector<size_t> cuts;  // positions in the frame
        const char* agent;         // expected slot
        size_t no_space_lines;
    } cases[] = {
        {"<Agent>" + fits + "</Agent>", {}, nullptr, 0},
        {"<Agent>" + too_long + "</Agent>", {}, "", 1},
        // Delivered in two pieces the second of which overflows: no head.
        {"<Agent>" + too_long + "</Agent>", {4 + 46 + 30}, "", 1},
        // Repeated: the first line stays, the second element adds nothing.
        {"<Agent>first</Agent><Agent>" + too_long + "</Agent><Agent>third</Agent>", {}, "first\n\nthird", 1},
        // A later short piece of the same element is not appended.
        {"<Agent>" + too_long + "&amp;x</Agent>", {}, "", 1},
    };
    for (const Case& c : cases) {
        Log_Capture log;
        Feeder f;
        const std::string head = "<CardServiceRequest RequestType=\"CardPayment\">";
        f.Read_Split(Frame(head + c.xml + "</CardServiceRequest>"), c.cuts);
        ASSERT_EQ(f.docs.size(), 1u) << c.xml;
        EXPECT_TRUE(f.docs[0].Parsed);
        EXPECT_EQ(std::string(Opi_Request.Agent.s), c.agent ? c.agent : fits) << c.xml;
        EXPECT_EQ(Count_In(log.Text(), "NOT ENOUGHT SPACE"), c.no_space_lines) << c.xml;
    }
    if constexpr (!Is_Legacy) {
        Log_Capture log;
        Feeder f;
        f.Read(Frame("<CardServiceRequest RequestType=\"CardPayment\"><DeviceId>123</DeviceId></CardServiceRequest>"));
        EXPECT_STREQ(Opi_Request.DeviceId.s, "123");
        f.Read(Frame("<CardServiceRequest RequestType=\"CardPayment\"><DeviceId>1234</DeviceId></CardServiceRequest>"));
        EXPECT_STREQ(Opi_Request.DeviceId.s, "");
    }
}

TEST_F(Opi_Parser, AttributeValuesAreCutOnCharacterBoundaries) {
    Log_Capture log;
    Feeder f;
    // RequestType holds 60 bytes: 59 letters and a two-byte letter do not fit.
    const std::string long_type = std::string(59, 'T') + "\xC4\x8D";
    f.Read(Frame("<CardServiceRequest RequestType=\"" + long_type + "\" RequestID=\"" + std::string(60, '9') +
                 "\"/>"));
    ASSERT_EQ(f.docs.size(), 1u);
    EXPECT_EQ(std::string(Opi_Request.RequestType.s), std::string(59, 'T'));
    EXPECT_EQ(std::string(Opi_Request.RequestID.s), std::string(60, '9'));
    EXPECT_EQ(Count_In(log.Text(), "ATTRIBUTE RequestType CUT"), 1u);
    if constexpr (!Is_Legacy) {
        // LanguageCode holds 4 bytes.
        f.Read(Frame("<CardServiceRequest><POSdata LanguageCode=\"a\xC4\x8D\xC5\xA1\"/></CardServiceRequest>"));
        EXPECT_STREQ(Opi_Request.LanguageCode.s, "a\xC4\x8D");
        f.Read(Frame("<CardServiceRequest><POSdata LanguageCode=\"\xC4\x8D\xC5\xA1\xC5\xA1\"/></CardServiceRequest>"));
        EXPECT_STREQ(Opi_Request.LanguageCode.s, "\xC4\x8D\xC5\xA1");
    }
}

TEST_F(Opi_Parser, TrackDataIsMaskedInTheXmlDump) {
    Pos_Log_Level = 1;
    Log_Capture log;
    Feeder f;
    const std::string xml =
        "<CardServiceRequest RequestType=\"CardPayment\"><CardValue><Track1>%B4111111111111111^X^2512?</Track1>"
        "<Track2>4111111111111111=2512</Track2><Track3><Ascii>4111111111111111</Ascii></Track3>"
        "<track2 Byte=\"4111111111111111\"><![CDATA[4111111111111111]]><!-- 4111 --></track2></CardValue>"
        "<Agent>visible</Agent></CardServiceRequest>";
    // Cut inside the track text and inside a track tag.
    const std::string bytes = Frame(xml);
    f.Read_Split(bytes, {bytes.find("1111"), bytes.find("ack2") + 2, bytes.find("=2512")});
    ASSERT_EQ(f.docs.size(), 1u);
    EXPECT_STREQ(Opi_Request.Track2.s, "4111111111111111=2512");
    const std::string text = log.Text();
    EXPECT_EQ(text.find("4111"), std::string::npos) << text;
    EXPECT_EQ(text.find("2512"), std::string::npos) << text;
    EXPECT_NE(text.find("<Track2>*********************</Track2>"), std::string::npos) << text;
    EXPECT_NE(text.find("<Agent>visible</Agent>"), std::string::npos) << text;
    EXPECT_NE(text.find("</track2></CardValue>"), std::string::npos) << text;

    // A failed parse is dumped at level 0, masked all the same.
    Pos_Log_Level = 0;
    Log_Capture log2;
    f.Read(Frame("<CardServiceRequest><Track2 x='4111'>4111111111111111=2512</Track2><Broken></CardServiceRequest>"));
    EXPECT_NE(log2.Text().find("XML PARSING ERROR"), std::string::npos);
    EXPECT_EQ(log2.Text().find("4111"), std::string::npos) << log2.Text();
}

TEST_F(Opi_Parser, TrackDataStaysMaskedWhenOnlyALaterChunkFails) {
    // At level 0 only the chunk that fails is dumped; a track element that
    // began in an earlier, well-formed chunk is still masked in it.
    Pos_Log_Level = 0;
    Log_Capture log;
    Feeder f;
    const std::string bytes = Frame(
        "<CardServiceRequest RequestType=\"CardPayment\"><Track2>4111111111111111=2512</Track2><Broken>"
        "</CardServiceRequest>");
    f.Read_Split(bytes, {bytes.find("1111")});
    ASSERT_EQ(f.docs.size(), 1u);
    EXPECT_FALSE(f.docs[0].Parsed);
    const std::string text = log.Text();
    EXPECT_NE(text.find("XML PARSING ERROR"), std::string::npos) << text;
    EXPECT_EQ(text.find("1111"), std::string::npos) << text;
    EXPECT_EQ(text.find("2512"), std::string::npos) << text;
}

TEST_F(Opi_Parser, CardNumbersKeepOnlySixAndFourDigitsInTheXmlDump) {
    // An attribute and an element, cut into two reads at every place: the
    // digits that may be the last four wait across the cut.
    Pos_Log_Level = 1;
    const std::string xml =
        "<CardServiceResponse RequestType=\"CardPayment\"><Tender><Authorisation CardPAN = '4761739001010119' "
        "ApprovalCode=\"1234567890123\"/></Tender><CardPAN> 47617390010 10119</CardPAN><X CardPAN=\"12345\"/>"
        "</CardServiceResponse>";
    const std::string bytes = Frame(xml);
    for (size_t cut = bytes.find("4761"); cut < bytes.find("<X"); ++cut) {
        Log_Capture log;
        Feeder f;
        f.Read_Split(bytes, {cut});
        const std::string text = log.Text();
        EXPECT_EQ(text.find("90010"), std::string::npos) << cut << text;
        EXPECT_NE(text.find("CardPAN = '476173******0119'"), std::string::npos) << cut << text;
        EXPECT_NE(text.find("<CardPAN> 476173***** *0119</CardPAN>"), std::string::npos) << cut << text;
        EXPECT_NE(text.find("ApprovalCode=\"1234567890123\""), std::string::npos) << cut << text;
        EXPECT_NE(text.find("CardPAN=\"12345\""), std::string::npos) << cut << text;
    }
}

TEST_F(Opi_Parser, RawReadForTheLogHidesCardData) {
    // A read as the legacy program dumps it: two frames, a card number whose
    // end lies in the next read, and a card number in no field it knows.
    Feeder f;
    const std::string first = Frame("<CardServiceRequest><Track2>4111111111111111=2512</Track2>"
                                    "<Agent>4761739001010119</Agent></CardServiceRequest>");
    const std::string second = Frame("<CardServiceResponse><X CardPAN=\"4761739001010119\"/></CardServiceResponse>");
    const std::string read = first + second.substr(0, second.find("0119"));
    char out[512];
    ASSERT_LT(read.size(), sizeof out);
    size_t n = Opi_Read_For_Log(Opi_Message, OPI_STREAM_MAIN, read.data(), read.size(), out, sizeof out);
    ASSERT_EQ(n, read.size());
    const std::string shown(out, n);
    EXPECT_EQ(shown.find("4111"), std::string::npos) << shown;
    EXPECT_NE(shown.find("<Agent>476173******0119</Agent>"), std::string::npos) << shown;
    EXPECT_NE(shown.find("CardPAN=\"476173****"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("9001"), std::string::npos) << shown;
    // The stream itself did not move on: the read still parses as it stands.
    f.Read(first);
    ASSERT_EQ(f.docs.size(), 1u);
    EXPECT_STREQ(Opi_Request.Track2.s, "4111111111111111=2512");
}

TEST_F(Opi_Parser, StreamWithoutInitGetsItsParserOnFirstUse) {
    Opi_Reset();  // no parser at all
    Feeder f;
    f.stream = OPI_STREAM_DEVICE;
    f.Read(Frame("<DeviceResponse RequestType=\"Output\" OverallResult=\"Success\"/>"));
    ASSERT_EQ(f.docs.size(), 1u);
    EXPECT_TRUE(f.docs[0].Parsed && f.docs[0].Root_Seen);
    EXPECT_STREQ(Opi_Device_Response.OverallResult.s, "Success");
}

TEST_F(Opi_Parser, WellFormedDocumentAtLevelZeroLeavesNoXmlInTheLog) {
    Log_Capture log;
    Feeder f;
    f.Read(Frame(Payment_Xml));
    ASSERT_EQ(f.docs.size(), 1u);
    EXPECT_EQ(log.Text().find("CardServiceRequest"), std::string::npos);
}

TEST_F(Opi_Parser, ResponseAndDeviceDocuments) {
    Feeder f;
    f.Read(Frame("<CardServiceResponse RequestType=\"CardPayment\" OverallResult=\"Success\">"
                 "<Terminal TerminalID=\"T1\" STAN=\"42\"/><Tender><TotalAmount PaymentAmount=\"5.00\">5.00"
                 "</TotalAmount><Authorisation CardPAN=\"4111****1111\" ResponseCode=\"0\"/></Tender>"
                 "<OriginalHeader RequestType=\"CardPayment\" RequestID=\"3\"/>"
                 "<Output OutDeviceTarget=\"Printer\" OutResult=\"Success\"/></CardServiceResponse>"));
    ASSERT_EQ(f.docs.size(), 1u);
    EXPECT_EQ(Opi_Message.MessageKind, OPI_KIND_RESPONSE);
    EXPECT_STREQ(Opi_Response.OverallResult.s, "Success");
    EXPECT_STREQ(Opi_Response.TerminalID.s, "T1");
    EXPECT_STREQ(Opi_Response.PaymentAmount.s, "5.00");
    EXPECT_STREQ(Opi_Response.CardPAN.s, "4111****1111");
    EXPECT_STREQ(Opi_Response.OriginalRequestID.s, "3");
    EXPECT_STREQ(Opi_Device_Response.OutDeviceTarget.s, "Printer");
    EXPECT_STREQ(Opi_Response.TotalAmount.s, Is_Legacy ? "" : "5.00");

    f.Read(Frame("<DeviceResponse RequestType=\"Input\" OverallResult=\"Success\"><Input InDeviceTarget=\"Keyboard\">"
                 "<InputValue InNumber=\"Yes\"><InNumber>2</InNumber></InputValue></Input>"
                 "<EventResult EventType=\"Card\">OK</EventResult></DeviceResponse>"));
    ASSERT_EQ(f.docs.size(), 2u);
    EXPECT_EQ(Opi_Message.MessageKind, OPI_KIND_DEVICE_RESPONSE);
    EXPECT_STREQ(Opi_Device_Response.InputValue.s, "Yes");
    EXPECT_STREQ(Opi_Device_Response.InNumber.s, "2");
    EXPECT_STREQ(Opi_Device_Response.EventType.s, "Card");
    EXPECT_STREQ(Opi_Device_Response.EventResult.s, "OK");
    // The root cleared what the response's Output had put there.
    EXPECT_STREQ(Opi_Device_Response.OutDeviceTarget.s, "");

    f.Read(Frame("<DeviceRequest RequestType=\"Output\" SequenceID=\"5\"><Output OutDeviceTarget=\"Printer\">"
                 "<TextLine>line 1</TextLine><TextLine PaperCut=\"1\">line 2</TextLine>"
                 "<TextLine MenuItem=\"1\">Yes</TextLine><TextLine MenuItem=\"2\">No</TextLine></Output>"
                 "<PrivateData><Timeout>1234567890</Timeout><EventType>PIN</EventType></PrivateData>"
                 "</DeviceRequest>"));
    ASSERT_EQ(f.docs.size(), 3u);
    EXPECT_EQ(Opi_Message.MessageKind, OPI_KIND_DEVICE_REQUEST);
    EXPECT_STREQ(Opi_Device_Request.SequenceID.s, "5");
    EXPECT_STREQ(Opi_Device_Request.OutDeviceTarget.s, "Printer");
    EXPECT_STREQ(Opi_Device_Request.TextLine.s, "line 1\nline 2");
    EXPECT_STREQ(Opi_Device_Request.PaperCut.s, "1");
    EXPECT_STREQ(Opi_Device_Request.MenuItemText.s, "Yes\nNo");
    if constexpr (Is_Legacy) {
        EXPECT_STREQ(Opi_Device_Request.EventType.s, "1234567890");
    } else {
        EXPECT_STREQ(Opi_Device_Request.Timeout.s, "1234567890");
        EXPECT_STREQ(Opi_Device_Request.EventType.s, "PIN");
    }
}

}  // namespace
