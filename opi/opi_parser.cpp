#include "opi/opi_parser.h"

#include <expat.h>

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "legacy/variant.h"
#include "platform/process.h"
#include "shell/card_mask.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"

namespace {

// The record and stream the expat handlers work on, set only for the
// duration of one XML_Parse call.
Opi_Message_Record* Current_Record = nullptr;
Opi_Stream_State* Current_State = nullptr;

// Which program knows an element or attribute.
enum Avail { BOTH, NEW_ONLY, OLD_ONLY };
constexpr bool Available(Avail a) { return a == BOTH || ((a == NEW_ONLY) != Is_Legacy); }

// A slot of an area by its offset and capacity.
struct Slot {
    size_t Offset;
    size_t Capacity;
};
#define SLOT(Area, Field) \
    Slot { offsetof(Area, Field), decltype(Area::Field)::Capacity }

char* Slot_Text(void* area, Slot s) { return static_cast<char*>(area) + s.Offset; }

struct Attr_Rule {
    const char* Attr;
    Slot Target;
    Avail Known;
};
#define ATTR(Area, Field, Known) \
    Attr_Rule { #Field, SLOT(Area, Field), Known }
#define ATTR_AS(Name, Area, Field, Known) \
    Attr_Rule { Name, SLOT(Area, Field), Known }

// An element whose attributes are copied and, optionally, whose text is
// captured.
struct Element_Rule {
    const char* Element;
    const Attr_Rule* Attrs;
    size_t Attr_Count;
    bool Captures;
    Slot Capture;
    Avail Capture_Known;
};
template <size_t N>
constexpr Element_Rule Attrs_Of(const char* element, const Attr_Rule (&attrs)[N]) {
    return Element_Rule{element, attrs, N, false, Slot{0, 0}, BOTH};
}
template <size_t N>
constexpr Element_Rule Attrs_And_Text(const char* element, const Attr_Rule (&attrs)[N], Slot capture,
                                      Avail known) {
    return Element_Rule{element, attrs, N, true, capture, known};
}

// An element whose text is captured into the slot of the same name.
struct Text_Rule {
    const char* Element;
    Slot Target;
    Avail Known;
};
#define TEXT(Area, Field, Known) \
    Text_Rule { #Field, SLOT(Area, Field), Known }

// ---- Requests ----
using Rq = Opi_Request_Area;
const Attr_Rule Request_Root_Attrs[] = {
    ATTR(Rq, RequestType, BOTH), ATTR(Rq, ApplicationSender, BOTH), ATTR(Rq, WorkstationID, BOTH),
    ATTR(Rq, POPID, BOTH),       ATTR(Rq, RequestID, BOTH),         ATTR(Rq, ReferenceNumber, BOTH),
};
const Attr_Rule Request_PosData_Attrs[] = {ATTR(Rq, LanguageCode, BOTH)};
const Attr_Rule Request_Original_Attrs[] = {
    ATTR(Rq, TerminalID, BOTH),    ATTR(Rq, TerminalBatch, BOTH), ATTR(Rq, STAN, BOTH),
    ATTR(Rq, TimeStamp, NEW_ONLY), ATTR(Rq, ApprovalCode, BOTH),  ATTR(Rq, AuthCode, NEW_ONLY),
    ATTR(Rq, TransactionID, BOTH), ATTR(Rq, TransactID, NEW_ONLY), ATTR(Rq, InternalID, NEW_ONLY),
};
const Attr_Rule Request_Total_Attrs[] = {
    ATTR(Rq, TypAmount, NEW_ONLY),
    ATTR(Rq, SurchargeAmount, NEW_ONLY),
    ATTR(Rq, TaxAmount, NEW_ONLY),
    ATTR(Rq, Currency, BOTH),
};
const Attr_Rule Request_SaleItem_Attrs[] = {ATTR(Rq, ItemID, NEW_ONLY)};
const Attr_Rule Request_Private_Attrs[] = {ATTR(Rq, VirtualID, NEW_ONLY), ATTR(Rq, ActionCode, BOTH)};
const Attr_Rule Request_Output_Attrs[] = {ATTR(Rq, OutDeviceTarget, BOTH), ATTR(Rq, PaperCut, OLD_ONLY)};
const Element_Rule Request_Elements[] = {
    Attrs_Of("POSdata", Request_PosData_Attrs),
    Attrs_Of("OriginalTransaction", Request_Original_Attrs),
    Attrs_Of("Authorisation", Request_Original_Attrs),
    Attrs_And_Text("TotalAmount", Request_Total_Attrs, SLOT(Rq, TotalAmount), BOTH),
    Attrs_Of("SaleItem", Request_SaleItem_Attrs),
    Attrs_And_Text("PrivateData", Request_Private_Attrs, SLOT(Rq, PrivateData), NEW_ONLY),
    Attrs_Of("Output", Request_Output_Attrs),
};
const Text_Rule Request_Texts[] = {
    TEXT(Rq, POSTimeStamp, BOTH),
    TEXT(Rq, ShiftNumber, BOTH),
    TEXT(Rq, ClerkID, BOTH),
    TEXT(Rq, DiagnosisMethod, BOTH),
    TEXT(Rq, SplitPayment, BOTH),
    TEXT(Rq, TransactionNumber, BOTH),
    TEXT(Rq, POSbatch, NEW_ONLY),
    TEXT(Rq, CashbackAmount, BOTH),
    TEXT(Rq, ProductCode, NEW_ONLY),
    TEXT(Rq, UnitPrice, NEW_ONLY),
    TEXT(Rq, Quantity, NEW_ONLY),
    TEXT(Rq, UnitMeasure, NEW_ONLY),
    TEXT(Rq, Amount, BOTH),
    TEXT(Rq, Agent, BOTH),
    TEXT(Rq, ServiceName, BOTH),
    TEXT(Rq, OperatorName, BOTH),
    TEXT(Rq, PhoneNumber, BOTH),
    TEXT(Rq, ConfirmationNumber, BOTH),
    TEXT(Rq, OperatorTimeStamp, BOTH),
    TEXT(Rq, Name, BOTH),
    TEXT(Rq, LotteryId, BOTH),
    TEXT(Rq, EAN, BOTH),
    TEXT(Rq, ActivationCode, BOTH),
    TEXT(Rq, VariableCode, BOTH),
    TEXT(Rq, Iflag, NEW_ONLY),
    TEXT(Rq, JSON, NEW_ONLY),
    TEXT(Rq, OrderCode, BOTH),
    TEXT(Rq, ConsentText, NEW_ONLY),
    TEXT(Rq, DKP, BOTH),
    TEXT(Rq, ClubCard, BOTH),
    TEXT(Rq, GlobalReconciliationID, NEW_ONLY),
    TEXT(Rq, ClosePeriod, NEW_ONLY),
    TEXT(Rq, DeviceId, NEW_ONLY),
    TEXT(Rq, ProvisionalAmount, NEW_ONLY),
    TEXT(Rq, OriginalTransactionGuid, NEW_ONLY),
    TEXT(Rq, ManualEntryRequired, NEW_ONLY),
    TEXT(Rq, Track1, NEW_ONLY),
    TEXT(Rq, Track2, BOTH),
    TEXT(Rq, Track3, NEW_ONLY),
    TEXT(Rq, InString, BOTH),
    TEXT(Rq, CardCircuit, BOTH),
    TEXT(Rq, TextLine, BOTH),
    TEXT(Rq, ImageFile, OLD_ONLY),
};

// ---- Responses ----
using Rs = Opi_Response_Area;
const Attr_Rule Response_Root_Attrs[] = {
    ATTR(Rs, RequestType, BOTH), ATTR(Rs, ApplicationSender, BOTH), ATTR(Rs, WorkstationID, BOTH),
    ATTR(Rs, POPID, BOTH),       ATTR(Rs, RequestID, BOTH),         ATTR(Rs, ReferenceNumber, BOTH),
    ATTR(Rs, OverallResult, BOTH),
};
const Attr_Rule Response_Authorisation_Attrs[] = {
    ATTR(Rs, AcquirerID, BOTH),        ATTR(Rs, CardPAN, BOTH),
    ATTR(Rs, PaymentToken, BOTH),      ATTR(Rs, StartDate, BOTH),
    ATTR(Rs, ExpiryDate, BOTH),        ATTR(Rs, TimeStamp, BOTH),
    ATTR(Rs, ActionCode, BOTH),        ATTR(Rs, ApprovalCode, BOTH),
    ATTR(Rs, AuthCode, NEW_ONLY),      ATTR(Rs, SystemCode, BOTH),
    ATTR(Rs, OperatorTimestamp, BOTH), ATTR(Rs, AuthorisationType, BOTH),
    ATTR(Rs, CardType, NEW_ONLY),      ATTR(Rs, TransactionID, BOTH),
    ATTR(Rs, TransactID, NEW_ONLY),    ATTR(Rs, ResponseCode, BOTH),
    ATTR(Rs, ResponseComment, BOTH),   ATTR(Rs, CardCircuit, BOTH),
    ATTR(Rs, CardCircuitCode, BOTH),   ATTR(Rs, CardCode, NEW_ONLY),
    ATTR(Rs, EventType, BOTH),         ATTR(Rs, AIDParameter, BOTH),
};
const Attr_Rule Response_Total_Attrs[] = {
    ATTR(Rs, OriginalAmount, BOTH),     ATTR(Rs, PaymentAmount, BOTH), ATTR(Rs, CashBackAmount, BOTH),
    ATTR(Rs, DiscountAmount, NEW_ONLY), ATTR(Rs, Currency, BOTH),
};
const Attr_Rule Response_Terminal_Attrs[] = {
    ATTR(Rs, TerminalID, BOTH),    ATTR(Rs, TerminalBatch, BOTH),  ATTR(Rs, GlobalBatchID, NEW_ONLY),
    ATTR(Rs, STAN, BOTH),          ATTR(Rs, ApplicationID, BOTH),  ATTR(Rs, AppVersion, BOTH),
    ATTR(Rs, UpdateCategory, BOTH), ATTR(Rs, Update, BOTH),        ATTR(Rs, UpdateWiFi, BOTH),
    ATTR(Rs, OSVersion, BOTH),
};
const Attr_Rule Response_Private_Attrs[] = {
    ATTR(Rs, VirtualID, NEW_ONLY),
    ATTR(Rs, ActionCode, BOTH),
    ATTR(Rs, RRN, BOTH),
};
// The OriginalHeader attributes by their slot names, and by the names the
// response writer gives them.
const Attr_Rule Response_Original_Attrs[] = {
    ATTR(Rs, OriginalRequestType, BOTH),
    ATTR(Rs, OriginalRequestID, BOTH),
    ATTR(Rs, OriginalReferenceNumber, BOTH),
    ATTR(Rs, OriginalResponseCode, NEW_ONLY),
    ATTR(Rs, OriginalOverallResult, BOTH),
    ATTR_AS("RequestType", Rs, OriginalRequestType, BOTH),
    ATTR_AS("RequestID", Rs, OriginalRequestID, BOTH),
    ATTR_AS("ReferenceNumber", Rs, OriginalReferenceNumber, BOTH),
    ATTR_AS("ResponseCode", Rs, OriginalResponseCode, NEW_ONLY),
    ATTR_AS("OverallResult", Rs, OriginalOverallResult, BOTH),
};
const Element_Rule Response_Elements[] = {
    Attrs_Of("Authorisation", Response_Authorisation_Attrs),
    Attrs_And_Text("TotalAmount", Response_Total_Attrs, SLOT(Rs, TotalAmount), NEW_ONLY),
    Attrs_Of("Terminal", Response_Terminal_Attrs),
    Attrs_Of("PrivateData", Response_Private_Attrs),
    Attrs_Of("OriginalHeader", Response_Original_Attrs),
};
const Text_Rule Response_Texts[] = {
    TEXT(Rs, OrderCode, BOTH),
    TEXT(Rs, JSON, NEW_ONLY),
    TEXT(Rs, GlobalReconciliationID, NEW_ONLY),
    TEXT(Rs, ServiceName, BOTH),
    TEXT(Rs, OperatorName, BOTH),
    TEXT(Rs, PhoneNumber, BOTH),
    TEXT(Rs, ConfirmationNumber, BOTH),
    TEXT(Rs, Amount, BOTH),
    TEXT(Rs, EAN, BOTH),
    TEXT(Rs, Agent, BOTH),
    TEXT(Rs, ActivationCode, BOTH),
    TEXT(Rs, VariableCode, BOTH),
    TEXT(Rs, Track1, BOTH),
    TEXT(Rs, Track2, BOTH),
    TEXT(Rs, track2, NEW_ONLY),
    TEXT(Rs, Track3, BOTH),
};

// ---- Device requests ----
using Dq = Opi_Device_Request_Area;
const Attr_Rule DevReq_Root_Attrs[] = {
    ATTR(Dq, RequestType, BOTH),
    ATTR(Dq, SequenceID, BOTH),
    ATTR(Dq, ReferenceNumber, BOTH),
};
const Attr_Rule DevReq_Output_Attrs[] = {
    ATTR(Dq, OutDeviceTarget, BOTH),
    ATTR(Dq, Immediate, BOTH),
    ATTR(Dq, Complete, BOTH),
};
const Attr_Rule DevReq_Input_Attrs[] = {ATTR(Dq, InDeviceTarget, BOTH), ATTR(Dq, TimeOut, BOTH)};
const Attr_Rule DevReq_TextLine_Attrs[] = {
    ATTR(Dq, PaperCut, BOTH),
    ATTR(Dq, paperCut, BOTH),
    ATTR(Dq, ImageFile, BOTH),
    ATTR(Dq, TextCode, NEW_ONLY),
};
const Attr_Rule DevReq_Extension_Attrs[] = {
    ATTR_AS("PrintType", Dq, ExtPrintType, BOTH),
    ATTR_AS("OriginalAmount", Dq, ExtOriginalAmount, BOTH),
    ATTR_AS("PaymentAmount", Dq, ExtPaymentAmount, BOTH),
    ATTR_AS("CashBackAmount", Dq, ExtCashBackAmount, BOTH),
    ATTR_AS("DiscountAmount", Dq, ExtDiscountAmount, NEW_ONLY),
    ATTR_AS("CardCircuit", Dq, ExtCardCircuit, BOTH),
    ATTR_AS("CardPAN", Dq, ExtCardPAN, BOTH),
    ATTR_AS("CardEXP", Dq, ExtCardEXP, BOTH),
    ATTR_AS("ApprovalCode", Dq, ExtApprovalCode, BOTH),
    ATTR_AS("ResponseCode", Dq, ExtResponseCode, BOTH),
};
// TextLine, Input and PrivateData are handled in Opi_Start_DevReq_Element.
const Element_Rule DevReq_Elements[] = {
    Attrs_Of("Output", DevReq_Output_Attrs),
    Attrs_Of("output", DevReq_Output_Attrs),
    Attrs_And_Text("Input", DevReq_Input_Attrs, SLOT(Dq, Command), NEW_ONLY),
    Attrs_Of("Holvet_Extension", DevReq_Extension_Attrs),
};
// The children of PrivateData, each into its own slot. (The legacy program
// takes PrivateData's own text into EventType instead.)
const Text_Rule DevReq_Texts[] = {
    TEXT(Dq, Command, NEW_ONLY),
    TEXT(Dq, CardCircuit, NEW_ONLY),
    TEXT(Dq, CardCircuitCode, NEW_ONLY),
    TEXT(Dq, EventType, NEW_ONLY),
    TEXT(Dq, IIN, NEW_ONLY),
    TEXT(Dq, JSON, NEW_ONLY),
    TEXT(Dq, FinalAmountChangeEnabled, NEW_ONLY),
    TEXT(Dq, Timeout, NEW_ONLY),
};

// ---- Device responses ----
using Ds = Opi_Device_Response_Area;
const Attr_Rule DevRes_Root_Attrs[] = {
    ATTR(Ds, RequestType, BOTH), ATTR(Ds, ApplicationSender, BOTH), ATTR(Ds, WorkstationID, BOTH),
    ATTR(Ds, POPID, BOTH),       ATTR(Ds, RequestID, BOTH),         ATTR(Ds, SequenceID, BOTH),
    ATTR(Ds, ReferenceNumber, BOTH), ATTR(Ds, OverallResult, BOTH),
};
const Attr_Rule DevRes_Output_Attrs[] = {ATTR(Ds, OutDeviceTarget, BOTH), ATTR(Ds, OutResult, BOTH)};
const Attr_Rule DevRes_Input_Attrs[] = {ATTR(Ds, InDeviceTarget, BOTH), ATTR(Ds, InResult, BOTH)};
const Attr_Rule DevRes_InputValue_Attrs[] = {ATTR_AS("InNumber", Ds, InputValue, BOTH)};
const Attr_Rule DevRes_EventResult_Attrs[] = {ATTR(Ds, EventType, BOTH)};
const Element_Rule DevRes_Elements[] = {
    Attrs_Of("Output", DevRes_Output_Attrs),
    Attrs_Of("Input", DevRes_Input_Attrs),
    Attrs_Of("InputValue", DevRes_InputValue_Attrs),
    Attrs_And_Text("EventResult", DevRes_EventResult_Attrs, SLOT(Ds, EventResult), BOTH),
};
const Text_Rule DevRes_Texts[] = {
    TEXT(Ds, InNumber, BOTH),     TEXT(Ds, Amount, NEW_ONLY),  TEXT(Ds, JSON, NEW_ONLY),
    TEXT(Ds, DisplayText, NEW_ONLY), TEXT(Ds, InBoolean, OLD_ONLY), TEXT(Ds, InString, OLD_ONLY),
};

// ---- Log lines ----

// A line about broken POS input: "POS ->" (the older wording "-- POS").
void Log_Input_Error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log_Input_Error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Log_Form_Line_V("POS", Log_Wording("->", "--"), fmt, ap);
    va_end(ap);
}

void Log_Length_Error(uint32_t length) {
    Log_Input_Error("ERROR XML LENGTH: %lu (0x%X)\n", static_cast<unsigned long>(length), length);
}

void Log_Parse_Error(int code, int line, int depth) {
    const char* text = XML_ErrorString(static_cast<XML_Error>(code));
    if (text == nullptr) text = "?";
    Log_Printf("\n");
    Log_Input_Error("XML PARSING ERROR #%d - %s, LINE:%d, DEPTH:%d\n\n", code, text, line, depth);
}

void Log_No_Parser() {
    if constexpr (Is_Legacy)
        Log_Printf("%s XML -- INIT. COULDN'T ALLOCATE MEMORY FOR PARSER !!!\n", Time_Stamp());
    else
        Log_Printf("%s %s -- XML INIT. COULDN'T ALLOCATE MEMORY FOR PARSER\n", Time_Stamp(), "POS");
}

void Log_No_Space() {
    if constexpr (Is_Legacy)
        Log_Printf("%s XML -- NOT ENOUGHT SPACE !!!\n", Time_Stamp());
    else
        Log_Printf("%s %s -- XML - NOT ENOUGHT SPACE\n", Time_Stamp(), "POS");
}

// ---- Slots ----

// Copies an attribute value, cut at the capacity on a character boundary.
void Copy_Value(char* dst, size_t cap, const char* name, const char* value) {
    size_t n = strlen(value);
    if (n > cap) {
        n = cap;
        // Step back to the first byte of the character the cut falls into.
        while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) --n;
        if constexpr (Is_Legacy)
            Log_Printf("%s XML -- ATTRIBUTE %s CUT TO %zu !!!\n", Time_Stamp(), name, n);
        else
            Log_Printf("%s %s -- XML - ATTRIBUTE %s CUT TO %zu\n", Time_Stamp(), "POS", name, n);
    }
    memcpy(dst, value, n);
    dst[n] = '\0';
}

void Copy_Attrs(void* area, const Attr_Rule* rules, size_t count, const XML_Char** atts) {
    for (size_t a = 0; atts[a] != nullptr && atts[a + 1] != nullptr; a += 2) {
        for (size_t r = 0; r < count; ++r) {
            if (!Available(rules[r].Known) || strcmp(atts[a], rules[r].Attr) != 0) continue;
            Copy_Value(Slot_Text(area, rules[r].Target), rules[r].Target.Capacity, atts[a], atts[a + 1]);
        }
    }
}

// Capture rule 1: the slot becomes the target; a repeated element first gets
// a newline after the earlier text when there is room.
void Capture_Begin(char* text, size_t cap) {
    Opi_Stream_State& st = *Current_State;
    size_t len = strnlen(text, cap);
    if (len > 0 && len < cap) text[len++] = '\n';
    text[len] = '\0';
    st.CaptureTarget = text;
    st.CaptureCapacity = cap;
    st.CaptureLength = len;
    st.CaptureStart = len;
    st.CaptureDropped = false;
}

bool Start_By_Rules(void* area, const Element_Rule* rules, size_t count, const XML_Char* name,
                    const XML_Char** atts) {
    for (size_t i = 0; i < count; ++i) {
        const Element_Rule& e = rules[i];
        if (strcmp(name, e.Element) != 0) continue;
        Copy_Attrs(area, e.Attrs, e.Attr_Count, atts);
        if (e.Captures && Available(e.Capture_Known)) Capture_Begin(Slot_Text(area, e.Capture), e.Capture.Capacity);
        return true;
    }
    return false;
}

bool Start_Text(void* area, const Text_Rule* rules, size_t count, const XML_Char* name) {
    for (size_t i = 0; i < count; ++i) {
        if (!Available(rules[i].Known) || strcmp(name, rules[i].Element) != 0) continue;
        Capture_Begin(Slot_Text(area, rules[i].Target), rules[i].Target.Capacity);
        return true;
    }
    return false;
}

bool Has_Attr(const XML_Char** atts, const char* name) {
    for (size_t a = 0; atts[a] != nullptr; a += 2)
        if (strcmp(atts[a], name) == 0) return true;
    return false;
}

// ---- Handlers ----

void XMLCALL Opi_Char_Data(void*, const XML_Char* s, int len) {
    Opi_Stream_State& st = *Current_State;
    if (st.CaptureTarget == nullptr || st.CaptureDropped || len <= 0) return;
    size_t n = static_cast<size_t>(len);
    if (n <= st.CaptureCapacity - st.CaptureLength) {
        memcpy(st.CaptureTarget + st.CaptureLength, s, n);
        st.CaptureLength += n;
        st.CaptureTarget[st.CaptureLength] = '\0';
        return;
    }
    // Too long: the slot goes back to what it held when the element started,
    // and the rest of the element's text is dropped with it.
    st.CaptureTarget[st.CaptureStart] = '\0';
    st.CaptureLength = st.CaptureStart;
    st.CaptureDropped = true;
    Log_No_Space();
}

void End_Element() {
    Opi_Stream_State& st = *Current_State;
    --st.Depth;
    st.CaptureTarget = nullptr;
}

void XMLCALL Opi_End_Request_Element(void*, const XML_Char*) { End_Element(); }
void XMLCALL Opi_End_Response_Element(void*, const XML_Char*) { End_Element(); }
void XMLCALL Opi_End_Device_Element(void*, const XML_Char*) { End_Element(); }

void XMLCALL Opi_Start_Request_Element(void*, const XML_Char* name, const XML_Char** atts) {
    ++Current_State->Depth;
    void* area = &Current_Record->Opi_Request;
    if (Start_By_Rules(area, Request_Elements, std::size(Request_Elements), name, atts)) return;
    Start_Text(area, Request_Texts, std::size(Request_Texts), name);
}

void XMLCALL Opi_Start_Response_Element(void*, const XML_Char* name, const XML_Char** atts) {
    ++Current_State->Depth;
    if (strcmp(name, "Output") == 0) {
        Copy_Attrs(&Current_Record->Opi_Device_Response, DevRes_Output_Attrs, std::size(DevRes_Output_Attrs), atts);
        return;
    }
    void* area = &Current_Record->Opi_Response;
    if (Start_By_Rules(area, Response_Elements, std::size(Response_Elements), name, atts)) return;
    Start_Text(area, Response_Texts, std::size(Response_Texts), name);
}

void XMLCALL Opi_Start_DevReq_Element(void*, const XML_Char* name, const XML_Char** atts) {
    ++Current_State->Depth;
    Opi_Device_Request_Area& dq = Current_Record->Opi_Device_Request;
    if (strcmp(name, "TextLine") == 0) {
        Copy_Attrs(&dq, DevReq_TextLine_Attrs, std::size(DevReq_TextLine_Attrs), atts);
        if (Has_Attr(atts, "MenuItem"))
            Capture_Begin(dq.MenuItemText.s, dq.MenuItemText.Capacity);
        else
            Capture_Begin(dq.TextLine.s, dq.TextLine.Capacity);
        return;
    }
    if (strcmp(name, "PrivateData") == 0) {
        if constexpr (Is_Legacy) Capture_Begin(dq.EventType.s, dq.EventType.Capacity);
        return;
    }
    if (Start_By_Rules(&dq, DevReq_Elements, std::size(DevReq_Elements), name, atts)) return;
    Start_Text(&dq, DevReq_Texts, std::size(DevReq_Texts), name);
}

void XMLCALL Opi_Start_DevRes_Element(void*, const XML_Char* name, const XML_Char** atts) {
    ++Current_State->Depth;
    void* area = &Current_Record->Opi_Device_Response;
    if (Start_By_Rules(area, DevRes_Elements, std::size(DevRes_Elements), name, atts)) return;
    Start_Text(area, DevRes_Texts, std::size(DevRes_Texts), name);
}

// What the root of each stream's current document replaced: the area it
// emptied (only the one of its kind is kept) and the record's kind and root
// name, kept until the stream's next document is parsed, so that a document
// that is not handed on can be dropped without a trace (Opi_Document_Drop).
struct Replaced_Area {
    bool Kept;     // the current document's root replaced an area
    Opi_Kind Kind; // the kind whose area it replaced
    int32_t Message_Kind;
    Text<63> Root_Name;
    Opi_Request_Area Request;
    Opi_Response_Area Response;
    Opi_Device_Request_Area Device_Request;
    Opi_Device_Response_Area Device_Response;
};
Replaced_Area Replaced[Opi_Stream_Count];

void Keep_Replaced(const Opi_Message_Record& rec, const Opi_Stream_State& st, Opi_Kind kind) {
    Replaced_Area& kept = Replaced[&st - rec.Stream];
    kept.Kept = true;
    kept.Kind = kind;
    kept.Message_Kind = rec.MessageKind;
    kept.Root_Name = rec.RootName;
    switch (kind) {
        case OPI_KIND_REQUEST: kept.Request = rec.Opi_Request; break;
        case OPI_KIND_RESPONSE: kept.Response = rec.Opi_Response; break;
        case OPI_KIND_DEVICE_REQUEST: kept.Device_Request = rec.Opi_Device_Request; break;
        case OPI_KIND_DEVICE_RESPONSE: kept.Device_Response = rec.Opi_Device_Response; break;
    }
}

struct Root_Rule {
    const char* Name;
    Opi_Kind Kind;
};
const Root_Rule Roots[] = {
    {"CardServiceRequest", OPI_KIND_REQUEST},   {"ServiceRequest", OPI_KIND_REQUEST},
    {"CardServiceResponse", OPI_KIND_RESPONSE}, {"ServiceResponse", OPI_KIND_RESPONSE},
    {"DeviceRequest", OPI_KIND_DEVICE_REQUEST}, {"DeviceResponse", OPI_KIND_DEVICE_RESPONSE},
};

// Every element is tested as a root until one of the four kinds is found, so
// a root nested in a wrapper element of another name is still found.
void XMLCALL Opi_Start_Root(void* parser_arg, const XML_Char* name, const XML_Char** atts) {
    Opi_Stream_State& st = *Current_State;
    Opi_Message_Record& rec = *Current_Record;
    ++st.Depth;
    const Root_Rule* root = nullptr;
    for (const Root_Rule& r : Roots)
        if (strcmp(name, r.Name) == 0) {
            root = &r;
            break;
        }
    if (root == nullptr) return;
    XML_Parser parser = static_cast<XML_Parser>(parser_arg);
    Keep_Replaced(rec, st, root->Kind);
    st.Kind = root->Kind;
    st.Root = name;
    rec.MessageKind = root->Kind;
    rec.RootName = name;
    switch (root->Kind) {
        case OPI_KIND_REQUEST:
            Opi_Area_Clear(rec.Opi_Request);
            XML_SetElementHandler(parser, Opi_Start_Request_Element, Opi_End_Request_Element);
            Copy_Attrs(&rec.Opi_Request, Request_Root_Attrs, std::size(Request_Root_Attrs), atts);
            break;
        case OPI_KIND_RESPONSE:
            Opi_Area_Clear(rec.Opi_Response);
            XML_SetElementHandler(parser, Opi_Start_Response_Element, Opi_End_Response_Element);
            Copy_Attrs(&rec.Opi_Response, Response_Root_Attrs, std::size(Response_Root_Attrs), atts);
            break;
        case OPI_KIND_DEVICE_REQUEST:
            Opi_Area_Clear(rec.Opi_Device_Request);
            XML_SetElementHandler(parser, Opi_Start_DevReq_Element, Opi_End_Device_Element);
            Copy_Attrs(&rec.Opi_Device_Request, DevReq_Root_Attrs, std::size(DevReq_Root_Attrs), atts);
            break;
        case OPI_KIND_DEVICE_RESPONSE:
            Opi_Area_Clear(rec.Opi_Device_Response);
            XML_SetElementHandler(parser, Opi_Start_DevRes_Element, Opi_End_Device_Element);
            Copy_Attrs(&rec.Opi_Device_Response, DevRes_Root_Attrs, std::size(DevRes_Root_Attrs), atts);
            break;
    }
}

// A document type declaration could declare entities; OPI documents have
// none, so a document that brings one is refused.
void XMLCALL Opi_Refuse_Doctype(void* parser_arg, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    Current_State->Doctype_Refused = true;
    XML_StopParser(static_cast<XML_Parser>(parser_arg), XML_FALSE);
}

// A created or reset parser: the handlers, and the process's salt for the
// parser's hash tables (set before each document, so expat draws none).
void Prepare_Parser(XML_Parser parser) {
    XML_SetHashSalt(parser, static_cast<unsigned long>(Plat_Process_Salt()));
    XML_UseParserAsHandlerArg(parser);
    XML_SetElementHandler(parser, Opi_Start_Root, Opi_End_Device_Element);
    XML_SetCharacterDataHandler(parser, Opi_Char_Data);
    XML_SetStartDoctypeDeclHandler(parser, Opi_Refuse_Doctype);
}

// Everything of a stream but its parser back to the state between messages.
void Stream_Clear(Opi_Stream_State& st) {
    XML_ParserStruct* parser = st.Parser;
    memset(static_cast<void*>(&st), 0, sizeof st);
    st.Parser = parser;
    st.Kind = -1;
}

// The bytes to log for c (at most Mask_Step_Max), advancing the scanner.
constexpr size_t Mask_Step_Max = sizeof(Xml_Mask_State::Held) + 1;
size_t Mask_Step(Xml_Mask_State& m, char c, char* out);

// The bytes of each stream's current document, gathered until its last byte
// is in: only a whole document is parsed, so nothing of one that is still
// arriving (or never ends) reaches the record, and the two streams' bytes
// never meet.
char Document_Bytes[Opi_Stream_Count][Opi_Length_Max];

// Takes one piece of the current message into its stream's buffer. The
// masking scanner follows every piece, for a raw dump of the next read.
void Gather(Opi_Stream stream, Opi_Stream_State& st, const char* bytes, size_t n) {
    const size_t at = static_cast<size_t>(st.BytesReceived) - 4;
    memcpy(Document_Bytes[stream] + at, bytes, n);
    for (size_t i = 0; i < n; ++i) {
        char unused[Mask_Step_Max];
        Mask_Step(st.Mask, bytes[i], unused);
    }
}

// The stream's parser, created the first time it is needed; none when it
// cannot be had (logged).
XML_ParserStruct* Stream_Parser(Opi_Stream_State& st) {
    if (st.Parser == nullptr) {
        st.Parser = XML_ParserCreate("UTF-8");
        if (st.Parser != nullptr)
            Prepare_Parser(st.Parser);
        else
            Log_No_Parser();
    }
    return st.Parser;
}

// Parses a whole document into the record in one call and logs it: its XML
// at a POS log level above 0 or when it failed, masked from its start.
void Parse_Document(Opi_Message_Record& rec, Opi_Stream stream, Opi_Stream_State& st) {
    const char* xml = Document_Bytes[stream];
    const size_t n = st.MessageLength;
    Replaced[stream].Kept = false;  // this document is the stream's last
    bool failed = false;
    if (Stream_Parser(st) == nullptr) {
        // Without a parser the message is still framed, and counts as not parsed.
        st.No_Parser = true;
        failed = true;
    } else {
        Current_Record = &rec;
        Current_State = &st;
        XML_Status result = XML_Parse(st.Parser, xml, static_cast<int>(n), XML_TRUE);
        Current_Record = nullptr;
        Current_State = nullptr;
        if (result == XML_STATUS_ERROR) {
            st.Failed = true;
            if (st.Doctype_Refused) Log_Input_Error("XML DOCTYPE REFUSED\n");
            Log_Parse_Error(static_cast<int>(XML_GetErrorCode(st.Parser)),
                            static_cast<int>(XML_GetCurrentLineNumber(st.Parser)), st.Depth);
            failed = true;
        }
    }
    if (Pos_Log_Level <= 0 && !failed) return;
    Xml_Mask_State mask{};
    Xml_Log_Masked(mask, xml, n);
    Log_Printf("\n");
    Log_Line_Flush();
}

// ---- Card data masking ----

enum Mask_Mode { MASK_TEXT, MASK_LT, MASK_NAME, MASK_TAG, MASK_QUOTED, MASK_MARKUP };

bool Is_Track_Name(const Xml_Mask_State& m) {
    static const char* const names[] = {"Track1", "Track2", "Track3", "track2"};
    if (m.Name_Length != 6) return false;
    for (const char* n : names)
        if (memcmp(m.Name, n, 6) == 0) return true;
    return false;
}

constexpr char Pan_Name[] = "CardPAN";
constexpr size_t Pan_Name_Length = sizeof Pan_Name - 1;

bool Is_Pan(const char* name, size_t length) {
    return length == Pan_Name_Length && memcmp(name, Pan_Name, Pan_Name_Length) == 0;
}

bool Is_Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void Pan_Start(Xml_Mask_State& m) {
    m.Pan_Value = true;
    m.Pan_Digits = 0;
    m.Held_Count = 0;
}

// An attribute name inside a tag: a new one starts after any other byte.
void Attr_Name_Byte(Xml_Mask_State& m, char c) {
    bool name_byte = !Is_Space(c) && c != '=' && c != '/' && c != '"' && c != '\'';
    if (name_byte) {
        if (!m.Attr_Reading) m.Attr_Length = 0;
        if (m.Attr_Length < sizeof m.Attr) m.Attr[m.Attr_Length] = c;
        ++m.Attr_Length;
    }
    m.Attr_Reading = name_byte;
}

// The '>' that closes a tag: track depth follows the element nesting inside
// a track element.
void Mask_Tag_End(Xml_Mask_State& m, bool self_closing) {
    if (m.End_Tag) {
        if (m.Track_Depth > 0) --m.Track_Depth;
    } else if (!self_closing) {
        if (m.Track_Depth > 0)
            ++m.Track_Depth;
        else if (m.Track_Tag)
            m.Track_Depth = 1;
        if (Is_Pan(m.Name, m.Name_Length)) Pan_Start(m);
    }
    m.Mode = MASK_TEXT;
}

// Returns the byte to log for c, advancing the scanner.
char Mask_Byte(Xml_Mask_State& m, char c) {
    const char hidden = Is_Space(c) ? c : '*';
    switch (m.Mode) {
        case MASK_TEXT:
            if (c == '<') {
                m.Pan_Value = false;
                m.Mode = MASK_LT;
                return c;
            }
            return m.Track_Depth > 0 ? hidden : c;
        case MASK_LT:
            m.Name_Length = 0;
            m.Track_Tag = false;
            m.Prev_Slash = false;
            if (c == '/') {
                m.End_Tag = true;
                m.Mode = MASK_NAME;
                return c;
            }
            m.End_Tag = false;
            if (c == '!' || c == '?') {
                // Comment, CDATA section or processing instruction.
                m.Mode = MASK_MARKUP;
                return c;
            }
            m.Mode = MASK_NAME;
            [[fallthrough]];
        case MASK_NAME:
            if (!Is_Space(c) && c != '>' && c != '/') {
                if (m.Name_Length < sizeof m.Name) m.Name[m.Name_Length] = c;
                ++m.Name_Length;
                return c;
            }
            m.Track_Tag = !m.End_Tag && Is_Track_Name(m);
            m.Attr_Length = 0;
            m.Attr_Reading = false;
            m.Mode = MASK_TAG;
            [[fallthrough]];
        case MASK_TAG:
            if (c == '>') {
                Mask_Tag_End(m, m.Prev_Slash);
                return c;
            }
            m.Prev_Slash = c == '/';
            Attr_Name_Byte(m, c);
            if (c == '"' || c == '\'') {
                m.Quote = c;
                m.Mode = MASK_QUOTED;
                if (!m.End_Tag && Is_Pan(m.Attr, m.Attr_Length)) Pan_Start(m);
            }
            return c;
        case MASK_QUOTED:
            if (c == m.Quote) {
                m.Pan_Value = false;
                m.Mode = MASK_TAG;
                return c;
            }
            return (m.Track_Tag || m.Track_Depth > 0) ? hidden : c;
        case MASK_MARKUP:
            if (c == '>') {
                m.Mode = MASK_TEXT;
                return c;
            }
            return m.Track_Depth > 0 ? hidden : c;
    }
    return c;
}

bool Is_Digit(char c) { return c >= '0' && c <= '9'; }

constexpr size_t Pan_Shown_Head = 6;
constexpr size_t Pan_Shown_Tail = 4;

// Hands out the held bytes that can be decided: a digit with four more
// digits behind it is not among the last four (nor is the oldest when the
// hold is full); any other byte goes out as it is.
size_t Pan_Release(Xml_Mask_State& m, char* out) {
    size_t k = 0;
    for (;;) {
        size_t digits = 0;
        for (size_t i = 0; i < m.Held_Count; ++i) digits += Is_Digit(m.Held[i]) ? 1 : 0;
        if (m.Held_Count == 0) return k;
        char front = m.Held[0];
        bool decided = !Is_Digit(front) || digits > Pan_Shown_Tail || m.Held_Count == sizeof m.Held;
        if (!decided) return k;
        out[k++] = Is_Digit(front) ? '*' : front;
        memmove(m.Held, m.Held + 1, --m.Held_Count);
    }
}

// One byte of a card number's value: shown at once up to the sixth digit,
// held after it.
size_t Pan_Byte(Xml_Mask_State& m, char c, char* out) {
    if (Is_Digit(c)) ++m.Pan_Digits;
    if (m.Held_Count == 0 && (!Is_Digit(c) || m.Pan_Digits <= Pan_Shown_Head)) {
        out[0] = c;
        return 1;
    }
    m.Held[m.Held_Count++] = c;
    return Pan_Release(m, out);
}

size_t Mask_Step(Xml_Mask_State& m, char c, char* out) {
    bool in_pan = m.Pan_Value;
    char shown = Mask_Byte(m, c);
    if (in_pan && m.Pan_Value) return Pan_Byte(m, shown, out);
    size_t k = 0;
    if (in_pan) {
        // The value ended: what is held is its last four digits.
        memcpy(out, m.Held, m.Held_Count);
        k = m.Held_Count;
        m.Held_Count = 0;
    }
    out[k++] = shown;
    return k;
}

}  // namespace

