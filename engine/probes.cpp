// Timing probes: plain stamps in monotonic milliseconds, started and stopped
// by the main loop, the request side, the dialogs and the result side, and
// summed up once per transaction result. The legacy program has none.
#include "engine/probes.h"

#include <cstdarg>
#include <cstring>

#include "legacy/variant.h"
#include "opi/opi_message.h"
#include "platform/clock.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "shell/pmg_note.h"

Timing_Probes_Record Timing_Probes = {};

namespace {

Timing_Interval& T(int n) { return Timing_Probes.T[n]; }

// 0 means "not set", so a clock reading of 0 counts as 1.
int64_t Now() {
    int64_t now = Plat_Mono_Millis();
    return now > 0 ? now : 1;
}

bool Probes_On() {
    if constexpr (Is_Legacy) return false;
    return scan != 0;
}

// The trace of each start and stop, under log_scan or scan 2.
__attribute__((format(printf, 1, 2))) void Event_Line(const char* fmt, ...) {
    if (!log_scan && scan != 2) return;
    char text[64];
    va_list ap;
    va_start(ap, fmt);
    Text_Format_V(text, sizeof text - 1, fmt, ap);
    va_end(ap);
    Log_Printf("%s --- -- Time: %s\n", Time_Stamp(), text);
}

// The number after the first two characters of an EventType ("ET05": 5),
// 0 when there is none.
int Event_Number(const char* event_type) {
    if (event_type == nullptr || strlen(event_type) < 3) return 0;
    int n = 0;
    for (const char* p = event_type + 2; *p >= '0' && *p <= '9' && n < 100000; ++p) n = n * 10 + (*p - '0');
    return n;
}

// A stopped probe's result: Stop minus Start.
void Close_Result(Timing_Interval& t) { t.Result = t.Stop - t.Start; }

// T2 and T3 run to the result when nothing stopped them earlier.
void Run_To_Result(int n, int64_t now) {
    Timing_Interval& t = T(n);
    if (t.Start == 0 || t.Result != 0) return;
    if (t.Stop == 0) {
        t.Stop = now;
        Event_Line("T%d=OFF", n);
    }
    Close_Result(t);
}

// T1 and T5 need their own stop; without it the line says so.
void Result_Or_Missing(int n, bool once) {
    Timing_Interval& t = T(n);
    if (t.Start == 0 || (once && t.Result != 0)) return;
    if (t.Stop != 0)
        Close_Result(t);
    else
        Log_Printf("%s --- -- Time: T%d STOP MISSING\n", Time_Stamp(), n);
}

// The "TIME " item for the terminal. An item that would not fit is left out
// whole rather than sent cut.
void Note_Time_Item() {
    Text<512> item;
    item.set("TIME ");
    if (!Opi_Response.RequestID.empty()) item.append_format("RequestID=%s ", Opi_Response.RequestID.c_str());
    if (!Opi_Response.ReferenceNumber.empty())
        item.append_format("ReferenceNumber=%s ", Opi_Response.ReferenceNumber.c_str());
    if (!Opi_Response.STAN.empty()) item.append_format("STAN=%s ", Opi_Response.STAN.c_str());
    item.append_format("T1=%ld;T2=%ld;T3=%ld;T4=%ld;T5=%ld", static_cast<long>(T(1).Result),
                       static_cast<long>(T(2).Result), static_cast<long>(T(3).Result),
                       static_cast<long>(T(4).Result), static_cast<long>(T(5).Result));
    size_t sep = Pmg_Note.empty() ? 0 : 1;
    if (Pmg_Note.size() + sep + item.size() > Pmg_Note_Capacity) {
        Log_Printf("%s --- -- Time: NO ROOM IN NOTE\n", Time_Stamp());
        return;
    }
    if (sep != 0) Pmg_Note.append(" ");
    Pmg_Note.append(item.c_str());
}

}  // namespace

