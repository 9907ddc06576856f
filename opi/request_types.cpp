/*
 * Translates between the terminal's transaction codes and the OPI request types by a linear search
 * through one fixed table. Is_Legacy picks the table at compile time, so both tables are compiled
 * but the lookups and the exported pointer see one of them. Two private searches, one by code and
 * one by request type, return a row or null. The public functions turn that row into a class, a
 * text or a copied code, and turn null into 0 or an empty text. Nothing here changes at run time,
 * so the functions need no call order.
 */
#include "opi/request_types.h"

#include <cstring>
#include <iterator>

#include "legacy/variant.h"

namespace {

// Row order is part of the data. PaymentReversal stands under X, XP, XE, XR and XX, so a search by
// request type gives X, while a search for XE still reaches its own row and description. Likewise
// AbortRequest gives sa, and sT gives GetAppInfo rather than TerminalInformation. A new row that
// repeats a key has to go after the row that should win.
constexpr Request_Type_Entry Table_Current[] = {
    {1, "A", "CardPreAuthorisation", "PreAuthorisation"},
    {1, "A", "CardPreAuthorization", "PreAuthorization"},
    {2, "B", "ReconciliationWithClosure", "InvokesSettlement"},
    {1, "C", "CashWithdrawal", "CashWithdrawal"},
    {1, "E", "CardPaymentWithCashBack", "PaymentWithCashBack"},
    {2, "H", "Diagnosis", "Handshake"},
    {1, "L", "PaymentForGoodsWithDiscount", "PaymentForGoodsWithDiscount"},
    {2, "M", "CustomMenu", "CustomMenu"},
    {1, "O", "PaymentForGoods", "PaymentForGoods"},
    {1, "P", "CardPayment", "Payment"},
    {1, "R", "PaymentRefund", "Refund"},
    {1, "R", "CardRefund", "Refund"},
    {2, "S", "Reconciliation", "Subtotal"},
    {1, "V", "CardBalanceQuery", "CardBalanceInquiry"},
    {1, "X", "PaymentReversal", "PaymentReversal"},
    {1, "XP", "PaymentReversal", "PaymentReversal"},
    {1, "XE", "PaymentReversal", "Payment+CashBack reversal"},
    {1, "XR", "PaymentReversal", "PaymentReversal"},
    {1, "XX", "PaymentReversal", "PaymentReversal"},
    {1, "Z", "CardFinancialAdvice", "Pre-Authorization finish"},
    {1, "a", "CardActivate", "GiftCardActivation"},
    {2, "b", "GlobalReconciliation", "GlobalReconciliation"},
    {1, "e", "GetCardHolderIdentity", "GetCardHolderIdentity"},
    {1, "h", "CardHolderOnBoarding", "CardHolderOnBoarding"},
    {1, "k", "MealVoucherPayment", "MealVoucherPayment"},
    {2, "q", "OnlineAgent", "OnlineAgent"},
    {2, "r", "OnlineAgent", "OnlineAgent"},
    {1, "sC", "TicketReprint", "Printing of receipt copy"},
    {1, "sC", "ReprintTicket", "Printing of receipt copy"},
    {2, "sI", "PrintingTerminalInformation", "PrintingTerminalInformation"},
    {2, "sL", "GetLastTransaction", "GetLastTransaction"},
    {2, "sL", "Administration", "Administration"},
    {2, "sO", "SendOfflineTransactions", "SendOfflineTransactions"},
    {2, "sT", "GetAppInfo", "GetAppInfo"},
    {2, "sT", "TerminalInformation", "TerminalInformation"},
    {2, "sU", "TerminalUpdate", "TerminalUpdate"},
    {1, "sa", "AbortRequest", "AbortRequest"},
    {1, "sd", "AbortRequest", "DisableCardReading"},
    {2, "si", "TerminalInfo", "TerminalInfo"},
    {2, "sw", "Initialisation", "Initialisation"},
    {1, "sr", "CardSwipe", "Card Swipe"},
    {2, "s?", "GetState", "GetState"},
    {2, "sg", "ChangeLanguage", "ChangeLanguage"},
    {2, "s", "SystemCommand", "SystemCommand"},
    {1, "u", "CashDeposit", "CashDeposit"},
    {2, "v", "MealVoucher", "MealVoucher"},
    {2, "{", "MealVoucherReversal", "MealVoucherReversal"},
    {2, "?", "SyntaxError", "SyntaxError"},
    {1, "$", "TicketPrint", "TicketPrint"},
    {1, "^", "XChannelRefund", "XChannelRefund"},
    {2, "", "ServiceCommand", "ServiceCommand"},
    {2, "", "RepeatLastMessage", "RepeatLastMessage"},
    {2, "", "Login", "Login"},
    {0, "", "", ""},
};

// Differs from the current table in more than length. V is a Verify row of class 2 here and a
// CardBalanceQuery row of class 1 there, CardSwipe has the code e instead of sr, and GetAppInfo
// has si instead of sT. A change to one table therefore does not carry over to the other.
constexpr Request_Type_Entry Table_Legacy[] = {
    {1, "A", "CardPreAuthorisation", "PreAuthorisation"},
    {1, "A", "CardPreAuthorization", "PreAuthorization"},
    {2, "B", "ReconciliationWithClosure", "InvokesSettlement"},
    {1, "E", "CardPaymentWithCashBack", "PaymentWithCashBack"},
    {2, "H", "Diagnosis", "Handshake"},
    {2, "M", "CustomMenu", "CustomMenu"},
    {1, "P", "CardPayment", "Payment"},
    {1, "R", "PaymentRefund", "Refund"},
    {1, "R", "CardRefund", "Refund"},
    {2, "S", "Reconciliation", "Subtotal"},
    {2, "V", "Verify", "CardVerification"},
    {1, "X", "PaymentReversal", "PaymentReversal"},
    {1, "XP", "PaymentReversal", "PaymentReversal"},
    {1, "XE", "PaymentReversal", "Payment+CashBack reversal"},
    {1, "XR", "PaymentReversal", "PaymentReversal"},
    {1, "XX", "PaymentReversal", "PaymentReversal"},
    {1, "Z", "CardFinancialAdvice", "Pre-Authorization finish"},
    {1, "e", "CardSwipe", "CardSwipe"},
    {1, "k", "MealVoucherPayment", "MealVoucherPayment"},
    {2, "q", "OnlineAgent", "OnlineAgent"},
    {2, "r", "OnlineAgent", "OnlineAgent"},
    {1, "sC", "TicketReprint", "Printing of receipt copy"},
    {1, "sC", "ReprintTicket", "Printing of receipt copy"},
    {2, "sI", "Administration", "Administration"},
    {2, "sI", "PrintingTerminalInformaton", "PrintingTerminalInformaton"},
    {2, "sL", "GetLastTransaction", "GetLastTransaction"},
    {2, "sO", "SendOfflineTransactions", "SendOfflineTransactions"},
    {2, "sT", "TerminalInformation", "TerminalInformation"},
    {2, "sU", "TerminalUpdate", "TerminalUpdate"},
    {1, "sa", "AbortRequest", "AbortRequest"},
    {1, "sd", "AbortRequest", "DisableCardReading"},
    {2, "si", "TerminalInfo", "TerminalInfo"},
    {2, "si", "GetAppInfo", "GetAppInfo"},
    {2, "sw", "Initialisation", "Initialisation"},
    {2, "s", "SystemCommand", "SystemCommand"},
    {2, "v", "MealVoucher", "MealVoucher"},
    {2, "{", "MealVoucherReversal", "MealVoucherReversal"},
    {2, "?", "SyntaxError", "SyntaxError"},
    {1, "$", "TicketPrint", "TicketPrint"},
    {1, "^", "XChannelRefund", "XChannelRefund"},
    {2, "", "ServiceCommand", "ServiceCommand"},
    {2, "", "RepeatLastMessage", "RepeatLastMessage"},
    {2, "", "Login", "Login"},
    {0, "", "", ""},
};

// Both sizes include the closing row, hence 54 and 44 for the 53 and 43 usable rows. Adding or
// removing a row stops the build until the number here is changed, and the row counts given in the
// header have to follow.
static_assert(std::size(Table_Current) == 54 && std::size(Table_Legacy) == 44);

// Both arrays decay to a pointer here, so their length is lost. The searches rely on the closing
// row of class 0 instead.
constexpr const Request_Type_Entry* Table = Is_Legacy ? Table_Legacy : Table_Current;

// Returns a pointer into the static table, or null.
const Request_Type_Entry* By_Code(const char* code) {
    // The rows for ServiceCommand, RepeatLastMessage and Login have an empty code. Without this
    // test an empty key would match the first of them instead of finding nothing.
    if (code == nullptr || code[0] == '\0') return nullptr;
    // Class 0 ends the walk, so no usable row may carry class 0: the rows behind it would be cut
    // off.
    for (const Request_Type_Entry* e = Table; e->Class != 0; ++e)
        if (strcmp(e->TrnCode, code) == 0) return e;
    return nullptr;
}

const Request_Type_Entry* By_Request_Type(const char* request_type) {
    // The closing row has an empty request type, but the loop stops before comparing it. An empty
    // key is turned away here without a walk.
    if (request_type == nullptr || request_type[0] == '\0') return nullptr;
    for (const Request_Type_Entry* e = Table; e->Class != 0; ++e)
        if (strcmp(e->RequestType, request_type) == 0) return e;
    return nullptr;
}

}  // namespace

