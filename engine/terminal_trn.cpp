#include "engine/terminal_trn.h"

#include <cstdlib>
#include <cstring>

#include "channels/channels.h"
#include "engine/pre_requests.h"
#include "engine/result_line.h"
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
    // An abort still unanswered came too late for it: the AbortRequests that
    // wait for that answer are answered before anything of its end is.
    Aside_Aborts_Too_Late();
}

bool Fits(const Terminal_Trn& trn, const Trn_Result_Seen& seen) {
    if (trn.stage == Trn_Stage::None) return false;
    // A request sent without a code (ServiceCommand, Login) takes an answer
    // of any kind, but not one whose field j names another request.
    const Code_Kind kind = Kind_Of_Code(seen.code.s);
    if (!trn.code.empty() && Kind_Of_Code(trn.code.s) != kind) return false;
    // A status answer's field j names the terminal's last transaction.
    if (kind == Code_Kind::Status) return true;
    if (seen.request_field.empty() || trn.request_field.empty()) return true;
    return trn.request_field == seen.request_field.s;
}

long Minor_Of(const char* amount) { return strtol(amount, nullptr, 10); }

// Two values of the same field, both present, the same: they name one
// transaction.
bool Both_Name(const char* sent, const char* seen, bool by_value) {
    if (sent[0] == '\0' || seen[0] == '\0') return false;
    return by_value ? Minor_Of(sent) == Minor_Of(seen) : strcmp(sent, seen) == 0;
}

// The open transaction was sent without a code, so its fit says nothing of
// the result: one whose j, STAN or amount is this ended transaction's is
// this one's.
bool Names_Over_Codeless(const Terminal_Trn& trn, const Trn_Result_Seen& seen) {
    if (!Open_Trn.code.empty()) return false;
    return Both_Name(trn.request_field.s, seen.request_field.s, false) || Both_Name(trn.stan.s, seen.stan.s, false) ||
           Both_Name(trn.amount.s, seen.amount.s, true);
}

// The amount tells the result as this transaction's and not the open one's.
bool Amount_Tells(const Terminal_Trn& trn, const Trn_Result_Seen& seen) {
    if (seen.amount.empty() || trn.amount.empty() || Open_Trn.amount.empty()) return false;
    const long got = Minor_Of(seen.amount.s);
    return got == Minor_Of(trn.amount.s) && got != Minor_Of(Open_Trn.amount.s);
}

// A value the terminal sent, compared as a number: "00" is "0", "01250" is
// "1250". Text that is no number is compared as text; an absent field
// equals only an absent one.
bool Same_Value(const char* a, const char* b) {
    if (a[0] == '\0' || b[0] == '\0') return a[0] == b[0];
    char* a_end = nullptr;
    char* b_end = nullptr;
    const long a_value = strtol(a, &a_end, 10);
    const long b_value = strtol(b, &b_end, 10);
    if (*a_end != '\0' || *b_end != '\0') return strcmp(a, b) == 0;
    return a_value == b_value;
}

bool Same_Result(const Trn_Result_Seen& a, const Trn_Result_Seen& b) {
    return a.code == b.code.s && a.request_field == b.request_field.s && Same_Value(a.rc.s, b.rc.s) &&
           a.stan == b.stan.s && Same_Value(a.amount.s, b.amount.s) && a.number == b.number.s;
}

// A STAN or transaction number the terminal gave: present and not all zeros
// (a decline may carry "000000").
bool Terminal_Number(const char* text) {
    if (text[0] == '\0') return false;
    return strspn(text, "0") != strlen(text);
}

bool Approved(const Trn_Result_Seen& seen) {
    return !seen.rc.empty() && Rc_Success(static_cast<int>(Minor_Of(seen.rc.s)));
}

// The terminal's own numbers name its transaction: a result with the STAN
// and number of one that came, approved as that one was, is the same
// transaction, whatever its text.
bool Same_Terminal_Numbers(const Trn_Result_Seen& first, const Trn_Result_Seen& seen) {
    return Terminal_Number(first.stan.s) && Terminal_Number(first.number.s) && first.stan == seen.stan.s &&
           first.number == seen.number.s && Approved(first) == Approved(seen);
}

bool Copy_Of(const Trn_Result_Seen& first, const Trn_Result_Seen& seen) {
    return Same_Result(first, seen) || Same_Terminal_Numbers(first, seen);
}

