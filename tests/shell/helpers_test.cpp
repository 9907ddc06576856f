/*
 * Checks the text, dump, delay and version helpers against exact expected bytes, largely through
 * small tables of inputs. The text helpers edit a buffer in place, so the table cases work on
 * copies. Log output is collected by a Log_Capture that lives only for the block under test, and
 * waiting goes to a Fake_Clock. Is_Legacy picks the expected result where the two variants differ.
 */
#include <gtest/gtest.h>

#include <string>

#include "legacy/variant.h"
#include "shell/helpers.h"
#include "shell/version.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "tests/support/test_support.h"
#include "shell/pmg_note.h"

namespace {

// The tests write globals such as Eft_Log_Level and log_delay, so Reset_All runs on both sides of
// each test.
class Helpers : public ::testing::Test {
protected:
    void SetUp() override { Reset_All(); }
    void TearDown() override { Reset_All(); }
};

// Spaces and line feeds go from the front but a leading tab stays; at the end tabs and control
// bytes go too.
TEST_F(Helpers, TrimCases) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  \n abc \r\n", "abc"},
        {"\tabc", "\tabc"},
        {"    ", ""},
        {"", ""},
        {"x", "x"},
        {"a\t\x01", "a"},
        // Letters above 0x7F at the end stay (Windows-1250 and UTF-8 bytes).
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xe8", "\xe8"},
        {"\xb9 ", "\xb9"},
    };
    for (const Case& c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        size_t n = Trim(buf);
        EXPECT_STREQ(buf, c.out) << "input '" << c.in << "'";
        EXPECT_EQ(n, strlen(c.out));
    }
}

// The odd spare space goes to the right: two letters in width 5 leave 3, 1 before and 2 after. A
// width of zero or less changes nothing.
TEST_F(Helpers, CenterTextCases) {
    struct Case {
        const char* in;
        size_t cap;
        int width;
        const char* out;
    } cases[] = {
        {"ab", 40, 5, " ab  "},
        {"abc", 40, 4, "abc "},
        {"abcdef", 40, 4, "abcd"},
        {"  ab  ", 40, 6, "  ab  "},
        {"ab", 40, 0, "ab"},
        {"ab", 40, -3, "ab"},
        // The width never takes the text past its buffer.
        {"ab", 8, 500, "   ab   "},
        {"abcdefghijkl", 8, 500, "abcdefgh"},
    };
    for (const Case& c : cases) {
        char buf[64];
        memset(buf, 'Z', sizeof buf);
        strcpy(buf, c.in);
        size_t n = Center_Text(buf, c.cap, c.width);
        EXPECT_STREQ(buf, c.out) << "'" << c.in << "' width " << c.width;
        EXPECT_EQ(n, strlen(c.out));
        // The terminator sits at index cap at the latest, so cap + 1 must keep its fill. The
        // 12-letter input is left out because strcpy itself overwrote that byte.
        if (strlen(c.in) < c.cap) {
            EXPECT_EQ(buf[c.cap + 1], 'Z') << "wrote past the capacity";
        }
    }
}

TEST_F(Helpers, StripPrintControlsAndLongNumber) {
    char buf[] = "\x0f" "A\x14" "B\xb6" "C\x0e";
    Strip_Print_Controls(buf);
    EXPECT_STREQ(buf, "ABC\x0e");

    // Ten digits are enough, after leading spaces but not after a tab, whatever follows them.
    struct Case {
        const char* text;
        bool is_long;
    } cases[] = {{"  1234567890x", true}, {"123456789", false}, {"\t1234567890", false},
                 {"12345678901234", true}, {"", false}};
    for (const Case& c : cases) EXPECT_EQ(Is_Long_Number(c.text), c.is_long) << c.text;
}

