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

// Every display event gets exactly one ACK, whichever comes first: the
// moment dev_res_ack chooses, the DeviceResponse, the expiry of t_OpiT3D or a
// failure. The main loop calls this on the expiry of t_OpiT3D instead of
// acknowledging itself: the display's response is no longer awaited (a late
// one is logged, not forwarded), and when dev_res_ack is not 0 and the open
// display event has not had its ACK yet, the ACK goes out now. The Send_Ack
// result, 0 when no ACK was due.
int Display_Expiry_Ack();
// The display's POS can no longer answer: its response is no longer awaited
// and the ACK goes out now when it is still owed. The Send_Ack result, 0
// when no ACK was due.
int Display_Lost();
// The open display event still waits for its ACK.
bool Display_Ack_Due();
// The display event's terminal connection is gone: no ACK is owed to it any
// more (none goes to the connection that took its place).
void Display_Ack_Drop();

// Back to the start-up state (tests).
void Display_Reset();
