#include "shell/card_mask.h"

namespace {

bool Is_Digit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr size_t Pan_Shown_Head = 6;
constexpr size_t Pan_Shown_Tail = 4;
constexpr size_t Pan_Run_Min = 13;
constexpr size_t Pan_Run_Max = 19;

bool Luhn_Passes(const unsigned char* digits, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned d = static_cast<unsigned>(digits[n - 1 - i] - '0');
        if (i % 2 == 1) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
        sum += d;
    }
    return sum % 10 == 0;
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

void Luhn_Runs_Mask(unsigned char* bytes, size_t n) {
    size_t i = 0;
    while (i < n) {
        if (!Is_Digit(bytes[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < n && Is_Digit(bytes[i])) ++i;
        size_t run = i - start;
        if (run >= Pan_Run_Min && run <= Pan_Run_Max && Luhn_Passes(bytes + start, run))
            Pan_Mask(bytes + start, run);
    }
}
