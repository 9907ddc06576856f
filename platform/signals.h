#pragma once
// The stop request of the service: SIGTERM, SIGINT and SIGHUP set a flag and
// write a byte into a self-pipe. SIGHUP is a stop like the others: a closed
// console or a stray "kill -HUP" must not end the program without its stop.
// While the main loop waits for input, the wait holds the pipe's read end in
// its descriptor set (Plat_Wait_Wakeable), so a stop ends the wait at once
// instead of at its time-out. Every other wait (a frame
// exchange, a connect) is not cut short by a stop.

// Installs the handlers of SIGTERM, SIGINT and SIGHUP and creates the pipe.
// True when all are in place.
bool Plat_Stop_Signals_Install();
// The name of the first signal that asked for the stop ("SIGTERM", "SIGINT",
// "SIGHUP"); empty when none did (no stop, or Plat_Stop_Request).
const char* Plat_Stop_Signal_Name();
// A stop has been asked for (by a signal or by Plat_Stop_Request).
bool Plat_Stop_Requested();
// Asks for the stop as the signal handler does (async-signal-safe).
void Plat_Stop_Request();
// The read end of the pipe, -1 when there is none.
int Plat_Wake_Fd();

// While on, Plat_Poll also waits on the pipe and returns 0 (as on a time-out)
// as soon as a stop has been asked for, and the real sleep ends early too.
void Plat_Wait_Wakeable(bool on);
bool Plat_Wait_Is_Wakeable();

// Back to the start-up state (tests): the flag and the signal cleared, the
// pipe drained, the wait not wakeable. The handlers stay installed.
void Plat_Stop_Reset();
