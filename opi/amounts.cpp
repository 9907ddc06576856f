#include "opi/amounts.h"

#include <cstring>

#include "platform/clock.h"

namespace {

bool Is_Digit(char c) { return c >= '0' && c <= '9'; }
bool Is_Blank_Char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int32_t Clamp(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

int32_t Amount_To_Minor(const char* text) {
    if (text == nullptr || text[0] == '\0') return 0;
    // The text read is the part before the separator followed by the two
    // characters after it ('0' for each that is missing); without a
    // separator, the whole text followed by "00". It is read through At()
    // rather than copied, so a text of any length is read the same way.
    const size_t len = strlen(text);
    const char* sep = strchr(text, '.');
    if (sep == nullptr) sep = strchr(text, ',');
    const size_t head = sep != nullptr ? static_cast<size_t>(sep - text) : len;
    char tail[3] = {'0', '0', '\0'};
    if (sep != nullptr) {
        if (sep[1] != '\0') {
            tail[0] = sep[1];
            if (sep[2] != '\0') tail[1] = sep[2];
        }
    }
    auto at = [&](size_t i) -> char { return i < head ? text[i] : (i < head + 2 ? tail[i - head] : '\0'); };

    size_t i = 0;
    while (Is_Blank_Char(at(i))) ++i;
    bool negative = false;
    if (at(i) == '+' || at(i) == '-') negative = at(i++) == '-';
    int64_t value = 0;
    bool saturated = false;
    while (Is_Digit(at(i))) {
        if (!saturated) {
            value = value * 10 + (at(i) - '0');
            if (value > static_cast<int64_t>(INT32_MAX) + 1) saturated = true;
        }
        ++i;
    }
    return Clamp(negative ? -value : value);
}

bool Amount_Parse(const char* text, int32_t& minor) {
    if (text == nullptr) return false;
    const char* p = text;
    while (Is_Blank_Char(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!Is_Digit(*p)) return false;
    int64_t value = 0;
    while (Is_Digit(*p)) {
        value = value * 10 + (*p++ - '0');
        if (value > static_cast<int64_t>(INT32_MAX) + 1) return false;
    }
    int64_t cents = 0;
    if (*p == '.' || *p == ',') {
        ++p;
        if (!Is_Digit(*p)) return false;
        int decimals = 0;
        while (Is_Digit(*p)) {
            if (decimals < 2)
                cents = cents * 10 + (*p - '0');
            else if (*p != '0')
                return false;  // a fraction of a hundredth
            ++decimals;
            ++p;
        }
        if (decimals == 1) cents *= 10;
    }
    while (Is_Blank_Char(*p)) ++p;
    if (*p != '\0') return false;
    int64_t total = value * 100 + cents;
    if (negative) total = -total;
    if (total > INT32_MAX || total < INT32_MIN) return false;
    minor = static_cast<int32_t>(total);
    return true;
}

const char* Minor_To_Amount(int32_t value, char* out, size_t cap) {
    // Whole arithmetic on the magnitude, which fits 64 bits for every value
    // (-2147483648 too).
    const int64_t v = value;
    const uint64_t magnitude = static_cast<uint64_t>(v < 0 ? -v : v);
    Text_Format(out, cap, "%s%llu.%02llu", v < 0 ? "-" : "", static_cast<unsigned long long>(magnitude / 100),
                static_cast<unsigned long long>(magnitude % 100));
    return out;
}

size_t Format_Iso_Time(int64_t time, char* out, size_t cap) {
    Local_Time t{};
    if (!Plat_Local_Time_Of(time, &t)) {
        if (cap > 0) out[0] = '\0';
        return 0;
    }
    Text_Format(out, cap, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return strlen(out);
}
