#pragma once
// The texts of the terminal's menu keys as the POS sees them. The menu dialog
// turns a key code into its text when it asks the POS, and a text that the POS
// answers back into its key code. The configuration loader replaces the texts
// of Enter, Cancel, No and Yes with the bt_ settings.
#include <cstddef>

#include "platform/text.h"

struct Key_Text {
    Text<20> KeyCode;
    Text<20> KeyText;
};

// Twelve key rows ("0D", "1B", "30" to "39") and an end row whose KeyCode is
// empty.
inline constexpr size_t Key_Text_Rows = 12;
extern Key_Text Key_Text_Table[Key_Text_Rows + 1];

// Rows of the four keys that have settings, in the order bt_enter, bt_cancel,
// bt_no, bt_yes.
inline constexpr size_t Key_Row_Enter = 0;
inline constexpr size_t Key_Row_Cancel = 1;
inline constexpr size_t Key_Row_No = 2;
inline constexpr size_t Key_Row_Yes = 3;

// Puts the built-in texts back ("Enter", "Cancel", "No", "Yes", "2" to "9").
void Key_Text_Reset();
