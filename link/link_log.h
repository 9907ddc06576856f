#pragma once
// Log lines of the terminal link. The two programs write the same lines with
// tag and marker in opposite order ("EFT ->" here, "-> EFT" in the legacy
// program, which also flushes every line at once); this one helper keeps a
// single copy of each line.
#include "shell/log.h"

// Writes "stamp tag marker " (in the program's order) and the formatted rest.
void Link_Log(const char* tag, const char* marker, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Begins a line in Log_Line_Buf with "stamp tag marker" (program's order, no
// blank after the marker); the caller adds the rest and ends it with
// Link_Log_End.
void Link_Log_Begin(const char* tag, const char* marker);
void Link_Log_End();
