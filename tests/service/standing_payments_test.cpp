// Approved payments that stand after their POS was lost, through whole passes
// over a loopback POS connection and a terminal on a pseudo-terminal or a
// CLIENT terminal's loopback connection: the automatic reversal goes out on
// a CLIENT terminal's connection too, a declined reversal names in the error
// file the transaction that stays charged, a confirmed abort while nothing
// runs leaves the stored answer as it was, and a stop or the automatic
// restart with a terminal transaction open names it in the error file.
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <thread>

#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "link/frame.h"
#include "opi/opi_message.h"
#include "opi/opi_parser.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "service/main_loop_test_seam.h"
#include "service/service_host.h"
#include "shell/settings.h"
#include "tests/channels/net_peer.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/service_fixture.h"
#include "tests/support/terminal_line.h"

namespace {

std::string Request_Of(const char* root, const char* type, const char* id, const char* amount) {
    std::string amount_xml = amount ? std::string("<TotalAmount>") + amount + "</TotalAmount>" : "";
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><") + root + " RequestType=\"" + type +
           "\" WorkstationID=\"W1\" RequestID=\"" + id + "\">" + amount_xml + "</" + root + ">";
}

const std::string Payment = Request_Of("CardServiceRequest", "CardPayment", "77", "7.00");
const std::string Approved = "\x1bXP\x1br0\x1b" "A700\x1bs001001\x1bN1001\x1bt261216093823";

// The terminal on a pseudo-terminal (a serial port) or, with client set, a
// CLIENT terminal: a loopback listener the program connects to.
class Standing_Payments : public Service_Test {
protected:
    void Start(bool client) {
        if (client) {
            listen_fd = net_peer::Listen(&client_port);
            ASSERT_GE(listen_fd, 0);
            peers.push_back(listen_fd);
            eft_port = "CLIENT";
            Eft_Port_Kind = PORT_CLIENT;
            Eft_Is_Client = true;
            eft_ip_addr = "127.0.0.1";
            eft_ip_port = client_port;
        } else {
            Serial_Terminal();
        }
        pos = Role(&Pos_Main);
        ASSERT_EQ(Opi_Parser_Init(Opi_Message), 0);
        Pass();
        timeout_trn_req = 60;
        payment_reversal = Is_Legacy ? 1 : 2;
    }
    // The CLIENT terminal takes the connection the program made.
    void Client_Accept() {
        if (listen_fd < 0 || term_fd >= 0) return;
        term_fd = net_peer::Accept(listen_fd);
        ASSERT_GE(term_fd, 0);
        peers.push_back(term_fd);
    }
    void Terminal_Send(const std::string& bytes) {
        if (listen_fd < 0) {
            pty.Send(bytes);
            return;
        }
        ASSERT_TRUE(net_peer::Send(term_fd, bytes));
    }
    std::string Terminal_Receive(int ms) {
        if (listen_fd < 0) return pty.Receive(ms);
        Client_Accept();
        return term_fd < 0 ? std::string() : net_peer::Recv(term_fd, ms);
    }
    // A pass that sends a frame the program waits to see acknowledged: the
    // terminal acknowledges it once it has come. What the terminal got.
    std::string Pass_Acked() {
        timeout_resp = 5000;
        return Acked_During(pty, [&] { Pass(); });
    }
    // Payment 77 goes to the terminal, which acknowledges it.
    void Payment_Sent() {
        ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Payment)));
        Pass();
        ASSERT_EQ(Count_In(Terminal_Receive(500), "\x1bXP"), 1u) << Log();
        Terminal_Send(Ack_Frame_Bytes);
        Pass();
    }
    // The POS goes; the passes notice it.
    void Lose_Pos() {
        shutdown(pos, SHUT_RDWR);
        for (int i = 0; i < 20 && Pos_Main != 0; ++i) Pass();
        ASSERT_EQ(Pos_Main, 0);
    }
    // The POS's next answer, passes run until it comes.
    std::string Answer_After_Passes() {
        std::string got;
        for (int i = 0; i < 10 && got.empty(); ++i) {
            Pass();
            got = net_peer::Recv(pos, 50);
        }
        return got;
    }
    std::string Error_File() { return Read_File(dir.File("ZANTHER.ERR")); }
    void SetUp() override {
        Service_Test::SetUp();
        Plat_Set_Module_Dir(dir.Path().c_str());
    }
    void TearDown() override {
        Plat_Set_Module_Dir(nullptr);
        Service_Test::TearDown();
    }

    Temp_Dir dir;
    int pos = -1;
    int listen_fd = -1;
    int term_fd = -1;
    uint16_t client_port = 0;
};

// The POS is lost and payment 77 approved: the automatic reversal goes out on
// the terminal's link, a CLIENT terminal's connection kept for it and closed
// after the reversal's result. A declined reversal, or one the terminal
// refuses with a CAN after its ACK, leaves the payment charged: the error
// file names it at once, as it was when the reversal went out, and the
// terminal is free for the next transaction.
struct Reversal_Case {
    const char* what;
    bool client;
    const char* rc;       // of the reversal's result; nullptr: the terminal sends CAN
    const char* err;      // the error file's line; nullptr: none
};

