// Placeholder until the request side and POS sending are built.
#include "engine/pos_send.h"
#include "engine/requests.h"
int Opi_Dispatch(int*, const Opi_Input_Status&) { return -1; }
int Opi_Request_Handle(int*) { return -1; }
int Opi_To_TrnReq() { return -1; }
void Requests_Reset() {}
int Opi_Send(int*, const char*) { return -1; }
int DevReq_Send(const char*) { return 0; }
int Opi_Response_Send(const char*) { return 0; }
void Pos_Answer_Close_Rule() {}
int CashierDisplay_Output(const char*) { return 0; }
void Pos_Send_Reset() {}
