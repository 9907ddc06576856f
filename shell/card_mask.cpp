#include "shell/card_mask.h"

#include <cstring>

namespace {

bool Is_Digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool Is_Alnum(unsigned char c) { return Is_Digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

constexpr size_t Pan_Shown_Head = 6;
constexpr size_t Pan_Shown_Tail = 4;
constexpr size_t Pan_Run_Min = 13;
constexpr size_t Pan_Run_Max = 19;
// A digit is decided once this many digits follow it: no stretch that holds
// it reaches further.
constexpr size_t Stretch_Reach = Pan_Run_Max - 1;
static_assert(Card_Mask_Hold > Stretch_Reach, "the hold must pass digits on while it keeps a stretch's reach");

// A digit of a run that is being masked carries this bit when a stretch hides
// it; its value stays in the low bits, so later stretches still read it.
constexpr unsigned char Hidden_Bit = 0x80;

unsigned Digit_Of(unsigned char c) { return c & 0x0Fu; }

bool Luhn_Passes(const unsigned char* digits, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned d = Digit_Of(digits[n - 1 - i]);
        if (i % 2 == 1) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
        sum += d;
    }
    return sum % 10 == 0;
}

// Marks the digits of a run that a stretch passing the check hides: from each
// start, the longest passing stretch hides the most, and a shorter one hides
// nothing it does not.
void Mark_Stretches(unsigned char* run, size_t n) {
    for (size_t start = 0; start + Pan_Run_Min <= n; ++start) {
        size_t longest = 0;
        for (size_t len = Pan_Run_Min; len <= Pan_Run_Max && start + len <= n; ++len)
            if (Luhn_Passes(run + start, len)) longest = len;
        for (size_t p = start + Pan_Shown_Head; p + Pan_Shown_Tail < start + longest; ++p) run[p] |= Hidden_Bit;
    }
}

unsigned char Shown(unsigned char c) { return (c & Hidden_Bit) ? Card_Mask_Marker : c; }

// Puts out the held run but its last `keep` digits, which stay held with
// their marks.
size_t Put_Held(Card_Mask_Stream& s, size_t keep, unsigned char* out) {
    if (s.held_n == 0) return 0;
    Mark_Stretches(s.held, s.held_n);
    size_t give = s.held_n - keep;
    for (size_t i = 0; i < give; ++i) out[i] = Shown(s.held[i]);
    memmove(s.held, s.held + give, keep);
    s.held_n = keep;
    return give;
}

}  // namespace

void Pan_Mask(unsigned char* value, size_t n) {
    size_t digits = 0;
    for (size_t i = 0; i < n; ++i) digits += Is_Digit(value[i]) ? 1 : 0;
    size_t seen = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!Is_Digit(value[i])) continue;
        if (seen >= Pan_Shown_Head && seen + Pan_Shown_Tail < digits) value[i] = Card_Mask_Marker;
        ++seen;
    }
}

void Track_Mask(unsigned char* value, size_t n) {
    for (size_t i = 0; i < n; ++i) value[i] = Card_Mask_Marker;
}

void Card_Text_Mask(unsigned char* bytes, size_t n) {
    size_t run_before = 0;  // digits of the run that ends right before i
    size_t i = 0;
    while (i < n) {
        if (Is_Digit(bytes[i])) {
            size_t start = i;
            while (i < n && Is_Digit(bytes[i])) ++i;
            Mark_Stretches(bytes + start, i - start);
            for (size_t p = start; p < i; ++p) bytes[p] = Shown(bytes[p]);
            run_before = i - start;
            continue;
        }
        if (bytes[i++] == '=' && run_before >= Track_Pan_Min)
            for (; i < n && Is_Alnum(bytes[i]); ++i) bytes[i] = Card_Mask_Marker;
        run_before = 0;
    }
}

size_t Card_Mask_Feed(Card_Mask_Stream& s, const unsigned char* in, size_t n, unsigned char* out) {
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = in[i];
        if (s.track) {
            if (Is_Alnum(c)) {
                out[k++] = Card_Mask_Marker;
                continue;
            }
            s.track = false;
        }
        if (Is_Digit(c)) {
            if (s.held_n == Card_Mask_Hold) k += Put_Held(s, Stretch_Reach, out + k);
            s.held[s.held_n++] = c;
            ++s.run_digits;
            continue;
        }
        k += Put_Held(s, 0, out + k);
        s.track = c == '=' && s.run_digits >= Track_Pan_Min;
        s.run_digits = 0;
        out[k++] = c;
    }
    return k;
}

size_t Card_Mask_End(Card_Mask_Stream& s, unsigned char* out) {
    size_t k = Put_Held(s, 0, out);
    s.run_digits = 0;
    s.track = false;
    return k;
}
