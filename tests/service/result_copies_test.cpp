// Results the terminal sends again, and a request the POS sends again,
// through whole passes over a loopback POS connection and a serial terminal
// on a pseudo-terminal: a copy of an answered result answers no other
// request and undoes no charge, whatever its text and whatever runs now; a
// retry under the same RequestID is answered with its own result, and the
// first attempt's late one goes to the error file.
#include <cstdio>
#include <string>

#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "link/frame.h"
#include "opi/opi_message.h"
#include "opi/opi_parser.h"
#include "platform/paths.h"
#include "shell/settings.h"
#include "tests/channels/net_peer.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/service_fixture.h"
#include "tests/support/terminal_line.h"

namespace {

std::string Payment_Xml(const std::string& id, const char* amount) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CardServiceRequest RequestType=\"CardPayment\" "
           "WorkstationID=\"W1\" RequestID=\"" +
           id + "\"><TotalAmount>" + amount + "</TotalAmount></CardServiceRequest>";
}

std::string Result_Frame(const std::string& fields) { return Frame_Bytes_Of(DRAVIK_TRN_RES, fields); }

class Result_Copies : public Service_Test {
protected:
    void Start() {
        Serial_Terminal();
        pos = Role(&Pos_Main);
        ASSERT_EQ(Opi_Parser_Init(Opi_Message), 0);
        Pass();
        Plat_Set_Module_Dir(dir.Path().c_str());
    }
    void TearDown() override {
        Plat_Set_Module_Dir(nullptr);
        Service_Test::TearDown();
    }
    // The POS sends a payment; the terminal gets its TRN_REQ (and ACKs it
    // when asked). The number of payment frames it got.
    size_t Pay(const std::string& id, const char* amount, bool ack = true) {
        EXPECT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Payment_Xml(id, amount))));
        Pass();
        const size_t sent = Count_In(pty.Receive(300), "\x1bXP");
        if (ack) {
            pty.Send(Ack_Frame_Bytes);
            Pass();
        }
        return sent;
    }
    // The terminal sends a result; what the POS got of it, and what the
    // terminal got besides the result's ACK (a reversal).
    std::string Result(const std::string& fields, std::string* to_terminal = nullptr) {
        pty.Send(Result_Frame(fields));
        Pass();
        const std::string got = pty.Receive(100);
        if (to_terminal) *to_terminal = got;
        return net_peer::Recv(pos, 300);
    }
    // The lines of the error file (less the note that the test's log cannot
    // be opened).
    std::string Error_Lines() {
        std::string err = Read_File(dir.File("ZANTHER.ERR"));
        std::string out;
        size_t at = 0;
        while (at < err.size()) {
            size_t end = err.find('\n', at);
            if (end == std::string::npos) end = err.size();
            const std::string line = err.substr(at, end - at);
            if (line.find("ERROR OPEN LOG FILE") == std::string::npos) out += line + "\n";
            at = end + 1;
        }
        return out;
    }
    Temp_Dir dir;
    int pos = -1;
};

// Payment A is approved and answered; payment B of the same amount is sent
// and acknowledged; the terminal sends A's result again, byte for byte, and
// field j cannot tell A from B (none echoed, or both cut to the same eight
// characters). The copy is A's: only logged, B is not answered with it and
// no reversal goes out; B's own result is B's answer.
TEST_F(Result_Copies, AnExactCopyOfAnAnsweredResultIsNotTheNextPaymentsResult) {
    struct Case {
        const char* what;
        const char* a;
        const char* b;
        const char* j;  // echoed in the results
    };
    const Case cases[] = {
        {"no j echoed", "77", "78", ""},
        {"the same cut j", "2026121801", "2026121802", "\x1bj20261218"},
    };
    Start();
    timeout_trn_req = 60;
    abort_reversal = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string a_result = std::string("\x1bXP\x1br0\x1b" "A1250\x1bs000123\x1bN004711") + c.j;
        ASSERT_EQ(Pay(c.a, "12.50"), 1u);
        std::string answer = Result(a_result);
        EXPECT_EQ(Count_In(answer, "OverallResult=\"Success\""), 1u) << answer << Log();
        EXPECT_EQ(Count_In(answer, std::string("RequestID=\"") + c.a + "\""), 1u) << answer;
        ASSERT_EQ(Pay(c.b, "12.50"), 1u);
        std::string to_terminal;
        EXPECT_EQ(Result(a_result, &to_terminal), "") << Log();
        EXPECT_EQ(Count_In(to_terminal, "\x1bXX"), 0u) << "a reversal went out";
        answer = Result(std::string("\x1bXP\x1br0\x1b" "A1250\x1bs000124\x1bN004712") + c.j, &to_terminal);
        EXPECT_EQ(Count_In(answer, "OverallResult=\"Success\""), 1u) << answer << Log();
        EXPECT_EQ(Count_In(answer, std::string("RequestID=\"") + c.b + "\""), 1u) << answer;
        EXPECT_EQ(Count_In(answer, "000124"), 1u) << answer;
        EXPECT_EQ(Count_In(to_terminal, "\x1bXX"), 0u) << "a reversal went out";
    }
    EXPECT_EQ(Count_In(Log(), "REPEATED THE ANSWER, STAN=000123"), 2u) << Log();
    EXPECT_EQ(Error_Lines(), "");
}

