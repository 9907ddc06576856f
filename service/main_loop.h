#pragma once
// One pass of the program's only loop: the daily log-restart time, the log
// check, the automatic restart, the terminal port's upkeep, the timer table,
// a frame that waited while the link was busy, then one wait of up to a
// second and the handling of one ready channel, or the idle work.

// One pass. Always non-zero (the legacy console repeats while it is).
int Main_Loop_Step();

// Under systemd the restart ends the process and the unit's Restart=always
// starts it again; otherwise a fresh process is started. Set by the service
// host; the rest of the main loop's state is its own (tests reach it through
// service/main_loop_test_seam.h).
extern bool Restart_By_Exit;

// Back to the start-up state (tests).
void Main_Loop_Reset();
