#include "engine/pre_requests.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channels/channels.h"
#include "engine/pos_send.h"
#include "engine/result_line.h"
#include "engine/results.h"
#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "link/exchange.h"
#include "link/fields.h"
#include "link/frame.h"
#include "opi/amounts.h"
#include "opi/opi_message.h"
#include "opi/request_types.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "shell/timers.h"

namespace {

// The records these steps read fields into and build in; none is needed past
// its call.
char F_Field[Dravik_Max_Data + 1];          // field F of a last-transaction answer
char Reversal_Text[Dravik_Max_Data + 1];    // the reversal's TRN_REQ text
Dravik_Msg Reversal_Msg;                    // the reversal's TRN_REQ frame

// The transaction a reversal that went out names, kept until its result
// comes: the next request empties Last_Trn_Number, and the record's areas
// may hold another request by then.
struct Reversed_Transaction {
    decltype(Opi_Response_Area::RequestType) type;
    decltype(Opi_Response_Area::PaymentAmount) amount;
    Trn_Text number;
    decltype(Opi_Response_Area::STAN) stan;
    decltype(Opi_Response_Area::TimeStamp) time;
};
Reversed_Transaction Reversed;

// The F field of a GetLastTransaction answer.
struct Last_Transaction_Field {
    Text<5> code;    // sub-field X, not trimmed
    Text<8> id;      // sub-field j
    Text<10> rc;     // sub-field r
    int fr;          // its value; -1 when absent
};

int Number_Of(const char* text) { return static_cast<int>(strtol(text, nullptr, 10)); }

Last_Transaction_Field Read_F(const Trn_Result_View& r) {
    Last_Transaction_Field f{};
    f.fr = -1;
    char* field = F_Field;
    size_t n = Field_Get_N(r.data, r.length, 'F', field, sizeof F_Field - 1, sizeof F_Field - 1, false);
    if (n == 0) return f;
    Result_Line_Add("|F");
    if (SubField_Get_N(field, n, 'X', f.code, 5, false) > 0) Result_Line_Add(".X%s", f.code.s);
    if (SubField_Get_N(field, n, 'j', f.id, 8, true) > 0) Result_Line_Add(".j%s", f.id.s);
    if (SubField_Get_N(field, n, 'r', f.rc, 10, true) > 0) {
        Result_Line_Add(".r%s", f.rc.s);
        f.fr = Number_Of(f.rc.s);
    }
    return f;
}

// The comparisons of the answer with the request under pre_trn_req: they
// only log.
void Compare_With_Request(const Trn_Result_View& r) {
    Text<20> v;
    switch (pre_trn_req) {
        case 1:
            return;
        case 2:
            if (!Opi_Request.RequestID.empty() && Field_Get_N(r.data, r.length, 'j', v, 8, true) > 0) {
                Result_Line_Add("|j%s", v.s);
                if (Opi_Request.RequestID == v.s) Result_Line_Add(" - RequestID is equal");
            }
            return;
        case 3:
            if (!Opi_Request.STAN.empty() && Field_Get_N(r.data, r.length, 'N', v, 8, true) > 0) {
                Result_Line_Add("|N%s", v.s);
                if (Opi_Request.STAN == v.s) Result_Line_Add(" - STAN is equal");
            }
            return;
        case 4: {
            Text<16> t;
            if (!Opi_Request.TransactionNumber.empty() && r.plus_length > 0 &&
                Group_Get_N(r.plus, r.plus_length, 't', t, 16, true) > 0)
                Result_Line_Add("|~t%s (%s)", t.s, Opi_Request.TransactionNumber.s);
            return;
        }
        default:
            if (Field_Get_N(r.data, r.length, 'N', v, 8, true) > 0) Result_Line_Add("|N%s", v.s);
            if (Field_Get_N(r.data, r.length, 's', v, 20, true) > 0) Result_Line_Add("|s%s", v.s);
            if (Field_Get_N(r.data, r.length, 'S', v, 16, true) > 0) Result_Line_Add("|S%s", v.s);
            return;
    }
}

// Only these last transactions can be reversed (an absent code passes).
bool Reversible(const char* code) { return code[0] == '\0' || strstr("APEZO", code) != nullptr; }

// The POS is answered "Failure" for a request that was not sent on.
void Refuse(const char* response_code) {
    Opi_Response.OverallResult = "Failure";
    if (response_code) Opi_Response.ResponseCode = response_code;
}

// The request the pre-request went ahead of no longer waits for it: the POS
// was answered meanwhile (the transaction given up, the terminal lost, ...)
// or its connection was lost. The real request would charge a card for a
// payment the POS has written off, so the answer is acknowledged and logged
// and nothing goes to the terminal; TrnRes's end block ends the request, as a
// failure when nothing was answered yet.
bool Real_Request_Dropped() {
    if (Pos_Request_Waits()) return false;
    Result_Line_End();
    Result_Ack();
    const bool answered = !Waiting_Request.waiting || Waiting_Request.answered_without_result;
    Channel_Log("EFT", "--", "%s NOT SENT AFTER THE PRE-REQUEST, %s (%d)\n", Opi_Request.RequestType.s,
                answered ? "THE REQUEST WAS ANSWERED ALREADY" : "THE REQUEST'S CONNECTION WAS LOST", Eft_Link);
    if (Opi_Response.OverallResult.empty()) Refuse("-1");
    return true;
}

// The terminal confirmed an abort while the pre-request ran: the request it
// went ahead of is not sent, and is answered "Aborted".
bool Aborted_Before_Sent() {
    const Terminal_Trn& pre = Ended_Trn[0];
    if (pre.kind != Trn_Kind::Pre_Request || !pre.abort_confirmed) return false;
    Result_Line_End();
    Result_Ack();
    Channel_Log("EFT", "--", "%s NOT SENT AFTER THE PRE-REQUEST, THE ABORT WAS CONFIRMED (%d)\n",
                Opi_Request.RequestType.s, Eft_Link);
    Opi_Response.OverallResult = "Aborted";
    Abort_Ok = false;
    return true;
}

}  // namespace