void Xml_Log_Masked(Xml_Mask_State& mask, const char* xml, size_t length) {
    char buf[1024];
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        if (used + Mask_Step_Max > sizeof buf) {
            Log_Write(buf, used);
            used = 0;
        }
        used += Mask_Step(mask, xml[i], buf + used);
    }
    if (used > 0) Log_Write(buf, used);
}

size_t Opi_Read_For_Log(const Opi_Message_Record& record, Opi_Stream stream, const char* in, size_t n, char* out,
                        size_t cap) {
    if (n > cap) n = cap;
    Xml_Mask_State mask = record.Stream[stream].Mask;
    size_t used = 0;
    for (size_t i = 0; i < n; ++i) {
        char step[Mask_Step_Max];
        size_t k = Mask_Step(mask, in[i], step);
        memcpy(out + used, step, k);
        used += k;
    }
    for (size_t i = 0; i < mask.Held_Count; ++i) out[used++] = Is_Digit(mask.Held[i]) ? '*' : mask.Held[i];
    Card_Text_Mask(reinterpret_cast<unsigned char*>(out), used);
    return used;
}

int Opi_Parser_Init(Opi_Message_Record& record) {
    Opi_Stream_State& main_st = record.Stream[OPI_STREAM_MAIN];
    if (main_st.Parser == nullptr) main_st.Parser = XML_ParserCreate("UTF-8");
    if (main_st.Parser == nullptr) {
        Log_No_Parser();
        return -1;
    }
    // The device channel is not the connection being accepted: its framing
    // goes on where it was (a message it is in the middle of still ends where
    // its length says; its bytes wait in the stream's own buffer).
    Opi_Stream_State device = record.Stream[OPI_STREAM_DEVICE];
    if (device.Parser == nullptr) {
        device.Parser = XML_ParserCreate("UTF-8");
        if (device.Parser != nullptr) Prepare_Parser(device.Parser);
    }
    XML_ParserStruct* main_parser = main_st.Parser;
    Replaced[OPI_STREAM_MAIN].Kept = false;  // nothing of the old connection comes back
    memset(static_cast<void*>(&record), 0, sizeof record);
    record.Stream[OPI_STREAM_MAIN].Parser = main_parser;
    Opi_Parser_Reset(record, OPI_STREAM_MAIN);
    record.Stream[OPI_STREAM_DEVICE] = device;
    return 0;
}

