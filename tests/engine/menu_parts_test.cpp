// The menu dialog's own pieces: the key list read in pairs, the fallback
// code, item texts cut in their source form, the item table, the request
// written through the escaper, and the POS's answer mapped to a key code.
#include <gtest/gtest.h>

#include <string>

#include "channels/channels.h"
#include "engine/dialogs.h"
#include "engine/menu.h"
#include "legacy/variant.h"
#include "opi/opi_message.h"
#include "shell/key_text.h"
#include "shell/settings.h"
#include "tests/support/test_support.h"

namespace {

class Menu_Parts : public ::testing::Test {
protected:
    // Runs before each test because the tests write globals such as menu_opt, bt_yes and
    // Opi_Request and do not put them back.
    void SetUp() override { Reset_All(); }
    Fake_Clock clock;
};

TEST_F(Menu_Parts, KeyListIsReadInPairs) {
    // A code is two characters and matches only at an even offset. In "0D1B" the pairs are "0D"
    // and "1B", so "D1" at offset 1 is not found. The odd tail of "303" forms no pair, and a
    // one-character code matches nothing.
    struct Case {
        const char* list;
        const char* code;
        bool has;
    } cases[] = {
        {"0D1B", "0D", true}, {"0D1B", "1B", true}, {"0D1B", "D1", false}, {"3031", "03", false},
        {"3031", "31", true}, {"303", "3", false},  {"303", "03", false},  {"", "30", false},
        {"1B", "1B", true},   {"31", "3", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Key_List_Has(c.list, c.code), c.has) << c.list << " " << c.code;
}

TEST_F(Menu_Parts, FallbackCodeComesFromTheKeyList) {
    // "1B" wins over "30" wherever it stands, as "301B" shows. A list with neither gives "-1", so
    // a lone "0D" or "31" is not turned into an acceptance.
    struct Case {
        const char* list;
        const char* code;
    } cases[] = {
        {"0D1B", "1B"}, {"3031", "30"}, {"301B", "1B"}, {"0D", "-1"}, {"31", "-1"}, {"", "-1"},
        {"D1B0", "-1"},  // "1B" only across a pair
        {"0301", "-1"},  // "30" only across a pair
    };
    for (const Case& c : cases) EXPECT_STREQ(Menu_Fallback_Code(c.list), c.code) << c.list;
}

TEST_F(Menu_Parts, ItemTextIsCutInItsSourceForm) {
    // The limit of 20 counts bytes of the escaped UTF-8 form, while the text kept is in source
    // form. For 17 letters and "&b" the ampersand would end at 17 + 5 = 22, so the cut comes
    // before it, and the "b" behind it is dropped too although it would fit alone.
    struct Case {
        std::string text;
        std::string kept;
    } cases[] = {
        {"Yes", "Yes"},
        {std::string(20, 'a'), std::string(20, 'a')},
        {std::string(25, 'a'), std::string(20, 'a')},
        {"&&&&&", "&&&&"},                                   // 5 bytes each: never half an entity
        {std::string(17, 'a') + "&b", std::string(17, 'a')},  // "&amp;" would pass byte 20
        {std::string(15, '\xE8'), std::string(10, '\xE8')},   // 2 bytes each in UTF-8
        {"a" + std::string(10, '\xE8'), "a" + std::string(9, '\xE8')},  // never half a character
        {"<>", "<>"},
    };
    for (const Case& c : cases) {
        // Twenty kept bytes and the terminating zero; a source byte takes at least one byte in the
        // XML, so the kept text cannot be longer than the limit.
        char out[21];
        EXPECT_EQ(Menu_Item_Text_Cut(c.text.c_str(), out, 20, Menu_Item_Xml_Max), c.kept.size()) << c.text;
        EXPECT_EQ(std::string(out), c.kept) << c.text;
    }
}

TEST_F(Menu_Parts, ItemTableFollowsKeysAndMenuOpt) {
    // With menu_opt 2 the Yes row comes before the No row. The main table otherwise keeps the
    // order of the list; the legacy one puts "0D" first and "1B" last, so "0D1B3031" becomes
    // "0D31301B". Keys such as "32" and "33" get no row.
    struct Case {
        const char* list;
        int menu_opt;
        const char* codes;  // the rows' key codes in order
    } main_cases[] = {
        {"3031", 0, "3031"}, {"3031", 2, "3130"}, {"0D1B", 0, "0D1B"}, {"1B30", 0, "1B30"},
        {"0D1B3031", 2, "0D1B3130"}, {"", 0, ""}, {"3233", 0, ""},
    }, legacy_cases[] = {
        {"3031", 0, "3031"}, {"3031", 2, "3130"}, {"0D1B", 0, "0D1B"}, {"1B30", 0, "301B"},
        {"0D1B3031", 2, "0D31301B"}, {"", 0, ""}, {"3233", 0, ""},
    };
    // Both arrays need the same number of rows: only then does the conditional yield an array that
    // the range loop can walk. A row added to one must be matched in the other.
    for (const Case& c : Is_Legacy ? legacy_cases : main_cases) {
        menu_opt = c.menu_opt;
        const int n = Menu_Items_Build(c.list);
        std::string codes;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(std::string(Menu_Item_Table[i].Index.c_str()), std::to_string(i));
            codes += Menu_Item_Table[i].KeyCode.c_str();
        }
        EXPECT_EQ(codes, c.codes) << c.list << " " << c.menu_opt;
        // The row after the last one has an empty Index and so ends the table. The empty list, run
        // after a list of four keys, shows that rows of an earlier build do not stay visible.
        EXPECT_TRUE(Menu_Item_Table[n].Index.empty());
    }
    bt_yes = "Ano, potvrzuji platbu";  // 21 characters
    menu_opt = 0;
    ASSERT_EQ(Menu_Items_Build("31"), 1);
    EXPECT_STREQ(Menu_Item_Table[0].Item_Text.c_str(), "Ano, potvrzuji platb");
}

TEST_F(Menu_Parts, RequestEscapesAndConvertsEveryValue) {
    if (Is_Legacy) GTEST_SKIP() << "the legacy program writes its menu through the codec's menu writer";
    // Each value carries a character that XML must escape, or a byte above 0x7F. The byte E8 is a
    // single-byte "č" and has to come out as the UTF-8 pair C4 8D.
    Opi_Request.WorkstationID = "W<1>";
    Opi_Request.RequestID = "7&8";
    Opi_Device_Request.Command = "GetMenu";
    Opi_Device_Request.TimeOut = "26\"";
    Opi_Device_Request.CardCircuit = "VISA<script>";
    Opi_Device_Request.JSON = "{\"n\":\"\xE8<\"}";
    bt_no = "N\xE9 & ne";
    bt_yes = "Ano";
    ASSERT_EQ(Menu_Items_Build("3031"), 2);
    char out[4096];
    // The line break in the text splits it into two TextLine elements, and the two items follow as
    // TextLine elements with a MenuItem number.
    ASSERT_GT(Menu_Write_Request("Zaplatit \xE8\xE1stku?\n<b>&", 2, out, sizeof out), 0);
    const std::string xml = out;
    const char* want[] = {
        "<DeviceRequest RequestType=\"Input\" WorkstationID=\"W&lt;1&gt;\" RequestID=\"7&amp;8\">",
        "<Output OutDeviceTarget=\"CashierDisplay\">",
        "<TextLine>Zaplatit \xC4\x8D\xC3\xA1stku?</TextLine>",
        "<TextLine>&lt;b&gt;&amp;</TextLine>",
        "<TextLine MenuItem=\"0\">N\xC3\xA9 &amp; ne</TextLine>",
        "<TextLine MenuItem=\"1\">Ano</TextLine>",
        "<Command TimeOut=\"26&quot;\">GetMenu</Command>",
        "<CardCircuit>VISA&lt;script&gt;</CardCircuit>",
        "<JSON>{\"n\":\"\xC4\x8D&lt;\"}</JSON>",
    };
    // Each piece is searched for on its own, so the order of the elements is not checked here.
    for (const char* w : want) EXPECT_NE(xml.find(w), std::string::npos) << w << "\n" << xml;
    EXPECT_EQ(xml.find("<script>"), std::string::npos);
    // A menu without text has no Output and no items.
    ASSERT_GT(Menu_Write_Request("", 0, out, sizeof out), 0);
    EXPECT_EQ(std::string(out).find("<Output"), std::string::npos);
    // A request that does not fit is refused whole.
    EXPECT_EQ(Menu_Write_Request("x", 2, out, 64), -1);
    // The buffer is emptied as well, so a caller that overlooks the -1 finds no half-written
    // document in it.
    EXPECT_STREQ(out, "");
}

TEST_F(Menu_Parts, AnswerMapsThroughItemsAndKeyTexts) {
    Eft_Log_Brief = true;
    // InNumber is compared as text with the row's Index, so "01" is not row 1, and with menu_opt 2
    // row 1 is "30". With InNumber empty, InputValue decides, with case respected; "7" and "Enter"
    // give their codes although the list holds only "3031".
    struct Case {
        int menu_opt;
        const char* in_number;
        const char* input_value;
        const char* code;
    } cases[] = {
        {0, "1", "", "31"}, {2, "1", "", "30"}, {0, "0", "", "30"}, {0, "2", "", "-1"}, {0, "01", "", "-1"},
        {0, "", "Yes", "31"}, {0, "", "7", "37"}, {0, "", "Enter", "0D"}, {0, "", "yes", "-1"}, {0, "", "", "-1"},
    };
    for (const Case& c : cases) {
        menu_opt = c.menu_opt;
        Menu_Items_Build("3031");
        Opi_Area_Clear(Opi_Device_Response);
        Opi_Device_Response.InNumber = c.in_number;
        Opi_Device_Response.InputValue = c.input_value;
        // No MenuReq ran here, so the flag is set by hand; without it the answer would be ignored,
        // as the end of this test shows.
        Dialog_Pending[DIALOG_MENU] = true;
        Log_Capture log;
        DevRes_Menu(&Pos_Device_A);
        const std::string want = Is_Legacy ? std::string("EFT MenuRes #") + c.code + "\n"
                                           : std::string("EFT <- MenuRes #") + c.code + " (0)\n";
        EXPECT_NE(log.Text().find(want), std::string::npos) << c.in_number << "/" << c.input_value << "\n"
                                                             << log.Text();
        EXPECT_FALSE(Dialog_Pending[DIALOG_MENU]);
    }
    // An answer nobody waits for goes nowhere.
    Log_Capture log;
    EXPECT_EQ(DevRes_Menu(&Pos_Device_A), 0);
    EXPECT_EQ(log.Text().find("MenuRes"), std::string::npos) << log.Text();
}

}  // namespace

