/*
 * Writes the XML answers for the POS and the one-line log summaries that go with them.
 * Opi_Write_Answer tries the full answer first and, when that does not fit the buffer, writes the
 * short one into the same buffer. The writers share the program-wide request and response areas
 * and fill gaps in the response as they go, so later steps, the summary and the short answer see
 * the values already chosen. The settings and Is_Legacy decide which attributes appear. Within an
 * element the attributes must be written before its start tag is closed, so the order of the calls
 * matters.
 */
#include "opi/writers.h"

#include <cstdlib>
#include <cstring>

#include "channels/channels.h"
#include "opi/answer_state.h"
#include "legacy/variant.h"
#include "opi/amounts.h"
#include "opi/request_types.h"
#include "platform/clock.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"

// Holds the next number to give out: it is used first and advanced afterwards, which is why it
// starts at 1.
uint32_t Opi_Reference_Counter = 1;

namespace {

// The legacy program's own counters for device requests.
uint16_t Legacy_Sequence_Counter = 0;
// Holds the last number given out: it is advanced before use, so starting at 0 makes the first
// number 1.
uint32_t Legacy_Reference_Counter = 0;

bool Set(const char* s) { return s[0] != '\0'; }
bool Contains(const char* s, const char* part) { return strstr(s, part) != nullptr; }

// Fills a response field from the request without overwriting a value already set. The result
// stays in the response area, so a later step or a second writing finds it there.
template <size_t N, size_t M>
void Take_If_Empty(Text<N>& response, const Text<M>& request) {
    if (response.empty()) response = request;
}

// A ResponseCode read as a decimal integer: its leading number. False when
// the text starts with no number.
bool Leading_Number(const char* text, long* value) {
    // strtol would skip blanks by itself, but the check for a digit below has to start at the
    // first character that is not one.
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    const char* digits = p;
    // One sign is allowed, and a digit has to follow it directly: "-1" is a number, while "-" and
    // "+ 1" are not.
    if (*digits == '-' || *digits == '+') ++digits;
    // strtol returns 0 for a text without a number, which would pass for the code 0. This test
    // keeps the two apart.
    if (*digits < '0' || *digits > '9') return false;
    *value = strtol(p, nullptr, 10);
    // Text after the digits is ignored, so "05 OK" gives 5.
    return true;
}

// Amount text of minor units printed "%.02f".
void Put_Minor(Xml_Builder* b, int64_t minor) { Xml_Printf(b, "%.02f", static_cast<double>(minor) / 100.0); }

// The value is passed in even when write is false, so callers can put the whole condition in the
// last argument. An empty value with write true gives an empty attribute, which is how the xml_opt
// 0 form is made.
void Attr_If(Xml_Builder* b, const char* name, const char* value, bool write) {
    if (write) Xml_Attr(b, name, value);
}

// A child element holding a value as text, at a level.
void Element(Xml_Builder* b, int level, const char* name, const char* value) {
    Xml_Level(b, level);
    Xml_Printf(b, "<%s>", name);
    Xml_Value(b, value, false);
    Xml_Printf(b, "</%s>", name);
}

// Codes 0 to 10 count as success: "00" and "10" give Success, while "11", "-1", an empty text and
// a text without a leading number give Failure.
const char* Overall_Of_Code(const char* code) {
    long value = 0;
    if (Leading_Number(code, &value) && value >= 0 && value <= 10) return "Success";
    return "Failure";
}

// ---- The full answer's parts ----

void Write_Card_Value(Xml_Builder* b) {
    const Opi_Response_Area& r = Opi_Response;
    if constexpr (Is_Legacy) {
        // In the legacy program only a card swipe answer carries card data, whatever tracks are
        // set.
        if (!(Opi_Response.RequestType == "CardSwipe")) return;
        if (r.Track1.empty() && r.Track3.empty()) return;
        Xml_Level(b, 1);
        Xml_Put(b, "<CardValue>");
        const char* names[2] = {"Track1", "Track3"};
        const char* values[2] = {r.Track1.c_str(), r.Track3.c_str()};
        // Both tracks are written once either is set, so the other one can come out as an empty
        // element.
        for (int i = 0; i < 2; ++i) {
            Xml_Level(b, 2);
            Xml_Printf(b, "<%s><Ascii>", names[i]);
            Xml_Value(b, values[i], false);
            Xml_Printf(b, "</Ascii></%s>", names[i]);
        }
        Xml_Level(b, 1);
        Xml_Put(b, "</CardValue>");
        return;
    }
    // The current program does not look at the request type: any of the four tracks being set
    // opens the element.
    if (r.Track2.empty() && r.track2.empty() && r.Track1.empty() && r.Track3.empty()) return;
    Xml_Level(b, 1);
    Xml_Put(b, "<CardValue>");
    // With vantor set, each track is plain text directly in its element. Otherwise the second
    // track is wrapped in Ascii or Byte, depending on which of the two fields holds it.
    if (vantor) {
        if (!r.Track1.empty()) Element(b, 2, "Track1", r.Track1.c_str());
        if (!r.Track2.empty()) Element(b, 2, "Track2", r.Track2.c_str());
        if (!r.Track3.empty()) Element(b, 2, "Track3", r.Track3.c_str());
    } else {
        if (!r.Track2.empty()) {
            Xml_Level(b, 2);
            Xml_Put(b, "<Track2><Ascii>");
            Xml_Value(b, r.Track2.c_str(), false);
            Xml_Put(b, "</Ascii></Track2>");
        }
        // Track2 and track2 are two separate fields that differ in case alone. When both are set,
        // two Track2 elements are written, the Ascii one first.
        if (!r.track2.empty()) {
            Xml_Level(b, 2);
            Xml_Put(b, "<Track2><Byte>");
            Xml_Value(b, r.track2.c_str(), false);
            Xml_Put(b, "</Byte></Track2>");
        }
    }
    Xml_Level(b, 1);
    Xml_Put(b, "</CardValue>");
}

// The request's ServiceName decides the form. Without it the request's Agent, if any, is echoed as
// a simple element; with it a block is written that carries its own Authorisation, and
// Opi_Write_Response then leaves out the Tender.
void Write_Agent(Xml_Builder* b) {
    Opi_Response_Area& r = Opi_Response;
    const Opi_Request_Area& q = Opi_Request;
    if (q.ServiceName.empty()) {
        if (!q.Agent.empty()) Element(b, 1, "Agent", q.Agent.c_str());
        return;
    }
    Xml_Level(b, 1);
    Xml_Put(b, "<Agent>");
    Element(b, 2, "ServiceName", q.ServiceName.c_str());
    Element(b, 2, "OperatorName", q.OperatorName.c_str());
    if (!r.Amount.empty()) Element(b, 2, "Amount", r.Amount.c_str());
    if (!r.PhoneNumber.empty()) Element(b, 2, "PhoneNumber", r.PhoneNumber.c_str());
    if (!r.ConfirmationNumber.empty()) Element(b, 2, "ConfirmationNumber", r.ConfirmationNumber.c_str());
    Xml_Level(b, 2);
    Xml_Put(b, "<Authorisation");
    Attr_If(b, "SystemCode", r.SystemCode.c_str(), !r.SystemCode.empty());
    Attr_If(b, "ApprovalCode", r.ApprovalCode.c_str(), !r.ApprovalCode.empty() || xml_opt == 0);
    // The agent's time stamp is the time the answer is written, whatever
    // the terminal sent.
    Opi_Time_Now(r.OperatorTimestamp.s, r.OperatorTimestamp.Capacity);
    Xml_Attr(b, "OperatorTimestamp", r.OperatorTimestamp.c_str());
    Attr_If(b, "TransactionID", r.TransactionID.c_str(), transaction_id && !r.TransactionID.empty());
    // Written even when empty, unlike the ResponseCode in the Tender's Authorisation.
    Xml_Attr(b, "ResponseCode", r.ResponseCode.c_str());
    bool comment = !r.ResponseComment.empty();
    // The response_comment setting can hold back the comment in the legacy program. The current
    // program writes every comment that is set.
    if constexpr (Is_Legacy) comment = comment && response_comment;
    Attr_If(b, "Comment", r.ResponseComment.c_str(), comment);
    Xml_Put(b, "/>");
    Xml_Level(b, 1);
    Xml_Put(b, "</Agent>");
}

// Writes the amounts of the Tender, or nothing when there are none. The attributes come first and
// then the element's own text, so each path has to close the start tag exactly once.
void Write_Total_Amount(Xml_Builder* b) {
    Opi_Response_Area& r = Opi_Response;
    const Opi_Request_Area& q = Opi_Request;
    if constexpr (Is_Legacy) {
        // The legacy program works on minor units read back from the texts, so an amount that
        // reads as 0 counts as not given.
        const int32_t requested = Amount_To_Minor(q.TotalAmount.c_str());
        const int32_t payment = Amount_To_Minor(r.PaymentAmount.c_str());
        const int32_t cashback = Amount_To_Minor(r.CashBackAmount.c_str());
        if (requested == 0 && payment == 0 && cashback == 0) return;
        Xml_Level(b, 2);
        Xml_Put(b, "<TotalAmount");
        // With 100.00 requested and 80.00 paid, 10000 differs from 8000 and the requested amount
        // is added as OriginalAmount. When the two are equal it appears only under xml_opt 0.
        if (payment != requested || xml_opt == 0) Xml_Attr(b, "OriginalAmount", q.TotalAmount.c_str());
        Xml_Put(b, " PaymentAmount=\"");
        // Put_Minor writes straight into the output, so the quotes around the value are put by
        // hand: 8000 gives PaymentAmount="80.00".
        Put_Minor(b, payment);
        Xml_Put(b, "\"");
        if (cashback != 0 || xml_opt == 0) {
            Xml_Put(b, " CashBackAmount=\"");
            Put_Minor(b, cashback);
            Xml_Put(b, "\"");
        }
    } else {
        // The current program tests the texts rather than their values, so a field holding "0.00"
        // is enough to have the element written.
        if (q.TotalAmount.empty() && r.PaymentAmount.empty() && r.CashBackAmount.empty() && r.DiscountAmount.empty() &&
            r.TypAmount.empty() && r.SurchargeAmount.empty() && r.TaxAmount.empty())
            return;
        Xml_Level(b, 2);
        Xml_Put(b, "<TotalAmount");
        // A meal voucher reversal gets no OriginalAmount, not even the zero one of xml_opt 0.
        if (!Contains(r.RequestType.c_str(), "MealVoucherReversal")) {
            // The comparison is made in minor units, so the numbers decide and not the way they
            // are written. Under xml_opt 0 an equal or missing requested amount gives "0.00" here,
            // where the legacy branch repeats the requested text.
            if (!q.TotalAmount.empty() &&
                Amount_To_Minor(q.TotalAmount.c_str()) != Amount_To_Minor(r.PaymentAmount.c_str()))
                Xml_Attr(b, "OriginalAmount", q.TotalAmount.c_str());
            else if (xml_opt == 0)
                Xml_Attr(b, "OriginalAmount", "0.00");
        }
        Xml_Attr(b, "PaymentAmount", r.PaymentAmount.empty() ? "0.00" : r.PaymentAmount.c_str());
        if (!r.CashBackAmount.empty())
            Xml_Attr(b, "CashBackAmount", r.CashBackAmount.c_str());
        else if (xml_opt == 0)
            Xml_Attr(b, "CashBackAmount", "0.00");
        Attr_If(b, "DiscountAmount", r.DiscountAmount.c_str(), !r.DiscountAmount.empty());
        Attr_If(b, "TypAmount", r.TypAmount.c_str(), !r.TypAmount.empty());
        Attr_If(b, "SurchargeAmount", r.SurchargeAmount.c_str(), !r.SurchargeAmount.empty());
        Attr_If(b, "TaxAmount", r.TaxAmount.c_str(), !r.TaxAmount.empty());
    }
    // This has to come before either branch below puts the '>', as Currency is still an attribute
    // of the open start tag.
    if (currency == 1) {
        Take_If_Empty(r.Currency, q.Currency);
        Attr_If(b, "Currency", r.Currency.c_str(), !r.Currency.empty() || xml_opt == 0);
    } else if (currency == 2) {
        // Under 2 the currency is only filled in the response area; this step writes no attribute
        // for it.
        if (r.Currency.empty()) r.Currency = "CZK";
    }
    if constexpr (Is_Legacy) {
        Xml_Put(b, ">");
        // Summed in 64 bits: two amounts near the 32-bit limit must not wrap.
        int64_t total = Amount_To_Minor(r.PaymentAmount.c_str());
        // With amount_with_casback set, a payment of 80.00 and a cashback of 20.00 add up to 8000
        // + 2000 = 10000, written as 100.00. Without it the text is the payment alone, 80.00.
        if (amount_with_casback) total += Amount_To_Minor(r.CashBackAmount.c_str());
        // A negative payment leaves the element without text, while its PaymentAmount attribute
        // still shows the value.
        if (Amount_To_Minor(r.PaymentAmount.c_str()) >= 0) Put_Minor(b, total);
        Xml_Put(b, "</TotalAmount>");
    } else if (!r.TotalAmount.empty()) {
        Xml_Put(b, ">");
        Xml_Value(b, r.TotalAmount.c_str(), false);
        Xml_Put(b, "</TotalAmount>");
    } else if (!q.TotalAmount.empty()) {
        Xml_Put(b, ">0.00</TotalAmount>");
    } else {
        Xml_Put(b, "/>");
    }
}

// Writes a single element made of attributes. Besides the values that are set, two cases add empty
// attributes: xml_opt 0 for nearly the whole set, and a reversal or meal voucher answer for a
// smaller group of card fields.
void Write_Authorisation(Xml_Builder* b) {
    Opi_Response_Area& r = Opi_Response;
    const bool zero = xml_opt == 0;
    // Matched as a part of the request type, so MealVoucher also covers MealVoucherPayment and
    // MealVoucherReversal.
    const bool kind = Contains(r.RequestType.c_str(), "PaymentReversal") || Contains(r.RequestType.c_str(), "MealVoucher");
    // Captures by reference and is used within this function only. It serves the Text<Opi_Slot>
    // fields; the fields tested without it spell out the same condition.
    auto wide = [&](const Text<Opi_Slot>& v) { return !v.empty() || zero || kind; };
    Xml_Level(b, 2);
    Xml_Put(b, "<Authorisation");
    Attr_If(b, "AcquirerID", r.AcquirerID.c_str(), !r.AcquirerID.empty() || zero || kind);
    Attr_If(b, "CardPAN", r.CardPAN.c_str(), wide(r.CardPAN));
    Attr_If(b, "PaymentToken", r.PaymentToken.c_str(), !r.PaymentToken.empty() || zero);
    Attr_If(b, "StartDate", "", zero);
    // The expiry_date setting at 0 is one more reason to write the attribute while it is empty.
    Attr_If(b, "ExpiryDate", r.ExpiryDate.c_str(), wide(r.ExpiryDate) || expiry_date == 0);
    // The time is stored in the response area, so a short answer written after a full one that did
    // not fit carries the same time stamp.
    if (r.TimeStamp.empty()) Opi_Time_Now(r.TimeStamp.s, r.TimeStamp.Capacity);
    Xml_Attr(b, "TimeStamp", r.TimeStamp.c_str());
    Attr_If(b, "ApprovalCode", r.ApprovalCode.c_str(), !r.ApprovalCode.empty() || zero);
    if constexpr (!Is_Legacy) Attr_If(b, "AuthCode", r.AuthCode.c_str(), !r.AuthCode.empty());
    Attr_If(b, "AcquirerBatch", "", zero);
    Attr_If(b, "CardCircuit", r.CardCircuit.c_str(), !r.CardCircuit.empty() || zero || kind);
    if constexpr (!Is_Legacy) Attr_If(b, "CardCode", r.CardCode.c_str(), !r.CardCode.empty());
    Attr_If(b, "CardCircuitCode", r.CardCircuitCode.c_str(), !r.CardCircuitCode.empty() || zero || kind);
    Attr_If(b, "EventType", r.EventType.c_str(), wide(r.EventType));
    if constexpr (!Is_Legacy) Attr_If(b, "CardType", r.CardType.c_str(), !r.CardType.empty() || zero || kind);
    // aid_parameter switches the attribute off altogether, even under xml_opt 0.
    if (aid_parameter) Attr_If(b, "AIDParameter", r.AIDParameter.c_str(), !r.AIDParameter.empty() || zero || kind);
    if (zero) {
        // These attributes have no value in this program and are written empty, just to complete
        // the xml_opt 0 form.
        static const char* const empty_ones[] = {"FiscalReceipt", "PANprint",         "TimeDisplay",
                                                 "LoyaltyAllowed", "ReceiptCopies",   "Merchant",
                                                 "ReceiptNumber",  "CaptureReference", "AuthorisationType"};
        for (const char* name : empty_ones) Xml_Attr(b, name, "");
    }
    Attr_If(b, "TransactionID", r.TransactionID.c_str(), transaction_id && !r.TransactionID.empty());
    if constexpr (!Is_Legacy) Attr_If(b, "TransactID", r.TransactID.c_str(), !r.TransactID.empty());
    // Left out when empty, even under xml_opt 0.
    Attr_If(b, "ResponseCode", r.ResponseCode.c_str(), !r.ResponseCode.empty());
    bool comment = !r.ResponseComment.empty();
    if constexpr (Is_Legacy) comment = comment && response_comment;
    Attr_If(b, "ResponseComment", r.ResponseComment.c_str(), comment);
    Xml_Put(b, "/>");
}

// Writes the optional extra data. Whether there are child elements has to be known before the
// start tag ends, since it decides between "/>" and a separate closing tag.
void Write_Private_Data(Xml_Builder* b) {
    const Opi_Response_Area& r = Opi_Response;
    if constexpr (Is_Legacy) {
        if (r.OrderCode.empty() && r.Balance.empty() && r.CustomerType.empty() && r.DueDate.empty() &&
            r.ActionCode.empty() && r.RRN.empty())
            return;
        Xml_Level(b, 1);
        Xml_Put(b, "<PrivateData");
        // With halden_card set, the three attributes are written together, so those without a
        // value come out empty.
        if (halden_card) {
            Xml_Attr(b, "CustomerType", r.CustomerType.c_str());
            Xml_Attr(b, "DueDate", r.DueDate.c_str());
            Xml_Attr(b, "Balance", r.Balance.c_str());
        }
        Attr_If(b, "ActionCode", r.ActionCode.c_str(), !r.ActionCode.empty());
        Attr_If(b, "RRN", r.RRN.c_str(), !r.RRN.empty());
        if (r.OrderCode.empty()) {
            Xml_Put(b, "/>");
            return;
        }
        Xml_Put(b, ">");
        Element(b, 2, "OrderCode", r.OrderCode.c_str());
        Xml_Level(b, 1);
        Xml_Put(b, "</PrivateData>");
        return;
    }
    // Has to name the same fields as the items table below. A field added to the table alone would
    // be dropped whenever it is the only one set.
    const bool children = !r.OrderCode.empty() || !r.GlobalReconciliationID.empty() || !r.JSON.empty() ||
                          !r.DeviceId.empty() || !r.PaymentMethod.empty() || !r.PartiallyAuthorised.empty() ||
                          !r.TransactionGuid.empty();
    if (!children && r.VirtualID.empty() && r.Balance.empty() && r.CustomerType.empty() && r.DueDate.empty() &&
        r.ActionCode.empty() && r.RRN.empty())
        return;
    Xml_Level(b, 1);
    Xml_Put(b, "<PrivateData");
    Attr_If(b, "VirtualID", r.VirtualID.c_str(), !r.VirtualID.empty());
    Attr_If(b, "ActionCode", r.ActionCode.c_str(), !r.ActionCode.empty());
    Attr_If(b, "RRN", r.RRN.c_str(), !r.RRN.empty());
    if (!children) {
        Xml_Put(b, "/>");
        return;
    }
    Xml_Put(b, ">");
    // The table fixes the order of the child elements. Its pointers lead into the response area,
    // which does not change while they are used.
    const struct {
        const char* name;
        const char* value;
    } items[] = {
        {"OrderCode", r.OrderCode.c_str()},         {"GlobalReconciliationID", r.GlobalReconciliationID.c_str()},
        {"JSON", r.JSON.c_str()},                   {"DeviceId", r.DeviceId.c_str()},
        {"PaymentMethod", r.PaymentMethod.c_str()}, {"PartiallyAuthorised", r.PartiallyAuthorised.c_str()},
        {"TransactionGuid", r.TransactionGuid.c_str()},
    };
    for (const auto& item : items)
        if (Set(item.value)) Element(b, 2, item.name, item.value);
    Xml_Level(b, 1);
    Xml_Put(b, "</PrivateData>");
}

// Describes the earlier transaction that this answer refers to. The type, numbers and results come
// from the Original fields of the current response, while the sender, workstation and POPID come
// from Last_Response.
void Write_Original_Header(Xml_Builder* b) {
    const Opi_Response_Area& r = Opi_Response;
    const Opi_Request_Area& q = Opi_Request;
    const Opi_Response_Area& last = Last_Response;
    // The original request type is the switch: without it the whole element is left out, even if
    // other Original fields are set.
    if (r.OriginalRequestType.empty()) return;
    Xml_Level(b, 1);
    Xml_Put(b, "<OriginalHeader");
    Xml_Attr(b, "RequestType", r.OriginalRequestType.c_str());
    if constexpr (Is_Legacy) {
        Attr_If(b, "ApplicationSender", last.ApplicationSender.c_str(),
                !last.ApplicationSender.empty() || xml_opt == 0);
        Xml_Attr(b, "WorkstationID", last.WorkstationID.c_str());
        Attr_If(b, "POPID", last.POPID.c_str(), !last.POPID.empty() || xml_opt == 0);
    } else {
        // The current program falls back step by step: the last response, then the present
        // request, then an empty attribute under xml_opt 0. The legacy branch above does not look
        // at the request.
        if (!last.ApplicationSender.empty())
            Xml_Attr(b, "ApplicationSender", last.ApplicationSender.c_str());
        else if (!q.ApplicationSender.empty())
            Xml_Attr(b, "ApplicationSender", q.ApplicationSender.c_str());
        else if (xml_opt == 0)
            Xml_Attr(b, "ApplicationSender", "");
        if (!last.WorkstationID.empty())
            Xml_Attr(b, "WorkstationID", last.WorkstationID.c_str());
        else
            Xml_Attr(b, "WorkstationID", q.WorkstationID.c_str());
        // POPID has no fallback to the request, unlike the sender and the workstation.
        if (!last.POPID.empty())
            Xml_Attr(b, "POPID", last.POPID.c_str());
        else if (xml_opt == 0)
            Xml_Attr(b, "POPID", "");
    }
    Xml_Attr(b, "RequestID", r.OriginalRequestID.c_str());
    Attr_If(b, "ReferenceNumber", r.OriginalReferenceNumber.c_str(),
            !r.OriginalReferenceNumber.empty() || xml_opt == 0);
    if constexpr (!Is_Legacy) Xml_Attr(b, "ResponseCode", r.OriginalResponseCode.c_str());
    Xml_Attr(b, "OverallResult", r.OriginalOverallResult.c_str());
    Xml_Put(b, "/>");
}

// ---- The one-line summaries ----

// An item of the summary: the text around "%s" with the value, when set.
void Log_Item(const char* pattern, const char* value) {
    if (!Set(value)) return;
    // The pattern must contain "%s", as the result of the search is used without a test. The value
    // is added as bytes and not as a format, so a percent sign in it stays as it is. For " '%s'"
    // and "OK" the three parts are " '", "OK" and "'".
    const char* at = strstr(pattern, "%s");
    Log_Line_Add_Bytes(pattern, static_cast<size_t>(at - pattern));
    Log_Line_Add_Bytes(value, strlen(value));
    Log_Line_Add_Bytes(at + 2, strlen(at + 2));
}

// Logs the number read back from the text, not the text itself: 8000 minor units appear as
// Payment=80.00. It writes an item for zero as well, so the callers decide whether to show it.
void Log_Minor(const char* label, const char* text) {
    Log_Line_Add(" %s=%.02f", label, static_cast<double>(Amount_To_Minor(text)) / 100.0);
}

// "<- Name [OriginalType] Result": the service name, else the agent, else
// the request type.
void Log_Summary_Head() {
    const Opi_Response_Area& r = Opi_Response;
    const Opi_Request_Area& q = Opi_Request;
    Log_Head_Begin("POS", "<-");
    if (!r.ServiceName.empty())
        Log_Line_Add(" %s", r.ServiceName.c_str());
    else if (!q.Agent.empty())
        Log_Line_Add(" %s", q.Agent.c_str());
    else
        Log_Line_Add(" %s", r.RequestType.c_str());
    Log_Item(" %s", r.OriginalRequestType.c_str());
    // Added without a test for empty: the answer's header has already given OverallResult a value
    // by the time the summary is made.
    Log_Line_Add(" %s", r.OverallResult.c_str());
}

void Log_Terminal_Items() {
    const Opi_Response_Area& r = Opi_Response;
    // The identifiers under detailed_summaries are left out of the shorter form of the log line.
    const bool detailed = Program_Log_Form.detailed_summaries;
    Log_Item(" Terminal=%s", r.TerminalID.c_str());
    if (detailed) Log_Item(" GlobalBatch=%s", r.GlobalBatchID.c_str());
    Log_Item(" Batch=%s", r.TerminalBatch.c_str());
    Log_Item(" STAN=%s", r.STAN.c_str());
    if (detailed) Log_Item(" RequestID=%s", r.RequestID.c_str());
}

// Takes the place of the tender items when the answer has an agent block; Opi_Write_Response
// passes tender as false in that case.
void Log_Agent_Items() {
    const Opi_Response_Area& r = Opi_Response;
    Log_Item(" %s", Opi_Request.OperatorName.c_str());
    Log_Item(" Amount=%s", r.Amount.c_str());
    Log_Item(" PhoneNumber=%s", r.PhoneNumber.c_str());
    Log_Item(" SC=%s", r.SystemCode.c_str());
    Log_Item(" AC=%s", r.ApprovalCode.c_str());
    Log_Item(" RC=%s", r.ResponseCode.c_str());
    Log_Item(" - %s", r.ResponseComment.c_str());
}

// The legacy program logs the amounts in minor units read back, and only
// when any is set.
void Legacy_Log_Tender_Amounts() {
    const Opi_Response_Area& r = Opi_Response;
    const Opi_Request_Area& q = Opi_Request;
    const int32_t payment = Amount_To_Minor(r.PaymentAmount.c_str());
    const int32_t cashback = Amount_To_Minor(r.CashBackAmount.c_str());
    // The requested amount is tested as text and the other two as numbers, so a request of "0.00"
    // still gets its amounts logged.
    if (q.TotalAmount.empty() && payment == 0 && cashback == 0) return;
    if (payment != Amount_To_Minor(q.TotalAmount.c_str()) || xml_opt == 0)
        Log_Item(" Original=%s", q.TotalAmount.c_str());
    Log_Minor("Payment", r.PaymentAmount.c_str());
    if (cashback != 0 || xml_opt == 0) Log_Minor("Cashback", r.CashBackAmount.c_str());
}

// Follows the choices of Write_Total_Amount for the current program, so the log shows the amounts
// as sent. One difference is that Payment is logged even when no amount is set, where the answer
// has no TotalAmount element. A change to the rules there belongs here too.
void Log_Tender_Amounts() {
    const Opi_Response_Area& r = Opi_Response;
    const Opi_Request_Area& q = Opi_Request;
    if (!Contains(r.RequestType.c_str(), "MealVoucherReversal")) {
        if (!q.TotalAmount.empty() && Amount_To_Minor(q.TotalAmount.c_str()) != Amount_To_Minor(r.PaymentAmount.c_str()))
            Log_Line_Add(" Original=%s", q.TotalAmount.c_str());
        else if (xml_opt == 0)
            Log_Line_Add(" Original=0.00");
    }
    Log_Line_Add(" Payment=%s", r.PaymentAmount.empty() ? "0.00" : r.PaymentAmount.c_str());
    if (!r.CashBackAmount.empty())
        Log_Line_Add(" Cashback=%s", r.CashBackAmount.c_str());
    else if (xml_opt == 0)
        Log_Line_Add(" CashBack=0.00");
    Log_Item(" Discount=%s", r.DiscountAmount.c_str());
    Log_Item(" TypAmount=%s", r.TypAmount.c_str());
    Log_Item(" SurchargeAmount=%s", r.SurchargeAmount.c_str());
    Log_Item(" TaxAmount=%s", r.TaxAmount.c_str());
    if (!r.TotalAmount.empty())
        Log_Line_Add(" Total=%s", r.TotalAmount.c_str());
    else if (!q.TotalAmount.empty())
        Log_Line_Add(" Total=0.00");
}

void Log_Card_Items() {
    const Opi_Response_Area& r = Opi_Response;
    const bool detailed = Program_Log_Form.detailed_summaries;
    Log_Item(" AC=%s", r.ApprovalCode.c_str());
    if (detailed) Log_Item(" AuthCode=%s", r.AuthCode.c_str());
    Log_Item(" CardCircuit=%s", r.CardCircuit.c_str());
    if (detailed) Log_Item(" CardCode=%s", r.CardCode.c_str());
    Log_Item(" CardCircuitCode=%s", r.CardCircuitCode.c_str());
    Log_Item(" EventType=%s", r.EventType.c_str());
    if (detailed) Log_Item(" TransactID=%s", r.TransactID.c_str());
    Log_Item(" RC=%s", r.ResponseCode.c_str());
    Log_Item(" '%s'", r.ResponseComment.c_str());
}

void Log_Original_Items() {
    const Opi_Response_Area& r = Opi_Response;
    Log_Item(" OrigReqID=%s", r.OriginalRequestID.c_str());
    Log_Item(" OrigRefNum=%s", r.OriginalReferenceNumber.c_str());
    Log_Item(" OrigRC=%s", r.OriginalResponseCode.c_str());
    Log_Item(" OrigResult=%s", r.OriginalOverallResult.c_str());
}

// Must run after the answer is written, because it reads the defaults the writers filled in. The
// three flags are those that chose the answer's parts, so the line leaves out what the answer left
// out.
void Log_Summary(bool local_diagnosis, bool agent_block, bool tender) {
    const Opi_Response_Area& r = Opi_Response;
    Log_Summary_Head();
    if (!local_diagnosis) {
        Log_Terminal_Items();
        if (agent_block) Log_Agent_Items();
        if (tender) {
            if constexpr (Is_Legacy)
                Legacy_Log_Tender_Amounts();
            else
                Log_Tender_Amounts();
            Log_Card_Items();
        }
        Log_Item(" VirtualID=%s", r.VirtualID.c_str());
        Log_Item(" ActionCode=%s", r.ActionCode.c_str());
        Log_Item(" RRN=%s", r.RRN.c_str());
    }
    // Logged for a local diagnosis too, as the answer itself carries the original header in that
    // case.
    Log_Original_Items();
    Log_Channel_End(Pos_Main);
    Log_Line_Write();
}

}  // namespace

