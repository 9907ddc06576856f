#include "service/service_host.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "engine/stop_record.h"
#include "legacy/variant.h"
#include "opi/opi_parser.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/signals.h"
#include "service/main_loop.h"
#include "service/service_unit.h"
#include "service/start_stop.h"
#include "shell/config.h"
#include "shell/log.h"
#include "shell/version.h"

Path_Text Service_Unit_Dir;
FILE* Service_Out = stdout;

namespace {

constexpr const char* Service_Name = "zanther";
constexpr const char* Unit_File_Name = "zanther.service";
constexpr const char* Default_Unit_Dir = "/etc/systemd/system/";
constexpr const char* Continue_Prompt = "\nTo continue, press any key ...";
constexpr int64_t Uninstall_Wait_Ms = 30000;
// systemd gives no wait hint: the state is asked once a second.
constexpr int Stop_Poll_Ms = 1000;
// The uninstall ended with the service still running; nothing was removed.
constexpr uint32_t Service_Not_Stopped = UINT32_MAX;
// What a scripted install or uninstall sees when it failed.
constexpr int Command_Failed_Exit = 1;

char Version_Number_Buf[Version_Number_Size];
// The program's start, for the 30 s bound of the uninstall's stop wait.
int64_t Start_Ms = 0;

struct Error_Row {
    uint32_t code;
    const char* text;
};
constexpr Error_Row Error_Table[] = {
    {0, "O.K."},
    {5, "Access denied"},
    {6, "The handle is invalid"},
    {123, "The filename, directory name, or volume label syntax is incorrect"},
    {1057, "The account name is invalid or does not exist, or the password is invalid for the account name specified"},
    {1060, "The specified service does not exist as an installed service"},
    {1061, "The service cannot accept control messages at this time"},
    {1062, "The service has not been started"},
    {1063, "The service process could not connect to the service controller"},
    {1071, "The specified service database lock is invalid"},
    {1072, "The specified service has already been marked for deletion"},
    {1073, "The specified service already exists"},
    {1078, "The name is already in use as either a service name or a service display name"},
};

void Out(const char* text) {
    fputs(text, Service_Out);
    fflush(Service_Out);
}

// ------------------------------------------------------------- systemctl

struct Ctl_Result {
    uint32_t error;  // a service error code, 0 when the command succeeded
    char output[1024];
};

// Classifies what systemctl said when it failed.
uint32_t Ctl_Error_Of(const char* output, int exit_code) {
    if (strstr(output, "Access denied") != nullptr || strstr(output, "authentication required") != nullptr ||
        strstr(output, "Permission denied") != nullptr)
        return SERVICE_ACCESS_DENIED;
    if (strstr(output, "not been booted with systemd") != nullptr || strstr(output, "Failed to connect to bus") != nullptr)
        return SERVICE_NO_CONTROLLER;
    if (strstr(output, "not found") != nullptr || strstr(output, "not loaded") != nullptr ||
        strstr(output, "does not exist") != nullptr || strstr(output, "No such file") != nullptr)
        return SERVICE_NO_SUCH_SERVICE;
    return static_cast<uint32_t>(exit_code < 0 ? 1 : exit_code);
}

// What systemctl said when a command of the install or uninstall failed,
// shown after the error line; empty when nothing failed or it said nothing.
char Ctl_Failure_Output[sizeof Ctl_Result::output];

// Runs systemctl with the arguments given (no shell), its output captured.
Ctl_Result Ctl(const char* a1, const char* a2 = nullptr, const char* a3 = nullptr) {
    const char* argv[] = {"systemctl", a1, a2, a3, nullptr};
    Ctl_Result r{};
    Plat_Run_Result run = Plat_Run(argv, r.output, sizeof r.output);
    if (run.spawn_error != 0)
        r.error = SERVICE_NO_CONTROLLER;  // no systemctl: no service manager to talk to
    else if (run.exit_code != 0)
        r.error = Ctl_Error_Of(r.output, run.exit_code);
    return r;
}

// A command whose failure ends the install or uninstall: its code, and its
// output kept for the report.
uint32_t Ctl_Step(const char* a1, const char* a2 = nullptr, const char* a3 = nullptr) {
    Ctl_Result r = Ctl(a1, a2, a3);
    if (r.error != 0) Text_Copy(Ctl_Failure_Output, sizeof Ctl_Failure_Output - 1, r.output);
    return r.error;
}

// The service's state as systemd reports it, for the console.
void Show_State() {
    const char* argv[] = {"systemctl", "--no-pager", "status", Service_Name, nullptr};
    fflush(Service_Out);
    if (Service_Out == stdout) {
        Plat_Run(argv, nullptr, 0);
        return;
    }
    char output[4096];
    Plat_Run(argv, output, sizeof output);
    Out(output);
}

bool Service_Active() {
    Ctl_Result r = Ctl("is-active", Service_Name);
    return r.error == 0;
}

// Stopped: the unit reports neither active nor on its way in or out.
bool Service_Stopped() {
    Ctl_Result r = Ctl("is-active", Service_Name);
    return strncmp(r.output, "inactive", 8) == 0 || strncmp(r.output, "failed", 6) == 0 ||
           strncmp(r.output, "unknown", 7) == 0;
}

// -------------------------------------------------------------- unit file

bool Unit_Path(Path_Text& path) {
    const char* dir = Service_Unit_Dir.empty() ? Default_Unit_Dir : Service_Unit_Dir.c_str();
    return path.format("%s%s", dir, Unit_File_Name);
}

// ------------------------------------------------------------ the commands

// Has systemd load the unit written, enable and start it; the first failure's
// code.
uint32_t Unit_Enable_Start() {
    uint32_t rc = Ctl_Step("daemon-reload");
    if (rc == 0) rc = Ctl_Step("enable", Service_Name);
    if (rc == 0 && !Service_Active()) rc = Ctl_Step("start", Service_Name);
    return rc;
}

// An install that failed after writing the unit takes it back, so that the
// next "/i" is not refused as "already exists" and "/u" has nothing to undo.
// Undoing what systemd may have done is tried quietly: the failure that
// stopped the install is the one reported.
void Unit_Withdraw(const char* unit) {
    Ctl("disable", Service_Name);
    Plat_Remove(unit);
    Ctl("daemon-reload");
}

uint32_t Install() {
    Out("- Instal service ..\n");
    Path_Text program;
    if (!Plat_Own_Path(program)) return SERVICE_BAD_NAME;
    Path_Text unit;
    if (!Unit_Path(unit)) return SERVICE_BAD_NAME;
    if (Plat_File_Size(unit.c_str()) >= 0) return SERVICE_EXISTS;
    // The service manager must be there before anything is written.
    uint32_t rc = Ctl_Step("--version");
    if (rc != 0) return rc;
    rc = Service_Unit_Write(program.c_str(), unit.c_str());
    if (rc != 0) return rc;
    rc = Unit_Enable_Start();
    if (rc != 0) {
        Unit_Withdraw(unit.c_str());
        return rc;
    }
    Out("- Service installed successfully\n");
    Show_State();
    return SERVICE_OK;
}

uint32_t Uninstall() {
    Out("- Uninstal service ..\n");
    Path_Text unit;
    if (!Unit_Path(unit)) return SERVICE_BAD_NAME;
    if (Plat_File_Size(unit.c_str()) < 0) return SERVICE_NO_SUCH_SERVICE;
    if (!Service_Stopped()) {
        Out("- Stop Service ..\n");
        uint32_t rc = Ctl_Step("stop", "--no-block", Service_Name);
        if (rc != 0) return rc;
        while (!Service_Stopped()) {
            if (Plat_Mono_Millis() - Start_Ms > Uninstall_Wait_Ms) {
                Out("- Wait timed out\n");
                return Service_Not_Stopped;
            }
            Plat_Sleep_Ms(Stop_Poll_Ms);
        }
        Out("- Service stopped successfully\n");
    }
    if (!Service_Stopped()) return Service_Not_Stopped;
    Out("\n- Delete Service ..\n");
    uint32_t rc = Ctl_Step("disable", Service_Name);
    if (rc != 0) return rc;
    rc = Plat_Remove(unit.c_str());
    if (rc != 0) return rc;
    if ((rc = Ctl_Step("daemon-reload")) != 0) return rc;
    Out("- Service deleted successfully\n");
    return SERVICE_OK;
}

// systemctl's own words for the failure, line by line after the error line.
void Show_Ctl_Failure() {
    if (Ctl_Failure_Output[0] == '\0') return;
    Out(Ctl_Failure_Output);
    size_t n = strlen(Ctl_Failure_Output);
    if (Ctl_Failure_Output[n - 1] != '\n') Out("\n");
}

// Shows a failure's code and text (a stop that did not end has said so
// already); the exit code of the command.
int Report(uint32_t code) {
    if (code == SERVICE_OK) return 0;
    if (code != Service_Not_Stopped) {
        fprintf(Service_Out, "\n- #%u - %s\n", code, Service_Error_Text(code));
        Show_Ctl_Failure();
        Out(Continue_Prompt);
    }
    return Command_Failed_Exit;
}

// The stop asked for by a signal (or by the service manager), carried out
// between two passes: the line names the signal, every channel is closed and
// the log written out.
void Orderly_Stop() {
    Service_Stop();
    Log_Flush();
    Log_Close();
    Opi_Parser_Free(Opi_Message);
}

// The console takes the same stop signals as the service: a closed console
// (SIGHUP) or Ctrl-C ends it in order, not in the middle of a pass.
int Legacy_Console() {
    Plat_Process_Init();
    Plat_Stop_Signals_Install();
    Log_Stdout_Whole_Lines();
    Log_Alerts_Whole_Lines();
    Plat_Locale_Ctype_Default();
    Version_Number_Format(Version_Number_Buf);
    Read_Config();
    Zanther_Start();
    while (!Plat_Stop_Requested() && Main_Loop_Step() != 0) {
    }
    Orderly_Stop();
    return 0;
}

}  // namespace

