#pragma once
// The log: one stream every line goes to, time stamps, the log file with its
// header, its restart by size or daily time into numbered archives, the error
// file for what the log cannot carry, and directory creation.
#include <cstdint>
#include <cstdio>

#include "platform/text.h"

// Standard output until the log file is open, then the log file (the legacy
// program keeps standard output for every line).
extern FILE* Log_Stream;
extern FILE* Log_File;
extern bool Log_Restart_Request;

// The shared line buffer for lines built from pieces: Log_Line_Begin empties
// it, Log_Line_Add appends (cut at the capacity), Log_Line_Write writes the
// whole line at once.
inline constexpr size_t Log_Line_Capacity = 16384;
extern char Log_Line_Buf[Log_Line_Capacity + 1];
extern size_t Log_Line_Ptr;
void Log_Line_Begin();
void Log_Line_Add(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log_Line_Add_Bytes(const char* bytes, size_t n);
void Log_Line_Write();

// printf to Log_Stream. Every log line goes through here, Log_Write or
// Log_Line_Write, and so through the card masker (shell/card_mask.h): no
// level writes a card number or track data, whatever the text's source. A
// line longer than Log_Line_Capacity is cut, and the cut is logged.
void Log_Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log_Write(const char* bytes, size_t n);
void Log_Flush();

// "%y-%m-%d %H:%M:%S.mmm" and the same without milliseconds. Both return the
// one shared stamp buffer: a line holds at most one stamp.
const char* Time_Stamp();
const char* Time_Stamp_Short();

bool Log_Open();
bool Log_Restart();
void Log_Banner(FILE* stream);
void Log_OS_Version(FILE* stream);

// Where a failure of the log itself is told besides the error file (which
// may sit on the same full disk): standard error, the journal under systemd.
// Tests capture it.
extern FILE* Log_Alert_Stream;

// A failure an operator must see without reading the log (the log's own, a
// port the start cannot take): "stamp - text" to the error file and to
// Log_Alert_Stream.
void Log_Alert(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Appends "stamp - text" to ZANTHER.ERR in the program directory. The text is
// written as data. An entry the file cannot take whole (a full disk, a
// file-size limit) goes whole to Log_Alert_Stream instead, as the log's own
// failures do: these entries are the operator's only record of a payment
// that may stand. True when the entry is in the file.
bool Error_File_Write(const char* text);
bool Error_File_Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Where the entry just written went, for the log line that points to it.
const char* Error_File_Where(bool in_file);

// Creates one directory level; true when the directory exists afterwards or
// there was nothing to create.
bool Create_Dir(const char* path);

// A system line that may come before the log is open (the configuration
// loader's): written at once when the log is open, else after the header of
// the next log file opened.
void Log_Line_When_Open(const char* text);

// At program start: when standard output is a regular file, the lines that
// go to standard output are written whole or not at all, as the log file's
// are, and a failing write is told once on standard error and in the error
// file (a full disk, a file-size limit).
void Log_Stdout_Whole_Lines();
// At program start: when standard error is a regular file (often the one
// standard output goes to), each alert is written to it whole or not at all,
// as the log lines are; never a cut line at a full disk or a file-size limit.
void Log_Alerts_Whole_Lines();

// Closes the log file (program end, self-restart); lines go to stdout again.
void Log_Close();
// Back to the start-up state (tests).
void Log_Reset();