bool Pre_Request_Answer(const Trn_Result_View& r) {
    Pre_Request_Pending = false;
    Result_Line_Add(" %s |X%s", Description_By_Trn_Code(r.code), r.code);
    Result_Line_Add("|r%s", r.rc_text);
    const Last_Transaction_Field f = Read_F(r);
    if (Real_Request_Dropped()) return true;
    if (Aborted_Before_Sent()) return true;

    if (Rc_Success(r.rc)) {
        if (!(Opi_Request.RequestType == "PaymentReversal")) {
            if (Rc_Success(f.fr)) Compare_With_Request(r);
        } else if (!Reversible(f.code.s)) {
            Result_Line_Add(" - %s", Description_By_Trn_Code(f.code.s));
            Result_Line_End();
            Result_Ack();
            Refuse(nullptr);
            return true;
        } else {
            Field_Get_N(r.data, r.length, 'A', Last_Amount, 14, false);
            Field_Get_N(r.data, r.length, 'N', Last_Trn_Number, 8, false);
            Result_Line_Add("|A%s|N%s", Last_Amount.s, Last_Trn_Number.s);
        }
    }
    Result_Line_End();
    Result_Ack();

    if (r.rc == 20001) {
        Log_Printf("\n%s %s -- TERMINAL IS BUSY\n\n", Time_Stamp(), "EFT");
        char code[16];
        snprintf(code, sizeof code, "%d", f.fr);
        Refuse(code);
        return true;
    }
    const int sent = Result_Io.to_trn_req();
    if (sent > 0 || sent == -1) return false;
    Refuse(nullptr);
    return true;
}

