// The DeviceRequest writers: a golden document for each, the line handling
// (control bytes, diacritics, centring, shift, styles, reduction, paper cut,
// the print extension), cuts and caps logged once, escaping, and receipts far
// larger than one frame.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "opi/answer_state.h"
#include "legacy/variant.h"
#include "opi/device_writers.h"
#include "opi/opi_message.h"
#include "shell/settings.h"
#include "tests/opi/xml_check.h"
#include "tests/support/test_support.h"

namespace {

// It carries no line break, because whether one follows depends on the delimiter setting; each
// golden text adds its own.
const std::string Declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Fixture that fixes the settings and request fields the golden documents depend on. The helpers
// run one writer into the shared buffer, check that the result is well formed and return it as a
// string, so each document replaces the one before it in the buffer.
class Device_Writers : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes first, since it would wipe the settings made below it.
        Reset_All();
        clock.Set_Local(2026, 12, 16, 9, 38, 23);
        Use_Xml_Delim(1);
        menu_erase = false;
        menu_opt = 0;
        print_format = 0;
        Opi_Request.WorkstationID = "POS1";
        Opi_Request.RequestID = "17";
        Opi_Request.ReferenceNumber = "R1";
    }
    void TearDown() override { Reset_All(); }

    // The writer runs while the argument is evaluated, so the buffer is already filled when it is
    // checked here.
    std::string Check(int n) {
        EXPECT_WELL_FORMED(out, n);
        return out;
    }
    std::string Display(const char* text) { return Check(DevReq_Write_Display(text, out)); }
    std::string Print(const char* text, int type = Receipt_Customer) { return Check(DevReq_Write_Print(text, out, type)); }
    std::string Menu(const char* text, std::vector<const char*> items) {
        // The writer gets a bare pointer without a count, so an empty string marks the end of the
        // items. The vector is taken by value, which keeps the caller's list unchanged.
        items.push_back("");
        // The text is copied because the writer may put the formatted lines back into this buffer,
        // which a literal would not allow.
        Text_Copy(menu_text, sizeof menu_text - 1, text);
        return Check(DevReq_Write_Menu(menu_text, sizeof menu_text - 1, items.data(), out));
    }

    Fake_Clock clock;
    char out[Opi_Out_Size];
    char menu_text[600];
};

const std::string Root = "<DeviceRequest RequestType=\"%s\" WorkstationID=\"POS1\" RequestID=\"17\">";
std::string Root_Of(const char* type) {
    std::string r = Root;
    // The %s is only a marker for this replace call; the string never goes through printf.
    r.replace(r.find("%s"), 2, type);
    return r;
}

TEST_F(Device_Writers, GoldenEvent) {
    Opi_Request.ApplicationSender = "Shop";
    sequence_id = true;
    Opi_Device_Request.SequenceID = "5";
    EXPECT_EQ(Check(DevReq_Write_Event(out, "CustomerRecognition")),
              Declaration +
                  "\n<DeviceRequest RequestType=\"Event\" ApplicationSender=\"Shop\" WorkstationID=\"POS1\""
                  " RequestID=\"17\" SequenceID=\"5\">\n"
                  "  <Event EventType=\"CustomerRecognition\"/>\n"
                  "</DeviceRequest>\n");
    // Its own root attributes: the request's, SequenceID also when empty.
    Opi_Request.ApplicationSender.clear();
    Opi_Request.RequestID.clear();
    Opi_Device_Request.SequenceID.clear();
    Opi_Device_Request.RequestType = "Input";
    EXPECT_EQ(Check(DevReq_Write_Event(out, "Keep Alive")),
              Declaration +
                  "\n<DeviceRequest RequestType=\"Input\" WorkstationID=\"POS1\" RequestID=\"\" SequenceID=\"\">\n"
                  "  <Event EventType=\"Keep Alive\"/>\n"
                  "</DeviceRequest>\n");
}

