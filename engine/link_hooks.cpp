#include "engine/link_hooks.h"

#include "engine/dialogs.h"
#include "engine/pos_send.h"
#include "engine/results.h"
#include "engine/transaction_state.h"
#include "link/dispatcher.h"
#include "opi/opi_message.h"

namespace {

// The terminal's CAN, its NAK of the transaction request or "NO_DATA" ends
// the request that waits for its answer. With none waiting (answered
// already, or none asked) the POS gets nothing: it would take the failure
// for the answer to its next request.
int Answer_Failure(const char* response_code) {
    if (!Pos_Request_Waits()) return 0;
    return Pos_Answer_Local("Failure", response_code, Answer_Close::Failure_Rule, true);
}

}  // namespace

void Engine_Install_Link_Hooks() {
    Link_Engine.trn_res = TrnRes;
    Link_Engine.event_req = Event_Req_Dispatch;
    Link_Engine.answer_failure = Answer_Failure;
    Link_Engine.cashier_display = CashierDisplay_Output;
    Link_Engine.trn_acked = Terminal_Trn_Acked;
    Link_Engine.trn_refused = Terminal_Trn_Refused;
}
