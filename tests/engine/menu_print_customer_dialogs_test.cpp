// The menu, print, customer-recognition, polling and PreFinish dialogs
// between a scripted terminal (pseudo-terminal) and a loopback POS: the
// device requests the POS gets, and the exact EVENT_RES data the terminal
// gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channels/channels.h"
#include "engine/customer.h"
#include "engine/dialogs.h"
#include "engine/menu.h"
#include "engine/print.h"
#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "opi/opi_message.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "tests/support/dialog_queued_ack_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// The one-argument form takes everything after the leading bytes as it stands, for results with
// extra fields or, like "C", with no code at all.
std::string Res(const std::string& kind_and_code) { return "\x1B" "e" + kind_and_code; }
// The usual result: the kind letter, then the code behind 0x1B and "u". Res('M', "31") is thus
// 0x1B, "eM", 0x1B, "u31".
std::string Res(char kind, const std::string& code) { return Res(std::string(1, kind) + "\x1Bu" + code); }

class Menu_Dialog : public Dialog_Queued_Ack_Fixture {
protected:
    void SetUp() override {
        Dialog_Queued_Ack_Fixture::SetUp();
        // Set after the base SetUp, so that nothing done there can override it; the expected codes
        // below depend on this item order.
        menu_opt = 0;  // item 0 No, item 1 Yes
    }
};

TEST_F(Menu_Dialog, AnsweredByThePos) {
    // InNumber chooses a row of the item table, so for "0D1B" row 1 is "1B". The keys "323334" get
    // no rows, which leaves InputValue "3" to be looked up among the key texts, giving "33".
    struct Case {
        const char* keys;
        const char* text;
        const char* in_number;
        const char* input_value;
        const char* code;
    } cases[] = {
        {"3031", "\x1CLZaplatit?", "1", "", "31"},    // Yes/No: item 1 is Yes
        {"3031", "\x1CLZaplatit?", "0", "", "30"},
        {"0D1B", "\x1CLPotvr\xEF" "te", "1", "", "1B"},  // Enter/Cancel: cancelled
        {"0D", "\x1CLOK?", "0", "", "0D"},
        {"323334", "", "", "3", "33"},                // numbered keys, no text: by key text
        {"3031", "\x1CLX", "", "", "-1"},              // an answer without a choice
    };
    for (const Case& c : cases) {
        const std::string data = Event(std::string("M\x1CM") + c.keys + c.text);
        const int sent = MenuReq(data.data(), data.size());
        EXPECT_GT(sent, 0) << c.keys;
        const std::string xml = Pos_Receive();
        EXPECT_NE(xml.find("<DeviceRequest RequestType=\"Input\""), std::string::npos) << xml;
        EXPECT_TRUE(Event_Res().empty()) << c.keys;  // only the event ACK so far
        Opi_Area_Clear(Opi_Device_Response);
        Opi_Device_Response.InNumber = c.in_number;
        Opi_Device_Response.InputValue = c.input_value;
        // The ACK has to be queued before the call that sends the result: the call runs in this
        // thread, so the test could not supply the ACK while it is under way.
        Queue_Ack();
        EXPECT_GT(DevRes_Menu(&Pos_Device_A), 0) << c.keys;
        // The whole list is compared, so a second result for the same menu would fail the test as
        // well.
        EXPECT_EQ(Event_Res(), Strings{Res('M', c.code)}) << c.keys;
    }
}

TEST_F(Menu_Dialog, AmountAndJsonOfTheAnswerGoToTheTerminal) {
    if (Is_Legacy) GTEST_SKIP() << "the legacy answer carries the code only";
    const std::string data = Event("M\x1CM3031\x1CLCastka?");
    ASSERT_GT(MenuReq(data.data(), data.size()), 0);
    Pos_Receive();
    Opi_Area_Clear(Opi_Device_Response);
    Opi_Device_Response.InNumber = "1";
    Opi_Device_Response.Amount = "12.50";
    // The answer arrives in UTF-8 and goes out in the terminal's single-byte form, so C4 8D
    // becomes E8, and the 0x1B inside the JSON is dropped because that byte separates fields in
    // the frame.
    Opi_Device_Response.JSON = "{\"a\":\"\xC4\x8D\x1B\"}";  // a control byte never reaches the frame
    Queue_Ack();
    DevRes_Menu(&Pos_Device_A);
    // The amount "12.50" goes out without its point as "A1250", then comes the JSON group, and the
    // key code stands last.
    EXPECT_EQ(Event_Res(), Strings{Res("M\x1B" "A1250\x1B+\x1CJ{\"a\":\"\xE8\"}\x1Bu31")});
}

