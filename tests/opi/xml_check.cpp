/*
 * Checks XML text in one expat pass, and sets the globals xml_delim and Xml_Indent together so
 * they agree.
 */
#include "tests/opi/xml_check.h"

#include <expat.h>

#include "shell/settings.h"


std::string Xml_Parse_Error(const std::string& doc) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    std::string error;
    // The final 1 marks the input complete, so empty or truncated text fails too.
    if (XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_ERROR) {
        error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                std::to_string(XML_GetCurrentLineNumber(parser));
    }
    XML_ParserFree(parser);
    return error;
}

void Use_Xml_Delim(int value) {
    static const char* const styles[5][4] = {
        {"\n", "\n  ", "\n    ", "\n      "},
        {"\n", "\n\t", "\n\t\t", "\n\t\t\t"},
        {"\n", "\n", "\n\t\t", "\n\t\t"},
        {"\n", "\n", "\n\t", "\n\t"},
        {"\n", "\n", "\n", "\n"},
    };
    xml_delim = value;
    // Outside 1 to 5 all four texts are empty; value 2 reads row 1, ending in three tabs.
    for (int i = 0; i < 4; ++i) Xml_Indent[i] = (value >= 1 && value <= 5) ? styles[value - 1][i] : "";
}

