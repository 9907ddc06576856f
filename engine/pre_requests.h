#pragma once
// The results that are not simply turned into the answer: the answer to a
// pre-request, the answer to an abort, and the automatic reversal of an
// approved payment whose POS or LAN terminal was lost. TrnRes calls them with
// what it has read of the result; the log line TrnRes began in Log_Line_Buf is
// written by these steps.
#include <cstddef>

#include "engine/terminal_trn.h"

// What TrnRes has read of a TRN_RES.
struct Trn_Result_View {
    const char* data;    // the message data, NUL-terminated
    size_t length;       // data length
    const char* code;    // transaction code of field X ("A", "sa", "XX" ...)
    int rc;              // result code of field r (-1 when absent or empty)
    bool rc_present;     // field r was present
    const char* rc_text;      // field r as read ("" when absent)
    const char* plus;         // field "+", NUL-terminated ("" when absent)
    size_t plus_length;
    const char* eight;        // field "8", NUL-terminated ("" when absent)
    size_t eight_length;
    // The transaction it answers sent this very code as its own request (the
    // legacy program's "sd" of Initialisation 4): an "sa" or "sd" so sent is
    // that transaction's result, not the answer to an abort.
    bool own_command = false;
};

// The answer to a pre-request (Pre_Request_Pending, cleared first): logged,
// compared under pre_trn_req, a PaymentReversal checked for reversibility,
// then the real request sent, but only while the request still waits for it
// (Pos_Request_Waits): for one answered meanwhile or whose POS connection was
// lost nothing is sent. True when TrnRes's end block ends the request (it
// answers the POS from Opi_Response when the request still waits); false when
// the real request went out (its own TRN_RES follows) or the POS has already
// been answered.
bool Pre_Request_Answer(const Trn_Result_View& r);

// The answer to an abort (codes "sa" and "sd") under abort_response.
void Abort_Answer(const Trn_Result_View& r);

// An abort that came too late (the transaction it aimed at ended before the
// terminal answered it, or the wait for that answer, t_AbortAnswer, ran out)
// gets the short "Failure" with ResponseCode -1 under its own header on its
// own connection: nothing was stopped, and a failed abort with no
// transaction running for it is answered under every abort_response (the
// legacy program answers an AbortRequest only under abort_response 1).
//
// The AbortRequest being handled still waits for the answer to the abort it
// sent: it gets that answer now. True when it waited so (answered, or with no
// answer by the rules). The request areas are kept as they were.
bool Handled_Abort_Too_Late();
// The AbortRequests that wait aside (Aside_Aborts) while no answer to an
// abort is awaited any more (Abort_Awaited) get that answer, each once.
// Called where the open transaction ends (its record closes) and by the
// main loop's pass; nothing while another answer keeps the request areas.
void Aside_Aborts_Too_Late();
// The expiry of t_AbortAnswer (timeout_trn_req seconds from the abort's
// send): the abort's answer is no longer awaited, a further AbortRequest
// sends a new one, and the AbortRequests still waiting for it get the
// answer of an abort that came too late; the one being handled gives the
// stopped transaction's request back (or ends).
void Abort_Answer_Missing();
// A transaction runs for the abort being answered: its request still waits
// for its result. One answered before the abort came (on this connection or
// a lost one) is no longer the POS's, however Trn_Active was left, and a
// confirmed abort changes none of its stored answer.
bool Abort_Target_Running();

// The automatic reversal check, under abort_reversal, for an approved result
// of the transaction `trn` after the POS or the LAN terminal was lost, or
// whose POS request never got it (never_answered: a late result). The
// amount compared and named is the transaction's own, never the request
// area's; no reversal goes out while another transaction runs.
enum class Reversal_Outcome {
    Not_Due,          // nothing to do: TrnRes answers as usual
    Amount_Mismatch,  // logged; the transaction's own result is answered
    Was_Reversal,     // the result is itself a reversal: answered as mapped
    Sent,             // the reversal went out; the POS gets "Failure"
    Send_Failed,      // logged as an error and written to the error file
};
Reversal_Outcome Auto_Reversal(const Trn_Result_View& r, const Terminal_Trn& trn, bool never_answered);

// The reversal that went out (Reversal_Sent) will get no result: the
// terminal was lost, its time-out (t_Reversal, timeout_trn_req seconds from
// the send) expired, or the terminal answered a newer request instead. The
// payment may stand: the log and the error file name the transaction to
// check (amount, number, STAN). Nothing when no reversal waits.
void Reversal_Result_Missing(const char* why);
// The reversal's own result declined it (rc the result code as shown): the
// transaction stays charged, and the error file names it (request type,
// amount, STAN, number, time) as recorded when the reversal went out.
void Reversal_Declined(const char* rc);
// The terminal refused the reversal that went out (its CAN, its NAK of the
// reversal's TRN_REQ): no result of it comes, the transaction stays charged,
// and the error file names it at once, as for a declined one. Nothing when
// no reversal waits.
void Reversal_Refused();
// The reversal's own result came, or will not: it no longer waits.
void Reversal_Result_Came();

// Back to the start-up state (tests).
void Pre_Requests_Reset();
