#pragma once
// The forms in which the two programs write the same log line. Where the
// programs differ only in a line's form (the order of tag and marker, the
// channel number at the end, a flush after each line, a blank line around an
// alert, the older names of frames and pauses, the items of a summary), the
// code writes the line once through these helpers and the program's form is
// chosen here, once. Both records are compiled in every build.
#include <cstdarg>

#include "legacy/variant.h"
#include "platform/text.h"

struct Log_Form {
    bool marker_first;        // "-> EFT" rather than "EFT ->"
    bool channel_number;      // a line about a channel ends with " (n)"
    bool flush_each_line;     // the console program flushes every link line
    bool older_wording;       // the older names: "Ack+Data", "SYST_REQ", "AckDelay", ...
    bool named_pauses;        // a pause is logged under its own label, not as "Delay"
    bool blank_lines_around;  // an alert about the terminal port stands between blank lines
    bool detailed_summaries;  // summary lines name every field: a command's code and
                              // version, the POS summary's GlobalBatch, RequestID, ...
    bool timeout_alerts;      // a timer's time-out is an alert: "ERROR TIMEOUT" between
                              // blank lines, flushed at once
    bool pieces_at_once;      // a line built from pieces is written piece by piece, not
                              // whole through the shared line buffer
    bool short_details;       // a failure's detail stands after "- " on a line of its own,
                              // without time stamp, tag and marker
};

inline constexpr Log_Form Service_Log_Form = {false, true, false, false, true, false, true, false, false, false};
inline constexpr Log_Form Legacy_Log_Form = {true, false, true, true, false, true, false, true, true, true};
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

// Tag and marker in the program's order, for a line written at once (not
// through the shared line buffer, which a caller may be filling).
struct Log_Head {
    const char* first;
    const char* second;
};
Log_Head Log_Head_Of(const char* tag, const char* marker);
// " (n)" where the program names the channel at a line's end, else empty.
Text<16> Log_Channel_Note(int channel);

// Writes "stamp tag marker rest" at once, not through the shared line buffer
// (which a caller may be filling), the tag and marker in the program's order.
void Log_Form_Line_V(const char* tag, const char* marker, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
void Log_Form_Line(const char* tag, const char* marker, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The same for a line about a channel: the rest (`fmt` without the final
// newline) is followed by the channel note and the newline.
void Log_Form_Channel_Line(const char* tag, const char* marker, int channel, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// A failure's detail: "- rest" where the program writes details short, else
// the full line as Log_Form_Line writes it.
void Log_Detail_Line(const char* tag, const char* marker, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// A line built from pieces where the program may write each piece as it
// comes: Log_Piece_Begin starts the shared line buffer where the line is
// written whole, Log_Piece adds a piece (or writes it at once), Log_Piece_End
// adds the newline and writes the line (or flushes the pieces written).
void Log_Piece_Begin();
void Log_Piece(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log_Piece_End();

// The name the program logs: `current`, or `older` where the program keeps
// the older wording.
const char* Log_Wording(const char* current, const char* older);
// The label a pause is logged under: `label`, or empty (logged as "Delay")
// where the program does not name pauses.
const char* Log_Pause_Label(const char* label);
// "\n" where the program sets an alert between blank lines, else "".
const char* Log_Alert_Blank();
// Flushes the log where the program flushes each line.
void Log_Line_Flush();