TEST_F(Menu_Dialog, ItemsAreEscapedAndCutInTheRequest) {
    if (Is_Legacy) GTEST_SKIP() << "the legacy request comes from the codec's menu writer";
    // Taking the next "&" as well would make 19 + 5 = 24 bytes, past the limit of 20, so the cut
    // falls before it and "E" is lost too.
    bt_yes = "A&B&C&D&E";  // 9 bytes, 25 in XML: "A&B&C&D" (19) is kept
    const std::string data = Event("M\x1CM3031\x1CL<Ano/Ne>");
    ASSERT_GT(MenuReq(data.data(), data.size()), 0);
    const std::string xml = Pos_Receive();
    EXPECT_NE(xml.find("<TextLine>&lt;Ano/Ne&gt;</TextLine>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<TextLine MenuItem=\"1\">A&amp;B&amp;C&amp;D</TextLine>"), std::string::npos) << xml;
}

TEST_F(Menu_Dialog, NeverAnsweredLeavesTheTerminalWaiting) {
    const std::string data = Event("M\x1CM3031\x1CLAno/Ne");
    EXPECT_GT(MenuReq(data.data(), data.size()), 0);
    EXPECT_FALSE(Pos_Receive().empty());
    const auto frames = Terminal_Frames(300);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, 0x06);  // the event ACK
    // No menu timer is running here, so nothing but an answer ends the wait, and the dialog stays
    // pending.
    EXPECT_EQ(t_OpiT3M, 0);
    EXPECT_TRUE(Dialog_Pending[DIALOG_MENU]);
}

