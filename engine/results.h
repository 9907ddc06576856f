#pragma once
// The result side: a TRN_RES from the terminal becomes the answer to the POS.
#include "link/frame.h"

// Translates the terminal's result into the OPI answer and ends the
// transaction (device channel, CLIENT terminal and gateway closes, answer on
// Pos_Main, close or t_OpiT4). Pre-request answers, abort answers and the
// automatic reversal are handed to the steps of engine/pre_requests.h. The
// result is not used by the caller.
int TrnRes(const Dravik_Msg* msg);

// Back to the start-up state (tests).
void Results_Reset();
