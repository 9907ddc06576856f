// The translation of a POS request into the terminal's TRN_REQ text.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channels/channels.h"
#include "channels/serial_port.h"
#include "engine/pos_send.h"
#include "engine/probes.h"
#include "engine/requests.h"
#include "engine/stop_record.h"
#include "engine/transaction_state.h"
#include "engine/trn_req.h"
#include "legacy/variant.h"
#include "link/dispatcher.h"
#include "link/exchange.h"
#include "link/frame.h"
#include "opi/amounts.h"
#include "opi/codepage.h"
#include "opi/request_types.h"
#include "shell/helpers.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "shell/version.h"
#include "shell/pmg_note.h"

namespace {

// Three levels of mark: ESC opens a top-level field, and FS and GS open the sub-fields inside
// groups "+" and "8". The log line shows them as "|", "." and "~", so a logged piece can be
// matched with the bytes that were put.
constexpr char ESC = 0x1B;
constexpr char FS = 0x1C;
constexpr char GS = 0x1D;

// The TRN_REQ record and its text.
Dravik_Msg Trn_Msg;
// One byte more than the longest frame text, for the terminator. The builders get Dravik_Max_Data
// as cap, which leaves that byte out.
char Trn_Buf[Dravik_Max_Data + 1];
// The fields behind the print text (w, l), built apart so that the print
// text can be cut to the room that is left.
char Tail_Buf[Dravik_Max_Data + 1];
// The print text converted to the terminal's code page.
char Print_Buf[Opi_Text_Lines + 1];

// A bounded text: a piece that does not fit marks the text as overflowed and
// is not written at all.
struct Trn_Builder {
    char* buf;
    // Counts text bytes without the terminator, so buf must hold cap + 1 bytes.
    size_t cap;
    size_t len;
    // Stays set once a piece has failed, so callers can put a whole run of fields and leave the
    // test to Assemble.
    bool overflow;
};

Trn_Builder Builder(char* buf, size_t cap) {
    buf[0] = '\0';
    return Trn_Builder{buf, cap, 0, false};
}

// vsnprintf returns the length the piece would have had, and that decides whether it fits. With
// cap 10 and len 8, a piece of 2 bytes fills the text exactly; one of 3 sets overflow and leaves
// the text at 8. Later pieces are then dropped too, even short ones, so no field goes missing from
// the middle.
__attribute__((format(printf, 2, 3))) void Put(Trn_Builder& b, const char* fmt, ...) {
    if (b.overflow) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(b.buf + b.len, b.cap - b.len + 1, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) > b.cap - b.len) {
        b.overflow = true;
        // vsnprintf has already written the part that fitted, so the terminator goes back to the
        // old end.
        b.buf[b.len] = '\0';
        return;
    }
    b.len += static_cast<size_t>(n);
}

// The terminal-side log line of the request, built while the text is.
bool Logging = false;
// A piece longer than 1023 characters is cut here, in the log alone. It is handed on through "%s"
// so that a percent sign in POS data is not taken as a format.
__attribute__((format(printf, 1, 2))) void Log_Add(const char* fmt, ...) {
    if (!Logging) return;
    char piece[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(piece, sizeof piece, fmt, ap);
    va_end(ap);
    Log_Line_Add("%s", piece);
}

// Copies the setting into Logging for the whole line, so a change of Eft_Log_Brief halfway cannot
// leave a line with a head and no end.
void Log_Begin() {
    Logging = Eft_Log_Brief;
    if (!Logging) return;
    Log_Head_Begin("EFT", "<-");
    Log_Line_Add(" ");
}

// Clears Logging, so a Log_Add after this writes nothing until the next Log_Begin.
void Log_End() {
    if (!Logging) return;
    Log_Line_Add(" (%d)\n", static_cast<int>(Eft_Link));
    Log_Line_Write();
    Logging = false;
}

// A POS text the terminal shows or prints, in its code page.
template <size_t N>
void Eft_Text(const char* in, Text<N>& out) {
    out.clear();
    Xml_To_Eft_Text(in, out, false);
}

bool Starts(const char* text, char c) { return text[0] == c; }

// ---- Amounts: read strictly, refused whole ----

struct Trn_Amounts {
    // Zero stands both for an absent amount and for a given "0". Code that must tell them apart
    // tests the request's text, as Put_Eight_Group does before it writes a.typ.
    int32_t total;
    int32_t amount;
    int32_t cashback;
    int32_t typ;
    int32_t surcharge;
    int32_t tax;
    int32_t item[Sale_Item_Max][3];  // quantity, amount, unit price
};

// An empty text is accepted and gives 0. A text that Amount_Parse rejects is logged with its field
// name, and the caller has to refuse the request.
bool Amount_Read(const char* name, const char* text, int32_t& out) {
    out = 0;
    if (text[0] == '\0') return true;
    if (Amount_Parse(text, out)) return true;
    Log_Printf("%s %s -- ERROR: %s \"%s\" IS NOT A VALID AMOUNT, REQUEST REFUSED\n", Time_Stamp(), "POS", name,
               text);
    return false;
}

// Both the reading and the writing of the items ask this, so the figures in Put_Amount_Fields are
// those Amounts_Read has filled. The list ends at the first empty ProductCode, hence an empty
// first entry means there are no items.
bool Sale_Items_Used(const Opi_Request_Area& q, const char* code) {
    if constexpr (Is_Legacy) return false;
    return (Starts(code, 'O') || Starts(code, 'L') || Starts(code, 'Z')) && !q.ItemID.empty() &&
           !Sale_Items[0].ProductCode.empty();
}

// Stops at the first bad amount, so one error is logged per request. Amount itself is read only
// when agent_amount is set; otherwise a.amount stays 0, and a malformed Amount does not refuse the
// request.
bool Amounts_Read(const Opi_Request_Area& q, const char* code, bool agent_amount, Trn_Amounts& a) {
    a = Trn_Amounts{};
    bool ok = Amount_Read("TotalAmount", q.TotalAmount.s, a.total) &&
              Amount_Read("CashbackAmount", q.CashbackAmount.s, a.cashback) &&
              Amount_Read("TypAmount", q.TypAmount.s, a.typ) &&
              Amount_Read("SurchargeAmount", q.SurchargeAmount.s, a.surcharge) &&
              Amount_Read("TaxAmount", q.TaxAmount.s, a.tax);
    if (ok && agent_amount) ok = Amount_Read("Amount", q.Amount.s, a.amount);
    if (ok && Sale_Items_Used(q, code)) {
        for (size_t i = 0; ok && i < Sale_Item_Max && !Sale_Items[i].ProductCode.empty(); ++i) {
            ok = Amount_Read("Quantity", Sale_Items[i].Quantity.s, a.item[i][0]) &&
                 Amount_Read("Amount", Sale_Items[i].Amount.s, a.item[i][1]) &&
                 Amount_Read("UnitPrice", Sale_Items[i].UnitPrice.s, a.item[i][2]);
        }
    }
    return ok;
}

// The sign is dropped only when bit 2 of amount_check is set: -500 then becomes 500, and without
// the bit it stays -500.
long Positive(int32_t v) {
    long l = v;
    if (l < 0 && (amount_check & 2)) l = -l;
    return l;
}

// ---- JSON ----

// A value put between the quotes of a JSON string.
template <size_t N>
const char* Json_Escape(const char* in, Text<N>& out) {
    static_assert(N >= 6 * Opi_Slot, "room for every escaped character of a slot");
    size_t o = 0;
    out.s[0] = '\0';
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; ++p) {
        char piece[8];
        if (*p == '"' || *p == '\\')
            snprintf(piece, sizeof piece, "\\%c", *p);
        else if (*p < 0x20)
            snprintf(piece, sizeof piece, "\\u%04x", *p);
        else
            snprintf(piece, sizeof piece, "%c", *p);
        size_t n = strlen(piece);
        // Stops before a piece that does not fit, so an escape sequence is not split. Copying n +
        // 1 bytes below keeps the text terminated after each step.
        if (o + n > N) break;
        memcpy(out.s + o, piece, n + 1);
        o += n;
    }
    // The pointer leads into out, so two values used in one Put need two buffers.
    return out.s;
}

