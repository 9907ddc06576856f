/*
 * Shapes log lines by the switches in Program_Log_Form, so callers make the same calls whichever
 * form is set. Complete lines go out through Log_Printf; heads, channel ends and buffered pieces
 * gather in the shared line buffer until Log_Line_Write. A line in pieces runs Log_Piece_Begin,
 * Log_Piece, Log_Piece_End, with no other use of that buffer in between.
 */
#include "shell/log_form.h"

#include <cstdio>

#include "shell/log.h"

void Log_Head_Add(const char* tag, const char* marker) {
    const Log_Head head = Log_Head_Of(tag, marker);
    Log_Line_Add("%s %s %s", Time_Stamp(), head.first, head.second);
}

void Log_Head_Begin(const char* tag, const char* marker) {
    Log_Line_Begin();
    Log_Head_Add(tag, marker);
}

void Log_Channel_End(int channel) { Log_Line_Add("%s\n", Log_Channel_Note(channel).c_str()); }

Log_Head Log_Head_Of(const char* tag, const char* marker) {
    // With marker_first, "SYS" and "--" come out as "-- SYS".
    if (Program_Log_Form.marker_first) return {marker, tag};
    return {tag, marker};
}

// Channel 3 gives " (3)"; with the switch off the note is empty, so callers append it
// unconditionally.
Text<16> Log_Channel_Note(int channel) {
    Text<16> note;
    if (Program_Log_Form.channel_number) note.format(" (%d)", channel);
    return note;
}

const char* Log_Wording(const char* current, const char* older) {
    return Program_Log_Form.older_wording ? older : current;
}

const char* Log_Pause_Label(const char* label) { return Program_Log_Form.named_pauses ? label : ""; }

const char* Log_Alert_Blank() { return Program_Log_Form.blank_lines_around ? "\n" : ""; }

// Log_Write calls this after each write, so a line printed in pieces is flushed piece by piece.
void Log_Line_Flush() {
    if (Program_Log_Form.flush_each_line) Log_Flush();
}

void Log_Form_Line_V(const char* tag, const char* marker, const char* fmt, va_list ap) {
    // Holds at most 2047 bytes of text; the line end must come from fmt, as none is added here.
    char rest[2048];
    vsnprintf(rest, sizeof rest, fmt, ap);
    const Log_Head head = Log_Head_Of(tag, marker);
    Log_Printf("%s %s %s %s", Time_Stamp(), head.first, head.second, rest);
}

void Log_Form_Line(const char* tag, const char* marker, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Log_Form_Line_V(tag, marker, fmt, ap);
    va_end(ap);
}

void Log_Form_Channel_Line(const char* tag, const char* marker, int channel, const char* fmt, ...) {
    char rest[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(rest, sizeof rest, fmt, ap);
    va_end(ap);
    // Written at once, so a long rest cannot push the note and the line's end
    // out of a second buffer.
    const Log_Head head = Log_Head_Of(tag, marker);
    Log_Printf("%s %s %s %s%s\n", Time_Stamp(), head.first, head.second, rest, Log_Channel_Note(channel).c_str());
}

void Log_Detail_Line(const char* tag, const char* marker, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The short form carries no stamp, tag or marker.
    if (Program_Log_Form.short_details) {
        char rest[2048];
        vsnprintf(rest, sizeof rest, fmt, ap);
        Log_Printf("- %s", rest);
    } else {
        Log_Form_Line_V(tag, marker, fmt, ap);
    }
    va_end(ap);
}

void Log_Piece_Begin() {
    if (!Program_Log_Form.pieces_at_once) Log_Line_Begin();
}

void Log_Piece(const char* fmt, ...) {
    char piece[Path_Capacity + 64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(piece, sizeof piece, fmt, ap);
    va_end(ap);
    if (Program_Log_Form.pieces_at_once)
        Log_Printf("%s", piece);
    else
        Log_Line_Add("%s", piece);
}

void Log_Piece_End() {
    if (Program_Log_Form.pieces_at_once) {
        Log_Printf("\n");
        // Whether Log_Printf flushes depends on flush_each_line, so the finished line is handed on
        // here.
        Log_Flush();
    } else {
        Log_Line_Add("%s\n", "");
        Log_Line_Write();
    }
}
