#pragma once
// One pass of the program's only loop: the daily log-restart time, the log
// check, the automatic restart, the terminal port's upkeep, the timer table,
// a frame that waited while the link was busy, then one wait of up to a
// second and the handling of one ready channel, or the idle work.
#include <cstddef>
#include <cstdint>

#include "link/dispatcher.h"
#include "link/frame.h"
#include "opi/writers.h"

// One pass. Always non-zero (the legacy console repeats while it is).
int Main_Loop_Step();

// The time-out line of a timer expiry ("EFT"/"POS", the timer's name, its
// configured timeout).
void Log_Timeout(const char* tag, const char* name, int seconds);

// ---- The main loop's own state (all off at start unless said) ----
extern bool Log_Restart_Window;   // the pass lies in the daily log-restart minute
extern bool Restart_Window;       // the pass lay in the restart minute (never cleared)
extern bool Restart_Request;      // the automatic restart is due (never cleared)
extern bool KeepAlive_Expired;    // the keep-alive expiry has been reported
extern bool NoMessage_Reported;   // the no-message expiry has been handled
extern bool Abort_Sent;           // the abort request went out for this TRN_REQ time-out
extern bool App_Info_Pending;     // on at start: GetAppInfo not sent yet
extern bool Pos_Main_Msg_Started;
extern bool Pos_Device_Msg_Started;
extern bool Pos_Msg_Complete;
// A failed automatic restart is tried again no sooner than this (monotonic
// seconds; 0: at once).
extern int64_t Restart_Retry_At;
inline constexpr int Restart_Retry_Seconds = 60;

inline constexpr size_t Pos_Read_Size = 16384;
extern char Pos_Read_Buf[Pos_Read_Size + 1];
extern char Pos_Out_Buf[Opi_Out_Size];
extern Dravik_Msg Eft_Msg_Buf;

// The text shown when a transaction is given up (UTF-8; shown in the
// terminal's code page).
inline constexpr const char* Terminal_Error_Text = "CHYBA TERMINÁLU\nZKONTROLUJTE STAV";

// How the automatic restart leaves the process. The program uses the real
// ones; tests put in their own.
struct Main_Loop_Hooks_Record {
    // Starts a fresh process of the program; 0 or the system error number.
    int (*spawn_self)(const char* path);
    // Ends the process (never returns in the program).
    void (*exit_now)(int code);
};
extern Main_Loop_Hooks_Record Main_Loop_Hooks;
// The longest wait of a pass for input (ms); tests shorten it.
extern int Main_Loop_Wait_Ms;
// Under systemd the restart ends the process and the unit's Restart=always
// starts it again; otherwise a fresh process is started.
extern bool Restart_By_Exit;

// Back to the start-up state (tests).
void Main_Loop_Reset();
