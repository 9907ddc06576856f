#pragma once
// The message dispatcher: every frame that arrives on the terminal link or on
// the gateway connection is read here and answered, handled or relayed.
#include <cstdint>

#include "link/frame.h"

// Reads one frame from the ready channel (the address of its channel
// variable: Eft_Link, Eft_Client, Eft_Com or Pmg_Link) into msg and handles
// it. The result is for tests and logs only: 0 handled or dropped, -1 refused
// or nowhere to go, the channel number when relayed, the echo's or the event
// dialog's result, the read result for a failed gateway read.
int DO_MSG(int* channel_var, Dravik_Msg* msg);

// Handles a frame already read, one that a sender held while it waited for
// its answer (Pending_Frame_Take: the one-frame slot or the frames that
// crossed the answer), as DO_MSG handles a frame it has read itself. The main
// loop calls it once for the taken frame, before its next wait; a MsgSend
// result that named the frame (SEND_GOT_TRN_RES ...) is never handled by the
// caller of MsgSend, so each frame is handled exactly once. A held frame to
// relay that finds the gateway closed by then is logged ("HELD, GATEWAY
// CLOSED, NOT RELAYED").
int Dispatch_Frame(int* channel_var, Dravik_Msg* msg);

// The gateway open for the terminal's last CONNECT failed. Set by the relay
// under pmg_auto_can (and by the display dialog's early open); cleared by a
// KEEPALIVE, a TRN_RES, a CONNECT outside a POS transaction, and when a
// request (other than AbortRequest) starts.
extern bool Pmg_Open_Failed;

// The fixed time-out of t_PmgT4 (s): the gateway's ACK of a forwarded
// DISCONNECT closes the connection, or the main loop does when t_PmgT4 has
// run this long (reached, not exceeded).
inline constexpr int32_t t_PmgT4_Limit = 5;

// The text shown on the cashier display while the terminal works on the
// transaction request (disp_msg).
inline constexpr const char* Working_Text = "Pracuji ..";

// ---- Calls up into the engine ----
// The link sits below the engine and cannot call it by name. The engine puts
// its functions in here at start (Engine_Install_Link_Hooks); until then,
// from the program's start on, each entry is a default, never a null
// pointer: a frame, the POS failure answer and the display log that nothing
// handles them and return -1 (0, nothing sent, for the display); the ACK and
// the refusal mark nothing, and no automatic reversal is open.
struct Link_Engine_Hooks {
    // The terminal's transaction result (TrnRes).
    int (*trn_res)(const Dravik_Msg* msg);
    // The terminal's event request (Event_Req_Dispatch).
    int (*event_req)(const Dravik_Msg* msg);
    // Answers the POS request that waits "Failure", when one waits on its own
    // connection; response_code first replaces the ResponseCode of
    // Opi_Response ("" clears it), null leaves it.
    int (*answer_failure)(const char* response_code);
    // A text on the cashier display (CashierDisplay_Output).
    int (*cashier_display)(const char* text);
    // The terminal acknowledged the transaction request that waited.
    void (*trn_acked)();
    // The terminal refused the open transaction: it NAKed the transaction
    // request or sent CAN. The transaction ends; no result follows.
    void (*trn_refused)();
    // The open transaction is the automatic reversal of an approved one.
    bool (*reversal_open)();
};
extern Link_Engine_Hooks Link_Engine;
// Puts the logging defaults back.
void Link_Engine_Hooks_Reset();

// Back to the start-up state (tests).
void Dispatcher_Reset();
