#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "shell/card_mask.h"
#include "tests/support/link_script.h"

namespace {

std::string Masked(std::string text) {
    Card_Text_Mask(reinterpret_cast<unsigned char*>(text.data()), text.size());
    return text;
}

// The same text fed to the stream masker in pieces cut at the given sizes
// (the last size repeats).
std::string Streamed(const std::string& text, size_t piece) {
    Card_Mask_Stream state{};
    std::string out;
    unsigned char buf[4096 + Card_Mask_Hold];
    for (size_t at = 0; at < text.size(); at += piece) {
        size_t n = text.size() - at < piece ? text.size() - at : piece;
        size_t k = Card_Mask_Feed(state, reinterpret_cast<const unsigned char*>(text.data()) + at, n, buf);
        out.append(reinterpret_cast<char*>(buf), k);
    }
    size_t k = Card_Mask_End(state, buf);
    out.append(reinterpret_cast<char*>(buf), k);
    return out;
}

const std::string Pan = "4761739001010119";
const std::string Pan_Shown = "476173******0119";

struct Case {
    const char* what;
    std::string text;
    std::string shown;
};

// Every stretch that passes the check hides its middle, so a card number
// inside a longer run may lose more than its own middle digits.
const Case Cases[] = {
    {"a card number alone", "CARD " + Pan, "CARD " + Pan_Shown},
    {"a card number in a display text", "Karta " + Pan + "\n", "Karta " + Pan_Shown + "\n"},
    {"after a two-digit length", "16" + Pan, "164761********0119"},
    {"followed by its expiry", Pan + "2512", "476173*********92512"},
    {"between letters", "x" + Pan + "y", "x" + Pan_Shown + "y"},
    {"track 2 with its sentinels", ";" + Pan + "=25121011234567890123?", ";" + Pan_Shown + "=********************?"},
    {"track 2 to a field separator", Pan + "=2512101\x1b" "A100", Pan_Shown + "=*******\x1b" "A100"},
    {"track 2 in the XML trace", "<Track2>" + Pan + "=2512</Track2>", "<Track2>" + Pan_Shown + "=****</Track2>"},
    {"track data with letters", Pan + "=2512D101 end", Pan_Shown + "=********" " end"},
    {"a 13-digit number", "4222222222222", "422222***2222"},
    {"a 19-digit number", "4542124720198603954", "454212*********3954"},
    {"a number that fails the check", "4761739001010118", "4761739001010118"},
    {"too short for a card number", "47617390010101", "47617390010101"},
    {"two card numbers in one run", Pan + Pan, "476173**********************0119"},
    {"equals signs after few digits", "T1=300 T2=1000 pmg_port_0=11142", "T1=300 T2=1000 pmg_port_0=11142"},
    {"an equals sign after a word", "SequenceID=4111", "SequenceID=4111"},
    {"no digits", "EFT -> Ack (2)\n", "EFT -> Ack (2)\n"},
    {"an empty text", "", ""},
    // Card numbers written in groups, as terminals print and display them.
    {"groups of four and blanks", "CARD: 4761 7390 0101 0119", "CARD: 4761 73** **** 0119"},
    {"groups of four and dashes", "4761-7390-0101-0119\n", "4761-73**-****-0119\n"},
    {"blanks and dashes mixed", "4761 7390-0101 0119", "4761 73**-**** 0119"},
    {"groups of 4, 6 and 5", "3782 822463 10005", "3782 82**** *0005"},
    {"groups of 4, 6 and 4", "3622 720627 1667", "3622 72**** 1667"},
    {"19 digits in five groups", "4542 1247 2019 8603 954", "4542 12** **** ***3 954"},
    {"followed by its expiry", "5555 5555 5555 4444 12/28", "5555 55** **** 4444 12/28"},
    {"track 2 after D", ";" + Pan + "D2512101123456789?", ";" + Pan_Shown + "D****************?"},
    {"D after 12 digits", "476173900101D2512 end", "476173900101D**** end"},
    {"track data at the end", Pan + "D2512", Pan_Shown + "D****"},
    {"track data after track data", Pan + "=2512101119=2512?", Pan_Shown + "=**********=****?"},
    // Groups joined by one or two bytes that are no letter or digit.
    {"groups of four and two blanks", "CARD:  4556  2921  5791  3214", "CARD:  4556  29**  ****  3214"},
    {"a no-break space", "CARD 4532\xa0" "9135\xa0" "2912\xa0" "7725", "CARD 4532\xa0" "91**\xa0" "****\xa0" "7725"},
    {"a no-break space in UTF-8", "CARD 4532\xc2\xa0" "9135\xc2\xa0" "2912\xc2\xa0" "7725",
     "CARD 4532\xc2\xa0" "91**\xc2\xa0" "****\xc2\xa0" "7725"},
    // The terminal's text after its conversion to UTF-8 (the DeviceRequest
    // XML): a separator counts as one character, whatever its bytes.
    {"two no-break spaces", "CARD 4275\xa0\xa0" "5828\xa0\xa0" "2357\xa0\xa0" "4162",
     "CARD 4275\xa0\xa0" "58**\xa0\xa0" "****\xa0\xa0" "4162"},
    {"two no-break spaces in UTF-8", "CARD 4275\xc2\xa0\xc2\xa0" "5828\xc2\xa0\xc2\xa0" "2357\xc2\xa0\xc2\xa0" "4162",
     "CARD 4275\xc2\xa0\xc2\xa0" "58**\xc2\xa0\xc2\xa0" "****\xc2\xa0\xc2\xa0" "4162"},
    {"a blank and a no-break space in UTF-8", "CARD 4275 \xc2\xa0" "5828 \xc2\xa0" "2357 \xc2\xa0" "4162",
     "CARD 4275 \xc2\xa0" "58** \xc2\xa0" "**** \xc2\xa0" "4162"},
    {"an en dash", "CARD 4275\x96" "5828\x96" "2357\x96" "4162", "CARD 4275\x96" "58**\x96" "****\x96" "4162"},
    {"an en dash in UTF-8", "CARD 4275\xe2\x80\x93" "5828\xe2\x80\x93" "2357\xe2\x80\x93" "4162",
     "CARD 4275\xe2\x80\x93" "58**\xe2\x80\x93" "****\xe2\x80\x93" "4162"},
    {"blanks around an en dash in UTF-8", "4275 \xe2\x80\x93" "5828\xe2\x80\x93 2357 \xe2\x80\x93" "4162",
     "4275 \xe2\x80\x93" "58**\xe2\x80\x93 **** \xe2\x80\x93" "4162"},
    {"a four-byte character in UTF-8", "4275\xf0\x9f\x92\xb3" "5828\xf0\x9f\x92\xb3" "2357\xf0\x9f\x92\xb3" "4162",
     "4275\xf0\x9f\x92\xb3" "58**\xf0\x9f\x92\xb3" "****\xf0\x9f\x92\xb3" "4162"},
    {"points", "CARD 4024.9914.3997.5529", "CARD 4024.99**.****.5529"},
    {"slashes", "CARD 5425/2193/9148/3619", "CARD 5425/21**/****/3619"},
    {"tabs", "4761\t7390\t0101\t0119", "4761\t73**\t****\t0119"},
    {"a blank and a dash", "3782 -822463- 10005", "3782 -82****- *0005"},
    // What stays readable: amounts, dates, times, probe lines, a dump's hex
    // pairs (its bytes are masked before), groups that fail the check.
    {"D after 11 digits", "47617390010D2512", "47617390010D2512"},
    {"an amount", "Castka 1 234,56 CZK", "Castka 1 234,56 CZK"},
    {"amounts in a row", "100 200 300 400 500", "100 200 300 400 500"},
    {"a date and a time", "17-12-2026 22:51:16", "17-12-2026 22:51:16"},
    {"a log line's stamp", "26-12-17 22:51:16.120 EFT -> Ack (2)", "26-12-17 22:51:16.120 EFT -> Ack (2)"},
    {"a probe line", "26-12-17 22:51:16.120 --- -- Time: T0=1234 T1=250 T2=1000",
     "26-12-17 22:51:16.120 --- -- Time: T0=1234 T1=250 T2=1000"},
    {"a dump's hex pairs", " 02 45 0A 00 47 61 73 90 01 01 01 19 D2 51\n", " 02 45 0A 00 47 61 73 90 01 01 01 19 D2 51\n"},
    {"groups that fail the check", "Doklad 1234 5678 9012 3456", "Doklad 1234 5678 9012 3456"},
    {"a phone number", "Tel +420 602 123 456", "Tel +420 602 123 456"},
    {"three separators join nothing", "4761 - 7390 - 0101 - 0119", "4761 - 7390 - 0101 - 0119"},
    {"a letter joins nothing", "4761x7390x0101x0119", "4761x7390x0101x0119"},
    {"three no-break spaces in UTF-8 join nothing", "4275\xc2\xa0\xc2\xa0\xc2\xa0" "5828\xc2\xa0\xc2\xa0\xc2\xa0" "2357\xc2\xa0\xc2\xa0\xc2\xa0" "4162",
     "4275\xc2\xa0\xc2\xa0\xc2\xa0" "5828\xc2\xa0\xc2\xa0\xc2\xa0" "2357\xc2\xa0\xc2\xa0\xc2\xa0" "4162"},
    {"two blanks and an en dash in UTF-8 join nothing", "4275  \xe2\x80\x93" "5828  \xe2\x80\x93" "2357  \xe2\x80\x93" "4162",
     "4275  \xe2\x80\x93" "5828  \xe2\x80\x93" "2357  \xe2\x80\x93" "4162"},

    {"a line end joins nothing", "4761 7390\n0101 0119", "4761 7390\n0101 0119"},
    {"a date with points, a time", "17.12.2026 22:51:16", "17.12.2026 22:51:16"},
    {"a date with slashes", "2026/12/17 22:51", "2026/12/17 22:51"},
    {"an amount with points", "Castka 1.234.567,89 CZK", "Castka 1.234.567,89 CZK"},
};

TEST(Card_Text_Mask, HidesCardNumbersAndTrackDataInAnyText) {
    for (const Case& c : Cases) {
        EXPECT_EQ(Masked(c.text), c.shown) << c.what;
        EXPECT_EQ(Masked(c.text).size(), c.text.size()) << c.what;
    }
}

// A text written in pieces (a line's pieces, the XML trace cut into parts)
// comes out as the whole would: a piece's end never splits a card number
// into two runs too short to be one.
TEST(Card_Text_Mask, PiecesInAnyCutComeOutAsTheWhole) {
    for (const Case& c : Cases)
        for (size_t piece = 1; piece <= c.text.size() + 1; ++piece)
            EXPECT_EQ(Streamed(c.text, piece), c.shown) << c.what << ", pieces of " << piece;
}

bool Luhn_Passes(const std::string& digits) {
    unsigned sum = 0;
    for (size_t i = 0; i < digits.size(); ++i) {
        unsigned d = static_cast<unsigned>(digits[digits.size() - 1 - i] - '0');
        sum += i % 2 == 0 ? d : (d * 2 > 9 ? d * 2 - 9 : d * 2);
    }
    return sum % 10 == 0;
}

// Whether a stretch of 13 to 19 digits that passes the Luhn check is left
// whole anywhere in the text.
bool Card_Number_Left(const std::string& text) {
    for (size_t start = 0; start < text.size(); ++start)
        for (size_t len = 13; len <= 19 && start + len <= text.size(); ++len) {
            std::string stretch = text.substr(start, len);
            if (stretch.find_first_not_of("0123456789") == std::string::npos && Luhn_Passes(stretch)) return true;
        }
    return false;
}

// A run of digits longer than the stream's hold: the card numbers inside it
// are found wherever the hold passes digits on.
TEST(Card_Text_Mask, LongRunsPassTheHold) {
    const std::string filler = "31415926535897932384626433832795028841971693993751058209749445923";
    for (size_t shift = 0; shift < 40; ++shift) {
        std::string text = filler.substr(0, shift) + Pan + filler + Pan + "=2512 end";
        std::string whole = Masked(text);
        EXPECT_FALSE(Card_Number_Left(whole)) << whole;
        EXPECT_EQ(whole.find(Pan), std::string::npos) << whole;
        EXPECT_NE(whole.find("0119=**** end"), std::string::npos) << whole;
        for (size_t piece : {size_t{1}, size_t{7}, size_t{Card_Mask_Hold}, text.size()})
            EXPECT_EQ(Streamed(text, piece), whole) << "shift " << shift << ", pieces of " << piece;
    }
    for (const Case& c : Cases) EXPECT_FALSE(Card_Number_Left(c.shown)) << c.what;
}

// Whether a card number made of whole groups of 3 to 6 digits, joined by one
// or two bytes that are no letter, digit or line end, stands in the text with
// all its digits.
bool Grouped_Card_Number_Left(const std::string& text) {
    struct Group {
        size_t start, end;
    };
    std::vector<Group> groups;
    for (size_t i = 0; i < text.size();) {
        size_t end = i;
        while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end - i >= 3 && end - i <= 6) groups.push_back({i, end});
        i = end > i ? end : i + 1;
    }
    for (size_t first = 0; first < groups.size(); ++first) {
        std::string digits = text.substr(groups[first].start, groups[first].end - groups[first].start);
        for (size_t last = first + 1; last < groups.size(); ++last) {
            const size_t gap = groups[last].start - groups[last - 1].end;
            bool joined = gap >= 1 && gap <= 2;
            for (size_t i = groups[last - 1].end; i < groups[last].start && joined; ++i)
                joined = !isalnum(static_cast<unsigned char>(text[i])) && text[i] != '\n' && text[i] != '\r';
            if (!joined) break;
            digits += text.substr(groups[last].start, groups[last].end - groups[last].start);
            if (digits.size() >= 13 && digits.size() <= 19 && Luhn_Passes(digits)) return true;
        }
    }
    return false;
}

