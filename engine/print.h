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

// Back to the start-up state (tests).
void Print_Reset();
