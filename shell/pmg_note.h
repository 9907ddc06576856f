#pragma once
// The note for the payment gateway: start-up, configuration, event and timing
// notes collected while the program runs, sent to the terminal in field l.
// Runtime state, not a setting: each configuration load with pmg_msg on
// starts it afresh.
#include <cstddef>

#include "platform/text.h"

inline constexpr size_t Pmg_Note_Capacity = 8400;
extern Text<Pmg_Note_Capacity> Pmg_Note;

// Adds a name to Pmg_Note unless it already occurs there; a name that would
// not fit is dropped.
void Pmg_Note_Add(const char* name);
