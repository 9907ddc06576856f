// The log's card maskers on any bytes. The text masker keeps the text's
// length, changes a byte only into the marker, leaves no stretch of 13 to 19
// digits that passes the Luhn check whole, leaves no card number written in
// groups whole (groups joined by one or two characters that are no letter,
// digit or line end, a UTF-8 character counted as one), hides the track data
// after "=" or "D" behind a long enough run of digits, and a text fed in
// pieces (cut where the input's first byte says) comes out as the whole
// does, its hold never over Card_Mask_Hold. The
// packed masker changes a byte only into the marker and leaves no packed card
// number whole, from either nibble of a byte. A frame masked for a dump shows
// no card number in either form.
#include <cstdlib>
#include <cstring>

#include "link/frame.h"
#include "link/frame_mask.h"
#include "shell/card_mask.h"
#include "tools/fuzz/fuzz_common.h"

namespace {

constexpr size_t Max_Text = 4096;
constexpr size_t Pan_Min = 13;
constexpr size_t Pan_Max = 19;

bool Is_Digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool Is_Alnum(unsigned char c) { return Is_Digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
constexpr size_t Sep_Max = 2;

unsigned Luhn_Term(unsigned d, size_t from_right) {
    if (from_right % 2 == 0) return d;
    return d * 2 > 9 ? d * 2 - 9 : d * 2;
}

bool Luhn_Digits_Left(const unsigned char* t, size_t n) {
    for (size_t start = 0; start < n; ++start)
        for (size_t len = Pan_Min; len <= Pan_Max && start + len <= n; ++len) {
            unsigned sum = 0;
            bool digits = true;
            for (size_t i = 0; i < len && digits; ++i) {
                unsigned char c = t[start + len - 1 - i];
                digits = Is_Digit(c);
                sum += Luhn_Term(static_cast<unsigned>(c - '0'), i);
            }
            if (digits && sum % 10 == 0) return true;
        }
    return false;
}

// A group: a whole run of 3 to 6 digits in the text as it came.
size_t Group_Len(const unsigned char* t, size_t n, size_t at) {
    if (at > 0 && Is_Digit(t[at - 1])) return 0;
    size_t end = at;
    while (end < n && Is_Digit(t[end])) ++end;
    size_t len = end - at;
    return len >= 3 && len <= 6 ? len : 0;
}

bool Is_Sep(unsigned char c) { return !Is_Alnum(c) && c != '\n' && c != '\r'; }

// The bytes of the character at `at`: a UTF-8 lead byte with the
// continuation bytes it announces that follow it, or any other byte alone.
size_t Char_Len(const unsigned char* t, size_t n, size_t at) {
    const unsigned char c = t[at];
    const size_t follow = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
    size_t len = 1;
    while (len <= follow && at + len < n && t[at + len] >= 0x80 && t[at + len] <= 0xBF) ++len;
    return len;
}

// The separators between two groups from at: one or two characters (in the
// terminal's code page or in UTF-8) that are no letter, digit or line end,
// before a digit; their bytes, 0 when none join there.
size_t Sep_Len(const unsigned char* t, size_t n, size_t at) {
    size_t len = 0;
    for (size_t chars = 0; chars < Sep_Max && at + len < n && Is_Sep(t[at + len]); ++chars)
        len += Char_Len(t, n, at + len);
    return len > 0 && at + len < n && Is_Digit(t[at + len]) ? len : 0;
}

// Every run of whole groups joined by one or two separators each, with 13 to
// 19 digits, that passes the check has at least one digit hidden in the
// masked text.
bool Grouped_Left(const unsigned char* text, const unsigned char* masked, size_t n) {
    for (size_t start = 0; start < n; ++start) {
        size_t at = start;
        size_t len = Group_Len(text, n, at);
        size_t digits = 0;
        unsigned char values[Pan_Max];
        while (len > 0 && digits + len <= Pan_Max) {
            for (size_t i = 0; i < len; ++i) values[digits + i] = text[at + i];
            digits += len;
            if (digits >= Pan_Min) {
                unsigned sum = 0;
                for (size_t i = 0; i < digits; ++i) sum += Luhn_Term(values[digits - 1 - i] - '0', i);
                bool whole = true;
                for (size_t i = start; i < at + len && whole; ++i) whole = masked[i] == text[i];
                if (sum % 10 == 0 && whole) return true;
            }
            at += len;
            const size_t sep = Sep_Len(text, n, at);
            if (sep == 0) break;
            at += sep;
            len = Group_Len(text, n, at);
        }
    }
    return false;
}

// After a run of at least `run_min` digits and the separator, the letters and
// digits up to the next other byte are all hidden.
bool Track_Left(const unsigned char* text, const unsigned char* masked, size_t n, unsigned char sep, size_t run_min) {
    size_t run = 0;
    for (size_t i = 0; i < n; ++i) {
        if (Is_Digit(text[i])) {
            ++run;
            continue;
        }
        if (text[i] == sep && run >= run_min)
            for (size_t j = i + 1; j < n && Is_Alnum(text[j]); ++j)
                if (masked[j] != Card_Mask_Marker) return true;
        run = 0;
    }
    return false;
}

unsigned Nibble(const unsigned char* b, size_t n, size_t k) {
    if (k / 2 >= n) return 0xF;
    return k % 2 == 0 ? b[k / 2] >> 4 : b[k / 2] & 0x0Fu;
}

// A packed card number left with every byte it touches as it came: a stretch
// of 13 to 19 digit nibbles from a high or low nibble 1 to 9 that passes the
// check, with two or more of the bytes wholly inside it other than text
// digits.
bool Packed_Left(const unsigned char* text, const unsigned char* masked, size_t n) {
    for (size_t nibble = 0; nibble < 2 * n; ++nibble) {
        const size_t start = nibble / 2;
        const size_t lead = nibble % 2;
        const unsigned char* b = text + start;
        const size_t left = n - start;
        if (Nibble(b, left, lead) == 0) continue;
        for (size_t len = Pan_Min; len <= Pan_Max; ++len) {
            bool digits = true;
            unsigned sum = 0;
            for (size_t i = 0; i < len && digits; ++i) {
                unsigned d = Nibble(b, left, lead + len - 1 - i);
                digits = d <= 9;
                sum += Luhn_Term(d, i);
            }
            if (!digits) break;
            size_t other = 0;
            for (size_t i = (lead + 1) / 2; i < (lead + len) / 2; ++i) other += Is_Digit(b[i]) ? 0 : 1;
            bool whole = memcmp(b, masked + start, (lead + len + 1) / 2) == 0;
            if (sum % 10 == 0 && other >= 2 && whole) return true;
        }
    }
    return false;
}

bool Only_Markers_Changed(const unsigned char* text, const unsigned char* masked, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (masked[i] != text[i] && masked[i] != Card_Mask_Marker) return false;
    return true;
}

bool Has_Fields(uint8_t type) {
    return type == DRAVIK_TRN_REQ || type == DRAVIK_TRN_RES || type == DRAVIK_EVENT_REQ || type == DRAVIK_EVENT_RES;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz_Setup();
    if (size < 1 || size > Max_Text + 1) return 0;
    const size_t piece = data[0] % 97 + 1;
    const unsigned char* text = data + 1;
    const size_t n = size - 1;

    static unsigned char whole[Max_Text];
    memcpy(whole, text, n);
    Card_Text_Mask(whole, n);
    if (!Only_Markers_Changed(text, whole, n)) abort();
    if (Luhn_Digits_Left(whole, n)) abort();
    if (Grouped_Left(text, whole, n)) abort();
    if (Track_Left(text, whole, n, '=', Track_Pan_Min) || Track_Left(text, whole, n, 'D', Track_D_Pan_Min)) abort();

    static unsigned char streamed[Max_Text + Card_Mask_Hold];
    static unsigned char out[Max_Text + Card_Mask_Hold];
    Card_Mask_Stream state{};
    size_t got = 0;
    for (size_t at = 0; at < n; at += piece) {
        size_t k = Card_Mask_Feed(state, text + at, n - at < piece ? n - at : piece, out);
        if (got + k > n || state.held_n > Card_Mask_Hold) abort();
        memcpy(streamed + got, out, k);
        got += k;
    }
    size_t k = Card_Mask_End(state, out);
    if (got + k != n) abort();
    memcpy(streamed + got, out, k);
    if (memcmp(streamed, whole, n) != 0) abort();

    static unsigned char packed[Max_Text];
    memcpy(packed, text, n);
    Packed_Card_Mask(packed, n);
    if (!Only_Markers_Changed(text, packed, n)) abort();
    if (Packed_Left(text, packed, n)) abort();

    // The same bytes as a frame a dump shows: no card number in its data.
    size_t shown_n = n;
    const uint8_t* shown = Frame_For_Log(text, &shown_n);
    if (shown_n > 4) {
        size_t length = static_cast<size_t>(shown[2] | (shown[3] << 8));
        size_t data_n = shown_n - 4 < length ? shown_n - 4 : length;
        if (Luhn_Digits_Left(shown + 4, data_n)) abort();
        if (!Has_Fields(shown[1]) && Packed_Left(text + 4, shown + 4, data_n)) abort();
    }
    return 0;
}
