#include <gtest/gtest.h>

#include <string>

#include "shell/card_mask.h"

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

// Whether a stretch of 13 to 19 digits that passes the Luhn check is left
// whole anywhere in the text.
bool Card_Number_Left(const std::string& text) {
    for (size_t start = 0; start < text.size(); ++start)
        for (size_t len = 13; len <= 19 && start + len <= text.size(); ++len) {
            unsigned sum = 0;
            bool digits = true;
            for (size_t i = 0; i < len && digits; ++i) {
                char c = text[start + len - 1 - i];
                digits = c >= '0' && c <= '9';
                unsigned d = static_cast<unsigned>(c - '0');
                sum += i % 2 == 0 ? d : (d * 2 > 9 ? d * 2 - 9 : d * 2);
            }
            if (digits && sum % 10 == 0) return true;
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

TEST(Card_Text_Mask, FieldMaskersKeepTheirRules) {
    std::string pan = "4111 1111-1111 1111";
    Pan_Mask(reinterpret_cast<unsigned char*>(pan.data()), pan.size());
    EXPECT_EQ(pan, "4111 11**-**** 1111");
    std::string track = Pan + "=2512";
    Track_Mask(reinterpret_cast<unsigned char*>(track.data()), track.size());
    EXPECT_EQ(track, std::string(21, '*'));
}

}  // namespace
