#pragma once
// Commands that Zanther sends the terminal on its own (abort, application
// information, restart), the file transfer in numbered data blocks, and the
// check that a terminal link can be used before a request goes out.
#include "link/frame.h"

// The abort request (ESC "Xsa" or the legacy mode's code, ESC "w" and the
// version), built in a record of its own and sent without waiting for the
// answer. The MsgWrite result, or 0 when Eft_Link is closed.
int AbortRequest();
// The application-information request; the MsgWrite result.
int GetAppInfo();
// The terminal restart command; the MsgWrite result, 0 when Eft_Link is closed.
int Terminal_Restart();
// Sends a file to the terminal in numbered 512-byte data blocks (legacy
// program). -1 when the file cannot be opened, else the result of the last step.
int File_Upload(const char* path);
// A DATABLOCK the terminal sent: acknowledged and logged (and, in the legacy
// program, stored). 0.
int DataBlock_Receive(const Dravik_Msg* msg);
// True when a terminal link can be used (a CLIENT terminal is connected on
// demand); false with a log line otherwise.
bool Eft_Port_Check();

// Back to the start-up state (tests).
void Commands_Reset();
