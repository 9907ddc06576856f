#include "legacy/last_transaction.h"

#include <cstdint>
#include <cstring>

#include "channels/channels.h"
#include "legacy/variant.h"
#include "link/exchange.h"
#include "link/fields.h"
#include "link/frame.h"
#include "opi/amounts.h"
#include "opi/answer_state.h"
#include "opi/xml_builder.h"
#include "platform/text.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"
#include "shell/version.h"

namespace {

// ---- The GetLastTransaction answer ----

// What the Tender of an approved answer writes, decided once for the
// document and its log line alike.
struct Last_Tender {
    int64_t payment;
    int64_t cashback;
    bool total;     // TotalAmount element
    bool pay_attr;  // its PaymentAmount attribute
    bool cash_attr; // its CashBackAmount attribute
    bool currency;  // its Currency attribute
    bool approval;  // ApprovalCode of Authorisation
    bool comment;   // ResponseComment of Authorisation
};

bool Set(const Text<Opi_Slot>& slot) { return !slot.empty(); }

Last_Tender Tender_Of(const Opi_Response_Area& r) {
    Last_Tender t{};
    const bool all = xml_opt == 0;
    t.payment = Amount_To_Minor(r.PaymentAmount.c_str());
    t.cashback = Amount_To_Minor(r.CashBackAmount.c_str());
    t.total = t.payment != 0 || t.cashback != 0;
    t.pay_attr = all || t.payment != 0;
    t.cash_attr = all || t.cashback != 0;
    t.currency = currency != 0 && (Set(r.Currency) || all);
    t.approval = Set(r.ApprovalCode) || all;
    t.comment = response_comment && Set(r.ResponseComment);
    return t;
}

void Put_Minor(Xml_Builder* b, int64_t minor) { Xml_Printf(b, "%.02f", static_cast<double>(minor) / 100.0); }

void Attr_If(Xml_Builder* b, const char* name, const char* value, bool write) {
    if (write) Xml_Attr(b, name, value);
}

void Write_Total(Xml_Builder* b, const Opi_Response_Area& r, const Last_Tender& t) {
    if (!t.total) return;
    Xml_Level(b, 2);
    Xml_Put(b, "<TotalAmount");
    if (t.pay_attr) {
        Xml_Put(b, " PaymentAmount=\"");
        Put_Minor(b, t.payment);
        Xml_Put(b, "\"");
    }
    if (t.cash_attr) {
        Xml_Put(b, " CashBackAmount=\"");
        Put_Minor(b, t.cashback);
        Xml_Put(b, "\"");
    }
    Attr_If(b, "Currency", r.Currency.c_str(), t.currency);
    Xml_Put(b, ">");
    Put_Minor(b, t.payment + t.cashback);
    Xml_Put(b, "</TotalAmount>");
}

void Write_Authorisation(Xml_Builder* b, const Opi_Response_Area& r, const Last_Tender& t) {
    const bool all = xml_opt == 0;
    Xml_Level(b, 2);
    Xml_Put(b, "<Authorisation");
    Xml_Attr(b, "AcquirerID", r.AcquirerID.c_str());
    Attr_If(b, "CardPAN", r.CardPAN.c_str(), Set(r.CardPAN) || all);
    Attr_If(b, "PaymentToken", r.PaymentToken.c_str(), !r.PaymentToken.empty() || all);
    Attr_If(b, "ExpiryDate", r.ExpiryDate.c_str(), Set(r.ExpiryDate) || all);
    Xml_Attr(b, "TimeStamp", r.TimeStamp.c_str());
    Attr_If(b, "ApprovalCode", r.ApprovalCode.c_str(), t.approval);
    Attr_If(b, "CardCircuit", r.CardCircuit.c_str(), !r.CardCircuit.empty() || all);
    Attr_If(b, "AIDParameter", r.AIDParameter.c_str(), aid_parameter && (!r.AIDParameter.empty() || all));
    Attr_If(b, "TransactionID", r.TransactionID.c_str(), transaction_id && Set(r.TransactionID));
    Xml_Attr(b, "ResponseCode", r.ResponseCode.c_str());
    Attr_If(b, "ResponseComment", r.ResponseComment.c_str(), t.comment);
    Xml_Put(b, "/>");
}

void Write_Original_Header(Xml_Builder* b, const Opi_Response_Area& r) {
    const bool all = xml_opt == 0;
    Xml_Level(b, 1);
    Xml_Put(b, "<OriginalHeader");
    Xml_Attr(b, "RequestType", r.RequestType.c_str());
    Attr_If(b, "ApplicationSender", r.ApplicationSender.c_str(), Set(r.ApplicationSender) || all);
    Xml_Attr(b, "WorkstationID", r.WorkstationID.c_str());
    Attr_If(b, "POPID", r.POPID.c_str(), Set(r.POPID) || all);
    // The transaction described: the RequestID its result named, else the
    // request's own.
    const char* id = r.OriginalRequestID.empty() ? r.RequestID.c_str() : r.OriginalRequestID.c_str();
    Attr_If(b, "RequestID", id, request_id >= 0);
    Attr_If(b, "ReferenceNumber", r.ReferenceNumber.c_str(), Set(r.ReferenceNumber) || all);
    Xml_Attr(b, "OverallResult", r.OverallResult.c_str());
    Xml_Put(b, "/>");
}

void Log_Last_Transaction(const Opi_Response_Area& r, bool success, const Last_Tender& t) {
    Log_Head_Begin("POS", "<-");
    Log_Line_Add(" %s", "GetLastTransaction");
    if (success) {
        if (t.total && t.pay_attr) Log_Line_Add(", Payment=%.02f", static_cast<double>(t.payment) / 100.0);
        if (t.total && t.cash_attr) Log_Line_Add(", CashBack=%.02f", static_cast<double>(t.cashback) / 100.0);
        if (t.total && t.currency) Log_Line_Add(", Curr=%s", r.Currency.c_str());
        if (t.approval) Log_Line_Add(", AC=%s", r.ApprovalCode.c_str());
        Log_Line_Add(", RC=%s", r.ResponseCode.c_str());
        if (t.comment) Log_Line_Add(", '%s'", r.ResponseComment.c_str());
        Log_Line_Add(", Original %s", r.RequestType.c_str());
        Log_Line_Add(" - %s", r.OverallResult.c_str());
    } else {
        Log_Line_Add(" %s", r.OverallResult.c_str());
    }
    Log_Line_Add("\n");
    Log_Line_Write();
    Log_Flush();
}

// ---- The last-message query ----

// The query's own message record.
Dravik_Msg Last_Message_Msg;

// A frame that the terminal sent in place of the answer to the query: an
// event request, or the result of another transaction (the answer to the
// query is the result whose code holds "sL").
bool Arrived_Instead(const Dravik_Msg& msg) {
    if (msg.Type() == DRAVIK_EVENT_REQ) return true;
    if (msg.Type() != DRAVIK_TRN_RES) return false;
    Text<15> code;
    Field_Get(reinterpret_cast<const char*>(msg.Data()), msg.Held_Length(), 'X', code, false);
    return strstr(code.c_str(), "sL") == nullptr;
}

}  // namespace

