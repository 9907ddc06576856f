// Placeholder until the dispatcher and terminal commands are built.
#include "link/commands.h"
#include "link/dispatcher.h"
// Nothing is sent from here: the commands and both dispatch calls return -1, and the flag is the
// only state.
bool Pmg_Open_Failed = false;
int DO_MSG(int*, Dravik_Msg*) { return -1; }
int Dispatch_Frame(int*, Dravik_Msg*) { return -1; }
void Dispatcher_Reset() { Pmg_Open_Failed = false; }
int AbortRequest() { return -1; }
int GetAppInfo() { return -1; }
int Terminal_Restart() { return -1; }
int File_Upload(const char*) { return -1; }
int DataBlock_Receive(const Dravik_Msg*) { return 0; }
// Reports false even when a link is open.
bool Eft_Port_Check() { return false; }
void Commands_Reset() {}
