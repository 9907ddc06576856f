#pragma once
// The stop request of the service: SIGTERM and SIGINT set a flag and write a
// byte into a self-pipe. While the main loop waits for input, the wait holds
// the pipe's read end in its descriptor set (Plat_Wait_Wakeable), so a stop
// ends the wait at once instead of at its time-out. Every other wait (a frame
// exchange, a connect) is not cut short by a stop.

// Installs the handlers of SIGTERM and SIGINT and creates the pipe. True when
// both are in place.
bool Plat_Stop_Signals_Install();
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

// Back to the start-up state (tests): the flag cleared, the pipe drained,
// the wait not wakeable. The handlers stay installed.
void Plat_Stop_Reset();
