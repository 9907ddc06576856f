// The TRN_REQ a request becomes, read as the terminal reads it on a
// pseudo-terminal: every request type's fields, the exact bytes under the
// settings that change them, the refusals answered "FormatError" on a real
// POS connection, and the bound of one frame.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "channels/channels.h"
#include "engine/requests.h"
#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "link/frame.h"
#include "opi/answer_state.h"
#include "opi/opi_message.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "tests/opi/xml_check.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_support.h"
#include "shell/pmg_note.h"

namespace {

// Value expected after w in each program. The terminal log test spells out 400184 on its own, so a
// new service version has to be changed there too.
const char* Version = Is_Legacy ? "134123" : "400184";
// Readable form of the version field, with | standing for the ESC byte. The rows for raw bytes
// build the same field with \x1B instead.
std::string W() { return std::string("|w") + Version; }

// The requests, settings and timers these tests touch are globals, so the fixture resets them
// before and after each test. Otherwise a setting such as atc or reference_number could reach the
// next one.
class Translate : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset first: the lines below set globals which a later reset could undo.
        Reset_All();
        clock.Set_Local(2026, 12, 16, 9, 38, 23);
        Use_Xml_Delim(1);
        Request_Root_Name = "CardServiceRequest";
    }
    void TearDown() override { Reset_All(); }
    Fake_Clock clock;
};

// One request with the text expected from each program. The setup function only fills globals, so
// it has to run after the reset and before the translation.
struct Field_Row {
    const char* name;
    void (*setup)();
    std::string service;  // the text, readable; empty: not in this program
    std::string legacy;
};

Opi_Request_Area& Q() { return Opi_Request; }

