#include "legacy/timer_trace.h"

#include <cstring>

#include "channels/channels.h"
#include "channels/serial_port.h"
#include "legacy/variant.h"
#include "platform/serial.h"
#include "platform/text.h"
#include "shell/helpers.h"
#include "shell/log.h"
#include "shell/settings.h"

namespace {

// Whether each traced timer was running at its previous trace, keyed by its
// tag and label. The main loop traces fourteen timers; the spare rows keep a
// new call site traced too.
struct Timer_Trace_Row {
    Text<7> tag;
    Text<15> label;
    bool running;
};
constexpr int Timer_Trace_Rows = 24;
Timer_Trace_Row Timer_Trace_State[Timer_Trace_Rows];
int Timer_Trace_Used = 0;

// The pause after a traced change, so that it stands out in the log.
constexpr int Timer_Trace_Pause_Ms = 500;

// The line monitor's last modem status word and line bits.
uint32_t Line_Last_Status = 0;
uint32_t Line_Last_Cts = 0;
uint32_t Line_Last_Dsr = 0;

Timer_Trace_Row* Trace_Row(const char* tag, const char* label) {
    for (int i = 0; i < Timer_Trace_Used; ++i) {
        Timer_Trace_Row& row = Timer_Trace_State[i];
        if (row.tag == tag && row.label == label) return &row;
    }
    if (Timer_Trace_Used == Timer_Trace_Rows) return nullptr;
    Timer_Trace_Row& row = Timer_Trace_State[Timer_Trace_Used++];
    row.tag = tag;
    row.label = label;
    row.running = false;
    return &row;
}

// The terminal side's level governs the EFT and PMG timers, the POS side's
// the POS timers; a silenced side traces nothing.
bool Side_Logged(const char* tag) { return (strcmp(tag, "POS") == 0 ? Pos_Log_Level : Eft_Log_Level) >= 0; }

void Line_Change(Channel channel, const char* line, uint32_t bit, uint32_t* last) {
    if (bit == *last) return;
    Log_Printf("%s -- %s %s %s\n", Time_Stamp(), Channel_Tag(channel), line, bit != 0 ? "ON" : "OFF");
    *last = bit;
}

}  // namespace

int Log_Timer_State(const char* tag, const char* label, int64_t timer, bool trace, int seconds) {
    const bool running = timer != 0;
    if constexpr (!Is_Legacy) return running;
    if (!trace || tag == nullptr || label == nullptr || !Side_Logged(tag)) return running;
    Timer_Trace_Row* row = Trace_Row(tag, label);
    if (row == nullptr || row->running == running) {
        if (row != nullptr) row->running = running;
        return running;
    }
    Log_Line_Begin();
    Log_Line_Add("%s -- %s %s Timeout - %s", Time_Stamp(), tag, label, running ? "ON " : "OFF");
    if (seconds > 0) Log_Line_Add(" (%d sec)", seconds);
    Log_Line_Add("\n");
    Log_Line_Write();
    Log_Flush();
    Delay(Timer_Trace_Pause_Ms, "TimerTrace");
    row->running = running;
    return running;
}

void Com_Line_Monitor(int channel) {
    if constexpr (!Is_Legacy) return;
    if (channel <= 0) return;
    const uint32_t status = Com_Modem_Status(channel);
    if (status == Line_Last_Status) return;
    Line_Last_Status = status;
    Line_Change(channel, "CTS", status & SERIAL_MS_CTS, &Line_Last_Cts);
    Line_Change(channel, "DSR", status & SERIAL_MS_DSR, &Line_Last_Dsr);
}

void Timer_Trace_Reset() {
    for (Timer_Trace_Row& row : Timer_Trace_State) row = Timer_Trace_Row{};
    Timer_Trace_Used = 0;
    Line_Last_Status = 0;
    Line_Last_Cts = 0;
    Line_Last_Dsr = 0;
}