// The terminal sends an answered approval again with the same STAN and
// number but another text for the same values (r "00" for "0", A "01250"
// for "1250"): a copy, only logged; nothing is reversed, nothing answered,
// nothing written to the error file.
TEST_F(Result_Copies, ACopyInAnotherTextIsNeitherReversedNorAnswered) {
    struct Case {
        const char* what;
        const char* id;
        const char* copy;
    };
    const Case cases[] = {
        {"r 00", "77", "\x1bXP\x1br00\x1b" "A1250\x1bs000123\x1bN004711\x1bj77"},
        {"A 01250", "78", "\x1bXP\x1br0\x1b" "A01250\x1bs000123\x1bN004711\x1bj78"},
    };
    Start();
    timeout_trn_req = 60;
    abort_reversal = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Pay(c.id, "12.50"), 1u);
        const std::string answer =
            Result(std::string("\x1bXP\x1br0\x1b" "A1250\x1bs000123\x1bN004711\x1bj") + c.id);
        EXPECT_EQ(Count_In(answer, "OverallResult=\"Success\""), 1u) << answer << Log();
        std::string to_terminal;
        EXPECT_EQ(Result(c.copy, &to_terminal), "") << Log();
        EXPECT_EQ(Count_In(to_terminal, "\x1bXX"), 0u) << "a reversal went out";
    }
    EXPECT_EQ(Count_In(Log(), "SECOND, DIFFERENT RESULT"), 0u) << Log();
    EXPECT_EQ(Count_In(Log(), "REPEATED THE ANSWER, STAN=000123"), 2u) << Log();
    EXPECT_EQ(Error_Lines(), "");
}

// Payment 77 gets no ACK and is given up (the POS has its "Failure"); the
// POS sends 77 again for another amount on the same connection, and the
// terminal takes it. The first attempt's late result comes, then the
// retry's own approval: the retry is answered once with its own result, and
// the first attempt's approval, which nobody received, goes to the error
// file.
TEST_F(Result_Copies, ARetryUnderTheSameRequestIdIsAnsweredWithItsOwnResult) {
    struct Case {
        const char* what;
        const char* late;
        size_t error_lines;
        std::string stan, number;  // of the retry's approval
    };
    const Case cases[] = {
        {"the first attempt approved", "\x1bXP\x1br0\x1b" "A1250\x1bs000123\x1bN004711\x1bj77", 1, "000124", "4712"},
        {"the first attempt declined", "\x1bXP\x1br11\x1b" "A1250\x1bs000000\x1bj77", 0, "000125", "4713"},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        timeout_trn_req = 2;
        ASSERT_EQ(Pay("77", "12.50", false), 1u);
        clock.Advance_Ms(3000);
        Pass();  // the TRN_REQ is given up
        std::string answer = net_peer::Recv(pos, 300);
        EXPECT_EQ(Count_In(answer, "OverallResult=\"Failure\""), 1u) << answer << Log();
        timeout_trn_req = 60;
        ASSERT_EQ(Pay("77", "12.00"), 1u);
        EXPECT_EQ(Result(c.late), "") << Log();
        answer = Result("\x1bXP\x1br0\x1b" "A1200\x1bs" + c.stan + "\x1bN" + c.number + "\x1bj77");
        EXPECT_EQ(Count_In(answer, "OverallResult=\"Success\""), 1u) << answer << Log();
        EXPECT_EQ(Count_In(answer, "RequestID=\"77\""), 1u) << answer;
        EXPECT_EQ(Count_In(answer, c.stan), 1u) << answer;
        const std::string err = Error_Lines();
        EXPECT_EQ(Count_In(err, "\n"), c.error_lines) << err;
        EXPECT_EQ(Count_In(err, c.stan), 0u) << err;
        if (c.error_lines > 0) {
            EXPECT_EQ(Count_In(err, "STAN 000123"), 1u) << err;
        }
        if (!err.empty()) {
            EXPECT_TRUE(std::remove(dir.File("ZANTHER.ERR").c_str()) == 0);
        }
    }
}

}  // namespace
