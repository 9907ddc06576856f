#include "engine/stop_record.h"

#include "channels/channels.h"
#include "engine/pre_requests.h"
#include "engine/terminal_trn.h"
#include "engine/transaction_state.h"
#include "opi/amounts.h"
#include "platform/clock.h"
#include "shell/log.h"

namespace {

// The wall time at which the open transaction's TRN_REQ went out.
void Sent_Time_Text(const Terminal_Trn& trn, char* out, size_t cap) {
    const int64_t sent = Plat_Epoch_Seconds() - (Plat_Mono_Seconds() - trn.since);
    if (Format_Iso_Time(sent, out, cap) == 0) out[0] = '\0';
}

// A pre-request stopped before its answer: the request it went ahead of
// was never sent to the terminal, so nothing of it can stand. The line names
// the pre-request and the request that was not sent.
void Pre_Request_Stopped(const Terminal_Trn& pre, const char* time) {
    // The two pre-requests, by the names the request side logs them under.
    const char* name = pre.code == "si" ? "GetAppInfo" : "GetLastTransaction";
    const bool in_file = Error_File_Printf("Pre-request %s stopped before its answer: the %s was not sent to the "
                                           "terminal, nothing was charged (RequestID %s, time %s)",
                                           name, pre.request_type.s, pre.request_id.s, time);
    Channel_Log("EFT", "--", "STOPPED IN THE PRE-REQUEST %s: %s, REQUESTID %s, NOT SENT, %s\n", name,
                pre.request_type.s, pre.request_id.s, Error_File_Where(in_file));
}

}  // namespace

void Open_Transaction_Stopped() {
    if (Reversal_Sent) {
        Reversal_Result_Missing("STOPPED BEFORE ITS RESULT");
        return;
    }
    if (!Terminal_Trn_Open) return;
    const Terminal_Trn trn = Open_Trn;
    Terminal_Trn_Given_Up("STOPPED BEFORE ITS RESULT");
    char amount[Amount_Text_Capacity + 1];
    Terminal_Trn_Amount_Text(trn, amount, sizeof amount);
    char time[Iso_Time_Capacity + 1];
    Sent_Time_Text(trn, time, sizeof time - 1);
    if (trn.kind == Trn_Kind::Pre_Request) {
        Pre_Request_Stopped(trn, time);
        return;
    }
    const bool in_file = Error_File_Printf("Terminal transaction stopped before its result, it may stand (%s, "
                                           "RequestID %s, amount %s, time %s)",
                                           trn.request_type.s, trn.request_id.s, amount, time);
    Channel_Log("EFT", "--", "STOPPED IN AN OPEN TRANSACTION: %s, REQUESTID %s, AMOUNT %s, %s\n", trn.request_type.s,
                trn.request_id.s, amount, Error_File_Where(in_file));
}
