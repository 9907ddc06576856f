#pragma once
// The terminal transaction: one record with one owner, opened by every
// TRN_REQ that starts a transaction on the terminal and ended by its result,
// the terminal's refusal (a NAK of the TRN_REQ, a CAN), the loss of the
// terminal link, the give-up or its bound. A result is matched to the record
// by what it carries, never by what the shared request and answer areas hold
// when it arrives; the last ended transactions are kept, so that a late
// result is known as theirs.
#include <cstddef>
#include <cstdint>

#include "platform/text.h"

// What a transaction was opened for.
enum class Trn_Kind : uint8_t {
    Request,       // a POS request's own transaction (also the real request
                   // after a pre-request, a terminal command, the
                   // GetLastTransaction asked of the terminal)
    Pre_Request,   // the GetAppInfo or GetLastTransaction before a request
    Reversal,      // the automatic reversal of an approved payment
    Receipt_Copy,  // the receipt copy after an Administration answer
};

// Where a transaction stands.
enum class Trn_Stage : uint8_t {
    None,      // no transaction in this slot
    Sent,      // its TRN_REQ went out
    Acked,     // the terminal acknowledged it
    Given_Up,  // no result was awaited any more (time limits)
    Ended,     // its result came, or the terminal refused it, or its link went
};

// What a result carries that tells it from another: its code (field X),
// field j, and the values that make it this result and no other: the result
// code (r), STAN (s), amount (A, minor units) and number (N), as sent.
struct Trn_Result_Seen {
    Text<5> code;
    Text<8> request_field;
    Text<10> rc;
    Text<20> stan;
    Text<14> amount;
    Text<10> number;
};

struct Terminal_Trn {
    Trn_Kind kind = Trn_Kind::Request;
    Trn_Stage stage = Trn_Stage::None;
    // What was sent: the fields X, j, A, J, and for a reversal N and s.
    Text<5> code;
    Text<8> request_field;
    Text<14> amount;
    Text<3> currency;
    Text<10> number;
    Text<20> stan;
    // The POS request it runs for: its record's number (Pos_Request_Record,
    // which names it; the header alone does not: a retry shares it), its
    // connection, and its RequestType and RequestID for the log and for an
    // answer read aside.
    uint32_t request_number = 0;
    uint32_t connection = 0;
    Text<60> request_type;
    Text<60> request_id;
    // When its TRN_REQ went out (monotonic seconds).
    int64_t since = 0;
    // Its result came, and what that first result carried: a copy of it
    // repeated later is only logged, a different one is a second result.
    bool result_came = false;
    Trn_Result_Seen first_result;
    // The terminal confirmed an abort of it.
    bool abort_confirmed = false;
    // An abort went out for it at a POS AbortRequest and the terminal's
    // answer to that abort is awaited: a further AbortRequest meanwhile
    // sends none and waits for the same answer (Abort_Awaited). Set by
    // Abort_Send (engine/requests.cpp), cleared when the terminal answers the
    // abort or t_AbortAnswer expires (Abort_No_Longer_Awaited,
    // engine/pre_requests.cpp); the record's end ends it too.
    bool abort_sent = false;
};

// The transaction open now (stage Sent or Acked), or an empty record.
extern Terminal_Trn Open_Trn;
// The transactions ended or given up last, the newest first.
inline constexpr size_t Ended_Trn_Count = 4;
extern Terminal_Trn Ended_Trn[Ended_Trn_Count];