TEST_F(Helpers, PmgNoteAdd) {
    const char* sep = Is_Legacy ? ", " : "; ";
    Pmg_Note_Add("PRINT");
    Pmg_Note_Add("MENU");
    Pmg_Note_Add("PRINT");
    Pmg_Note_Add("PRI");  // part of a name already there
    EXPECT_EQ(std::string(Pmg_Note.c_str()), std::string("PRINT") + sep + "MENU");

    // A name that would not fit is dropped; the note stays whole.
    std::string big(Pmg_Note_Capacity - Pmg_Note.size() - 1, 'x');
    // One byte too many: the name takes capacity - size - 1 and the separator 2, which makes
    // capacity + 1.
    Pmg_Note_Add(big.c_str());
    EXPECT_EQ(Pmg_Note.size(), strlen("PRINT") + 2 + strlen("MENU"));
    std::string fits(Pmg_Note_Capacity - Pmg_Note.size() - 2, 'y');
    Pmg_Note_Add(fits.c_str());
    EXPECT_EQ(Pmg_Note.size(), Pmg_Note_Capacity);
}

// The row break comes right after byte 30, so exactly 30 bytes end in a line feed and a space; a
// part-filled row is closed by a line feed.
TEST_F(Helpers, DumpHexAndText) {
    Eft_Log_Level = 3;
    unsigned char thirty[30], thirty_one[31];
    for (int i = 0; i < 31; ++i) thirty_one[i] = static_cast<unsigned char>(i);
    memcpy(thirty, thirty_one, 30);
    std::string pairs;
    for (int i = 0; i < 30; ++i) {
        char p[4];
        snprintf(p, sizeof p, "%02X ", i);
        pairs += p;
    }
    {
        Log_Capture cap;
        Dump_Hex(thirty, 30);
        EXPECT_EQ(cap.Text(), " " + pairs + "\n ");
    }
    {
        Log_Capture cap;
        Dump_Hex(thirty_one, 31);
        EXPECT_EQ(cap.Text(), " " + pairs + "\n 1E \n");
    }
    {
        Log_Capture cap;
        const unsigned char frame[] = {0x02, 'A', 0x1B, 'X', 0x1C, 'Y', 0x1D, 0x07, 0x03};
        Dump_Text(frame, sizeof frame);
        EXPECT_EQ(cap.Text(), std::string(" \xab" "A|X.Y~_\xbb\n"));
    }
    {
        Log_Capture cap;
        const unsigned char bytes[] = {1, 2, 3, 4, 5};
        Dump_Hex_Columns(bytes, 5, 2);
        EXPECT_EQ(cap.Text(), "01 02 \n03 04 \n05 \n");
    }
}

// The levels act as bits, 1 for text and 2 for hex, so 3 gives both. -1 gives both too, but
// neither in the legacy variant.
TEST_F(Helpers, DumpFrameFollowsLevel) {
    const unsigned char frame[] = {0x02, 'A', 0x03};
    struct Case {
        int level;
        bool hex;
        bool text;
    } cases[] = {{0, false, false}, {1, false, true}, {2, true, false}, {3, true, true}, {-1, !Is_Legacy, !Is_Legacy}};
    for (const Case& c : cases) {
        Fake_Clock clock;
        Eft_Log_Level = c.level;
        Log_Capture cap;
        Dump_Frame(frame, sizeof frame);
        std::string out = cap.Text();
        EXPECT_EQ(out.find("02 41 03") != std::string::npos, c.hex) << c.level;
        EXPECT_EQ(out.find("\xab" "A\xbb") != std::string::npos, c.text) << c.level;
    }
}

// Zero and negative times must not sleep; the ten minutes of the last call pass only on the fake
// clock.
TEST_F(Helpers, DelaySleepsThroughTheClock) {
    Fake_Clock clock;
    Delay(0, "x");
    Delay(-5, "x");
    EXPECT_EQ(clock.Slept_Ms(), 0);
    log_delay = 1;
    Log_Capture cap;
    Delay(600000, "");
    EXPECT_EQ(clock.Slept_Ms(), 600000);
    if constexpr (Is_Legacy)
        EXPECT_NE(cap.Text().find(" -- SYS Delay (600000 ms)\n"), std::string::npos);
    else
        EXPECT_EQ(cap.Text(), "");
}

}  // namespace

TEST(Version, NumberSentToTheTerminal) {
    char number[16];
    Version_Number(number, sizeof number);
    EXPECT_STREQ(number, Is_Legacy ? "134123" : "400184");
}