// Room for every escaped character of the longest value put into JSON.
using Json_Text = Text<6 * 128>;

// ---- Print text ----

// Appends the converted print text (Print_Buf) with the printer controls
// replaced, cut to room bytes between characters. Returns false when cut.
bool Put_Print_Text(Trn_Builder& b, size_t room) {
    // A printer control grows into 0x13 and a word: 0x10 takes 1 + 9 = 10 bytes, 0x12 takes 9 and
    // 0x16 takes 6. The full size is tested before anything is put, so with 9 bytes left a 0x10
    // ends the text instead of leaving half a word. In the legacy program 0x12 passes as a plain
    // byte.
    size_t used = 0;
    for (const char* p = Print_Buf; *p; ++p) {
        const char* word = nullptr;
        if (*p == 0x10) word = "code_128:";
        else if (*p == 0x12 && !Is_Legacy) word = "code_qr_";
        else if (*p == 0x16) word = "line:";
        size_t n = word ? 1 + strlen(word) : 1;
        if (used + n > room) return false;
        if (word)
            Put(b, "%c%s", 0x13, word);
        else
            Put(b, "%c", *p);
        used += n;
    }
    return true;
}

void Print_Text_Convert(const char* text) {
    Print_Buf[0] = '\0';
    // The legacy program stays with code page 1250 whatever eft_codepage says.
    if (!Is_Legacy && eft_codepage == 2)
        Utf8_To_Cp1252_Xml(text, Print_Buf, Opi_Text_Lines, false);
    else
        Utf8_To_Cp1250_Xml(text, Print_Buf, Opi_Text_Lines, false);
}

// Field D of a TicketPrint: opens the field and converts the print text,
// which goes in last. False when the request has no text to print.
bool Open_Print_Field(Trn_Builder& b, const Opi_Request_Area& q) {
    // Print_Buf is only filled here; Assemble appends it straight after this "D". The field must
    // therefore be the last one put into the head, and whatever follows the print text belongs in
    // the tail builder.
    if (q.TextLine.empty()) {
        Log_Add(" - EMPTY PRINT DATA ");
        return false;
    }
    Put(b, "%cD", ESC);
    Log_Add("|D<text>");
    Print_Text_Convert(q.TextLine.s);
    return true;
}

// ---- The agent part of group "+" ----

void Put_Agent_Json_Member(Trn_Builder& b, bool& first, const char* name, const char* value) {
    // Empty members are left out, and first keeps the comma between those that are written. The
    // blank after the colon of ticketId is plain JSON white space, so the value reads the same.
    if (value[0] == '\0') return;
    Json_Text e;
    Put(b, "%s\"%s\":%s\"%s\"", first ? "" : ",", name, strcmp(name, "ticketId") == 0 ? " " : "",
        Json_Escape(value, e));
    Log_Add("%s%s", first ? "" : ",", value);
    first = false;
}

char Operation_Letter(int op) {
    // Indexed by the operation number, with 0 meaning no letter. Several operations share one: 2
    // and 7 both give 'M'. An operation added before AGENT_BALANCE needs its entry at the same
    // place here.
    static const char letters[] = {0, 'm', 'M', 'Q', 'V', 'C', 'W', 'M', 'Q', 'V'};
    return op > 0 && op <= AGENT_BALANCE ? letters[op] : 0;
}

// Needs a stamp of at least 19 characters, the length of YYYY-MM-DDThh:mm:ss, and prefers the
// operator's over the POS's. The first two characters are skipped and separators dropped, so that
// form gives YYMMDDhhmmss, 12 digits. Further digits behind the seconds are taken up to 14.
void Put_Charge_Time(Trn_Builder& b, const Opi_Request_Area& q) {
    const char* stamp = nullptr;
    if (q.OperatorTimeStamp.size() >= 19)
        stamp = q.OperatorTimeStamp.s;
    else if (q.POSTimeStamp.size() >= 19)
        stamp = q.POSTimeStamp.s;
    if (!stamp) return;
    char digits[15] = "";
    size_t n = 0;
    for (const char* p = stamp + 2; *p && n < 14; ++p)
        if (*p >= '0' && *p <= '9') digits[n++] = *p;
    digits[n] = '\0';
    // A long stamp without a digit gives no field at all.
    if (n == 0) return;
    Put(b, "%cd%s", GS, digits);
    Log_Add("~d%s", digits);
}

