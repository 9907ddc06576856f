#include "engine/link_hooks.h"

#include "channels/channels.h"
#include "engine/dialogs.h"
#include "engine/pos_send.h"
#include "engine/pre_requests.h"
#include "engine/results.h"
#include "engine/transaction_state.h"
#include "link/dispatcher.h"
#include "opi/opi_message.h"
#include "shell/timers.h"

namespace {

// The terminal's refusal (its CAN, its NAK of the transaction request) just
// ended this transaction (nullptr: none was open); the failure answer that
// follows it takes it.
struct Refusal {
    bool came = false;
    const Terminal_Trn* trn = nullptr;
};
Refusal Last_Refusal;

// The refused transaction's guard (timeout_eft_t1) has nothing left to
// abort: left running, it would send the abort to an idle terminal, or into
// a later transaction. A refused reversal leaves its approved transaction
// charged.
void Refused() {
    Last_Refusal = Refusal{true, Terminal_Trn_Refused()};
    if (Last_Refusal.trn == nullptr) return;
    Timer_Stop(t_EftT1);
    if (Last_Refusal.trn->kind == Trn_Kind::Reversal) Reversal_Refused();
}

// The automatic reversal is the open transaction (the legacy program takes
// the terminal's CAN as its refusal only then).
bool Reversal_Open() { return Terminal_Trn_Open && Open_Trn.kind == Trn_Kind::Reversal; }

// The refused transaction's request waits saved behind an AbortRequest that
// came after it on its connection: it becomes the current request again.
bool Saved_Behind_Abort(const Terminal_Trn& trn) {
    return trn.connection == Pos_Request_Connection() && Saved_Request.Record_Number == trn.request_number &&
           Saved_Request_Restore();
}

// A refusal answers only the request its transaction was opened for: any
// other waiting request (or none) is not the refused one's.
bool Refusal_Answers_Waiting(const Refusal& refusal) {
    if (!refusal.came) return true;
    if (refusal.trn != nullptr && Terminal_Trn_For_Current_Request(*refusal.trn)) return true;
    if (refusal.trn != nullptr && Saved_Behind_Abort(*refusal.trn)) return true;
    Channel_Log("POS", "--", "REFUSAL NOT ANSWERED, THE WAITING REQUEST IS NOT THE REFUSED TRANSACTION'S (%d)\n",
                Pos_Main);
    return false;
}

// The terminal's CAN, its NAK of the transaction request or "NO_DATA" ends
// the request that waits for its answer. With none waiting (answered
// already, or none asked) the POS gets nothing: it would take the failure
// for the answer to its next request.
int Answer_Failure(const char* response_code) {
    const Refusal refusal = Last_Refusal;
    Last_Refusal = Refusal{};
    if (!Pos_Request_Waits()) return 0;
    if (!Refusal_Answers_Waiting(refusal)) return 0;
    return Pos_Answer_Local("Failure", response_code, Answer_Close::Failure_Rule, true);
}

}  // namespace

void Engine_Install_Link_Hooks() {
    Link_Engine.trn_res = TrnRes;
    Link_Engine.event_req = Event_Req_Dispatch;
    Link_Engine.answer_failure = Answer_Failure;
    Link_Engine.cashier_display = CashierDisplay_Output;
    Link_Engine.trn_acked = Terminal_Trn_Acked;
    Link_Engine.trn_refused = Refused;
    Link_Engine.reversal_open = Reversal_Open;
}