namespace {

// The legacy program's confirmation answers: an InString "Y" is the
// cashier's Yes (or Enter), anything else No (or Cancel); never the other way.
TEST_F(Menu_Parts, LegacyInStringAnswersFollowTheKeyList) {
    if (!Is_Legacy) GTEST_SKIP() << "only the legacy program reads InString";
    Eft_Log_Brief = true;
    // "Y" gives "31" or "0D" and "N" gives "30" or "1B", whichever the key list offers. With
    // menu_confirm 0 even "Y" gives "-1".
    struct Case {
        const char* keys;
        const char* in_string;
        int confirm;
        const char* code;
    } cases[] = {
        {"3031", "Y", 1, "31"}, {"3031", "N", 1, "30"}, {"0D1B", "Y", 1, "0D"},
        {"0D1B", "N", 1, "1B"}, {"3031", "Y", 0, "-1"},
    };
    for (const Case& c : cases) {
        menu_confirm = c.confirm;
        // With no POS open MenuReq has nobody to ask. It is called only so that the key list is
        // taken from the event, and the pending flag is then set by hand.
        Pos_Main = 0;
        const std::string e = std::string("M\x1CM") + c.keys;
        // The literal is split because "e" is a hex digit: written together, it would become part
        // of the escape.
        const std::string data = std::string("\x1B" "e") + e;
        MenuReq(data.data(), data.size());
        Opi_Area_Clear(Opi_Device_Response);
        Opi_Device_Response.InString = c.in_string;
        Dialog_Pending[DIALOG_MENU] = true;
        // The capture starts after MenuReq, so that a fallback code logged there, "30" for "3031",
        // cannot pass for the answer to "N".
        Log_Capture log;
        DevRes_Menu(&Pos_Device_A);
        const std::string want = std::string("EFT MenuRes #") + c.code + "\n";
        EXPECT_NE(log.Text().find(want), std::string::npos) << c.keys << "/" << c.in_string << "\n" << log.Text();
    }
}

}  // namespace