void Put_Agent_Part(Trn_Builder& b, const Opi_Request_Area& q, const Trn_Amounts& a) {
    // Agent_Operation and Provider_Kind are shared state that Derive_Agent_Values sets, so it has
    // to run for this request first. An operation without a letter leaves the X sub-field out.
    char letter = Operation_Letter(Agent_Operation);
    if (letter) {
        Put(b, "%cX%c", GS, letter);
        Log_Add("~X%c", letter);
    }
    Json_Text e;
    switch (Provider_Kind) {
        case 1:
            // The comma joins Put and Log_Add into one statement, so both hang on the if without
            // braces. Keep that in mind when adding a third call to such a line.
            if (!q.OperatorName.empty()) Put(b, "%co%s", GS, q.OperatorName.s), Log_Add("~o%s", q.OperatorName.s);
            if (!q.PhoneNumber.empty()) Put(b, "%cm%s", GS, q.PhoneNumber.s), Log_Add("~m%s", q.PhoneNumber.s);
            if (!q.ConfirmationNumber.empty())
                Put(b, "%cn%s", GS, q.ConfirmationNumber.s), Log_Add("~n%s", q.ConfirmationNumber.s);
            break;
        case 3:
            Put(b, "%co%s", GS, "Tobrik");
            Log_Add("~o%s", "Tobrik");
            break;
        case 4:
            Put(b, "%co%s", GS, q.OperatorName.s);
            Log_Add("~o%s", q.OperatorName.s);
            // The object is opened only when at least one member will be written, so no empty
            // braces go out.
            if (!q.EAN.empty() || !q.Name.empty() || !q.LotteryId.empty()) {
                bool first = true;
                Put(b, "%cJ{", GS);
                Log_Add("~J{");
                Put_Agent_Json_Member(b, first, "productCode", q.EAN.s);
                Put_Agent_Json_Member(b, first, "productName", q.Name.s);
                Put_Agent_Json_Member(b, first, "ticketId", q.LotteryId.s);
                Put(b, "}");
                Log_Add("}");
            }
            break;
        case 5:
            Put(b, "%co%s%cJ{\"operator\":\"%s\"}", GS, "PAYSAFECARD", GS, Json_Escape(q.OperatorName.s, e));
            Log_Add("~o%s~J{%s}", "PAYSAFECARD", q.OperatorName.s);
            break;
        case 6: {
            // Two buffers, because both escaped values are arguments of the same Put.
            Json_Text e2;
            Put(b, "%coOrtel%cJ{\"cardId\":\"%s\",\"cardEan\":\"%s\"", GS, GS, Json_Escape(q.ActivationCode.s, e),
                Json_Escape(q.EAN.s, e2));
            Log_Add("~oOrtel~J{%s,%s", q.ActivationCode.s, q.EAN.s);
            if constexpr (Is_Legacy) {
                // Amount comes before TotalAmount when it is at least 1. Legacy_Amounts_Check
                // reads Amount for kind 6 even when a total is given, so a.amount is filled here.
                long value = a.amount >= 1 ? a.amount : a.total;
                Put(b, ",\"cardValue\":\"%ld\"", value);
                Log_Add(",%ld", value);
            } else {
                // The service program passes on the amount as the POS wrote it, not the parsed
                // number, and leaves the member out when both texts are empty. Reusing e below is
                // fine, as the first Put has already written its text.
                const char* value = !q.Amount.empty() ? q.Amount.s : q.TotalAmount.s;
                if (value[0]) {
                    Put(b, ",\"cardValue\":\"%s\"", Json_Escape(value, e));
                    Log_Add(",%s", value);
                }
            }
            Put(b, "}");
            Log_Add("}");
            break;
        }
        default:
            break;
    }
    // Placed after the switch, so the time follows the "o" sub-field of kind 3.
    if (Provider_Kind == 3 && Agent_Operation == AGENT_CHARGE) Put_Charge_Time(b, q);
    if (!dkp.empty()) {
        Put(b, "%ck%s", GS, dkp.s);
        Log_Add("~k%s", dkp.s);
    }
}

// ---- The sending ----

// The terminal transaction's guard: it runs from the request's TRN_REQ to
// its result, and its expiry sends the terminal the abort (main loop).
void Guard_Start() {
    // A setting of 0 or less leaves the request without this guard.
    if (timeout_eft_t1 > 0) Timer_Start(t_EftT1);
}

// Returns the positive result of a sent text, and 0 for any failure. Negative results are folded
// into 0 because -1 is what the callers return for a refused request that has already been
// answered.
int Trn_Write_Text(const char* text) {
    int result = Trn_Req_Write(text);
    if (result > 0) {
        // The note is dropped only once it has gone out, so after a failed write it is still there
        // for the next request.
        if (pmg_msg > 0) Pmg_Note.clear();
    } else {
        if (Eft_Port_Kind == PORT_USB && Eft_Link != 0 && Eft_Com != 0) Com_Close(&Eft_Com);
        result = 0;
    }
    // Set after a failed write as well.
    Trn_Active = true;
    return result;
}

// The text does not fit one frame: refused, the POS gets "FormatError".
int Refuse_Too_Long() {
    // Negative like the card-circuit refusal, to keep it apart from the 0 of a text that could not
    // be sent.
    if (Logging) {
        Log_Line_Add("\n");
        Log_Line_Write();
        Logging = false;
    }
    Log_Printf("%s %s -- ERROR: REQUEST DOES NOT FIT IN %zu BYTES, REQUEST REFUSED\n", Time_Stamp(), "EFT",
               Dravik_Max_Data);
    Opi_Response_Send("FormatError");
    return -1;
}

// Joins head, the print text (when print) and tail into Trn_Buf; the print
// text is cut first. False when even without print text it does not fit.
bool Assemble(Trn_Builder& head, bool print, Trn_Builder& tail) {
    // The fixed fields are measured first and the print text gets the rest. If the limit were
    // 1000, a head of 300 and a tail of 100 would leave room for 600 bytes of print text.
    size_t needed = head.len + tail.len;
    // Must come before the subtraction: the sizes are unsigned, and a needed above the limit would
    // wrap to a huge room.
    if (head.overflow || tail.overflow || needed > Dravik_Max_Data) return false;
    if (print) {
        size_t room = Dravik_Max_Data - needed;
        size_t before = head.len;
        if (!Put_Print_Text(head, room))
            Log_Printf("%s %s -- PRINT TEXT CUT TO %zu BYTES TO FIT THE REQUEST\n", Time_Stamp(), "EFT",
                       head.len - before);
    }
    Put(head, "%s", tail.buf);
    return !head.overflow;
}

