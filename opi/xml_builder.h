#pragma once
// The bounded builder every OPI writer writes through, and the one escaper
// every value goes through.
//
// The builder appends to a caller-given buffer and never writes past it: a
// piece that does not fit marks the document as overflowed and nothing more
// is written. Xml_Finish then empties the buffer and returns -1, so a cut
// document can never be sent by mistake; the caller logs and falls back.
//
// The escaper (Xml_Value, Xml_Eft_Text) makes any byte string safe inside a
// UTF-8 XML document:
//   - '&', '<' and '>' become entities, and so do '"' and '\'' in attribute
//     values (and, in element text, wherever the caller asks for it);
//   - control bytes that XML forbids (below 0x20 but tab, line feed and
//     carriage return) are dropped; tab, line feed and carriage return in an
//     attribute value, and carriage return in element text, are written as
//     character references so that a parser hands them back unchanged;
//   - record values (Xml_Value): a well-formed UTF-8 sequence passes as it
//     is (U+FFFE and U+FFFF, which XML forbids, are dropped); any other byte
//     from 0x80 up is read as a character of the terminal's code page, the
//     only source of such bytes (the result translation stores terminal text
//     unchanged);
//   - terminal texts (Xml_Eft_Text): every byte from 0x80 up is a character
//     of the terminal's code page (Eft_Text_To_Xml).
#include <cstddef>

struct Xml_Builder {
    char* out;
    size_t size;    // bytes of out, the terminator included
    size_t length;  // bytes written, the terminator excluded
    bool overflow;  // a piece did not fit: the document is incomplete
};

// Starts an empty document in out (size bytes, the terminator included).
void Xml_Start(Xml_Builder* b, char* out, size_t size);
// Fixed text of the writer, written as it stands.
void Xml_Put(Xml_Builder* b, const char* text);
void Xml_Put_N(Xml_Builder* b, const char* text, size_t n);
// Fixed formats of the writer (numbers, element names).
void Xml_Printf(Xml_Builder* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The indentation text of a nesting level (0..3), from Xml_Indent.
void Xml_Level(Xml_Builder* b, int level);
// A record value, escaped: in an attribute value (attribute true) or as
// element text.
void Xml_Value(Xml_Builder* b, const char* value, bool attribute);
// ' name="value"' with the value escaped.
void Xml_Attr(Xml_Builder* b, const char* name, const char* value);
// A text in the terminal's code page (display, menu and print lines, the
// JSON of a device request), converted to UTF-8 and escaped as element text:
// quote and apostrophe only with xml_quot (the legacy program escapes all
// five and drops every byte below 0x20).
void Xml_Eft_Text(Xml_Builder* b, const char* text);
// Ends the document: returns its length, or -1 when it did not fit (out then
// holds an empty text).
int Xml_Finish(Xml_Builder* b);
