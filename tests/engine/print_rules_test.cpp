// The print dialog's rules: print-type sums, declined and end-of-day
// receipts, the file rules, Json_Value, and receipts filed or refused whole.
#include <gtest/gtest.h>

#include <string>

#include "engine/dialogs.h"
#include "engine/print.h"
#include "legacy/variant.h"
#include "link/fields.h"
#include "opi/opi_message.h"
#include "platform/files.h"
#include "shell/settings.h"
#include "tests/support/dialog_queued_ack_fixture.h"
#include "tests/support/test_support.h"

namespace {

class Print_Rules : public ::testing::Test {
protected:
    // Runs before each test, so settings that one test changes do not reach the next.
    void SetUp() override { Reset_All(); }
    Fake_Clock clock;
};

// Flag 0x01 makes the base 2 instead of 1 and 0x04 adds 4. For 0x15, declined, recode 0, the sum
// is 2 + 4 + 16 = 22, with 16 in place of 128. The values are added, not combined as bits: 0x04,
// declined, recode 2 counts 4 twice and gives 137.
TEST_F(Print_Rules, PrintTypeSums) {
    struct Case {
        int flags;
        bool declined;
        int recode;
        int type;
    } cases[] = {
        {0x05, false, 0, 2 + 4 + 128}, {0x10, true, 0, 1 + 16},      {0x10, true, 1, 1 + 128},
        {0x04, false, 1, 1 + 4 + 128}, {0x04, true, 1, 1 + 128},     {0x04, true, 2, 1 + 4 + 4 + 128},
        {0x01, false, 2, 2 + 128},     {0x11, true, 3, 2 + 128},     {0x00, false, 0, 1 + 128},
        {0x14, true, 2, 1 + 4 + 4 + 128}, {0x15, true, 0, 2 + 4 + 16},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Print_Type_Number(c.flags, c.declined, c.recode), c.type) << c.flags << " " << c.recode;
}

TEST_F(Print_Rules, DeclinedAndEndOfDayTexts) {
    struct Case {
        // Some texts are split into two literals because a hex escape takes in all hex digits that
        // follow: the E or e after it would become part of the character.
        const char* text;
        int flags;
        bool declined;
        bool eod;
    } cases[] = {
        {"PLATBA\nZAM\xCDTNUT\xC1 TRANSAKCE\n", 0, true, false},
        {"ZRU\x8A" "EN\xC1 TRANSAKCE", 0, true, false},
        {"TRANSACTION DECLINED", 1, true, false},
        {"ok", 0x10, true, false},
        {"ZAMITNUTA TRANSAKCE", 0, false, false},
        {"Uz\xE1v\xECrka 12", 0, false, true},
        {"Uz\xE1vierka", 0, false, true},
        {"Close batch", 0, false, true},
        {"Mezisou\xE8" "et", 0, false, true},
        {"Medzis\xFA\xE8" "et", 0, false, true},
        {"Subtotal", 2, false, true},
        {"subtotal", 0, false, false},
    };
    // Both functions see each text, so a declined receipt must not pass as end-of-day or the
    // reverse. Flag 0x10 alone makes "ok" declined, and the lower-case "subtotal" shows that case
    // counts.
    for (const Case& c : cases) {
        EXPECT_EQ(Receipt_Declined(c.text, c.flags), c.declined) << c.text;
        EXPECT_EQ(Receipt_End_Of_Day(c.text), c.eod) << c.text;
    }
}

TEST_F(Print_Rules, FileRulesBySettingAndPosState) {
    struct Case {
        int setting;
        bool pos_open;
        // The programs differ in three rows. With the POS open, setting 1 files only in the
        // service program and setting 2 only in the legacy one. With setting 3 and the POS closed,
        // the service program files receipts but not end-of-day prints, and the legacy program
        // does the opposite.
        bool main_file, main_eod, legacy_file, legacy_eod;
    } cases[] = {
        {0, true, false, false, false, false}, {0, false, false, false, false, false},
        {1, true, true, true, false, false},   {1, false, true, true, true, true},
        {2, true, false, false, true, true},   {2, false, true, true, true, true},
        {3, true, false, false, false, false}, {3, false, true, false, true, true},
    };
    for (const Case& c : cases) {
        REDIRECT_PRINT2FILE = c.setting;
        print_file_eod = c.setting;
        EXPECT_EQ(Print_File_Rule(c.pos_open), Is_Legacy ? c.legacy_file : c.main_file) << c.setting << c.pos_open;
        EXPECT_EQ(Print_Eod_Rule(c.pos_open), Is_Legacy ? c.legacy_eod : c.main_eod) << c.setting << c.pos_open;
    }
}

TEST_F(Print_Rules, JsonValue) {
    // Ten characters more than the limit of 60 passed below, so the value is found but cut to 60.
    const std::string long_value = "{\"logoType\":\"" + std::string(70, 'L') + "\"}";
    // The opening takes 8 characters and the padding 260, so the name starts beyond character 268,
    // out of reach of the 263 that are read.
    const std::string far_name = "{\"pad\":\"" + std::string(260, 'p') + "\",\"paperCut\":true}";
    struct Case {
        std::string json;
        const char* name;
        bool found;
        std::string value;
    } cases[] = {
        {"{\"paperCut\":true,\"logoType\":\"logo1\"}", "paperCut", true, "true"},
        {"{\"paperCut\":true,\"logoType\":\"logo1\"}", "logoType", true, "logo1"},
        {"{\"paperCut\": false}", "paperCut", true, "false"},
        {"{\"paperCut\":\"yes\" , \"x\":1}", "paperCut", true, "yes"},
        {"{\"logoType\":logo}", "logoType", false, ""},
        {"{\"logoType\"}", "logoType", false, ""},
        {"{\"other\":1}", "logoType", false, ""},
        {long_value, "logoType", true, std::string(60, 'L')},
        {far_name, "paperCut", false, ""},  // only the first 263 characters are read
    };
    for (const Case& c : cases) {
        // One byte more than the limit, for the terminator. The "junk" shows that a name not found
        // leaves an empty string and not the old content.
        char out[61] = "junk";
        EXPECT_EQ(Json_Value(c.json.c_str(), c.name, out, 60), c.found) << c.json;
        EXPECT_EQ(std::string(out), c.value) << c.json;
    }
}

// A print event: field e with kind T, the receipt flags and the text.
std::string Print_Event(int flags, const std::string& text) {
    // The flags go out as decimal text, so 0x05 becomes "5". The first literal is split because
    // the e would otherwise be read as a further hex digit of the escape.
    return std::string("\x1B" "eT\x1C" "t") + std::to_string(flags) + "\x1CT" + text;
}

class Print_To_Files : public Dialog_Queued_Ack_Fixture {
protected:
    void SetUp() override {
        Dialog_Queued_Ack_Fixture::SetUp();
        // PrintReq answers the terminal with a frame of its own, so the Ack for it has to be
        // waiting before the test calls it.
        Queue_Ack();
        Print_Dir = dir.File("").c_str();
        // Receipts and end-of-day prints share one directory here, so the tests tell them apart by
        // file name alone.
        print_file_dir = Print_Dir;
        print_eod_dir = Print_Dir;
    }
};

TEST_F(Print_To_Files, ReceiptFileHoldsTheDeviceRequest) {
    // The value whose row in the rule table files a receipt whether the POS is open or not, for
    // the program under test.
    REDIRECT_PRINT2FILE = Is_Legacy ? 2 : 1;
    holvet_extension = true;
    printer_receipt = false;
    const std::string data = Print_Event(0x05, "Karta \xE8. 1\nPodpis");
    Log_Capture log;
    PrintReq(data.data(), data.size());
    // The time in the name comes from the fake clock, which is what makes the name predictable.
    const std::string xml = Read_File(dir.File("20261216_093823_Customer_0.dat"));
    EXPECT_NE(xml.find("<Output OutDeviceTarget=\"Printer\" Immediate=\"true\""), std::string::npos) << xml;
    // The receipt's single byte E8 must arrive as the two UTF-8 bytes C4 8D, and the line break in
    // the text ends the TextLine element.
    EXPECT_NE(xml.find("<TextLine>Karta \xC4\x8D. 1</TextLine>"), std::string::npos) << xml;
    // Flags 0x05 give 2 + 4 + 128 = 134.
    EXPECT_NE(xml.find("PrintType=\"134\""), std::string::npos) << xml;
    EXPECT_NE(log.Text().find("Print to file"), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find(Is_Legacy ? "EFT PrintRes #0\n" : "EFT <- PrintRes #0 ("), std::string::npos)
        << log.Text();
}

TEST_F(Print_To_Files, ReceiptLargerThanOneFrameIsRefusedWhole) {
    REDIRECT_PRINT2FILE = Is_Legacy ? 2 : 1;
    // Each line holds one "&", which XML writes as five characters inside its own TextLine
    // element, 26 bytes in all. The 4149 lines of the service program, or 1999 of the legacy one,
    // therefore far exceed 16384 bytes although the text itself is much shorter.
    std::string text;
    while (text.size() + 2 < (Is_Legacy ? 4000u : 8300u)) text += "&\n";
    const std::string data = Print_Event(0x01, text);
    Log_Capture log;
    PrintReq(data.data(), data.size());
    EXPECT_FALSE(File_Exists(dir.File("20261216_093823_Customer_0.dat")));
    // The temporary file is checked too: a refused receipt must leave no part of itself behind.
    EXPECT_FALSE(File_Exists(dir.File("20261216_093823_Customer_0.tmp")));
    EXPECT_NE(log.Text().find("ERROR PRINT REQUEST LONGER THAN 16384 BYTES, NOT SENT"), std::string::npos)
        << log.Text();
    // The terminal has to learn that nothing was printed, so the refusal is answered with -1 and
    // not with silence.
    EXPECT_NE(log.Text().find(Is_Legacy ? "EFT PrintRes #-1\n" : "EFT <- PrintRes #-1 ("), std::string::npos)
        << log.Text();
}

TEST_F(Print_To_Files, EndOfDayPrintIsFiledAsPlainText) {
    print_file_eod = Is_Legacy ? 2 : 1;
    // The word "Subtotal" makes this an end-of-day print. The bytes 0F, B6 and 14 around the text
    // must not reach the file, which ends with an added empty line.
    const std::string data = Print_Event(0x02, "\x0FSubtotal\xB6\n\x14Sum 10");
    print_to_cp852 = false;
    PrintReq(data.data(), data.size());
    // The legacy program keeps its ".tmp" and copies it as ".txt".
    const std::string name = dir.File(std::string("20261216_093823_ServicePrint_0") + (Is_Legacy ? ".tmp" : ".dat"));
    EXPECT_EQ(Read_File(name), "Subtotal\nSum 10\n\n");
    if (Is_Legacy) {
        EXPECT_EQ(Read_File(dir.File("20261216_093823_ServicePrint_0.txt")), "Subtotal\nSum 10\n\n");
    }
}

TEST_F(Print_To_Files, LatePrintAnswerIsNotForwarded) {
    // The print is pending; its timer's expiry answers -1, and the POS's
    // late answer then finds nothing to answer.
    Dialog_Pending[DIALOG_PRINT] = true;
    Log_Capture log;
    // Clears the pending mark as it answers. That mark is what the second PrintRes below finds
    // missing, so it returns 0 and logs nothing.
    PrintRes(-1);
    EXPECT_FALSE(Dialog_Pending[DIALOG_PRINT]);
    // A complete, successful answer, so the only reason to drop it is that the print is no longer
    // pending.
    Opi_Device_Response.OutDeviceTarget = "Printer";
    Opi_Device_Response.OutResult = "Success";
    Opi_Device_Response.OverallResult = "Success";
    EXPECT_EQ(DevRes_Print(), 0);
    EXPECT_EQ(PrintRes(0), 0);
    const std::string text = log.Text();
    EXPECT_NE(text.find("PrintRes #-1"), std::string::npos) << text;
    EXPECT_EQ(text.find("PrintRes #0"), std::string::npos) << text;
}

}  // namespace