// The header's extern declaration gives this const pointer external linkage. Without it, a const
// at namespace scope would be private to this translation unit.
const Request_Type_Entry* const Request_Type_Table = Table;
// The closing row is not counted: 54 - 1 = 53, or 44 - 1 = 43 in the legacy program.
const size_t Request_Type_Count = (Is_Legacy ? std::size(Table_Legacy) : std::size(Table_Current)) - 1;

uint16_t Class_By_Trn_Code(const char* code) {
    const Request_Type_Entry* e = By_Code(code);
    return e != nullptr ? e->Class : 0;
}

const char* Request_Type_By_Trn_Code(const char* code) {
    const Request_Type_Entry* e = By_Code(code);
    // The empty text is a literal, so the caller gets a valid pointer even for an unknown code.
    return e != nullptr ? e->RequestType : "";
}

const char* Description_By_Trn_Code(const char* code) {
    const Request_Type_Entry* e = By_Code(code);
    return e != nullptr ? e->Description : "";
}

// The class, not the text in out, tells whether the type was found. Login returns 2 with an empty
// code, whereas an unknown type returns 0 and leaves whatever out held before.
uint16_t Trn_Code_By_Request_Type(const char* request_type, char* out, size_t cap) {
    const Request_Type_Entry* e = By_Request_Type(request_type);
    if (e == nullptr) return 0;
    Text_Copy(out, cap, e->TrnCode);
    return e->Class;
}

// Opi_Write_Response picks the answer's root element by this class.
uint16_t Class_By_Request_Type(const char* request_type) {
    const Request_Type_Entry* e = By_Request_Type(request_type);
    return e != nullptr ? e->Class : 0;
}
