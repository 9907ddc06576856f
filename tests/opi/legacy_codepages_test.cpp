// The legacy program's single-byte converters and its line escaper: every
// Czech and Slovak letter, the ASCII range, the characters a code page lacks,
// and the output capacity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "legacy/variant.h"
#include "opi/codepage.h"
#include "opi/legacy_codepages.h"
#include "tests/support/test_support.h"

namespace {

class Legacy_Codepages : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Is_Legacy) GTEST_SKIP() << "the legacy program's own converters";
        Reset_All();
    }
    void TearDown() override { Reset_All(); }
};

std::string Bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

std::string To_852(const std::string& in) {
    char out[256];
    const long n = Cp1250_To_Cp852(in.c_str(), out, sizeof out);
    EXPECT_GE(n, 0);
    EXPECT_EQ(strlen(out), static_cast<size_t>(n));
    return out;
}
std::string To_Latin2(const std::string& in) {
    char out[256];
    const long n = Cp1250_To_Latin2(in.c_str(), out, sizeof out);
    EXPECT_GE(n, 0);
    EXPECT_EQ(strlen(out), static_cast<size_t>(n));
    return out;
}
std::string From_Latin2(const std::string& in) {
    char text[256];
    strcpy(text, in.c_str());
    Latin2_To_Cp1250(text);
    return text;
}

// Every letter of Czech and Slovak: its byte in Windows-1250, in code page
// 852 and in ISO-8859-2.
struct Letter_Row {
    const char* letter;
    int cp1250;
    int cp852;
    int latin2;
};
constexpr Letter_Row Letters[] = {
    {"Á", 0xC1, 0xB5, 0xC1}, {"á", 0xE1, 0xA0, 0xE1}, {"Ä", 0xC4, 0x8E, 0xC4}, {"ä", 0xE4, 0x84, 0xE4},
    {"Č", 0xC8, 0xAC, 0xC8}, {"č", 0xE8, 0x9F, 0xE8}, {"Ď", 0xCF, 0xD2, 0xCF}, {"ď", 0xEF, 0xD4, 0xEF},
    {"É", 0xC9, 0x90, 0xC9}, {"é", 0xE9, 0x82, 0xE9}, {"Ě", 0xCC, 0xB7, 0xCC}, {"ě", 0xEC, 0xD8, 0xEC},
    {"Í", 0xCD, 0xD6, 0xCD}, {"í", 0xED, 0xA1, 0xED}, {"Ĺ", 0xC5, 0x91, 0xC5}, {"ĺ", 0xE5, 0x92, 0xE5},
    {"Ľ", 0xBC, 0x95, 0xA5}, {"ľ", 0xBE, 0x96, 0xB5}, {"Ň", 0xD2, 0xD5, 0xD2}, {"ň", 0xF2, 0xE5, 0xF2},
    {"Ó", 0xD3, 0xE0, 0xD3}, {"ó", 0xF3, 0xA2, 0xF3}, {"Ô", 0xD4, 0xE2, 0xD4}, {"ô", 0xF4, 0x93, 0xF4},
    {"Ŕ", 0xC0, 0xE8, 0xC0}, {"ŕ", 0xE0, 0xEA, 0xE0}, {"Ř", 0xD8, 0xFC, 0xD8}, {"ř", 0xF8, 0xFD, 0xF8},
    {"Š", 0x8A, 0xE6, 0xA9}, {"š", 0x9A, 0xE7, 0xB9}, {"Ť", 0x8D, 0x9B, 0xAB}, {"ť", 0x9D, 0x9C, 0xBB},
    {"Ú", 0xDA, 0xE9, 0xDA}, {"ú", 0xFA, 0xA3, 0xFA}, {"Ů", 0xD9, 0xDE, 0xD9}, {"ů", 0xF9, 0x85, 0xF9},
    {"Ý", 0xDD, 0xED, 0xDD}, {"ý", 0xFD, 0xEC, 0xFD}, {"Ž", 0x8E, 0xA6, 0xAE}, {"ž", 0x9E, 0xA7, 0xBE},
};

TEST_F(Legacy_Codepages, EveryCzechAndSlovakLetter) {
    for (const Letter_Row& row : Letters) {
        SCOPED_TRACE(row.letter);
        const std::string w = Bytes({row.cp1250});
        EXPECT_EQ(To_852(w), Bytes({row.cp852}));
        EXPECT_EQ(To_Latin2(w), Bytes({row.latin2}));
        EXPECT_EQ(From_Latin2(Bytes({row.latin2})), w);
    }
    // A word between letters: each converts in its place.
    EXPECT_EQ(To_852(Bytes({0x8E, 'l', 'u', 0x9D, 'o', 'u', 0xE8, 'k', 0xFD})),
              Bytes({0xA6, 'l', 'u', 0x9C, 'o', 'u', 0x9F, 'k', 0xEC}));
}

