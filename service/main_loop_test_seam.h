#pragma once
// What tests reach inside the main loop: its hooks, its wait, and the flags
// and buffer of its own state that a test checks or sets. Besides the tests
// only service/main_loop.cpp includes this: it defines all of it, and its
// automatic restart goes through Main_Loop_Hooks. The state itself is
// private to service/main_loop.cpp.
#include <cstddef>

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

// The size of one read from the POS; the read buffer holds one byte more.
inline constexpr size_t Pos_Read_Size = 16384;

// The main loop's own state, by reference.
struct Main_Loop_Test_State {
    bool& restart_request;       // the automatic restart is due
    bool& keepalive_expired;     // the keep-alive expiry has been reported
    bool& no_message_reported;   // the no-message expiry has been handled
    bool& abort_sent;            // the abort request went out for this TRN_REQ time-out
    bool& app_info_pending;      // GetAppInfo not sent yet
    bool& pos_main_msg_started;  // a message from the POS main connection is under way
    bool& pos_msg_complete;      // the last read completed a message
    char* pos_read_buf;          // Pos_Read_Size + 1 bytes
};
Main_Loop_Test_State Main_Loop_State();
