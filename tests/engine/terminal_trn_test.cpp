// The matching rule of a terminal result, case by case: the transactions the
// terminal was given (ended or given up, and the one open), a result, and
// the record it belongs to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/terminal_trn.h"
#include "engine/transaction_state.h"
#include "opi/opi_message.h"
#include "tests/support/test_support.h"

namespace {

constexpr char ESC = 0x1B;

// A transaction given to the terminal: the request it ran for, the TRN_REQ
// fields sent, and how it stands (its first result, when one came).
struct Given {
    const char* request_id;
    std::string code, j, amount;
    enum { Given_Up, Result_Came, Open } stage;
    Trn_Result_Seen first{};
};

std::string Text_Of(const Given& g) {
    std::string t = std::string(1, ESC) + "X" + g.code;
    if (!g.j.empty()) t += std::string(1, ESC) + "j" + g.j;
    if (!g.amount.empty()) t += std::string(1, ESC) + "A" + g.amount;
    return t;
}

// The request record of each given transaction is numbered by its place
// (from 1), so that a retry under the same RequestID is told by its record.
void Give(const Given& g, uint32_t place) {
    Opi_Request.RequestType = "CardPayment";
    Opi_Request.RequestID = g.request_id;
    Opi_Request.Record_Number = place;
    Terminal_Trn_Open_For(Trn_Kind::Request, Text_Of(g).c_str());
    if (g.stage == Given::Given_Up) Terminal_Trn_Given_Up("TIMEOUT TRN_REQ");
    if (g.stage == Given::Result_Came) {
        Terminal_Trn_Result_Came(Open_Trn, g.first);
        Terminal_Trn_Result_Ends();
    }
}

Trn_Result_Seen Seen(const char* code, const char* j, const char* amount, const char* rc = "0",
                     const char* stan = "000123", const char* number = "1") {
    Trn_Result_Seen s;
    s.code = code;
    s.request_field = j;
    s.amount = amount;
    s.rc = rc;
    s.stan = stan;
    s.number = number;
    return s;
}

struct Case {
    const char* what;
    std::vector<Given> given;  // oldest first
    Trn_Result_Seen result;
    Trn_Match_Kind how;
    const char* request_id;  // of the matched record
    uint32_t record = 0;     // the place of the given one it matched, where it matters
};

}  // namespace