// A chain of groups longer than the stream's hold: the card numbers in it are
// found wherever the hold lets groups go, and pieces come out as the whole.
// The same with separators of two bytes, which the hold keeps too.
std::string With_Separator(const std::string& text, const std::string& separator) {
    std::string out;
    for (char c : text) out += c == ' ' ? separator : std::string(1, c);
    return out;
}

TEST(Card_Text_Mask, LongChainsPassTheHold) {
    const std::string filler = "314 1592 6535 897 9323 846 2643 3832 795 0288 4197 1693 9937 5105";
    for (const std::string separator : {" ", "  ", "\xc2\xa0", "./"}) {
        for (size_t shift = 0; shift < 60; shift += 3) {
            std::string text = With_Separator(
                filler.substr(0, filler.rfind(' ', shift + 1) + 1) + "4761 7390 0101 0119 " + filler + " 1 end", separator);
            std::string whole = Masked(text);
            EXPECT_FALSE(Grouped_Card_Number_Left(whole)) << whole;
            // A card number that overlaps it hides more.
            EXPECT_EQ(whole.find("90" + separator + "0101"), std::string::npos) << whole;
            for (size_t piece : {size_t{1}, size_t{5}, size_t{Card_Mask_Hold}, text.size()})
                EXPECT_EQ(Streamed(text, piece), whole) << "shift " << shift << ", pieces of " << piece;
        }
    }
    for (const Case& c : Cases) EXPECT_FALSE(Grouped_Card_Number_Left(c.shown)) << c.what;
}

