// Placeholder until the legacy program's own functions are built.
#include "engine/interrupt_receipt.h"
#include "legacy/last_transaction.h"
#include "legacy/result_texts.h"
#include "legacy/timer_trace.h"
#include "opi/legacy_codepages.h"
// The functions given an output size leave an empty string and return -1, so a caller that ignores
// the failure still reads terminated text. With size 0 they write nothing.
long Cp1250_To_Cp852(const char*, char* out, size_t cap) { if (cap) out[0] = 0; return -1; }
long Cp1250_To_Latin2(const char*, char* out, size_t cap) { if (cap) out[0] = 0; return -1; }
void Latin2_To_Cp1250(char*) {}
long Xml_Escape_Line(const char*, char* out, size_t cap) { if (cap) out[0] = 0; return -1; }
// Keeps the header's rule that the text is never empty.
const char* Result_Code_Text(int) { return "?"; }
void Log_Framed_Text(const char*) {}
int Opi_Write_Last_Transaction(Opi_Message_Record*, char* out, const char*, size_t size) { if (size) out[0] = 0; return -1; }
int GetLastMessage() { return 0; }
// Still tells whether the timer runs: 0 gives 0, 1500 gives 1. No trace line or pause follows.
int Log_Timer_State(const char*, const char*, int64_t timer, bool, int) { return timer != 0; }
void Com_Line_Monitor(int) {}
void Timer_Trace_Reset() {}
int Print_Interrupt_Receipt() { return 0; }