// A copy of a result that came, known as such whatever transaction is open:
// one equal field for field that carries a number of the terminal's own, or
// one with the same STAN and number. A status answer is no copy here: it
// names the terminal's last transaction, and the next status request's
// answer may carry the same. Nor is a result without a terminal number,
// such as a decline: the open transaction's own may look the same.
bool Known_Copy(const Terminal_Trn& trn, const Trn_Result_Seen& seen) {
    if (!trn.result_came || Kind_Of_Code(seen.code.s) == Code_Kind::Status) return false;
    // The copy rules protect approvals: a decline that the open transaction,
    // waiting for its result, could have sent is its own, even where a
    // terminal keeps its STAN and number for declines.
    if (!Approved(seen) && Fits(Open_Trn, seen)) return false;
    const Trn_Result_Seen& first = trn.first_result;
    const bool numbered = Terminal_Number(seen.stan.s) || Terminal_Number(seen.number.s);
    return (numbered && Same_Result(first, seen)) || Same_Terminal_Numbers(first, seen);
}

// An ended transaction's result: its first one, a repeat of that, or another.
Trn_Match Ended_Match(Terminal_Trn& trn, const Trn_Result_Seen& seen) {
    if (!trn.result_came) return Trn_Match{Trn_Match_Kind::Late, &trn};
    if (Copy_Of(trn.first_result, seen)) return Trn_Match{Trn_Match_Kind::Repeat, &trn};
    return Trn_Match{Trn_Match_Kind::Second, &trn};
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
        trn.request_number = before.request_number;
        trn.connection = before.connection;
        trn.request_type = before.request_type;
        trn.request_id = before.request_id;
    } else {
        trn.request_number = Opi_Request.Record_Number;
        trn.connection = Pos_Request_Connection();
        trn.request_type = Opi_Request.RequestType;
        trn.request_id = Opi_Request.RequestID;
    }
    trn.since = Plat_Mono_Seconds();
    // A transaction the terminal leaves open is over once it takes another.
    Terminal_Trn_Given_Up("THE TERMINAL TOOK A NEWER TRANSACTION");
    Open_Trn = trn;
    Terminal_Trn_Open = true;
}

void Terminal_Trn_Acked() {
    if (Open_Trn.stage == Trn_Stage::Sent) Open_Trn.stage = Trn_Stage::Acked;
}

void Terminal_Trn_Result_Ends() { Open_Trn_Close(Trn_Stage::Ended, true); }

const Terminal_Trn* Terminal_Trn_Refused() {
    if (!Terminal_Trn_Open) return nullptr;
    Channel_Log("EFT", "--", "THE TERMINAL REFUSED THE TRANSACTION, IT ENDS\n");
    Open_Trn_Close(Trn_Stage::Ended, false);
    return &Ended_Trn[0];
}

void Terminal_Trn_Given_Up(const char* why) {
    // A reversal given up gets no result: the payment it was to undo may
    // stand, and the error file names it now, whatever comes after.
    if (Terminal_Trn_Open && Open_Trn.kind == Trn_Kind::Reversal) Reversal_Result_Missing(why);
    Open_Trn_Close(Trn_Stage::Given_Up, false);
}

Trn_Match Terminal_Trn_Match(const Trn_Result_Seen& seen) {
    for (Terminal_Trn& trn : Ended_Trn)
        if (Fits(trn, seen) && Known_Copy(trn, seen)) return Trn_Match{Trn_Match_Kind::Repeat, &trn};
    const bool open_fits = Fits(Open_Trn, seen);
    for (Terminal_Trn& trn : Ended_Trn) {
        if (!Fits(trn, seen)) continue;
        // Where field j and the code cannot tell the two, the amount can;
        // an open transaction sent without a code is told by j, STAN or
        // amount alone.
        if (open_fits && !Amount_Tells(trn, seen) && !Names_Over_Codeless(trn, seen)) continue;
        return Ended_Match(trn, seen);
    }
    if (open_fits) return Trn_Match{Trn_Match_Kind::Open, &Open_Trn};
    return Trn_Match{Trn_Match_Kind::Unknown, nullptr};
}

void Terminal_Trn_Result_Came(Terminal_Trn& trn, const Trn_Result_Seen& seen) {
    trn.result_came = true;
    trn.first_result = seen;
}

bool Terminal_Trn_For_Current_Request(const Terminal_Trn& trn) {
    return trn.connection == Pos_Request_Connection() && trn.request_number == Opi_Request.Record_Number;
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
    Terminal_Trn_Given_Up("TIMEOUT OPEN TRANSACTION");
    return false;
}

void Terminal_Trn_Reset() {
    Open_Trn = Terminal_Trn{};
    for (Terminal_Trn& trn : Ended_Trn) trn = Terminal_Trn{};
    Terminal_Trn_Open = false;
}
