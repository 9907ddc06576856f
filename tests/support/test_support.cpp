/*
 * Gives tests a known starting state and control over time, files and the log. Reset_All runs
 * first, and a test's own settings and hooks follow it. Fake_Clock and Log_Capture take over a
 * global of the program, Plat_Clock and Log_Stream, for as long as they live and give it back on
 * destruction, so their lifetime must span the code under test.
 */
#include "tests/support/test_support.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "channels/channels.h"
#include "channels/serial_port.h"
#include "channels/tls.h"
#include "shell/key_text.h"
#include "engine/customer.h"
#include "engine/dialogs.h"
#include "engine/link_hooks.h"
#include "engine/display.h"
#include "engine/menu.h"
#include "engine/pos_send.h"
#include "engine/pre_requests.h"
#include "engine/print.h"
#include "engine/probes.h"
#include "engine/receipts.h"
#include "engine/stop_record.h"
#include "engine/requests.h"
#include "engine/results.h"
#include "engine/transaction_state.h"
#include "legacy/timer_trace.h"
#include "link/commands.h"
#include "link/dispatcher.h"
#include "link/exchange.h"
#include "link/frame.h"
#include "opi/opi_message.h"
#include "opi/writers.h"
#include "shell/config.h"
#include "shell/log.h"
#include "shell/shell.h"
#include "platform/signals.h"
#include "service/main_loop.h"
#include "service/service_host.h"
#include "service/start_stop.h"

void Reset_All() {
    Shell_Reset();
    Config_Reset();
    Key_Text_Reset();
    Opi_Reset();
    Tls_Reset();
    Channels_Reset();
    Serial_Reset();
    Opi_Writers_Reset();
    Transaction_State_Reset();
    Frame_Reset();
    Exchange_Reset();
    Dispatcher_Reset();
    // Follows Dispatcher_Reset and runs on every reset, so a test that replaces Link_Engine must
    // do so after Reset_All.
    Engine_Install_Link_Hooks();
    Commands_Reset();
    Requests_Reset();
    Pos_Send_Reset();
    Results_Reset();
    Pre_Requests_Reset();
    Dialogs_Reset();
    Display_Reset();
    Menu_Reset();
    Print_Reset();
    Customer_Reset();
    Receipts_Reset();
    Timer_Trace_Reset();
    Main_Loop_Reset();
    Start_Stop_Reset();
    Service_Host_Reset();
    Plat_Stop_Reset();
    Probes_Reset();
}

Fake_Clock* Fake_Clock::Current = nullptr;

// The lambdas capture nothing and find the clock through Current, so only one Fake_Clock may live
// at a time. Sleeping returns at once and just moves the time on.
Fake_Clock::Fake_Clock() {
    Current = this;
    Plat_Clock.mono_seconds = [] { return Current->mono_ms / 1000; };
    Plat_Clock.mono_millis = [] { return Current->mono_ms; };
    Plat_Clock.local_time = [](Local_Time* out) { *out = Current->local; };
    Plat_Clock.epoch_seconds = [] { return Current->epoch; };
    Plat_Clock.sleep_ms = [](int ms) {
        Current->slept_ms += ms;
        Current->Advance_Ms(ms);
    };
}

Fake_Clock::~Fake_Clock() {
    // The hooks go before Current is cleared, as they would otherwise dereference null.
    Plat_Clock_Reset();
    Current = nullptr;
}

void Fake_Clock::Set_Local(int year, int month, int day, int hour, int minute, int second, int millis) {
    local = Local_Time{year, month, day, hour, minute, second, millis};
}

// From 09:38:23.120, 37000 ms make total 37120: millis stays 120, secs is 23 + 37 = 60, so second
// becomes 0 and minute 39. The hour wraps at 24 while the date stays as set.
void Fake_Clock::Advance_Ms(int64_t ms) {
    mono_ms += ms;
    epoch += ms / 1000;
    // Wall clock moves along in whole milliseconds, seconds carried simply.
    int64_t total = local.millis + ms;
    local.millis = static_cast<int>(total % 1000);
    int64_t secs = local.second + total / 1000;
    local.second = static_cast<int>(secs % 60);
    int64_t mins = local.minute + secs / 60;
    local.minute = static_cast<int>(mins % 60);
    local.hour = static_cast<int>((local.hour + mins / 60) % 24);
}

Temp_Dir::Temp_Dir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/zanther-test-XXXXXX";
    char* p = mkdtemp(tmpl);
    if (p == nullptr) std::abort();
    path = std::string(p) + "/";
}

Temp_Dir::~Temp_Dir() {
    std::error_code ec;
    // The error_code form reports a failed removal through ec instead of throwing from a
    // destructor.
    std::filesystem::remove_all(path, ec);
}

// A missing file reads as "", just like an empty one; File_Exists tells them apart.
std::string Read_File(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void Write_File(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

bool File_Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

Log_Capture::Log_Capture() {
    saved = Log_Stream;
    FILE* f = open_memstream(&buf, &size);
    stream = f;
    Log_Stream = f;
}

Log_Capture::~Log_Capture() {
    // Log_Stream is restored before the close, so it never points to a closed stream. The memory
    // stream allocated buf, which must be freed only after fclose.
    Log_Stream = static_cast<FILE*>(saved);
    fclose(static_cast<FILE*>(stream));
    free(buf);
}

std::string Log_Capture::Text() {
    // buf and size are brought up to date only by a flush or close. Each call returns the whole
    // log since the capture began.
    fflush(static_cast<FILE*>(stream));
    return std::string(buf, size);
}

size_t Count_In(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Stepping on by one finds overlaps: "aa" in "aaaa" matches at 0, 1 and 2. An empty part
    // matches at each position and the end, giving the text's size plus one.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}