class Automatic_Reversal : public Standing_Payments, public ::testing::WithParamInterface<Reversal_Case> {};

TEST_P(Automatic_Reversal, GoesOutAndAFailureNamesThePayment) {
    const Reversal_Case& c = GetParam();
    Start(c.client);
    abort_reversal = true;
    Payment_Sent();
    Lose_Pos();
    // The approved result, and the ACK the reversal will find waiting.
    Terminal_Send(Frame_Bytes_Of(DRAVIK_TRN_RES, Approved) + Ack_Frame_Bytes);
    Pass();
    ASSERT_EQ(Count_In(Terminal_Receive(500), "\x1bXX\x1b" "A700\x1bN1001"), 1u) << Log();
    ASSERT_TRUE(Reversal_Sent);
    const std::string answer = c.rc ? Frame_Bytes_Of(DRAVIK_TRN_RES, std::string("\x1bXX\x1br") + c.rc)
                                    : Frame_Bytes_Of(DRAVIK_CAN, "");
    Terminal_Send(answer);
    Pass();
    EXPECT_FALSE(Reversal_Sent);
    EXPECT_FALSE(Terminal_Trn_Open) << Log();
    EXPECT_EQ(Count_In(Terminal_Receive(300), Ack_Frame_Bytes), 1u) << "the reversal's result was not acknowledged";
    if (c.client) {
        EXPECT_TRUE(Closed_Far(term_fd)) << "the CLIENT terminal's connection was kept after the reversal";
        EXPECT_EQ(Eft_Link, 0);
    }
    const std::string err = Error_File();
    EXPECT_EQ(Count_In(err, "Automatic reversal not sent"), 0u) << err;
    EXPECT_EQ(Count_In(err, "The reversal of the last transaction failed"), c.err ? 1u : 0u) << err;
    if (c.err) {
        EXPECT_EQ(Count_In(err, c.err), 1u) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Automatic_Reversal,
    ::testing::Values(
        Reversal_Case{"ClientApproved", true, "0", nullptr},
        Reversal_Case{"ClientDeclined", true, "11",
                      "The reversal of the last transaction failed (rc 11): the transaction stands (CardPayment, "
                      "amount 7.00, STAN 001001, number 1001, time 2026-12-16T09:38:23)"},
        Reversal_Case{"SerialDeclined", false, "11",
                      "The reversal of the last transaction failed (rc 11): the transaction stands (CardPayment, "
                      "amount 7.00, STAN 001001, number 1001, time 2026-12-16T09:38:23)"},
        Reversal_Case{"SerialRefused", false, nullptr,
                      "The reversal of the last transaction failed (refused by the terminal): the transaction "
                      "stands (CardPayment, amount 7.00, STAN 001001, number 1001, time 2026-12-16T09:38:23)"}),
    [](const ::testing::TestParamInfo<Reversal_Case>& row) { return std::string(row.param.what); });

// The POS is lost, payment 77 approved and written to the error file. The
// POS comes back and aborts while nothing runs; the terminal confirms. The
// stored answer is still 77's: a repeat reports it as charged.
TEST_F(Standing_Payments, AnAbortWhileNothingRunsLeavesTheLastAnswer) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program changes no stored answer on an abort";
    Start(false);
    abort_reversal = false;
    opi_res_close = 0;
    repeat_last_msg = 1;
    Payment_Sent();
    Lose_Pos();
    Terminal_Send(Frame_Bytes_Of(DRAVIK_TRN_RES, Approved));
    Pass();
    ASSERT_EQ(Count_In(Error_File(), "amount 7.00, STAN 001001"), 1u) << Error_File();
    pty.Receive(100);

    pos = Role(&Pos_Main);
    ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Request_Of("CardServiceRequest", "AbortRequest", "78", nullptr))));
    ASSERT_EQ(Count_In(Pass_Acked(), "\x1bXsa"), 1u) << Log();
    pty.Send(Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXsa\x1br0"));
    const std::string abort = Answer_After_Passes();
    EXPECT_EQ(Attr_Of(abort, "RequestID"), "78") << abort;
    EXPECT_EQ(Attr_Of(abort, "OverallResult"), "Aborted") << abort;

    ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Request_Of("CardServiceRequest", "RepeatLastMessage", "79",
                                                             nullptr))));
    const std::string repeat = Answer_After_Passes();
    EXPECT_EQ(Attr_Of(repeat, "RequestID"), "79") << repeat;
    EXPECT_EQ(Attr_Of(repeat, "PaymentAmount"), "7.00") << repeat;
    const size_t original = repeat.find("<OriginalHeader RequestType=\"CardPayment\"");
    ASSERT_NE(original, std::string::npos) << repeat;
    EXPECT_EQ(Attr_Of(repeat.substr(original, repeat.find('>', original) - original), "OverallResult"), "Success")
        << repeat;
}

