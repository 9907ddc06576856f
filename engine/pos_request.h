#pragma once
// The POS request: one record with one owner. Opi_Dispatch opens it for a
// parsed request read on the main connection (Pos_Request_Accepted); the
// answer that carries its result, or one given in place of it, ends it. It
// belongs to the connection it came on: every close or replacement of
// Pos_Main starts a new connection, and an answer for the request goes out
// only while its own connection is the one open.
//
// Who may be answered is asked here and nowhere else: Pos_Request_Waits for
// an answer made without the terminal's result, Pos_Result_Goes for the
// result of the transaction.
#include <cstddef>
#include <cstdint>

#include "platform/text.h"

struct Pos_Request_Record {
    // Its identity: a number given when it was read (counted up, never 0,
    // never given twice), which the request area holding it carries
    // (Opi_Request.Record_Number) and a terminal transaction opened for it
    // names. A retry under the same header is another request.
    uint32_t number = 0;
    // The connection it came on (Pos_Connection_Now when it was accepted).
    uint32_t connection = 0;
    // Its header, as the answer carries it, and the root it came in.
    Text<60> request_type;
    Text<60> request_id;
    Text<60> workstation_id;
    Text<63> root;
    // It waits for its answer: opened by Pos_Request_Accepted; ended by the
    // full answer written for it (Pos_Answer_Local, Trn_End, the legacy
    // agent answer) and by Trn_End once the result was dealt with, sent or
    // not. A short abort answer leaves it to its caller.
    // Written by: Pos_Request_Accepted (engine/pos_request.cpp);
    // Pos_Answer_Local, Open_Request_Restore (engine/pos_send.cpp); Trn_End,
    // Legacy_Agent_Answer, Late_Request_Ends (engine/results.cpp);
    // Own_Abort_Answer, Legacy_Abort_Answer, Abort_Answer_Missing,
    // Aside_Aborts_Answer (engine/pre_requests.cpp, an aside abort's);
    // Legacy_Abort (engine/requests.cpp).
    bool waiting = false;
    // Its connection closed or was replaced while the request, its
    // pre-request or its transaction was open: nothing of its result goes to
    // the connection open now. Noted at the close (Pos_Main_Closed_With_Request)
    // and by TrnRes; cleared only when a request is accepted while no
    // terminal transaction is open, never by a reconnect alone.
    // Written by: Pos_Main_Closed_With_Request (engine/pos_request.cpp,
    // kept by Pos_Request_Accepted); TrnRes (engine/results.cpp);
    // Request_Start (engine/requests.cpp).
    bool connection_lost = false;
    // It was answered without the terminal's result: by the main loop's
    // give-up, no-message or lost-terminal answer, or on the terminal's CAN or
    // its NAK of the transaction request. A result that still comes is logged
    // and not sent, or the POS would take it for the answer to its next
    // request. Cleared when a request is accepted while no terminal
    // transaction is open, and by Trn_End once that late result has been
    // dealt with, so that a copy the terminal repeats finds no request
    // waiting.
    // Written by: Pos_Answer_Local (engine/pos_send.cpp); Pos_Request_Accepted
    // (engine/pos_request.cpp, kept); Request_Start (engine/requests.cpp);
    // Late_Result_Not_Sent (engine/results.cpp).
    bool answered_without_result = false;
};
// The request being handled, or the last one.
extern Pos_Request_Record Waiting_Request;
// The AbortRequests that wait aside for the terminal's answer to the abort
// it got in the open transaction, each answered with its own header on its
// own connection when that answer comes. One abort for them is outstanding
// at a time: the AbortRequest that came while the open transaction's
// request waited on the same connection (that request stays the waiting
// one, with its record areas, and keeps its own answer) sends it and waits
// here; a further AbortRequest, while the answer to the abort sent is
// awaited (Abort_Awaited), sends none and waits here too, whichever request
// sent the abort; and the AbortRequest being handled whose abort's answer is
// awaited (t_AbortAnswer) comes here when a later request is accepted in
// its place (Pos_Request_Accepted). Only their connection, header, root and waiting
// state are used. When the answer will not come (the transaction they
// aimed at ended, or t_AbortAnswer expired) each still waiting gets the
// answer of an abort that came too late, and the list is emptied.
// Written by: Aside_Abort_Add, Aside_Aborts_Clear (engine/pos_request.cpp),
// called by Answered_Aside (engine/requests.cpp) and Pos_Request_Accepted; Aside_Aborts_Answer
// (engine/pre_requests.cpp, also for Aside_Aborts_Too_Late).
inline constexpr size_t Aside_Abort_Max = 4;
struct Aside_Abort_List {
    Pos_Request_Record request[Aside_Abort_Max];
    size_t count = 0;
};
extern Aside_Abort_List Aside_Aborts;
// Adds one; false when the list is full.
bool Aside_Abort_Add(const Pos_Request_Record& abort);
// True while another can wait.
bool Aside_Abort_Room();
// True while one waits.
bool Aside_Abort_Waits();
void Aside_Aborts_Clear();

