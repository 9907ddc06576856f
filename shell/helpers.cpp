/*
 * Turns raw bytes into readable log lines, pauses the program and tidies or checks short texts.
 * Dump_Frame picks the hex and text dumps by the bits of Eft_Log_Level, and each dump builds its
 * lines in a stack buffer that goes to Log_Write before it is full. The text editing functions
 * work in the caller's buffer, with Center_Text relying on Trim for the starting length.
 */
#include "shell/helpers.h"

#include <cstring>

#include "legacy/variant.h"
#include "platform/clock.h"
#include "shell/log.h"
#include "shell/settings.h"

namespace {

// "%.2hhX " of one byte into out; its length.
size_t Hex_Pair(unsigned char b, char* out) {
    static const char digits[] = "0123456789ABCDEF";
    out[0] = digits[b >> 4];
    out[1] = digits[b & 0x0F];
    out[2] = ' ';
    return 3;
}

}  // namespace

// Bit 2 of the level gives hex and bit 1 gives text, so level 3 logs both, hex first. The legacy
// branch also tests for a level above 0, because a negative number such as -1 has both bits set.
void Dump_Frame(const unsigned char* bytes, size_t count) {
    if constexpr (Is_Legacy) {
        if (Eft_Log_Level > 0 && (Eft_Log_Level & 2)) Dump_Hex(bytes, count);
        if (Eft_Log_Level > 0 && (Eft_Log_Level & 1)) Dump_Text(bytes, count);
        fflush(Log_Stream);
        if (Eft_Log_Level > 0 && (Eft_Log_Level & 2)) Delay(250, "Dump");
    } else {
        if (Eft_Log_Level & 2) Dump_Hex(bytes, count);
        if (Eft_Log_Level & 1) Dump_Text(bytes, count);
    }
}

void Dump_Hex(const unsigned char* bytes, size_t count) {
    if constexpr (Is_Legacy) {
        if (!(Eft_Log_Level > 0 && (Eft_Log_Level & 2))) return;
    }
    // Each dump line goes out whole, through the log's one writer.
    char line[1 + 3 * 30 + 2];
    size_t k = 0;
    line[k++] = ' ';
    for (size_t i = 0; i < count; ++i) {
        k += Hex_Pair(bytes[i], line + k);
        if ((i + 1) % 30 == 0) {
            line[k++] = '\n';
            Log_Write(line, k);
            k = 0;
            line[k++] = ' ';
        }
    }
    if (count % 30 != 0) line[k++] = '\n';
    Log_Write(line, k);
    Log_Flush();
}

void Dump_Text(const unsigned char* bytes, size_t count) {
    char line[1 + 89 + 2];
    size_t k = 0;
    line[k++] = ' ';
    for (size_t i = 0; i < count; ++i) {
        unsigned char c = bytes[i];
        // These control bytes get marks of their own and the others below 0x20 become '_', so a
        // newline in the data cannot break the log line.
        switch (c) {
            case 0x02: c = 0xAB; break;
            case 0x03: c = 0xBB; break;
            case 0x1B: c = '|'; break;
            case 0x1C: c = '.'; break;
            case 0x1D: c = '~'; break;
            default:
                if (c < 0x20) c = '_';
        }
        line[k++] = static_cast<char>(c);
        if ((i + 1) % 89 == 0) {
            line[k++] = '\n';
            Log_Write(line, k);
            k = 0;
            line[k++] = ' ';
        }
    }
    line[k++] = '\n';
    Log_Write(line, k);
    Log_Flush();
}

void Dump_Hex_Columns(const unsigned char* bytes, size_t count, size_t per_line) {
    char line[3 * 64 + 1];
    size_t k = 0;
    size_t on_line = 0;
    for (size_t i = 0; i < count; ++i) {
        // A line longer than the buffer goes out in pieces: hex pairs hold
        // no run of digits that a piece's end could cut.
        if (k + 4 > sizeof line) {
            Log_Write(line, k);
            k = 0;
        }
        // The newline waits until another byte follows, so a count that exactly fills the last
        // line ends with one newline, not two. With per_line 0 the bytes stay on one line.
        if (per_line > 0 && on_line == per_line) {
            line[k++] = '\n';
            on_line = 0;
        }
        k += Hex_Pair(bytes[i], line + k);
        ++on_line;
    }
    if (k + 1 > sizeof line) {
        Log_Write(line, k);
        k = 0;
    }
    line[k++] = '\n';
    Log_Write(line, k);
    Log_Flush();
}

void Delay(int ms, const char* label) {
    if (ms <= 0) return;
    if constexpr (Is_Legacy) {
        if (log_delay)
            Log_Printf("%s -- %s %s (%d ms)\n", Time_Stamp(), "SYS",
                       (label && label[0]) ? label : "Delay", ms);
    }
    Plat_Sleep_Ms(ms);
}

// Skips only spaces and newlines at the front but cuts every byte up to 0x20 at the end, so a
// leading tab stays.
size_t Trim(char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\n') ++p;
    if (*p == '\0') {
        text[0] = '\0';
        return 0;
    }
    size_t n = strlen(p);
    memmove(text, p, n + 1);
    // Bytes compare as unsigned so that letters above 0x7F stay.
    while (n > 1 && static_cast<unsigned char>(text[n - 1]) <= 0x20) --n;
    text[n] = '\0';
    return n;
}

size_t Center_Text(char* text, size_t cap, int width) {
    size_t n = Trim(text);
    if (width <= 0) return n;
    size_t w = static_cast<size_t>(width);
    if (w > cap) w = cap;
    if (n < w) {
        size_t diff = w - n;
        // The left side gets the smaller half: "AB" in width 7 has diff 5, so shift is 2 and three
        // spaces follow. A diff of 1 goes wholly to the right.
        if (diff > 1) {
            size_t shift = diff / 2;
            memmove(text + shift, text, n);
            memset(text, ' ', shift);
            n += shift;
        }
        memset(text + n, ' ', w - n);
        n = w;
    }
    if (n > w) n = w;
    text[n] = '\0';
    return n;
}

void Strip_Print_Controls(char* text) {
    // The write position never passes the read position, so the text can shrink in place.
    char* out = text;
    for (const char* in = text; *in; ++in) {
        unsigned char c = static_cast<unsigned char>(*in);
        if (c == 0x0F || c == 0x14 || c == 0xB6) continue;
        *out++ = *in;
    }
    *out = '\0';
}

// Only the first run of digits counts and what follows is ignored: "1234567890x" passes, "12345
// 67890" does not.
bool Is_Long_Number(const char* text) {
    while (*text == ' ') ++text;
    int digits = 0;
    while (*text >= '0' && *text <= '9') {
        ++digits;
        ++text;
    }
    return digits >= 10;
}

Com_Port_Name Com_Port_Name_Of(const char* name) {
    const Com_Port_Name none{false, 0};
    if (name == nullptr) return none;
    // A path is accepted with number 0, but "/" alone or a trailing slash is refused.
    if (name[0] == '/') {
        const size_t length = strlen(name);
        return length > 1 && name[length - 1] != '/' ? Com_Port_Name{true, 0} : none;
    }
    const char* com = strstr(name, "COM");
    if (com == nullptr || com[3] < '0' || com[3] > '9') return none;
    long number = 0;
    for (const char* p = com + 3; *p >= '0' && *p <= '9'; ++p) {
        number = number * 10 + (*p - '0');
        // Stopping above 99999 keeps a long run of digits from overflowing number.
        if (number > 99999) return none;
    }
    return number < 1 ? none : Com_Port_Name{true, number};
}
