#pragma once
// Trace dumps, the pause helper and small text helpers shared by every
// subsystem. They keep no state of their own.
#include <cstddef>

// Trace of one frame by Eft_Log_Level: bit 2 hex dump, bit 1 text dump.
void Dump_Frame(const unsigned char* bytes, size_t count);
// Hex dump, 30 bytes a line, each line led by a blank.
void Dump_Hex(const unsigned char* bytes, size_t count);
// Text dump, 89 characters a line; link control bytes shown as symbols.
void Dump_Text(const unsigned char* bytes, size_t count);
// Hex dump with a chosen line length and no leading blank.
void Dump_Hex_Columns(const unsigned char* bytes, size_t count, size_t per_line);

// Sleeps ms milliseconds; nothing for 0 or less. The label names the pause
// in the legacy program's delay trace.
void Delay(int ms, const char* label);

// Strips leading blanks and line feeds and trailing bytes 0x00..0x20 in place;
// returns the new length.
size_t Trim(char* text);
// Centres the trimmed text in width columns within a buffer of capacity cap
// (bytes, terminator excluded); a longer text is cut at the width. A width of
// 0 or less leaves the trimmed text as it is. Returns the new length.
size_t Center_Text(char* text, size_t cap, int width);
// Removes the print-control bytes 0x0F, 0x14 and 0xB6.
void Strip_Print_Controls(char* text);
// True when the text starts, after blanks, with at least 10 digits.
bool Is_Long_Number(const char* text);

// The serial port a value of eft_port names: a path (one that does not end
// in '/'), or "COMn" somewhere in it with n from 1 to 99999 (the n-th serial
// port of the system). Anything else names no port.
struct Com_Port_Name {
    bool valid;
    long number;  // n of "COMn"; 0 for a path
};
Com_Port_Name Com_Port_Name_Of(const char* name);
