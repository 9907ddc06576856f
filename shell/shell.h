#pragma once
// The reset that puts the shell's state back to program start (tests).
void Shell_Reset();