// Goes into the tail builder, so these fields are measured before the print text is cut and cannot
// be pushed out by it.
void Put_Tail(Trn_Builder& t) {
    if (zanther_id != 0) {
        char version[16];
        Version_Number(version, sizeof version);
        Put(t, "%cw%s", ESC, version);
        Log_Add("|w%s", version);
    }
    if (!Pmg_Note.empty() && pmg_msg != 0) {
        Put(t, "%clPOS %s", ESC, Pmg_Note.s);
        // Calls Log_Line_Add itself, past the piece buffer of Log_Add, so it has to test Logging.
        // With pmg_msg above 2 the note gets its own log line in Service_To_TrnReq.
        if (pmg_msg == 1 && Logging) Log_Line_Add("|lPOS %s", Pmg_Note.s);
    }
}

// CardCircuit: trimmed in place and converted. False after the "m" refusal.
bool Card_Circuit(Opi_Request_Area& q, Text<Opi_Slot>& converted, bool& refuse) {
    // The result tells whether to put field K. "m" gives no field K: without a TransactionNumber
    // it sets refuse, and with one it goes on and still reaches the terminal as sub-field k of
    // group "+". Trimming changes the request itself, so run this before the group is put.
    refuse = false;
    converted.clear();
    if (q.CardCircuit.empty()) return false;
    Trim(q.CardCircuit.s);
    Eft_Text(q.CardCircuit.s, converted);
    if (converted == "m" && q.TransactionNumber.empty()) refuse = true;
    return !(converted == "m");
}

// The refusal comes while the log line is still being built, so the line is closed and written
// here; Log_End is not reached on this path.
int Refuse_Card_Circuit() {
    if (Logging) {
        Log_Line_Add("\n");
        Log_Line_Write();
        Logging = false;
    }
    Opi_Response_Send("FormatError");
    return -1;
}

// Has to name each field that Put_Plus_Group and Put_Agent_Part depend on. A field added there but
// not here is lost when it comes alone.
bool Plus_Group_Wanted(const Opi_Request_Area& q) {
    return !q.ServiceName.empty() || !q.Agent.empty() || !q.POSbatch.empty() || !q.JSON.empty() ||
           !q.OrderCode.empty() || !q.ConsentText.empty() || !q.VirtualID.empty() || !q.TerminalBatch.empty() ||
           !q.ActionCode.empty() || !q.TransactID.empty() || !q.AuthCode.empty() || !q.CardCircuit.empty() ||
           !q.InString.empty() || (!q.TransactionNumber.empty() && transaction_number == 1);
}

// An empty value writes neither mark nor letter, so callers can pass optional fields without a
// test of their own.
void Put_Sub(Trn_Builder& b, char mark, char letter, const char* value) {
    if (value[0] == '\0') return;
    Put(b, "%c%c%s", mark, letter, value);
    Log_Add("%c%c%s", mark == FS ? '.' : '~', letter, value);
}

void Put_Plus_Group(Trn_Builder& b, const Opi_Request_Area& q, const Trn_Amounts& a) {
    Put(b, "%c+", ESC);
    Log_Add("|+");
    Put_Sub(b, FS, 'B', q.POSbatch.s);
    // The JSON goes in as received, without escaping. The log gets a placeholder for it, and
    // likewise for ConsentText.
    if (!q.JSON.empty()) {
        Put(b, "%cJ%s", FS, q.JSON.s);
        Log_Add(".J{JSON}");
    }
    Put_Sub(b, FS, 'O', q.OrderCode.s);
    if (!q.ConsentText.empty()) {
        Put(b, "%cT%s", FS, q.ConsentText.s);
        Log_Add(".T<text>");
    }
    Put_Sub(b, FS, 'V', q.VirtualID.s);
    Put_Sub(b, FS, 'b', q.TerminalBatch.s);
    Put_Sub(b, GS, 'A', q.ActionCode.s);
    Put_Sub(b, GS, 'T', q.TransactID.s);
    Put_Sub(b, GS, 'a', q.AuthCode.s);
    Put_Sub(b, GS, 'k', q.CardCircuit.s);
    if (halden_card) Put_Sub(b, GS, 'p', q.InString.s);
    if (transaction_number == 1 && !q.TransactionNumber.empty()) {
        Put(b, "%ct%.16s", GS, q.TransactionNumber.s);
        Log_Add("~t%.16s", q.TransactionNumber.s);
    }
    if (!q.ServiceName.empty() || !q.Agent.empty()) Put_Agent_Part(b, q, a);
}

// The counterpart of Put_Eight_Group, with the same rule: a field written there must be tested
// here.
bool Eight_Group_Wanted(const Opi_Request_Area& q) {
    return !q.Iflag.empty() || !q.TypAmount.empty() || !q.SurchargeAmount.empty() || !q.TaxAmount.empty() ||
           !q.ProvisionalAmount.empty() || !q.DeviceId.empty() || !q.OriginalTransactionGuid.empty() ||
           !q.ManualEntryRequired.empty();
}

void Put_Eight_Group(Trn_Builder& b, const Opi_Request_Area& q, const Trn_Amounts& a) {
    Put(b, "%c8", ESC);
    Log_Add("|8");
    if (!q.TypAmount.empty() || !q.SurchargeAmount.empty() || !q.TaxAmount.empty() || !q.ProvisionalAmount.empty()) {
        Put(b, "%cA", FS);
        Log_Add(".A");
        // The test is on the text, so a given "0" is sent as G0 while an absent amount sends
        // nothing.
        if (!q.TypAmount.empty()) Put(b, "%cG%ld", GS, static_cast<long>(a.typ)), Log_Add("~G%ld", static_cast<long>(a.typ));
        if (!q.SurchargeAmount.empty())
            Put(b, "%cS%ld", GS, static_cast<long>(a.surcharge)), Log_Add("~S%ld", static_cast<long>(a.surcharge));
        if (!q.TaxAmount.empty()) Put(b, "%cT%ld", GS, static_cast<long>(a.tax)), Log_Add("~T%ld", static_cast<long>(a.tax));
        // Not among the amounts that Amounts_Read checks; it goes out as the POS wrote it.
        Put_Sub(b, GS, 'p', q.ProvisionalAmount.s);
    }
    Put_Sub(b, FS, 'D', q.ManualEntryRequired.s);
    Put_Sub(b, FS, 'E', q.DeviceId.s);
    if (!q.OriginalTransactionGuid.empty()) {
        Put(b, "%cU%cO%s", FS, GS, q.OriginalTransactionGuid.s);
        Log_Add(".U~O%s", q.OriginalTransactionGuid.s);
    }
    if (!q.Iflag.empty()) {
        Put(b, "%cF%cM%s", FS, GS, q.Iflag.s);
        Log_Add(".F~M<Iflag>");
    }
}