TEST_F(Legacy_Codepages, AsciiRangePassesUnchanged) {
    std::string ascii;
    for (int c = 1; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
    EXPECT_EQ(To_852(ascii), ascii);
    EXPECT_EQ(To_Latin2(ascii), ascii);
    EXPECT_EQ(From_Latin2(ascii), ascii);
}

TEST_F(Legacy_Codepages, CharactersTheTargetLacksAreDropped) {
    // Euro sign, low quote, dash, trade mark and broken bar of Windows-1250:
    // code page 852 and ISO-8859-2 have none of them.
    const std::string signs = Bytes({'a', 0x80, 0x84, 0x97, 0x99, 0xA6, 'b'});
    EXPECT_EQ(To_852(signs), "ab");
    EXPECT_EQ(To_Latin2(signs), "ab");
    // ISO-8859-2's C1 controls have no Windows-1250 character.
    EXPECT_EQ(From_Latin2(Bytes({'x', 0x80, 0x8A, 0x9F, 'y'})), "xy");
    // Windows-1250's unassigned bytes are dropped as well.
    EXPECT_EQ(To_852(Bytes({0x81, 0x83, 0x88, 0x90, 0x98})), "");
}

TEST_F(Legacy_Codepages, Latin2RoundTripOfEveryCharacterBothHave) {
    std::string latin2;
    for (int c = 0xA0; c <= 0xFF; ++c) latin2.push_back(static_cast<char>(c));
    const std::string w = From_Latin2(latin2);
    EXPECT_EQ(w.size(), latin2.size());
    EXPECT_EQ(To_Latin2(w), latin2);
}

TEST_F(Legacy_Codepages, ConvertersKeepToTheCapacity) {
    const std::string word = Bytes({0x8E, 'l', 'u', 0x9D, 'o', 'u', 0xE8, 'k', 0xFD});  // 9 bytes
    char out[16];
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(Cp1250_To_Cp852(word.c_str(), out, 10), 9);  // exactly fits with its terminator
    EXPECT_EQ(out[10], 'Z');
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(Cp1250_To_Cp852(word.c_str(), out, 9), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(out[9], 'Z');
    EXPECT_EQ(Cp1250_To_Latin2(word.c_str(), out, 9), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(Cp1250_To_Latin2("", out, 1), 0);
    EXPECT_EQ(Cp1250_To_Latin2("a", out, 0), -1);
    // A dropped character takes no room.
    EXPECT_EQ(Cp1250_To_Cp852(Bytes({'a', 0x80, 'b'}).c_str(), out, 3), 2);
    EXPECT_STREQ(out, "ab");
}

TEST_F(Legacy_Codepages, EscaperWritesTheFiveEntities) {
    char out[128];
    EXPECT_EQ(Xml_Escape_Line("a\"b&c'd<e>f", out, sizeof out), 31);
    EXPECT_STREQ(out, "a&quot;b&amp;c&apos;d&lt;e&gt;f");
    // One line only; control bytes (tab, carriage return) are dropped, bytes
    // from 0x80 copied.
    EXPECT_EQ(Xml_Escape_Line("x\ty\r\xE8z\nsecond", out, sizeof out), 4);
    EXPECT_STREQ(out, "xy\xE8z");
    EXPECT_EQ(Xml_Escape_Line("\nafter", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
}

TEST_F(Legacy_Codepages, EscaperRefusesAValuePastTheCapacity) {
    char out[16];
    // "a&amp;" is six bytes: seven with the terminator fit exactly.
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(Xml_Escape_Line("a&", out, 7), 6);
    EXPECT_STREQ(out, "a&amp;");
    // One byte less: the entity would be cut, so nothing is written.
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(Xml_Escape_Line("a&", out, 6), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(out[6], 'Z');
    // Six bytes of growth from one: a quote needs seven.
    EXPECT_EQ(Xml_Escape_Line("\"", out, 7), 6);
    EXPECT_EQ(Xml_Escape_Line("\"", out, 6), -1);
    EXPECT_EQ(Xml_Escape_Line("", out, 1), 0);
    EXPECT_EQ(Xml_Escape_Line("a", out, 0), -1);
}

TEST_F(Legacy_Codepages, TerminalTextValueTwoConvertsToCp852) {
    const std::string word = Bytes({0x8E, 'l', 'u', 0x9D, 'o', 'u', 0xE8, 'k', 0xFD, 0xBE});
    char out[64];
    ASSERT_TRUE(Legacy_Eft_Text_Convert(Legacy_Cp_852, word.c_str(), out, sizeof out - 1));
    EXPECT_EQ(std::string(out), Bytes({0xA6, 'l', 'u', 0x9C, 'o', 'u', 0x9F, 'k', 0xEC, 0x96}));
    // Value 1, the one the program uses, is its UTF-8 conversion.
    ASSERT_TRUE(Legacy_Eft_Text_Convert(Legacy_Cp_1250, "a<\x9A", out, sizeof out - 1));
    EXPECT_STREQ(out, "a&lt;\xC5\xA1");
    ASSERT_TRUE(Eft_Text_To_Xml("a<\x9A", out, sizeof out - 1, false));
    EXPECT_STREQ(out, "a&lt;\xC5\xA1");
    // Value 0 copies.
    ASSERT_TRUE(Legacy_Eft_Text_Convert(Legacy_Cp_None, "a<\x9A", out, sizeof out - 1));
    EXPECT_STREQ(out, "a<\x9A");
    // Too small a buffer is a cut, reported.
    EXPECT_FALSE(Legacy_Eft_Text_Convert(Legacy_Cp_852, word.c_str(), out, 5));
}

}  // namespace