// The amount goes out in hundredths without a point, 12.50 as A1250. The service program puts j77
// before it, the legacy program after it.
void Payment() {
    Q().RequestType = "CardPayment";
    Q().TotalAmount = "12.50";
    Q().RequestID = "77";
}
// A zero total is still sent, as A0, and with no RequestID set there is no j field at all.
void Zero_Payment() {
    Q().RequestType = "CardPayment";
    Q().TotalAmount = "0.00";
}
// A whole number counts as full units, so 5 becomes A500. The agent's amount comes from Amount,
// not from TotalAmount.
void Agent_Amount() {
    Q().RequestType = "OnlineAgent";
    Q().ServiceName = "CHARGE";
    Q().OperatorName = "Acme";
    Q().Amount = "5";
}
// The programs differ here: the service program ignores Amount for a card payment and sends A0,
// while the legacy one falls back to it and sends A300.
void Payment_With_Agent_Amount_Only() {
    Q().RequestType = "CardPayment";
    Q().Amount = "3.00";
}
// The service program sends the STAN under N, cut to its first eight digits, and leaves the
// transaction number out. The legacy program sends all nine digits under s and adds the
// transaction number as ~t55.
void Reversal() {
    Q().RequestType = "PaymentReversal";
    Q().STAN = "123456789";
    Q().TransactionNumber = "55";
}
// Bits 1 and 2 are both set but the request has no ReferenceNumber: no S field is sent, and the
// counter does not step in for the missing number.
void Reference_Both_Bits() {
    reference_number = 3;
    Q().RequestType = "CardPayment";
    Q().TotalAmount = "1.00";
}
// With bit 2 alone the service program takes S from the counter, here S9999. The legacy program
// sends no S.
void Reference_Counter() {
    reference_number = 2;
    Eft_Reference_Counter = 9999;
    Q().RequestType = "CardPayment";
    Q().TotalAmount = "1.00";
}
void Language() {
    atc = true;
    Q().RequestType = "CardPayment";
    Q().TotalAmount = "1.00";
    Q().LanguageCode = "de";
}
// The operator name is shortened to Tobrik, and this operator also gets a ~d field:
// 2026-12-16T09:38:23 becomes 261216093823, two digits for each part. The fixture's clock stands
// at the same moment.
void Tobrik_Charge() {
    Q().RequestType = "OnlineAgent";
    Q().ServiceName = "CHARGE";
    Q().OperatorName = "Tobrik Ltd";
    Q().Amount = "10";
    Q().OperatorTimeStamp = "2026-12-16T09:38:23";
}
// The request type alone selects code E. With no cashback amount the service program sends an
// explicit E0, the legacy one omits the field.
void Cashback_Code_Without_Cashback() {
    Q().RequestType = "CardPaymentWithCashBack";
    Q().TotalAmount = "5";
}
void Long_Currency() {
    Q().RequestType = "CardPayment";
    Q().TotalAmount = "1.00";
    Q().Currency = "EURO";
}
// TypAmount and DeviceId travel together inside field 8, as G100 and E1, the amount again in
// hundredths.
void Group_Eight() {
    Q().RequestType = "CardPayment";
    Q().TotalAmount = "1.00";
    Q().TypAmount = "1.00";
    Q().DeviceId = "1";
}
// The first row goes out as 10, 200, 300, 150: item, quantity, line amount, unit price, the last
// three in hundredths. The rows add up to 3.50 while A300 repeats TotalAmount, so the total is
// passed on and not computed from the rows.
void Sale_Item_Rows() {
    Q().RequestType = "PaymentForGoods";
    Q().TotalAmount = "3.00";
    Q().ItemID = "1";
    Sale_Items[0] = Sale_Item{"10", "1.50", "2", "3.00"};
    Sale_Items[1] = Sale_Item{"11", "0.50", "1", "0.50"};
}
// The name holds quotes and a trailing backslash; unescaped, either would break the JSON string
// sent under ~J.
void Lottery_Json() {
    Q().RequestType = "OnlineAgent";
    Q().ServiceName = "CHECK";
    Q().OperatorName = "Lumira";
    Q().EAN = "123";
    Q().Name = "Big \"Win\"\\";
}
// The two-byte characters C2 90 and C2 98 become the print commands code_128: and line:, each
// after a byte 13, and the newline stays as 0a. The literal is split before B because B would
// otherwise be read as part of the hex escape.
void Ticket_Print() {
    Q().RequestType = "TicketPrint";
    Q().TextLine = "A\xC2\x90" "B\n\xC2\x98";
}
void Close_Period() {
    Q().RequestType = "Reconciliation";
    Q().ClosePeriod = "true";
}
void Advice_With_Atc() {
    atc = true;
    Q().RequestType = "CardFinancialAdvice";
    Q().STAN = "99";
    Q().TotalAmount = "4.00";
}
// The request has no STAN, so the last one known is used under s, cut from 24 digits to 20.
void Advice_With_Last_Stan() {
    Last_Stan = "123456789012345678901234";
    Q().RequestType = "CardFinancialAdvice";
    Q().TotalAmount = "4.00";
}
void Service_Command() { Q().RequestType = "ServiceCommand"; }
// Three conversions in one request: the reference is cut to 16 characters, the note goes last,
// after the version, and the service program turns the UTF-8 letter into the single byte E8 while
// the legacy one passes both bytes on.
void Note_And_Reference() {
    pmg_msg = 1;
    Pmg_Note = "PMG1";
    reference_number = 1;
    Q().RequestType = "CardPayment";
    Q().TotalAmount = "2.00";
    Q().ReferenceNumber = "R12345678901234567";
    Q().WorkstationID = "Kasa \xC4\x8D.1";  // UTF-8 c with caron
}