// The service stops, or the program restarts itself once its POS is gone: a
// terminal transaction still open gets no result now, and the POS no answer,
// yet the card may be charged. The error file names it; a reversal still
// awaited names the payment it was to reverse; with nothing open nothing is
// written.
// A time "YYYY-MM-DDThh:mm:ss" and ")" at the place in the text.
bool Iso_Time_Then(const std::string& text, size_t at) {
    const std::string form = "dddd-dd-ddTdd:dd:dd)";
    if (text.size() < at + form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i) {
        const char c = text[at + i];
        if (form[i] == 'd' ? (c < '0' || c > '9') : c != form[i]) return false;
    }
    return true;
}

enum Open_At_Stop { PAYMENT_OPEN, REVERSAL_OPEN, NOTHING_OPEN, PRE_REQUEST_OPEN };
struct Stop_Case {
    const char* what;
    Open_At_Stop open;
    bool restart;     // the automatic restart (it waits for the POS to go), else the service's stop
    const char* err;  // nullptr: no line
};

class Stop_With_Open_Transaction : public Standing_Payments, public ::testing::WithParamInterface<Stop_Case> {};

TEST_P(Stop_With_Open_Transaction, NamesItInTheErrorFile) {
    const Stop_Case& c = GetParam();
    if (Is_Legacy && !c.restart) GTEST_SKIP() << "the legacy console has no stop";
    Start(false);
    abort_reversal = true;
    if (c.open == PRE_REQUEST_OPEN) {
        // The payment waits behind its pre-request, which the terminal
        // acknowledges and never answers.
        pre_trn_req = 2;
        ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Payment)));
        ASSERT_EQ(Count_In(Pass_Acked(), "\x1bXsL"), 1u) << Log();
        ASSERT_TRUE(Terminal_Trn_Open);
    } else {
        Payment_Sent();
    }
    if (c.restart) {
        Lose_Pos();
    } else if (c.open == REVERSAL_OPEN) {
        Lose_Pos();
        pty.Send(Frame_Bytes_Of(DRAVIK_TRN_RES, Approved) + Ack_Frame_Bytes);
        Pass();
        ASSERT_TRUE(Reversal_Sent) << Log();
    } else if (c.open == NOTHING_OPEN) {
        pty.Send(Frame_Bytes_Of(DRAVIK_TRN_RES, Approved));
        Pass();
        ASSERT_EQ(Attr_Of(net_peer::Recv(pos, 300), "OverallResult"), "Success");
    }
    if (c.restart) {
        static int exits = 0;
        exits = 0;
        Main_Loop_Hooks.spawn_self = [](const char*) { return 0; };
        Main_Loop_Hooks.exit_now = [](int) { ++exits; };
        Main_Loop_State().restart_request = true;
        Pass();
        EXPECT_EQ(exits, 1);
    } else {
        const int64_t slept = clock.Slept_Ms();
        Service_Stop();
        EXPECT_EQ(clock.Slept_Ms(), slept) << "the stop waited";
    }
    const std::string err = Error_File();
    EXPECT_EQ(Count_In(err, "\r\n") - Count_In(err, "ERROR OPEN LOG FILE"), c.err ? 1u : 0u) << err;
    if (c.err) {
        const size_t at = err.find(c.err);
        ASSERT_NE(at, std::string::npos) << err;
        if (c.open == PAYMENT_OPEN || c.open == PRE_REQUEST_OPEN) {
            EXPECT_TRUE(Iso_Time_Then(err, at + strlen(c.err))) << err;
        }
        if (c.open == PRE_REQUEST_OPEN) {
            EXPECT_EQ(Count_In(err, "may stand"), 0u) << err;
            EXPECT_EQ(Count_In(Terminal_Receive(50), "\x1bXP"), 0u);
        }
    }
    EXPECT_FALSE(Terminal_Trn_Open);
    EXPECT_EQ(Eft_Link, 0);
    EXPECT_EQ(Pos_Main, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Stop_With_Open_Transaction,
    ::testing::Values(
        Stop_Case{"PaymentOpen", PAYMENT_OPEN, false,
                  "Terminal transaction stopped before its result, it may stand (CardPayment, RequestID 77, "
                  "amount 7.00, time "},
        Stop_Case{"ReversalOpen", REVERSAL_OPEN, false,
                  "No result of the reversal of the last transaction (STOPPED BEFORE ITS RESULT): check the "
                  "transaction (amount 7.00, number 1001, STAN 001001)"},
        Stop_Case{"NothingOpen", NOTHING_OPEN, false, nullptr},
        Stop_Case{"PreRequestOpen", PRE_REQUEST_OPEN, false,
                  "Pre-request GetLastTransaction stopped before its answer: the CardPayment was not sent to the "
                  "terminal, nothing was charged (RequestID 77, time "},
        Stop_Case{"LostPosPaymentOpenAtTheAutomaticRestart", PAYMENT_OPEN, true,
                  "Terminal transaction stopped before its result, it may stand (CardPayment, RequestID 77, "
                  "amount 7.00, time "}),
    [](const ::testing::TestParamInfo<Stop_Case>& row) { return std::string(row.param.what); });

}  // namespace