namespace {

// The short answer to an abort, sent on Pos_Main.
void Abort_Short_Answer(const char* overall_result) {
    Pos_Answer_Local(overall_result, nullptr, Answer_Close::Keep, false, Answer_Form::Short);
}

// The abort was asked by the POS request being handled.
bool Abort_Asked() {
    return Opi_Request.RequestType == "AbortRequest" || Opi_Request.RequestType == "AbortMessage";
}

// The terminal answered the abort, or its answer is no longer waited for:
// no abort of the open transaction waits for an answer any more.
void Abort_No_Longer_Awaited() {
    Timer_Stop(t_AbortAnswer);
    if (Terminal_Trn_Open) Open_Trn.abort_sent = false;
}

// The abort's answer to each AbortRequest that waited aside for it, with its
// own header, on its own connection while open: the short answer with
// `given` as OverallResult and `response_code` as ResponseCode, the one the
// AbortRequest that sent the abort got or, by the rules, would have got;
// none when nullptr.
void Aside_Aborts_Answer(const char* response_code, const char* given) {
    for (size_t i = 0; i < Aside_Aborts.count; ++i) {
        Pos_Request_Record& abort = Aside_Aborts.request[i];
        if (!abort.waiting) continue;
        abort.waiting = false;
        if (given == nullptr || !Pos_Request_On_Open_Connection(abort.connection)) continue;
        Open_Request_Keep();
        Opi_Area_Clear(Opi_Request);
        Opi_Area_Clear(Opi_Response);
        Opi_Request.RequestType = abort.request_type;
        Opi_Request.RequestID = abort.request_id;
        Opi_Request.WorkstationID = abort.workstation_id;
        Opi_Message.RootName = abort.root;
        Opi_Response.RequestType = abort.request_type;
        Opi_Response.ResponseCode = response_code;
        Abort_Short_Answer(given);
        Open_Request_Restore();
    }
    Aside_Aborts_Clear();
}

// The result code of the abort's answer, as the short answer carries it.
Text<12> Rc_Text(const Trn_Result_View& r) {
    Text<12> rc;
    rc.format("%d", r.rc);
    return rc;
}

// The ResponseCode of an abort that came too late: no terminal answer names
// one.
constexpr const char* Too_Late_Code = "-1";

// The short answer of an abort that came too late (the transaction it aimed
// at ended before the terminal answered the abort, or the wait for that
// answer ran out): nothing was stopped, so the abort failed, and a failed
// abort with no transaction running for it is answered in every
// abort_response; the legacy program answers an AbortRequest only under
// abort_response 1. nullptr for none.
const char* Too_Late_Answer() {
    if constexpr (Is_Legacy) return abort_response == 1 ? "Failure" : nullptr;
    return "Failure";
}

// The legacy program answers an AbortRequest only under abort_response 1,
// on its own connection: the one being handled (the abort found no request
// of its connection waiting) and those that waited aside.
void Legacy_Abort_Answer(const Trn_Result_View& r) {
    Result_Line_End();
    Result_Ack();
    Abort_No_Longer_Awaited();
    const char* given = abort_response == 1 ? (Rc_Success(r.rc) ? "Aborted" : "Failure") : nullptr;
    const bool asked = given != nullptr && Opi_Request.RequestType == "AbortRequest";
    // The abort is answered on the connection it came on, whatever became of
    // the connection of the transaction it stopped.
    if (asked && Handled_Request_Waits_Here()) {
        Opi_Response.RequestType = "AbortRequest";
        Opi_Response.ResponseCode.format("%d", r.rc);
        Abort_Short_Answer(given);
        // The short answer ends the abort, unless the transaction it stopped
        // still waits and becomes current again.
        if (!Saved_Request_Restore()) Waiting_Request.waiting = false;
    }
    Aside_Aborts_Answer(Rc_Text(r).s, given);
}

}  // namespace

