/*
 * Fills the key table with its built-in texts during static initialization and again on each
 * reset.
 */
#include "shell/key_text.h"

Key_Text Key_Text_Table[Key_Text_Rows + 1];

namespace {
// Must stay below the table: objects of one file are constructed in order, and the reset assigns
// to its rows.
struct Startup_Key_Texts {
    Startup_Key_Texts() { Key_Text_Reset(); }
} Startup_Key_Texts_Instance;
}  // namespace

void Key_Text_Reset() {
    static const char* const builtin[Key_Text_Rows][2] = {
        {"0D", "Enter"}, {"1B", "Cancel"}, {"30", "No"}, {"31", "Yes"}, {"32", "2"}, {"33", "3"},
        {"34", "4"},     {"35", "5"},      {"36", "6"},  {"37", "7"},   {"38", "8"}, {"39", "9"},
    };
    for (size_t i = 0; i < Key_Text_Rows; ++i) {
        Key_Text_Table[i].KeyCode = builtin[i][0];
        Key_Text_Table[i].KeyText = builtin[i][1];
    }
    Key_Text_Table[Key_Text_Rows].KeyCode.clear();
    Key_Text_Table[Key_Text_Rows].KeyText.clear();
}