// Gives local time without a zone or offset, each field padded with zeros, so five past seven
// becomes T07:05:00. With a four-digit year the text has 19 characters, so out needs 20 bytes.
void Opi_Time_Now(char* out, size_t cap) {
    Local_Time t{};
    Plat_Local_Time(&t);
    Text_Format(out, cap, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

void Opi_Log_Too_Long(const char* what, size_t size) {
    Log_Head_Begin("POS", "--");
    // One byte of the buffer is kept for the terminating zero, so a size of 4096 is reported as
    // 4095. The test for 0 keeps the unsigned subtraction from wrapping round.
    Log_Line_Add(" %s DOES NOT FIT IN %zu BYTES, NOT WRITTEN\n", what, size > 0 ? size - 1 : 0);
    Log_Line_Write();
}

// Ends the document and tells whether all of it fitted. A negative length means it did not, and by
// then the log line has been written; size serves that line alone.
int Opi_Close_Response(Xml_Builder* b, const char* root, size_t size) {
    Xml_Level(b, 0);
    Xml_Printf(b, "</%s>", root);
    Xml_Level(b, 0);
    const int length = Xml_Finish(b);
    if (length < 0) Opi_Log_Too_Long(root, size);
    return length;
}

// Returns the number of bytes it added, found from the builder's length before and after, so it
// also works when the builder already holds text.
int Xml_Write_Declaration(Xml_Builder* b) {
    static const char* const encoding = "UTF-8";
    const size_t before = b->length;
    Xml_Put(b, "<?xml version=\"1.0\"");
    if (encoding[0] != '\0') Xml_Printf(b, " encoding=\"%s\"", encoding);
    Xml_Put(b, "?>");
    return static_cast<int>(b->length - before);
}

namespace {

// ---- The header's attributes, step by step ----
// The steps where the programs differ come in pairs; Program_Header_Rules
// picks the program's once.

void Header_Workstation_Id() {
    Take_If_Empty(Opi_Response.WorkstationID, Opi_Request.WorkstationID);
}

// Overwrites instead of filling a gap: a workstation set in the response earlier is replaced by
// the request's, even by an empty one.
void Legacy_Header_Workstation_Id() { Opi_Response.WorkstationID = Opi_Request.WorkstationID; }

// RequestID: empty under request_id 0; the request's when none was set under
// 1 and 2; always the request's under 3, which the legacy program does not
// know (no RequestID at all). The value written, "" when none is.
const char* Header_Request_Id(Xml_Builder* b) {
    Opi_Response_Area& r = Opi_Response;
    if (request_id == 0) {
        Xml_Attr(b, "RequestID", "");
        return "";
    }
    if (request_id == 1 || request_id == 2) {
        // Settings 1 and 2 act alike here; what the response already names wins over the request.
        Take_If_Empty(r.RequestID, Opi_Request.RequestID);
    } else if (!Is_Legacy && request_id == 3) {
        r.RequestID = Opi_Request.RequestID;
    } else {
        return "";
    }
    Xml_Attr(b, "RequestID", r.RequestID.c_str());
    return r.RequestID.c_str();
}

// A device request's SequenceID (under sequence_id): the one set, if any.
void Header_Sequence_Id(Xml_Builder* b) {
    if (!Opi_Device_Request.SequenceID.empty()) Xml_Attr(b, "SequenceID", Opi_Device_Request.SequenceID.c_str());
}

// The legacy program numbers its device requests 1..999 itself.
void Legacy_Header_Sequence_Id(Xml_Builder* b) {
    ++Legacy_Sequence_Counter;
    // The counter is advanced first, so 999 is followed by 1 and the number 0 is not used.
    if (Legacy_Sequence_Counter > 999) Legacy_Sequence_Counter = 1;
    Opi_Device_Request.SequenceID.format("%u", static_cast<unsigned>(Legacy_Sequence_Counter));
    Xml_Attr(b, "SequenceID", Opi_Device_Request.SequenceID.c_str());
}

// ReferenceNumber by the bits of reference_number: 1 the request's, 2 a
// counted one (1..9999) for an answer without one, 4 on a device request.
void Header_Reference(Xml_Builder* b, bool device) {
    Opi_Response_Area& r = Opi_Response;
    const Opi_Request_Area& q = Opi_Request;
    if (!device) {
        // The bits add up. With 3 the request's number is taken when it has one, and otherwise a
        // number is counted. With 2 alone the request's number is not looked at.
        if ((reference_number & 1) != 0) Take_If_Empty(r.ReferenceNumber, q.ReferenceNumber);
        if ((reference_number & 2) != 0 && r.ReferenceNumber.empty()) {
            // The number is stored in the response, so writing the same answer again, as the short
            // form does, finds it set and does not use up another one. After 9999 comes 1.
            r.ReferenceNumber.format("%u", Opi_Reference_Counter);
            if (++Opi_Reference_Counter > 9999) Opi_Reference_Counter = 1;
        }
        Attr_If(b, "ReferenceNumber", r.ReferenceNumber.c_str(), !r.ReferenceNumber.empty());
    } else if ((reference_number & 4) != 0) {
        // Bit 4 allows the attribute on a device request, and bits 1 and 2 name its source. With 4
        // alone nothing is written.
        if ((reference_number & 1) != 0 && !q.ReferenceNumber.empty()) {
            Xml_Attr(b, "ReferenceNumber", q.ReferenceNumber.c_str());
        } else if ((reference_number & 2) != 0) {
            Text<15> number;
            // The counter is read but not advanced, so device requests repeat the number that the
            // next counted answer will take.
            number.format("%u", Opi_Reference_Counter);
            Xml_Attr(b, "ReferenceNumber", number.c_str());
        }
    }
}

// The legacy program: the request's number on an answer under bit 1 or 2, a
// number of its own (1..999, then 0) on a device request under bit 4.
void Legacy_Header_Reference(Xml_Builder* b, bool device) {
    Opi_Response_Area& r = Opi_Response;
    if (!device) {
        // Either bit is enough, and the attribute is then written even if the number is empty. No
        // number is counted for an answer here.
        if ((reference_number & 3) == 0) return;
        Take_If_Empty(r.ReferenceNumber, Opi_Request.ReferenceNumber);
        Xml_Attr(b, "ReferenceNumber", r.ReferenceNumber.c_str());
    } else if ((reference_number & 4) != 0) {
        ++Legacy_Reference_Counter;
        Text<15> number;
        // The text is made before the counter is set back, so 999 is followed by 1000 and then by
        // 1.
        number.format("%u", Legacy_Reference_Counter);
        if (Legacy_Reference_Counter >= 1000) Legacy_Reference_Counter = 0;
        Xml_Attr(b, "ReferenceNumber", number.c_str());
    }
}

// Holds the four header steps that can differ between the programs. Xml_Write_Header_Attrs and
// Header_Sender_Attrs call through it and need no test of Is_Legacy of their own.
struct Header_Rules {
    void (*workstation_id)();
    const char* (*request_id)(Xml_Builder*);
    void (*sequence_id)(Xml_Builder*);
    void (*reference)(Xml_Builder*, bool device);
};

constexpr Header_Rules Service_Header_Rules = {Header_Workstation_Id, Header_Request_Id, Header_Sequence_Id,
                                               Header_Reference};
constexpr Header_Rules Legacy_Header_Rules = {Legacy_Header_Workstation_Id, Header_Request_Id,
                                              Legacy_Header_Sequence_Id, Legacy_Header_Reference};
// Bound at compile time. A step added to Header_Rules needs an entry in both sets, or its pointer
// would be null.
constexpr const Header_Rules& Program_Header_Rules = Is_Legacy ? Legacy_Header_Rules : Service_Header_Rules;

void Header_Sender_Attrs(Xml_Builder* b, bool device) {
    Opi_Response_Area& r = Opi_Response;
    const Opi_Request_Area& q = Opi_Request;
    Take_If_Empty(r.ApplicationSender, q.ApplicationSender);
    // An empty sender is also written under xml_opt 2, but on answers only. For POPID and
    // TerminalID below, just xml_opt 0 forces the empty attribute.
    Attr_If(b, "ApplicationSender", r.ApplicationSender.c_str(),
            !r.ApplicationSender.empty() || xml_opt == 0 || (xml_opt == 2 && !device));
    Program_Header_Rules.workstation_id();
    Xml_Attr(b, "WorkstationID", r.WorkstationID.c_str());
    Take_If_Empty(r.POPID, q.POPID);
    Attr_If(b, "POPID", r.POPID.c_str(), !r.POPID.empty() || xml_opt == 0);
    if (device) Attr_If(b, "TerminalID", r.TerminalID.c_str(), !r.TerminalID.empty() || xml_opt == 0);
}

}  // namespace

// Expects a start tag that is still open, with its name and any attributes of the caller's already
// written, and closes it with '>'. Attributes added after this call would end up as text. A device
// request gets a TerminalID and, if set so, a SequenceID; an answer gets an OverallResult.
void Xml_Write_Header_Attrs(Xml_Builder* b, int device_request) {
    Opi_Response_Area& r = Opi_Response;
    const bool device = device_request != 0;
    const Header_Rules& rules = Program_Header_Rules;
    Header_Sender_Attrs(b, device);
    const char* request = rules.request_id(b);
    // A device request keeps the RequestID it names: its answer is told by it.
    if (device) Opi_Device_Request.RequestID = request;
    if (device && sequence_id) rules.sequence_id(b);
    rules.reference(b, device);
    if (!device) {
        // The last resort for a caller that set no result. The full answer has already derived one
        // from the ResponseCode, so this serves the short answer.
        if (r.OverallResult.empty()) r.OverallResult = "Failure";
        Xml_Attr(b, "OverallResult", r.OverallResult.c_str());
    }
    Xml_Put(b, ">");
}

// Writes what the response knows about the terminal. TerminalID is present even when empty; the
// version and update attributes appear only when they have a value, even under xml_opt 0.
void Xml_Write_Terminal(Xml_Builder* b) {
    const Opi_Response_Area& r = Opi_Response;
    const bool zero = xml_opt == 0;
    Xml_Level(b, 1);
    Xml_Put(b, "<Terminal");
    Xml_Attr(b, "TerminalID", r.TerminalID.c_str());
    Attr_If(b, "TerminalBatch", r.TerminalBatch.c_str(), !r.TerminalBatch.empty() || zero);
    Attr_If(b, "STAN", r.STAN.c_str(), !r.STAN.empty() || zero);
    Attr_If(b, "ApplicationID", "", zero);
    Attr_If(b, "AppVersion", r.AppVersion.c_str(), !r.AppVersion.empty());
    Attr_If(b, "UpdateCategory", r.UpdateCategory.c_str(), !r.UpdateCategory.empty());
    Attr_If(b, "Update", r.Update.c_str(), !r.Update.empty());
    Attr_If(b, "UpdateWiFi", r.UpdateWiFi.c_str(), !r.UpdateWiFi.empty());
    Attr_If(b, "OSVersion", r.OSVersion.c_str(), !r.OSVersion.empty());
    Xml_Put(b, "/>");
}

// Fills the gaps in the response, writes the parts in a fixed order and logs the summary once the
// text is known to fit. Returns the length, or a negative number when out is too small. The parts
// are written by helpers that read the program-wide areas, so message has to be the record those
// belong to.
int Opi_Write_Response(Opi_Message_Record* message, char* out, size_t size) {
    Opi_Response_Area& r = message->Opi_Response;
    const Opi_Request_Area& q = message->Opi_Request;
    Xml_Builder builder;
    Xml_Builder* b = &builder;
    Xml_Start(b, out, size);
    Xml_Write_Declaration(b);

    const char* root;
    // Tested before the table, where AbortRequest has class 1 and would give a
    // CardServiceResponse. A type missing from the table has class 0 and so gets a
    // ServiceResponse.
    if (Contains(r.RequestType.c_str(), "Abort"))
        root = "ServiceResponse";
    else if (!r.RequestType.empty())
        root = Class_By_Request_Type(r.RequestType.c_str()) == Class_Card_Service ? "CardServiceResponse"
                                                                                  : "ServiceResponse";
    else
        root = Request_Root_Name == "ServiceRequest" ? "ServiceResponse" : "CardServiceResponse";
    // Replaces the request's root name in the record, which is why Opi_Write_Answer saves it
    // first.
    message->RootName = root;

    Xml_Level(b, 0);
    Xml_Printf(b, "<%s", root);
    // Comes after the root is chosen: a response without a type of its own takes its root from the
    // request's root name, not from the request's type.
    Take_If_Empty(r.RequestType, q.RequestType);
    Xml_Attr(b, "RequestType", r.RequestType.c_str());
    // Has to precede the header, which would otherwise put Failure for any missing result. With a
    // ResponseCode of "0" and no result, the answer says Success.
    if (r.OverallResult.empty()) r.OverallResult = Overall_Of_Code(r.ResponseCode.c_str());
    Xml_Write_Header_Attrs(b, 0);

    // A local diagnosis is answered without terminal, card, tender or private data, leaving the
    // header, the original header and DiagnosisResult.
    const bool local = q.DiagnosisMethod == "Local";
    const bool agent_block = !q.ServiceName.empty();
    if (!local) {
        Xml_Write_Terminal(b);
        Write_Card_Value(b);
        Write_Agent(b);
        if (!agent_block) {
            Xml_Level(b, 1);
            Xml_Put(b, "<Tender>");
            Write_Total_Amount(b);
            Write_Authorisation(b);
            Xml_Level(b, 1);
            Xml_Put(b, "</Tender>");
        }
        Write_Private_Data(b);
    }
    Write_Original_Header(b);
    // Any diagnosis method gets this element, not just Local. It repeats the OverallResult settled
    // above.
    if (!q.DiagnosisMethod.empty()) Element(b, 1, "DiagnosisResult", r.OverallResult.c_str());
    const int length = Opi_Close_Response(b, root, size);
    // An answer that did not fit gets no summary, so the log does not show it as sent.
    if (length >= 0 && Pos_Log_Brief) Log_Summary(local, agent_block, !local && !agent_block);
    return length;
}

// Writes a small answer with the header, the terminal number and a short Authorisation. It works
// on the program-wide areas and fills their gaps as the full answer does. Amounts, card data and
// private data are left out.
int Opi_Write_Short_Response(char* out, const char* overall_result, size_t size) {
    Opi_Response_Area& r = Opi_Response;
    Xml_Builder builder;
    Xml_Builder* b = &builder;
    Xml_Start(b, out, size);
    Xml_Write_Declaration(b);
    const char* root;
    if constexpr (Is_Legacy)
        root = Contains(Opi_Message.RootName.c_str(), "CardService") ? "CardServiceResponse" : "ServiceResponse";
    else
        root = Opi_Message.RootName == "ServiceRequest" ? "ServiceResponse" : "CardServiceResponse";
    Xml_Level(b, 0);
    Xml_Printf(b, "<%s", root);
    Take_If_Empty(r.RequestType, Opi_Request.RequestType);
    Xml_Attr(b, "RequestType", r.RequestType.c_str());
    r.OriginalOverallResult = overall_result != nullptr ? overall_result : "";
    Xml_Write_Header_Attrs(b, 0);
    if (!r.TerminalID.empty() || xml_opt == 0) {
        Xml_Level(b, 1);
        Xml_Put(b, "<Terminal");
        Xml_Attr(b, "TerminalID", r.TerminalID.c_str());
        Xml_Put(b, "/>");
    }
    Xml_Level(b, 1);
    Xml_Put(b, "<Tender>");
    Xml_Level(b, 2);
    Xml_Put(b, "<Authorisation");
    Attr_If(b, "AcquirerID", r.AcquirerID.c_str(), !r.AcquirerID.empty() || xml_opt == 0);
    if (r.TimeStamp.empty()) Opi_Time_Now(r.TimeStamp.s, r.TimeStamp.Capacity);
    Xml_Attr(b, "TimeStamp", r.TimeStamp.c_str());
    Attr_If(b, "TransactionID", r.TransactionID.c_str(), transaction_id && !r.TransactionID.empty());
    // The attribute is written in every short answer, so a missing code is given as -1. The
    // response area itself stays empty, and the log line shows the same -1.
    const char* code = r.ResponseCode.empty() ? "-1" : r.ResponseCode.c_str();
    Xml_Attr(b, "ResponseCode", code);
    // Here response_comment applies to both programs, whereas the full answer heeds it in the
    // legacy one alone.
    const bool comment = response_comment && !r.ResponseComment.empty();
    Attr_If(b, "ResponseComment", r.ResponseComment.c_str(), comment);
    Xml_Put(b, "/>");
    Xml_Level(b, 1);
    Xml_Put(b, "</Tender>");
    Xml_Level(b, 0);
    Xml_Printf(b, "</%s>", root);
    // The line break after the last tag depends on xml_delim and counts towards the length, so it
    // has to come before Xml_Finish.
    if (xml_delim > 0) Xml_Put(b, "\n");

    const int length = Xml_Finish(b);
    if (length < 0) {
        Opi_Log_Too_Long(root, size);
    } else if (Pos_Log_Brief) {
        Log_Head_Begin("POS", "<-");
        Log_Line_Add(" %s", r.RequestType.c_str());
        Log_Line_Add(" %s", r.OverallResult.c_str());
        Log_Line_Add(", #%s", code);
        if (comment) Log_Line_Add(" '%s'", r.ResponseComment.c_str());
        Log_Line_Add("\n");
        Log_Line_Write();
    }
    return length;
}

// Returns the length of whichever answer ended up in out, or a negative number if even the short
// one does not fit. The failed attempt is not undone: the result, time stamp and reference number
// it filled in are used again by the short answer.
int Opi_Write_Answer(Opi_Message_Record* message, char* out, size_t size) {
    // The short answer chooses its root by the request's root name, which
    // the full answer overwrites with its own.
    const Text<63> request_root = message->RootName;
    const int length = Opi_Write_Response(message, out, size);
    if (length >= 0) return length;
    // Opi_Write_Short_Response reads the root name from Opi_Message. Left as the full answer set
    // it, a "ServiceResponse" would not equal "ServiceRequest" and the current program would
    // answer with the wrong root.
    message->RootName = request_root;
    Log_Head_Begin("POS", "--");
    Log_Line_Add(" %s\n", "SHORT ANSWER SENT IN ITS PLACE");
    Log_Line_Write();
    // Starts again at the beginning of the same buffer, so nothing of the full answer counts any
    // more.
    return Opi_Write_Short_Response(out, message->Opi_Response.OverallResult.c_str(), size);
}

// The start values differ because the first counter is advanced after use and the other two before
// it. After the reset each of them gives 1 as its first number. The request and response areas are
// not touched.
void Opi_Writers_Reset() {
    Opi_Reference_Counter = 1;
    Legacy_Sequence_Counter = 0;
    Legacy_Reference_Counter = 0;
}
