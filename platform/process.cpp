#include "platform/process.h"

#include <sys/random.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

void Plat_Process_Init() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
    // A write past the file-size limit then fails with EFBIG, which every
    // file writer handles as a full disk.
    sigaction(SIGXFSZ, &sa, nullptr);
}

uint64_t Plat_Process_Salt() {
    static uint64_t salt = 0;
    if (salt != 0) return salt;
    uint64_t drawn = 0;
    if (getrandom(&drawn, sizeof drawn, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof drawn)) {
        // No entropy to be had this early: the clock and the process id
        // still differ from run to run.
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        drawn = (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
                (static_cast<uint64_t>(getpid()) << 16);
        drawn *= 0x9E3779B97F4A7C15ULL;
    }
    salt = drawn != 0 ? drawn : 0x9E3779B97F4A7C15ULL;
    return salt;
}
