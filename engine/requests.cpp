// Request acceptance: every complete document from a POS channel, and the
// checks, local answers and pre-requests of a CardServiceRequest or
// ServiceRequest before it is translated for the terminal.
#include "engine/requests.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "engine/dialogs.h"
#include "engine/pos_send.h"
#include "engine/probes.h"
#include "engine/transaction_state.h"
#include "engine/trn_req.h"
#include "legacy/last_transaction.h"
#include "legacy/result_texts.h"
#include "legacy/variant.h"
#include "link/commands.h"
#include "link/dispatcher.h"
#include "link/exchange.h"
#include "link/frame.h"
#include "opi/amounts.h"
#include "opi/answer_state.h"
#include "opi/request_types.h"
#include "shell/helpers.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "shell/version.h"
#include "shell/pmg_note.h"

namespace {

constexpr char ESC = 0x1B;

// The records the request side builds into; none is needed past its call.
Dravik_Msg Art_Command_Msg;  // the legacy program's ART_COMMAND

// The outcome of a step: go on, or the request ended with this result.
struct Step {
    bool done;
    int result;
};
constexpr Step Go_On{false, 0};
Step Done(int result) { return Step{true, result}; }
Step Fail() { return Done(Request_Answer("Failure")); }

bool Type_Is(const char* type) { return Opi_Request.RequestType == type; }

const char* Tag(const int* var) { return Channel_Var_Tag(var); }
int Number(const int* var) { return var ? *var : 0; }

// ---- Step 1: the start of a request ----

void Request_Start() {
    Timer_Stop(t_OpiT0);
    // The idle timer of the last answer must not close the connection in the
    // middle of this request.
    Timer_Stop(t_OpiT4);
    // Nothing of an earlier answer on this connection may reach this one,
    // not even a repeat's: it answers from Last_Response, under its own
    // RequestType and RequestID.
    Opi_Area_Clear(Opi_Response);
    Abort_Ok = false;
    // An abort or a local answer that passes while a transaction is open
    // leaves that transaction's state to it: its losses, its pre-request,
    // its dialogs and its probes.
    if (Terminal_Trn_Open) return;
    Waiting_Request.connection_lost = false;
    Reversal_Pos_Lost = false;
    Reversal_Eft_Lost = false;
    Waiting_Request.answered_without_result = false;
    Device_Failed = false;
    Pre_Request_Pending = false;
    Pmg_Open_After_Display = false;
    Display_Acked = false;
    Dialog_Pending_Clear();
    if (!Type_Is("AbortRequest")) Pmg_Open_Failed = false;
    if (scan >= 3) Timing_T0_Switch(false);
}

// Requests answered here, without the terminal, while a transaction runs.
bool Answered_Here_While_Busy() {
    if (Type_Is("AbortMessage")) return true;
    if (Type_Is("RepeatLastMessage")) return Is_Legacy || repeat_last_msg == 1;
    return !Is_Legacy && atc && Type_Is("GetLastTransaction");
}

// Requests that do not need the terminal while a transaction runs on it: the
// abort that ends it, and the answers made here from what is kept.
bool Passes_While_Busy() { return Type_Is("AbortRequest") || Answered_Here_While_Busy(); }

// A request answered here while the open transaction's request waits on
// this connection is answered for itself: the waiting request keeps its
// record areas, root names and waiting state, so that the transaction's
// result still answers it, and no close rule cuts it off. True when it was
// handled so.
bool Answered_Aside(int* var) {
    if (!Terminal_Trn_Running()) return false;
    // An AbortRequest waits aside for the terminal's answer to it, so that
    // the stopped request stays the waiting one and takes its own answer
    // (its result, the lost terminal's, the give-up's). An AbortRequest that
    // comes while the answer to the abort sent is awaited waits aside for
    // that answer, whichever request sent it and from whichever connection.
    const bool abort = Type_Is("AbortRequest");
    const bool joins = abort && Abort_Awaited();
    const bool here = Pos_Request_Waits() && (abort || Answered_Here_While_Busy());
    if (!joins && !here) return false;
    Open_Request_Keep();
    const Pos_Request_Record abort_record = Pos_Request_Just_Read();
    Opi_Request_Handle(var);
    // It waits for the answer to the abort sent, unless it had its answer
    // already (its abort could not be sent, no room to wait).
    if (abort && Waiting_Request.waiting && Abort_Awaited()) Aside_Abort_Add(abort_record);
    Open_Request_Restore();
    // The passing request's record goes; the waiting one's comes back.
    Opi_Document_Drop(Opi_Message, OPI_STREAM_MAIN);
    return true;
}

// One terminal transaction at a time: a request that needs the terminal
// while one is open, from this connection or a new one, is answered "Busy"
// with its own header and is not sent; the open transaction keeps its
// request, its claim on the result and its losses. True when refused.
bool Busy_Refusal(const int* var) {
    if (!Terminal_Trn_Running() || Passes_While_Busy()) return false;
    Timer_Stop(t_OpiT4);
    if (Trn_Pending) Log_Form_Line("POS", "--", "DUPLICATE REQUEST\n");
    Channel_Log(Tag(var), "--", "ERROR: PREVIOUS TRANSACTION STILL OPEN, \"%s\" REFUSED (%d)\n",
                Opi_Request.RequestType.s, Number(var));
    Pos_Answer_Aside("Busy");
    return true;
}

// ---- Step 6: the summary line ----

void Item(const char* name, const char* value) {
    if (value[0]) Log_Line_Add(" %s=%s", name, value);
}
void Marker(const char* marker, bool set) {
    if (set) Log_Line_Add(" %s", marker);
}

void Summary_Service(const int* var) {
    const Opi_Request_Area& q = Opi_Request;
    Log_Line_Begin();
    Log_Line_Add("%s %s -> %s", Time_Stamp(), Tag(var), q.RequestType.s);
    if (!q.Agent.empty()) Log_Line_Add(" %s", q.Agent.s);
    if (!q.ServiceName.empty()) Log_Line_Add(" %s", q.ServiceName.s);
    if (!q.OperatorName.empty()) Log_Line_Add(" %s", q.OperatorName.s);
    Item("LanguageCode", q.LanguageCode.s);
    Item("RequestID", q.RequestID.s);
    Item("ReferenceNumber", q.ReferenceNumber.s);
    Item("TransactionNumber", q.TransactionNumber.s);
    Item("POSbatch", q.POSbatch.s);
    Item("STAN", q.STAN.s);
    Item("ApprovalCode", q.ApprovalCode.s);
    Item("AuthCode", q.AuthCode.s);
    Item("TransactionID", q.TransactionID.s);
    Item("TransactID", q.TransactID.s);
    Item("InternalID", q.InternalID.s);
    Item("TotalAmount", q.TotalAmount.s);
    Item("CashbackAmount", q.CashbackAmount.s);
    Item("TypAmount", q.TypAmount.s);
    Item("SurchargeAmount", q.SurchargeAmount.s);
    Item("TaxAmount", q.TaxAmount.s);
    Item("ProvisionalAmount", q.ProvisionalAmount.s);
    Item("DeviceId", q.DeviceId.s);
    Item("ManualEntryRequired", q.ManualEntryRequired.s);
    if (!q.ItemID.empty()) Item("Amount", q.Amount.s);
    Item("Currency", q.Currency.s);
    Item("ActionCode", q.ActionCode.s);
    Marker("{JSON}", !q.JSON.empty());
    Item("OrderCode", q.OrderCode.s);
    Item("OriginalTransactionGuid", q.OriginalTransactionGuid.s);
    Marker("Iflag", !q.Iflag.empty());
    Item("Phone", q.PhoneNumber.s);
    Item("Confirm", q.ConfirmationNumber.s);
    Item("EAN", q.EAN.s);
    Item("ActivationCode", q.ActivationCode.s);
    Item("POPID", q.POPID.s);
    Marker("<SaleItem>", !q.ItemID.empty());
    Marker("<Track1>", !q.Track1.empty());
    Marker("<Track2>", !q.Track2.empty());
    Marker("<Track3>", !q.Track3.empty());
    Log_Line_Add(" (%d)\n", Number(var));
    Log_Line_Write();
}

void Quoted(const char* name, const char* value) {
    if (value[0]) Log_Line_Add(" %s=\"%s\"", name, value);
}

void Legacy_Summary(const int* var, bool agent) {
    const Opi_Request_Area& q = Opi_Request;
    Log_Line_Begin();
    Log_Line_Add("%s -> %s", Time_Stamp(), Tag(var));
    if (agent) {
        Log_Line_Add(" %s", q.ServiceName.s);
        Log_Line_Add(" %s", q.Agent.s);
        Log_Line_Add(" Operator=%s", q.OperatorName.s);
    } else {
        Log_Line_Add(" %s", q.RequestType.s);
    }
    Quoted("RequestID", q.RequestID.s);
    Quoted("Total", q.TotalAmount.s);
    Quoted("Cashback", q.CashbackAmount.s);
    if (agent) Quoted("Amount", q.Amount.s);
    if (currency != 0) Quoted("Currency", q.Currency.s);
    Quoted("ReferenceNumber", q.ReferenceNumber.s);
    Quoted("TransactionNumber", q.TransactionNumber.s);
    Item("AC", q.ApprovalCode.s);
    Item("Phone", q.PhoneNumber.s);
    Item("Confirm", q.ConfirmationNumber.s);
    Item("OrderCode", q.OrderCode.s);
    if (agent) {
        Item("EAN", q.EAN.s);
        Item("CardID", q.ActivationCode.s);
        Item("POPID", q.POPID.s);
    }
    Log_Line_Add(" (%d)\n", Number(var));
    Log_Line_Write();
}

// ---- Step 7: sale items ----

// Line i of a newline-separated column, into out. A line that does not fit
// becomes "?" in the amount columns, so that it is refused as an amount
// rather than sent as another number.
template <size_t N>
void Column_Line(const char* column, size_t index, Text<N>& out, bool amount) {
    const char* p = column;
    for (size_t i = 0; i < index && p; ++i) {
        p = strchr(p, '\n');
        if (p) ++p;
    }
    out.clear();
    if (!p) return;
    const char* end = strchr(p, '\n');
    size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    if (!out.set(p, n) && amount) out = "?";
}

void Sale_Items_Fill(bool log) {
    const Opi_Request_Area& q = Opi_Request;
    for (Sale_Item& item : Sale_Items) item = Sale_Item{};
    if (q.ItemID.empty()) return;
    for (size_t i = 0; i < Sale_Item_Max; ++i) {
        Sale_Item& item = Sale_Items[i];
        Column_Line(q.ProductCode.s, i, item.ProductCode, false);
        Column_Line(q.Quantity.s, i, item.Quantity, true);
        Column_Line(q.Amount.s, i, item.Amount, true);
        Column_Line(q.UnitPrice.s, i, item.UnitPrice, true);
    }
    if (!log) return;
    for (size_t i = 0; i < Sale_Item_Max && !Sale_Items[i].ProductCode.empty(); ++i)
        Log_Printf("- Item [%d] #%s: %s x %s = %s\n", static_cast<int>(i), Sale_Items[i].ProductCode.s,
                   Sale_Items[i].Quantity.s, Sale_Items[i].UnitPrice.s, Sale_Items[i].Amount.s);
}

// ---- Local answers ----

// RepeatLastMessage from Last_Response: the old header goes into
// OriginalHeader, the answer into Opi_Response. The answer's own RequestType
// and RequestID are left empty, so the writer takes the repeat's from the
// request: the repeat is answered as itself, never as the request repeated.
bool Repeat_From_Last_Response() {
    Opi_Response_Area& l = Last_Response;
    if (!(l.RequestType == "RepeatLastMessage")) {
        l.OriginalRequestType = l.RequestType;
        l.OriginalRequestID = l.RequestID;
        l.OriginalOverallResult = l.OverallResult;
        l.RequestType.clear();
        l.RequestID.clear();
        l.OverallResult = "Success";
    }
    Opi_Response = l;
    return true;
}

Step Repeat_Last_Message(const int* var) {
    if (repeat_last_msg == 1) {
        if (Last_Response.RequestType.empty()) {
            Log_Printf("\n%s %s -- ERROR: THERE ARE NO DATA FOR REPEAT LAST MESSAGE\n\n", Time_Stamp(), "POS");
            return Fail();
        }
        Repeat_From_Last_Response();
        return Done(Request_Answer(nullptr));
    }
    // Ask the terminal for its last transaction.
    const Opi_Request_Area& q = Opi_Request;
    Text<256> text;
    text.format("%cXsL", ESC);
    if (!q.WorkstationID.empty()) text.append_format("%cc%.32s", ESC, q.WorkstationID.s);
    if (!q.RequestID.empty()) text.append_format("%cj%.8s", ESC, q.RequestID.s);
    bool reference = (reference_number & 3) != 0;
    if (!q.ReferenceNumber.empty() && reference) text.append_format("%cS%.16s", ESC, q.ReferenceNumber.s);
    if (!q.TransactionNumber.empty()) {
        if (transaction_number == 1)
            text.append_format("%c+%ct%.16s", ESC, 0x1D, q.TransactionNumber.s);
        else if (transaction_number == 2 && !reference)
            text.append_format("%cS%.16s", ESC, q.TransactionNumber.s);
        else
            text.append_format("%cN%s", ESC, q.TransactionNumber.s);
    }
    char version[16];
    Version_Number(version, sizeof version);
    text.append_format("%cw%s", ESC, version);
    if (Eft_Log_Brief) {
        Log_Line_Begin();
        Log_Line_Add("%s %s <- %s ", Time_Stamp(), "EFT", "GetLastTransaction");
        if (!q.WorkstationID.empty()) Log_Line_Add("|c%.32s", q.WorkstationID.s);
        if (!q.RequestID.empty()) Log_Line_Add("|j%.8s", q.RequestID.s);
        if (!q.ReferenceNumber.empty() && reference) Log_Line_Add("|S%.16s", q.ReferenceNumber.s);
        Log_Line_Add(" (%d)\n", Number(var));
        Log_Line_Write();
    }
    int sent = Trn_Req_Send_Wait(text.s);
    return sent >= 0 ? Done(sent) : Fail();
}

Step Last_Transaction_Local() {
    const Opi_Response_Area& l = Last_Response;
    Opi_Response_Area& r = Opi_Response;
    if (Pos_Main == 0) return Done(0);
    if (!l.ResponseCode.empty()) {
        r.TerminalID = l.TerminalID;
        r.STAN = l.STAN;
        r.Amount = l.Amount;
        r.PaymentAmount = l.PaymentAmount;
        r.TimeStamp = l.TimeStamp;
        r.ResponseCode = l.ResponseCode;
        r.RequestType = l.RequestType;
        r.WorkstationID = l.WorkstationID;
        r.RequestID = l.RequestID;
        r.OverallResult = l.OverallResult;
    }
    // Answered without the close-or-idle rule.
    return Done(Pos_Answer_Local(nullptr, nullptr, Answer_Close::Keep));
}

Step Agent_Local_Answer() {
    const Opi_Request_Area& q = Opi_Request;
    Opi_Response_Area& r = Opi_Response;
    if (Pos_Main == 0) {
        Log_Form_Line("POS", Log_Wording("<-", "--"), "ERROR SEND RESPONSE, %s IS CLOSED !!!\n", "POS");
        Timer_Stop(t_OpiT1);
        Timer_Stop(t_OpiT3D);
        Timer_Stop(t_OpiT3M);
        Timer_Stop(t_OpiT3T);
        Trn_Pending = false;
        KeepAlive_State = -1;
        return Done(0);
    }
    r.ServiceName = q.ServiceName;
    r.OperatorName = q.OperatorName;
    r.Amount = q.Amount;
    r.ApprovalCode = q.ApprovalCode;
    r.ResponseCode = "0";
    return Done(Request_Answer("Success"));
}

// ---- Terminal steps ----

void Request_Id_Fill() {
    if (!Opi_Request.RequestID.empty() || request_id != 2) return;
    Request_Counter = Request_Counter >= 999999 ? 1 : Request_Counter + 1;
    Opi_Request.RequestID.format("%lu", static_cast<unsigned long>(Request_Counter));
}

void Duplicate_Check() {
    if (Trn_Pending) {
        Log_Form_Line("POS", "--", "DUPLICATE REQUEST\n");
    }
    Trn_Pending = true;
}

Step Pre_Request(const char* name, const char* code) {
    if (Eft_Log_Brief) Log_Printf("%s %s <- %s\n", Time_Stamp(), "EFT", name);
    Command_Text text;
    if (!Command_Text_Build(&text, code, true)) return Fail();
    // The real request skips the step that forgets the last transaction's
    // amount and number: forget them here, or an automatic reversal of this
    // transaction would name an earlier one's.
    Last_Amount.clear();
    Last_Trn_Number.clear();
    int sent = Trn_Req_Send_Wait(text.s, Trn_Kind::Pre_Request);
    if (sent < 0) return Fail();
    Pre_Request_Pending = true;
    return Done(sent);
}

bool Wants_Last_Transaction() {
    const char* type = Opi_Request.RequestType.s;
    return Has_Text(type, "CardPayment") || Type_Is("CardPreAuthorisation") || Type_Is("PaymentRefund") ||
           (Type_Is("PaymentReversal") && payment_reversal != 0) || Has_Text(type, "PaymentForGoods");
}

Step Client_Connect(const int* var) {
    if (!Eft_Is_Client || Eft_Link != 0) return Go_On;
    Log_Printf("%s %s == OPEN %s:%d\n", Time_Stamp(), "EFT", eft_ip_addr.s, static_cast<int>(eft_ip_port));
    if (Tcp_Connect(&Eft_Client, eft_ip_addr.s, eft_ip_port, timeout_rw_lan) > 0 && Eft_Client != 0) {
        if (Eft_Link == 0) Eft_Link = Eft_Client;
        return Go_On;
    }
    Channel_Log(Tag(var), "--", "FAILURE, NO CONNECT TO %s\n", "EFT");
    Opi_Response.ResponseCode = "-1";
    return Fail();
}

Step Request_To_TrnReq() {
    int result = Opi_To_TrnReq();
    if (result > 0 || result == -1) return Done(result);
    return Fail();
}

void Agent_Derive() {
    const Opi_Request_Area& q = Opi_Request;
    Agent_Operation = Agent_Operation_Of(q);
    int kind = 0;
    if (!q.Agent.empty() && Agent_Operation != AGENT_NONE) kind = 6;
    int by_operator = Provider_Kind_By_Operator(q.OperatorName.s);
    if (by_operator != 0) kind = by_operator;
    Provider_Kind = kind;
}

bool Agent_Answered_Locally() {
    return (Provider_Kind == 3 && Agent_Operation != AGENT_CHARGE) ||
           (Provider_Kind == 4 && Agent_Operation == AGENT_REVOKE);
}

void Trim_Agent_Texts(bool approval) {
    Opi_Request_Area& q = Opi_Request;
    Trim(q.Agent.s);
    Trim(q.ServiceName.s);
    Trim(q.OperatorName.s);
    if (approval) Trim(q.ApprovalCode.s);
}

void Root_Name_Keep() {
    if (strstr(Opi_Message.RootName.s, "ServiceRequest")) Request_Root_Name = Opi_Message.RootName;
}

// One abort for the POS's AbortRequests is outstanding at a time. While the
// answer to the one sent is awaited, an AbortRequest sends none: it waits
// aside for that answer (Answered_Aside keeps it), or, with no room left to
// wait, is refused at once with the short answer. Go_On when no abort is
// awaited.
Step Abort_Join(const int* var) {
    if (!Abort_Awaited()) return Go_On;
    if (!Aside_Abort_Room()) {
        Channel_Log(Tag(var), "--", "ABORT ALREADY SENT, TOO MANY ABORTS WAIT FOR ITS ANSWER (%d)\n", Number(var));
        Opi_Response.RequestType = Opi_Request.RequestType;
        return Done(Pos_Answer_Local("Failure", nullptr, Answer_Close::Keep, false, Answer_Form::Short));
    }
    Channel_Log(Tag(var), "--", "ABORT ALREADY SENT, THE REQUEST WAITS FOR ITS ANSWER (%d)\n", Number(var));
    return Done(0);
}

// The abort goes out for an AbortRequest, and the open transaction notes
// that its answer is awaited, for timeout_trn_req seconds at most
// (t_AbortAnswer). The send's result.
int Abort_Send() {
    const int sent = AbortRequest();
    if (sent <= 0) return sent;
    if (Terminal_Trn_Open) Open_Trn.abort_sent = true;
    if (timeout_trn_req > 0) Timer_Start(t_AbortAnswer);
    return sent;
}

// ---- The service program ----

int Service_Request_Handle(int* var) {
    const Opi_Request_Area& q = Opi_Request;
    Step s = Go_On;
    Request_Start();
    Text<8> code;
    if (Trn_Code_By_Request_Type(q.RequestType.s, code) == 0) {
        Log_Printf("%s %s -> ERROR: \"%s\" IS NOT SUPPORTED (%d)\n", Time_Stamp(), Tag(var), q.RequestType.s,
                   Number(var));
        return Fail().result;
    }
    if (!atc && (Type_Is("CardSwipe") || Type_Is("GetState") || Type_Is("ChangeLanguage"))) {
        Log_Printf("%s %s -> ERROR: \"%s\" IS NOT ALLOWED (%d)\n", Time_Stamp(), Tag(var), q.RequestType.s,
                   Number(var));
        return Fail().result;
    }
    bool repeat = Type_Is("RepeatLastMessage");
    if (repeat && repeat_last_msg != 1 && repeat_last_msg != 2) {
        Log_Printf("%s %s -> ERROR: REPEAT LAST MESSAGE IS NOT ALLOWED (%d)\n", Time_Stamp(), Tag(var), Number(var));
        return Fail().result;
    }
    Trim_Agent_Texts(false);
    if (Pos_Log_Brief) Summary_Service(var);
    Sale_Items_Fill(Pos_Log_Brief);
    Root_Name_Keep();
    if (!Type_Is("AbortMessage") && !Type_Is("AbortRequest") && !repeat) Trn_Active = false;
    if (repeat) return Repeat_Last_Message(var).result;
    if (Type_Is("AbortRequest")) {
        s = Abort_Join(var);
        if (s.done) return s.result;
        int sent = Abort_Send();
        return sent > 0 ? sent : Fail().result;
    }
    if (Type_Is("GetLastTransaction") && atc) return Last_Transaction_Local().result;
    bool agent = Type_Is("OnlineAgent");
    if (agent && q.OperatorName.empty() && q.ApprovalCode == "Lumira") {
        Opi_Response.ApprovalCode = q.ApprovalCode;
        Opi_Response.ResponseCode = "0";
        return Request_Answer("Success");
    }
    if (!Eft_Port_Check()) {
        Log_Printf("%s EFT -- FAILURE, TERMINAL NOT CONNECTION\n", Time_Stamp());
        return Fail().result;
    }
    Request_Id_Fill();
    Duplicate_Check();
    Eft_Disconnected = false;
    if (pre_trn_req == 1 && !Type_Is("GetAppInfo")) return Pre_Request("GetAppInfo", "si").result;
    if (pre_trn_req >= 2 && Wants_Last_Transaction()) return Pre_Request("GetLastTransaction", "sL").result;
    if (agent) {
        Agent_Derive();
        if (Agent_Answered_Locally()) return Agent_Local_Answer().result;
        if (Provider_Kind == 3 && Agent_Operation == AGENT_CHARGE && dkp.empty())
            Log_Printf("%s %s -- Empty DKP\n", Time_Stamp(), "POS");
    }
    Last_Amount.clear();
    Last_Trn_Number.clear();
    s = Client_Connect(var);
    if (s.done) return s.result;
    return Request_To_TrnReq().result;
}

// ---- The legacy program ----

// Negative amounts under amount_check: refused (1) or made positive (2).
bool Legacy_Amounts_Sign() {
    Opi_Request_Area& q = Opi_Request;
    char* slots[] = {q.TotalAmount.s, q.CashbackAmount.s, q.Amount.s};
    bool negative = false;
    for (char* s : slots) {
        int32_t v = 0;
        if (Amount_Parse(s, v) && v < 0) negative = true;
    }
    if (!negative || amount_check == 0) return true;
    if (amount_check == 1) {
        Log_Printf("\n%s -- %s FAILURE, PAYMENT AMOUNT IS NEGATIVE\n\n", Time_Stamp(), "POS");
        return false;
    }
    Log_Printf("\n%s -- %s CHANGE NEGATIVE PAYMENT AMOUNT TO ABSOLUTE\n\n", Time_Stamp(), "POS");
    for (char* s : slots) {
        char* minus = strchr(s, '-');
        if (minus) memmove(minus, minus + 1, strlen(minus));
    }
    return true;
}

Step Legacy_Abort(const int* var) {
    if (Abort_Mode() <= 0) {
        Log_Framed_Text("FAILURE, ABORT REQUEST IS NOT SUPPORTED");
        int sent = 0;
        if (abort_response > 0)
            sent = Pos_Answer_Local("Failure", nullptr, Answer_Close::Keep, false, Answer_Form::Short);
        // The refusal answered the abort, unless the transaction it was
        // meant for still waits: that one becomes current again and is
        // answered by its own result.
        if (!Saved_Request_Restore() && sent > 0) Waiting_Request.waiting = false;
        return Done(sent);
    }
    const Step joined = Abort_Join(var);
    if (joined.done) return joined;
    int sent = Abort_Send();
    if (abort_response == 0) Saved_Request_Restore();
    return sent > 0 ? Done(sent) : Fail();
}

Step Legacy_Repeat() {
    const Opi_Response_Area& l = Last_Response;
    if (l.RequestType.empty() || l.OverallResult.empty()) {
        Log_Printf("\n%s <- %s NO DATA FOR REPEAT\n", Time_Stamp(), "POS");
        return Fail();
    }
    Repeat_From_Last_Response();
    return Done(Request_Answer(nullptr));
}

Step Legacy_Local_Terminal_State() {
    Opi_Response_Area& r = Opi_Response;
    if (Eft_Com != 0) return Done(Request_Answer("Success"));
    if (Eft_Port_Kind == PORT_LAN) {
        if (!eft_ip_addr.empty()) {
            r.ResponseCode = "-1";
            return Done(Request_Answer("DeviceUnavailable"));
        }
        if (Eft_Link == 0) {
            r.ResponseCode = "-1";
            return Done(Request_Answer("UnknownCard"));
        }
    }
    r.ResponseCode = "0";
    return Done(Request_Answer("Success"));
}

int Art_Command(const uint8_t* data, size_t count) {
    Msg_Build_Bytes(&Art_Command_Msg, DRAVIK_ART_COMMAND, data, count);
    return MsgSend(&Eft_Link, Art_Command_Msg);
}

Step Success_When(bool ok) {
    if (!ok) return Fail();
    Opi_Response.ResponseCode = "0";
    return Done(Request_Answer("Success"));
}

Step Legacy_Terminal_Command(const char* code, bool version) {
    Command_Text text;
    if (!Command_Text_Build(&text, code, version)) return Fail();
    int sent = Trn_Req_Write(text.c_str());
    if (sent > 0) Trn_Active = true;
    return sent > 0 ? Done(sent) : Fail();
}

Step Legacy_Initialisation() {
    const Opi_Request_Area& q = Opi_Request;
    int sub = q.ActionCode.empty() ? request_init : atoi(q.ActionCode.s);
    static const uint8_t art_start[] = {0x10, 0x01};
    switch (sub) {
        case 1: return Success_When(GetLastMessage() > 0);
        // A command the terminal did not acknowledge (0: silence, NAKs, the
        // link gone) and an upload that ended early are no success.
        case 2: return Success_When(Art_Command(art_start, sizeof art_start) > 0);
        case 3:
        case 5: return Legacy_Terminal_Command("sU", true);
        case 4: return Legacy_Terminal_Command("sd", true);
        case 6: return Legacy_Terminal_Command("sX", true);
        case 7: return Legacy_Terminal_Command("sT", true);
        case 10: return Legacy_Terminal_Command("s?", false);
        case 11: return Legacy_Terminal_Command("st", false);
        case 12: {
            if (Art_Command(art_start, sizeof art_start) <= 0) return Fail();
            Delay(100, "ArtCommand");
            uint8_t file[2 + 10] = {0x02, 0x01};
            memcpy(file + 2, "param.dat", 9);
            // The blocks the terminal sends next are stored in the program's
            // own param.dat.
            Path_Text path;
            if (!path.format("%sparam.dat", Module_Dir.s)) return Fail();
            DataBlock_Download_Name(path.s);
            return Success_When(Art_Command(file, 11) > 0);
        }
        case 13: {
            Path_Text path;
            if (!path.format("%sparam.dat", Module_Dir.s)) return Fail();
            return Success_When(File_Upload(path.s) > 0);
        }
        default:
            Log_Printf("%s -- %s INITIALISATION #%d - NOT SUPPORTED\n", Time_Stamp(), "POS", sub);
            return Fail();
    }
}

Step Legacy_Reversal() {
    const Opi_Request_Area& q = Opi_Request;
    int32_t amount = 0;
    if (!q.TotalAmount.empty() && !Amount_Parse(q.TotalAmount.s, amount)) {
        Log_Printf("%s %s -- ERROR: %s \"%s\" IS NOT A VALID AMOUNT, REQUEST REFUSED\n", Time_Stamp(), "POS",
                   "TotalAmount", q.TotalAmount.s);
        Opi_Response_Send("FormatError");
        return Done(-1);
    }
    if (payment_reversal && amount < 1) amount = Amount_To_Minor(Last_Amount.s);
    if (amount < 1) Log_Printf("%s -- %s ERROR AMOUNT FOR REVERSAL\n", Time_Stamp(), "POS");
    const char* number = q.STAN.s;
    if (number[0] == '\0' && payment_reversal) number = Last_Trn_Number.s;
    if (number[0] == '\0') Log_Printf("%s -- %s ERROR, NO TRANSACTION NUMBER FOR REVERSAL !\n", Time_Stamp(), "POS");
    Text<Dravik_Max_Data> text;
    text.format("%cXX%cA%ld%cN%s", ESC, ESC, static_cast<long>(amount), ESC, number);
    if (currency != 0 && !q.Currency.empty()) text.append_format("%cJ%.3s", ESC, q.Currency.s);
    if (!q.WorkstationID.empty()) text.append_format("%cc%s", ESC, q.WorkstationID.s);
    if (!q.ClerkID.empty()) text.append_format("%cn%s", ESC, q.ClerkID.s);
    if (request_id > 0 && !q.RequestID.empty()) text.append_format("%cj%.8s", ESC, q.RequestID.s);
    if (zanther_id != 0) {
        char v[16];
        Version_Number(v, sizeof v);
        text.append_format("%cw%s", ESC, v);
    }
    bool fits = true;
    if (pmg_msg != 0 && !Pmg_Note.empty()) fits = text.append_format("%clPOS %s", ESC, Pmg_Note.s);
    if (!fits) {
        Log_Printf("%s %s -- ERROR: REVERSAL TEXT TOO LONG, REQUEST REFUSED\n", Time_Stamp(), "EFT");
        Opi_Response_Send("FormatError");
        return Done(-1);
    }
    if (Eft_Log_Brief)
        Log_Printf("%s <- %s PaymentReversal |A%ld|N%s\n", Time_Stamp(), "EFT", static_cast<long>(amount), number);
    int sent = Trn_Req_Write(text.s);
    Trn_Active = true;
    if (sent > 0) {
        if (pmg_msg > 0) Pmg_Note.clear();
        return Done(sent);
    }
    Opi_Response.ResponseCode = "-1";
    return Fail();
}

Step Legacy_Agent(const int*) {
    const Opi_Request_Area& q = Opi_Request;
    if (q.OperatorName.empty() && q.ApprovalCode == "Lumira") {
        if (Pos_Log_Brief) Log_Printf(" AC:%s\n", q.ApprovalCode.s);
        Opi_Response.ApprovalCode = q.ApprovalCode;
        return Done(Request_Answer("Success"));
    }
    Agent_Derive();
    if (Provider_Kind == 3 && Agent_Operation == AGENT_CHARGE && dkp.empty()) {
        Log_Printf("%s -- %s ERROR, EMPTY DKP !\n", Time_Stamp(), "POS");
        Opi_Response.ResponseCode = "30010";
        return Done(Request_Answer("MissingMandatoryData"));
    }
    if (Agent_Answered_Locally()) return Agent_Local_Answer();
    return Go_On;
}

int Legacy_Request_Handle(int* var) {
    const Opi_Request_Area& q = Opi_Request;
    Step s = Go_On;
    Request_Start();
    Text<8> code;
    if (Trn_Code_By_Request_Type(q.RequestType.s, code) == 0) {
        if (Pos_Log_Brief) Log_Printf("  %s (%d)\n", q.RequestType.s, Number(var));
        Log_Printf("\n%s -- %s FAILURE, '%s' NOT SUPPORTED\n\n", Time_Stamp(), Tag(var), q.RequestType.s);
        return Fail().result;
    }
    bool agent = Type_Is("OnlineAgent");
    Trim_Agent_Texts(true);
    if (Pos_Log_Brief) Legacy_Summary(var, agent);
    Root_Name_Keep();
    bool repeat = Type_Is("RepeatLastMessage");
    if (!Type_Is("AbortMessage") && !Type_Is("AbortRequest") && !repeat) Trn_Active = false;
    if (!Legacy_Amounts_Sign()) return Fail().result;
    if (repeat) return Legacy_Repeat().result;
    if (Type_Is("AbortRequest")) return Legacy_Abort(var).result;
    if (agent) {
        s = Legacy_Agent(var);
        if (s.done) return s.result;
    }
    if (Type_Is("Login") || (Type_Is("Diagnosis") && q.DiagnosisMethod == "Local"))
        return Legacy_Local_Terminal_State().result;
    if (!Eft_Port_Check()) {
        Log_Printf("%s EFT -- FAILURE, TERMINAL NOT CONNECTION\n", Time_Stamp());
        return Fail().result;
    }
    Saved_Request = Opi_Request;
    Request_Id_Fill();
    Duplicate_Check();
    Eft_Disconnected = false;
    s = Client_Connect(var);
    if (s.done) return s.result;
    if (Type_Is("Initialisation")) return Legacy_Initialisation().result;
    if (Type_Is("CustomMenu") || Type_Is("GetLastTransaction") || Type_Is("CustomReport")) {
        char v[16];
        Version_Number(v, sizeof v);
        Text<32> text;
        text.format("%cX%s%cw%s", ESC, Type_Is("CustomMenu") ? "M" : "sL", ESC, v);
        int sent = Trn_Req_Send_Wait(text.s);
        return sent >= 0 ? sent : Fail().result;
    }
    if (Type_Is("PaymentReversal")) return Legacy_Reversal().result;
    return Request_To_TrnReq().result;
}

// ---- Documents that are not handed on ----

// The device channel carries DeviceResponses only: anything else there
// neither answers, repeats nor starts a transaction. Logged and dropped.
void Device_Channel_Stray(const int* var) {
    Opi_Document_Drop(Opi_Message, OPI_STREAM_DEVICE);
    Channel_Log(Tag(var), "->", "NOT A DEVICE RESPONSE, IGNORED (%d)\n", Number(var));
}

// What a broken or rootless document, or one of a kind the main connection
// does not take, gets: "ParsingError" with nothing but what the document
// itself gave before the error (its root's RequestType and RequestID when
// they were read). The running request keeps its record areas, its root
// name and its waiting state; the close-or-T4 rule follows only when no
// request waits on this connection, or its own answer could never reach the
// POS.
void Parsing_Error_Answer(int* var, int32_t kind) {
    Channel_Log(Tag(var), "->", "ERROR COMMAND\n");
    Channel_Log(Tag(var), "<-", "PARSING ERROR\n");
    Text<Opi_Slot> type, id;
    Text<63> root;
    if (kind == OPI_KIND_REQUEST) {
        type = Opi_Request.RequestType;
        id = Opi_Request.RequestID;
        root = Opi_Message.RootName;
    } else if (kind == OPI_KIND_RESPONSE) {
        type = Opi_Response.RequestType;
        id = Opi_Response.RequestID;
    }
    Opi_Document_Drop(Opi_Message, OPI_STREAM_MAIN);
    // As for the "Busy" refusal: a request of a lost connection waits for no
    // answer here, and the rule follows.
    const bool waiting = Pos_Request_Waits();
    Open_Request_Keep();
    Opi_Area_Clear(Opi_Request);
    Opi_Area_Clear(Opi_Response);
    Opi_Request.RequestType = type;
    Opi_Request.RequestID = id;
    Request_Root_Name = root;
    Opi_Message.RootName = root;
    Pos_Answer_Local("ParsingError", nullptr, waiting ? Answer_Close::Keep : Answer_Close::Failure_Rule);
    Open_Request_Restore();
}

}  // namespace

