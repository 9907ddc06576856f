#include "engine/pos_request.h"

#include "channels/channels.h"
#include "engine/transaction_state.h"
#include "opi/answer_state.h"
#include "opi/opi_message.h"
#include "shell/timers.h"

Pos_Request_Record Waiting_Request;
Aside_Abort_List Aside_Aborts;

namespace {
// The connection open on Pos_Main (counted up at each close or replacement).
uint32_t Pos_Main_Generation = 0;
// The number given to the last request read.
uint32_t Pos_Request_Last_Number = 0;
}  // namespace

Pos_Request_Record Pos_Request_Just_Read() {
    Pos_Request_Record r;
    // 0 names no request: skipped when the count wraps.
    if (++Pos_Request_Last_Number == 0) ++Pos_Request_Last_Number;
    r.number = Pos_Request_Last_Number;
    Opi_Request.Record_Number = r.number;
    r.connection = Pos_Main_Generation;
    r.request_type = Opi_Request.RequestType;
    r.request_id = Opi_Request.RequestID;
    r.workstation_id = Opi_Request.WorkstationID;
    r.root = Opi_Message.RootName;
    r.waiting = true;
    return r;
}

// The losses and the answer in place of the result are the open
// transaction's: a request accepted anew leaves them to Request_Start.
void Pos_Request_Accepted() {
    // An AbortRequest whose abort's answer is still awaited (t_AbortAnswer)
    // keeps its claim when a later request takes its place: it waits aside
    // for that answer, or for the end of the wait.
    if (Waiting_Request.waiting && Waiting_Request.request_type == "AbortRequest" && t_AbortAnswer != 0)
        Aside_Abort_Add(Waiting_Request);
    const bool lost = Waiting_Request.connection_lost;
    const bool answered = Waiting_Request.answered_without_result;
    Waiting_Request = Pos_Request_Just_Read();
    Waiting_Request.connection_lost = lost;
    Waiting_Request.answered_without_result = answered;
}

bool Pos_Request_On_Open_Connection(uint32_t connection) {
    return Pos_Main != 0 && connection == Pos_Main_Generation;
}

uint32_t Pos_Connection_Now() { return Pos_Main_Generation; }
uint32_t Pos_Request_Connection() { return Waiting_Request.connection; }

bool Pos_Request_Here() { return Pos_Request_On_Open_Connection(Waiting_Request.connection); }

bool Handled_Request_Waits_Here() {
    return Waiting_Request.waiting && Pos_Request_Here() && Waiting_Request.number == Opi_Request.Record_Number;
}

bool Aside_Abort_Add(const Pos_Request_Record& abort) {
    if (!Aside_Abort_Room()) return false;
    Aside_Aborts.request[Aside_Aborts.count++] = abort;
    return true;
}

bool Aside_Abort_Room() { return Aside_Aborts.count < Aside_Abort_Max; }

bool Aside_Abort_Waits() {
    for (size_t i = 0; i < Aside_Aborts.count; ++i)
        if (Aside_Aborts.request[i].waiting) return true;
    return false;
}

void Aside_Aborts_Clear() { Aside_Aborts = Aside_Abort_List{}; }

bool Abort_Awaited() {
    if (Terminal_Trn_Open) return Terminal_Trn_Running() && Open_Trn.abort_sent;
    // An abort that found the terminal idle is awaited until its answer or
    // the end of the wait (t_AbortAnswer); one sent for the transaction that
    // ended last came too late with that end.
    return t_AbortAnswer != 0 && !Ended_Trn[0].abort_sent;
}

bool Pos_Main_Closed_With_Request() {
    ++Pos_Main_Generation;
    if (!(Waiting_Request.waiting || Trn_Pending || Pre_Request_Pending || t_TrnReq != 0 || Terminal_Trn_Open)) return false;
    Waiting_Request.connection_lost = true;
    Reversal_Pos_Lost = true;
    return true;
}

bool Pos_Request_Waits() { return Pos_Main != 0 && Waiting_Request.waiting && !Waiting_Request.connection_lost; }

Pos_Result_Way Pos_Result_Goes() {
    if (Pos_Main > 0 && Waiting_Request.connection_lost) return Pos_Result_Way::Connection_Lost;
    if (Waiting_Request.answered_without_result) return Pos_Result_Way::Answered_Already;
    if (Pos_Main <= 0) return Pos_Result_Way::Pos_Closed;
    if (!Waiting_Request.waiting) return Pos_Result_Way::None_Waiting;
    return Pos_Result_Way::Send;
}

bool Pos_Request_Awaits_Result() { return Waiting_Request.waiting || Waiting_Request.answered_without_result; }

void Pos_Request_Reset() {
    Waiting_Request = Pos_Request_Record{};
    Aside_Aborts_Clear();
    Pos_Main_Generation = 0;
    Pos_Request_Last_Number = 0;
}