// True while an abort sent for a POS AbortRequest waits for the terminal's
// answer in the open, running transaction (Open_Trn.abort_sent), or, with no
// transaction open, while one that found the terminal idle does
// (t_AbortAnswer runs, and the transaction that ended last sent none): a
// further AbortRequest joins it instead of sending another.
bool Abort_Awaited();

// The request just read on Pos_Main, as a record on the connection open now,
// waiting, with a number of its own, which the request area takes too.
Pos_Request_Record Pos_Request_Just_Read();
// True while the request's connection is the one open on Pos_Main.
bool Pos_Request_On_Open_Connection(uint32_t connection);

// Marks the request just read on Pos_Main as open (Waiting_Request.waiting) on the
// connection open now, with its header. The AbortRequest it replaces, when
// its abort's answer is still awaited, waits on in Aside_Aborts.
void Pos_Request_Accepted();
// True while the request being handled came on the connection open now.
bool Pos_Request_Here();
// True when the record is the request being handled (the request area holds
// it: Opi_Request.Record_Number is its number), still waits, and came on the
// connection open now: an abort's answer goes to the AbortRequest itself,
// once, never to another request's record, not even one under its header.
bool Handled_Request_Waits_Here();
// The connection open on Pos_Main now, and the one the request being handled
// came on (counted up at each close or replacement of Pos_Main).
uint32_t Pos_Connection_Now();
uint32_t Pos_Request_Connection();

// What the main loop calls at the moment Pos_Main closes or a new connection
// replaces it (the connection ends; a request read later is another
// connection's): when a request of that connection is still open
// (Waiting_Request.waiting, Trn_Pending, Pre_Request_Pending, a TRN_REQ waiting
// under t_TrnReq or an open terminal transaction) its connection counts as
// lost and Reversal_Pos_Lost is latched. True when it did.
bool Pos_Main_Closed_With_Request();

// True while a request on Pos_Main still waits for its answer. An answer
// given in place of the terminal's result goes only to such a request: one
// answered already must not be answered twice, or the POS would take the
// repeat for the answer to its next request; one whose connection was lost
// is not asked for by the connection open now.
bool Pos_Request_Waits();

// Where the result of the terminal transaction goes.
enum class Pos_Result_Way : uint8_t {
    Send,              // the request waits on its own connection: its answer
    Connection_Lost,   // the request's connection was lost: sent nowhere
    Answered_Already,  // answered in place of the result: sent nowhere
    None_Waiting,      // no request waits on the connection open now
    Pos_Closed,        // no POS connection is open
};
Pos_Result_Way Pos_Result_Goes();
// The result of a transaction may still find its request: one waits, or was
// answered in place of it (the result is then logged as not sent).
bool Pos_Request_Awaits_Result();

// Back to the start-up state (tests).
void Pos_Request_Reset();