TEST(TerminalTrnMatch, EachCaseFindsItsTransaction) {
    using K = Trn_Match_Kind;
    const Trn_Result_Seen approved_77 = Seen("P", "77", "1250");
    const Given ended_77{"77", "P", "77", "1250", Given::Given_Up};
    const Given open_78{"78", "P", "78", "300", Given::Open};
    const Trn_Result_Seen a_approved_no_j = Seen("P", "", "1250", "0", "000123", "004711");
    const Trn_Result_Seen a_approved_cut_j = Seen("P", "20261218", "1250", "0", "000123", "004711");
    const Trn_Result_Seen declined_77 = Seen("P", "77", "1250", "51", "000123", "000045");
    const Trn_Result_Seen declined_no_j = Seen("P", "", "1250", "51", "000123", "000045");
    const Given open_78_same_amount{"78", "P", "78", "1250", Given::Open};
    const Case cases[] = {
        {"the open transaction's own", {ended_77, open_78}, Seen("P", "78", "300"), K::Open, "78"},
        {"field j names the given-up one", {ended_77, open_78}, approved_77, K::Late, "77"},
        {"no field j: the amount is the given-up one's", {ended_77, open_78}, Seen("P", "", "1250"), K::Late, "77"},
        {"no field j: the amount is the open one's", {ended_77, open_78}, Seen("P", "", "300"), K::Open, "78"},
        {"no field j, an amount of neither stays the open one's", {ended_77, open_78}, Seen("P", "", "200"), K::Open,
         "78"},
        {"a cut field j both sent: the amount tells",
         {{"2026121701", "P", "20261217", "1250", Given::Given_Up}, {"2026121702", "P", "20261217", "300", Given::Open}},
         Seen("P", "20261217", "1250"), K::Late, "2026121701"},
        {"a retry under the same RequestID cannot be told: the open one",
         {ended_77, {"77", "P", "77", "1250", Given::Open}}, approved_77, K::Open, "77"},
        {"a status answer names the last transaction in field j", {{"90", "sL", "90", "", Given::Open}},
         Seen("sL", "77", ""), K::Open, "90"},
        {"the pre-request's status answer", {{"77", "sL", "", "", Given::Open}}, Seen("sL", "55", ""), K::Open, "77"},
        {"a status answer is no payment's", {ended_77, open_78}, Seen("sL", "", ""), K::Unknown, nullptr},
        {"a reversal answers only a reversal", {{"77", "XX", "77", "1250", Given::Open}}, Seen("X", "77", "1250"),
         K::Open, "77"},
        {"a payment's result is no reversal's", {{"77", "XX", "77", "1250", Given::Open}}, approved_77, K::Unknown,
         nullptr},
        {"no transaction named", {ended_77, open_78}, Seen("P", "55", "1250"), K::Unknown, nullptr},
        {"a request sent without a code takes any", {{"5", "", "", "", Given::Open}}, Seen("sT", "", ""), K::Open, "5"},
        {"the copy of a result that came", {{"77", "P", "77", "1250", Given::Result_Came, approved_77}}, approved_77,
         K::Repeat, "77"},
        {"another STAN after the result came", {{"77", "P", "77", "1250", Given::Result_Came, approved_77}},
         Seen("P", "77", "1250", "0", "000124", "2"), K::Second, "77"},
        {"an approval after the decline came",
         {{"77", "P", "77", "1250", Given::Result_Came, Seen("P", "77", "1250", "11", "000000", "")}}, approved_77,
         K::Second, "77"},
        {"a copy of an answered result while the next payment runs",
         {{"77", "P", "", "1250", Given::Result_Came, Seen("P", "", "1250")}, open_78}, Seen("P", "", "1250"),
         K::Repeat, "77"},
        {"the newer of two attempts whose results came",
         {{"77", "P", "77", "1250", Given::Result_Came, Seen("P", "77", "1250", "0", "000120")},
          {"77", "P", "77", "1250", Given::Result_Came, approved_77}},
         Seen("P", "77", "1250", "0", "000125", "3"), K::Second, "77"},
        // Copies by field: an exact copy of an answered result is that
        // transaction's, whatever runs now, even where j and the amount
        // cannot tell them.
        {"an exact copy while the next payment of the same amount runs, no j",
         {{"77", "P", "77", "1250", Given::Result_Came, a_approved_no_j}, {"78", "P", "78", "1250", Given::Open}},
         a_approved_no_j, K::Repeat, "77"},
        {"an exact copy while the next payment of the same amount runs, the same cut j",
         {{"2026121801", "P", "20261218", "1250", Given::Result_Came, a_approved_cut_j},
          {"2026121802", "P", "20261218", "1250", Given::Open}},
         a_approved_cut_j, K::Repeat, "2026121801"},
        {"a copy by field compares r and A by value",
         {{"77", "P", "77", "1250", Given::Result_Came, a_approved_no_j}, {"78", "P", "78", "1250", Given::Open}},
         Seen("P", "", "01250", "00", "000123", "004711"), K::Repeat, "77"},
        {"a decline without a terminal number is the open payment's own",
         {{"77", "P", "77", "1250", Given::Result_Came, Seen("P", "", "1250", "11", "000000", "")},
          {"78", "P", "78", "1250", Given::Open}},
         Seen("P", "", "1250", "11", "000000", ""), K::Open, "78"},
        {"the status answer the last one got is the open status request's",
         {{"90", "sL", "90", "", Given::Result_Came, Seen("sL", "77", "1250", "0", "000123", "004711")},
          {"91", "sL", "91", "", Given::Open}},
         Seen("sL", "77", "1250", "0", "000123", "004711"), K::Open, "91"},
        // Copies by STAN and N: the terminal's own numbers name its
        // transaction, whatever the text, approved alike.
        {"the same STAN and N with r 00",
         {{"77", "P", "77", "1250", Given::Result_Came, approved_77}, open_78},
         Seen("P", "77", "1250", "00", "000123", "1"), K::Repeat, "77"},
        {"the same STAN and N with A 01250, no open transaction",
         {{"77", "P", "77", "1250", Given::Result_Came, approved_77}}, Seen("P", "77", "01250", "0", "000123", "1"),
         K::Repeat, "77"},
        {"the same STAN and N approved after their decline is a second result",
         {{"77", "P", "77", "1250", Given::Result_Came, Seen("P", "77", "1250", "11", "000123", "1")}}, approved_77,
         K::Second, "77"},
        {"the same STAN and N where the first carried none is a second result",
         {{"77", "P", "77", "1250", Given::Result_Came, Seen("P", "77", "1250", "0", "000000", "0")}},
         Seen("P", "77", "1300", "0", "000000", "0"), K::Second, "77"},
        // A retry's record: the retry under the same RequestID is another
        // request; the first attempt's late result is the first record's.
        {"the first attempt's late result while its retry runs",
         {ended_77, {"77", "P", "77", "1200", Given::Open}}, approved_77, K::Late, "77", 1},
        {"the retry's own result", {ended_77, {"77", "P", "77", "1200", Given::Open}},
         Seen("P", "77", "1200", "0", "000124", "2"), K::Open, "77", 2},
        // A decline is no copy while a record waits for its result, even
        // when the terminal keeps its STAN and number for declines: it is the
        // waiting one's own. With none waiting it is the copy it looks like.
        {"a retry's decline numbered as the first attempt's",
         {{"77", "P", "77", "1250", Given::Result_Came, declined_77}, {"77", "P", "77", "1250", Given::Open}},
         declined_77, K::Open, "77", 2},
        {"the next payment's decline numbered as the last one's, no j echoed",
         {{"77", "P", "77", "1250", Given::Result_Came, declined_no_j}, open_78_same_amount}, declined_no_j, K::Open,
         "78"},
        {"a second decline, another r, with the same STAN and N",
         {{"77", "P", "77", "1250", Given::Result_Came, declined_no_j}, open_78_same_amount},
         Seen("P", "", "1250", "55", "000123", "000045"), K::Open, "78"},
        {"a decline's copy while no record waits",
         {{"77", "P", "77", "1250", Given::Result_Came, declined_77}}, declined_77, K::Repeat, "77"},
        // A request sent without a code (Login, ServiceCommand) does not take
        // a result that names an ended record by its j or its amount.
        {"a request without a code and a result whose j names the given-up one",
         {ended_77, {"80", "", "80", "", Given::Open}}, Seen("P", "77", "1250", "0", "000123", "004711"), K::Late,
         "77"},
        {"a request without a code and no j: the amount names the given-up one",
         {ended_77, {"80", "", "", "", Given::Open}}, Seen("P", "", "1250", "0", "000123", "004711"), K::Late, "77"},
        {"a request without a code and its own answer", {ended_77, {"80", "", "80", "", Given::Open}},
         Seen("sT", "80", ""), K::Open, "80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fake_Clock clock;
        Transaction_State_Reset();
        uint32_t place = 0;
        for (const Given& g : c.given) Give(g, ++place);
        const Terminal_Trn* newest = c.given.back().stage == Given::Open ? &Open_Trn : &Ended_Trn[0];
        const Trn_Match m = Terminal_Trn_Match(c.result);
        EXPECT_EQ(static_cast<int>(m.how), static_cast<int>(c.how));
        if (c.request_id == nullptr) {
            EXPECT_EQ(m.trn, nullptr);
            continue;
        }
        ASSERT_NE(m.trn, nullptr);
        EXPECT_EQ(std::string(m.trn->request_id.s), c.request_id);
        if (c.record != 0) {
            EXPECT_EQ(m.trn->request_number, c.record);
        }
        if (std::string(c.what).find("newer") != std::string::npos) {
            EXPECT_EQ(m.trn, newest);
        }
    }
    Transaction_State_Reset();
}