// The match is exact and in lower case: "de" gives "02", but "DE" gives "00" like an unknown
// language.
const char* Language_Code(const char* lang) {
    if (strcmp(lang, "en") == 0) return "01";
    if (strcmp(lang, "de") == 0) return "02";
    if (strcmp(lang, "fr") == 0) return "03";
    return "00";
}

bool Request_Is(const Opi_Request_Area& q, const char* type) { return q.RequestType == type; }

// These requests leave Saved_Request and Trn_Active as they are, so the request saved before them
// is not replaced.
bool Not_Saved(const Opi_Request_Area& q) {
    return Request_Is(q, "AbortRequest") || Request_Is(q, "AbortMessage") || Request_Is(q, "RepeatLastMessage") ||
           Request_Is(q, "Administration") || Request_Is(q, "GetLastTransaction");
}

// Fills the two globals that the code choice, the agent part and field O read. An operator that is
// not recognised gives kind 0, which becomes 4 or 1 by the ApprovalCode, so Provider_Kind does not
// stay 0.
void Derive_Agent_Values(const Opi_Request_Area& q) {
    Agent_Operation = Agent_Operation_Of(q);
    int kind = Provider_Kind_By_Operator(q.OperatorName.s);
    if (kind == 0) kind = q.ApprovalCode == "Lumira" ? 4 : 1;
    Provider_Kind = kind;
}

// The transaction code and its log piece.
void Put_Code(Trn_Builder& b, const Opi_Request_Area& q, const char* code) {
    Put(b, "%cX%s", ESC, code);
    Log_Add("%s", Description_By_Trn_Code(code));
    if (!q.ServiceName.empty()) Log_Add(" %s", q.ServiceName.s);
    else if (!q.Agent.empty()) Log_Add(" %s", q.Agent.s);
    Log_Add(" |X%s", code);
}

// A STAN field of at most width characters (0: whole): the request's STAN
// becomes Last_Stan first.
void Put_Stan(Trn_Builder& b, const Opi_Request_Area& q, char letter, int width) {
    // Last_Stan outlives the request, so one that names no STAN gets the last one seen. If there
    // has been none, the field is left out.
    if (!q.STAN.empty()) Last_Stan = q.STAN;
    if (Last_Stan.empty()) return;
    if (width == 0) width = static_cast<int>(Last_Stan.size());
    Put(b, "%c%c%.*s", ESC, letter, width, Last_Stan.s);
    Log_Add("|%c%.*s", letter, width, Last_Stan.s);
}

// A reversal whose pre-request answer reported the terminal's last
// transaction (its number and amount are then in Last_Trn_Number and
// Last_Amount, which every other request empties first) reverses that one:
// the transaction checked is the one reversed, never the one an older STAN
// names. A request that names another STAN keeps its own fields.
bool Reverses_Checked(const Opi_Request_Area& q, const char* code) {
    // With "42" in Last_Trn_Number, an X request with no STAN or with STAN "42" gives true, and
    // one with "41" gives false. Field N and field A both ask this, so number and amount come from
    // the same transaction.
    return Starts(code, 'X') && !Last_Trn_Number.empty() && (q.STAN.empty() || q.STAN == Last_Trn_Number.s);
}

// Fields c to a: who asks, for which transaction.
void Put_Identity_Fields(Trn_Builder& b, const Opi_Request_Area& q, const char* code) {
    Text<Opi_Slot> conv;
    // The %.32s cut applies to the converted text, so it counts characters of the terminal's code
    // page. conv is reused for each field in turn.
    if (!q.WorkstationID.empty()) Eft_Text(q.WorkstationID.s, conv), Put(b, "%cc%.32s", ESC, conv.s), Log_Add("|c%.32s", conv.s);
    if (!q.ClerkID.empty()) Eft_Text(q.ClerkID.s, conv), Put(b, "%cn%.32s", ESC, conv.s), Log_Add("|n%.32s", conv.s);
    if (!q.RequestID.empty()) Put(b, "%cj%.8s", ESC, q.RequestID.s), Log_Add("|j%.8s", q.RequestID.s);
    if (!q.TerminalID.empty()) Put(b, "%cT%.10s", ESC, q.TerminalID.s), Log_Add("|T%.10s", q.TerminalID.s);
    bool x_code = Starts(code, 'X');
    bool z_code = Starts(code, 'Z');
    // With atc set, codes X and Z carry the STAN whole in field I, and N comes from the
    // transaction number. Without atc, an X code puts the checked transaction's number or the STAN
    // into N, up to 8 characters, and a Z code adds the STAN as field s, up to 20.
    if (atc && (x_code || z_code)) Put_Stan(b, q, 'I', 0);
    if (!atc && Reverses_Checked(q, code)) {
        Put(b, "%cN%.8s", ESC, Last_Trn_Number.s);
        Log_Add("|N%.8s", Last_Trn_Number.s);
    } else if (!atc && x_code) {
        Put_Stan(b, q, 'N', 8);
    } else {
        // TransactionID stands in when TransactionNumber is empty.
        const char* number = !q.TransactionNumber.empty() ? q.TransactionNumber.s : q.TransactionID.s;
        if (number[0]) Put(b, "%cN%.8s", ESC, number), Log_Add("|N%.8s", number);
    }
    if (!atc && z_code) Put_Stan(b, q, 's', 20);
    // Bit 1 wins over bit 2: with 3 the request's own number is used and the counter stands still.
    if (reference_number & 1) {
        if (!q.ReferenceNumber.empty()) Put(b, "%cS%.16s", ESC, q.ReferenceNumber.s), Log_Add("|S%.16s", q.ReferenceNumber.s);
    } else if (reference_number & 2) {
        Put(b, "%cS%d", ESC, static_cast<int>(Eft_Reference_Counter));
        Log_Add("|S%d", static_cast<int>(Eft_Reference_Counter));
        // Runs from 1 to 9999 and then starts again at 1. It moves on while the text is being
        // built, so a request refused later has still used up its number.
        Eft_Reference_Counter = Eft_Reference_Counter >= 9999 ? 1 : Eft_Reference_Counter + 1;
    }
    if (!q.ApprovalCode.empty()) Put(b, "%ca%.8s", ESC, q.ApprovalCode.s), Log_Add("|a%.8s", q.ApprovalCode.s);
}