// The menu's answer is the DeviceResponse that names the RequestID the
// request was sent with, or names none; one from another request (another
// POS's) is ignored and the menu waits on. A request sent naming no
// RequestID takes any answer. The WorkstationID decides nothing.
TEST_F(Menu_Dialog, OnlyAnAnswerNamingThisRequestOrNoneIsTaken) {
    struct Case {
        const char* what;
        const char* request_id;  // the payment's, and so the menu request's
        const char* answer_id;
        const char* answer_workstation;
        bool taken;
    } cases[] = {
        {"its RequestID", "79", "79", "1", true},
        {"its RequestID from another workstation", "79", "79", "OTHERPOS", true},
        {"no RequestID", "79", "", "1", true},
        {"another POS's request", "79", "999", "OTHERPOS", false},
        {"the previous payment's request", "79", "77", "1", false},
        {"a request that named none", "", "999", "OTHERPOS", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An answer that is not taken leaves the menu pending, and the next row must not start
        // with that menu still open.
        Dialogs_Reset();
        Opi_Area_Clear(Opi_Response);
        // The menu request copies its RequestID from the payment request, which the check on the
        // XML confirms; this is the value the answer is compared with.
        Opi_Request.RequestID = c.request_id;
        const std::string data = Event("M\x1CM3031\x1CLZaplatit?");
        ASSERT_GT(MenuReq(data.data(), data.size()), 0);
        const std::string xml = Pos_Receive();
        EXPECT_NE(xml.find(std::string("RequestID=\"") + c.request_id + "\""), std::string::npos) << xml;
        Terminal_Frames(50);  // the event ACK
        Opi_Area_Clear(Opi_Device_Response);
        Opi_Device_Response.RequestType = "Input";
        Opi_Device_Response.InDeviceTarget = "CashierKeyboard";
        Opi_Device_Response.RequestID = c.answer_id;
        Opi_Device_Response.WorkstationID = c.answer_workstation;
        Opi_Device_Response.InNumber = "1";
        // Queued only when a result is expected; an ACK left over from a refused answer could be
        // used up by a later row.
        if (c.taken) Queue_Ack();
        // Goes through DeviceRes instead of calling DevRes_Menu, so that finding the dialog and
        // checking the RequestID are tested too. The fields set above describe a cashier's input.
        DeviceRes(&Pos_Device_A);
        EXPECT_EQ(Event_Res(), c.taken ? Strings{Res('M', "31")} : Strings{});
        // A refused answer must leave the menu open, so that the right answer can still complete
        // it.
        EXPECT_EQ(Dialog_Pending[DIALOG_MENU], !c.taken);
    }
}

TEST_F(Menu_Dialog, PosClosedOrUnreachableAnswersTheFallbackAtOnce) {
    struct Case {
        // The codes are those of Menu_Fallback_Code: cancel or No if the list has it, otherwise
        // "-1". A list with only "0D" is therefore not reported as confirmed.
        const char* keys;
        const char* code;
    } cases[] = {{"0D1B", "1B"}, {"3031", "30"}, {"0D", "-1"}, {"3233", "-1"}};
    Pos_Main_Close();
    for (const Case& c : cases) {
        const std::string data = Event(std::string("M\x1CM") + c.keys + "\x1CLText");
        Queue_Ack();
        MenuReq(data.data(), data.size());
        EXPECT_EQ(Event_Res(), Strings{Res('M', c.code)}) << c.keys;
    }
    // Checked once after all rows: none of the requests may reach the POS.
    EXPECT_TRUE(Pos_Receive(100).empty());
}

TEST_F(Menu_Dialog, DeviceChannelFailureAnswersFallbackAndMarksPreFinish) {
    // Only the device port is gone while the main connection stays open, so the failure appears
    // when the request is to be sent, not before.
    Device_Listener_Close();
    const std::string data = Event("M\x1CM0D1B\x1CLText");
    Queue_Ack();
    MenuReq(data.data(), data.size());
    EXPECT_EQ(Event_Res(), Strings{Res('M', "1B")});
    // The flag outlives the menu: PreFinish reads it afterwards and answers "-1" although the menu
    // itself already has its result.
    EXPECT_TRUE(Device_Failed);
    // A second result is sent, so it needs an ACK of its own.
    Queue_Ack();
    PreFinish();
    EXPECT_EQ(Event_Res(), Strings{Res('Q', "-1")});
}

TEST_F(Menu_Dialog, SettingsAnswerWithoutThePos) {
    // Each row lets one setting answer for the cashier. The settings choose the code too: the same
    // event ending in "o3" gives "31" with menu_timeout 2 and "-1" with 4.
    struct Case {
        const char* event;
        int card_num, signature, menu_timeout;
        const char* code;
    } cases[] = {
        {"M\x1CM0D1B\x1CLCislo karty", 1, 0, 0, "0D"},
        {"M\x1CM3031\x1CLPodpis OK?", 0, 1, 0, "31"},
        {"M\x1CM3031\x1CLAno/Ne\x1Co3", 0, 0, 2, "31"},
        {"M\x1CM3031\x1CLAno/Ne\x1Co3", 0, 0, 4, "-1"},
        {"M\x1CM0D1B\x1CLOK\x1Co2", 0, 0, 2, "0D"},
    };
    for (const Case& c : cases) {
        // All three settings are written for each row, so that one left on by the row before
        // cannot give the answer.
        card_num_confirm = c.card_num;
        signature_confirm = c.signature;
        menu_timeout = static_cast<int16_t>(c.menu_timeout);
        const std::string data = Event(c.event);
        Queue_Ack();
        MenuReq(data.data(), data.size());
        EXPECT_EQ(Event_Res(), Strings{Res('M', c.code)}) << c.event;
    }
    EXPECT_TRUE(Pos_Receive(100).empty());
}

class Print_Dialog : public Dialog_Queued_Ack_Fixture {};

// The flags go into the event as decimal text, so 0x10 is sent as "t16". A line break in the text
// starts a new TextLine in the request.
std::string Print_Event(int flags, const std::string& text) {
    return Dialog_Queued_Ack_Fixture::Event("T\x1Ct" + std::to_string(flags) + "\x1CT" + text);
}

TEST_F(Print_Dialog, PosAnswerBecomesTheCode) {
    // The code is "0" only when OverallResult and OutResult are both "Success"; a printer error
    // under an overall success still gives "-1".
    struct Case {
        const char* overall;
        const char* out;
        const char* code;
    } cases[] = {{"Success", "Success", "0"}, {"Failure", "Success", "-1"}, {"Success", "PrinterError", "-1"}};
    for (const Case& c : cases) {
        const std::string data = Print_Event(0x01, "Karta\nPodpis");
        EXPECT_GT(PrintReq(data.data(), data.size()), 0);
        const std::string xml = Pos_Receive();
        EXPECT_NE(xml.find("<TextLine>Karta</TextLine>"), std::string::npos) << xml;
        EXPECT_TRUE(Event_Res().empty());
        Opi_Area_Clear(Opi_Device_Response);
        Opi_Device_Response.OutDeviceTarget = "Printer";
        Opi_Device_Response.OverallResult = c.overall;
        Opi_Device_Response.OutResult = c.out;
        Queue_Ack();
        DevRes_Print();
        EXPECT_EQ(Event_Res(), Strings{Res('T', c.code)}) << c.overall << c.out;
    }
}

TEST_F(Print_Dialog, ReceiptKindsAndSettings) {
    // A row with a local_code is answered without the POS. The merchant copy is suppressed in the
    // first row, yet the declined text under the same settings is still sent. With printer_receipt
    // on, the customer copy goes to "PrinterReceipt" and the merchant copy to "Printer". For flags
    // 0x10, print_opi_recode changes the PrintType from 17 to 129.
    struct Case {
        int flags;
        const char* text;
        int print_receipt, print_no, opi_recode;
        bool printer_receipt;
        const char* local_code;  // answered at once, or null: sent to the POS
        const char* in_xml;
    } cases[] = {
        {0x00, "Obchodnik", 1, 0, 0, false, "0", nullptr},
        {0x00, "TRANSACTION DECLINED", 1, 0, 0, false, nullptr, "OutDeviceTarget=\"Printer\""},
        {0x01, "Zakaznik", 0, 1, 0, false, "0", nullptr},
        {0x01, "Zakaznik", 0, 0, 0, true, nullptr, "OutDeviceTarget=\"PrinterReceipt\""},
        {0x00, "Obchodnik", 0, 0, 0, true, nullptr, "OutDeviceTarget=\"Printer\""},
        {0x05, "Podpis", 0, 0, 0, false, nullptr, "PrintType=\"134\""},
        {0x10, "Chyba", 0, 0, 0, false, nullptr, "PrintType=\"17\""},
        {0x10, "Chyba", 0, 0, 1, false, nullptr, "PrintType=\"129\""},
    };
    holvet_extension = true;
    for (const Case& c : cases) {
        print_receipt = c.print_receipt;
        // One column drives both settings, so the rows do not tell apart which of the two
        // suppresses the merchant copy.
        print_no_merchant = c.print_receipt;
        print_no = c.print_no;
        print_opi_recode = c.opi_recode;
        printer_receipt = c.printer_receipt;
        const std::string data = Print_Event(c.flags, c.text);
        // A local answer is sent from inside PrintReq, so its ACK must already be there. For the
        // other rows it is queued later, before DevRes_Print.
        if (c.local_code != nullptr) Queue_Ack();
        PrintReq(data.data(), data.size());
        if (c.local_code != nullptr) {
            EXPECT_EQ(Event_Res(), Strings{Res('T', c.local_code)}) << c.text;
            continue;
        }
        const std::string xml = Pos_Receive();
        // In the legacy variant the PrintType rows check only the result to the terminal, not the
        // request.
        if (!(Is_Legacy && std::string(c.in_xml).find("PrintType") != std::string::npos)) {
            EXPECT_NE(xml.find(c.in_xml), std::string::npos) << c.text << "\n" << xml;
        }
        Opi_Area_Clear(Opi_Device_Response);
        Opi_Device_Response.OverallResult = "Success";
        Opi_Device_Response.OutResult = "Success";
        Queue_Ack();
        DevRes_Print();
        EXPECT_EQ(Event_Res(), Strings{Res('T', "0")}) << c.text;
    }
}

TEST_F(Print_Dialog, JsonGroupSetsCutAndLogo) {
    if (Is_Legacy) GTEST_SKIP() << "the legacy program reads the JSON from a sub-field";
    // The JSON is a group of its own behind the text, introduced by 0x1D and "J".
    const std::string data = Print_Event(0x01, "Text") + "\x1D" "J{\"paperCut\":true,\"logoType\":\"logo<1>\"}";
    ASSERT_GT(PrintReq(data.data(), data.size()), 0);
    const std::string xml = Pos_Receive();
    // The pieces are searched for as one string, so the cut must come directly before the logo.
    // The logo name is escaped because it stands in an attribute.
    EXPECT_NE(xml.find("<TextLine PaperCut=\"true\"></TextLine><TextLine ImageFile=\"logo&lt;1&gt;\">"),
              std::string::npos)
        << xml;
}

TEST_F(Print_Dialog, ReceiptLargerThanOneFrameIsAnsweredFailedAndNotSent) {
    // Short lines make a small event into a large document. The main variant ends at 8298 bytes,
    // which is 4149 lines; each needs at least 22 bytes as a TextLine, so the request passes 91000
    // bytes while the largest document is 16384.
    std::string text;
    while (text.size() + 2 < (Is_Legacy ? 4000u : 8300u)) text += "&\n";
    const std::string data = Print_Event(0x01, text);
    Queue_Ack();
    PrintReq(data.data(), data.size());
    EXPECT_EQ(Event_Res(), Strings{Res('T', "-1")});
    // Nothing at all may arrive, not even the first part of the receipt.
    EXPECT_TRUE(Pos_Receive(200).empty());
}

TEST_F(Print_Dialog, LateAnswerAfterTheTimerSendsNoSecondResult) {
    const std::string data = Print_Event(0x01, "Karta");
    ASSERT_GT(PrintReq(data.data(), data.size()), 0);
    Pos_Receive();
    Queue_Ack();
    // Does what the expired timer does: it answers "-1" and ends the print, so the POS's answer
    // below finds no dialog waiting.
    PrintRes(-1);  // t_OpiT3T expired
    EXPECT_EQ(Event_Res(), Strings{Res('T', "-1")});
    Opi_Device_Response.OverallResult = "Success";
    Opi_Device_Response.OutResult = "Success";
    // No ACK is queued because no frame is expected; the return value 0 and the empty result list
    // both show that the answer was dropped.
    EXPECT_EQ(DevRes_Print(), 0);
    EXPECT_TRUE(Event_Res().empty());
}

TEST_F(Print_Dialog, OnlyTheAnswerToThisPrintAnswersIt) {
    // The print waiting is a customer copy for the receipt printer. Its
    // answer is taken whatever printer it names, unless its SequenceID names
    // another request or, without one, it names the printer of an earlier
    // print given up without its answer (and not the receipt printer). Such
    // a late answer is dropped once; the same answer again is the waiting
    // print's.
    enum Sequence { OWN, OTHER, NONE };
    // A negative value cannot be mistaken for print flags, which are zero or more.
    constexpr int None = -1;
    constexpr int Merchant = 0x04;  // a signature copy: "Printer"
    constexpr int Customer = 0x01;  // "PrinterReceipt"
    struct Case {
        const char* what;
        int given_up;  // the flags of an earlier print given up, None for none
        Sequence sequence;
        const char* target;
        bool answers;
        bool again;  // the same answer once more is taken
    } cases[] = {
        {"another SequenceID", None, OTHER, "PrinterReceipt", false, false},
        {"its SequenceID", None, OWN, "PrinterReceipt", true, true},
        {"its SequenceID, answered as Printer", None, OWN, "Printer", true, true},
        {"no SequenceID echoed", None, NONE, "PrinterReceipt", true, true},
        {"no SequenceID, answered as Printer", None, NONE, "Printer", true, true},
        {"the given-up print's printer", Merchant, NONE, "Printer", false, true},
        {"a given-up print on the same printer", Customer, NONE, "PrinterReceipt", true, true},
        {"its SequenceID, the given-up print's printer", Merchant, OWN, "Printer", true, true},
    };
    // Without this setting the requests carry no SequenceID, and the rows that answer with the
    // print's own number could not be built.
    sequence_id = true;
    // Separates the two kinds of copy by printer, which is what lets an answer without a
    // SequenceID be recognised as one for the earlier print.
    printer_receipt = true;
    const auto answer = [this](const std::string& sequence, const char* target) {
        Opi_Area_Clear(Opi_Device_Response);
        Opi_Device_Response.SequenceID = sequence.c_str();
        Opi_Device_Response.OutDeviceTarget = target;
        Opi_Device_Response.OverallResult = "Success";
        Opi_Device_Response.OutResult = "Success";
        // An ACK is queued even when the answer is going to be dropped; the PrintRes call at the
        // end of the loop relies on that.
        Queue_Ack();
        DeviceRes(&Pos_Device_A);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row needs a fresh start, since both a waiting print and the memory of one given up
        // affect which answer is taken.
        Dialogs_Reset();
        // Sends a print and lets it expire unanswered, so that its answer still counts as
        // outstanding when the print under test goes out.
        if (c.given_up != None) {
            const std::string earlier = Print_Event(c.given_up, "Karta");
            ASSERT_GT(PrintReq(earlier.data(), earlier.size()), 0);
            Pos_Receive();
            Queue_Ack();
            PrintRes(-1);  // t_OpiT3T expired
            ASSERT_EQ(Event_Res(), Strings{Res('T', "-1")});
        }
        const std::string data = Print_Event(Customer, "Karta");
        ASSERT_GT(PrintReq(data.data(), data.size()), 0);
        Pos_Receive();
        // Read after the second PrintReq, because the request area then holds the number of the
        // print that is waiting and not that of the one given up.
        const std::string own = Opi_Device_Request.SequenceID.c_str();
        ASSERT_FALSE(own.empty());
        const std::string sequence = c.sequence == OWN ? own : c.sequence == OTHER ? "999" : "";
        answer(sequence, c.target);
        EXPECT_EQ(Event_Res(), c.answers ? Strings{Res('T', "0")} : Strings{});
        EXPECT_EQ(Dialog_Pending[DIALOG_PRINT], !c.answers);
        if (c.answers) continue;
        // Repeats the identical answer. For the given-up merchant print the first copy was used up
        // as the late answer, so this one counts for the waiting print; a foreign SequenceID is
        // refused again.
        answer(sequence, c.target);
        EXPECT_EQ(Event_Res(), c.again ? Strings{Res('T', "0")} : Strings{});
        EXPECT_EQ(Dialog_Pending[DIALOG_PRINT], !c.again);
        // Ends a print that neither answer completed, so that it does not stay pending.
        if (!c.again) PrintRes(-1);  // the ACK queued answers this
        // Reads away the "-1" just sent; otherwise the next row would find it among its own
        // results.
        Event_Res();
    }
}

TEST_F(Print_Dialog, PosClosedAnswersFailed) {
    Pos_Main_Close();
    const std::string data = Print_Event(0x01, "Karta");
    Queue_Ack();
    PrintReq(data.data(), data.size());
    EXPECT_EQ(Event_Res(), Strings{Res('T', "-1")});
}

class Customer_Dialog : public Dialog_Queued_Ack_Fixture {};

TEST_F(Customer_Dialog, RequestWithAndWithoutJson) {
    if (Is_Legacy) GTEST_SKIP() << "the legacy program has no customer recognition";
    // The value behind "o" is cut to ten characters: "12345678901234" arrives as the Timeout
    // 1234567890. The second row adds a JSON group, whose text is escaped in the request. "EET09"
    // stands in a literal of its own because "E" would be read as part of the hex escape.
    struct Case {
        std::string data;
        const char* json_in_xml;
    } cases[] = {
        {Event("C\x1C" "EET09\x1Co12345678901234"), nullptr},
        {Event("C\x1C" "EET09\x1Co30", "\x1B+\x1CJ{\"card\":\"x<y\"}"), "<JSON>{\"card\":\"x&lt;y\"}</JSON>"},
    };
    for (const Case& c : cases) {
        EXPECT_GT(CustomerRecognition_Req(c.data.data(), c.data.size()), 0);
        const std::string xml = Pos_Receive();
        EXPECT_NE(xml.find("RequestType=\"CustomerRecognitionEvent\""), std::string::npos) << xml;
        if (c.json_in_xml != nullptr)
            EXPECT_NE(xml.find(c.json_in_xml), std::string::npos) << xml;
        else
            EXPECT_NE(xml.find("<Timeout>1234567890</Timeout>"), std::string::npos) << xml;
        EXPECT_TRUE(Event_Res().empty());
        Opi_Area_Clear(Opi_Device_Response);
        Opi_Device_Response.RequestType = "CustomerRecognitionEvent";
        Opi_Device_Response.OverallResult = "Failure";  // does not change the answer
        // Unlike in the other dialogs here, no ACK is queued before the result, and the result
        // carries no code.
        DevRes_CustomerRecognition(&Pos_Device_A);
        EXPECT_EQ(Event_Res(), Strings{Res("C")});
    }
}

TEST_F(Customer_Dialog, UnreachablePosAnswersAtOnce) {
    if (Is_Legacy) GTEST_SKIP() << "the legacy program has no customer recognition";
    const std::string data = Event("C\x1C" "EET09");
    // The device port is closed first, while the main connection is open, to reach the failure
    // that sets Device_Failed. Closing the main connection afterwards covers the other way of not
    // reaching the POS; both give the same plain result.
    Device_Listener_Close();
    CustomerRecognition_Req(data.data(), data.size());
    EXPECT_EQ(Event_Res(), Strings{Res("C")});
    EXPECT_TRUE(Device_Failed);
    Pos_Main_Close();
    CustomerRecognition_Req(data.data(), data.size());
    EXPECT_EQ(Event_Res(), Strings{Res("C")});
}

TEST_F(Customer_Dialog, PollingAnswers) {
    // Only the spellings "True" and "true" give "0". "TRUE" gives "1" like "False", so the
    // comparison does not ignore case altogether.
    struct Case {
        const char* event_result;
        const char* code;
    } cases[] = {{"True", "0"}, {"true", "0"}, {"TRUE", "1"}, {"False", "1"}};
    for (const Case& c : cases) {
        EXPECT_GT(Event_Pooling(), 0);
        EXPECT_NE(Pos_Receive().find("GetCustomerInputInProgress"), std::string::npos);
        Opi_Area_Clear(Opi_Device_Response);
        Opi_Device_Response.EventType = "GetCustomerInputInProgress";
        Opi_Device_Response.EventResult = c.event_result;
        Queue_Ack();
        Pooling_Res(&Pos_Device_A);
        EXPECT_EQ(Event_Res(), Strings{Res('P', c.code)}) << c.event_result;
    }
    // With the POS closed the poll is answered at once, with the same "1" that a "False" gives.
    Pos_Main_Close();
    Queue_Ack();
    Event_Pooling();
    EXPECT_EQ(Event_Res(), Strings{Res('P', "1")});
}

TEST_F(Customer_Dialog, PreFinishByState) {
    // A failed device channel or a lost connection is enough for "-1". The row with the closed POS
    // must stay last, because nothing in the loop opens the connection again.
    struct Case {
        bool pos_closed, device_failed, disconnected;
        const char* code;
    } cases[] = {
        {false, false, false, "0"}, {false, true, false, "-1"}, {false, false, true, "-1"},
        {true, true, false, "-1"},
    };
    for (const Case& c : cases) {
        if (c.pos_closed) Pos_Main_Close();
        // Both flags are written for each row, so a failure set for one row does not reach the
        // next.
        Device_Failed = c.device_failed;
        Waiting_Request.connection_lost = c.disconnected;
        Queue_Ack();
        PreFinish();
        EXPECT_EQ(Event_Res(), Strings{Res('Q', c.code)});
    }
}

}  // namespace