// Binary host messages: card numbers and track 2 as packed digits.
std::string Packed_Masked(const std::string& hex) {
    link_script::Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 3)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    Packed_Card_Mask(bytes.data(), bytes.size());
    return link_script::Hex(bytes);
}

TEST(Packed_Card_Mask, HidesPackedCardNumbersAndTrackData) {
    const Case cases[] = {
        {"a card number", "47 61 73 90 01 01 01 19 ", "47 61 73 2A 2A 2A 01 19 "},
        // From the 8 before it, 14 digits pass the check too.
        {"between binary bytes", "08 47 61 73 90 01 01 01 19 A0 ", "08 47 61 2A 2A 2A 2A 01 19 A0 "},
        {"15 digits and a trailing F", "37 82 82 24 63 10 00 5F ", "37 82 82 2A 2A 2A 00 5F "},
        {"track 2 after the separator D", "47 61 73 90 01 01 01 19 D2 51 21 01 98 76 54 32 1F 1C ",
         "47 61 73 2A 2A 2A 01 19 2A 2A 2A 2A 2A 2A 2A 2A 2A 1C "},
        {"track 2 after an odd card number", "37 82 82 24 63 10 00 5D 25 12 10 1F ", "37 82 82 2A 2A 2A 00 5D 2A 2A 2A 2A "},
        // From a byte's low nibble, whatever nibble stands before it.
        {"15 digits after a 0 nibble", "03 78 28 22 46 31 00 05 ", "03 78 28 2A 2A 2A 00 05 "},
        {"after a tag nibble", "A4 76 17 39 00 10 10 11 9F ", "A4 76 17 2A 2A 2A 2A 11 9F "},
        {"after digit nibbles", "12 34 76 17 39 00 10 10 11 9F ", "12 34 76 17 2A 2A 2A 2A 11 9F "},
        {"track 2 after a 0 nibble", "04 76 17 39 00 10 10 11 9D 25 12 10 19 87 65 43 21 F0 ",
         "04 76 17 2A 2A 2A 2A 11 9D 2A 2A 2A 2A 2A 2A 2A 2A F0 "},
        {"a relayed frame's data", "02 10 02 15 03 78 28 22 46 31 00 05 ", "02 10 02 2A 2A 2A 2A 2A 2A 2A 00 05 "},
        // What stays.
        {"fails the check", "47 61 73 90 01 01 01 18 ", "47 61 73 90 01 01 01 18 "},
        {"too few digits", "47 61 73 90 01 01 ", "47 61 73 90 01 01 "},
        {"zero bytes", "00 00 00 00 00 00 00 00 00 00 ", "00 00 00 00 00 00 00 00 00 00 "},
        {"an amount", "00 00 00 00 12 50 ", "00 00 00 00 12 50 "},
        {"text digits, the text rule's", "34 37 36 31 37 33 39 30 30 31 30 31 30 31 31 39 ",
         "34 37 36 31 37 33 39 30 30 31 30 31 30 31 31 39 "},
        {"text digits after a tag letter", "48 31 36 34 37 36 31 37 33 39 30 30 31 ", "48 31 36 34 37 36 31 37 33 39 30 30 31 "},
        {"text digits from a low nibble", "33 37 38 32 38 32 32 34 36 33 31 30 30 30 35 ",
         "33 37 38 32 38 32 32 34 36 33 31 30 30 30 35 "},
        {"nothing", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Packed_Masked(c.text), c.shown) << c.what;
}

TEST(Card_Text_Mask, FieldMaskersKeepTheirRules) {
    std::string pan = "4111 1111-1111 1111";
    Pan_Mask(reinterpret_cast<unsigned char*>(pan.data()), pan.size());
    EXPECT_EQ(pan, "4111 11**-**** 1111");
    std::string track = Pan + "=2512";
    Track_Mask(reinterpret_cast<unsigned char*>(track.data()), track.size());
    EXPECT_EQ(track, std::string(21, '*'));
}

}  // namespace