// ---- Shared with the translation ----

int Request_Answer(const char* overall_result) {
    const int sent = Pos_Answer_Local(overall_result, nullptr, Answer_Close::Rule);
    Timer_Stop(t_EftT1);
    Timer_Stop(t_EftT2);
    return sent;
}

bool Has_Text(const char* text, const char* word) { return strstr(text, word) != nullptr; }

int Agent_Operation_Of(const Opi_Request_Area& q) {
    struct Name_Code {
        const char* name;
        int code;
    };
    static const Name_Code by_service[] = {{"CHECK", AGENT_CHECK},   {"CHARGE", AGENT_CHARGE},
                                           {"REVOKE", AGENT_REVOKE}, {"VERIFY", AGENT_VERIFY},
                                           {"CANCEL", AGENT_CANCEL}, {"LOTTERY_WIN", AGENT_LOTTERY_WIN}};
    static const Name_Code by_agent[] = {
        {"ACTIVATION", AGENT_ACTIVATION}, {"DEACTIVATION", AGENT_DEACTIVATION}, {"BALANCE", AGENT_BALANCE}};
    int op = AGENT_NONE;
    for (const Name_Code& row : by_service)
        if (q.ServiceName == row.name) op = row.code;
    for (const Name_Code& row : by_agent)
        if (q.Agent == row.name) op = row.code;
    return op;
}