int Opi_Write_Last_Transaction(Opi_Message_Record* record, char* out, const char* overall_result, size_t size) {
    Opi_Response_Area& r = record->Opi_Response;
    if (overall_result != nullptr && overall_result[0] != '\0') r.OverallResult = overall_result;
    if (r.OverallResult.empty()) r.OverallResult = "Failure";
    const bool success = r.OverallResult == "Success";
    const Last_Tender tender = Tender_Of(r);
    const char* root = Request_Root_Name == "CardServiceRequest" ? "CardServiceResponse" : "ServiceResponse";

    Xml_Builder builder;
    Xml_Builder* b = &builder;
    Xml_Start(b, out, size);
    Xml_Write_Declaration(b);
    Xml_Level(b, 0);
    Xml_Printf(b, "<%s", root);
    Xml_Attr(b, "RequestType", "GetLastTransaction");
    Xml_Write_Header_Attrs(b, 0);
    if (success) {
        Xml_Write_Terminal(b);
        Xml_Level(b, 1);
        Xml_Put(b, "<Tender>");
        Write_Total(b, r, tender);
        Write_Authorisation(b, r, tender);
        Xml_Level(b, 1);
        Xml_Put(b, "</Tender>");
        Write_Original_Header(b, r);
    }
    const int length = Opi_Close_Response(b, root, size);
    if (length >= 0 && Pos_Log_Brief) Log_Last_Transaction(r, success, tender);
    return length;
}

int GetLastMessage() {
    if constexpr (!Is_Legacy) return 0;
    Log_Printf("%s <- %s GetLastMessage\n", Time_Stamp(), "EFT");
    Log_Flush();
    if (Eft_Link < 1) {
        Log_Printf("%s -- %s DISCONNECTED\n", Time_Stamp(), "EFT");
        Log_Flush();
        return 0;
    }

    char text[32];
    Text_Format(text, sizeof text - 1, "%cXsL", Dravik_ESC);
    if (zanther_id != 0) {
        char version[16];
        Version_Number(version, sizeof version);
        Text_Append_Format(text, sizeof text - 1, "%cw%s", Dravik_ESC, version);
    }
    Msg_Build(&Last_Message_Msg, DRAVIK_TRN_REQ, text);
    const int sent = MsgSend(&Eft_Link, Last_Message_Msg);

    // The reader writes lines of its own: this one is built apart and
    // written whole.
    Text<255> line;
    line.format("%s -> %s LastMessage", Time_Stamp(), "EFT");
    // A refusal (the CAN waits for the main loop) brings no answer to read.
    if (sent <= 0 || sent == SEND_GOT_CAN) {
        Log_Printf("%s\n", line.c_str());
        Log_Flush();
        return sent == SEND_GOT_CAN ? 0 : sent;
    }
    // The answer may have come before the ACK: MsgSend then kept it in the
    // one-frame slot (host requests held beside it are not the answer); a
    // frame that is not the answer goes back there below.
    int* kept_var = nullptr;
    const bool kept = sent != SEND_ACKED && Pending_Answer_Take(&Last_Message_Msg, &kept_var);
    const int got = kept ? Last_Message_Msg.Record_Length() : MsgRead(&Eft_Link, &Last_Message_Msg, 0);
    if (got <= 0) {
        Log_Printf("%s\n", line.c_str());
        Log_Flush();
        return got;
    }
    const Dravik_Msg& msg = Last_Message_Msg;
    line.append_format(" %s", Msg_Type_Name(msg.Type()));
    Text<63> rc;
    if (Field_Get(reinterpret_cast<const char*>(msg.Data()), msg.Held_Length(), 'r', rc, false) > 0)
        line.append_format(" r:%s", rc.c_str());
    if (Arrived_Instead(msg)) {
        // Not the answer: it waits for the main loop, which hands it to the
        // dispatcher; that one answers it.
        Log_Printf("%s - KEPT\n", line.c_str());
        Log_Flush();
        Pending_Frame_Keep(&Eft_Link, msg);
        return 0;
    }
    Log_Printf("%s\n", line.c_str());
    Log_Flush();
    Send_Ack(&Eft_Link);
    return msg.Type();
}
