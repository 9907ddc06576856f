#pragma once
// The message dispatcher: every frame that arrives on the terminal link or on
// the gateway connection is read here and answered, handled or relayed.
#include "link/frame.h"

// Reads one frame from the ready channel (the address of its channel
// variable: Eft_Link, Eft_Client, Eft_Com or Pmg_Link) into msg and handles
// it. msg may instead already hold a frame that MsgSend kept in the one-frame
// slot: see Dispatch_Frame. The result is for tests and logs only: 0 handled
// or dropped, -1 refused or nowhere to go, the channel number when relayed,
// the echo's or the event dialog's result, the read result for a failed
// gateway read.
int DO_MSG(int* channel_var, Dravik_Msg* msg);

// Handles a frame already read (the one MsgSend kept while it waited), as
// DO_MSG handles a frame it has read itself.
int Dispatch_Frame(int* channel_var, Dravik_Msg* msg);

// The gateway open for the terminal's last CONNECT failed. Set by the relay;
// cleared when a request (other than AbortRequest) starts.
extern bool Pmg_Open_Failed;

// Back to the start-up state (tests).
void Dispatcher_Reset();