int Provider_Kind_By_Operator(const char* operator_name) {
    struct Name_Kind {
        const char* name;
        int kind;
    };
    static const Name_Kind table[] = {
        {"PAYSAFECARD", 5}, {"Ortel", 6}, {"Tobrik", 3}, {"Lumira", 4}, {"Verlanda", 3}};
    if (operator_name[0] == '\0') return 0;
    for (const Name_Kind& row : table)
        if (Has_Text(operator_name, row.name)) return row.kind;
    return 1;
}

// ---- The entry points ----

int Opi_Dispatch(int* channel_var, const Opi_Input_Status& status) {
    // Nothing has ended yet: there is no document to answer.
    if (!status.Complete) return 0;
    const int32_t kind = status.Root_Seen ? Opi_Message.MessageKind : -1;
    // A DeviceResponse counts by its root: one that breaks later still ends
    // the dialog it answers, by that dialog's failure rule.
    if (kind == OPI_KIND_DEVICE_RESPONSE) return status.Parsed ? DeviceRes(channel_var) : DeviceRes_Failed(channel_var);
    if (!Channel_Var_Role(channel_var).requests) {
        Device_Channel_Stray(channel_var);
        return 0;
    }
    if (kind == OPI_KIND_REQUEST && status.Parsed) {
        if (Busy_Refusal(channel_var)) return 0;
        if (Answered_Aside(channel_var)) return 0;
        Saved_Request_Note_Arrival();
        Pos_Request_Accepted();
        return Opi_Request_Handle(channel_var);
    }
    Parsing_Error_Answer(channel_var, kind);
    return 0;
}

int Opi_Request_Handle(int* channel_var) {
    if constexpr (Is_Legacy) {
        int result = Legacy_Request_Handle(channel_var);
        Log_Flush();
        return result;
    }
    return Service_Request_Handle(channel_var);
}

void Requests_Reset() {
    Translate_Reset();
    for (Sale_Item& item : Sale_Items) item = Sale_Item{};
}
