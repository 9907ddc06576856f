// Placeholder until the dialog dispatch, common steps and display are built.
#include "engine/dialogs.h"
#include "engine/display.h"
// Inert engine calls: each function ignores its arguments, keeps no state and, where it returns a
// value, returns a constant. Nothing is sent or logged, and no pending flag is set here.
bool Dialog_Pending[DIALOG_KINDS] = {};
int Event_Req_Dispatch(const Dravik_Msg*) { return -1; }
int DeviceRes(int*) { return 0; }
int DevReq_Event(const char*) { return -1; }
bool Device_Channel_Open(Dialog_Kind) { return false; }
void Device_Channel_Close_After_Request(Dialog_Kind, bool) {}
// Returns 0 on every call, so successive numbers do not differ.
uint16_t Sequence_Next() { return 0; }
int Event_Ack(bool) { return -1; }
int Event_Res_Send(char, const char*, const char*, bool, Event_Res_Mode) { return 0; }
void Dialog_Log_Begin(const char*) {}
void Dialogs_Reset() {}
int EvntReqDisplay(const char*, size_t) { return 0; }
int DevRes_Display() { return 0; }
// Leaves the buffer as it was, so its text is whatever the caller put there.
void Disp_Text_Format(char*, size_t) {}
void Log_Text_Inline(const char*) {}
void Log_Text_Lines(const char*) {}
void Display_Reset() {}
