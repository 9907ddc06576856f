#pragma once
// The request side of a transaction: every complete document from a POS
// channel comes to Opi_Dispatch; requests are checked and answered locally or
// translated into the terminal's TRN_REQ.

#include "opi/opi_parser.h"

// Hands the complete document now in Opi_Message, read on the channel whose
// variable is given (&Pos_Main or &Pos_Device_A), to the engine: requests to
// Opi_Request_Handle, DeviceResponses to DeviceRes. A request that needs the
// terminal while a terminal transaction is open (Terminal_Trn_Open) is
// answered "Busy" with its own header and goes no further; only aborts and
// the answers made without the terminal pass. A document that the
// parser's status does not show Parsed and Root_Seen, or of another kind, is
// answered "ParsingError" (from an emptied Opi_Response) and never handled as
// the previous request; a status without Complete holds no document and gets
// no answer. The handler's result, or 0.
int Opi_Dispatch(int* channel_var, const Opi_Input_Status& status);

// Checks the request in Opi_Request and answers it locally or sends it on.
// Every request first stops t_OpiT0 and t_OpiT4 and empties Opi_Response
// (a RepeatLastMessage too: it answers from Last_Response); one that passes while a terminal transaction
// is open leaves that transaction's loss latches as they are.
// The result of its last send, 0 when nothing was sent, -1 after a
// "FormatError" refusal.
int Opi_Request_Handle(int* channel_var);

// Builds the TRN_REQ for the request in Opi_Request and sends it to the
// terminal. Bytes written, 0 when nothing was written, -1 after a
// "FormatError" answer to the POS.
int Opi_To_TrnReq();

// Back to the start-up state (tests).
void Requests_Reset();
