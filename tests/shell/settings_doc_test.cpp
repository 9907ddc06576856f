// docs/settings.md names every key of both programs with its default: this
// test holds it to Settings_Table, so that neither a key nor a default can
// change in one without the other.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "legacy/variant.h"
#include "shell/config.h"
#include "tests/support/test_support.h"

namespace {

struct Doc_Row {
    std::string program;  // "both", "zanther" or "legacy"
    std::string def;      // the Default cell as written
    int line;
};

std::string Trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(' ');
    size_t b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The table rows of the document, by key: "| `key` | program | default | ...".
std::map<std::string, Doc_Row> Read_Doc_Rows(std::set<std::string>& twice) {
    std::map<std::string, Doc_Row> rows;
    std::ifstream in(std::string(ZANTHER_SOURCE_DIR) + "/docs/settings.md");
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        std::stringstream cut(line.substr(1));
        for (std::string cell; std::getline(cut, cell, '|');) cells.push_back(Trimmed(cell));
        if (cells.size() < 5) continue;
        const std::string key = cells[0].substr(1, cells[0].size() - 2);
        if (!rows.emplace(key, Doc_Row{cells[1], cells[2], number}).second) twice.insert(key);
    }
    return rows;
}

// One value of a Default cell: "empty" or a value in backticks.
std::string Cell_Value(const std::string& text) {
    if (text == "empty") return "";
    if (text.size() >= 2 && text.front() == '`' && text.back() == '`') return text.substr(1, text.size() - 2);
    return "<unreadable: " + text + ">";
}

// This program's default from "V" or "V, legacy W".
std::string Default_Here(const Doc_Row& row) {
    const std::string mark = ", legacy ";
    size_t at = row.def.find(mark);
    if (at == std::string::npos) return Cell_Value(row.def);
    return Cell_Value(Is_Legacy ? row.def.substr(at + mark.size()) : row.def.substr(0, at));
}

std::string Value_Of(const Setting_Row& row) {
    char text[300];
    Setting_Value_Text(row, text, sizeof text - 1);
    return text;
}

TEST(Settings_Doc, NamesEveryKeyWithItsProgramsAndDefault) {
    Reset_All();
    std::set<std::string> twice;
    const std::map<std::string, Doc_Row> doc = Read_Doc_Rows(twice);
    ASSERT_FALSE(doc.empty()) << "docs/settings.md not read from " << ZANTHER_SOURCE_DIR;
    EXPECT_TRUE(twice.empty()) << "documented twice: " << *twice.begin();

    // The programs that read each key of the table (a key may have a row per
    // program).
    std::map<std::string, int> variants;
    for (size_t i = 0; i < Settings_Table_Size; ++i) variants[Settings_Table[i].key] |= Settings_Table[i].variant;
    for (const auto& [key, variant] : variants) {
        SCOPED_TRACE(key);
        auto found = doc.find(key);
        if (found == doc.end()) {
            ADD_FAILURE() << "missing from docs/settings.md";
            continue;
        }
        const char* program = variant == FOR_BOTH ? "both" : (variant == FOR_MAIN ? "zanther" : "legacy");
        EXPECT_EQ(found->second.program, program) << "line " << found->second.line;
        const Setting_Row* row = Setting_Find(key.c_str());
        if (row != nullptr) {
            EXPECT_EQ(Default_Here(found->second), Value_Of(*row)) << "line " << found->second.line;
        }
    }
    for (const auto& [key, row] : doc) {
        EXPECT_TRUE(variants.count(key) != 0) << key << " (line " << row.line << ") is no key of the settings table";
    }
}

}  // namespace