TEST_F(Translate, FieldsOfEveryKindOfRequest) {
    const Field_Row rows[] = {
        {"payment", Payment, "|XP|j77|A1250" + W(), "|XP|A1250|j77" + W()},
        {"zero amount", Zero_Payment, "|XP|A0" + W(), "|XP|A0" + W()},
        {"agent amount", Agent_Amount, "|Xr|A500|+~XM~oAcme" + W(), "|Xr|A500|+~XM~oAcme" + W()},
        {"payment with only an agent amount", Payment_With_Agent_Amount_Only, "|XP|A0" + W(), "|XP|A300" + W()},
        {"reversal", Reversal, "|XX|N12345678" + W(), "|XX|s123456789|+~t55" + W()},
        {"reference number bits 1 and 2 without a number", Reference_Both_Bits, "|XP|A100" + W(), "|XP|A100" + W()},
        {"reference counter", Reference_Counter, "|XP|S9999|A100" + W(), "|XP|A100" + W()},
        {"language", Language, "|XP|L0x02", ""},
        {"tobrik charge", Tobrik_Charge, "|Xq|A1000|+~XM~oTobrik~d261216093823" + W(),
         "|Xq|A1000|+~XM~oTobrik~d261216093823" + W()},
        {"cashback code without cashback", Cashback_Code_Without_Cashback, "|XE|A500|E0" + W(), "|XE|A500" + W()},
        {"currency cut to three", Long_Currency, "|XP|A100|JEUR" + W(), "|XP|A100|JEUR" + W()},
        {"group 8", Group_Eight, "|XP|A100|8.A~G100.E1" + W(), ""},
        {"sale items", Sale_Item_Rows, "|XO|Z10|200|300|150;11|100|50|50;|A300" + W(), ""},
        {"json values escaped", Lottery_Json,
         "|Xq|+~Xm~oLumira~J{\"productCode\":\"123\",\"productName\":\"Big \\\"Win\\\"\\\\\"}" + W(),
         "|Xq|+~Xm~oLumira~J{\"productCode\":\"123\",\"productName\":\"Big \\\"Win\\\"\\\\\"}" + W()},
        {"print text", Ticket_Print, "|X$|DA<13>code_128:B<0a><13>line:" + W(),
         "|X$|DA<13>code_128:B<0a><13>line:" + W()},
        {"close period", Close_Period, "|XS|h1" + W(), "|XS" + W()},
        {"advice with atc", Advice_With_Atc, "|XZ|I99|A400" + W(), ""},
        {"advice from the last STAN", Advice_With_Last_Stan, "|XZ|s12345678901234567890|A400" + W(), ""},
        {"no terminal code", Service_Command, "|X" + W(), "|X" + W()},
        {"note, reference and converted workstation", Note_And_Reference,
         "|XP|cKasa \xE8.1|SR123456789012345|A200" + W() + "|lPOS PMG1",
         "|XP|A200|SR123456789012345|cKasa \xC4\x8D.1" + W() + "|lPOS PMG1"},
    };
    for (const Field_Row& row : rows) {
        const std::string& expected = Is_Legacy ? row.legacy : row.service;
        if (expected.empty()) continue;
        SCOPED_TRACE(row.name);
        // Each row starts from clean globals, since a setup function sets only what its own row
        // needs.
        Reset_All();
        Scripted_Terminal eft;
        ASSERT_TRUE(eft.Ok());
        row.setup();
        int sent = Opi_To_TrnReq();
        Scripted_Terminal::Frame f = eft.Read_Frame();
        ASSERT_TRUE(f.ok) << Trn_Text_Readable(f.raw);
        EXPECT_EQ(f.type, DRAVIK_TRN_REQ);
        // The return value is the length of the whole frame, framing bytes included, not that of
        // the data.
        EXPECT_EQ(sent, static_cast<int>(f.raw.size()));
        // The expected text passes through the same function so that raw bytes in it, such as E8,
        // are rendered alike on both sides.
        EXPECT_EQ(Trn_Text_Readable(f.data), Trn_Text_Readable(expected));
        EXPECT_TRUE(Trn_Active);
    }
}

// Compares the complete frame byte for byte, so field order and framing are checked as well as
// content. A literal is split before A1250 because A is a hex digit and would be taken into the
// escape.
TEST_F(Translate, ExactBytesOfAPaymentUnderTheSettingsThatChangeThem) {
    struct Row {
        const char* name;
        int zanther_id_value;
        int pmg_msg_value;
        const char* note;
        int currency_value;
        std::string data;
    } rows[] = {
        {"defaults", 1, 1, "", 1, std::string("\x1BXP\x1Bj7\x1B" "A1250\x1BJCZK\x1Bw") + Version},
        {"no version", 0, 1, "", 1, "\x1BXP\x1Bj7\x1B" "A1250\x1BJCZK"},
        {"no currency", 1, 1, "", 0, std::string("\x1BXP\x1Bj7\x1B" "A1250\x1Bw") + Version},
        {"gateway note", 1, 1, "N1", 1, std::string("\x1BXP\x1Bj7\x1B" "A1250\x1BJCZK\x1Bw") + Version + "\x1BlPOS N1"},
        {"gateway note off", 1, 0, "N1", 1, std::string("\x1BXP\x1Bj7\x1B" "A1250\x1BJCZK\x1Bw") + Version},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reset_All();
        Scripted_Terminal eft;
        ASSERT_TRUE(eft.Ok());
        zanther_id = row.zanther_id_value;
        pmg_msg = row.pmg_msg_value;
        Pmg_Note = row.note;
        currency = static_cast<int16_t>(row.currency_value);
        // A timeout has to be set for the check on t_TrnReq below to show that sending started the
        // timer.
        timeout_trn_req = 5;
        Q().RequestType = "CardPayment";
        Q().RequestID = "7";
        Q().TotalAmount = "12.50";
        Q().Currency = "CZK";
        std::string data = row.data;
        if constexpr (Is_Legacy) {
            // The legacy order: code, amount, currency, then the request id.
            data = "\x1BXP\x1B" "A1250";
            if (row.currency_value) data += "\x1BJCZK";
            data += "\x1Bj7";
            if (row.zanther_id_value) data += std::string("\x1Bw") + Version;
            if (row.pmg_msg_value && row.note[0]) data += std::string("\x1BlPOS ") + row.note;
        }
        EXPECT_GT(Opi_To_TrnReq(), 0);
        EXPECT_EQ(eft.Read_Raw(200), Scripted_Terminal::Frame_Bytes(DRAVIK_TRN_REQ, data));
        // After the send: the answer timer runs, the note is spent.
        EXPECT_NE(t_TrnReq, 0);
        EXPECT_TRUE(Trn_Active);
        if (row.pmg_msg_value > 0) {
            EXPECT_TRUE(Pmg_Note.empty());
        }
    }
}

