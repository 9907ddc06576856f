#pragma once
// What the request side shares between acceptance and translation: sending a
// TRN_REQ text to the terminal under t_TrnReq, the answer step of a request
// answered here, and the derived values of an OnlineAgent request.
#include <cstddef>

#include "engine/terminal_trn.h"
#include "opi/opi_message.h"

// Builds a TRN_REQ from the text and sends it with MsgSend (waits for the
// ACK). A result of 0 or more starts t_TrnReq (timeout_trn_req above 0) and
// the T4 probe and opens the terminal transaction of that kind. The MsgSend
// result.
int Trn_Req_Send_Wait(const char* text, Trn_Kind kind = Trn_Kind::Request);
// The same sent once with MsgWrite, without waiting, for a request's own
// transaction. The MsgWrite result.
int Trn_Req_Write(const char* text);

// The answer to a request answered here: with Pos_Main open, overall_result
// (when not null) goes into Opi_Response, the answer is written and sent and
// the close-or-idle rule applied; t_EftT1 and t_EftT2 stop in every case.
// The send result, 0 when the POS is gone.
int Request_Answer(const char* overall_result);

// Agent_Operation of the request (ServiceName, then Agent).
int Agent_Operation_Of(const Opi_Request_Area& q);
// Provider kind by OperatorName substrings; 0 when OperatorName is empty.
int Provider_Kind_By_Operator(const char* operator_name);

// True when the text contains the word.
bool Has_Text(const char* text, const char* word);

// The translation's own state back to the start (tests).
void Translate_Reset();
