#pragma once
// Commands that Zanther sends the terminal on its own (abort, application
// information, restart), the file transfer in numbered data blocks, and the
// check that a terminal link can be used before a request goes out.
#include "link/frame.h"

// The abort request (ESC "Xsa", and ESC "w" with the version under
// zanther_id), built in a record of its own and sent without waiting for the
// answer: the MsgWrite result, or 0 when Eft_Link is closed. The legacy
// program sends ESC "Xsd" under abort_request 2, never the version, and waits
// for the ACK (the MsgSend result).
int AbortRequest();
// The application-information request; the MsgWrite result.
int GetAppInfo();
// The terminal restart command; the MsgWrite result, 0 when Eft_Link is closed.
int Terminal_Restart();
// Sends a file to the terminal in numbered 512-byte data blocks (legacy
// program): ART_COMMAND 10 01, ART_COMMAND 03 01 with the path, then the
// blocks, each carrying the number of blocks (a partial last one counted);
// only an ACK moves on, a NAK sends the block again (three sends at most).
// -1 when the file cannot be opened or has more than 65535 blocks, else the
// result of the last step.
int File_Upload(const char* path);
// Names the file that the terminal's next DATABLOCKs are stored in (the
// legacy program's download); empty stops storing.
void DataBlock_Download_Name(const char* path);
// A DATABLOCK the terminal sent: acknowledged and logged; with a download
// file named, block 1 opens it, each next block (number one above the last)
// is appended, a repeated one is not, and the last closes the file and
// restarts the terminal. 0.
int DataBlock_Receive(const Dravik_Msg* msg);
// True when a terminal link can be used (a CLIENT terminal is connected on
// demand); false with a log line otherwise.
bool Eft_Port_Check();

// Back to the start-up state (tests).
void Commands_Reset();
