#pragma once
// The legacy program's timer trace and serial line monitor.
#include <cstdint>

// Writes the trace line of one timer under its switch (trace: log_timeout,
// or log_keepalive for the keep-alive timer) when it started or stopped since
// its previous trace, then pauses 500 ms; non-zero while the timer runs.
// Each timer is known by its tag and label; "POS" timers are traced only
// while the POS side's log is not silenced, the others under the terminal
// side's. seconds: the timeout shown, or -1 for none. Only the legacy
// program traces.
int Log_Timer_State(const char* tag, const char* label, int64_t timer, bool trace, int seconds);
// Logs changes of the serial port's CTS and DSR lines, read through the
// modem status of the port (legacy program only).
void Com_Line_Monitor(int channel);

// Back to the start-up state (tests).
void Timer_Trace_Reset();
