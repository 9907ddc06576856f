/*
 * Pulls one tagged value at a time out of message text. The public functions only choose a
 * separator, an end set, a length limit and trimming, and Extract does the scan, the cuts and the
 * copy for them. No state is kept between calls, so each one scans again from the start of the
 * text it is given.
 */
#include "link/fields.h"

#include <cstring>

#include "shell/helpers.h"
#include "shell/log.h"

namespace {

constexpr size_t No_Limit = static_cast<size_t>(-1);

enum End_Set { ENDS_AT_ESC, ENDS_AT_ANY, ENDS_AT_ESC_FS };

bool Ends_Value(char c, End_Set ends) {
    switch (ends) {
        case ENDS_AT_ESC: return c == Dravik_ESC;
        case ENDS_AT_ESC_FS: return c == Dravik_ESC || c == Dravik_FS;
        default: return c == Dravik_ESC || c == Dravik_FS || c == Dravik_GS;
    }
}

// The one procedure of every extractor.
size_t Extract(const char* text, size_t text_len, char separator, char letter, End_Set ends, char* out,
               size_t cap, size_t max, bool trim) {
    if (out == nullptr) return 0;
    // Comes before the early returns, so they leave an empty value; it also means out must not be
    // the buffer that text points to.
    out[0] = '\0';
    if (text == nullptr) return 0;
    size_t len = strnlen(text, text_len);
    size_t start = len;
    // A separator as the last byte is followed by nothing and names no field.
    for (size_t i = 0; i + 1 < len; ++i) {
        if (text[i] == separator && text[i + 1] == letter) {
            start = i + 2;
            break;
        }
    }
    // Covers both no match (start still len) and a tag with nothing behind it: ESC A alone has len
    // 2 and start 2.
    if (start >= len) return 0;

    size_t end = start;
    while (end < len && !Ends_Value(text[end], ends)) ++end;
    size_t n = end - start;
    // This cut is silent and comes first: with 10 bytes, max 6 and cap 4, the log says from 6 to
    // 4.
    if (n > max) n = max;
    if (n > cap) {
        Log_Printf("%s %s -- FIELD %c CUT FROM %zu TO %zu BYTES\n", Time_Stamp(), "EFT", letter, n, cap);
        n = cap;
    }
    memcpy(out, text + start, n);
    out[n] = '\0';
    return trim ? Trim(out) : n;
}

}  // namespace

size_t Field_Get(const char* text, size_t text_len, char letter, char* out, size_t cap, bool raw) {
    // FS and GS stay in the value, so it can be searched in turn for its sub-fields and groups.
    return Extract(text, text_len, Dravik_ESC, letter, ENDS_AT_ESC, out, cap, No_Limit, !raw);
}

size_t SubField_Get(const char* text, size_t text_len, char letter, char* out, size_t cap, bool raw) {
    return Extract(text, text_len, Dravik_FS, letter, ENDS_AT_ANY, out, cap, No_Limit, !raw);
}

size_t Group_Get(const char* text, size_t text_len, char letter, char* out, size_t cap, bool raw) {
    return Extract(text, text_len, Dravik_GS, letter, ENDS_AT_ANY, out, cap, No_Limit, !raw);
}

size_t Field_Get_N(const char* text, size_t text_len, char letter, char* out, size_t cap, size_t max, bool trim) {
    return Extract(text, text_len, Dravik_ESC, letter, ENDS_AT_ESC, out, cap, max, trim);
}

size_t SubField_Get_N(const char* text, size_t text_len, char letter, char* out, size_t cap, size_t max,
                      bool trim) {
    return Extract(text, text_len, Dravik_FS, letter, ENDS_AT_ANY, out, cap, max, trim);
}

size_t Group_Get_N(const char* text, size_t text_len, char letter, char* out, size_t cap, size_t max, bool trim) {
    return Extract(text, text_len, Dravik_GS, letter, ENDS_AT_ANY, out, cap, max, trim);
}

size_t SubField_Get_Raw_N(const char* text, size_t text_len, char letter, char* out, size_t cap, size_t max) {
    // For FS A 1 GS B 2 this gives 1 GS B 2, where SubField_Get_N stops after 1.
    return Extract(text, text_len, Dravik_FS, letter, ENDS_AT_ESC_FS, out, cap, max, false);
}
