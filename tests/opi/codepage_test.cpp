/*
 * Checks the conversions between the terminal's single-byte code pages and UTF-8, together with
 * XML escaping, output limits, diacritics stripping and the blank test. Two exhaustive tests build
 * the expected text from iconv and then overlay the intended deviations; the others use fixed byte
 * strings. Where Is_Legacy changes the behaviour, both results are pinned. The settings xml_quot
 * and eft_codepage are shared state, so the fixture resets before and after each test.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>

#include "legacy/variant.h"
#include "opi/codepage.h"
#include "shell/settings.h"
#include "tests/support/test_support.h"

namespace {

// iconv as the oracle for the standard mappings; false when iconv refuses.
bool Iconv(const char* to, const char* from, const std::string& in, std::string& out) {
    // iconv_open takes the target encoding first and the source second, the order of this
    // function's parameters.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    char buf[64];
    // iconv takes a non-const input pointer although it does not change the input bytes.
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = buf;
    size_t dst_left = sizeof buf;
    size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    // Illegal input, a truncated sequence and a full buffer all end here as a refusal, so the 64
    // bytes limit what can be asked in one call.
    if (r == static_cast<size_t>(-1)) return false;
    out.assign(buf, sizeof buf - dst_left);
    return true;
}

// Encodes one code point by hand, keeping the input independent of the code under test. U+017D
// takes the two-byte branch: 0x17D >> 6 is 5, giving 0xC5, and the low six bits 0x3D give 0xBD.
// Surrogates are not refused here, so the caller skips them.
std::string Utf8(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

std::string To_Utf8(bool (*conv)(const char*, char*, size_t, bool), const std::string& in, bool flag) {
    char out[4096];
    // The capacity passed excludes the terminator, hence the minus one; a false result would mean
    // the text was cut.
    EXPECT_TRUE(conv(in.c_str(), out, sizeof out - 1, flag));
    return out;
}

// XML 1.0 allows only tab, line feed and carriage return below 0x20.
bool Xml_Forbidden(unsigned b) { return b < 0x20 && b != '\t' && b != '\n' && b != '\r'; }

// The characters of Windows-1250 that the terminal's table leaves out.
const uint32_t Cp1250_Dropped[] = {
    0x00C4, 0x00C7, 0x00D7, 0x00E2, 0x00E4, 0x00E7, 0x00EE, 0x00F7, 0x00FC, 0x0102, 0x0103,
    0x0104, 0x0105, 0x0110, 0x0118, 0x0119, 0x013A, 0x013D, 0x0141, 0x0142, 0x015E, 0x015F,
    0x0162, 0x0163, 0x0171, 0x02C7, 0x02D8, 0x02D9, 0x02DB, 0x02DD, 0x201A, 0x2122,
};

// The printer controls written as C1 characters.
int Print_Control(uint32_t cp) {
    switch (cp) {
        case 0x80: case 0x81: return 0x0F;
        case 0x82: return 0x11;
        case 0x83: return 0x14;
        case 0x90: return 0x10;
        case 0x91: return 0x12;
        case 0x98: return 0x16;
        // The result -1 means no printer control, which cannot clash with a byte value.
        default: return -1;
    }
}

class Code_Pages : public ::testing::Test {
protected:
    void SetUp() override { Reset_All(); }
    void TearDown() override { Reset_All(); }
};

TEST_F(Code_Pages, EveryTerminalByteToUtf8AgainstIconv) {
    for (int cp1252 = 0; cp1252 <= 1; ++cp1252) {
        const char* name = cp1252 ? "CP1252" : "CP1250";
        auto conv = cp1252 ? Cp1252_To_Utf8_Xml : Cp1250_To_Utf8_Xml;
        for (unsigned b = 1; b <= 0xFF; ++b) {
            const std::string in(1, static_cast<char>(b));
            std::string expect;
            // An unassigned byte has no iconv answer and becomes a blank for Windows-1252 but
            // U+FFFD for Windows-1250. Forbidden control bytes are tested first below, because
            // iconv would convert them.
            const bool known = Iconv("UTF-8", name, in, expect);
            // The deviations from the standard mapping.
            if (Xml_Forbidden(b)) expect = "";
            else if (!known) expect = cp1252 ? " " : "\xEF\xBF\xBD";
            else if (!cp1252 && b == 0xE5) expect = "\xC3\xA5";  // å, not ĺ
            else if (!cp1252 && b == 0xFF) expect = " ";
            EXPECT_EQ(To_Utf8(conv, in, false), expect) << name << " byte " << std::hex << b;
        }
    }
}

TEST_F(Code_Pages, EveryCharacterToTerminalAgainstIconv) {
    for (int cp1252 = 0; cp1252 <= 1; ++cp1252) {
        const char* name = cp1252 ? "CP1252" : "CP1250";
        auto conv = cp1252 ? Utf8_To_Cp1252_Xml : Utf8_To_Cp1250_Xml;
        for (uint32_t cp = 1; cp < 0x10000; ++cp) {
            // Surrogates have no valid UTF-8 form, so there is nothing to compare.
            if (cp >= 0xD800 && cp <= 0xDFFF) continue;
            const std::string in = Utf8(cp);
            std::string expect;
            if (!Iconv(name, "UTF-8", in, expect) || (cp >= 0x80 && cp < 0xA0)) expect = "";
            if (cp < 0x80 && Xml_Forbidden(cp)) expect = "";
            // This has to follow the blanking of 0x80 to 0x9F above, since it puts the printer
            // controls back. The legacy Windows-1250 direction has none for 0x91.
            if (Print_Control(cp) >= 0 && !(Is_Legacy && !cp1252 && cp == 0x91))
                expect = std::string(1, static_cast<char>(Print_Control(cp)));
            if (!cp1252) {
                for (uint32_t d : Cp1250_Dropped)
                    if (d == cp) expect = "";
                // Windows-1250 has no å, so iconv refuses it; the terminal uses byte 0xE5, whose
                // standard letter ĺ is in the dropped list.
                if (cp == 0xE5) expect = "\xE5";
            }
            char out[8];
            EXPECT_TRUE(conv(in.c_str(), out, sizeof out - 1, false));
            // ASSERT stops at the first mismatch instead of reporting thousands of characters.
            ASSERT_EQ(std::string(out), expect) << name << " U+" << std::hex << cp;
        }
        // Characters beyond the basic plane are dropped, and what follows them
        // still converts.
        char out[16];
        conv(("a" + Utf8(0x1F600) + "b").c_str(), out, sizeof out - 1, false);
        EXPECT_STREQ(out, "ab");
    }
}

TEST_F(Code_Pages, Escaping) {
    const std::string in = "a<b&\"c\"'";
    xml_quot = false;
    EXPECT_EQ(To_Utf8(Cp1250_To_Utf8_Xml, in, true), "a&lt;b&amp;\"c\"'");
    EXPECT_EQ(To_Utf8(Cp1250_To_Utf8_Xml, in, false), in);
    EXPECT_EQ(To_Utf8(Cp1252_To_Utf8_Xml, "x>y", true), "x&gt;y");
    // The switch adds the two quote characters to the escaped set; the previous checks show that
    // <, > and & do not depend on it.
    xml_quot = true;
    EXPECT_EQ(To_Utf8(Cp1250_To_Utf8_Xml, in, true), "a&lt;b&amp;&quot;c&quot;&apos;");
    EXPECT_EQ(To_Utf8(Cp1250_To_Utf8_Xml, "\x8A\xE9\xE5\xFF", false), "\xC5\xA0\xC3\xA9\xC3\xA5 ");
    EXPECT_EQ(To_Utf8(Cp1250_To_Utf8_Xml, "\x81", false), "\xEF\xBF\xBD");
    // Control bytes that XML forbids are dropped; tab and line ends stay.
    EXPECT_EQ(To_Utf8(Cp1250_To_Utf8_Xml, "a\x01\x0F\x1B\tb\r\n", true), "a\tb\r\n");
}

TEST_F(Code_Pages, Unescaping) {
    // Entities are replaced in one pass, so "&amp;lt;" yields "&lt;" and not "<". Numeric
    // references stay as text. Some literals are split because a following b would otherwise be
    // read as part of the hex escape.
    struct Case {
        const char* in;
        bool flag;
        const char* out;
    } cases[] = {
        {"&lt;&gt;&amp;&quot;&apos;", true, "<>&\"'"},
        {"&lt;&gt;&amp;&quot;&apos;", false, "&lt;&gt;&amp;&quot;&apos;"},
        {"&#60;", true, "&#60;"},
        {"&amp;lt;", true, "&lt;"},
        {"a & b", true, "a & b"},
        {"&am", true, "&am"},
        // A text that ends inside a multi-byte sequence ends there.
        {"ab\xC5", true, "ab"},
        {"ab\xE2\x82", true, "ab"},
        // A broken sequence does not swallow the byte after it.
        {"\xC5<x", true, "<x"},
        {"\xC0\xBC", true, ""},  // overlong '<'
        // Overlong forms of every length are dropped, never read as the
        // printer control or letter they would spell.
        {"a\xE0\x82\x80" "b", true, "ab"},      // U+0080: printer control 0x0F
        {"a\xE0\x83\x9A" "b", true, "ab"},      // U+00DA: a letter
        {"a\xF0\x80\x83\x9A" "b", true, "ab"},  // four-byte overlong
        {"a\xED\xA0\x80" "b", true, "ab"},      // a surrogate
        {"a\xF4\x90\x80\x80" "b", true, "ab"},  // beyond U+10FFFF
        {"\xC3\x9A", true, "\xDA"},              // the shortest form still converts
        {"\x9A\xFF", true, ""},  // stray bytes
    };
    for (const Case& c : cases) {
        char out[64];
        Utf8_To_Cp1250_Xml(c.in, out, sizeof out - 1, c.flag);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST_F(Code_Pages, CzechRoundTripAndDroppedLetters) {
    const std::string words = "\xC5\xBD" "lu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88";  // Žluťoučký kůň
    char cp[64];
    ASSERT_TRUE(Utf8_To_Cp1250_Xml(words.c_str(), cp, sizeof cp - 1, false));
    EXPECT_STREQ(cp, "\x8Elu\x9Dou\xE8k\xFD k\xF9\xF2");
    // The way back gives the original only because each letter of these words is in the terminal's
    // table.
    EXPECT_EQ(To_Utf8(Cp1250_To_Utf8_Xml, cp, false), words);
    // Łódź: the Ł is not in the terminal's table.
    Utf8_To_Cp1250_Xml("\xC5\x81\xC3\xB3" "d\xC5\xBA", cp, sizeof cp - 1, false);
    EXPECT_STREQ(cp, "\xF3" "d\x9F");
    // Cyrillic is dropped, the letter after it stays.
    Utf8_To_Cp1250_Xml("\xD0\x96x", cp, sizeof cp - 1, false);
    EXPECT_STREQ(cp, "x");
}

TEST_F(Code_Pages, PrintControlsOfATicket) {
    // U+0084 and U+009F have no printer control and vanish, so nine controls and an x leave eight
    // bytes.
    const std::string text = Utf8(0x80) + Utf8(0x81) + Utf8(0x82) + Utf8(0x83) + Utf8(0x84) + Utf8(0x90) +
                             Utf8(0x91) + Utf8(0x98) + Utf8(0x9F) + "x";
    char out[32];
    Utf8_To_Cp1252_Xml(text.c_str(), out, sizeof out - 1, false);
    EXPECT_STREQ(out, "\x0F\x0F\x11\x14\x10\x12\x16x");
    Utf8_To_Cp1250_Xml(text.c_str(), out, sizeof out - 1, false);
    EXPECT_STREQ(out, Is_Legacy ? "\x0F\x0F\x11\x14\x10\x16x" : "\x0F\x0F\x11\x14\x10\x12\x16x");
}

TEST_F(Code_Pages, OutputIsBoundedOnCharacterBoundaries) {
    char out[8];
    // "ééé" needs 6 bytes: a capacity of 5 keeps two letters, never half one.
    EXPECT_FALSE(Cp1250_To_Utf8_Xml("\xE9\xE9\xE9", out, 5, false));
    EXPECT_STREQ(out, "\xC3\xA9\xC3\xA9");
    // The escaped ampersand takes five bytes and only three remain after the a, so the entity is
    // left out whole.
    EXPECT_FALSE(Cp1250_To_Utf8_Xml("a&", out, 4, true));
    EXPECT_STREQ(out, "a");
    EXPECT_TRUE(Utf8_To_Cp1250_Xml("abc", out, 3, false));
    EXPECT_FALSE(Utf8_To_Cp1250_Xml("abcd", out, 3, false));
    EXPECT_STREQ(out, "abc");
    // The conversion to the terminal may run in place.
    char text[] = "\xC5\xBD&amp;\xC3\xA9";
    // Running in place works here because the output never overtakes the input: two bytes become
    // one for each letter, and five become one for the entity.
    Utf8_To_Cp1250_Xml(text, text, sizeof text - 1, true);
    EXPECT_STREQ(text, "\x8E&\xE9");
}

TEST_F(Code_Pages, TheSettingChoosesThePair) {
    Text<32> out;
    // Byte 0x8D tells the pairs apart: it is Ť in Windows-1250 and unassigned in Windows-1252.
    // Setting 2 selects Windows-1252 and 0 Windows-1250, except in the legacy program, which
    // ignores it.
    eft_codepage = 2;
    Eft_Text_To_Xml("\x8D<", out, true);
    if constexpr (Is_Legacy) {
        // Always Windows-1250, all five escaped, every control dropped.
        EXPECT_STREQ(out.s, "\xC5\xA4&lt;");
        Eft_Text_To_Xml("\"'\t\n", out, false);
        EXPECT_STREQ(out.s, "&quot;&apos;");
        // The legacy way back leaves entities alone even with the flag set.
        Xml_To_Eft_Text("&lt;\xC5\xA4", out, true);
        EXPECT_STREQ(out.s, "&lt;\x8D");
    } else {
        EXPECT_STREQ(out.s, " &lt;");  // unassigned in Windows-1252
        Xml_To_Eft_Text("&lt;\xC3\xA4", out, true);
        EXPECT_STREQ(out.s, "<\xE4");
        eft_codepage = 0;
        Eft_Text_To_Xml("\x8D<", out, true);
        EXPECT_STREQ(out.s, "\xC5\xA4&lt;");
        Xml_To_Eft_Text("&lt;\xC3\xA4", out, true);
        EXPECT_STREQ(out.s, "<");  // ä is not in the terminal's Windows-1250 table
    }
}

TEST_F(Code_Pages, StripDiacritics) {
    char text[] = "P\xF8\xED" "li\x9A \x9Elu\x9Dou\xE8k\xFD k\xF9\xF2";  // Příliš žluťoučký kůň
    if constexpr (Is_Legacy) {
        EXPECT_EQ(Strip_Diacritics(text), 9);
        EXPECT_STREQ(text, "Prilis zlutoucky kun");
    } else {
        EXPECT_EQ(Strip_Diacritics(text), 9);
        EXPECT_STREQ(text, "Prilis zlu\x9Doucky kun");
        // The first six bytes are Š, Ž, š, ž, Ť and ť at their ISO 8859-2 positions. The 0x80 is
        // neither changed nor counted.
        char other[] = "\xA9\xAE\xB9\xBE\xAB\xBB\xB6\x80 ok";
        EXPECT_EQ(Strip_Diacritics(other), 7);
        EXPECT_STREQ(other, "SZszTts\x80 ok");
    }
}

TEST_F(Code_Pages, IsBlank) {
    struct Case {
        const char* text;
        int blank;
    } cases[] = {{"", 1}, {"   ", 1}, {" \n \t", 1}, {" a ", 0}, {"\xE9", 0}, {"\x01\x20", 1}};
    // Control bytes count as blank like spaces do, and so does an empty text.
    for (const Case& c : cases) EXPECT_EQ(Is_Blank(c.text), c.blank) << "'" << c.text << "'";
}

}  // namespace