namespace {

// The answer to aborts that waited aside while the stopped transaction's
// request stayed the current one: a confirmed abort makes that
// transaction's failure "Aborted" (and its pre-request sends nothing on);
// the aborts are answered under abort_response (with a transaction running:
// every answer under 2, a refusal only under 1). The answer they get, or
// nullptr.
const char* Aside_Abort_Confirms(const Trn_Result_View& r) {
    const bool ok = Rc_Success(r.rc);
    if (ok) {
        Abort_Ok = true;
        if (Terminal_Trn_Open) Open_Trn.abort_confirmed = true;
    }
    if (!(abort_response == 2 || (abort_response == 1 && !ok))) return nullptr;
    return ok ? "Aborted" : "Failure";
}

// The answer to the AbortRequest (or AbortMessage) being handled, by
// abort_response and whether the transaction it stops still runs for its
// request. The short answer it got, or by the rules would have got on its
// connection; nullptr for none.
const char* Own_Abort_Answer(const Trn_Result_View& r) {
    const bool ok = Rc_Success(r.rc);
    const char* overall = ok ? "Aborted" : "Failure";
    const bool running = Abort_Target_Running();
    const bool here = Handled_Request_Waits_Here();
    const char* given = nullptr;
    if ((!running && abort_response <= 0) ||
        ((!running || abort_response >= 1) && (abort_response == 2 || !ok)))
        given = overall;
    if (here && !running && abort_response <= 0) {
        Opi_Response.RequestType = Opi_Request.RequestType;
        Opi_Response.ResponseCode.format("%d", r.rc);
        Abort_Short_Answer(overall);
        // No transaction runs: the abort was the request waiting.
        Waiting_Request.waiting = false;
        return given;
    }
    if (here && (!running || abort_response >= 1)) {
        Opi_Response.RequestType = Opi_Request.RequestType;
        Opi_Response.ResponseCode.format("%d", r.rc);
        Opi_Response.OverallResult = overall;
        if (given) {
            Abort_Short_Answer(overall);
            // With a transaction running its own result is still owed.
            if (!running) Waiting_Request.waiting = false;
        }
    }
    if (running && Opi_Request.RequestType == "AbortRequest" && Saved_Request_Restore()) {
        Opi_Response.ResponseCode.format("%d", r.rc);
        if (ok) Abort_Ok = true;
        Opi_Response.OverallResult = overall;
    }
    if (!running && timeout_opi_t4 > 0) Timer_Start(t_OpiT4);
    return given;
}

}  // namespace

bool Abort_Target_Running() { return Trn_Active && Saved_Request_Waits; }

void Abort_Answer(const Trn_Result_View& r) {
    if constexpr (Is_Legacy) {
        Legacy_Abort_Answer(r);
        return;
    }
    Result_Line_End();
    Result_Ack();
    Abort_No_Longer_Awaited();
    // The abort was sent for the request being handled, or for one that
    // waits aside; the AbortRequests that joined it get the same answer. An
    // abort the program sent on its own (the transaction request's time
    // limit) was asked by no POS request: the transaction's own result, or
    // its give-up, is the one answer.
    const char* given = nullptr;
    if (Abort_Asked())
        given = Own_Abort_Answer(r);
    else if (Aside_Abort_Waits())
        given = Aside_Abort_Confirms(r);
    Aside_Aborts_Answer(Rc_Text(r).s, given);
}

bool Handled_Abort_Too_Late() {
    if (!(Opi_Request.RequestType == "AbortRequest") || !Handled_Request_Waits_Here()) return false;
    const char* given = Too_Late_Answer();
    if (given == nullptr) return true;
    Open_Request_Keep();
    Opi_Area_Clear(Opi_Response);
    Opi_Response.RequestType = Opi_Request.RequestType;
    Opi_Response.ResponseCode = Too_Late_Code;
    Abort_Short_Answer(given);
    Open_Request_Restore();
    return true;
}

void Aside_Aborts_Too_Late() {
    if (!Aside_Abort_Waits() || Open_Request_Is_Kept()) return;
    // Asking may give up a transaction past its bound, which answers them.
    if (Abort_Awaited() || !Aside_Abort_Waits()) return;
    Channel_Log("EFT", "--", "NO ANSWER TO THE ABORT, THE ABORTS THAT WAITED FOR IT ARE ANSWERED\n");
    Aside_Aborts_Answer(Too_Late_Code, Too_Late_Answer());
}

void Abort_Answer_Missing() {
    Abort_No_Longer_Awaited();
    // The transaction it was sent for (if any) still runs: its request
    // becomes current again and its result answers it.
    if (Handled_Abort_Too_Late() && Too_Late_Answer() != nullptr && !Saved_Request_Restore())
        Waiting_Request.waiting = false;
    Aside_Aborts_Too_Late();
}