// A query such as GetLastTransaction is sent but must not replace the saved request, which has to
// go on naming payment 77.
TEST_F(Translate, SavedRequestKeepsTransactionsOnly) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program saves at acceptance";
    Scripted_Terminal eft;
    Payment();
    EXPECT_GT(Opi_To_TrnReq(), 0);
    EXPECT_EQ(std::string(Saved_Request.RequestID.s), "77");
    eft.Read_Frame();
    // Clears what the payment left, so that the second request holds only its own fields.
    Opi_Area_Clear(Opi_Request);
    Q().RequestType = "GetLastTransaction";
    Q().RequestID = "78";
    EXPECT_GT(Opi_To_TrnReq(), 0);
    EXPECT_EQ(std::string(Saved_Request.RequestID.s), "77");
}

void Bad_Total() {
    Q().RequestType = "CardPayment";
    Q().TotalAmount = "12.5x";
}
// A third decimal is refused, not rounded or cut.
void Three_Decimals() {
    Q().RequestType = "CardPayment";
    Q().TotalAmount = "1.234";
}
void Bad_Cashback() {
    Q().RequestType = "CardPaymentWithCashBack";
    Q().TotalAmount = "1.00";
    Q().CashbackAmount = "5 EUR";
}
void Bad_Agent_Amount() {
    Q().RequestType = "OnlineAgent";
    Q().ServiceName = "CHARGE";
    Q().OperatorName = "Acme";
    Q().Amount = "-";
}
// Starts from the valid rows and spoils only the second, so the refusal shows that rows after the
// first are checked too.
void Cut_Sale_Amount() {
    Sale_Item_Rows();
    Sale_Items[1].Amount = "?";  // a line that did not fit its column
}
// The spaces around m are deliberate: the value must still be recognised as m, which is refused
// when no number comes with it.
void Circuit_M() {
    Q().RequestType = "CardPayment";
    Q().TotalAmount = "1.00";
    Q().CardCircuit = " m ";
}

// A refusal has four visible effects: the return value -1, a FormatError answer to the POS,
// nothing on the terminal line and no answer timer. The sale item row is for the service program
// only, as the legacy one sends no item rows.
TEST_F(Translate, RefusedRequestsAreAnsweredFormatErrorAndNeverSent) {
    struct Row {
        const char* name;
        void (*setup)();
        bool service;
        bool legacy;
        const char* log;
    } rows[] = {
        {"amount with a unit", Bad_Total, true, true, "TotalAmount \"12.5x\" IS NOT A VALID AMOUNT"},
        {"three decimals", Three_Decimals, true, true, "TotalAmount \"1.234\" IS NOT A VALID AMOUNT"},
        {"cashback", Bad_Cashback, true, true, "CashbackAmount \"5 EUR\" IS NOT A VALID AMOUNT"},
        {"agent amount", Bad_Agent_Amount, true, true, "Amount \"-\" IS NOT A VALID AMOUNT"},
        {"sale item amount", Cut_Sale_Amount, true, false, "Amount \"?\" IS NOT A VALID AMOUNT"},
        {"card circuit m without a number", Circuit_M, true, true, ""},
    };
    for (const Row& row : rows) {
        if (!(Is_Legacy ? row.legacy : row.service)) continue;
        SCOPED_TRACE(row.name);
        Reset_All();
        Use_Xml_Delim(1);
        Scripted_Terminal eft;
        Pos_Peer pos;
        row.setup();
        Log_Capture log;
        EXPECT_EQ(Opi_To_TrnReq(), -1);
        std::string answer = pos.Read_Document();
        EXPECT_NE(answer.find("OverallResult=\"FormatError\""), std::string::npos) << answer;
        // Waits briefly for bytes that must not come; an empty read is the proof that nothing was
        // sent.
        EXPECT_EQ(eft.Read_Raw(50), "");
        EXPECT_EQ(t_TrnReq, 0);
        EXPECT_NE(log.Text().find(row.log), std::string::npos) << log.Text();
    }
}

