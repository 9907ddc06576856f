#pragma once
// Start-up of the runtime shell shared by both programs, and the reset that
// puts the shell's state back to program start (tests).

// Process set-up and the first log open with the default path. Returns the
// exit code for main when the program cannot go on, or -1 to go on.
int Shell_Start();
void Shell_Reset();
