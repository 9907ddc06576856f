#pragma once
// Clocks and sleep. All time reads and sleeps of the program go through
// Plat_Clock so that tests can swap in a fake and run long timeouts at once.
#include <cstdint>

struct Local_Time {
    int year;    // full year, e.g. 2026
    int month;   // 1..12
    int day;     // 1..31
    int hour;    // 0..23
    int minute;  // 0..59
    int second;  // 0..59
    int millis;  // 0..999
};

struct Clock_Hooks {
    // Monotonic whole seconds for every t_ timer stamp. Never 0 while the
    // program runs (0 means "timer stopped"), never steps with the wall clock.
    int64_t (*mono_seconds)();
    // Monotonic milliseconds, for deadlines inside one operation and probes.
    int64_t (*mono_millis)();
    // Local wall-clock time, for time stamps and daily windows.
    void (*local_time)(Local_Time* out);
    // Seconds since the epoch, to seed the pseudo-random server choice.
    int64_t (*epoch_seconds)();
    // Sleeps the given milliseconds (> 0).
    void (*sleep_ms)(int ms);
};

extern Clock_Hooks Plat_Clock;

// The local calendar time of a moment given in seconds since the epoch (not
// a clock read, so not a hook). False when it cannot be converted.
bool Plat_Local_Time_Of(int64_t epoch, Local_Time* out);

// The real clocks; tests restore them with Plat_Clock_Reset.
void Plat_Clock_Reset();

inline int64_t Plat_Mono_Seconds() { return Plat_Clock.mono_seconds(); }
inline int64_t Plat_Mono_Millis() { return Plat_Clock.mono_millis(); }
inline void Plat_Local_Time(Local_Time* out) { Plat_Clock.local_time(out); }
inline int64_t Plat_Epoch_Seconds() { return Plat_Clock.epoch_seconds(); }
inline void Plat_Sleep_Ms(int ms) {
    if (ms > 0) Plat_Clock.sleep_ms(ms);
}
