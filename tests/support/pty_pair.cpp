/*
 * Creates a pseudo-terminal, sets it raw and passes bytes through its master side. A master of -1
 * means that opening failed or that the descriptor was closed or handed over; sending then does
 * nothing and receiving times out empty. The slave is kept only as a path, which Open_Raw_Slave
 * opens anew on each call.
 */
#include "tests/support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

Pty_Pair::Pty_Pair() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return;
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        close(master);
        master = -1;
        return;
    }
    const char* name = ptsname(master);
    if (name == nullptr) {
        close(master);
        master = -1;
        return;
    }
    // ptsname may return a static buffer that a later call overwrites, hence the copy.
    slave = name;
    // Raw on the master side too, so bytes pass unchanged both ways.
    termios t{};
    if (tcgetattr(master, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
    }
}

Pty_Pair::~Pty_Pair() { Close_Master(); }

int Pty_Pair::Open_Raw_Slave() const {
    if (master < 0) return -1;
    int port = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port < 0) return -1;
    termios t{};
    if (tcgetattr(port, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(port, TCSANOW, &t);
    }
    return port;
}

void Pty_Pair::Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(master, bytes.data() + off, bytes.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// max is checked between reads, so the last read may carry the result past it: with max 10, a
// first read of 50 bytes returns all 50.
std::string Pty_Pair::Receive(int timeout_ms, size_t max) {
    std::string out;
    char buf[4096];
    while (out.size() < max) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN)) break;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        timeout_ms = 20;  // collect what follows at once, then stop
    }
    return out;
}

void Pty_Pair::Close_Master() {
    if (master >= 0) close(master);
    master = -1;
}
