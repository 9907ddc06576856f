/*
 * Converts text between the terminal's single-byte code pages and the UTF-8 of the XML documents.
 * To_Utf8 and From_Utf8 do the work in one pass each; the exported functions only choose the
 * table, the escaping and the program variant. Both passes write through Out, which stops at the
 * first piece that does not fit, so a false result still leaves a terminated, shortened text.
 * Characters without a counterpart are dropped towards the terminal but replaced towards XML. The
 * last two functions work on terminal bytes alone.
 */
#include "opi/codepage.h"

#include <cstdint>
#include <cstring>

#include "legacy/variant.h"
#include "opi/legacy_codepages.h"
#include "shell/settings.h"

namespace {

// Standard mappings of the bytes 0x80..0xFF; 0 marks an unassigned byte.
constexpr uint16_t Cp1250_Standard[128] = {
    0x20AC, 0x0000, 0x201A, 0x0000, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x0000, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,  // 88
    0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0000, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,  // 98
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,  // A0
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,  // A8
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,  // B8
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,  // C0
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,  // C8
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,  // D0
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,  // D8
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,  // E0
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,  // E8
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,  // F0
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,  // F8
};

// From 0xA0 up each byte maps to the code point of the same value; only the first 32 entries
// differ from that.
constexpr uint16_t Cp1252_Standard[128] = {
    0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x0000, 0x017D, 0x0000,  // 88
    0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0000, 0x017E, 0x0178,  // 98
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,  // A0
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,  // A8
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,  // B8
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,  // C0
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,  // C8
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,  // D0
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,  // D8
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,  // E0
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,  // E8
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,  // F0
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,  // F8
};

// Characters of Windows-1250 that the terminal's table does not carry:
// they are dropped on the way to the terminal.
constexpr uint16_t Cp1250_Dropped[] = {
    0x00C4, 0x00C7, 0x00D7, 0x00E2, 0x00E4, 0x00E7, 0x00EE, 0x00F7, 0x00FC, 0x0102, 0x0103,
    0x0104, 0x0105, 0x0110, 0x0118, 0x0119, 0x013A, 0x013D, 0x0141, 0x0142, 0x015E, 0x015F,
    0x0162, 0x0163, 0x0171, 0x02C7, 0x02D8, 0x02D9, 0x02DB, 0x02DD, 0x201A, 0x2122,
};

// The printer controls the POS writes as C1 characters; -1: dropped.
int Print_Control(uint32_t cp, bool with_0091) {
    // U+0080 and U+0081 share one control byte, so the mapping cannot be reversed.
    switch (cp) {
        case 0x80:
        case 0x81:
            return 0x0F;
        case 0x82:
            return 0x11;
        case 0x83:
            return 0x14;
        case 0x90:
            return 0x10;
        case 0x91:
            return with_0091 ? 0x12 : -1;
        case 0x98:
            return 0x16;
        default:
            return -1;
    }
}

// The byte is the table index plus 0x80: U+0160 stands at index 10 of the Windows-1250 table and
// gives 0x8A.
int Search(const uint16_t (&table)[128], uint32_t cp) {
    for (int i = 0; i < 128; ++i)
        if (table[i] != 0 && table[i] == cp) return 0x80 + i;
    return -1;
}

// The terminal byte of a character (at least U+0080), or -1 to drop it.
int Cp1250_Byte(uint32_t cp) {
    // The whole range U+0080 to U+009F ends here and never reaches the table. U+0091 gives a
    // control byte only outside the legacy program.
    if (cp < 0xA0) return Print_Control(cp, !Is_Legacy);
    // U+00E5 is not in the standard table, where byte 0xE5 stands for U+013A. The terminal uses
    // that byte for U+00E5 instead, U+013A is in the dropped list, and To_Utf8 makes the same
    // exception in the other direction.
    if (cp == 0x00E5) return 0xE5;
    // This has to come before the search: the standard table holds these characters, and Search
    // would return a byte for them.
    for (uint16_t d : Cp1250_Dropped)
        if (d == cp) return -1;
    return Search(Cp1250_Standard, cp);
}

int Cp1252_Byte(uint32_t cp) {
    // Unlike the Windows-1250 path, U+0091 is accepted here in both program variants, and no list
    // of dropped characters applies.
    if (cp < 0xA0) return Print_Control(cp, true);
    return Search(Cp1252_Standard, cp);
}

// Bytes that XML 1.0 does not allow in a document.
bool Xml_Forbidden(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// Bounded output with a cut flag.
struct Out {
    char* p;
    // Text bytes without the terminator: the buffer behind p must hold cap + 1 bytes.
    size_t cap;
    size_t n = 0;
    bool cut = false;
    bool Put(const char* s, size_t len) {
        // A piece goes in whole or not at all, so neither an entity nor a UTF-8 sequence is ever
        // split. Once cut is set, shorter pieces are refused too, which keeps the output an
        // unbroken beginning of the full result. As n never exceeds cap, the subtraction cannot
        // wrap.
        if (cut || len > cap - n) {
            cut = true;
            return false;
        }
        memcpy(p + n, s, len);
        n += len;
        return true;
    }
    bool Put(char c) { return Put(&c, 1); }
    bool Finish() {
        // Runs after a cut as well, so the output is terminated in either case. With a full buffer
        // this writes p[cap].
        p[n] = '\0';
        return !cut;
    }
};

// Covers code points up to U+FFFF, enough for the 16-bit tables. U+20AC becomes E2 82 AC.
size_t Utf8_Encode(uint32_t cp, char* buf) {
    if (cp < 0x80) {
        buf[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
}

// One pass from terminal bytes to UTF-8. all_five: the legacy escaping of
// all five characters with every byte below 0x20 dropped.
bool To_Utf8(const char* in, char* out, size_t cap, bool escape, bool quot, bool all_five, bool cp1252) {
    // The output can outgrow the input (one '&' becomes five bytes), so unlike From_Utf8 this must
    // not run in place.
    Out o{out, cap};
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(in); *s != 0 && !o.cut; ++s) {
        const unsigned char c = *s;
        if (c < 0x80) {
            // With all_five, tabs and line ends are dropped too; otherwise these three survive and
            // only what XML forbids is skipped.
            if (all_five ? c < 0x20 : Xml_Forbidden(c)) continue;
            // all_five turns escaping on by itself, whatever escape and quot say. Without it, the
            // two quote characters are escaped only when quot is set as well.
            if (escape || all_five) {
                const char* entity = nullptr;
                switch (c) {
                    case '&': entity = "&amp;"; break;
                    case '<': entity = "&lt;"; break;
                    case '>': entity = "&gt;"; break;
                    case '"': entity = (quot || all_five) ? "&quot;" : nullptr; break;
                    case '\'': entity = (quot || all_five) ? "&apos;" : nullptr; break;
                    default: break;
                }
                if (entity != nullptr) {
                    o.Put(entity, strlen(entity));
                    continue;
                }
            }
            o.Put(static_cast<char>(c));
            continue;
        }
        uint32_t cp;
        if (cp1252) {
            cp = Cp1252_Standard[c - 0x80];
            // The five unassigned Windows-1252 bytes become blanks, while unassigned Windows-1250
            // bytes become U+FFFD below.
            if (cp == 0) cp = 0x20;
        } else if (c == 0xE5) {
            cp = 0x00E5;
        } else if (c == 0xFF) {
            // The standard meaning of 0xFF, U+02D9, is among the characters the terminal's table
            // lacks, so the byte is shown as a blank.
            cp = 0x20;
        } else {
            cp = Cp1250_Standard[c - 0x80];
            if (cp == 0) cp = 0xFFFD;
        }
        char buf[4];
        o.Put(buf, Utf8_Encode(cp, buf));
    }
    return o.Finish();
}

struct Entity {
    const char* text;
    size_t length;
    char c;
};
// Each length leaves out the NUL. Every text ends in ';', so none is the beginning of another and
// at most one can match.
constexpr Entity Entities[] = {
    {"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''},
};

// One pass from UTF-8 to terminal bytes. Reads ahead of the write position
// by at least one byte per character, so it may run in place.
bool From_Utf8(const char* in, char* out, size_t cap, bool unescape, int (*byte_of)(uint32_t)) {
    Out o{out, cap};
    const unsigned char* s = reinterpret_cast<const unsigned char*>(in);
    while (*s != 0 && !o.cut) {
        const unsigned char c = *s;
        if (c < 0x80) {
            // Only input bytes are filtered. The printer controls returned by byte_of, such as
            // 0x0F, are also below 0x20 but are written further down without passing this test.
            if (Xml_Forbidden(c)) {
                ++s;
                continue;
            }
            // A decoded character is not read again, so "&amp;lt;" gives the text "&lt;" and not
            // '<'. An '&' that starts none of the five entities, a numeric reference for instance,
            // is copied as it stands.
            if (unescape && c == '&') {
                const Entity* found = nullptr;
                for (const Entity& e : Entities)
                    if (strncmp(reinterpret_cast<const char*>(s), e.text, e.length) == 0) found = &e;
                if (found != nullptr) {
                    o.Put(found->c);
                    s += found->length;
                    continue;
                }
            }
            o.Put(static_cast<char>(c));
            ++s;
            continue;
        }
        size_t len;
        uint32_t cp;
        // The lead ranges are deliberately wide: C0, C1 and F5 to F7 pass here and are refused by
        // the value check after decoding.
        if (c >= 0xC0 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF7) {
            len = 4;
            cp = c & 0x07;
        } else {
            ++s;  // a stray continuation byte or an invalid lead: dropped alone
            continue;
        }
        size_t i = 1;
        for (; i < len; ++i) {
            if ((s[i] & 0xC0) != 0x80) break;  // also stops at the terminator
            cp = (cp << 6) | (s[i] & 0x3F);
        }
        if (i < len) {
            // A broken sequence: the lead byte is dropped and what follows is
            // read afresh (an ASCII byte after it is not swallowed).
            ++s;
            continue;
        }
        // Moves on before the checks, so a refused character is skipped with all its bytes.
        s += len;
        // Overlong forms (of any length), surrogates and values beyond
        // Unicode are dropped: an overlong form must never smuggle in a
        // control byte or a letter the text did not spell.
        static constexpr uint32_t Shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        // The bytes C0 BC decode to 0x3C, '<', which is below the two-byte minimum 0x80 and is
        // dropped. What passes is at least U+0080, as byte_of requires.
        if (cp < Shortest[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) continue;
        const int b = byte_of(cp);
        if (b >= 0) o.Put(static_cast<char>(b));
    }
    return o.Finish();
}

}  // namespace

bool Cp1250_To_Utf8_Xml(const char* in, char* out, size_t cap, bool escape) {
    // The setting xml_quot decides whether quotes are escaped, and has an effect only when escape
    // is true.
    return To_Utf8(in, out, cap, escape, xml_quot, false, false);
}

bool Cp1252_To_Utf8_Xml(const char* in, char* out, size_t cap, bool escape) {
    return To_Utf8(in, out, cap, escape, xml_quot, false, true);
}

bool Utf8_To_Cp1250_Xml(const char* in, char* out, size_t cap, bool unescape) {
    return From_Utf8(in, out, cap, unescape, Cp1250_Byte);
}

bool Utf8_To_Cp1252_Xml(const char* in, char* out, size_t cap, bool unescape) {
    return From_Utf8(in, out, cap, unescape, Cp1252_Byte);
}

bool Eft_Text_To_Xml(const char* in, char* out, size_t cap, bool escape) {
    if constexpr (Is_Legacy) {
        (void)escape;
        // The legacy program ignores escape: its code page alone decides whether the text is
        // escaped.
        return Legacy_Eft_Text_Convert(Legacy_Eft_Codepage, in, out, cap);
    } else {
        // Only the value 2 selects Windows-1252; every other setting falls back to Windows-1250.
        // Xml_To_Eft_Text chooses by the same rule, so both directions agree.
        if (eft_codepage == 2) return Cp1252_To_Utf8_Xml(in, out, cap, escape);
        return Cp1250_To_Utf8_Xml(in, out, cap, escape);
    }
}

bool Legacy_Eft_Text_Convert(int codepage, const char* in, char* out, size_t cap) {
    switch (codepage) {
        case Legacy_Cp_1250: return To_Utf8(in, out, cap, false, false, true, false);
        // The size handed on includes the terminator, hence cap + 1. A negative result is reported
        // as failure.
        case Legacy_Cp_852: return Cp1250_To_Cp852(in, out, cap + 1) >= 0;
        default: return Text_Copy(out, cap, in);
    }
}

bool Xml_To_Eft_Text(const char* in, char* out, size_t cap, bool unescape) {
    if constexpr (Is_Legacy) {
        (void)unescape;
        // The legacy program never decodes entities here, whatever the caller asks for.
        return Utf8_To_Cp1250_Xml(in, out, cap, false);
    } else {
        if (eft_codepage == 2) return Utf8_To_Cp1252_Xml(in, out, cap, unescape);
        return Utf8_To_Cp1250_Xml(in, out, cap, unescape);
    }
}

// Replaces bytes one for one in place, so the length stays the same. The count returned differs by
// variant: the legacy program counts replaced letters, the other one every byte above 0x80,
// replaced or not.
int Strip_Diacritics(char* text) {
    int count = 0;
    for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p != 0; ++p) {
        const unsigned char c = *p;
        char plain = 0;
        if constexpr (Is_Legacy) {
            switch (c) {
                case 0xC1: plain = 'A'; break;
                case 0xE1: plain = 'a'; break;
                case 0xC8: plain = 'C'; break;
                case 0xE8: plain = 'c'; break;
                case 0xCF: plain = 'D'; break;
                case 0xEF: plain = 'd'; break;
                case 0xC9: case 0xCC: plain = 'E'; break;
                case 0xE9: case 0xEC: plain = 'e'; break;
                case 0xCD: plain = 'I'; break;
                case 0xED: plain = 'i'; break;
                case 0xD2: plain = 'N'; break;
                case 0xF2: plain = 'n'; break;
                case 0xD3: plain = 'O'; break;
                case 0xF3: plain = 'o'; break;
                case 0xD8: plain = 'R'; break;
                case 0xF8: plain = 'r'; break;
                case 0x8A: plain = 'S'; break;
                case 0x9A: plain = 's'; break;
                case 0x8D: plain = 'T'; break;
                case 0x9D: plain = 't'; break;
                case 0xDA: case 0xD9: plain = 'U'; break;
                case 0xFA: case 0xF9: plain = 'u'; break;
                case 0xDD: plain = 'Y'; break;
                case 0xFD: plain = 'y'; break;
                case 0x8E: plain = 'Z'; break;
                case 0x9E: plain = 'z'; break;
                default: break;
            }
            if (plain != 0) {
                *p = static_cast<unsigned char>(plain);
                ++count;
            }
        } else {
            if (c <= 0x80) continue;
            ++count;
            switch (c) {
                // Both the Windows-1250 and the ISO 8859-2 positions are accepted where the two
                // differ: S with caron is 0x8A in the first and 0xA9 in the second.
                case 0x8A: case 0xA9: plain = 'S'; break;
                case 0x8E: case 0xAE: plain = 'Z'; break;
                case 0x9A: case 0xB6: case 0xB9: plain = 's'; break;
                case 0x9E: case 0xBE: plain = 'z'; break;
                case 0xAB: plain = 'T'; break;
                case 0xBB: plain = 't'; break;
                case 0xC1: plain = 'A'; break;
                case 0xC8: plain = 'C'; break;
                case 0xC9: case 0xCC: plain = 'E'; break;
                case 0xCD: plain = 'I'; break;
                case 0xCF: plain = 'D'; break;
                case 0xD2: plain = 'N'; break;
                case 0xD3: plain = 'O'; break;
                case 0xD8: plain = 'R'; break;
                case 0xD9: case 0xDA: plain = 'U'; break;
                case 0xDD: plain = 'Y'; break;
                case 0xE1: plain = 'a'; break;
                case 0xE8: plain = 'c'; break;
                case 0xE9: case 0xEC: plain = 'e'; break;
                case 0xED: plain = 'i'; break;
                case 0xEF: plain = 'd'; break;
                case 0xF2: plain = 'n'; break;
                case 0xF3: plain = 'o'; break;
                case 0xF8: plain = 'r'; break;
                case 0xF9: case 0xFA: plain = 'u'; break;
                case 0xFD: plain = 'y'; break;
                default: break;
            }
            // A byte without a plain letter stays in the text, though it has been counted.
            if (plain != 0) *p = static_cast<unsigned char>(plain);
        }
    }
    return count;
}

// Every byte up to 0x20 counts as blank, control bytes included, and an empty text gives 1. Bytes
// from 0x80 up are compared unsigned and so count as visible, even the no-break space 0xA0.
int Is_Blank(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
        if (*p > 0x20) return 0;
    return 1;
}