// Fields Z to J: the sale items and the amounts.
void Put_Amount_Fields(Trn_Builder& b, Opi_Request_Area& q, const char* code, const Trn_Amounts& a) {
    bool agent_code = strcmp(code, "r") == 0 || strcmp(code, "q") == 0;
    if (Sale_Items_Used(q, code)) {
        Put(b, "%cZ", ESC);
        Log_Add("|Z");
        for (size_t i = 0; i < Sale_Item_Max && !Sale_Items[i].ProductCode.empty(); ++i) {
            // atoi turns "007" into 7 and a text without leading digits into 0. An item with
            // quantity 2, amount 1500 and unit price 750 then reads "7|2|1500|750;".
            int product = atoi(Sale_Items[i].ProductCode.s);
            long qty = a.item[i][0], amount = a.item[i][1], price = a.item[i][2];
            Put(b, "%d|%ld|%ld|%ld;", product, qty, amount, price);
            Log_Add("%d,%ld,%ld,%ld;", product, qty, amount, price);
        }
    }
    // The amount of the checked transaction replaces the request's own, as text and without the
    // sign handling of Positive.
    if (Reverses_Checked(q, code) && !Last_Amount.empty()) {
        Put(b, "%cA%s", ESC, Last_Amount.s);
        Log_Add("|A%s", Last_Amount.s);
    } else if (!q.TotalAmount.empty() || !q.Amount.empty()) {
        // TotalAmount comes first. Amount counts only for codes "r" and "q", since Amounts_Read
        // leaves a.amount at 0 for the others.
        long value = Positive(!q.TotalAmount.empty() ? a.total : agent_code ? a.amount : 0);
        Put(b, "%cA%ld", ESC, value);
        Log_Add("|A%ld", value);
    }
    bool cashback = !q.CashbackAmount.empty();
    // A given cash back is sent whatever the setting. Without one, cash_back 2 sends E0 for each
    // code, 1 sends nothing, and other values send E0 just for codes starting with E.
    if (cashback || cash_back == 2 || (cash_back != 1 && cash_back != 2 && Starts(code, 'E'))) {
        long value = Positive(a.cashback);
        Put(b, "%cE%ld", ESC, value);
        Log_Add("|E%ld", value);
    }
    if (currency != 0 && !q.Currency.empty()) {
        // Shortens the currency in the request itself, not merely in the text sent.
        if (q.Currency.size() > 3) q.Currency.s[3] = '\0';
        Put(b, "%cJ%.3s", ESC, q.Currency.s);
        Log_Add("|J%.3s", q.Currency.s);
    }
}

// Fields K to D. False after the card-circuit refusal; print tells that the
// print text follows.
bool Put_Transaction_Fields(Trn_Builder& b, Opi_Request_Area& q, const char* code, const Trn_Amounts& a,
                            bool& print) {
    Text<Opi_Slot> conv;
    bool refuse = false;
    // Stands before group "+" because Card_Circuit trims the value which that group sends as k.
    if (Card_Circuit(q, conv, refuse)) Put(b, "%cK%.127s", ESC, conv.s), Log_Add("|K%.127s", conv.s);
    if (refuse) return false;
    if (Provider_Kind == 5 && Agent_Operation != AGENT_CHECK && !paysafecard_online) Put(b, "%cOY", ESC), Log_Add("|OY");
    if (!q.GlobalReconciliationID.empty())
        Eft_Text(q.GlobalReconciliationID.s, conv), Put(b, "%cg%.35s", ESC, conv.s), Log_Add("|g%.35s", conv.s);
    if (!q.ClosePeriod.empty()) {
        // Only the exact text "true" gives '1'; "True" or "1" gives '0'.
        char c = q.ClosePeriod == "true" ? '1' : '0';
        Put(b, "%ch%c", ESC, c);
        Log_Add("|h%c", c);
    }
    if (atc) {
        Trim(q.Track2.s);
        // The track data goes to the terminal, while the log gets a placeholder.
        if (!q.Track2.empty()) Put(b, "%c2%.30s", ESC, q.Track2.s), Log_Add("|2<Track2>");
    }
    if (Plus_Group_Wanted(q)) Put_Plus_Group(b, q, a);
    if (Eight_Group_Wanted(q)) Put_Eight_Group(b, q, a);
    // Last on purpose: the print text is appended directly behind this field, so nothing may be
    // put into b after it.
    if (strcmp(code, "$") == 0) print = Open_Print_Field(b, q);
    return true;
}

// The code as the service program sends it.
void Service_Code(const Opi_Request_Area& q, Text<8>& code) {
    // Relies on the kind derived just before: 3 and up gives "q", below gives "r". An unrecognised
    // operator that ended as kind 1 therefore uses "r".
    if (Has_Text(q.RequestType.s, "OnlineAgent"))
        code = Provider_Kind >= 3 ? "q" : "r";
    else if (Has_Text(q.RequestType.s, "Reconciliation") && change_reconciliation)
        code = "B";
}

