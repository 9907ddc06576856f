#include "platform/clock.h"

#include "platform/net.h"
#include "platform/signals.h"

#include <cerrno>
#include <ctime>

namespace {

int64_t Real_Mono_Millis() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t Real_Mono_Seconds() {
    // Offset by one so that a stamp taken in the first second of the machine's
    // uptime can never be 0, the value that means "stopped".
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) + 1;
}

void Real_Local_Time(Local_Time* out) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The calendar fields change once a second: converted once for each.
    static time_t converted_secs = -1;
    static tm lt{};
    time_t secs = ts.tv_sec;
    if (secs != converted_secs) {
        localtime_r(&secs, &lt);
        converted_secs = secs;
    }
    out->year = lt.tm_year + 1900;
    out->month = lt.tm_mon + 1;
    out->day = lt.tm_mday;
    out->hour = lt.tm_hour;
    out->minute = lt.tm_min;
    out->second = lt.tm_sec;
    out->millis = static_cast<int>(ts.tv_nsec / 1000000);
}

int64_t Real_Epoch_Seconds() {
    return static_cast<int64_t>(time(nullptr));
}

void Real_Sleep_Ms(int ms) {
    // The main loop's wait with no channel open sleeps here: a stop ends it.
    if (Plat_Wait_Is_Wakeable() && Plat_Wake_Fd() >= 0) {
        Plat_Poll_Fd wake{Plat_Wake_Fd(), PLAT_POLL_IN, 0};
        Plat_Poll(&wake, 0, ms);
        return;
    }
    timespec req{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

constexpr Clock_Hooks Real_Clock = {Real_Mono_Seconds, Real_Mono_Millis, Real_Local_Time,
                                    Real_Epoch_Seconds, Real_Sleep_Ms};

}  // namespace

Clock_Hooks Plat_Clock = Real_Clock;

void Plat_Clock_Reset() { Plat_Clock = Real_Clock; }

bool Plat_Local_Time_Of(int64_t epoch, Local_Time* out) {
    time_t secs = static_cast<time_t>(epoch);
    tm lt{};
    if (localtime_r(&secs, &lt) == nullptr) return false;
    out->year = lt.tm_year + 1900;
    out->month = lt.tm_mon + 1;
    out->day = lt.tm_mday;
    out->hour = lt.tm_hour;
    out->minute = lt.tm_min;
    out->second = lt.tm_sec;
    out->millis = 0;
    return true;
}
