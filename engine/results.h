#pragma once
// The result side: a TRN_RES from the terminal becomes the answer to the POS.
#include "link/frame.h"

// Translates the terminal's result into the OPI answer and ends the
// transaction (device channel, CLIENT terminal and gateway closes, answer on
// Pos_Main, close or t_OpiT4). Pre-request answers, abort answers and the
// automatic reversal are handed to the steps of engine/pre_requests.h. The
// result is not used by the caller: 1 when an answer went to the POS, else 0.
int TrnRes(const Dravik_Msg* msg);

// The end of a transaction: closes the device channel (and a CLIENT
// terminal's connection, and the gateway under pmg_resp_close), stops the POS
// dialog timers, keeps Last_Response, answers on Pos_Main from Opi_Response
// and applies the close-or-t_OpiT4 rule, then the timing summary. A POS that
// connected again after its request's connection was lost (Waiting_Request.connection_lost)
// is not given the old transaction's result; an approved result that goes to
// no POS is written to the error file. 1 when the answer was sent.
int Trn_End();

// The calls through which the result side reaches the request side and the
// POS. They are the real functions (Opi_Send, Opi_To_TrnReq,
// Pos_Answer_Close_Rule); tests may put their own in and Results_Reset puts
// the real ones back.
struct Result_Calls {
    int (*opi_send)(int* channel_var, const char* xml);
    int (*to_trn_req)();
    void (*close_rule)();
};
extern Result_Calls Result_Io;

// Back to the start-up state (tests).
void Results_Reset();
