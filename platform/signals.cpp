/*
 * Turns stop signals into a flag that can be polled and a byte in a pipe that can wake a wait. The
 * handler records the first signal and then takes the same path as a stop asked for by code. The
 * pipe is created once, on first need, and is kept across a reset.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

volatile sig_atomic_t Stop_Flag = 0;
// The first stop signal's number, 0 while none came.
volatile sig_atomic_t Stop_Signal = 0;

struct Stop_Signal_Row {
    int number;
    const char* name;
};
constexpr Stop_Signal_Row Stop_Signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
int Wake_Pipe[2] = {-1, -1};
bool Wakeable = false;

bool Make_Pipe() {
    if (Wake_Pipe[0] >= 0) return true;
    if (pipe2(Wake_Pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        Wake_Pipe[0] = Wake_Pipe[1] = -1;
        return false;
    }
    return true;
}

void On_Stop_Signal(int number) {
    // write may change errno, and the interrupted code may be about to read its own.
    int saved = errno;
    if (Stop_Signal == 0) Stop_Signal = number;
    Plat_Stop_Request();
    errno = saved;
}

}  // namespace

bool Plat_Stop_Signals_Install() {
    bool ok = Make_Pipe();
    struct sigaction sa {};
    sa.sa_handler = On_Stop_Signal;
    sigemptyset(&sa.sa_mask);
    // One handler at a time, so the first signal's name is the one kept.
    for (const Stop_Signal_Row& row : Stop_Signals) sigaddset(&sa.sa_mask, row.number);
    sa.sa_flags = SA_RESTART;
    // sigaction stands before "&& ok" so that the remaining handlers are still installed after one
    // has failed.
    for (const Stop_Signal_Row& row : Stop_Signals) ok = sigaction(row.number, &sa, nullptr) == 0 && ok;
    return ok;
}

const char* Plat_Stop_Signal_Name() {
    for (const Stop_Signal_Row& row : Stop_Signals)
        if (row.number == Stop_Signal) return row.name;
    return "";
}

bool Plat_Stop_Requested() { return Stop_Flag != 0; }

void Plat_Stop_Request() {
    // The flag is set before the byte is written, so whoever the pipe wakes already sees the stop.
    Stop_Flag = 1;
    if (Wake_Pipe[1] >= 0) {
        char b = 1;
        // A full pipe already wakes the wait; nothing else to do.
        ssize_t r = write(Wake_Pipe[1], &b, 1);
        (void)r;
    }
}

int Plat_Wake_Fd() {
    Make_Pipe();
    return Wake_Pipe[0];
}

void Plat_Wait_Wakeable(bool on) {
    if (on) Make_Pipe();
    Wakeable = on;
}

bool Plat_Wait_Is_Wakeable() { return Wakeable; }

void Plat_Stop_Reset() {
    Stop_Flag = 0;
    Stop_Signal = 0;
    Wakeable = false;
    if (Wake_Pipe[0] >= 0) {
        char buf[64];
        // The read end is non-blocking: once empty, read returns -1 and the loop ends.
        while (read(Wake_Pipe[0], buf, sizeof buf) > 0) {
        }
    }
}
