#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

volatile sig_atomic_t Stop_Flag = 0;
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

void On_Stop_Signal(int) {
    int saved = errno;
    Plat_Stop_Request();
    errno = saved;
}

}  // namespace

bool Plat_Stop_Signals_Install() {
    bool ok = Make_Pipe();
    struct sigaction sa {};
    sa.sa_handler = On_Stop_Signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ok = sigaction(SIGTERM, &sa, nullptr) == 0 && ok;
    ok = sigaction(SIGINT, &sa, nullptr) == 0 && ok;
    return ok;
}

bool Plat_Stop_Requested() { return Stop_Flag != 0; }

void Plat_Stop_Request() {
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
    Wakeable = false;
    if (Wake_Pipe[0] >= 0) {
        char buf[64];
        while (read(Wake_Pipe[0], buf, sizeof buf) > 0) {
        }
    }
}
