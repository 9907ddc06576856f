#include "engine/results.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "engine/dialogs.h"
#include "engine/pos_send.h"
#include "engine/pre_requests.h"
#include "engine/probes.h"
#include "engine/requests.h"
#include "engine/result_line.h"
#include "engine/transaction_state.h"
#include "legacy/last_transaction.h"
#include "legacy/result_texts.h"
#include "link/commands.h"
#include "legacy/variant.h"
#include "link/exchange.h"
#include "link/fields.h"
#include "link/frame.h"
#include "opi/amounts.h"
#include "opi/answer_state.h"
#include "opi/opi_message.h"
#include "opi/request_types.h"
#include "opi/writers.h"
#include "platform/clock.h"
#include "shell/helpers.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "shell/pmg_note.h"

Result_Calls Result_Io = {Opi_Send, Opi_To_TrnReq, Pos_Answer_Close_Rule};

namespace {

// The records the result side builds into; none is needed past its call.
char Result_Line_Piece[Log_Line_Capacity + 1];  // one piece of the result line
char Answer_Xml[Opi_Out_Size];                  // the answer to the POS
Dravik_Msg Receipt_Copy_Msg;                    // ESC "XsC", the receipt copy
Dravik_Msg Swipe_End_Msg;                       // ESC "Xsd", the end of a card swipe

}  // namespace

// ---------------------------------------------------------------- log line

void Result_Line_Begin() {
    Log_Line_Begin();
    if (!Eft_Log_Brief) return;
    Log_Head_Add("EFT", "->");
}

void Result_Line_Add(const char* fmt, ...) {
    if (!Eft_Log_Brief) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(Result_Line_Piece, sizeof Result_Line_Piece, fmt, ap);
    va_end(ap);
    Log_Line_Add("%s", Result_Line_Piece);
}

void Result_Line_End() {
    if (!Eft_Log_Brief) {
        Log_Line_Begin();
        return;
    }
    Log_Line_Add(" (%d)\n", Eft_Link);
    Log_Line_Write();
}

void Result_Ack() { Send_Ack(&Eft_Link); }

namespace {

// The result being handled has had its error-file line.
bool Unreceived_Recorded = false;

// The amount of the result: the payment's, or an agent's.
const char* Result_Amount() {
    return Opi_Response.PaymentAmount.empty() ? Opi_Response.Amount.s : Opi_Response.PaymentAmount.s;
}

// An approved result that went to no POS: recorded, and the log says so.
void Unsent_Approved_Result() {
    bool in_file = false;
    if (!Unreceived_Result_Record("Result approved, not received by any POS and not reversed", &in_file)) return;
    Channel_Log("POS", "--", "APPROVED RESULT NOT RECEIVED BY ANY POS: AMOUNT %s, STAN %s, %s\n", Result_Amount(),
                Opi_Response.STAN.s, Error_File_Where(in_file));
}

}  // namespace

bool Unreceived_Result_Record(const char* why, bool* in_file) {
    const Opi_Response_Area& r = Opi_Response;
    if (Unreceived_Recorded || !(r.OverallResult == "Success")) return false;
    Unreceived_Recorded = true;
    const bool written = Error_File_Printf("%s (%s, amount %s, STAN %s, time %s)", why, r.RequestType.s,
                                           Result_Amount(), r.STAN.s, r.TimeStamp.s);
    if (in_file != nullptr) *in_file = written;
    return true;
}

