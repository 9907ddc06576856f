#pragma once
// Timing probes of a transaction, in milliseconds since program start
// (0 = not set), logged as one summary line and sent to the terminal as the
// "TIME " note under pmg_msg 2.
#include <cstdint>

struct Timing_Interval {
    int64_t Start;
    int64_t Stop;
    int64_t Result;
};
struct Timing_Probes_Record {
    int64_t T0_Start;  // T0 accumulates while it runs (scan 3 or more)
    int64_t T0_Total;
    Timing_Interval T[6];  // T[1] .. T[5]; T[0] unused
};
extern Timing_Probes_Record Timing_Probes;

// A new POS main connection (scan not 0): every probe zeroed, T0 switched on
// with scan 3 or more, T3 started; logs "Time: T3=ON" under log_scan/scan 2.
void Timing_Reset();
// T0 on (device request sent, new connection) or off (request accepted,
// device response received). Callers call it only with scan 3 or more.
void Timing_T0_Switch(bool on);
// A terminal display or menu event: its EventType and text drive T1, T2, T4
// and T5 (events 5, 6, 2, 7, 8).
void Timing_Event_Probe(const char* event_type, const char* text);
// The first TRN_REQ sent on the connection starts T4.
void Timing_T4_Start();
// A device Event request or a customer-recognition event stops T5.
void Timing_T5_Stop();
// The summary line at the end of a transaction (scan not 0).
void Timing_Summary();
// Back to the start-up state (tests): every probe zeroed, nothing logged.
void Probes_Reset();