// The service program's text.
int Service_To_TrnReq(Opi_Request_Area& q, const char* row_code) {
    Text<8> code = row_code;
    Derive_Agent_Values(q);
    Service_Code(q, code);
    // A request with this code carries the identity fields and the tail, but no amounts and no
    // transaction fields.
    bool last_trn = code == "sL";
    bool language = atc && !q.LanguageCode.empty();
    Trn_Amounts a{};
    bool agent_amount = (code == "r" || code == "q") && q.TotalAmount.empty();
    // Amounts are checked only when they will be sent, so a malformed one does not refuse a
    // language or "sL" request.
    if (!language && !last_trn && !Amounts_Read(q, code.s, agent_amount, a)) {
        Opi_Response_Send("FormatError");
        return -1;
    }
    // Follows the amount check, so a request refused there does not replace the saved one.
    // Trn_Active stays false until Trn_Write_Text has tried to send.
    if (!Not_Saved(q)) {
        Saved_Request = q;
        Trn_Active = false;
    }
    Log_Begin();
    Trn_Builder b = Builder(Trn_Buf, Dravik_Max_Data);
    Trn_Builder t = Builder(Tail_Buf, Dravik_Max_Data);
    Put_Code(b, q, code.s);
    bool print = false;
    if (language) {
        // Such a request carries no other field.
        const char* l = Language_Code(q.LanguageCode.s);
        Put(b, "%cL0x%s", ESC, l);
        Log_Add("|L0x%s", l);
    } else {
        Put_Identity_Fields(b, q, code.s);
        if (!last_trn) {
            Put_Amount_Fields(b, q, code.s, a);
            if (!Put_Transaction_Fields(b, q, code.s, a, print)) return Refuse_Card_Circuit();
        }
        Put_Tail(t);
    }
    // Ends the log line before Assemble, whose own message about cut print text would otherwise
    // fall into the middle of it.
    Log_End();
    // Has to come before the sending, which clears the note on success.
    if (Eft_Log_Brief && !Pmg_Note.empty() && pmg_msg > 2) Log_Printf("- %s\n", Pmg_Note.s);
    if (!Assemble(b, print, t)) return Refuse_Too_Long();
    int result = Trn_Write_Text(Trn_Buf);
    if (result > 0) Guard_Start();
    return result;
}

// ---- The legacy program's text ----

// The legacy program's check of the amounts: false (answered "FormatError")
// when one is refused; a cash back that does not match the code is logged.
bool Legacy_Amounts_Check(const Opi_Request_Area& q, const Text<8>& code, bool agent, Trn_Amounts& a) {
    // Amount is needed when there is no total, and for agent kind 6 also beside one, because
    // cardValue prefers it.
    bool agent_amount = q.TotalAmount.empty() || (agent && Provider_Kind == 6);
    if (!Amounts_Read(q, code.s, agent_amount, a)) {
        Opi_Response_Send("FormatError");
        return false;
    }
    // Both mismatches are merely logged; the request goes on.
    if (code == "P" && a.cashback != 0)
        Log_Printf("%s -- %s THE TRANSACTION IS NOT CASHBACK, BUT THE AMOUNT IS %s\n", Time_Stamp(), "EFT",
                   q.CashbackAmount.s);
    if (code == "E" && a.cashback == 0)
        Log_Printf("%s -- %s THE TRANSACTION IS CASHBACK, BUT THE AMOUNT IS '%s'\n", Time_Stamp(), "EFT",
                   q.CashbackAmount.s);
    return true;
}

// The code, the amounts and the request's identity fields.
void Legacy_Head_Put(Trn_Builder& b, Opi_Request_Area& q, const Text<8>& code, bool agent, const Trn_Amounts& a) {
    Put(b, "%cX%s", ESC, code.s);
    Log_Add("%s", Description_By_Trn_Code(code.s));
    if (!q.ServiceName.empty()) Log_Add(" %s", q.ServiceName.s);
    else if (!q.Agent.empty()) Log_Add(" %s", q.Agent.s);
    Log_Add(" |X%s", code.s);
    // The amounts keep their sign here, as the legacy text does not go through Positive.
    if (!q.TotalAmount.empty()) Put(b, "%cA%ld", ESC, static_cast<long>(a.total)), Log_Add("|A%ld", static_cast<long>(a.total));
    else if (!q.Amount.empty()) Put(b, "%cA%ld", ESC, static_cast<long>(a.amount)), Log_Add("|A%ld", static_cast<long>(a.amount));
    // Unlike the service program's text, a cash back of 0 is left out, and cash_back plays no
    // part.
    if (code == "E" && a.cashback != 0) Put(b, "%cE%ld", ESC, static_cast<long>(a.cashback)), Log_Add("|E%ld", static_cast<long>(a.cashback));
    if (currency != 0 && !q.Currency.empty()) {
        if (q.Currency.size() > 3) q.Currency.s[3] = '\0';
        Put(b, "%cJ%.3s", ESC, q.Currency.s);
        Log_Add("|J%.3s", q.Currency.s);
    }
    if (!q.ReferenceNumber.empty()) Put(b, "%cS%.16s", ESC, q.ReferenceNumber.s), Log_Add("|S%.16s", q.ReferenceNumber.s);
    // Agent kind 1 alone gets the number as field N here; group "+" in the tail carries it for the
    // other requests and repeats it for this one.
    if (agent && Provider_Kind == 1 && !q.TransactionNumber.empty())
        Put(b, "%cN%.8s", ESC, q.TransactionNumber.s), Log_Add("|N%.8s", q.TransactionNumber.s);
    if (!q.STAN.empty()) Put(b, "%cs%.20s", ESC, q.STAN.s), Log_Add("|s%.20s", q.STAN.s);
    // Agent requests of kind 3 leave the ApprovalCode out, and outside agent requests only
    // CardFinancialAdvice sends it.
    if (!q.ApprovalCode.empty() && (Request_Is(q, "CardFinancialAdvice") || (agent && Provider_Kind != 3)))
        Put(b, "%ca%.8s", ESC, q.ApprovalCode.s), Log_Add("|a%.8s", q.ApprovalCode.s);
    if (!q.WorkstationID.empty()) Put(b, "%cc%.32s", ESC, q.WorkstationID.s), Log_Add("|c%.32s", q.WorkstationID.s);
    if (!q.ClerkID.empty()) Put(b, "%cn%.32s", ESC, q.ClerkID.s), Log_Add("|n%.32s", q.ClerkID.s);
    if (!q.RequestID.empty()) Put(b, "%cj%.8s", ESC, q.RequestID.s), Log_Add("|j%.8s", q.RequestID.s);
    if (!q.TerminalID.empty()) Put(b, "%cT%.10s", ESC, q.TerminalID.s), Log_Add("|T%.10s", q.TerminalID.s);
}

// The card fields: circuit, track 2, the online flag. False when the card
// circuit is refused.
bool Legacy_Card_Put(Trn_Builder& b, Opi_Request_Area& q) {
    Text<Opi_Slot> circuit;
    bool refuse = false;
    // Trims CardCircuit in the request, which Legacy_Tail_Put later sends as k, so the card fields
    // come before the tail.
    if (Card_Circuit(q, circuit, refuse)) Put(b, "%cK%.127s", ESC, circuit.s), Log_Add("|K%.127s", circuit.s);
    if (refuse) return false;
    if (halden_card) {
        Trim(q.Track2.s);
        if (!q.Track2.empty()) Put(b, "%cq%.30s", ESC, q.Track2.s), Log_Add("|q<Track2>");
    }
    if (Provider_Kind == 5 && Agent_Operation != AGENT_CHECK && !paysafecard_online) Put(b, "%cOY", ESC), Log_Add("|OY");
    return true;
}

