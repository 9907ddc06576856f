#include "engine/link_hooks.h"

#include "engine/dialogs.h"
#include "engine/pos_send.h"
#include "engine/results.h"
#include "link/dispatcher.h"
#include "opi/opi_message.h"

namespace {

int Answer_Failure(const char* response_code) {
    if (response_code != nullptr) Opi_Response.ResponseCode = response_code;
    return Opi_Response_Send("Failure");
}

}  // namespace

void Engine_Install_Link_Hooks() {
    Link_Engine.trn_res = TrnRes;
    Link_Engine.event_req = Event_Req_Dispatch;
    Link_Engine.answer_failure = Answer_Failure;
    Link_Engine.cashier_display = CashierDisplay_Output;
}
