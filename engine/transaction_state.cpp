/*
 * Holds the flags, counters and last values that the engine's parts share as plain globals, and
 * the reset that restores their start-up values. Bringing a saved request back after an abort
 * takes two steps: the arrival check latches whether it may return, and the restore goes by that
 * latch alone.
 */
#include "engine/transaction_state.h"

#include "channels/channels.h"
#include "legacy/variant.h"
#include "platform/clock.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "shell/timers.h"

bool Trn_Pending = false;
bool Trn_Active = false;
bool Pre_Request_Pending = false;
bool Receipt_Copy_Pending = false;
bool Abort_Ok = false;
bool Device_Failed = false;
bool Display_Acked = false;
bool Pmg_Open_After_Display = false;
bool Reversal_Pos_Lost = false;
bool Reversal_Eft_Lost = false;
bool Reversal_Sent = false;
bool Saved_Request_Waits = false;
bool Terminal_Trn_Open = false;


Trn_Text Last_Stan;
Trn_Text Last_Amount;
Trn_Text Last_Trn_Number;

uint32_t Request_Counter = 0;
uint32_t Eft_Reference_Counter = 1;
uint16_t Sequence_Counter = 0;

Sale_Item Sale_Items[Sale_Item_Max];

int32_t Agent_Operation = 0;
int32_t Provider_Kind = 0;

void Transaction_State_Reset() {
    Answer_State_Reset();
    Trn_Pending = Trn_Active = Pre_Request_Pending = Receipt_Copy_Pending = false;
    Abort_Ok = Device_Failed = false;
    Display_Acked = Pmg_Open_After_Display = false;
    Reversal_Pos_Lost = Reversal_Eft_Lost = Reversal_Sent = false;
    Saved_Request_Waits = false;
    // Empties the records directly and clears Terminal_Trn_Open; no transaction is ended, so no
    // reversal is reported missing.
    Terminal_Trn_Reset();
    Pos_Request_Reset();
    Last_Stan.clear();
    Last_Amount.clear();
    Last_Trn_Number.clear();
    Request_Counter = 0;
    Eft_Reference_Counter = 1;
    Sequence_Counter = 0;
    for (Sale_Item& item : Sale_Items) item = Sale_Item{};
    Agent_Operation = 0;
    Provider_Kind = 0;
}

int Abort_Mode() {
    // Outside a template the branch not taken is still compiled, so abort_request must be declared
    // in both programs.
    if constexpr (Is_Legacy) return abort_request;
    return 1;
}

void Saved_Request_Note_Arrival() {
    // Assigned afresh at each arrival, so a true left by an earlier request cannot survive.
    Saved_Request_Waits = Waiting_Request.waiting && Trn_Pending && !Waiting_Request.connection_lost && !Pre_Request_Pending &&
                          !Saved_Request.RequestType.empty();
}

bool Saved_Request_Restore() {
    // The latch stays set after a restore: a second call before the next arrival copies the
    // request and clears the answer area again.
    if (!Saved_Request_Waits) return false;
    Opi_Request = Saved_Request;
    Opi_Area_Clear(Opi_Response);
    return true;
}

