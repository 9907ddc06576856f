#pragma once
// The forms in which the two programs write the same log line. Where the
// programs differ only in a line's form (the order of tag and marker, the
// channel number at the end, a flush after each line), the code writes the
// line once through these helpers and the program's form is chosen here, once.
// Both records are compiled in every build.
#include "legacy/variant.h"

struct Log_Form {
    bool marker_first;     // "-> EFT" rather than "EFT ->"
    bool channel_number;   // a line about a channel ends with " (n)"
    bool flush_each_line;  // the console program flushes every link line
};

inline constexpr Log_Form Service_Log_Form = {false, true, false};
inline constexpr Log_Form Legacy_Log_Form = {true, false, true};
inline constexpr const Log_Form& Program_Log_Form = Is_Legacy ? Legacy_Log_Form : Service_Log_Form;

// Starts the shared line buffer (Log_Line_Begin) with the time stamp, the tag
// and the marker in the program's order.
void Log_Head_Begin(const char* tag, const char* marker);
// Adds the time stamp, tag and marker in the program's order to a line
// already begun.
void Log_Head_Add(const char* tag, const char* marker);
// Ends a line about a channel: " (n)\n" where the program names the channel,
// else "\n".
void Log_Channel_End(int channel);
