#pragma once
// The program entry and the service host on systemd. With no argument the
// program runs the service when a supervisor started it (NOTIFY_SOCKET is
// set, or standard input is not a terminal); from a terminal it shows the
// service's state and waits for a key. "/i" writes and starts the unit
// "zanther.service", "/u" stops and removes it, any other argument shows the
// state. The legacy program has no command line and runs in the foreground
// until a stop signal, which it carries out as the service does.
#include <cstdint>
#include <cstdio>

#include "platform/text.h"

// The entry of both programs: 0, or 1 when "/i" or "/u" failed (the error,
// or the stop wait that ran out, is shown as before).
int Service_Host_Main(int argc, const char* const argv[]);

// Runs the service until SIGTERM, SIGINT or SIGHUP: READY=1 to systemd, the
// configuration, the channels, the main loop, then STOPPING=1 and the
// shut-down. 0.
int Service_Main();

// The shut-down after the last pass: the stop line (naming the signal that
// asked for it), a terminal transaction still open written to the error
// file (it gets no result now, and the POS no answer), every channel closed,
// the stopped line. Waits for nothing.
void Service_Stop();

// What the service's stop reaches: SIGTERM, SIGINT and SIGHUP set the stop flag,
// and Service_Main hands the stop to this handler between two passes. STOP
// and SHUTDOWN set the stop state and report STOPPING=1 to systemd; any
// other control reports the current state again.
enum Service_Control : int {
    SERVICE_CONTROL_STOP = 1,
    SERVICE_CONTROL_INTERROGATE = 4,
    SERVICE_CONTROL_SHUTDOWN = 5,
};
void Service_Handler(Service_Control control);

// The English text of a service error code.
const char* Service_Error_Text(uint32_t code);

// Version_Number ("400184"; the legacy program "134123") into the buffer
// (at least 12 bytes); returns the buffer.
char* Version_Number_Format(char* buffer);
inline constexpr size_t Version_Number_Size = 12;

// Where the unit file goes; tests point it at a temporary folder. With a
// trailing '/'.
extern Path_Text Service_Unit_Dir;
// Where the messages of the command line go (standard output).
extern FILE* Service_Out;

// Codes of the service errors shown by the command line.
enum : uint32_t {
    SERVICE_OK = 0,
    SERVICE_ACCESS_DENIED = 5,
    SERVICE_BAD_NAME = 123,
    SERVICE_NO_SUCH_SERVICE = 1060,
    SERVICE_NO_CONTROLLER = 1063,
    SERVICE_EXISTS = 1073,
};

// Back to the start-up state (tests).
void Service_Host_Reset();
