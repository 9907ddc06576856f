#include "engine/stop_record.h"

#include "channels/channels.h"
#include "engine/pre_requests.h"
#include "engine/transaction_state.h"
#include "opi/amounts.h"
#include "opi/opi_message.h"
#include "platform/clock.h"
#include "shell/log.h"

namespace {

// The request whose TRN_REQ went out last.
struct Sent_Request {
    decltype(Opi_Request_Area::RequestType) type;
    decltype(Opi_Request_Area::RequestID) id;
    decltype(Opi_Request_Area::TotalAmount) amount;
    Text<Iso_Time_Capacity> time;
};
Sent_Request Sent;

}  // namespace

void Sent_Request_Note() {
    Sent.type = Opi_Request.RequestType;
    Sent.id = Opi_Request.RequestID;
    Sent.amount = Opi_Request.TotalAmount;
    char text[Iso_Time_Capacity + 1];
    const size_t time_length = Format_Iso_Time(Plat_Epoch_Seconds(), text, sizeof text - 1);
    Sent.time = time_length > 0 ? text : "";
}

void Open_Transaction_Stopped() {
    if (Reversal_Sent) {
        Reversal_Result_Missing("STOPPED BEFORE ITS RESULT");
        return;
    }
    if (!Terminal_Trn_Open) return;
    Terminal_Trn_Ended();
    Channel_Log("EFT", "--", "STOPPED IN AN OPEN TRANSACTION: %s, REQUESTID %s, AMOUNT %s, IN THE ERROR FILE\n",
                Sent.type.s, Sent.id.s, Sent.amount.s);
    Error_File_Printf("Terminal transaction stopped before its result, it may stand (%s, RequestID %s, amount %s, "
                      "time %s)",
                      Sent.type.s, Sent.id.s, Sent.amount.s, Sent.time.s);
}

void Stop_Record_Reset() { Sent = Sent_Request{}; }
