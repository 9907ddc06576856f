#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "link/fields.h"
#include "shell/log.h"
#include "tests/support/test_support.h"

namespace {

class Fields : public ::testing::Test {
protected:
    void SetUp() override { Reset_All(); }
    void TearDown() override { Reset_All(); }
};

enum Kind { FIELD, FIELD_N, SUB, SUB_N, SUB_RAW_N, GROUP, GROUP_N };

size_t Extract_By(Kind kind, const std::string& text, size_t text_len, char letter, char* out, size_t cap, size_t max,
           bool flag) {
    const char* t = text.data();
    switch (kind) {
        case FIELD: return Field_Get(t, text_len, letter, out, cap, flag);
        case FIELD_N: return Field_Get_N(t, text_len, letter, out, cap, max, flag);
        case SUB: return SubField_Get(t, text_len, letter, out, cap, flag);
        case SUB_N: return SubField_Get_N(t, text_len, letter, out, cap, max, flag);
        case SUB_RAW_N: return SubField_Get_Raw_N(t, text_len, letter, out, cap, max);
        case GROUP: return Group_Get(t, text_len, letter, out, cap, flag);
        case GROUP_N: return Group_Get_N(t, text_len, letter, out, cap, max, flag);
    }
    return 0;
}

// ESC, FS and GS written as |, . and ~ in the table for readability.
std::string Wire(const char* shown) {
    std::string s(shown);
    for (char& c : s) {
        if (c == '|') c = Dravik_ESC;
        else if (c == '.') c = Dravik_FS;
        else if (c == '~') c = Dravik_GS;
    }
    return s;
}

TEST_F(Fields, ExtractionTable) {
    struct Case {
        Kind kind;
        const char* text;  // | ESC, . FS, ~ GS
        char letter;
        size_t max;        // _N variants
        bool flag;         // raw (Get) or trim (Get_N)
        const char* value; // | . ~ as in text
    } cases[] = {
        {FIELD, "|XP|A1234|r0", 'A', 0, false, "1234"},
        {FIELD, "|XP|A1234|r0", 'r', 0, false, "0"},
        {FIELD, "|XP|A1234|r0", 'Z', 0, false, ""},
        {FIELD, "|A1|A2", 'A', 0, false, "1"},                 // first occurrence wins
        {FIELD, "|a1|A2", 'A', 0, false, "2"},                 // letters match by case
        {FIELD, "|A 12 ", 'A', 0, false, "12"},                // trimmed unless raw
        {FIELD, "|A 12 ", 'A', 0, true, " 12 "},
        {FIELD_N, "|A 12 ", 'A', 10, false, " 12 "},           // trimmed only with trim
        {FIELD_N, "|A 12 ", 'A', 10, true, "12"},
        {FIELD_N, "|A12345", 'A', 3, false, "123"},
        {FIELD, "|e.Ax~p5.By|r0", 'e', 0, false, ".Ax~p5.By"},  // a field holds sub-fields
        {SUB, ".Ax~p5.By", 'A', 0, false, "x"},
        {SUB, ".Ax~p5.By", 'B', 0, false, "y"},
        {SUB_RAW_N, ".Ax~p5.By", 'A', 20, false, "x~p5"},      // GS does not end it
        {SUB_RAW_N, ".Ax~p5|By", 'A', 20, false, "x~p5"},      // ESC does
        {SUB_RAW_N, ".Ax~p5.By", 'A', 2, false, "x~"},
        {GROUP, ".Ax~p5.By", 'p', 0, false, "5"},
        {GROUP, "~p 5 ~q", 'p', 0, true, " 5 "},
        {GROUP_N, "~p12345~q", 'p', 2, false, "12"},
        {SUB_N, "|X.A abc ~", 'A', 9, true, "abc"},
        {SUB, "|A1.Bz", 'B', 0, false, "z"},                  // found inside any field
        {FIELD, "", 'A', 0, false, ""},                        // empty text
        {FIELD, "|X1|", 'A', 0, false, ""},                    // separator as last byte
        {SUB, "abc.", 'A', 0, false, ""},
        {GROUP, "~", 'p', 0, false, ""},
    };
    for (const Case& c : cases) {
        std::string text = Wire(c.text);
        std::string want = Wire(c.value);
        char out[32];
        memset(out, 'Q', sizeof out);
        size_t n = Extract_By(c.kind, text, text.size(), c.letter, out, sizeof out - 1, c.max, c.flag);
        EXPECT_EQ(std::string(out), want) << "text " << c.text << " letter " << c.letter;
        EXPECT_EQ(n, want.size()) << "text " << c.text << " letter " << c.letter;
    }
}

TEST_F(Fields, StopsAtDataEndAndNulAndNeverWritesPastOutput) {
    Log_Capture log;
    // Data without a terminator: the value ends at the given length.
    const char data[] = {Dravik_ESC, 'A', '1', '2', '3', Dravik_ESC, 'B', '9'};
    char out[8];
    EXPECT_EQ(Field_Get(data, 4, 'A', out, sizeof out - 1, true), 2u);
    EXPECT_STREQ(out, "12");
    // The letter itself beyond the data length is not found.
    EXPECT_EQ(Field_Get(data, 6, 'B', out, sizeof out - 1, true), 0u);
    EXPECT_STREQ(out, "");
    // A NUL inside the data ends the text.
    const char with_nul[] = "\x1b" "A12\0\x1b" "B7";
    EXPECT_EQ(Field_Get(with_nul, sizeof with_nul - 1, 'B', out, sizeof out - 1, true), 0u);

    // A value longer than the output is cut at its capacity, guard bytes stay.
    struct Guarded {
        char out[5];
        char guard[4];
    } g;
    memset(&g, 'G', sizeof g);
    std::string text = Wire("|Aabcdefghij|B1");
    EXPECT_EQ(Field_Get(text.data(), text.size(), 'A', g.out, sizeof g.out - 1, true), 4u);
    EXPECT_STREQ(g.out, "abcd");
    EXPECT_EQ(std::string(g.guard, 4), "GGGG");
    EXPECT_EQ(Field_Get_N(text.data(), text.size(), 'A', g.out, 0, 99, false), 0u);
    EXPECT_STREQ(g.out, "");
    EXPECT_NE(log.Text().find("CUT"), std::string::npos);

    // The text slot form takes its capacity from the slot.
    Text<3> slot;
    EXPECT_EQ(Field_Get_N(text.data(), text.size(), 'A', slot, 10, false), 3u);
    EXPECT_TRUE(slot == "abc");
}

}  // namespace