namespace {

// Sends ESC "XX" with the amount and number of the transaction to reverse.
int Reversal_Send(const Trn_Result_View& r, const Terminal_Trn* follows) {
    char* text = Reversal_Text;
    const size_t size = sizeof Reversal_Text;
    Text<Opi_Slot> c, n;
    Field_Get_N(r.data, r.length, 'c', c, Opi_Slot, true);
    Field_Get_N(r.data, r.length, 'n', n, Opi_Slot, true);
    snprintf(text, size, "%cXX%cA%s%cN%s", Dravik_ESC, Dravik_ESC, Last_Amount.s, Dravik_ESC,
             Last_Trn_Number.s);
    if (!c.empty()) Text_Append_Format(text, size - 1, "%cc%s", Dravik_ESC, c.s);
    if (!n.empty()) Text_Append_Format(text, size - 1, "%cn%s", Dravik_ESC, n.s);
    if (Eft_Log_Brief) {
        Log_Line_Begin();
        Log_Line_Add("%s %s <- %s %s ", Time_Stamp(), "EFT", "TrnReq", Description_By_Trn_Code("X"));
        Log_Line_Add("|A%s|N%s (%d)\n", Last_Amount.s, Last_Trn_Number.s, Eft_Link);
        Log_Line_Write();
    }
    Msg_Build(&Reversal_Msg, DRAVIK_TRN_REQ, text);
    if (timeout_trn_req > 0) Timer_Start(t_TrnReq);
    const int sent = MsgSend(&Eft_Link, Reversal_Msg);
    if (sent > 0) {
        Timer_Stop(t_TrnReq);
        Terminal_Trn_Open_For(Trn_Kind::Reversal, text, follows);
        Terminal_Trn_Acked();
    }
    return sent;
}

}  // namespace

namespace {

// The amount the transaction asked for, in minor units: the field A it sent,
// else the TotalAmount of its request. A POS connection that came after the
// request's own was lost starts with an empty request area; the request as
// it went to the terminal is still kept.
int32_t Asked_Amount(const Terminal_Trn& trn) {
    if (!trn.amount.empty()) return static_cast<int32_t>(strtol(trn.amount.s, nullptr, 10));
    const Opi_Request_Area& q =
        Opi_Request.RequestType.empty() && !Saved_Request.RequestType.empty() ? Saved_Request : Opi_Request;
    return Amount_To_Minor(q.TotalAmount.s);
}

// The asked amount as the log shows it.
const char* Asked_Amount_Text(const Terminal_Trn& trn, char* out, size_t size) {
    const int32_t minor = Asked_Amount(trn);
    if (trn.amount.empty() && Opi_Request.TotalAmount.empty() && Saved_Request.TotalAmount.empty()) return "";
    return Minor_To_Amount(minor, out, size - 1);
}

}  // namespace

