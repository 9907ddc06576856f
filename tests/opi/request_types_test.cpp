/*
 * Checks the table that ties transaction codes to request types and classes, and the lookups that
 * read it in both directions. One test walks the rows up to the closing zero row; the other two
 * run lists of cases through the lookups by code and by request type. The lists serve both program
 * variants, and a run uses just the cases whose flag equals Is_Legacy. A miss means class 0, with
 * empty strings from the lookups by code and an untouched output from the lookup by type.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "legacy/variant.h"
#include "opi/request_types.h"
#include "tests/support/test_support.h"

namespace {

class Request_Types : public ::testing::Test {
protected:
    void SetUp() override { Reset_All(); }
    void TearDown() override { Reset_All(); }
};

TEST_F(Request_Types, TableShape) {
    // The closing row is read at index Request_Type_Count, so the array must hold one row more
    // than the count says. Adding a row to the table means raising the matching number here.
    EXPECT_EQ(Request_Type_Count, Is_Legacy ? 43u : 53u);
    // Ended by a row of zeros; every other row has a class and a request type.
    const Request_Type_Entry& end = Request_Type_Table[Request_Type_Count];
    EXPECT_EQ(end.Class, 0);
    EXPECT_STREQ(end.TrnCode, "");
    EXPECT_STREQ(end.RequestType, "");
    for (size_t i = 0; i < Request_Type_Count; ++i) {
        const Request_Type_Entry& e = Request_Type_Table[i];
        EXPECT_TRUE(e.Class == 1 || e.Class == 2) << i;
        EXPECT_GT(strlen(e.RequestType), 0u) << i;
    }
}

TEST_F(Request_Types, LookupsByCode) {
    struct Case {
        const char* code;
        uint16_t cls;
        const char* request_type;
        const char* description;
        // A code may stand twice because the variants can differ: "O" is PaymentForGoods with
        // class 1 in one and finds nothing in the other.
        bool legacy;  // the row as the legacy program finds it
    } cases[] = {
        {"A", 1, "CardPreAuthorisation", "PreAuthorisation", false},
        {"R", 1, "PaymentRefund", "Refund", false},
        {"sC", 1, "TicketReprint", "Printing of receipt copy", false},
        {"sL", 2, "GetLastTransaction", "GetLastTransaction", false},
        {"sT", 2, "GetAppInfo", "GetAppInfo", false},
        {"sT", 2, "TerminalInformation", "TerminalInformation", true},
        {"XP", 1, "PaymentReversal", "PaymentReversal", false},
        {"XE", 1, "PaymentReversal", "Payment+CashBack reversal", false},
        {"XE", 1, "PaymentReversal", "Payment+CashBack reversal", true},
        {"XR", 1, "PaymentReversal", "PaymentReversal", false},
        {"XX", 1, "PaymentReversal", "PaymentReversal", false},
        {"sd", 1, "AbortRequest", "DisableCardReading", false},
        {"sd", 1, "AbortRequest", "DisableCardReading", true},
        {"q", 2, "OnlineAgent", "OnlineAgent", false},
        {"O", 1, "PaymentForGoods", "PaymentForGoods", false},
        {"O", 0, "", "", true},
        {"V", 1, "CardBalanceQuery", "CardBalanceInquiry", false},
        {"V", 2, "Verify", "CardVerification", true},
        {"e", 1, "GetCardHolderIdentity", "GetCardHolderIdentity", false},
        {"e", 1, "CardSwipe", "CardSwipe", true},
        {"sI", 2, "PrintingTerminalInformation", "PrintingTerminalInformation", false},
        {"sI", 2, "Administration", "Administration", true},
        {"si", 2, "TerminalInfo", "TerminalInfo", false},
        {"s?", 2, "GetState", "GetState", false},
        {"s?", 0, "", "", true},
        {"$", 1, "TicketPrint", "TicketPrint", false},
        {"$", 1, "TicketPrint", "TicketPrint", true},
        // Empty codes, unknown codes and near misses find nothing.
        {"", 0, "", "", false},
        {"", 0, "", "", true},
        {"p", 0, "", "", false},
        {"P ", 0, "", "", false},
        {"XZ", 0, "", "", true},
    };
    for (const Case& c : cases) {
        if (c.legacy != Is_Legacy) continue;
        // A miss has to give empty strings, not null pointers: EXPECT_STREQ treats null and "" as
        // different.
        EXPECT_EQ(Class_By_Trn_Code(c.code), c.cls) << c.code;
        EXPECT_STREQ(Request_Type_By_Trn_Code(c.code), c.request_type) << c.code;
        EXPECT_STREQ(Description_By_Trn_Code(c.code), c.description) << c.code;
    }
}

TEST_F(Request_Types, LookupsByRequestType) {
    struct Case {
        const char* request_type;
        uint16_t cls;
        const char* code;  // nullptr: not found, out unchanged
        bool legacy;
    } cases[] = {
        {"CardPayment", 1, "P", false},
        {"CardPayment", 1, "P", true},
        {"PaymentReversal", 1, "X", false},
        {"AbortRequest", 1, "sa", false},
        {"OnlineAgent", 2, "q", false},
        {"CardRefund", 1, "R", false},
        {"ReprintTicket", 1, "sC", false},
        {"Administration", 2, "sL", false},
        {"Administration", 2, "sI", true},
        {"TerminalInformation", 2, "sT", false},
        {"GetAppInfo", 2, "sT", false},
        {"GetAppInfo", 2, "si", true},
        {"CashDeposit", 1, "u", false},
        {"CashDeposit", 0, nullptr, true},
        {"RepeatLastMessage", 2, "", false},
        {"RepeatLastMessage", 2, "", true},
        {"Login", 2, "", false},
        {"CardPayment ", 0, nullptr, false},
        {"cardpayment", 0, nullptr, false},
        {"", 0, nullptr, false},
        {"", 0, nullptr, true},
    };
    // Several codes can share a request type, so this direction yields one of them: XP, XE, XR and
    // XX all lead to PaymentReversal, but PaymentReversal leads back to "X".
    for (const Case& c : cases) {
        if (c.legacy != Is_Legacy) continue;
        // The start value separates a miss from a hit with an empty code: Login returns 2 and
        // turns "old" into "", while "cardpayment" returns 0 and leaves "old" in place.
        Text<4> out = "old";
        EXPECT_EQ(Trn_Code_By_Request_Type(c.request_type, out), c.cls) << c.request_type;
        EXPECT_STREQ(out.s, c.code ? c.code : "old") << c.request_type;
        EXPECT_EQ(Class_By_Request_Type(c.request_type), c.cls) << c.request_type;
    }
}

}  // namespace
