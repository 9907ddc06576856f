/*
 * Appends pieces of an XML document to a fixed buffer and turns raw bytes into escaped UTF-8 on
 * the way. Xml_Start comes first, then the writing calls in document order, and Xml_Finish last;
 * they share the length and the overflow flag in the Xml_Builder. Once set, the flag stays set
 * until the next Xml_Start, so writers need no check after each call. Values and terminal texts
 * both run through Escape, whose output ends in Xml_Put_N, where the bound is checked; Xml_Printf
 * checks its own.
 */
#include "opi/xml_builder.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "legacy/variant.h"
#include "opi/codepage.h"
#include "shell/settings.h"

// A size of 0 counts as overflowed from the start, so no later call touches out.
void Xml_Start(Xml_Builder* b, char* out, size_t size) {
    b->out = out;
    b->size = size;
    b->length = 0;
    b->overflow = size == 0;
    if (size > 0) out[0] = '\0';
}

// While overflow is false, length stays below size, so the subtraction cannot wrap. With size 10
// and length 4, 5 bytes fit and 6 do not.
void Xml_Put_N(Xml_Builder* b, const char* text, size_t n) {
    if (b->overflow) return;
    // One byte of the buffer always stays for the terminator.
    if (n >= b->size - b->length) {
        b->overflow = true;
        return;
    }
    memcpy(b->out + b->length, text, n);
    b->length += n;
    b->out[b->length] = '\0';
}

void Xml_Put(Xml_Builder* b, const char* text) { Xml_Put_N(b, text, strlen(text)); }

void Xml_Printf(Xml_Builder* b, const char* fmt, ...) {
    if (b->overflow) return;
    const size_t room = b->size - b->length;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(b->out + b->length, room, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, so a result equal to room already means a cut text.
    // Putting the terminator back at the old length hides the part it wrote.
    if (n < 0 || static_cast<size_t>(n) >= room) {
        b->overflow = true;
        b->out[b->length] = '\0';
        return;
    }
    b->length += static_cast<size_t>(n);
}

void Xml_Level(Xml_Builder* b, int level) {
    if (level < 0) level = 0;
    if (level > 3) level = 3;
    // Xml_Indent is indexed directly, hence the clamp: level 5 is written as level 3.
    Xml_Put(b, Xml_Indent[level].c_str());
}

namespace {

enum class Source { Value, Terminal };

// Length of the well-formed UTF-8 sequence at s that encodes a character XML
// allows, or 0 when the bytes there are no such sequence.
size_t Utf8_Char(const unsigned char* s, bool* forbidden) {
    *forbidden = false;
    const unsigned char c = s[0];
    size_t len;
    uint32_t cp;
    uint32_t min;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;  // also stops at the terminator
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // E2 82 AC builds 2, 0x82, then 0x20AC, which is above min 0x800, so 3 is returned. E0 80 80
    // builds 0 and is refused as overlong.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    // The length is still returned, so that Escape skips the whole sequence instead of reading its
    // bytes as code page characters.
    if (cp == 0xFFFE || cp == 0xFFFF) *forbidden = true;
    return len;
}

// One byte of the terminal's code page as UTF-8.
void Put_Code_Page_Byte(Xml_Builder* b, unsigned char c) {
    const char in[2] = {static_cast<char>(c), '\0'};
    char out[8];
    Eft_Text_To_Xml(in, out, sizeof out - 1, false);
    Xml_Put(b, out);
}

void Escape(Xml_Builder* b, const char* text, Source source, bool quotes, bool attribute, bool all_controls) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    while (*s != 0 && !b->overflow) {
        const unsigned char c = *s;
        if (c < 0x80) {
            ++s;
            if (c < 0x20) {
                if (all_controls) continue;
                if (c == '\t' || c == '\n') {
                    if (attribute)
                        Xml_Put(b, c == '\t' ? "&#9;" : "&#10;");
                    else
                        Xml_Put_N(b, reinterpret_cast<const char*>(&c), 1);
                } else if (c == '\r') {
                    Xml_Put(b, "&#13;");
                }
                continue;  // every other control byte is dropped
            }
            switch (c) {
                case '&': Xml_Put(b, "&amp;"); break;
                case '<': Xml_Put(b, "&lt;"); break;
                case '>': Xml_Put(b, "&gt;"); break;
                case '"':
                    if (quotes || attribute)
                        Xml_Put(b, "&quot;");
                    else
                        Xml_Put(b, "\"");
                    break;
                case '\'':
                    if (quotes || attribute)
                        Xml_Put(b, "&apos;");
                    else
                        Xml_Put(b, "'");
                    break;
                default: Xml_Put_N(b, reinterpret_cast<const char*>(&c), 1); break;
            }
            continue;
        }
        if (source == Source::Value) {
            bool forbidden = false;
            const size_t len = Utf8_Char(s, &forbidden);
            if (len > 0) {
                if (!forbidden) Xml_Put_N(b, reinterpret_cast<const char*>(s), len);
                s += len;
                continue;
            }
        }
        // Only one byte is consumed here, so decoding restarts at the next one: in a value, E4
        // followed by 'A' gives one code page character and then a plain A.
        Put_Code_Page_Byte(b, c);
        ++s;
    }
}

}  // namespace

void Xml_Value(Xml_Builder* b, const char* value, bool attribute) {
    Escape(b, value, Source::Value, true, attribute, false);
}

void Xml_Attr(Xml_Builder* b, const char* name, const char* value) {
    Xml_Put(b, " ");
    Xml_Put(b, name);
    Xml_Put(b, "=\"");
    Xml_Value(b, value, true);
    Xml_Put(b, "\"");
}

void Xml_Eft_Text(Xml_Builder* b, const char* text) {
    // The last three arguments are quotes, attribute and all_controls; the legacy branch ignores
    // xml_quot.
    if constexpr (Is_Legacy)
        Escape(b, text, Source::Terminal, true, false, true);
    else
        Escape(b, text, Source::Terminal, xml_quot, false, false);
}

int Xml_Finish(Xml_Builder* b) {
    if (b->overflow) {
        if (b->size > 0) b->out[0] = '\0';
        return -1;
    }
    b->out[b->length] = '\0';
    return static_cast<int>(b->length);
}