// Opens the transaction for the TRN_REQ text that went out (ESC-separated
// fields led by field X). A request or pre-request runs for the POS request
// in Opi_Request on the connection it came on; a reversal or receipt copy
// runs for the POS request of the transaction it follows (`follows`, else
// the one that ended last). A transaction still open is given up first (the
// terminal runs only one).
void Terminal_Trn_Open_For(Trn_Kind kind, const char* text, const Terminal_Trn* follows = nullptr);
// The terminal acknowledged the open transaction's TRN_REQ.
void Terminal_Trn_Acked();
// The open transaction's result came: it ends.
void Terminal_Trn_Result_Ends();
// The terminal refused the open transaction (a NAK of its TRN_REQ, a CAN):
// it ends without a result; one that still comes is a late result. The
// record refused, or nullptr when none was open.
const Terminal_Trn* Terminal_Trn_Refused();
// No result of the open transaction is awaited any more (the time limit of
// the TRN_REQ, of the reversal, the bound, a newer transaction, a stop; why:
// which, as the log and the error file name it). An automatic reversal so
// given up is recorded at once (Reversal_Result_Missing): the payment it
// was to undo may stand.
void Terminal_Trn_Given_Up(const char* why);

// How a result belongs to the transactions.
enum class Trn_Match_Kind : uint8_t {
    Open,     // the open transaction's result
    Late,     // the first result of a transaction ended or given up before
    Repeat,   // a copy, field for field, of a result that came already
    Second,   // a result that differs from one that came already
    Unknown,  // no transaction known sent it
};
struct Trn_Match {
    Trn_Match_Kind how;
    Terminal_Trn* trn;  // the matched record (nullptr when Unknown)
};
// The matching rule, the one place where a result is given its transaction.
// A result fits a transaction when its code is of the same kind as the code
// sent: a code beginning with "X" answers a reversal, one beginning with "s"
// a status command (a pre-request, the receipt copy, the "s" requests), any
// other code a request of another kind (a request sent without a code takes
// a code of any kind); and, unless the result is a status answer, whose
// field j names the terminal's last transaction and not the one asked, when
// the result carries field j and the transaction sent one, the two are the
// same.
// A copy of the first result of an ended transaction is that transaction's
// repeat whatever transaction is open: one with the same code, j, r, s, A
// and N (r and A by value: "00" is "0", "01250" is "1250") that carries a
// STAN or number of the terminal's (present, not all zeros), or one with the
// STAN and number of that result (both present, not all zeros) and approved
// as it was; status answers ("s" codes) excepted, which name the terminal's
// last transaction; and a decline that the open transaction, waiting for its
// result, fits is that transaction's own (the copy rules protect approvals;
// a terminal may keep its STAN and number for declines). Otherwise the open
// transaction is tried first, then the ended ones, newest first. Where field
// j cannot tell the open transaction from an ended one that fits as well
// (the terminal echoes no j, or both sent the same cut one), the amount
// does: a result whose amount is the ended one's and not the open one's is
// the ended one's; and where the open one was sent without a code, a result
// whose j, STAN or amount is an ended one's (both present) is the ended
// one's. A result of a
// transaction whose result came is a repeat when it is a copy of that first
// one (the same code, j, r, s, A and N by value, or the same STAN and number
// approved alike), else a second result. What the terminal sends in place
// of a result ("?", the abort's "sa"/"sd") is not matched here: it belongs
// to the open transaction.
Trn_Match Terminal_Trn_Match(const Trn_Result_Seen& seen);
// The first result of the transaction came: noted in its record (before an
// open one ends).
void Terminal_Trn_Result_Came(Terminal_Trn& trn, const Trn_Result_Seen& seen);

// True when the transaction runs for the POS request being handled: the one
// on its connection (Waiting_Request) whose record the request area holds
// (its number, not its header).
bool Terminal_Trn_For_Current_Request(const Terminal_Trn& trn);

// The amount its TRN_REQ asked for (field A, in minor units) as an amount
// ("12.50") in out, of at least Amount_Text_Capacity + 1 bytes; "" when it
// asked for none.
const char* Terminal_Trn_Amount_Text(const Terminal_Trn& trn, char* out, size_t cap);

// True when the transaction's POS request came on the connection open now.
bool Terminal_Trn_Pos_Here(const Terminal_Trn& trn);

// Back to the start-up state (tests).
void Terminal_Trn_Reset();
