#pragma once
// The legacy program's texts of terminal result codes, for its log.

// The text of a result code; never empty.
const char* Result_Code_Text(int code);
// Writes the text between two dashed lines to the log and flushes the log.
void Log_Framed_Text(const char* text);