int Opi_Parser_Reset(Opi_Message_Record& record, Opi_Stream stream) {
    Opi_Stream_State& st = record.Stream[stream];
    if (st.Parser != nullptr) {
        XML_ParserReset(st.Parser, "UTF-8");
        Prepare_Parser(st.Parser);
    }
    Stream_Clear(st);
    return 0;
}

void Opi_Document_Drop(Opi_Message_Record& record, Opi_Stream stream) {
    Replaced_Area& kept = Replaced[stream];
    if (!kept.Kept) return;
    switch (kept.Kind) {
        case OPI_KIND_REQUEST: record.Opi_Request = kept.Request; break;
        case OPI_KIND_RESPONSE: record.Opi_Response = kept.Response; break;
        case OPI_KIND_DEVICE_REQUEST: record.Opi_Device_Request = kept.Device_Request; break;
        case OPI_KIND_DEVICE_RESPONSE: record.Opi_Device_Response = kept.Device_Response; break;
    }
    record.MessageKind = kept.Message_Kind;
    record.RootName = kept.Root_Name;
    kept.Kept = false;
}

void Opi_Parser_Free(Opi_Message_Record& record) {
    for (Replaced_Area& kept : Replaced) kept.Kept = false;
    for (Opi_Stream_State& st : record.Stream) {
        if (st.Parser != nullptr) XML_ParserFree(st.Parser);
        st.Parser = nullptr;
    }
}