namespace {

// ---------------------------------------------------------------- the result

// The result being translated, as TrnRes read it: the message data (ended by
// a NUL behind the used bytes), field X, field r and its value (-1 when absent
// or empty), and the fields "+" and "8". Filled once by TrnRes; every step
// reads it through the Trn_Result_View that TrnRes hands on.
struct Held_Result {
    char data[Dravik_Max_Data + 1];
    size_t length;
    Text<5> code;
    Text<10> r_text;
    int rc;
    char plus[Dravik_Max_Data + 1];
    size_t plus_length;
    char eight[Dravik_Max_Data + 1];
    size_t eight_length;
    bool own_command;  // an "sa"/"sd" that a transaction sent as itself
};
Held_Result Held;

// The record of the transaction the result being handled belongs to.
Terminal_Trn Result_Trn;

Trn_Result_View View_Of_Held() {
    return Trn_Result_View{Held.data,  Held.length,      Held.code.s,          Held.rc,
                           !Held.r_text.empty(), Held.r_text.s, Held.plus, Held.plus_length,
                           Held.eight, Held.eight_length, Held.own_command};
}

// A value read from the result, and the sub-field of "8" being read.
char Value[Dravik_Max_Data + 1];
char Sub[Dravik_Max_Data + 1];
size_t Sub_Len;

// Amounts: the texts of fields A and E.
Text<14> Amount_A, Amount_E;
bool Stan_From_I;  // field I gave the STAN: s and N are not read

bool Code_Is(const Trn_Result_View& res, const char* c) { return strcmp(res.code, c) == 0; }
bool Is_Agent_Code(const Trn_Result_View& res) { return Code_Is(res, "r") || Code_Is(res, "q"); }
bool Command_Code(const Trn_Result_View& res) { return Code_Is(res, "sa") || Code_Is(res, "sd"); }
// The terminal's answer to an abort: an "sa" or "sd" that is not the result
// of a transaction sent as that command.
bool Abort_Code(const Trn_Result_View& res) { return Command_Code(res) && !res.own_command; }
bool Request_Is(const char* t) { return Opi_Request.RequestType == t; }
// Field r as logged: "???" when absent.
const char* Rc_Shown(const Trn_Result_View& res) { return res.rc_present ? res.rc_text : "???"; }

size_t Field(const Trn_Result_View& res, char letter, char* out, size_t cap, size_t max, bool trim) {
    return Field_Get_N(res.data, res.length, letter, out, cap, max, trim);
}

// The terminal's integer text: 0 when not a number.
int Number_Of(const char* text) { return static_cast<int>(strtol(text, nullptr, 10)); }

// ---------------------------------------------------------------- field table
//
// The result fields in the order they are read and logged. A row names where
// the value is (a field of the data, a sub-field or group of field "+", a
// sub-field of "8", a group of the sub-field of "8" being read), its letter
// and the most characters taken; when() holds when it is read at all, and
// store() takes the value. The log shows a field as "|", a sub-field as "."
// and a group as "~" with letter and value, or with the mask text instead of
// the value; an empty mask hides it.

enum Source : uint8_t {
    SRC_DATA,        // ESC field of the message
    SRC_PLUS_SUB,    // FS sub-field of "+"
    SRC_PLUS_GROUP,  // GS group anywhere in "+"
    SRC_EIGHT_SUB,   // FS sub-field of "8"
    SRC_SUB_GROUP,   // GS group in the sub-field of "8" just opened
    SRC_OPEN_PLUS,   // field "+" itself
    SRC_OPEN_EIGHT,  // field "8" itself
    SRC_OPEN_SUB,    // a sub-field of "8" that holds groups
    SRC_NONE,        // a step between rows: store(nullptr) runs
};

struct Field_Row {
    Source source;
    char letter;
    size_t max;  // 0: the whole value
    bool trim;
    const char* mask;  // nullptr: the value is shown; "": not shown
    bool (*when)(const Trn_Result_View& res);
    void (*store)(const Trn_Result_View& res, const char* value);
};

bool Always(const Trn_Result_View&) { return true; }
bool With_Currency(const Trn_Result_View&) { return currency != 0; }
bool With_Atc(const Trn_Result_View&) { return !Is_Legacy && atc; }
bool Stan_Fields(const Trn_Result_View&) { return !Stan_From_I; }
bool With_Expiry(const Trn_Result_View&) { return expiry_date > 0; }
bool Without_Vantor(const Trn_Result_View&) { return !vantor; }
bool With_Vantor(const Trn_Result_View&) { return vantor; }
bool With_Aid(const Trn_Result_View&) { return aid_parameter; }
bool Aid_Or_Service(const Trn_Result_View&) { return !Is_Legacy || aid_parameter; }
bool Date_Field(const Trn_Result_View&) { return (Is_Legacy || !atc) && Opi_Response.TimeStamp.empty(); }

// Minor units from the terminal, stored as an amount text.
template <size_t N>
void Store_Minor(Text<N>& slot, const char* value) {
    char text[Amount_Text_Capacity + 1];
    slot = Minor_To_Amount(Number_Of(value), text, sizeof text - 1);
}

void Store_A(const Trn_Result_View&, const char* v) { Amount_A = v; }
void Store_E(const Trn_Result_View&, const char* v) { Amount_E = v; }

// The amounts of the service program (fields A and E together).
void Amounts_Service(const Trn_Result_View& res) {
    const bool a_set = !Amount_A.empty();
    const bool e_set = !Amount_E.empty();
    const bool o_or_l = Code_Is(res, "O") || Code_Is(res, "L");
    const int32_t a = Number_Of(Amount_A.s);
    const int32_t e = Number_Of(Amount_E.s);
    if (a_set) {
        if (Is_Agent_Code(res)) {
            Store_Minor(Opi_Response.Amount, Amount_A.s);
            Last_Amount.clear();
        } else if (o_or_l) {
            Store_Minor(Opi_Response.TotalAmount, Amount_A.s);
            if (Opi_Response.PaymentAmount.empty()) Store_Minor(Opi_Response.PaymentAmount, Amount_A.s);
        } else {
            Store_Minor(Opi_Response.PaymentAmount, Amount_A.s);
        }
    }
    if (Code_Is(res, "V") || Code_Is(res, "a")) Opi_Response.PaymentAmount = "0.00";
    if (e_set && !o_or_l) {
        Store_Minor(Opi_Response.CashBackAmount, Amount_E.s);
        if (Opi_Response.PaymentAmount.empty()) Opi_Response.PaymentAmount = "0.00";
    }
    if (!Opi_Response.PaymentAmount.empty() && a != Amount_To_Minor(Opi_Request.TotalAmount.s))
        Opi_Response.OriginalAmount =
            Opi_Request.TotalAmount.empty() ? "0.00" : Opi_Request.TotalAmount.s;
    if (!o_or_l && (!Opi_Response.PaymentAmount.empty() || !Opi_Response.CashBackAmount.empty())) {
        char text[Amount_Text_Capacity + 1];
        const int64_t total = amount_with_casback == 1 ? int64_t{a} + e : a;
        Opi_Response.TotalAmount = Minor_To_Amount(static_cast<int32_t>(total), text, sizeof text - 1);
        if (payment_reversal == 2 && a_set) Last_Amount = Amount_A.s;
    }
}

// The legacy program's older amounts: A is the payment amount, E the cash
// back; the writer derives the rest.
void Legacy_Amounts(const Trn_Result_View& res) {
    if (!Amount_A.empty()) {
        Store_Minor(Opi_Response.PaymentAmount, Amount_A.s);
        if (Is_Agent_Code(res)) Store_Minor(Opi_Response.Amount, Amount_A.s);
        if (payment_reversal) Last_Amount = Amount_A.s;
    }
    if (!Amount_E.empty()) Store_Minor(Opi_Response.CashBackAmount, Amount_E.s);
}

void Amounts(const Trn_Result_View& res, const char*) {
    if constexpr (Is_Legacy)
        Legacy_Amounts(res);
    else
        Amounts_Service(res);
}

void Store_S(const Trn_Result_View&, const char* v) {
    if (!Is_Legacy && (Request_Is("Administration") || Request_Is("GetLastTransaction"))) {
        Opi_Response.OriginalReferenceNumber = v;
        if (!Opi_Request.ReferenceNumber.empty()) Opi_Response.ReferenceNumber = Opi_Request.ReferenceNumber;
    } else {
        Opi_Response.ReferenceNumber = v;
    }
}

void Store_I(const Trn_Result_View&, const char* v) {
    Opi_Response.STAN = v;
    Stan_From_I = true;
}

void Store_N(const Trn_Result_View&, const char* v) {
    Opi_Response.TransactionID = v;
    Last_Trn_Number = v;
    if (Opi_Response.STAN.empty()) Opi_Response.STAN = v;
}

void Keep_Stan(const Trn_Result_View&, const char*) {
    if (!Opi_Response.STAN.empty()) Last_Stan = Opi_Response.STAN;
}

void Store_Expiry(const Trn_Result_View&, const char* v) {
    const size_t n = strlen(v);
    if (expiry_date == 1 && n >= 3) {
        // "12/25" gives "1225": the third character goes, four are kept.
        char four[5] = {v[0], v[1], '\0', '\0', '\0'};
        for (size_t i = 3; i < n && i < 5; ++i) four[i - 1] = v[i];
        Opi_Response.ExpiryDate = four;
    } else {
        Opi_Response.ExpiryDate = v;
    }
}

bool All_Digits(const char* v, size_t n) {
    if (strlen(v) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (v[i] < '0' || v[i] > '9') return false;
    return true;
}

void Store_T(const Trn_Result_View&, const char* v) {
    if (!All_Digits(v, 12)) return;
    Opi_Response.TimeStamp.format("20%.2s-%.2s-%.2sT%.2s:%.2s:%.2s", v, v + 2, v + 4, v + 6, v + 8, v + 10);
}

void Store_D(const Trn_Result_View&, const char* v) {
    if (strlen(v) != 8) return;
    Opi_Response.TimeStamp.format("%.4s-%.2s-%.2s", v, v + 4, v + 6);
}

void Time_Now(const Trn_Result_View&, const char*) {
    if (!Opi_Response.TimeStamp.empty()) return;
    char text[Iso_Time_Capacity + 1];
    if (Format_Iso_Time(Plat_Epoch_Seconds(), text, sizeof text - 1) > 0) Opi_Response.TimeStamp = text;
}

void Store_Group_T(const Trn_Result_View& res, const char* v) {
    if (Is_Agent_Code(res))
        Opi_Response.OperatorTimestamp = v;
    else
        Opi_Response.TransactionID = v;
}

void Store_Approval(const Trn_Result_View&, const char* v) {
    if constexpr (Is_Legacy) {
        if (Opi_Response.ServiceName == "CHECK" && Opi_Request.OperatorName == "Lumira") {
            Opi_Response.ApprovalCode = "Lumira";
            Result_Line_Add("->Lumira");
            return;
        }
    }
    Opi_Response.ApprovalCode = v;
}

void Nothing(const Trn_Result_View&, const char*) {}

// Field j is the RequestID the terminal echoes, cut to what the field holds:
// the answer names the request's own (Answer_Fields). The legacy
// last-transaction answer's OriginalHeader names the transaction it
// describes.
void Store_j(const Trn_Result_View& res, const char* v) {
    if (Is_Legacy && strstr(res.code, "sL")) Opi_Response.OriginalRequestID = v;
}

#define SLOT(name) [](const Trn_Result_View&, const char* v) { Opi_Response.name = v; }
#define MINOR(name) [](const Trn_Result_View&, const char* v) { Store_Minor(Opi_Response.name, v); }

const Field_Row Field_Table[] = {
    {SRC_DATA, 'A', 14, true, nullptr, Always, Store_A},
    {SRC_DATA, 'E', 14, true, nullptr, Always, Store_E},
    {SRC_NONE, 0, 0, false, nullptr, Always, Amounts},
    {SRC_DATA, 'J', 3, true, nullptr, With_Currency, SLOT(Currency)},
    {SRC_DATA, 'S', 16, true, nullptr, Always, Store_S},
    {SRC_DATA, 'T', 32, true, nullptr, Always, SLOT(TerminalID)},
    {SRC_DATA, 'j', 8, true, nullptr, Always, Store_j},
    {SRC_DATA, 'I', 61, true, nullptr, With_Atc, Store_I},
    {SRC_DATA, 's', 20, true, nullptr, Stan_Fields, SLOT(STAN)},
    {SRC_DATA, 'N', 10, true, nullptr, Stan_Fields, Store_N},
    {SRC_NONE, 0, 0, false, nullptr, Always, Keep_Stan},
    {SRC_DATA, 'P', 20, true, "", Always, SLOT(CardPAN)},
    {SRC_DATA, 'p', 64, true, nullptr, Always, SLOT(PaymentToken)},
    {SRC_DATA, 'V', 32, true, "", With_Expiry, Store_Expiry},
    {SRC_DATA, 'K', 128, true, nullptr, Always, SLOT(CardCircuit)},
    {SRC_DATA, 'g', 35, true, nullptr, Always, SLOT(GlobalReconciliationID)},
    {SRC_DATA, 'k', 3, true, nullptr, Always, [](const Trn_Result_View&, const char* v) {
         if (!Is_Legacy) Opi_Response.CardCode = v;
     }},
    {SRC_DATA, 't', 12, true, nullptr, Always, Store_T},
    {SRC_DATA, 'd', 8, true, nullptr, Date_Field, Store_D},
    {SRC_NONE, 0, 0, false, nullptr, Always, Time_Now},
    {SRC_DATA, 'q', 255, true, "<Track2>", Without_Vantor, SLOT(Track2)},
    {SRC_OPEN_PLUS, '+', Dravik_Max_Data, false, nullptr, Always, Nothing},
    {SRC_PLUS_SUB, 'A', 61, true, nullptr, With_Aid, SLOT(AIDParameter)},
    {SRC_PLUS_SUB, 'B', 61, true, nullptr, Always, SLOT(GlobalBatchID)},
    {SRC_PLUS_SUB, 'D', 61, true, nullptr, Aid_Or_Service, SLOT(CardCircuitCode)},
    {SRC_PLUS_SUB, 'E', 0, true, nullptr, Aid_Or_Service, SLOT(EventType)},
    {SRC_PLUS_SUB, 'J', 4096, false, "{JSON}", Always, SLOT(JSON)},
    {SRC_PLUS_SUB, 'O', 128, true, nullptr, Always, SLOT(OrderCode)},
    {SRC_PLUS_SUB, 'V', 26, true, nullptr, Always, SLOT(VirtualID)},
    {SRC_PLUS_SUB, 'a', 61, true, nullptr, Always, SLOT(AcquirerID)},
    {SRC_PLUS_SUB, 'b', 61, true, nullptr, Always, SLOT(TerminalBatch)},
    {SRC_PLUS_SUB, 'd', 130, true, "<auth.type>", Always, SLOT(AuthorisationType)},
    {SRC_PLUS_SUB, 't', 130, true, "<card type>", Always, SLOT(CardType)},
    {SRC_PLUS_GROUP, 'A', 10, true, nullptr, Always, SLOT(ActionCode)},
    {SRC_PLUS_GROUP, 'J', 256, true, "{JSON}", Always, Nothing},
    {SRC_PLUS_GROUP, 'R', 15, true, nullptr, Always, SLOT(RRN)},
    {SRC_PLUS_GROUP, 'T', 20, true, nullptr, Always, SLOT(TransactID)},
    {SRC_PLUS_GROUP, 'X', 3, true, nullptr, Always, Nothing},
    {SRC_PLUS_GROUP, 'a', 12, true, nullptr, Always, SLOT(AuthCode)},
    {SRC_PLUS_GROUP, 'b', 14, true, nullptr, Always, SLOT(Balance)},
    {SRC_PLUS_GROUP, 'c', 14, true, nullptr, Always, SLOT(CustomerType)},
    {SRC_PLUS_GROUP, 'd', 8, true, nullptr, Always, SLOT(DueDate)},
    {SRC_PLUS_GROUP, 'i', 65, true, nullptr, Always, SLOT(SystemCode)},
    {SRC_PLUS_GROUP, 'j', 32, true, nullptr, Always, Nothing},
    {SRC_PLUS_GROUP, 'k', 3, true, nullptr, Always, SLOT(CardCircuit)},
    {SRC_PLUS_GROUP, 'm', 15, true, nullptr, Always, SLOT(PhoneNumber)},
    {SRC_PLUS_GROUP, 'n', 35, true, nullptr, Always, SLOT(ConfirmationNumber)},
    {SRC_PLUS_GROUP, 'o', 32, true, "", Always, SLOT(OperatorName)},
    {SRC_PLUS_GROUP, 'p', 30, true, nullptr, Always, Nothing},
    {SRC_PLUS_GROUP, 't', 60, true, nullptr, Always, Store_Group_T},
    {SRC_OPEN_EIGHT, '8', Dravik_Max_Data, false, nullptr, Always, Nothing},
    {SRC_OPEN_SUB, 'A', Dravik_Max_Data, false, nullptr, Always, Nothing},
    {SRC_SUB_GROUP, 'G', 18, true, nullptr, Always, MINOR(TypAmount)},
    {SRC_SUB_GROUP, 'S', 18, true, nullptr, Always, MINOR(SurchargeAmount)},
    {SRC_SUB_GROUP, 'T', 18, true, nullptr, Always, MINOR(TaxAmount)},
    {SRC_EIGHT_SUB, 'C', 1, true, nullptr, Always, SLOT(PartiallyAuthorised)},
    {SRC_EIGHT_SUB, 'E', 4, true, nullptr, Always, SLOT(DeviceId)},
    {SRC_OPEN_SUB, 'T', Dravik_Max_Data, false, nullptr, Always, Nothing},
    {SRC_SUB_GROUP, '1', 79, true, "<Track1>", With_Vantor, SLOT(Track1)},
    {SRC_SUB_GROUP, '2', 255, true, "<Track2>", With_Vantor, SLOT(Track2)},
    {SRC_SUB_GROUP, '3', 107, true, "<Track3>", With_Vantor, SLOT(Track3)},
    {SRC_OPEN_SUB, 'U', Dravik_Max_Data, false, nullptr, Always, Nothing},
    {SRC_SUB_GROUP, 'G', 36, true, nullptr, Always, SLOT(TransactionGuid)},
    {SRC_EIGHT_SUB, 'Y', 2, true, nullptr, Always, SLOT(PaymentMethod)},
    {SRC_DATA, 'a', 10, true, nullptr, Always, Store_Approval},
};

#undef SLOT
#undef MINOR

// Reads one row's value into Value (or opens "+", "8" or a sub-field of
// "8"); returns its length, 0 when absent.
size_t Row_Read(const Trn_Result_View& res, const Field_Row& row) {
    const size_t cap = sizeof Value - 1;
    // The legacy program reads its fields whole; S stays at 16.
    size_t max = row.max == 0 ? cap : row.max;
    if (Is_Legacy && row.letter != 'S' && row.source != SRC_SUB_GROUP) max = cap;
    switch (row.source) {
        case SRC_DATA:
            return Field(res, row.letter, Value, cap, max, row.trim);
        case SRC_PLUS_SUB:
            if (row.max == 0) return SubField_Get(res.plus, res.plus_length, row.letter, Value, cap, !row.trim);
            return SubField_Get_N(res.plus, res.plus_length, row.letter, Value, cap, max, row.trim);
        case SRC_PLUS_GROUP:
            return Group_Get_N(res.plus, res.plus_length, row.letter, Value, cap, max, row.trim);
        case SRC_EIGHT_SUB:
            return SubField_Get_N(res.eight, res.eight_length, row.letter, Value, cap, max, row.trim);
        case SRC_SUB_GROUP:
            return Group_Get_N(Sub, Sub_Len, row.letter, Value, cap, max, row.trim);
        case SRC_OPEN_PLUS:
            return res.plus_length;
        case SRC_OPEN_EIGHT:
            return res.eight_length;
        case SRC_OPEN_SUB:
            return Sub_Len = SubField_Get_Raw_N(res.eight, res.eight_length, row.letter, Sub, sizeof Sub - 1, max);
        case SRC_NONE:
            return 0;
    }
    return 0;
}

void Row_Log(const Field_Row& row, const char* value) {
    if (row.mask && row.mask[0] == '\0') return;
    char mark = '|';
    if (row.source == SRC_PLUS_SUB || row.source == SRC_EIGHT_SUB || row.source == SRC_OPEN_SUB) mark = '.';
    if (row.source == SRC_PLUS_GROUP || row.source == SRC_SUB_GROUP) mark = '~';
    const bool opens = row.source == SRC_OPEN_PLUS || row.source == SRC_OPEN_EIGHT || row.source == SRC_OPEN_SUB;
    Result_Line_Add("%c%c%s", mark, row.letter, opens ? "" : row.mask ? row.mask : value);
}

void Field_Table_Read(const Trn_Result_View& res) {
    Amount_A.clear();
    Amount_E.clear();
    Stan_From_I = false;
    Sub_Len = 0;
    Sub[0] = '\0';
    for (const Field_Row& row : Field_Table) {
        if (row.source == SRC_NONE) {
            row.store(res, nullptr);
            continue;
        }
        if (!row.when(res)) continue;
        if ((row.source == SRC_PLUS_SUB || row.source == SRC_PLUS_GROUP) && res.plus_length == 0) continue;
        if ((row.source == SRC_EIGHT_SUB || row.source == SRC_OPEN_SUB) && res.eight_length == 0) continue;
        if (row.source == SRC_SUB_GROUP && Sub_Len == 0) continue;
        if (Row_Read(res, row) == 0) continue;
        Row_Log(row, Value);
        row.store(res, Value);
    }
}

// ---------------------------------------------------------------- steps

// The agent operation decoded from group X of field "+".
struct Agent_Text_Row {
    char letter;
    const char* text;
    const char* ortel_text;  // for the operator "Ortel"; nullptr: the same
};
const Agent_Text_Row Agent_Text_Table[] = {
    {'C', "CANCEL", nullptr},      {'M', "CHARGE", "ACTIVATION"}, {'Q', "REVOKE", "DEACTIVATION"},
    {'V', "VERIFY", "BALANCE"},    {'W', "LOTTERY_WIN", nullptr}, {'m', "CHECK", nullptr},
};

void Agent_Operation_Decode(const Trn_Result_View& res) {
    Text<32> operator_name;
    Text<1> op;
    if (res.plus_length > 0) {
        Group_Get_N(res.plus, res.plus_length, 'o', operator_name, 32, true);
        if (operator_name.empty()) operator_name = Opi_Request.OperatorName;
        Group_Get_N(res.plus, res.plus_length, 'X', op, 1, true);
        for (const Agent_Text_Row& row : Agent_Text_Table) {
            if (op.empty() || op.s[0] != row.letter) continue;
            const bool ortel = operator_name == "Ortel" && row.ortel_text;
            Opi_Response.ServiceName = ortel ? row.ortel_text : row.text;
        }
    } else {
        operator_name = Opi_Request.OperatorName;
    }
    Result_Line_Add(" %s", Opi_Response.ServiceName.s);
    if (!operator_name.empty()) Result_Line_Add(" %s", operator_name.s);
}

// ResponseCode and OverallResult from field r.
void Result_Code_Map(const Trn_Result_View& res) {
    if (!res.rc_present) {
        Opi_Response.ResponseCode.clear();
        Opi_Response.OverallResult = "Failure";
        Result_Line_Add("|r???");
        return;
    }
    Opi_Response.ResponseCode = res.rc_text;
    Opi_Response.OverallResult = Rc_Success(res.rc) ? "Success" : "Failure";
    if (Abort_Code(res)) {
        if (Request_Is("AbortRequest") && Rc_Success(res.rc)) {
            Opi_Response.OverallResult = "Success";
            // Only an answer still owed is aborted: the last one stored
            // stands when no transaction ran for the abort.
            if (Abort_Target_Running()) Last_Response.OverallResult = "Aborted";
            Abort_Ok = true;
        } else {
            Opi_Response.OverallResult = "Failure";
        }
    }
    Result_Line_Add("|r%s", res.rc_text);
}

// The legacy program's form: the value as ResponseCode, a failure's text
// in the line (an agent's) or framed below it.
void Legacy_Result_Code_Map(const Trn_Result_View& res) {
    Opi_Response.ResponseCode.format("%d", res.rc);
    Opi_Response.OverallResult = Rc_Success(res.rc) ? "Success" : "Failure";
    Result_Line_Add(" r:%s", Rc_Shown(res));
    if (Rc_Success(res.rc)) return;
    if (Is_Agent_Code(res)) {
        Result_Line_Add(" - %s", Result_Code_Text(res.rc));
    } else {
        char text[128];
        snprintf(text, sizeof text, "RC = %d - %s", res.rc, Result_Code_Text(res.rc));
        Log_Framed_Text(text);
    }
}

// The OriginalHeader of a GetLastTransaction answer from field F.
void Last_Transaction_Header(const Trn_Result_View& res) {
    char f[Dravik_Max_Data + 1];
    size_t n = Field(res, 'F', f, sizeof f - 1, sizeof f - 1, false);
    if (n == 0) return;
    Text<5> x;
    Text<10> j, r;
    SubField_Get_N(f, n, 'X', x, 5, true);
    SubField_Get_N(f, n, 'j', j, 10, true);
    SubField_Get_N(f, n, 'r', r, 10, true);
    Result_Line_Add("|F");
    if (!x.empty()) {
        Opi_Response.OriginalRequestType = Request_Type_By_Trn_Code(x.s);
        Result_Line_Add(".X%s", x.s);
    }
    if (!j.empty()) {
        Opi_Response.OriginalRequestID = j;
        Result_Line_Add(".j%s", j.s);
    }
    if (!r.empty()) {
        Opi_Response.OriginalResponseCode = r;
        Opi_Response.OriginalOverallResult = Rc_Success(Number_Of(r.s)) ? "Success" : "Failure";
        Result_Line_Add(".r%s", r.s);
    }
}

// The terminal data of "sT" (field x).
void Terminal_Data(const Trn_Result_View& res) {
    char v[Dravik_Max_Data + 1];
    size_t n = Field(res, 'x', v, sizeof v - 1, sizeof v - 1, false);
    if (n == 0) return;
    Result_Line_Add("|x");
    static const char letters[] = "ACDMRTUVcpsu";
    for (const char* l = letters; *l; ++l) {
        Text<32> sub;
        if (SubField_Get_N(v, n, *l, sub, 32, true) == 0) continue;
        Result_Line_Add(".%c%s", *l, sub.s);
        if (*l == 'T') Opi_Response.TerminalID = sub;
        if constexpr (Is_Legacy) {
            if (*l == 'A') Opi_Response.AppVersion = sub;
            if (*l == 'C') Opi_Response.UpdateCategory = sub;
            if (*l == 'U') Opi_Response.Update = sub;
            if (*l == 'u') Opi_Response.UpdateWiFi = sub;
            if (*l == 'V') Opi_Response.OSVersion = sub;
        }
    }
}

// The application data of "si" (field i): logged as sub-fields and the
// version behind "|"; the legacy program logs it whole and keeps the version.
void App_Info(const Trn_Result_View& res) {
    char v[Dravik_Max_Data + 1];
    size_t n = Field(res, 'i', v, sizeof v - 1, sizeof v - 1, false);
    if (n == 0) return;
    const char* bar = strchr(v, '|');
    if constexpr (Is_Legacy) {
        if (bar) Opi_Response.AppVersion.set(bar + 1, strcspn(bar + 1, "|^"));
        Result_Line_Add("|i%s", v);
        return;
    }
    Result_Line_Add("|i");
    const size_t head = bar ? static_cast<size_t>(bar - v) : n;
    for (const char* l = "ptv"; *l; ++l) {
        Text<64> sub;
        if (SubField_Get_N(v, head, *l, sub, 64, true) > 0) Result_Line_Add(".%c%s", *l, sub.s);
    }
    if (bar) Result_Line_Add("^%.*s", static_cast<int>(strcspn(bar + 1, "|^")), bar + 1);
}

// Terminal and application data of "sT" and "si".
void Terminal_Info(const Trn_Result_View& res) {
    if (Code_Is(res, "sT"))
        Terminal_Data(res);
    else if (Code_Is(res, "si"))
        App_Info(res);
}

// Card entry, comment and track 2.
void Card_Entry_Comment_Track(const Trn_Result_View& res) {
    Text<8> c;
    if (Field(res, 'C', c.s, 8, 8, true) > 0) {
        const char* kind = "Unspecified";
        if (c.s[0] == 'C') kind = "Chip";
        if (c.s[0] == 'D') kind = "Magnetic";
        if (c.s[0] == 'L') kind = "Contactless";
        if (c.s[0] == 'T') kind = "Manual";
        Result_Line_Add("|C%s-%s card", c.s, kind);
    }
    char d[Dravik_Max_Data + 1];
    size_t dn = Field(res, 'D', d, sizeof d - 1, sizeof d - 1, false);
    if (dn > 0 && !Is_Legacy && atc && Code_Is(res, "s?")) {
        Text<Opi_Slot> comment;
        Result_Line_Add("|D");
        const char letters[] = "CPLEO";
        for (int i = 0; i < 5; ++i) {
            Text<Opi_Slot> sub;
            if (SubField_Get_N(d, dn, letters[i], sub, Opi_Slot, true) == 0) continue;
            comment.append_format("%c%s%s", letters[i], sub.s, letters[i] == 'O' ? "" : " ");
            Result_Line_Add(".%c%s", letters[i], sub.s);
        }
        Opi_Response.ResponseComment = comment;
    } else if (dn > 0 && response_comment) {
        Trim(d);
        Opi_Response.ResponseComment = d;
        Result_Line_Add("|D%s", d);
    }
    if (Field(res, '2', Opi_Response.track2.s, decltype(Opi_Response.track2)::Capacity, 61, true) > 0)
        Result_Line_Add("|2<Track2>");
}

// The line is written, then the terminal acknowledged.
void Line_And_Ack() {
    Result_Line_End();
    if (ack_delay > 0) Delay(ack_delay, Log_Wording("Ack", "AckDelay"));
    Result_Ack();
}

// The receipt copy after an Administration answer. True when it was
// asked for (no answer now).
bool Receipt_Copy_Ask() {
    Last_Response = Opi_Response;
    Log_Printf("%s %s <- %s %s\n", Time_Stamp(), "EFT", "TrnReq", Description_By_Trn_Code("sC"));
    Command_Frame_Build(&Receipt_Copy_Msg, "sC", true);
    if (timeout_trn_req > 0) Timer_Start(t_TrnReq);
    if (MsgSend(&Eft_Link, Receipt_Copy_Msg) > 0) {
        Timer_Stop(t_TrnReq);
        Receipt_Copy_Pending = true;
        // The copy holds the terminal like any transaction until its answer.
        Terminal_Trn_Open_For(Trn_Kind::Receipt_Copy, reinterpret_cast<const char*>(Receipt_Copy_Msg.Data()));
        Terminal_Trn_Acked();
    }
    return true;
}

// The open transaction's first result carries the STAN of the last answer
// (unless its code repeats a STAN by nature): noted. It is answered all the
// same: a copy of an answered result is told by its transaction's record
// (Terminal_Trn_Match) and never comes here.
void Repeated_Stan(const Trn_Result_View& res, const Text<61>& stan) {
    if (!(Last_Response.STAN == stan.s)) return;
    if (strchr("XZs$", res.code[0])) return;
    Channel_Log("EFT", "->", "STAN=%s AS IN THE LAST ANSWER, THE TRANSACTION'S OWN RESULT IS ANSWERED\n", stan.s);
}

// The service program looks under resp_repeat_check, at an approved result
// with a real STAN.
void Repeated_Answer(const Trn_Result_View& res) {
    if (!resp_repeat_check) return;
    const Text<61>& stan = Opi_Response.STAN;
    if (stan.empty() || stan == "000000") return;
    if (!Rc_Success(res.rc)) return;
    Repeated_Stan(res, stan);
}

// The legacy program looks at every answer with a STAN.
void Legacy_Repeated_Answer(const Trn_Result_View& res) {
    const Text<61>& stan = Opi_Response.STAN;
    if (stan.empty()) return;
    Repeated_Stan(res, stan);
}

// The request was answered without its result (the main loop's give-up or
// no-message answer, the lost terminal, the terminal's CAN or NAK): a second
// answer would be taken for the answer to the POS's next request. An
// approved result the POS was not told of goes to the error file.
void Late_Result_Not_Sent() {
    // Dealt with once: a copy the terminal repeats finds no request waiting.
    Waiting_Request.answered_without_result = false;
    Channel_Log("POS", "--", "RESULT NOT SENT, THE REQUEST WAS ANSWERED ALREADY (%d)\n", Pos_Main);
    Unreceived_Result_Record("Result approved after the request was answered without it, not sent to the POS");
}

// The legacy program answers an agent result at once.
int Legacy_Agent_Answer(const Trn_Result_View& res) {
    Line_And_Ack();
    if (!Request_Is("RepeatLastMessage")) Last_Response = Opi_Response;
    if (pmg_msg) {
        if (res.rc < 0 || res.rc >= 10000)
            Pmg_Note.format("LastRC=%s", Opi_Response.ResponseCode.s);
        else
            Pmg_Note.clear();
    }
    int sent = 0;
    const Pos_Result_Way way = Pos_Result_Goes();
    if (way == Pos_Result_Way::Answered_Already) {
        Late_Result_Not_Sent();
    } else if (way == Pos_Result_Way::Send || way == Pos_Result_Way::None_Waiting) {
        // The agent's answer goes out at once, and ends the request.
        Waiting_Request.waiting = false;
        if (Opi_Write_Answer(&Opi_Message, Answer_Xml, sizeof Answer_Xml) > 0)
            sent = Result_Io.opi_send(&Pos_Main, Answer_Xml) > 0;
        Result_Io.close_rule();
    } else {
        Channel_Log("POS", "--", "ERROR SEND RESPONSE, %s IS CLOSED !!!\n", "POS");
    }
    if (!sent) Unsent_Approved_Result();
    Timer_Stop(t_OpiT1);
    Timer_Stop(t_OpiT3D);
    Timer_Stop(t_OpiT3M);
    Timer_Stop(t_OpiT3T);
    return sent;
}

// The short form of a result that is logged only: description, code, rc.
void Result_Line_Short(const Trn_Result_View& res) {
    Result_Line_Add(" %s |X%s|r%s", Description_By_Trn_Code(res.code), res.code, Rc_Shown(res));
    Result_Line_End();
    Result_Ack();
}

// A result no request waits for: the terminal repeats a TRN_RES whose ACK
// it missed, or it comes after its request was answered. It is ACKed, so
// that the terminal stops repeating it, and logged; answering it would give
// the request a second answer or answer another request with it, and
// nothing of it (follow-up request, reversal, Last_Response) may act again.
// The result of the open transaction is awaited even when its request's
// connection is gone and another request was answered since: it takes the
// lost POS's path.
bool Result_Not_Awaited(const Trn_Result_View& res, bool owed) {
    if (owed || Pos_Request_Awaits_Result()) return false;
    Result_Line_Short(res);
    Channel_Log("EFT", "--", "RESULT NOT ANSWERED, NO REQUEST WAITS FOR IT (%d)\n", Eft_Link);
    return true;
}

// A CLIENT terminal's connection is not kept between transactions.
void Client_Terminal_Close() {
    if (!Eft_Is_Client) return;
    if (Eft_Client > 0) Tcp_Close_Client(&Eft_Client);
    Eft_Link = 0;
}

// The reversal's own result: logged, never answered as another's. The
// awaited one (awaited) no longer waits.
int Reversal_Result(const Trn_Result_View& res, bool awaited) {
    if (awaited) Reversal_Result_Came();
    Result_Line_Short(res);
    // A late one may come while another transaction runs on the connection.
    if (awaited || !Terminal_Trn_Open) Client_Terminal_Close();
    Channel_Log("EFT", "--", "RESULT OF THE REVERSAL: %s, RC=%s\n", Rc_Success(res.rc) ? "REVERSED" : "NOT REVERSED",
                Rc_Shown(res));
    if (!Rc_Success(res.rc)) Reversal_Declined(Rc_Shown(res));
    return 0;
}

// --------------------------------------------------------- Result_To_Answer

// The terminal answered the transaction the abort was meant for: that
// transaction's request is answered.
void Abort_Target_Restore(const Trn_Result_View& res) {
    if (!Request_Is("AbortRequest") || Abort_Code(res)) return;
    Log_Printf("\n%s %s -- EXPECTED ABORT RESPONSE\n\n", Time_Stamp(), "EFT");
    // The abort came too late for the transaction that answers here: when
    // that transaction's request takes the result, the abort gets its own
    // answer first.
    if (Saved_Request_Waits) Handled_Abort_Too_Late();
    if (!Saved_Request_Restore()) return;
    Log_Printf("%s %s -- Original RequestType=%s\n", Time_Stamp(), "EFT", Saved_Request.RequestType.s);
}

// The head of the result line (the agent operation or the description, the
// code) and the mapped result code.
void Result_Head(const Trn_Result_View& res) {
    if (Is_Agent_Code(res))
        Agent_Operation_Decode(res);
    else
        Result_Line_Add(" %s", Description_By_Trn_Code(res.code));
    Result_Line_Add(" |X%s", res.code);
    if constexpr (Is_Legacy)
        Legacy_Result_Code_Map(res);
    else
        Result_Code_Map(res);
}

// With atc: a status answer succeeds, and 10004 to a reversal counts as 0.
void Atc_Result_Adjust(Trn_Result_View& res) {
    if (!atc) return;
    if (Code_Is(res, "s?")) Opi_Response.OverallResult = "Success";
    if (Code_Is(res, "X") && res.rc == 10004) {
        res.rc = 0;
        Opi_Response.OverallResult = "Success";
        Result_Line_Add("->0");
    }
}

// The terminal refused the request as a syntax error or busy.
int Refused_Answer() {
    Result_Line_Add(" - SYNTAX ERROR / BUSY");
    Result_Line_End();
    Result_Ack();
    return Trn_End();
}

// The receipt copy's answer returns the Administration answer held back.
int Receipt_Copy_Return() {
    Receipt_Copy_Pending = false;
    Result_Line_End();
    Result_Ack();
    Opi_Response = Last_Response;
    return Trn_End();
}

// The answer's root and request type and the fields of the result, then the
// result again: a confirmed abort turns a failure into "Aborted".
void Answer_Fields(const Trn_Result_View& res) {
    Opi_Message.RootName = Request_Root_Name == "CardServiceRequest" ? "CardServiceResponse" : "ServiceResponse";
    Opi_Response.RequestType = Opi_Request.RequestType;
    Opi_Response.RequestID = Opi_Request.RequestID;
    Terminal_Info(res);
    Field_Table_Read(res);
    if (Rc_Success(res.rc)) {
        Opi_Response.OverallResult = "Success";
    } else {
        if (Opi_Response.OverallResult.empty()) Opi_Response.OverallResult = "Failure";
        if (Abort_Ok) Opi_Response.OverallResult = "Aborted";
    }
    Abort_Ok = false;
    Card_Entry_Comment_Track(res);
}

// A gateway opened ahead is not needed any more.
void Pre_Opened_Gateway_Close() {
    if (t_PmgPreOpen == 0) return;
    Timer_Stop(t_PmgPreOpen);
    if (Pmg_Link > 0) Pmg_Close();
}

// A card swipe is ended at once.
void Swipe_End() {
    Log_Printf("%s %s <- %s |Xsd\n", Time_Stamp(), "EFT", Description_By_Trn_Code("sd"));
    Command_Frame_Build(&Swipe_End_Msg, "sd", true);
    MsgWrite(&Eft_Link, Swipe_End_Msg);
}

// A last-transaction answer to another request than GetLastTransaction: the
// result when the request ends here, nothing when it is answered as usual.
std::optional<int> Last_Transaction_Other(const Trn_Result_View& res) {
    if (Request_Is("Administration") && administration == 2 && !Opi_Response.OriginalRequestType.empty()) {
        Receipt_Copy_Ask();
        return 0;
    }
    if (Request_Is("RepeatLastMessage") || Request_Is("Administration")) return Trn_End();
    if (Request_Is("GetLastTransaction")) return std::nullopt;
    if (res.rc == 20001) AbortRequest();
    return 0;
}

// The end of every answered result: a STAN repeated from the last answer
// noted, a CLIENT terminal's connection closed, the reversal checked, the
// POS answered.
int Answer_End(const Trn_Result_View& res) {
    if constexpr (Is_Legacy)
        Legacy_Repeated_Answer(res);
    else
        Repeated_Answer(res);
    // Every outcome ends with the answer that Opi_Response now holds: the
    // transaction's own, or "Failure" once a reversal went out. A CLIENT
    // terminal's connection is closed by Trn_End, after the reversal went
    // out on it, or after the reversal's own result.
    Auto_Reversal(res, Result_Trn, false);
    return Trn_End();
}

// The open transaction's result goes only to the request its record names
// (connection and the request record's number): a request that waits in its
// place, even under the same header, is not answered with it, and the result
// takes the late-result rules. True when it was dealt with so.
void Charge_Aside(const Trn_Result_View& res, const Terminal_Trn& trn, const char* why, const char* file_why);
bool Not_For_Waiting_Request(const Trn_Result_View& res) {
    if (Abort_Code(res) || Result_Trn.kind != Trn_Kind::Request) return false;
    if (Pos_Result_Goes() != Pos_Result_Way::Send || Terminal_Trn_For_Current_Request(Result_Trn)) return false;
    Channel_Log("EFT", "--", "RESULT OF %s %s, THE WAITING REQUEST IS %s %s (%d)\n", Result_Trn.request_type.s,
                Result_Trn.request_id.s, Opi_Request.RequestType.s, Opi_Request.RequestID.s, Eft_Link);
    Charge_Aside(res, Result_Trn, "THE WAITING REQUEST IS NOT THE TRANSACTION'S",
                 "Result approved for a request that no longer waits, not sent to the POS");
    return true;
}

// The steps after the result code is known, up to the end block (service
// program; the rc may be adjusted under atc, so the view is the step's own).
int Result_To_Answer(Trn_Result_View res) {
    Abort_Target_Restore(res);
    if (Not_For_Waiting_Request(res)) return 0;
    Result_Head(res);
    Atc_Result_Adjust(res);
    if (Code_Is(res, "?")) return Refused_Answer();
    if (Code_Is(res, "sC") && Receipt_Copy_Pending) return Receipt_Copy_Return();
    Receipt_Copy_Pending = false;
    if (Code_Is(res, "sL")) Last_Transaction_Header(res);
    if (Abort_Code(res)) {
        if (atc && Code_Is(res, "sd"))
            Line_And_Ack();
        else
            Abort_Answer(res);
        return 0;
    }
    Answer_Fields(res);
    Line_And_Ack();
    Pre_Opened_Gateway_Close();
    if (Code_Is(res, "sr")) Swipe_End();
    if (Code_Is(res, "sL")) {
        const std::optional<int> ended = Last_Transaction_Other(res);
        if (ended) return *ended;
    }
    return Answer_End(res);
}

// The legacy program's steps: no atc adjustment, receipt copy, card swipe
// end or last-transaction follow-up; an agent result is answered at once.
int Legacy_Result_To_Answer(const Trn_Result_View& res) {
    Abort_Target_Restore(res);
    if (Not_For_Waiting_Request(res)) return 0;
    Result_Head(res);
    if (Code_Is(res, "?")) return Refused_Answer();
    if (Abort_Code(res)) {
        Abort_Answer(res);
        return 0;
    }
    Answer_Fields(res);
    if (Is_Agent_Code(res) && res.plus_length > 0) return Legacy_Agent_Answer(res);
    Line_And_Ack();
    Pre_Opened_Gateway_Close();
    return Answer_End(res);
}

// The legacy answer to a last-transaction result.
int Write_Answer(const Trn_Result_View& res, char* out, size_t size) {
    if (Is_Legacy && strstr(res.code, "sL"))
        return Opi_Write_Last_Transaction(&Opi_Message, out, Rc_Success(res.rc) ? "Success" : "Failure", size);
    return Opi_Write_Answer(&Opi_Message, out, size);
}

// ---------------------------------------------------------------- TrnRes

void Held_Clear() {
    Held.length = Held.plus_length = Held.eight_length = 0;
    Held.data[0] = Held.plus[0] = Held.eight[0] = '\0';
    Held.code.clear();
    Held.r_text.clear();
    Held.rc = -1;
    Held.own_command = false;
}

// The message data and the fields "+" and "8", read once for every step.
void Result_Take(const Dravik_Msg* msg) {
    Held_Clear();
    Held.length = msg->Held_Length();
    memcpy(Held.data, msg->Data(), Held.length);
    Held.data[Held.length] = '\0';
    Held.plus_length =
        Field_Get_N(Held.data, Held.length, '+', Held.plus, sizeof Held.plus - 1, Dravik_Max_Data, false);
    Held.eight_length =
        Field_Get_N(Held.data, Held.length, '8', Held.eight, sizeof Held.eight - 1, Dravik_Max_Data, false);
}

// Field X: five characters at most; under atc every reversal code is "X".
void Code_Read() {
    Field_Get_N(Held.data, Held.length, 'X', Held.code.s, decltype(Held.code)::Capacity, 5, true);
    if (atc && Held.code.s[0] == 'X') Held.code = "X";
}

// The legacy program reads field X whole.
void Legacy_Code_Read() {
    constexpr size_t cap = decltype(Held.code)::Capacity;
    Field_Get_N(Held.data, Held.length, 'X', Held.code.s, cap, cap, true);
}

// Field r and its value; a value out of 0..9999 is noted for the gateway.
void Rc_Read() {
    if (Field_Get_N(Held.data, Held.length, 'r', Held.r_text.s, decltype(Held.r_text)::Capacity, 10, true) == 0)
        return;
    Held.rc = Number_Of(Held.r_text.s);
    if (Held.rc < 0 || Held.rc > 9999) {
        char note[24];
        snprintf(note, sizeof note, "LastRC=%d", Held.rc);
        Pmg_Note_Add(note);
    }
}

// What the result carries that tells it from another's (as sent, trimmed).
Trn_Result_Seen Result_Seen() {
    Trn_Result_Seen seen;
    seen.code = Held.code;
    seen.rc = Held.r_text;
    Field_Get_N(Held.data, Held.length, 'j', seen.request_field.s, decltype(seen.request_field)::Capacity, 8, true);
    Field_Get_N(Held.data, Held.length, 's', seen.stan.s, decltype(seen.stan)::Capacity, 20, true);
    Field_Get_N(Held.data, Held.length, 'A', seen.amount.s, decltype(seen.amount)::Capacity, 14, true);
    Field_Get_N(Held.data, Held.length, 'N', seen.number.s, decltype(seen.number)::Capacity, 10, true);
    return seen;
}

// The shared "last" values a result read aside must not change.
struct Last_Values {
    Trn_Text stan, amount, number;
    bool abort_ok;
};
Last_Values Last_Values_Keep() { return Last_Values{Last_Stan, Last_Amount, Last_Trn_Number, Abort_Ok}; }
void Last_Values_Restore(const Last_Values& v) {
    Last_Stan = v.stan;
    Last_Amount = v.amount;
    Last_Trn_Number = v.number;
    Abort_Ok = v.abort_ok;
}

// The transaction's own request in the request area, the answer area
// emptied: the request as it went to the terminal (Saved_Request, when it is
// that request's record), else what the transaction's record kept of it
// (type, RequestID, record number, the amount it asked for).
void Own_Request_Take(const Terminal_Trn& trn) {
    Opi_Area_Clear(Opi_Response);
    if (trn.request_number != 0 && Saved_Request.Record_Number == trn.request_number) {
        Opi_Request = Saved_Request;
        return;
    }
    Opi_Area_Clear(Opi_Request);
    Opi_Request.RequestType = trn.request_type;
    Opi_Request.RequestID = trn.request_id;
    Opi_Request.Record_Number = trn.request_number;
    char text[Amount_Text_Capacity + 1];
    Opi_Request.TotalAmount = Terminal_Trn_Amount_Text(trn, text, sizeof text);
}

// A result that answers no waiting request is read into emptied areas, as
// the answer to the request of its own transaction (when one is known), and
// logged and ACKed. The caller keeps the waiting request's areas aside.
void Result_Read_Aside(const Trn_Result_View& res, const Terminal_Trn* trn) {
    if (trn != nullptr) {
        Own_Request_Take(*trn);
    } else {
        Opi_Area_Clear(Opi_Request);
        Opi_Area_Clear(Opi_Response);
    }
    Result_Head(res);
    Answer_Fields(res);
    Line_And_Ack();
}

// The request of a transaction whose result came late: when it is the one
// still marked waiting (of a lost connection), it waits no more.
void Late_Request_Ends(const Terminal_Trn& trn) {
    if (!Waiting_Request.waiting || Pos_Request_Connection() != trn.connection) return;
    // On the connection open now a later request may wait: only its own
    // record, never a retry under the same header.
    if (Terminal_Trn_Pos_Here(trn) && !Terminal_Trn_For_Current_Request(trn)) return;
    Waiting_Request.waiting = false;
    Trn_Pending = false;
}

// An approved result that answers no request (read aside, the waiting
// request's areas kept): a request's is reversed under abort_reversal or
// written to the error file.
void Charge_Aside(const Trn_Result_View& res, const Terminal_Trn& trn, const char* why, const char* file_why) {
    Open_Request_Keep();
    const Last_Values last = Last_Values_Keep();
    Result_Read_Aside(res, &trn);
    Channel_Log("POS", "--", "RESULT NOT SENT, %s (%d)\n", why, Pos_Main);
    if (trn.kind == Trn_Kind::Request) {
        const Reversal_Outcome outcome = Auto_Reversal(res, trn, true);
        if (outcome != Reversal_Outcome::Sent && outcome != Reversal_Outcome::Send_Failed)
            Unreceived_Result_Record(file_why);
    }
    Last_Values_Restore(last);
    Open_Request_Restore();
}

// A result of a transaction whose result came already. A copy of that
// result is only logged. One that differs and is approved is a charge the
// terminal made once more (a request's, not a status answer): reversed or
// recorded as a late result is; a declined one is only logged.
int Result_After_Result(const Trn_Result_View& res, const Trn_Match& match, const Trn_Result_Seen& seen) {
    const Terminal_Trn& trn = *match.trn;
    const bool charge = match.how == Trn_Match_Kind::Second && Rc_Success(res.rc) &&
                        trn.kind == Trn_Kind::Request && res.code[0] != 's';
    if (!charge) {
        Result_Line_Short(res);
        if (match.how == Trn_Match_Kind::Repeat && !seen.stan.empty())
            Channel_Log("EFT", "->", "REPEATED THE ANSWER, STAN=%s\n", seen.stan.s);
        Channel_Log("EFT", "--", "RESULT NOT ANSWERED, NO REQUEST WAITS FOR IT (%d)\n", Eft_Link);
        return 0;
    }
    Channel_Log("EFT", "--", "A SECOND, DIFFERENT RESULT OF %s %s (%d)\n", trn.request_type.s, trn.request_id.s,
                Eft_Link);
    Charge_Aside(res, trn, "A SECOND RESULT OF AN ANSWERED TRANSACTION",
                 "Second approved result of a transaction, not sent to the POS");
    return 0;
}

// The first result of a transaction that ended or was given up before:
// ACKed and never answered to another request. Approved, it is reversed
// under abort_reversal or written to the error file.
int Late_Result(const Trn_Result_View& res, Terminal_Trn& trn, const Trn_Result_Seen& seen) {
    Terminal_Trn_Result_Came(trn, seen);
    if (trn.kind == Trn_Kind::Reversal) return Reversal_Result(res, false);
    const char* why =
        Terminal_Trn_Pos_Here(trn) ? "THE REQUEST WAS ANSWERED ALREADY" : "THE REQUEST'S CONNECTION WAS LOST";
    if (trn.kind == Trn_Kind::Pre_Request) {
        // The request it went ahead of is not sent any more.
        Result_Line_Short(res);
        Pre_Request_Pending = false;
        Channel_Log("EFT", "--", "%s NOT SENT AFTER THE PRE-REQUEST, %s (%d)\n", trn.request_type.s, why, Eft_Link);
        Late_Request_Ends(trn);
        return 0;
    }
    Charge_Aside(res, trn, why, "Result approved after the request was answered without it, not sent to the POS");
    Late_Request_Ends(trn);
    return 0;
}

// A result of no transaction known (sent before a restart, or its record
// long gone): ACKed and logged; an approved one that may have moved money
// (not a status answer, such as that to the application-information request
// at start) goes to the error file with what it carries.
int Unknown_Result(const Trn_Result_View& res) {
    Open_Request_Keep();
    const Last_Values last = Last_Values_Keep();
    Result_Read_Aside(res, nullptr);
    Channel_Log("EFT", "--", "RESULT OF NO KNOWN TRANSACTION, NOT ANSWERED (%d)\n", Eft_Link);
    const Opi_Response_Area& r = Opi_Response;
    if (r.OverallResult == "Success" && res.code[0] != 's') {
        Error_File_Printf("Approved result of no known transaction (code %s, amount %s, STAN %s, number %s, time %s)",
                          res.code, Result_Amount(), r.STAN.s, r.TransactionID.s, r.TimeStamp.s);
    }
    Last_Values_Restore(last);
    Open_Request_Restore();
    return 0;
}

int Program_Result_To_Answer(Trn_Result_View res) {
    if constexpr (Is_Legacy) return Legacy_Result_To_Answer(res);
    return Result_To_Answer(res);
}

// The answer of the transaction that ended (Result_Trn) is built from its
// own request. When it goes to no POS and the areas hold another request or
// none (its connection was lost, and a new connection's accept emptied them
// or a request answered there since took them), its request is put in them
// for `answer` and they are put back after: that answer is still the stored
// last answer, and the error file's line names its request.
int Answer_Of_Own_Request(const Trn_Result_View& res, int (*answer)(Trn_Result_View)) {
    const bool own = Opi_Request.Record_Number == Result_Trn.request_number;
    if (own || Pos_Result_Goes() == Pos_Result_Way::Send) return answer(res);
    Open_Request_Keep();
    Own_Request_Take(Result_Trn);
    const int result = answer(res);
    Open_Request_Restore_Areas();
    return result;
}

// The result of the open transaction (ends_open: it ends the transaction).
int Result_Of_Open(const Trn_Result_View& res, bool owed, bool ends_open, const Trn_Result_Seen& seen) {
    if (ends_open) Terminal_Trn_Result_Came(Open_Trn, seen);
    Result_Trn = Open_Trn;
    if (ends_open) Terminal_Trn_Result_Ends();
    if (ends_open && Result_Trn.kind == Trn_Kind::Reversal) return Reversal_Result(res, true);
    if (!Is_Legacy && ends_open && Result_Trn.kind == Trn_Kind::Pre_Request) {
        if (Pre_Request_Answer(res)) return Trn_End();
        return 0;
    }
    if (Result_Not_Awaited(res, owed)) return 0;
    // What belongs to the open transaction without ending it (an abort's
    // answer) goes to the request being handled.
    if (!ends_open) return Program_Result_To_Answer(res);
    return Answer_Of_Own_Request(res, Program_Result_To_Answer);
}

// A TRN_RES with no data or no code fails the transaction it ends, under its
// own request's header.
int Broken_Result_Answer(Trn_Result_View) {
    Opi_Response.RequestType = Opi_Request.RequestType;
    Opi_Response.RequestID = Opi_Request.RequestID;
    Opi_Response.OverallResult = "Failure";
    return Trn_End();
}

// A TRN_RES with no data or no code is matched to no record: it ends the
// open transaction, whose request is answered "Failure"; with none open it
// belongs to no transaction and changes nothing stored (only logged and
// ACKed).
int Broken_Result(const char* what) {
    const bool open = Terminal_Trn_Open;
    Result_Trn = Open_Trn;
    Terminal_Trn_Ended();
    Channel_Log("EFT", "->", "%s (%d)\n", what, Eft_Link);
    Result_Ack();
    if (!open) return 0;
    return Answer_Of_Own_Request(View_Of_Held(), Broken_Result_Answer);
}

}  // namespace

int Trn_End() {
    if (Pos_Device_A > 0) Tcp_Close_Client(&Pos_Device_A);
    // A reversal that went out is still awaited on the connection.
    if (!Reversal_Sent) Client_Terminal_Close();
    if (Pmg_Link > 0 && pmg_resp_close) Pmg_Close();
    Timer_Stop(t_OpiT1);
    Timer_Stop(t_OpiT3D);
    Timer_Stop(t_OpiT3M);
    Timer_Stop(t_OpiT3T);
    // The terminal has ended the transaction: no dialog of it waits any more.
    Dialog_Pending_Clear();
    const bool repeat = Opi_Response.RequestType == "RepeatLastMessage";
    if (!repeat) Last_Response = Opi_Response;
    int sent = 0;
    switch (Pos_Result_Goes()) {
        case Pos_Result_Way::Connection_Lost:
            // The connection open now is not the one that asked: it must not
            // take the old transaction's result for its own.
            Channel_Log("POS", "--", "RESULT NOT SENT, THE REQUEST'S CONNECTION WAS LOST (%d)\n", Pos_Main);
            Trn_Pending = false;
            break;
        case Pos_Result_Way::Answered_Already:
            Late_Result_Not_Sent();
            Trn_Pending = false;
            break;
        case Pos_Result_Way::None_Waiting:
            Channel_Log("POS", "--", "RESULT NOT SENT, NO REQUEST WAITS FOR IT (%d)\n", Pos_Main);
            Trn_Pending = false;
            break;
        case Pos_Result_Way::Send:
            Waiting_Request.waiting = false;
            if (Write_Answer(View_Of_Held(), Answer_Xml, sizeof Answer_Xml) > 0) {
                if (!repeat) Last_Response = Opi_Response;
                sent = Result_Io.opi_send(&Pos_Main, Answer_Xml) > 0;
            }
            Result_Io.close_rule();
            Trn_Pending = false;
            break;
        case Pos_Result_Way::Pos_Closed:
            break;
    }
    if (!sent) Unsent_Approved_Result();
    // The request's result has been dealt with, answered (every writer's
    // answer ends the request, the legacy last-transaction answer included)
    // or not: a copy of it that the terminal repeats finds no request waiting.
    Waiting_Request.waiting = false;
    if (scan) Timing_Summary();
    return sent;
}

int TrnRes(const Dravik_Msg* msg) {
    Result_Take(msg);
    Unreceived_Recorded = false;
    Timer_Stop(t_NoMessage);
    Timer_Stop(t_EftT1);
    Timer_Stop(t_EftT2);
    Timer_Stop(t_OpiT2);
    Log_Line_Begin();

    if (Held.length == 0) return Broken_Result("TrnRes - ERROR: NO DATA");
    if (Pos_Main <= 0 && Waiting_Request.waiting) {
        Waiting_Request.connection_lost = true;
        if (pmg_msg > 0) Pmg_Note_Add("OPI_CLOSE");
    }
    if constexpr (Is_Legacy)
        Legacy_Code_Read();
    else
        Code_Read();
    if (Held.code.empty()) return Broken_Result("ERROR: EMPTY TYPE OF TRANSACTION");
    Result_Line_Begin();
    Rc_Read();
    const Trn_Result_Seen seen = Result_Seen();
    const Trn_Match match = Terminal_Trn_Match(seen);
    Held.own_command = match.how != Trn_Match_Kind::Unknown && match.trn->code == Held.code.s;
    const Trn_Result_View res = View_Of_Held();
    // What the terminal sends in place of a result belongs to the open
    // transaction: an abort's answer leaves it running (a refused abort) or
    // is followed by its own result (a confirmed one); "?" ends it.
    if (Abort_Code(res)) return Result_Of_Open(res, Terminal_Trn_Open, false, seen);
    if (Code_Is(res, "?")) return Result_Of_Open(res, Terminal_Trn_Open, Terminal_Trn_Open, seen);
    switch (match.how) {
        case Trn_Match_Kind::Unknown:
            return Unknown_Result(res);
        case Trn_Match_Kind::Late:
            return Late_Result(res, *match.trn, seen);
        case Trn_Match_Kind::Repeat:
        case Trn_Match_Kind::Second:
            return Result_After_Result(res, match, seen);
        case Trn_Match_Kind::Open:
            break;
    }
    return Result_Of_Open(res, true, true, seen);
}

void Results_Reset() {
    Result_Io = Result_Calls{Opi_Send, Opi_To_TrnReq, Pos_Answer_Close_Rule};
    Held_Clear();
}
