#pragma once
// The display dialog: terminal display texts to the POS's cashier display,
// with the terminal's ACK at the moment dev_res_ack chooses.
#include <cstddef>

// Kind L. The Opi_Send result when the request was sent, else 0.
int EvntReqDisplay(const char* data, size_t length);
// The DeviceResponse to a display request. 0.
int DevRes_Display();
// Lays out a display text for disp_lines / disp_length / disp_reduction,
// rewritten in place (cap: the buffer's capacity, terminator included).
void Disp_Text_Format(char* text, size_t cap);
// Appends the text's lines to the summary line being built in Log_Line_Buf.
void Log_Text_Inline(const char* text);
// Writes the text to the log, one log line per text line.
void Log_Text_Lines(const char* text);

// Back to the start-up state (tests).
void Display_Reset();
