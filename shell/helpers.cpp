#include "shell/helpers.h"

#include <cstring>

#include "legacy/variant.h"
#include "platform/clock.h"
#include "shell/log.h"
#include "shell/settings.h"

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
    FILE* out = Log_Stream;
    fputc(' ', out);
    for (size_t i = 0; i < count; ++i) {
        fprintf(out, "%.2hhX ", bytes[i]);
        if ((i + 1) % 30 == 0) fputs("\n ", out);
    }
    if (count % 30 != 0) fputc('\n', out);
    fflush(out);
}

void Dump_Text(const unsigned char* bytes, size_t count) {
    FILE* out = Log_Stream;
    fputc(' ', out);
    for (size_t i = 0; i < count; ++i) {
        unsigned char c = bytes[i];
        switch (c) {
            case 0x02: c = 0xAB; break;
            case 0x03: c = 0xBB; break;
            case 0x1B: c = '|'; break;
            case 0x1C: c = '.'; break;
            case 0x1D: c = '~'; break;
            default:
                if (c < 0x20) c = '_';
        }
        fputc(c, out);
        if ((i + 1) % 89 == 0) fputs("\n ", out);
    }
    fputc('\n', out);
    fflush(out);
}

void Dump_Hex_Columns(const unsigned char* bytes, size_t count, size_t per_line) {
    FILE* out = Log_Stream;
    size_t on_line = 0;
    for (size_t i = 0; i < count; ++i) {
        if (per_line > 0 && on_line == per_line) {
            fputc('\n', out);
            on_line = 0;
        }
        fprintf(out, "%.2hhX ", bytes[i]);
        ++on_line;
    }
    fputc('\n', out);
    fflush(out);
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
    char* out = text;
    for (const char* in = text; *in; ++in) {
        unsigned char c = static_cast<unsigned char>(*in);
        if (c == 0x0F || c == 0x14 || c == 0xB6) continue;
        *out++ = *in;
    }
    *out = '\0';
}

bool Is_Long_Number(const char* text) {
    while (*text == ' ') ++text;
    int digits = 0;
    while (*text >= '0' && *text <= '9') {
        ++digits;
        ++text;
    }
    return digits >= 10;
}

