#pragma once
// Amounts and time stamps. OPI carries amounts as decimal text with two
// decimals (Amount_Text, "12.50"; a comma is accepted on input) and time
// stamps as local "%Y-%m-%dT%H:%M:%S"; the terminal carries amounts as signed
// whole hundredths (Minor_Units).
#include <cstddef>
#include <cstdint>

#include "platform/text.h"

inline constexpr size_t Amount_Text_Capacity = 12;  // "-21474836.48"
inline constexpr size_t Iso_Time_Capacity = 99;

// Lenient conversion, for comparisons and for the terminal's own amounts:
// the two characters after the first '.' (else the first ',') are taken as
// the decimals whatever they are, further decimals are dropped, then the
// text is read like atol up to its first non-digit, held to the 32-bit range.
// "12.5" gives 1250, "7" 700, "12.999" 1299, "" 0, and also "12.5 EUR" 125:
// use Amount_Parse for amounts a POS request sends to the terminal.
int32_t Amount_To_Minor(const char* text);

// Strict conversion: an optional sign, at least one digit, and optionally
// one '.' or ',' followed by at least one digit; decimals beyond the second
// must be zeros; blanks around the number are allowed; the value must fit
// the 32-bit range. Returns false (minor unchanged) for anything else.
bool Amount_Parse(const char* text, int32_t& minor);

// Writes the amount text ("0.05", "-123.45") into out of capacity cap (at
// least Amount_Text_Capacity for every value) and returns out.
const char* Minor_To_Amount(int32_t value, char* out, size_t cap);
template <size_t N>
const char* Minor_To_Amount(int32_t value, Text<N>& out) {
    static_assert(N >= Amount_Text_Capacity);
    return Minor_To_Amount(value, out.s, N);
}

// Writes the local time of the given seconds since 1970-01-01 UTC as
// "%Y-%m-%dT%H:%M:%S" (19 characters) into out of capacity cap; returns the
// number of characters written (0 when the time cannot be converted).
size_t Format_Iso_Time(int64_t time, char* out, size_t cap);
