#pragma once
// The legacy program's single-byte converters between Windows-1250, code page
// 852 and ISO-8859-2, and its single-line XML escaper. Each takes the
// output's capacity (terminator included) and never writes past it; a
// character the target code page lacks is dropped.
#include <cstddef>

// Converts a Windows-1250 text to code page 852. The length written, or -1
// when the output is too small (out then holds an empty text).
long Cp1250_To_Cp852(const char* src, char* out, size_t cap);
// Converts a Windows-1250 text to ISO-8859-2. As above.
long Cp1250_To_Latin2(const char* src, char* out, size_t cap);
// Converts an ISO-8859-2 text to Windows-1250 in place.
void Latin2_To_Cp1250(char* text);
// Escapes one line of src (up to its first line end) with the five XML
// entities. The length written, or -1 when the escaped line would not fit
// (never cut mid-entity; out then holds an empty text).
long Xml_Escape_Line(const char* src, char* out, size_t cap);