// What follows the print text: the logo, group "+", w and l.
void Legacy_Tail_Put(Trn_Builder& t, const Opi_Request_Area& q, const Trn_Amounts& a, bool print) {
    // The logo goes along only when there is text to print. This J holds a JSON object, whereas
    // the J in the head holds the currency.
    if (print && !q.ImageFile.empty()) {
        Json_Text e;
        Put(t, "%cJ{\"logo\": true, \"logoType\": \"%s\"}", ESC, Json_Escape(q.ImageFile.s, e));
        Log_Add("|J{logo %s}", q.ImageFile.s);
    }
    // Must cover the fields put below. TransactionNumber opens the group by itself here, without
    // the transaction_number setting the service program asks for.
    if (!q.TerminalBatch.empty() || !q.ActionCode.empty() || !q.TransactionNumber.empty() || !q.CardCircuit.empty() ||
        !q.InString.empty() || !q.ServiceName.empty() || !q.Agent.empty() || !q.OrderCode.empty()) {
        Put(t, "%c+", ESC);
        Log_Add("|+");
        Put_Sub(t, FS, 'O', q.OrderCode.s);
        Put_Sub(t, FS, 'b', q.TerminalBatch.s);
        Put_Sub(t, GS, 'A', q.ActionCode.s);
        Put_Sub(t, GS, 'k', q.CardCircuit.s);
        if (halden_card) Put_Sub(t, GS, 'p', q.InString.s);
        if (!q.ServiceName.empty() || !q.Agent.empty()) Put_Agent_Part(t, q, a);
        // Cut to 10 characters, against 16 in the service program's group.
        if (!q.TransactionNumber.empty()) Put(t, "%ct%.10s", GS, q.TransactionNumber.s), Log_Add("~t%.10s", q.TransactionNumber.s);
    }
    Put_Tail(t);
}

// Sends the text; once it went out, the cashier display and the timers.
int Legacy_Trn_Send() {
    // The timers start after the display step, so DisplayDelay does not use up their time. When
    // nothing went out, neither the display nor these timers are touched.
    int result = Trn_Write_Text(Trn_Buf);
    if (result > 0) {
        if (disp_msg != 0) {
            CashierDisplay_Output(Working_Text);
            Delay(DisplayDelay, "DisplayDelay");
        }
        Guard_Start();
        if (timeout_ack > 0) Timer_Start(t_AckNak);
    }
    return result;
}

int Legacy_To_TrnReq(Opi_Request_Area& q, const char* row_code) {
    Text<8> code = row_code;
    bool agent = Has_Text(q.RequestType.s, "OnlineAgent");
    // Comes before the choice of the code, which needs Provider_Kind; the amount check after it
    // needs both.
    Derive_Agent_Values(q);
    if (agent) code = Provider_Kind < 3 ? "r" : "q";
    Trn_Amounts a{};
    if (!Legacy_Amounts_Check(q, code, agent, a)) return -1;
    Log_Begin();
    Trn_Builder b = Builder(Trn_Buf, Dravik_Max_Data);
    Trn_Builder t = Builder(Tail_Buf, Dravik_Max_Data);
    Legacy_Head_Put(b, q, code, agent, a);
    if (!Legacy_Card_Put(b, q)) return Refuse_Card_Circuit();
    bool print = false;
    if (code == "$") print = Open_Print_Field(b, q);
    // print must be settled first, because the logo depends on it. The tail is built completely
    // before Assemble, which needs its length to size the print text.
    Legacy_Tail_Put(t, q, a, print);
    Log_End();
    if (!Assemble(b, print, t)) return Refuse_Too_Long();
    return Legacy_Trn_Send();
}

}  // namespace

// Hands on the result of MsgWrite unchanged; Trn_Write_Text does the folding to 0. The timer and
// the transaction record start only for a result above 0, so a failed write leaves neither behind.
// Trn_Msg is shared with Trn_Req_Send_Wait, and each call overwrites it.
int Trn_Req_Write(const char* text) {
    Msg_Build(&Trn_Msg, DRAVIK_TRN_REQ, text);
    if (scan != 0) Timing_T4_Start();
    int result = MsgWrite(&Eft_Link, Trn_Msg);
    if (result > 0) {
        if (timeout_trn_req > 0) Timer_Start(t_TrnReq);
        Terminal_Trn_Open_For(Trn_Kind::Request, text);
    }
    return result;
}

int Trn_Req_Send_Wait(const char* text, Trn_Kind kind) {
    Msg_Build(&Trn_Msg, DRAVIK_TRN_REQ, text);
    if (scan != 0) Timing_T4_Start();
    int result = MsgSend(&Eft_Link, Trn_Msg);
    // Zero counts as sent here, unlike in Trn_Req_Write: it starts the timer and opens the
    // transaction, but only a result above 0 also marks it as acknowledged.
    if (result >= 0) {
        if (timeout_trn_req > 0) Timer_Start(t_TrnReq);
        Terminal_Trn_Open_For(kind, text);
        if (result > 0) Terminal_Trn_Acked();
    }
    return result;
}

int Opi_To_TrnReq() {
    Opi_Request_Area& q = Opi_Request;
    Text<8> code;
    // An unknown request type returns 0 and gets no answer from here. Otherwise the result is
    // above 0 when the text was written, 0 when the write failed, and -1 when the request was
    // refused and "FormatError" already sent.
    if (Trn_Code_By_Request_Type(q.RequestType.s, code) == 0) {
        if (Eft_Log_Brief) Log_Printf("\n%s %s -> ERROR: REQUEST TYPE %s\n", Time_Stamp(), "POS", q.RequestType.s);
        return 0;
    }
    if constexpr (Is_Legacy) return Legacy_To_TrnReq(q, code.s);
    return Service_To_TrnReq(q, code.s);
}

void Translate_Reset() {
    // Drops a log line left half built. The buffers are emptied by their first byte alone; the
    // bytes behind it stay until overwritten.
    Logging = false;
    Trn_Buf[0] = Tail_Buf[0] = Print_Buf[0] = '\0';
}