TEST_F(Device_Writers, GoldenInputInProgress) {
    EXPECT_EQ(Check(DevReq_Write_Input_In_Progress(out)),
              Declaration + "\n" + Root_Of("Event") +
                  "\n"
                  "  <Event EventType=\"GetCustomerInputInProgress\"/>\n"
                  "</DeviceRequest>\n");
    // Delimiter setting 0 puts the same document on one line, without line breaks or indentation.
    Use_Xml_Delim(0);
    EXPECT_EQ(Check(DevReq_Write_Input_In_Progress(out)),
              Declaration + Root_Of("Event") + "<Event EventType=\"GetCustomerInputInProgress\"/></DeviceRequest>");
}

TEST_F(Device_Writers, GoldenDisplay) {
    // Centring counts characters after the control bytes are gone, not UTF-8 bytes. The first line
    // has 12 characters and gets 4 blanks on each side; PIN leaves 17 blanks, split 8 and 9 with
    // the odd one on the right.
    disp_length = 20;
    // Windows-1250: 0x9E is ž; the tab and the other control bytes go.
    EXPECT_EQ(Display("Vlo\x9Ete\t kartu\x01\nPIN"),
              Declaration + "\n" + Root_Of("Output") +
                  "\n"
                  "  <Output OutDeviceTarget=\"CashierDisplay\">\n"
                  "    <TextLine>    Vlo\xC5\xBEte kartu    </TextLine>\n"
                  "    <TextLine>        PIN         </TextLine>\n"
                  "  </Output>\n"
                  "</DeviceRequest>\n");
}

TEST_F(Device_Writers, DisplayLines) {
    // A line of control bytes only is an empty TextLine; no_diacritics.
    no_diacritics = 1;
    // A target set here replaces the CashierDisplay that the golden display document got without
    // one.
    Opi_Device_Request.OutDeviceTarget = "CustomerDisplay";
    const std::string doc = Display("\x01\x02\n\x8Aipka \xE8\xED\x9Elo");
    EXPECT_NE(doc.find("<Output OutDeviceTarget=\"CustomerDisplay\">\n"
                       "    <TextLine></TextLine>\n"
                       "    <TextLine>Sipka cizlo</TextLine>\n"),
              std::string::npos)
        << doc;
    // TextCode with atc and text_code (the legacy program writes none).
    atc = text_code = true;
    Opi_Device_Request.TextCode = "T7";
    const bool has = Display("x").find("<TextLine TextCode=\"T7\">x</TextLine>") != std::string::npos;
    EXPECT_EQ(has, !Is_Legacy);
}

TEST_F(Device_Writers, GoldenPrivateData) {
    Opi_Device_Request.RequestType = "Event";
    Opi_Device_Request.JSON = "{\"id\":\"a<b\",\"n\":\"\x8A\"}";
    Opi_Device_Request.Timeout = "30";
    // Plain quotes are valid inside element text, so only the less-than sign has to be escaped;
    // the legacy program escapes the quotes as well.
    const std::string json = Is_Legacy ? "{&quot;id&quot;:&quot;a&lt;b&quot;,&quot;n&quot;:&quot;\xC5\xA0&quot;}"
                                       : "{\"id\":\"a&lt;b\",\"n\":\"\xC5\xA0\"}";
    EXPECT_EQ(Check(DevReq_Write_Private_Data(out)),
              Declaration + "\n" + Root_Of("Event") + "\n  <PrivateData>\n    <JSON>" + json +
                  "</JSON>\n"
                  "    <Timeout>30</Timeout>\n"
                  "  </PrivateData>\n"
                  "</DeviceRequest>\n");
}

