#pragma once
// The engine's transaction and dialog state. All of it is static and zero at
// start; the main loop, the terminal link's dispatcher, the request and result
// sides and the device dialogs read and write it by these names. Every
// function that writes a flag is listed beside it ("Written by"), with its
// file; Transaction_State_Reset (tests) clears them all.
#include <cstdint>

#include "engine/pos_request.h"
#include "engine/terminal_trn.h"
#include "opi/answer_state.h"
#include "opi/opi_message.h"
#include "platform/text.h"

// Texts of the transaction state: 60 characters, like the record's slots.
using Trn_Text = Text<60>;

// A request has been passed towards the terminal; a second one is logged as a
// duplicate. Set by Opi_Request_Handle; cleared by TrnRes after its answer,
// by Opi_Request_Handle on an agent local answer with the POS gone, and by the
// main loop while Pos_Main is closed.
// Written by: Duplicate_Check, Agent_Local_Answer (engine/requests.cpp);
// Trn_End, Late_Request_Ends (engine/results.cpp); No_Pos_No_Pending
// (service/main_loop.cpp, run by Main_Loop_Step and Pos_Main_Close_First).
extern bool Trn_Pending;
// A terminal transaction may be in progress (abort logic). Set by
// Opi_To_TrnReq after every send attempt and by the main loop when a TRN_REQ
// times out without an abort; cleared by Opi_Request_Handle for every request
// but AbortMessage, AbortRequest and RepeatLastMessage, and by Opi_To_TrnReq
// when it saves a request into Saved_Request. The legacy program's terminal
// commands and its PaymentReversal set it too.
// Written by: Trn_Write_Text, Service_To_TrnReq (engine/translate.cpp);
// Service_Request_Handle, Legacy_Request_Handle, Legacy_Terminal_Command,
// Legacy_Reversal (engine/requests.cpp); Give_Up_Transaction
// (service/main_loop.cpp).
extern bool Trn_Active;
// A pre-request (GetAppInfo, GetLastTransaction) went ahead of the request;
// its answer is told by the record of its transaction (Trn_Kind::Pre_Request).
// Set by Opi_Request_Handle after the pre-request went out; cleared at the
// start of a request accepted while no transaction is open, and when its
// answer comes (late too).
// Written by: Request_Start, Pre_Request (engine/requests.cpp);
// Pre_Request_Answer (engine/pre_requests.cpp); Late_Result
// (engine/results.cpp).
extern bool Pre_Request_Pending;
// A receipt copy follows an Administration answer (TrnRes only; the legacy
// program never asks for one).
// Written by: Receipt_Copy_Ask, Receipt_Copy_Return, Result_To_Answer
// (engine/results.cpp).
extern bool Receipt_Copy_Pending;
// The terminal confirmed the abort; the next failed result answers "Aborted".
// Set by TrnRes and by the answer of an abort that waited aside; cleared at
// the start of every request and by TrnRes.
// Written by: Result_Code_Map, Answer_Fields, Last_Values_Restore
// (engine/results.cpp); Own_Abort_Answer, Aside_Abort_Confirms, Aborted_Before_Sent
// (engine/pre_requests.cpp); Request_Start (engine/requests.cpp).
extern bool Abort_Ok;
// The device channel failed to open in this transaction. Set and cleared by
// the dialogs; cleared at the start of a request accepted while no terminal
// transaction is open.
// Written by: Device_Channel_Open (engine/dialogs.cpp); Menu_Request_Begin
// (engine/menu.cpp); Print_Channel_Open (engine/print.cpp); Request_Start
// (engine/requests.cpp).
extern bool Device_Failed;
// Display dialog: the open display event has had its ACK / open the gateway
// when the display response arrives. Both cleared at the start of a request
// accepted while no terminal transaction is open.
// Written by: Display_Ack, Display_Event_Begin, Display_Expiry_Ack
// (engine/display.cpp); Request_Start (engine/requests.cpp).
extern bool Display_Acked;
// Written by: EvntReqDisplay, DevRes_Display (engine/display.cpp);
// Request_Start (engine/requests.cpp).
extern bool Pmg_Open_After_Display;
// The loss of the POS or of the terminal link during the transaction, latched
// for the automatic reversal; cleared only when a request is accepted while
// no terminal transaction is open (the idle work's report of the loss does
// not clear it, nor does a request refused "Busy" or one that passes while
// the transaction is open).
// Reversal_Pos_Lost written by: Pos_Main_Closed_With_Request
// (engine/pos_request.cpp); Request_Start (engine/requests.cpp).
extern bool Reversal_Pos_Lost;
// Written by: Terminal_Accept, Legacy_Terminal_Accept (service/main_loop.cpp,
// a LAN terminal that connects again in an open transaction);
// Terminal_Trn_Link_Lost (engine/terminal_trn.cpp); Request_Start
// (engine/requests.cpp).
extern bool Reversal_Eft_Lost;
// An automatic reversal went out for the transaction: the POS has been
// answered "Failure" and the reversal's own result is only logged. Set by
// Auto_Reversal; cleared when the reversal's result comes (the open
// reversal's record matched it), and when it will not come (the terminal
// lost, t_Reversal expired, the terminal took a newer transaction), which
// is recorded. The start of a request leaves it as it is.
// Written by: Auto_Reversal, Reversal_Result_Came (engine/pre_requests.cpp),
// the latter called by Reversal_Result (engine/results.cpp) and, through
// Reversal_Result_Missing, by Terminal_Trn_Open_For (engine/terminal_trn.cpp),
// the main loop's Terminal_Link_Lost_Answer and t_Reversal expiry
// (service/main_loop.cpp) and Open_Transaction_Stopped
// (engine/stop_record.cpp) at a stop.
extern bool Reversal_Sent;


