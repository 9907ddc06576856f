#pragma once
// Conversion between the terminal's single-byte code page (Windows-1250, or
// Windows-1252 when eft_codepage is 2) and the UTF-8 of OPI XML.
//
// Terminal to XML (Eft_Text_To_Xml): bytes below 0x80 are copied, bytes from
// 0x80 become their UTF-8 characters. With the escape flag '&', '<' and '>'
// become entities, and with xml_quot also '"' and '\''. Control bytes that
// XML forbids (all below 0x20 but tab, line feed and carriage return) are
// dropped. Windows-1250's unassigned bytes become U+FFFD, 0xE5 becomes U+00E5
// and 0xFF a space; Windows-1252's unassigned bytes become a space.
//
// XML to terminal (Xml_To_Eft_Text): characters the code page lacks are
// dropped, and so are the control bytes XML forbids. The POS writes the
// terminal's printer controls as C1 characters: U+0080 and U+0081 become
// 0x0F, U+0082 0x11, U+0083 0x14, U+0090 0x10, U+0091 0x12, U+0098 0x16, the
// other C1 characters are dropped. With the unescape flag the five
// predefined entities are resolved (nothing else is). Text that came out of
// the OPI parser is already unescaped: convert it with the flag OFF, or a
// POS text "&amp;lt;" would become '<'.
//
// Outputs are bounded: cap counts bytes without the terminator; a character
// or entity that does not fit ends the output (result false, a cut the
// caller logs). Input and output must not overlap, except that the
// conversions to the terminal's code page may run in place (their output is
// never longer than their input).
//
// The legacy program always converts Windows-1250; its Eft_Text_To_Xml
// escapes all five characters and drops every byte below 0x20, its
// Xml_To_Eft_Text resolves no entities, and its Windows-1250 table lacks
// U+0091.
#include <cstddef>

#include "platform/text.h"

bool Cp1250_To_Utf8_Xml(const char* in, char* out, size_t cap, bool escape);
bool Cp1252_To_Utf8_Xml(const char* in, char* out, size_t cap, bool escape);
bool Utf8_To_Cp1250_Xml(const char* in, char* out, size_t cap, bool unescape);
bool Utf8_To_Cp1252_Xml(const char* in, char* out, size_t cap, bool unescape);

// The pair chosen by eft_codepage.
bool Eft_Text_To_Xml(const char* in, char* out, size_t cap, bool escape);
// The legacy program's terminal-text conversion by its code-page value,
// which is fixed at Legacy_Cp_1250: that one converts Windows-1250 to UTF-8
// with the legacy escaping, Legacy_Cp_852 converts to code page 852 (its
// letters dropped where 852 has none), every other value copies the text.
// False when the result was cut (cap as above).
enum Legacy_Codepage : int { Legacy_Cp_None = 0, Legacy_Cp_1250 = 1, Legacy_Cp_852 = 2 };
inline constexpr int Legacy_Eft_Codepage = Legacy_Cp_1250;
bool Legacy_Eft_Text_Convert(int codepage, const char* in, char* out, size_t cap);
bool Xml_To_Eft_Text(const char* in, char* out, size_t cap, bool unescape);

template <size_t N>
bool Eft_Text_To_Xml(const char* in, Text<N>& out, bool escape) {
    return Eft_Text_To_Xml(in, out.s, N, escape);
}
template <size_t N>
bool Xml_To_Eft_Text(const char* in, Text<N>& out, bool unescape) {
    return Xml_To_Eft_Text(in, out.s, N, unescape);
}

// Replaces the Czech accented letters of Windows-1250 text (and the
// ISO-8859-2 codes of Š Ž š ž Ť ť ś) by plain letters, in place. Returns the
// number of bytes above 0x80 (replaced or not); the legacy program replaces
// exactly the 30 Czech letters and returns the number replaced.
int Strip_Diacritics(char* text);

// 1 when the text is empty or holds only bytes up to 0x20, else 0.
int Is_Blank(const char* text);
