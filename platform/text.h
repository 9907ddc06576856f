#pragma once
// Fixed-capacity text slots and bounded formatting. Every write into a slot is
// bounded by its capacity; a write that does not fit is cut and reported to
// the caller through the return value, never written past the end.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

// Copies src into dst of capacity cap (bytes, terminator excluded).
// Returns false when src was cut.
bool Text_Copy(char* dst, size_t cap, const char* src);
bool Text_Copy_N(char* dst, size_t cap, const char* src, size_t n);
// Appends src to the terminated text in dst. Returns false when cut.
bool Text_Append(char* dst, size_t cap, const char* src);
bool Text_Append_N(char* dst, size_t cap, const char* src, size_t n);
// printf into dst; returns false when the result was cut.
bool Text_Format(char* dst, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
bool Text_Format_V(char* dst, size_t cap, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));
// printf appended to the terminated text in dst; returns false when cut.
bool Text_Append_Format(char* dst, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// A zero-terminated text of at most N bytes. Assignment cuts at N.
template <size_t N>
struct Text {
    static constexpr size_t Capacity = N;
    char s[N + 1] = {};

    Text() = default;
    Text(const char* v) { Text_Copy(s, N, v ? v : ""); }  // NOLINT: slots take literals
    Text& operator=(const char* v) {
        Text_Copy(s, N, v ? v : "");
        return *this;
    }
    template <size_t M>
    Text& operator=(const Text<M>& o) {
        Text_Copy(s, N, o.s);
        return *this;
    }
    Text(const Text&) = default;
    Text& operator=(const Text&) = default;

    bool set(const char* v) { return Text_Copy(s, N, v ? v : ""); }
    bool set(const char* v, size_t n) { return Text_Copy_N(s, N, v, n); }
    bool append(const char* v) { return Text_Append(s, N, v ? v : ""); }
    bool format(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        bool ok = Text_Format_V(s, N, fmt, ap);
        va_end(ap);
        return ok;
    }
    bool append_format(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        size_t len = strlen(s);
        va_list ap;
        va_start(ap, fmt);
        bool ok = Text_Format_V(s + len, N - len, fmt, ap);
        va_end(ap);
        return ok;
    }
    void clear() { s[0] = '\0'; }
    bool empty() const { return s[0] == '\0'; }
    size_t size() const { return strlen(s); }
    const char* c_str() const { return s; }
    char* data() { return s; }
    bool operator==(const char* v) const { return strcmp(s, v ? v : "") == 0; }
};

// Paths are built whole; a path that would not fit is an error for the caller.
inline constexpr size_t Path_Capacity = 4095;
using Path_Text = Text<Path_Capacity>;