void Timing_Reset() {
    if (!Probes_On()) return;
    Timing_Probes.T0_Start = 0;
    Timing_Probes.T0_Total = 0;
    if (scan >= 3) Timing_T0_Switch(true);
    for (int n = 1; n <= 5; ++n) T(n) = {};
    T(3).Start = Now();
    Event_Line("T3=ON");
}

void Timing_T0_Switch(bool on) {
    if (!Probes_On() || scan < 3) return;
    int64_t now = Now();
    // A probe that was not running adds nothing and shows 0.
    int64_t elapsed = Timing_Probes.T0_Start != 0 ? now - Timing_Probes.T0_Start : 0;
    Timing_Probes.T0_Total += elapsed;
    if (on) {
        Timing_Probes.T0_Start = now;
        Event_Line("T0=ON");
    } else {
        Event_Line("T0=OFF (%ld ms)", static_cast<long>(elapsed));
        Timing_Probes.T0_Start = 0;
    }
}

void Timing_Event_Probe(const char* event_type, const char* text) {
    if (!Probes_On()) return;
    if (text == nullptr) text = "";
    int number = Event_Number(event_type);
    if (number < 5 && text[0] == '\0') return;
    auto is = [&](int n, const Text<24>& setting) {
        return number == n || (!setting.empty() && strstr(text, setting.c_str()) != nullptr);
    };
    int64_t now = Now();
    bool e5 = is(5, ET05);
    if (e5) {
        T(1).Start = now;
        T(1).Stop = 0;
        Event_Line("T1=ON");
    }
    if (is(6, ET06) && T(1).Start != 0 && T(1).Stop == 0) {
        T(1).Stop = now;
        Event_Line("T1=OFF");
    }
    if (e5) {
        T(2).Start = now;
        T(2).Stop = 0;
        Event_Line("T2=ON");
    }
    if (is(2, ET02) && T(4).Start != 0 && T(4).Stop == 0) {
        T(4).Stop = now;
        Event_Line("T4=OFF");
    }
    if (is(7, ET07) && T(5).Start == 0 && T(5).Stop == 0) {
        T(5).Start = now;
        Event_Line("T5=ON");
    }
    if (is(8, ET08)) Timing_T5_Stop();
}

void Timing_T4_Start() {
    if (!Probes_On()) return;
    if (T(4).Start == 0) T(4).Start = Now();
    Event_Line("T4=ON");
}

void Timing_T5_Stop() {
    if (!Probes_On()) return;
    if (T(5).Start == 0 || T(5).Stop != 0) return;
    T(5).Stop = Now();
    Event_Line("T5=OFF");
}

void Timing_Summary() {
    if (!Probes_On()) return;
    int64_t now = Now();
    if (Timing_Probes.T0_Start != 0) {
        Timing_Probes.T0_Total += now - Timing_Probes.T0_Start;
        Timing_Probes.T0_Start = 0;
    }
    Result_Or_Missing(1, true);
    Run_To_Result(2, now);
    Run_To_Result(3, now);
    if (T(4).Start != 0 && T(4).Stop != 0) Close_Result(T(4));
    Result_Or_Missing(5, false);

    if (T(1).Result <= 0 && T(2).Result <= 0 && T(3).Result <= 0 && T(4).Result <= 0) return;

    Log_Line_Begin();
    Log_Line_Add("%s --- -- Time:", Time_Stamp());
    if (Timing_Probes.T0_Total > 0) Log_Line_Add(" T0=%ld", static_cast<long>(Timing_Probes.T0_Total));
    for (int n = 1; n <= 5; ++n)
        if (T(n).Result > 0) Log_Line_Add(" T%d=%ld", n, static_cast<long>(T(n).Result));
    Log_Line_Add("\n");
    Log_Line_Write();

    if (pmg_msg == 2) Note_Time_Item();
}

void Probes_Reset() { Timing_Probes = {}; }
