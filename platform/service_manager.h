#pragma once
// What the service host needs of the system: state reports to systemd, the
// service manager's command run with an argument vector (never through a
// shell), a fresh process of the program itself, and the console.
#include <cstddef>

#include "platform/errors.h"
#include "platform/text.h"

// Sends a state report ("READY=1", "STOPPING=1", "STATUS=...") to systemd.
// 1 sent, 0 not run by systemd (no NOTIFY_SOCKET), -1 failed.
int Plat_Notify(const char* state);
// True when a supervisor started the process: NOTIFY_SOCKET is set or
// standard input is not a terminal.
bool Plat_Supervised();

// The result of running a command.
struct Plat_Run_Result {
    int spawn_error;  // 0, or the errno of a start that failed (ENOENT: no such program)
    int exit_code;    // the command's exit code; -1 when it did not end normally
};
// Runs argv[0] (searched in PATH) with the argument vector and waits for it.
// With out given, its standard output and error are captured into out (cut
// at cap - 1 bytes, NUL-terminated); otherwise they go where ours go.
Plat_Run_Result Plat_Run(const char* const argv[], char* out, size_t cap);

// The program's full path as it was at start (Plat_Module_Path, read from
// the system once, at the program's entry): a new build renamed over the
// file since is the one at that path. False when unknown.
bool Plat_Own_Path(Path_Text& out);
// Starts a fresh process of the executable at path with argv {path} and our
// environment; it is not waited for. 0 when it was created, else the system
// error number.
int Plat_Spawn_Self(const char* path);
// Ends the process at once with the code (after flushing every output stream).
[[noreturn]] void Plat_Exit_Now(int code);

// Waits for one character from standard input (or its end).
void Plat_Read_Key();
// The value of an environment variable, nullptr when not set.
const char* Plat_Env(const char* name);
// The character classification of the user's locale (the legacy console).
void Plat_Locale_Ctype_Default();