size_t Opi_Parse_Input(Opi_Message_Record& record, Opi_Stream stream, const char* chunk, size_t length,
                       Opi_Input_Status& status) {
    status = Opi_Input_Status{};
    Opi_Stream_State& st = record.Stream[stream];
    size_t taken = 0;
    for (;;) {
        while (st.BytesReceived < 4 && taken < length) {
            st.LengthBytes[st.BytesReceived++] = static_cast<unsigned char>(chunk[taken++]);
            if (st.BytesReceived < 4) continue;
            st.MessageLength = (static_cast<uint32_t>(st.LengthBytes[0]) << 24) |
                               (static_cast<uint32_t>(st.LengthBytes[1]) << 16) |
                               (static_cast<uint32_t>(st.LengthBytes[2]) << 8) | st.LengthBytes[3];
            if (st.MessageLength == 0 || st.MessageLength > Opi_Length_Warn) Log_Length_Error(st.MessageLength);
            if (st.MessageLength > Opi_Length_Max) {
                Log_Input_Error("XML LENGTH ABOVE %u, CONNECTION CLOSED\n", Opi_Length_Max);
                Opi_Parser_Reset(record, stream);
                status.Close = true;
                return length;
            }
        }
        if (st.BytesReceived < 4) return taken;
        // An empty message is skipped: the next bytes start the next one.
        if (st.MessageLength == 0) {
            Opi_Parser_Reset(record, stream);
            if (taken == length) return taken;
            continue;
        }
        if (taken == length) return taken;
        const uint64_t remaining =
            static_cast<uint64_t>(st.MessageLength) + 4 - static_cast<uint64_t>(st.BytesReceived);
        const size_t n = static_cast<uint64_t>(length - taken) < remaining ? length - taken
                                                                           : static_cast<size_t>(remaining);
        const bool complete = static_cast<uint64_t>(n) == remaining;
        Gather(stream, st, chunk + taken, n);
        st.BytesReceived += static_cast<int64_t>(n);
        taken += n;
        if (complete) {
            Parse_Document(record, stream, st);
            status.Complete = true;
            status.Parsed = !st.Failed && !st.No_Parser;
            status.Root_Seen = st.Kind >= 0;
            if (status.Root_Seen) {
                record.MessageKind = st.Kind;
                record.RootName = st.Root;
            }
            Opi_Parser_Reset(record, stream);
        }
        return taken;
    }
}