const char* Service_Error_Text(uint32_t code) {
    for (const Error_Row& row : Error_Table)
        if (row.code == code) return row.text;
    return "Windows System Error Code";
}

char* Version_Number_Format(char* buffer) {
    Version_Number(buffer, Version_Number_Size);
    return buffer;
}

void Service_Stop() {
    const char* signal = Plat_Stop_Signal_Name();
    if (signal[0] != '\0')
        Log_Printf("\n%s --- -- Stop Zanther (%s)\n", Time_Stamp(), signal);
    else
        Log_Printf("\n%s --- -- Stop Zanther\n", Time_Stamp());
    Open_Transaction_Stopped();
    Zanther_Stop();
    Log_Printf("%s --- -- Zanther stopped\n", Time_Stamp());
}

void Service_Handler(Service_Control control) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        Plat_Stop_Request();
        Plat_Notify("STOPPING=1");
        return;
    }
    Plat_Notify(Plat_Stop_Requested() ? "STOPPING=1" : "STATUS=Running");
}

int Service_Main() {
    Plat_Process_Init();
    Plat_Stop_Signals_Install();
    Log_Stdout_Whole_Lines();
    Log_Alerts_Whole_Lines();
    Plat_Notify("STATUS=Starting");
    // Reported running before the configuration is read, as the service
    // control manager was told.
    Plat_Notify("READY=1");
    Version_Number_Format(Version_Number_Buf);
    Restart_By_Exit = Plat_Env("NOTIFY_SOCKET") != nullptr;
    Read_Config();
    Zanther_Start();
    Plat_Notify("STATUS=Running");
    while (!Plat_Stop_Requested()) Main_Loop_Step();
    // SIGTERM, SIGINT and SIGHUP only set the flag (all a signal handler may
    // do); the stop they ask for is carried out here, between two passes.
    Service_Handler(SERVICE_CONTROL_STOP);
    Orderly_Stop();
    return 0;
}

int Service_Host_Main(int argc, const char* const argv[]) {
    // The program's path is taken before anything can replace its file: the
    // automatic restart starts the file at that path.
    Plat_Module_Path();
    if constexpr (Is_Legacy) return Legacy_Console();
    Start_Ms = Plat_Mono_Millis();
    Version_Number_Format(Version_Number_Buf);
    if (argc < 2 || argv[1] == nullptr) {
        if (Plat_Supervised()) return Service_Main();
        Show_State();
        Plat_Read_Key();
        return 0;
    }
    if (strcasecmp(argv[1], "/i") == 0) return Report(Install());
    if (strcasecmp(argv[1], "/u") == 0) return Report(Uninstall());
    Show_State();
    Out(Continue_Prompt);
    return 0;
}

void Service_Host_Reset() {
    Ctl_Failure_Output[0] = '\0';
    Service_Unit_Dir.clear();
    Service_Out = stdout;
    Start_Ms = 0;
}
