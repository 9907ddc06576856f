#pragma once
// The legacy program's timer trace and serial line monitor.
#include <cstdint>

// Writes the trace line of one timer under its switch; non-zero while the
// timer runs. seconds: the timeout shown, or -1 for none.
int Log_Timer_State(const char* tag, const char* label, int64_t timer, bool trace, int seconds);
// Logs changes of the serial port's modem lines (CTS, DSR, RING, DCD).
void Com_Line_Monitor(int channel);

// Back to the start-up state (tests).
void Timer_Trace_Reset();