// The note leaves fewer than 2000 bytes for a text of 4999. Only the print text gives way: the
// frame is filled to exactly Dravik_Max_Data, version and note arrive whole, and the POS gets no
// error.
TEST_F(Translate, APrintTextThatDoesNotFitIsCutFirst) {
    Scripted_Terminal eft;
    Pos_Peer pos;
    Q().RequestType = "TicketPrint";
    Q().TextLine = std::string(4999, 'p').c_str();
    std::string note(Dravik_Max_Data - 2000, 'n');
    Pmg_Note = note.c_str();
    Log_Capture log;
    EXPECT_GT(Opi_To_TrnReq(), 0);
    Scripted_Terminal::Frame f = eft.Read_Frame();
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.data.size(), Dravik_Max_Data);
    std::string tail = std::string("\x1Bw") + Version + "\x1BlPOS " + note;
    EXPECT_EQ(f.data.substr(f.data.size() - tail.size()), tail);
    EXPECT_NE(log.Text().find("PRINT TEXT CUT TO"), std::string::npos) << log.Text();
    EXPECT_EQ(pos.Read_Raw(50), "");
}

// The note alone fills the frame, so code, amount and version no longer fit, and a payment has no
// print text to shorten.
TEST_F(Translate, ARequestThatStillDoesNotFitIsRefused) {
    Scripted_Terminal eft;
    Pos_Peer pos;
    Q().RequestType = "CardPayment";
    Q().TotalAmount = "1.00";
    Pmg_Note = std::string(Dravik_Max_Data, 'n').c_str();
    Log_Capture log;
    EXPECT_EQ(Opi_To_TrnReq(), -1);
    EXPECT_EQ(eft.Read_Raw(50), "");
    EXPECT_NE(pos.Read_Document().find("OverallResult=\"FormatError\""), std::string::npos);
    EXPECT_NE(log.Text().find("REQUEST REFUSED"), std::string::npos) << log.Text();
}

// Zero means the write failed, unlike -1 for a refused request. No timer is started, yet
// Trn_Active is already set, so a caller cannot take that flag as proof that something was sent.
TEST_F(Translate, AFailedWriteSendsNothingAndReportsZero) {
    // No terminal link at all.
    Payment();
    EXPECT_EQ(Opi_To_TrnReq(), 0);
    EXPECT_EQ(t_TrnReq, 0);
    EXPECT_TRUE(Trn_Active);
}

}  // namespace

namespace {

TEST_F(Translate, TerminalLogLineShowsFieldsButNoCardData) {
    Scripted_Terminal eft;
    Eft_Log_Brief = true;
    // Each program needs its own setting here: atc for the service program, which sends the track
    // as field 2, and halden_card for the legacy one, which sends it as field q.
    atc = !Is_Legacy;
    halden_card = Is_Legacy;
    Payment();
    Q().Track2 = " 4111111111111111=2512 ";
    Q().JSON = "{\"secret\":1}";
    Log_Capture log;
    EXPECT_GT(Opi_To_TrnReq(), 0);
    std::string text = log.Text();
    if constexpr (Is_Legacy) {
        EXPECT_NE(text.find("<- EFT Payment |XP|A1250|j77|q<Track2>"), std::string::npos) << text;
    } else {
        EXPECT_NE(text.find("EFT <- Payment |XP|j77|A1250|2<Track2>|+.J{JSON}|w400184 ("), std::string::npos) << text;
    }
    // The placeholders alone would not prove the masking, so the whole captured log is searched
    // for the card number and the JSON content.
    EXPECT_EQ(text.find("4111111111111111"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    // The track went to the terminal trimmed.
    Scripted_Terminal::Frame f = eft.Read_Frame();
    // The terminal must get the real track, not the placeholder. The ESC right after 2512 shows
    // that the trailing space is gone, and the service literal is split because the field code 2
    // is itself a hex digit.
    EXPECT_NE(f.data.find(Is_Legacy ? "\x1Bq4111111111111111=2512\x1B" : "\x1B" "24111111111111111=2512\x1B"),
              std::string::npos)
        << Trn_Text_Readable(f.data);
}

}  // namespace
