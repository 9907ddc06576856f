#pragma once
// The print dialog: receipts and service prints to the POS's printer or to
// files.
#include <cstddef>

// Kind T. The send result when the request went to the POS (the answer comes
// later), else the result of the file writing or 0, the terminal answered.
int PrintReq(const char* data, size_t length);
// Sends EVENT_RES T with 0 (done) or -1 (failed); the MsgSend result, 0
// without sending when Eft_Link is closed or no print is pending.
int PrintRes(int code);
// The DeviceResponse to a print request; the PrintRes result.
int DevRes_Print();
// Finds "name" in a JSON text and writes its value; false when absent or
// without a value.
bool Json_Value(const char* json, const char* name, char* out, size_t cap);

// ---- The rules of a print, each on its own (pure) ----

// The largest print DeviceRequest: one OPI frame of XML. A receipt whose
// request does not fit is answered -1, never sent cut.
inline constexpr size_t Print_Xml_Max = 16384;

// A declined receipt: the error flag, or one of the declined texts.
bool Receipt_Declined(const char* text, int receipt_flags);
// An end-of-day or subtotal print, by its text.
bool Receipt_End_Of_Day(const char* text);
// The PrintType of the extension element under print_opi_recode.
int Print_Type_Number(int receipt_flags, bool declined, int opi_recode);
// Where a receipt goes besides the POS: into a receipt file
// (REDIRECT_PRINT2FILE) / an end-of-day file (print_file_eod), by the POS
// main connection's state.
bool Print_File_Rule(bool pos_main_open);
bool Print_Eod_Rule(bool pos_main_open);

// Back to the start-up state (tests).
void Print_Reset();