TEST_F(Device_Writers, JsonEscapedWholeOrNotAtAll) {
    // Escaping grows the JSON up to sixfold: 2000 quotes become 12000 bytes,
    // far beyond the JSON slot, and are written whole.
    Opi_Device_Request.RequestType = "Event";
    // With this switch on, each quote grows from one byte to the six of its entity.
    xml_quot = true;
    Opi_Device_Request.JSON = std::string(2000, '"').c_str();
    std::string doc = Check(DevReq_Write_Private_Data(out));
    size_t quotes = 0;
    for (size_t at = doc.find("&quot;"); at != std::string::npos; at = doc.find("&quot;", at + 1)) ++quotes;
    EXPECT_EQ(quotes, 2000u);
    // The longest JSON of quotes does not fit the document: reported, not cut.
    Opi_Device_Request.JSON = std::string(Opi_Json, '"').c_str();
    Log_Capture log;
    // Callers can tell the failure by -1, and the buffer holds an empty string instead of half a
    // document.
    EXPECT_EQ(DevReq_Write_Private_Data(out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_NE(log.Text().find("DeviceRequest DOES NOT FIT"), std::string::npos);
}

TEST_F(Device_Writers, GoldenMenu) {
    Opi_Device_Request.RequestType = "Input";
    Opi_Device_Request.OutDeviceTarget = "CashierDisplay";
    Opi_Device_Request.TimeOut = "60";
    Opi_Device_Request.CardCircuit = "VISA";
    Opi_Device_Request.IIN = "411111";
    // The two programs differ in the name of the circuit element, and only the non-legacy one
    // writes IIN. The receiving side sees these names, so both spellings are pinned exactly.
    const std::string private_data = Is_Legacy ? "  <PrivateData>\n"
                                                 "    <CardCurcuit>VISA</CardCurcuit>\n"
                                                 "  </PrivateData>\n"
                                               : "  <PrivateData>\n"
                                                 "    <CardCircuit>VISA</CardCircuit>\n"
                                                 "    <IIN>411111</IIN>\n"
                                                 "  </PrivateData>\n";
    // Lines of the menu text carry no MenuItem; only the items do, numbered from 0. The ampersand
    // in an item is escaped like any other text.
    EXPECT_EQ(Menu("Vyberte:\nMo\x9En\xE9 volby", {"Visa", "Master & Co"}),
              Declaration + "\n" + Root_Of("Input") +
                  "\n"
                  "  <Output OutDeviceTarget=\"CashierDisplay\">\n"
                  "    <TextLine>Vyberte:</TextLine>\n"
                  "    <TextLine>Mo\xC5\xBEn\xC3\xA9 volby</TextLine>\n"
                  "    <TextLine MenuItem=\"0\">Visa</TextLine>\n"
                  "    <TextLine MenuItem=\"1\">Master &amp; Co</TextLine>\n"
                  "  </Output>\n"
                  "  <Input InDeviceTarget=\"CashierKeyboard\">\n"
                  "    <Command TimeOut=\"60\">GetMenu</Command>\n"
                  "  </Input>\n" +
                  private_data + "</DeviceRequest>\n");
}

TEST_F(Device_Writers, MenuCommandAndOptions) {
    Opi_Device_Request.RequestType = "Input";
    const struct {
        int confirm;
        int items;
        const char* command;
    } cases[] = {{1, 1, "GetConfirmation"}, {2, 1, "GetAnyKey"}, {0, 1, "GetMenu"},
                 {2, 2, "GetMenu"},         {1, 0, "GetConfirmation"}};
    for (const auto& c : cases) {
        // The special commands are for menus without a real choice: with menu_confirm 2, one item
        // gives GetAnyKey, but two items give GetMenu.
        menu_confirm = c.confirm;
        std::vector<const char*> items;
        for (int i = 0; i < c.items; ++i) items.push_back("item");
        // The leading bracket makes the search match the whole content of the element, not just
        // the end of a longer command.
        EXPECT_NE(Menu("Q", items).find(std::string(">") + c.command + "</Command>"), std::string::npos)
            << c.confirm << " " << c.items;
    }
    // Erase line, yes-no rewriting and blanking.
    menu_erase = true;
    // Rewriting keeps the width of the line: the 13 characters of the yes-no text become 13
    // characters with 0= and 1= in front of the answers. The erase line comes before it.
    menu_opt = 2;
    std::string doc = Menu("  \xC1no / Nie  ", {});
    EXPECT_NE(doc.find("<TextLine Erase=\"true\"></TextLine>\n    <TextLine> 0=\xC3\x81no 1=Nie </TextLine>"),
              std::string::npos)
        << doc;
    // With this option the three characters become three blanks, so the line still covers its
    // place on the display.
    menu_opt = 1;
    doc = Menu("a=b", {});
    EXPECT_NE(doc.find("<TextLine>   </TextLine>"), std::string::npos) << doc;
    // The 16 characters of the request to confirm are replaced by a yes-no line that is also 16
    // characters long.
    menu_opt = 4;
    doc = Menu("Pros\xEDm potvr\xEFte.", {});
    EXPECT_NE(doc.find("<TextLine>  0=Ano  1=Ne   </TextLine>"), std::string::npos) << doc;
    // Yes/no items mark the menu.
    Menu_Has_Enter = true;
    bt_yes = "ANO";
    // The document itself is not needed; the first item equals bt_yes, and the outcome is read
    // from the two flags.
    Menu("Q", {"ANO", "NE"});
    EXPECT_TRUE(Menu_Yes_No);
    EXPECT_FALSE(Menu_Has_Enter);
}

TEST_F(Device_Writers, MenuLinesLoggedOrHandedBack) {
    Opi_Device_Request.RequestType = "Input";
    disp_length = 6;
    {
        // Each capture lives in its own block, so it ends before the next one starts and sees only
        // its own menu.
        Log_Capture log;
        Menu("ab\ncd", {"x"});
        EXPECT_NE(log.Text().find(" '  ab  '\n '  cd  '\n"), std::string::npos) << log.Text();
    }
    {
        // With the POS connected, only when both one-line switches are on.
        Pos_Main = 3;
        // One switch alone must keep the log empty; the second is turned on below with everything
        // else unchanged.
        Eft_Log_Brief = true;
        Pos_Log_Brief = false;
        Log_Capture log;
        Menu("ab\ncd", {"x"});
        EXPECT_EQ(log.Text(), "");
        Pos_Log_Brief = true;
        Menu("ab\ncd", {"x"});
        EXPECT_NE(log.Text().find(" '  ab  '\n"), std::string::npos);
    }
    // Both one-line switches are still on from the block above, so the empty log is due to
    // disp_log alone. The centred lines go back into the caller's buffer instead, each ended by a
    // line feed.
    disp_log = true;
    Log_Capture log;
    Menu("ab\ncd", {"x"});
    EXPECT_EQ(log.Text(), "");
    EXPECT_STREQ(menu_text, "  ab  \n  cd  \n");
}

TEST_F(Device_Writers, GoldenPrint) {
    holvet_extension = true;
    Opi_Device_Request.Immediate = "false";
    // PaperCut, with a capital P, cuts after the receipt. The separate field paperCut, used in a
    // later test, cuts before it, so the two must not be confused.
    Opi_Device_Request.PaperCut = "true";
    Opi_Response.PaymentAmount = "12.50";
    Opi_Response.CardCircuit = "VISA";
    // The legacy program fills the extension from these Ext fields, the other one from the
    // response and the receipt type. The values are chosen so that both give the same document.
    if constexpr (Is_Legacy) {
        Opi_Device_Request.ExtPrintType = "130";
        Opi_Device_Request.ExtPaymentAmount = "12.50";
        Opi_Device_Request.ExtCardCircuit = "VISA";
    }
    print_format = 1;
    EXPECT_EQ(Print("\x0FPLATBA\n----------\nCelkem 12.50\r\n"),
              Declaration + "\n" + Root_Of("Output") +
                  "\n"
                  "  <Output OutDeviceTarget=\"Printer\" Immediate=\"false\">\n"
                  "    <TextLine CharStyle1=\"Bold\">PLATBA</TextLine>\n"
                  "    <TextLine>----------</TextLine>\n"
                  "    <TextLine>Celkem 12.50</TextLine>\n"
                  "    <TextLine></TextLine>\n"
                  "    <TextLine PaperCut=\"true\"></TextLine>\n"
                  "  </Output>\n"
                  "  <Holvet_Extension PrintType=\"130\" PaymentAmount=\"12.50\" CardCircuit=\"VISA\"/>\n"
                  "</DeviceRequest>\n");
    // Printing has a lasting effect: the target stays set in the device request after the call.
    EXPECT_STREQ(Opi_Device_Request.OutDeviceTarget.c_str(), "Printer");
}

TEST_F(Device_Writers, PrintExtensionType) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program takes the type from its slot";
    holvet_extension = true;
    const struct {
        int bits;
        const char* type;
    } cases[] = {{Receipt_Customer, "130"}, {0, "129"}, {Receipt_Signature, "133"},
                 {Receipt_Customer | Receipt_Error, "18"}};
    // The error bit selects a type of its own: a customer receipt gives 130, and the same receipt
    // with the error bit gives 18.
    for (const auto& c : cases)
        EXPECT_NE(Print("x", c.bits).find(std::string("<Holvet_Extension PrintType=\"") + c.type + "\""),
                  std::string::npos)
            << c.bits;
    // The written code is the 05 of the response, not the 1 placed here.
    Opi_Device_Request.ExtResponseCode = "1";
    Opi_Response.ResponseCode = "05";
    Opi_Response.ExpiryDate = "1227";
    const std::string doc = Print("x");
    EXPECT_NE(doc.find(" CardEXP=\"1227\" ResponseCode=\"05\"/>"), std::string::npos) << doc;
}

TEST_F(Device_Writers, PrintStyles) {
    const struct {
        int format;
        const char* line;
        const char* attribute;  // "" for none
    } zanther[] = {
        {1, "\x0F" "a", " CharStyle1=\"Bold\""},
        {2, "\x0F" "a", " Width=\"Double\""},
        {0, "\x0F" "a", ""},
        {0, "\x10" "a", " CharStyle1=\"Code128\""},
        {1, "\x14" "a", " CharStyle1=\"Normal\""},
        {1, "\x11" "a", " CharStyle1=\"Small\""},
        // Several markers: one attribute, the last marker's.
        {1, "\x10\x0F\x11" "a", " CharStyle1=\"Small\""},
        {1, "\x11" "a\x10", " CharStyle1=\"Code128\""},
        {0, "\x10" "a\x0F", " CharStyle1=\"Code128\""},
        {1, "\x12" "a", ""},
    };
    // A marker styles its whole line, even when it stands after the text, and is removed from the
    // output. Marker 0x0F depends on print_format (1 Bold, 2 double width, 0 nothing), so at 0 it
    // does not displace an earlier Code128.
    for (const auto& c : zanther) {
        print_format = c.format;
        const std::string doc = Print(c.line);
        const std::string want = std::string("<TextLine") + c.attribute + ">a</TextLine>";
        if constexpr (Is_Legacy) {
            // Only under print_format above 0, Normal above 1.
            EXPECT_EQ(doc.find("CharStyle1=\"Code128\">a") != std::string::npos,
                      c.format > 0 && std::string(c.attribute).find("Code128") != std::string::npos)
                << c.format;
        } else {
            EXPECT_NE(doc.find(want), std::string::npos) << c.format << " " << doc;
        }
        // A repeated attribute name would make the XML malformed, so a line with several markers
        // may carry only one CharStyle1.
        size_t count = 0;
        for (size_t at = doc.find("CharStyle1"); at != std::string::npos; at = doc.find("CharStyle1", at + 1)) ++count;
        EXPECT_LE(count, 1u);
    }
}

TEST_F(Device_Writers, LegacyEmphasisByPrintBold) {
    if constexpr (!Is_Legacy) GTEST_SKIP() << "legacy rule";
    print_format = 1;
    const struct {
        int bold;
        const char* line;
    } cases[] = {{1, "<TextLine CharStyle1=\"Bold\">a</TextLine>"},
                 {2, "<TextLine Width=\"Double\">a</TextLine>"},
                 {0, "<TextLine>a</TextLine>"}};
    // Here print_format only allows styles and print_bold chooses which one, unlike the rule in
    // the previous test.
    for (const auto& c : cases) {
        print_bold = c.bold;
        EXPECT_NE(Print("\x0F" "a").find(c.line), std::string::npos) << c.bold;
    }
    // With print_format 0 the marker has no effect, even though print_bold asks for Bold.
    print_format = 0;
    print_bold = 1;
    EXPECT_NE(Print("\x0F" "a").find("<TextLine>a</TextLine>"), std::string::npos);
}

TEST_F(Device_Writers, PrintLineHandling) {
    // Centring and shift, not for a system print.
    print_length = 10;
    EXPECT_NE(Print("  ab ").find("<TextLine>    ab    </TextLine>"), std::string::npos);
    EXPECT_NE(Print("  ab ", Receipt_System).find("<TextLine>  ab </TextLine>"), std::string::npos);
    print_length = 0;
    print_shift = 3;
    EXPECT_NE(Print("ab").find("<TextLine>   ab</TextLine>"), std::string::npos);
    // Cleared so that the shift does not carry over into the documents below.
    print_shift = 0;
    // Reduction: no "-----" lines, one closing empty line (not for a
    // system print); paper cut before the receipt and an image line.
    print_reduction = 1;
    // The expected order is cut, image, then text, so the cut separates this receipt from whatever
    // was printed before it.
    Opi_Device_Request.paperCut = "true";
    Opi_Device_Request.ImageFile = "logo.bmp";
    std::string doc = Print("a\n------\nb");
    EXPECT_NE(doc.find("<Output OutDeviceTarget=\"Printer\">\n"
                       "    <TextLine PaperCut=\"true\"></TextLine>\n"
                       "    <TextLine ImageFile=\"logo.bmp\"></TextLine>\n"
                       "    <TextLine>a</TextLine>\n"
                       "    <TextLine>b</TextLine>\n"
                       "    <TextLine></TextLine>\n"
                       "  </Output>"),
              std::string::npos)
        << doc;
    doc = Print("a", Receipt_System);
    EXPECT_NE(doc.find("<TextLine>a</TextLine>\n  </Output>"), std::string::npos) << doc;
    // Form feed and carriage return end lines too.
    Opi_Device_Request.paperCut.clear();
    Opi_Device_Request.ImageFile.clear();
    print_reduction = 0;
    doc = Print("a\fb\rc");
    EXPECT_NE(doc.find("<TextLine>a</TextLine>\n    <TextLine>b</TextLine>\n    <TextLine>c</TextLine>"),
              std::string::npos)
        << doc;
}

TEST_F(Device_Writers, LegacyPrintReduction) {
    if constexpr (!Is_Legacy) GTEST_SKIP() << "legacy rule";
    print_reduction = 1;
    // Of the six lines only the first and the last keep their text, with a single empty line
    // between them; the confirmation, keep-this and thank-you lines are gone. One empty line
    // closes the receipt.
    const std::string doc = Print("a\n   \nplatba potvrzeno\nUschovejte\nD\xECkujeme\nPodpis:");
    EXPECT_NE(doc.find("<TextLine>a</TextLine>\n    <TextLine></TextLine>\n    <TextLine>Podpis:</TextLine>\n"
                       "    <TextLine></TextLine>\n  </Output>"),
              std::string::npos)
        << doc;
}

TEST_F(Device_Writers, OverLongLinesAndWidthsAreCutAndLoggedOnce) {
    Log_Capture log;
    // Both lines are longer than the slot of 499 characters, so a note for each line would appear
    // twice in the log.
    const std::string long_line(600, 'x');
    std::string doc = Print((long_line + "\n" + long_line).c_str());
    EXPECT_NE(doc.find("<TextLine>" + std::string(Print_Line_Slot, 'x') + "</TextLine>"), std::string::npos);
    std::string text = log.Text();
    EXPECT_NE(text.find("DeviceRequest LINE CUT AT 499 CHARACTERS"), std::string::npos) << text;
    EXPECT_EQ(text.find("LINE CUT", text.find("LINE CUT") + 1), std::string::npos);  // once

    // A shift that would push the line past its slot.
    print_shift = 5;
    doc = Print(std::string(498, 'y').c_str());
    EXPECT_NE(doc.find("<TextLine>     " + std::string(494, 'y') + "</TextLine>"), std::string::npos);
    print_shift = 0;

    // A display width beyond the slot is held to it, and logged once.
    disp_length = 300;
    doc = Display((std::string(200, 'z') + "\nq").c_str());
    EXPECT_NE(doc.find("<TextLine>" + std::string(Display_Line_Slot, 'z') + "</TextLine>"), std::string::npos);
    EXPECT_NE(doc.find("<TextLine>" + std::string(53, ' ') + "q" + std::string(53, ' ') + "</TextLine>"),
              std::string::npos);
    // The capture has run since the start of the test, so this text also holds the note from the
    // shifted print, which reports the shift of 5 as the width.
    text = log.Text();
    EXPECT_NE(text.find("DeviceRequest WIDTH 300 HELD TO 107 CHARACTERS"), std::string::npos) << text;
    EXPECT_NE(text.find("DeviceRequest WIDTH 5 HELD TO 499 CHARACTERS"), std::string::npos) << text;
    size_t count = 0;
    for (size_t at = text.find("WIDTH 300"); at != std::string::npos; at = text.find("WIDTH 300", at + 1)) ++count;
    EXPECT_EQ(count, 1u);
}

TEST_F(Device_Writers, ReceiptFarLargerThanOneFrame) {
    // 200 lines of 40 characters: more than an OPI frame holds, within the
    // buffer.
    std::string receipt;
    // Each line grows to 44 bytes once its ampersand is escaped, and tags, indentation and line
    // break add 26. That makes 70 bytes a line and 14000 in all, below the limit of 16383.
    for (int i = 0; i < 200; ++i) receipt += std::string(39, static_cast<char>('A' + i % 26)) + "&\n";
    const std::string doc = Print(receipt.c_str());
    EXPECT_GT(doc.size(), Opi_Frame_Xml_Max);
    EXPECT_NE(doc.find(std::string(39, 'Z') + "&amp;</TextLine>"), std::string::npos);

    // Ten times that does not fit the buffer: nothing is written past it and
    // no cut document is left.
    std::string huge;
    for (int i = 0; i < 10; ++i) huge += receipt;
    // The 64 extra bytes are a guard: any write beyond the given capacity would change a #.
    std::vector<char> buffer(Opi_Out_Size + 64, '#');
    Log_Capture log;
    // The capacity includes the terminator, which is why the log speaks of one byte less.
    EXPECT_EQ(DevReq_Write_Print(huge.c_str(), buffer.data(), Receipt_Customer, Opi_Out_Size), -1);
    EXPECT_EQ(buffer[0], '\0');
    for (size_t i = Opi_Out_Size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << i;
    EXPECT_NE(log.Text().find("DeviceRequest DOES NOT FIT IN 16383 BYTES, NOT WRITTEN"), std::string::npos)
        << log.Text();
    // The same receipt held to one frame is refused as well.
    EXPECT_EQ(DevReq_Write_Print(receipt.c_str(), buffer.data(), Receipt_Customer, Opi_Frame_Xml_Max + 1), -1);
}

TEST_F(Device_Writers, DeviceHeaderAttributes) {
    // TerminalID, RequestID by request_id, SequenceID and ReferenceNumber
    // by reference_number bit 4.
    Opi_Response.TerminalID = "T1";
    sequence_id = true;
    Opi_Device_Request.SequenceID = "8";
    // The value 7 contains bit 4, which turns ReferenceNumber on.
    reference_number = 7;
    std::string doc = Check(DevReq_Write_Input_In_Progress(out));
    if constexpr (Is_Legacy) {
        // The legacy program ignores the given 8 and R1 and writes its own counters, which go up
        // with each document, as the second one shows.
        EXPECT_NE(doc.find("<DeviceRequest RequestType=\"Event\" WorkstationID=\"POS1\" TerminalID=\"T1\""
                           " RequestID=\"17\" SequenceID=\"1\" ReferenceNumber=\"1\">"),
                  std::string::npos)
            << doc;
        doc = Check(DevReq_Write_Input_In_Progress(out));
        EXPECT_NE(doc.find(" SequenceID=\"2\" ReferenceNumber=\"2\">"), std::string::npos) << doc;
    } else {
        EXPECT_NE(doc.find("<DeviceRequest RequestType=\"Event\" WorkstationID=\"POS1\" TerminalID=\"T1\""
                           " RequestID=\"17\" SequenceID=\"8\" ReferenceNumber=\"R1\">"),
                  std::string::npos)
            << doc;
        // Without a request value the counter, not advanced.
        Opi_Request.ReferenceNumber.clear();
        // Two documents in a row show the same 1, which proves that writing does not advance the
        // counter.
        doc = Check(DevReq_Write_Input_In_Progress(out));
        EXPECT_NE(doc.find(" ReferenceNumber=\"1\">"), std::string::npos) << doc;
        doc = Check(DevReq_Write_Input_In_Progress(out));
        EXPECT_NE(doc.find(" ReferenceNumber=\"1\">"), std::string::npos) << doc;
        EXPECT_EQ(doc.find("OverallResult"), std::string::npos);
    }
}

TEST_F(Device_Writers, ArbitraryTerminalTextsStayWellFormed) {
    // A fixed seed gives the same bytes on every run, so a failing round can be repeated.
    uint32_t seed = 777;
    auto next = [&seed] {
        // The unsigned product wraps at 32 bits by definition. The top byte is taken because the
        // low bits of such a generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        return static_cast<unsigned char>(seed >> 24);
    };
    auto soup = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = next();
            // The writers take C strings, so a zero byte would end the text early; a less-than
            // sign is put in its place.
            s += static_cast<char>(c == 0 ? '<' : c);
        }
        return s;
    };
    Log_Capture log;  // the cut notes and menu lines of the soup stay out of the output
    for (int round = 0; round < 150; ++round) {
        // The different divisors mix the settings in changing combinations from round to round
        // instead of moving them together.
        Use_Xml_Delim(round % 7);
        eft_codepage = round % 2 == 0 ? 2 : 0;
        xml_quot = round % 3 == 0;
        print_format = round % 3;
        print_reduction = round % 2;
        print_length = round % 5 == 0 ? 30 : 0;
        disp_length = round % 4 == 0 ? 24 : 0;
        no_diacritics = round % 2;
        holvet_extension = true;
        menu_opt = round % 8;
        const std::string text = soup(next() * 4u);
        // Each call draws from the same stream, one statement at a time, so adding or moving a
        // line here changes all texts after it.
        Opi_Device_Request.RequestType = soup(10).c_str();
        Opi_Device_Request.OutDeviceTarget = soup(8).c_str();
        Opi_Device_Request.JSON = soup(200).c_str();
        Opi_Device_Request.TextCode = soup(5).c_str();
        Opi_Device_Request.PaperCut = soup(4).c_str();
        Opi_Device_Request.CardCircuit = soup(6).c_str();
        Opi_Device_Request.ExtPrintType = soup(3).c_str();
        Opi_Device_Request.ExtResponseCode = soup(3).c_str();
        Opi_Response.CardPAN = soup(19).c_str();
        Opi_Request.WorkstationID = soup(12).c_str();
        Check(DevReq_Write_Event(out, soup(12).c_str()));
        Check(DevReq_Write_Input_In_Progress(out));
        Display(text.c_str());
        Check(DevReq_Write_Private_Data(out));
        const std::string item = soup(30);
        // The text can reach 1020 bytes, but menu_text has only 600, so it is shortened here to
        // stay clear of that limit.
        Menu(text.substr(0, 500).c_str(), {item.c_str(), "b"});
        // The remainder runs through the receipt types 0 to 31, and with them the combinations of
        // the five low bits.
        Print(text.c_str(), round % 32);
    }
}

}  // namespace
