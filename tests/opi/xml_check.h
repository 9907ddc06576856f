#pragma once
// Test helpers for written XML: the well-formedness check with expat and the
// indentation texts of each xml_delim value.
#include <string>

// Empty when the document parses with expat as well-formed UTF-8 XML; else
// expat's error with its line.
std::string Xml_Parse_Error(const std::string& doc);

// Sets xml_delim and the indentation texts the configuration loader derives
// from it.
void Use_Xml_Delim(int value);


// Checks a written document: a length of -1 fails the test; otherwise the
// buffer must hold exactly that many bytes and parse.
#define EXPECT_WELL_FORMED(buf, len)                                  \
    do {                                                              \
        EXPECT_GE((len), 0);                                          \
        EXPECT_EQ(strlen(buf), static_cast<size_t>(len));             \
        EXPECT_EQ(Xml_Parse_Error(buf), "") << (buf);                 \
    } while (0)
