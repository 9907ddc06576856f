#pragma once
// Commands that Zanther sends the terminal on its own (abort, application
// information, restart), the file transfer in numbered data blocks, and the
// check that a terminal link can be used before a request goes out.
#include "link/frame.h"
#include "platform/text.h"

// ---- The command builder ----
// A terminal command is a TRN_REQ whose text is ESC "X" and the command's code
// ("sa" abort, "sd" disable card reading, "si" application information, "sC"
// receipt copy, "sL" last transaction, "M" custom menu, ...), followed, when
// `with_version` is set, by ESC "w" and the program's Version_Number. Every
// command of that form is built here, so the version field is written in one
// place.
//
// The code is the text after ESC "X", at most Command_Code_Max bytes.
inline constexpr size_t Command_Code_Max = 16;
// The longest command text: ESC "X", the code, ESC "w" and the version.
inline constexpr size_t Command_Text_Max = 2 + Command_Code_Max + 2 + 15;
using Command_Text = Text<Command_Text_Max>;

// Writes the command text into `out`. False, with `out` empty, when the code
// is longer than Command_Code_Max (or missing).
bool Command_Text_Build(Command_Text* out, const char* code, bool with_version);
// Builds the whole command frame (type TRN_REQ, length, text, CRC) into the
// caller's record, ready for MsgWrite or MsgSend. The record is the caller's:
// use one that nothing else builds into while the frame waits to go out (the
// main loop's record may hold the frame being handled). False, with `msg`
// untouched, when the code does not fit (see Command_Text_Build).
bool Command_Frame_Build(Dravik_Msg* msg, const char* code, bool with_version);
// A command that goes out through the request side's senders (which take the
// text and build the frame themselves) uses Command_Text_Build:
//     Command_Text text;
//     if (Command_Text_Build(&text, "sL", true)) Trn_Req_Send_Wait(text.c_str());
// A command sent here and now builds the frame into a record of its own:
//     static Dravik_Msg Copy_Msg;  // file scope, owned by the sending module
//     if (Command_Frame_Build(&Copy_Msg, "sC", true)) MsgSend(&Eft_Link, Copy_Msg);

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
