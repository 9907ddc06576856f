#pragma once
// Values out of the tagged text of terminal messages. Three separators, each
// followed by a one-letter name, give three levels:
//   field     ESC (0x1B) letter value   value ends at ESC or the end
//   sub-field FS  (0x1C) letter value   value ends at ESC, FS or GS
//   group     GS  (0x1D) letter value   value ends at ESC, FS or GS
// The first place where the separator is followed by the letter wins,
// wherever it stands. The text ends at its length or at a NUL byte, whichever
// comes first.
//
// Every extractor writes a NUL-terminated value into out, whose capacity cap
// counts the bytes before the terminator (out holds cap + 1 bytes); an absent
// field gives an empty value. The _N variants copy at most max bytes. A value
// that does not fit the output is cut there and the cut is logged. The result
// is the length of the value written, after trimming (Trim) where it applies.
#include <cstddef>

#include "platform/text.h"

inline constexpr char Dravik_ESC = 0x1B;
inline constexpr char Dravik_FS = 0x1C;
inline constexpr char Dravik_GS = 0x1D;

// Trimmed unless raw is set.
size_t Field_Get(const char* text, size_t text_len, char letter, char* out, size_t cap, bool raw);
size_t SubField_Get(const char* text, size_t text_len, char letter, char* out, size_t cap, bool raw);
size_t Group_Get(const char* text, size_t text_len, char letter, char* out, size_t cap, bool raw);
// At most max bytes; trimmed only when trim is set.
size_t Field_Get_N(const char* text, size_t text_len, char letter, char* out, size_t cap, size_t max, bool trim);
size_t SubField_Get_N(const char* text, size_t text_len, char letter, char* out, size_t cap, size_t max, bool trim);
size_t Group_Get_N(const char* text, size_t text_len, char letter, char* out, size_t cap, size_t max, bool trim);
// A sub-field whose value runs on over GS items (ends at ESC, FS or the end);
// never trimmed.
size_t SubField_Get_Raw_N(const char* text, size_t text_len, char letter, char* out, size_t cap, size_t max);

// The same into a text slot.
template <size_t N>
size_t Field_Get(const char* text, size_t text_len, char letter, Text<N>& out, bool raw) {
    return Field_Get(text, text_len, letter, out.s, N, raw);
}
template <size_t N>
size_t SubField_Get(const char* text, size_t text_len, char letter, Text<N>& out, bool raw) {
    return SubField_Get(text, text_len, letter, out.s, N, raw);
}
template <size_t N>
size_t Group_Get(const char* text, size_t text_len, char letter, Text<N>& out, bool raw) {
    return Group_Get(text, text_len, letter, out.s, N, raw);
}
template <size_t N>
size_t Field_Get_N(const char* text, size_t text_len, char letter, Text<N>& out, size_t max, bool trim) {
    return Field_Get_N(text, text_len, letter, out.s, N, max, trim);
}
template <size_t N>
size_t SubField_Get_N(const char* text, size_t text_len, char letter, Text<N>& out, size_t max, bool trim) {
    return SubField_Get_N(text, text_len, letter, out.s, N, max, trim);
}
template <size_t N>
size_t Group_Get_N(const char* text, size_t text_len, char letter, Text<N>& out, size_t max, bool trim) {
    return Group_Get_N(text, text_len, letter, out.s, N, max, trim);
}
template <size_t N>
size_t SubField_Get_Raw_N(const char* text, size_t text_len, char letter, Text<N>& out, size_t max) {
    return SubField_Get_Raw_N(text, text_len, letter, out.s, N, max);
}
