/*
 * Implements copying, appending and printf into bounded buffers. The copies and appends all end in
 * Text_Copy_N, the formats in Text_Format_V. As cap leaves out the terminator, a buffer must hold
 * cap + 1 bytes.
 */
#include "platform/text.h"

bool Text_Copy_N(char* dst, size_t cap, const char* src, size_t n) {
    size_t len = 0;
    while (len < n && src[len] != '\0') ++len;
    bool fits = len <= cap;
    // With cap 4, "abcdef" is stored as "abcd" and the result is false.
    if (!fits) len = cap;
    memmove(dst, src, len);
    dst[len] = '\0';
    return fits;
}

bool Text_Copy(char* dst, size_t cap, const char* src) {
    return Text_Copy_N(dst, cap, src, strlen(src));
}

bool Text_Append_N(char* dst, size_t cap, const char* src, size_t n) {
    size_t len = strnlen(dst, cap);
    return Text_Copy_N(dst + len, cap - len, src, n);
}

bool Text_Append(char* dst, size_t cap, const char* src) {
    return Text_Append_N(dst, cap, src, strlen(src));
}

bool Text_Format_V(char* dst, size_t cap, const char* fmt, va_list ap) {
    int n = vsnprintf(dst, cap + 1, fmt, ap);
    if (n < 0) {
        dst[0] = '\0';
        return false;
    }
    // vsnprintf returns the length the whole text would have had, so a value above cap means it
    // was cut.
    return static_cast<size_t>(n) <= cap;
}

bool Text_Format(char* dst, size_t cap, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    bool ok = Text_Format_V(dst, cap, fmt, ap);
    va_end(ap);
    return ok;
}

bool Text_Append_Format(char* dst, size_t cap, const char* fmt, ...) {
    size_t len = strnlen(dst, cap);
    va_list ap;
    va_start(ap, fmt);
    bool ok = Text_Format_V(dst + len, cap - len, fmt, ap);
    va_end(ap);
    return ok;
}
