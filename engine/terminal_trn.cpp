#include "engine/terminal_trn.h"

#include <cstdlib>
#include <cstring>

#include "channels/channels.h"
#include "engine/pre_requests.h"
#include "engine/transaction_state.h"
#include "link/fields.h"
#include "opi/amounts.h"
#include "opi/opi_message.h"
#include "platform/clock.h"
#include "shell/log.h"

Terminal_Trn Open_Trn;
Terminal_Trn Ended_Trn[Ended_Trn_Count];

namespace {

// The kind of a transaction code: what the terminal answers it with.
enum class Code_Kind : uint8_t { Reversal, Status, Other };

Code_Kind Kind_Of_Code(const char* code) {
    if (code[0] == 'X') return Code_Kind::Reversal;
    if (code[0] == 's') return Code_Kind::Status;
    return Code_Kind::Other;
}

// The fields of the TRN_REQ text that tell its result from another's.
void Sent_Fields_Read(Terminal_Trn& trn, const char* text) {
    const size_t n = strlen(text);
    Field_Get_N(text, n, 'X', trn.code, 5, true);
    Field_Get_N(text, n, 'j', trn.request_field, 8, true);
    Field_Get_N(text, n, 'A', trn.amount, 14, true);
    Field_Get_N(text, n, 'J', trn.currency, 3, true);
    Field_Get_N(text, n, 'N', trn.number, 10, true);
    Field_Get_N(text, n, 's', trn.stan, 20, true);
}

// The open transaction moves to the ended ones, the newest first.
void Open_Trn_Close(Trn_Stage stage, bool result_came) {
    if (Open_Trn.stage != Trn_Stage::Sent && Open_Trn.stage != Trn_Stage::Acked) return;
    Open_Trn.stage = stage;
    Open_Trn.result_came = result_came;
    for (size_t i = Ended_Trn_Count - 1; i > 0; --i) Ended_Trn[i] = Ended_Trn[i - 1];
    Ended_Trn[0] = Open_Trn;
    Open_Trn = Terminal_Trn{};
    Terminal_Trn_Open = false;
}

bool Fits(const Terminal_Trn& trn, const char* code, const char* request_field) {
    if (trn.stage == Trn_Stage::None) return false;
    // A request sent without a code (ServiceCommand, Login) takes any answer.
    if (!trn.code.empty() && Kind_Of_Code(code) != Kind_Of_Code(trn.code.s)) return false;
    if (request_field[0] == '\0' || trn.request_field.empty()) return true;
    return trn.request_field == request_field;
}

}  // namespace

void Terminal_Trn_Open_For(Trn_Kind kind, const char* text, const Terminal_Trn* follows) {
    Terminal_Trn trn{};
    trn.kind = kind;
    trn.stage = Trn_Stage::Sent;
    Sent_Fields_Read(trn, text ? text : "");
    if (kind == Trn_Kind::Reversal || kind == Trn_Kind::Receipt_Copy) {
        // It runs for the request of the transaction it follows.
        const Terminal_Trn& before = follows ? *follows : Ended_Trn[0];
        trn.connection = before.connection;
        trn.request_type = before.request_type;
        trn.request_id = before.request_id;
    } else {
        trn.connection = Pos_Request_Connection();
        trn.request_type = Opi_Request.RequestType;
        trn.request_id = Opi_Request.RequestID;
    }
    trn.since = Plat_Mono_Seconds();
    // A transaction the terminal leaves open is over once it takes another.
    if (Terminal_Trn_Open && Open_Trn.kind == Trn_Kind::Reversal)
        Reversal_Result_Missing("THE TERMINAL TOOK A NEWER TRANSACTION");
    Open_Trn_Close(Trn_Stage::Given_Up, false);
    Open_Trn = trn;
    Terminal_Trn_Open = true;
}

void Terminal_Trn_Acked() {
    if (Open_Trn.stage == Trn_Stage::Sent) Open_Trn.stage = Trn_Stage::Acked;
}

void Terminal_Trn_Result_Ends() { Open_Trn_Close(Trn_Stage::Ended, true); }

void Terminal_Trn_Refused() {
    if (!Terminal_Trn_Open) return;
    Channel_Log("EFT", "--", "THE TERMINAL REFUSED THE TRANSACTION, IT ENDS\n");
    Open_Trn_Close(Trn_Stage::Ended, false);
}

void Terminal_Trn_Given_Up() { Open_Trn_Close(Trn_Stage::Given_Up, false); }

Trn_Match Terminal_Trn_Match(const char* code, const char* request_field) {
    if (Fits(Open_Trn, code, request_field)) return Trn_Match{Trn_Match_Kind::Open, &Open_Trn};
    for (Terminal_Trn& trn : Ended_Trn)
        if (Fits(trn, code, request_field)) return Trn_Match{Trn_Match_Kind::Late, &trn};
    return Trn_Match{Trn_Match_Kind::Unknown, nullptr};
}

const char* Terminal_Trn_Amount_Text(const Terminal_Trn& trn, char* out, size_t cap) {
    out[0] = '\0';
    if (trn.amount.empty()) return out;
    return Minor_To_Amount(static_cast<int32_t>(strtol(trn.amount.s, nullptr, 10)), out, cap - 1);
}

bool Terminal_Trn_Pos_Here(const Terminal_Trn& trn) {
    return Pos_Request_On_Open_Connection(trn.connection);
}

// ---- the names the main loop and the request side know ----

void Terminal_Trn_Opened() { Terminal_Trn_Open_For(Trn_Kind::Request, ""); }

void Terminal_Trn_Ended() { Terminal_Trn_Result_Ends(); }

void Terminal_Trn_Link_Lost() {
    if (!Terminal_Trn_Open) return;
    Channel_Log("EFT", "--", "THE OPEN TRANSACTION ENDS WITH ITS TERMINAL LINK\n");
    Reversal_Eft_Lost = true;
    Open_Trn_Close(Trn_Stage::Ended, false);
}

bool Terminal_Trn_Running() {
    if (!Terminal_Trn_Open) return false;
    if (Plat_Mono_Seconds() - Open_Trn.since <= Terminal_Trn_Bound_Seconds) return true;
    Channel_Log("EFT", "--", "TIMEOUT OPEN TRANSACTION (%d sec), THE TERMINAL IS FREE AGAIN\n",
                Terminal_Trn_Bound_Seconds);
    Terminal_Trn_Given_Up();
    return false;
}

void Terminal_Trn_Reset() {
    Open_Trn = Terminal_Trn{};
    for (Terminal_Trn& trn : Ended_Trn) trn = Terminal_Trn{};
    Terminal_Trn_Open = false;
}