Reversal_Outcome Auto_Reversal(const Trn_Result_View& r, const Terminal_Trn& trn, bool never_answered) {
    const bool lost =
        never_answered || Waiting_Request.connection_lost || Eft_Disconnected || Reversal_Pos_Lost || Reversal_Eft_Lost;
    if (!abort_reversal || !lost || !Rc_Success(r.rc)) return Reversal_Outcome::Not_Due;

    if (Asked_Amount(trn) != Amount_To_Minor(Opi_Response.PaymentAmount.s)) {
        char asked[Amount_Text_Capacity + 1];
        Channel_Log("EFT", "--", "ERROR AMOUNT FOR REVERSAL: %s / %s\n", Asked_Amount_Text(trn, asked, sizeof asked),
                    Opi_Response.PaymentAmount.s);
        return Reversal_Outcome::Amount_Mismatch;
    }
    if (r.code[0] == 'X') {
        if (Pos_Main > 0) Channel_Log("EFT", "--", "THE TRANSACTION IS A REVERSAL, #-1\n");
        return Reversal_Outcome::Was_Reversal;
    }
    // The transaction's own result, kept for the case that the reversal
    // cannot go out: the payment then stands and the POS must learn so.
    const Text<Opi_Slot> own_result = Opi_Response.OverallResult;
    const Text<Opi_Slot> own_code = Opi_Response.ResponseCode;
    Opi_Response.OverallResult = "Failure";
    Opi_Response.ResponseCode = "-1";
    // The amount it names is the transaction's own: the one its result
    // approved (Last_Amount, when kept for it), else the one it asked for.
    if (Last_Amount.empty()) Last_Amount.format("%ld", static_cast<long>(Asked_Amount(trn)));
    Channel_Log("EFT", "--", "ABORT, REVERSION OF THE LAST TRANSACTION\n");
    if (Terminal_Trn_Open) {
        // Another transaction runs on the terminal: no reversal can go now.
        Channel_Log("EFT", "--", "ERROR, THE TERMINAL RUNS ANOTHER TRANSACTION\n");
    } else if (Reversal_Send(r, &trn) > 0) {
        Reversal_Sent = true;
        Reversed = Reversed_Transaction{trn.request_type.s, Opi_Response.PaymentAmount, Last_Trn_Number,
                                        Opi_Response.STAN, Opi_Response.TimeStamp};
        if (timeout_trn_req > 0) Timer_Start(t_Reversal);
        return Reversal_Outcome::Sent;
    }
    Timer_Stop(t_TrnReq);
    Channel_Log("EFT", "--", "ERROR, THE REVERSAL OF THE LAST TRANSACTION IS NOT SENT: A=%s N=%s\n",
                Last_Amount.s, Last_Trn_Number.s);
    Opi_Response.OverallResult = own_result;
    Opi_Response.ResponseCode = own_code;
    Text<128> why;
    why.format("Automatic reversal not sent: the approved transaction stands (number %s)", Last_Trn_Number.s);
    Unreceived_Result_Record(why.s);
    return Reversal_Outcome::Send_Failed;
}

void Reversal_Result_Missing(const char* why) {
    if (!Reversal_Sent) return;
    Reversal_Result_Came();
    // Its result is no longer awaited: one that still comes is a late one.
    // (The give-up finds no reversal awaited now and records nothing more.)
    if (Terminal_Trn_Open && Open_Trn.kind == Trn_Kind::Reversal) Terminal_Trn_Given_Up(why);
    Channel_Log("EFT", "--", "NO RESULT OF THE REVERSAL (%s), CHECK THE TRANSACTION: AMOUNT %s N=%s STAN=%s\n", why,
                Reversed.amount.s, Reversed.number.s, Reversed.stan.s);
    Error_File_Printf("No result of the reversal of the last transaction (%s): check the transaction (amount %s, "
                      "number %s, STAN %s)",
                      why, Reversed.amount.s, Reversed.number.s, Reversed.stan.s);
}

namespace {

// The error file's line of a reversal that did not undo its transaction
// (why: what the terminal answered).
void Reversal_Failed_Record(const char* why) {
    const Reversed_Transaction& t = Reversed;
    Error_File_Printf("The reversal of the last transaction failed (%s): the transaction stands (%s, amount %s, "
                      "STAN %s, number %s, time %s)",
                      why, t.type.s, t.amount.s, t.stan.s, t.number.s, t.time.s);
}

}  // namespace

void Reversal_Declined(const char* rc) {
    Text<32> why;
    why.format("rc %s", rc);
    Reversal_Failed_Record(why.s);
}

void Reversal_Refused() {
    if (!Reversal_Sent) return;
    Reversal_Result_Came();
    Channel_Log("EFT", "--", "THE TERMINAL REFUSED THE REVERSAL, THE TRANSACTION STANDS: AMOUNT %s N=%s STAN=%s\n",
                Reversed.amount.s, Reversed.number.s, Reversed.stan.s);
    Reversal_Failed_Record("refused by the terminal");
}

void Reversal_Result_Came() {
    Reversal_Sent = false;
    Timer_Stop(t_Reversal);
}

// Besides the transaction state (Transaction_State_Reset) and the record
// (Opi_Reset), these steps keep only the transaction a reversal names.
void Pre_Requests_Reset() { Reversed = Reversed_Transaction{}; }
