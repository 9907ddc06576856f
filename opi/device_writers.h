#pragma once
// The DeviceRequest documents the device dialogs send on the POS device
// channel: event, input in progress, display, private data, menu and print.
// Each writer takes its texts (lines separated by newlines, in the terminal's
// code page) and the composition record Opi_Device_Request that the calling
// dialog has filled, and writes one whole document into the caller's buffer
// (size bytes, the terminator included; Opi_Out_Size by default).
//
// Each returns the length written, or -1 when the document does not fit: the
// buffer is then empty and the case logged, never a cut document. Lines are
// processed in work slots of 107 characters (display and menu) or 499
// (print); a longer line is cut at its slot and a centring or shift width
// beyond the slot is held to it, each logged once per document.
#include <cstddef>

#include "opi/writers.h"

// Receipt type bits of a print.
inline constexpr int Receipt_Customer = 0x01;
inline constexpr int Receipt_System = 0x02;
inline constexpr int Receipt_Signature = 0x04;
inline constexpr int Receipt_Part = 0x08;
inline constexpr int Receipt_Error = 0x10;

inline constexpr size_t Display_Line_Slot = 107;
inline constexpr size_t Print_Line_Slot = 499;

int DevReq_Write_Event(char* out, const char* event_type, size_t size = Opi_Out_Size);
int DevReq_Write_Input_In_Progress(char* out, size_t size = Opi_Out_Size);
int DevReq_Write_Display(const char* text, char* out, size_t size = Opi_Out_Size);
int DevReq_Write_Private_Data(char* out, size_t size = Opi_Out_Size);
// items: the item texts, ended by an empty text (or a null pointer). With
// disp_log the processed menu lines, each followed by a newline, replace the
// text (capacity text_cap bytes, terminator excluded) for the caller's log.
int DevReq_Write_Menu(char* text, size_t text_cap, const char* const* items, char* out,
                      size_t size = Opi_Out_Size);
int DevReq_Write_Print(const char* text, char* out, int receipt_type, size_t size = Opi_Out_Size);