// The request kept in Saved_Request still waited for its transaction's
// result on the open POS connection when the request being handled arrived:
// it had been passed towards the terminal (Trn_Pending), was not answered
// (Waiting_Request.waiting), its connection was not lost (Waiting_Request) and no
// pre-request stood before it. Only such a request may an abort make current
// again; one that was answered stays answered.
// Written by: Saved_Request_Note_Arrival (engine/transaction_state.cpp).
extern bool Saved_Request_Waits;

// One terminal transaction at a time: true while the record Open_Trn
// (engine/terminal_trn.h) holds an open transaction, from the moment its
// TRN_REQ went out until its result, the terminal's refusal, the loss of its
// link, its give-up or its bound. Meanwhile a request that needs the
// terminal, on the same connection or a new one, is refused "Busy" and is
// not sent. Read through Terminal_Trn_Running.
// Written by: the functions of engine/terminal_trn.cpp.
extern bool Terminal_Trn_Open;
// How long an open transaction holds the terminal without its result: longer
// than any card dialog, shorter than the no-message limit's default, so that
// a terminal that never answers cannot lock the POS out for good.
inline constexpr int Terminal_Trn_Bound_Seconds = 300;

// The names the main loop and the tests know, in engine/terminal_trn.cpp:
// a request's TRN_REQ went out (Terminal_Trn_Open_For with no text);
void Terminal_Trn_Opened();
// the open transaction's result came (Terminal_Trn_Result_Ends);
void Terminal_Trn_Ended();
// the terminal link of the open transaction was lost or replaced: the
// transaction ends, and an approved result that still comes is a late one
// (Reversal_Eft_Lost is latched). Logged; nothing when none was open;
void Terminal_Trn_Link_Lost();
// true when a transaction is open and within its bound. Once the bound has
// passed the expiry is logged and the transaction is given up.
bool Terminal_Trn_Running();

// STAN for reversals (code X) and financial advices (code Z).
extern Trn_Text Last_Stan;
// Amount (minor units) and terminal transaction number for the reversal of
// the last transaction.
extern Trn_Text Last_Amount;
extern Trn_Text Last_Trn_Number;

// RequestID generated for requests without one (request_id 2): 1..999999.
extern uint32_t Request_Counter;
// Terminal field S under reference_number bit 2: 1..9999, starts at 1.
extern uint32_t Eft_Reference_Counter;
// SequenceID of device requests under sequence_id: incremented before use,
// 1..999, running on for the life of the program (never started again by a
// request or a POS connection), so a late answer to an earlier request never
// carries the number of the request now waiting.
extern uint16_t Sequence_Counter;

// The sale items of the current request, rebuilt for every request and read
// for terminal field Z. A row with an empty ProductCode ends the table. A
// ProductCode longer than its column is cut; an amount that does not fit
// its column becomes "?", which the translation refuses as an amount.
struct Sale_Item {
    Text<4> ProductCode;
    Text<14> UnitPrice;
    Text<14> Quantity;
    Text<24> Amount;
};
extern Sale_Item Sale_Items[Sale_Item_Max];

// Derived values of an OnlineAgent request: set by Opi_Request_Handle (the
// Agent rule gives kind 6) and again by Opi_To_TrnReq (OperatorName alone,
// else 4 for ApprovalCode "Lumira", else 1).
enum Agent_Operation_Code : int32_t {
    AGENT_NONE = 0,
    AGENT_CHECK = 1,
    AGENT_CHARGE = 2,
    AGENT_REVOKE = 3,
    AGENT_VERIFY = 4,
    AGENT_CANCEL = 5,
    AGENT_LOTTERY_WIN = 6,
    AGENT_ACTIVATION = 7,
    AGENT_DEACTIVATION = 8,
    AGENT_BALANCE = 9,
};
extern int32_t Agent_Operation;
extern int32_t Provider_Kind;

// How an AbortRequest is carried out: 1 "Xsa", 2 "Xsd", 3 "XsX", 0 or less
// not supported. Fixed 1 in the service program; the legacy program takes it
// from its setting abort_request.
int Abort_Mode();

// The POS request being handled, its connection, and who may be answered:
// engine/pos_request.h.

// Called for every request from the main connection before it is marked
// open: notes whether the saved request still waits (Saved_Request_Waits).
void Saved_Request_Note_Arrival();
// Makes the saved request current again after an abort, so that its
// transaction's result is answered as the answer to it, with its own header:
// Opi_Request takes Saved_Request and the answer area is emptied of what the
// abort's answer took from the abort request (RequestID, WorkstationID,
// ReferenceNumber, ...). Only while the saved request still waits; false,
// with nothing changed, otherwise.
bool Saved_Request_Restore();


// Back to the start-up state (tests).
void Transaction_State_Reset();
