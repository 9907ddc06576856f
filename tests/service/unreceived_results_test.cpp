// Results that no POS receives, and the answers to pre-requests, through
// whole passes over a loopback POS connection and a terminal on a
// pseudo-terminal or loopback: the answer to a pre-request whose request was
// given up or whose POS was lost starts no payment, a reversal after a
// pre-request reverses the transaction the terminal reported, an approved
// payment that no POS received and that is not reversed leaves one line in
// the error file, and so does a reversal whose result never comes.
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <string>
#include <thread>

#include "engine/stop_record.h"
#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "link/frame.h"
#include "opi/opi_message.h"
#include "opi/opi_parser.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "tests/channels/net_peer.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/service_fixture.h"
#include "tests/support/terminal_line.h"

namespace {

const std::string Payment =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CardServiceRequest RequestType=\"CardPayment\" "
    "WorkstationID=\"W1\" RequestID=\"5\"><TotalAmount>7.00</TotalAmount></CardServiceRequest>";

class Unreceived_Results : public Service_Test {
protected:
    void Start() {
        Serial_Terminal();
        pos = Role(&Pos_Main);
        ASSERT_EQ(Opi_Parser_Init(Opi_Message), 0);
        Pass();
    }
    // A pass that sends the request on: the terminal acknowledges the frame
    // once it has come, as a terminal does. What the terminal got.
    std::string Pass_Acked() {
        timeout_resp = 5000;
        return Acked_During(pty, [&] { Pass(); });
    }
    // The payment goes to the terminal, which acknowledges it.
    void Payment_Acked() {
        ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Payment)));
        Pass();
        ASSERT_EQ(Count_In(pty.Receive(300), "\x1bXP"), 1u);
        pty.Send(Ack_Frame_Bytes);
        Pass();
    }
    // The POS goes; the passes notice it.
    void Lose_Pos() {
        shutdown(pos, SHUT_RDWR);
        for (int i = 0; i < 20 && Pos_Main != 0; ++i) Pass();
        ASSERT_EQ(Pos_Main, 0);
    }
    int pos = -1;
};

// The pre-request's answer comes after the transaction was given up (the POS
// has its "Failure") or after the POS was lost: no payment goes to the
// terminal, whatever abort_reversal says, and the log says why.
struct Late_Pre_Answer {
    const char* what;
    bool given_up;  // else the POS is lost
    bool reversal;  // abort_reversal
    const char* why;
};

class Late_Pre_Request_Answer : public Unreceived_Results, public ::testing::WithParamInterface<Late_Pre_Answer> {};

TEST_P(Late_Pre_Request_Answer, StartsNoPayment) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program sends no pre-requests";
    const Late_Pre_Answer& c = GetParam();
    Start();
    pre_trn_req = 2;
    timeout_trn_req = 2;
    abort_message = false;
    abort_reversal = c.reversal;
    ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Payment)));
    ASSERT_EQ(Count_In(Pass_Acked(), "\x1bXsL"), 1u);
    ASSERT_TRUE(Pre_Request_Pending);
    if (c.given_up) {
        clock.Advance_Ms(3000);
        Pass();
        const std::string answer = net_peer::Recv(pos, 300);
        EXPECT_EQ(Attr_Of(answer, "OverallResult"), "Failure") << answer;
        EXPECT_EQ(Attr_Of(answer, "ResponseCode"), "-1") << answer;
    } else {
        Lose_Pos();
    }
    pty.Send(Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXsL\x1br0\x1b" "A500\x1bN0999"));
    Pass();
    EXPECT_EQ(pty.Receive(300), Ack_Frame_Bytes) << "a payment went to the terminal";
    if (c.given_up) {
        EXPECT_EQ(net_peer::Recv(pos, 100), "");
    }
    EXPECT_EQ(Count_In(Log(), "CardPayment NOT SENT AFTER THE PRE-REQUEST, " + std::string(c.why)), 1u) << Log();
    EXPECT_FALSE(Pre_Request_Pending);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Late_Pre_Request_Answer,
    ::testing::Values(Late_Pre_Answer{"GivenUp", true, true, "THE REQUEST WAS ANSWERED ALREADY"},
                      Late_Pre_Answer{"PosLost", false, false, "THE REQUEST'S CONNECTION WAS LOST"},
                      Late_Pre_Answer{"PosLostWithReversal", false, true, "THE REQUEST'S CONNECTION WAS LOST"}),
    [](const ::testing::TestParamInfo<Late_Pre_Answer>& row) { return std::string(row.param.what); });

// An approved payment whose POS was lost: unless its reversal went out, the
// error file gets exactly one line naming its amount, STAN and time, in both
// programs; a payment the POS received, or one reversed, gets none.
struct Lost_Payment {
    const char* what;
    bool lost;       // the POS goes before the result
    bool reconnect;  // a new POS connection is open when it comes
    bool reversal;   // abort_reversal
    bool acked;      // the terminal acknowledges the reversal
    size_t lines;    // in the error file
    const char* why;
};

class Lost_Payment_Record : public Unreceived_Results, public ::testing::WithParamInterface<Lost_Payment> {};

TEST_P(Lost_Payment_Record, OneErrorLineUnlessReceivedOrReversed) {
    const Lost_Payment& c = GetParam();
    Temp_Dir dir;
    Plat_Set_Module_Dir(dir.Path().c_str());
    Start();
    timeout_trn_req = 60;
    abort_reversal = c.reversal;
    payment_reversal = Is_Legacy ? 1 : 2;
    Payment_Acked();
    if (c.lost) Lose_Pos();
    if (c.reconnect) pos = Role(&Pos_Main);
    pty.Send(Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXP\x1br0\x1b" "A700\x1bs001001\x1bN1001\x1bt261216093823"));
    if (c.acked) {
        Pass_Acked();
    } else {
        Pass();
    }
    const std::string err = Read_File(dir.File("ZANTHER.ERR"));
    // The log of these tests cannot be opened, which the error file notes too.
    EXPECT_EQ(Count_In(err, "\r\n") - Count_In(err, "ERROR OPEN LOG FILE"), c.lines) << err;
    if (c.lines > 0) {
        EXPECT_EQ(Count_In(err, c.why), 1u) << err;
        EXPECT_EQ(Count_In(err, "amount 7.00, STAN 001001, time 2026-12-16T09:38:23"), 1u) << err;
    }
    Plat_Set_Module_Dir(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Lost_Payment_Record,
    ::testing::Values(
        Lost_Payment{"PosClosed", true, false, false, false, 1, "not received by any POS and not reversed"},
        Lost_Payment{"PosReplaced", true, true, false, false, 1, "not received by any POS and not reversed"},
        Lost_Payment{"ReversalNotSent", true, false, true, false, 1, "Automatic reversal not sent"},
        Lost_Payment{"Reversed", true, false, true, true, 0, ""},
        Lost_Payment{"Received", false, false, false, false, 0, ""}),
    [](const ::testing::TestParamInfo<Lost_Payment>& row) { return std::string(row.param.what); });

// The program folder is on a full disk, standard error on another (as the
// journal is): the error file cannot take the record of an approved payment
// no POS received, nor of a payment open when the program stops. Each goes
// whole to standard error, and the log does not say it is in the file.
long No_Room_Write(int, const void*, size_t) {
    errno = ENOSPC;
    return -1;
}

TEST_F(Unreceived_Results, OnAFullDiskTheRecordsOfPaymentsGoToStandardError) {
    Temp_Dir dir;
    Plat_Set_Module_Dir(dir.Path().c_str());
    char* alert_buf = nullptr;
    size_t alert_size = 0;
    FILE* alerts = open_memstream(&alert_buf, &alert_size);
    Log_Alert_Stream = alerts;
    const Plat_Write_Fn saved_write = Plat_Append_Write;
    Plat_Append_Write = No_Room_Write;
    Start();
    timeout_trn_req = 60;
    abort_reversal = false;
    Payment_Acked();
    Lose_Pos();
    pty.Send(Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXP\x1br0\x1b" "A700\x1bs001001\x1bN1001\x1bt261216093823"));
    Pass();
    // The next payment is open when the program stops.
    pos = Role(&Pos_Main);
    Pass();
    Payment_Acked();
    Open_Transaction_Stopped();
    Plat_Append_Write = saved_write;
    fflush(alerts);
    const std::string told(alert_buf, alert_size);
    Log_Alert_Stream = stderr;
    fclose(alerts);
    free(alert_buf);
    Plat_Set_Module_Dir(nullptr);
    EXPECT_EQ(Read_File(dir.File("ZANTHER.ERR")), "");
    EXPECT_EQ(Count_In(told, " - Result approved, not received by any POS and not reversed (CardPayment, amount "
                             "7.00, STAN 001001, time 2026-12-16T09:38:23)\n"),
              1u)
        << told;
    EXPECT_EQ(Count_In(told, " - Terminal transaction stopped before its result, it may stand (CardPayment, "
                             "RequestID 5, amount 7.00, time "),
              1u)
        << told;
    const std::string written = Log();
    EXPECT_EQ(Count_In(written, "IN THE ERROR FILE"), 0u) << written;
    EXPECT_EQ(Count_In(written, "APPROVED RESULT NOT RECEIVED BY ANY POS: AMOUNT 7.00, STAN 001001, ON STANDARD ERROR"),
              1u)
        << written;
    EXPECT_EQ(Count_In(written, "STOPPED IN AN OPEN TRANSACTION: CardPayment, REQUESTID 5, AMOUNT 7.00, ON STANDARD "
                            "ERROR"),
              1u)
        << written;
}

// The automatic reversal of a lost POS's approved payment is acknowledged,
// and then its result does not come: the terminal is lost, or the reversal's
// time-out expires. The error file names the transaction to check, once; a
// reversal whose result comes leaves no such line.
struct Missing_Reversal {
    const char* what;
    bool lan;          // a LAN terminal, else a serial one
    int outcome;       // what happens after the reversal went out
    const char* why;   // in the line; nullptr: no line
};
enum { TERMINAL_LOST, TIME_PASSES, RESULT_COMES };

class Missing_Reversal_Result : public Unreceived_Results,
                                public ::testing::WithParamInterface<Missing_Reversal> {
protected:
    void Terminal_Send(const std::string& bytes) {
        if (lan_fd >= 0) {
            ASSERT_TRUE(net_peer::Send(lan_fd, bytes));
        } else {
            pty.Send(bytes);
        }
    }
    std::string Terminal_Receive(int ms) { return lan_fd >= 0 ? net_peer::Recv(lan_fd, ms) : pty.Receive(ms); }
    int lan_fd = -1;
};

TEST_P(Missing_Reversal_Result, NamesTheTransactionToCheck) {
    const Missing_Reversal& c = GetParam();
    Temp_Dir dir;
    Plat_Set_Module_Dir(dir.Path().c_str());
    if (c.lan) {
        Eft_Port_Kind = PORT_LAN;
        lan_fd = Connect(Listener(&Eft_Listen));
        Pass();
        ASSERT_NE(Eft_Link, 0);
    } else {
        Serial_Terminal();
    }
    pos = Role(&Pos_Main);
    ASSERT_EQ(Opi_Parser_Init(Opi_Message), 0);
    Pass();
    timeout_trn_req = 5;
    abort_reversal = true;
    payment_reversal = Is_Legacy ? 1 : 2;
    ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Payment)));
    Pass();
    ASSERT_EQ(Count_In(Terminal_Receive(300), "\x1bXP"), 1u);
    Terminal_Send(Ack_Frame_Bytes);
    Pass();
    Lose_Pos();
    // The approved result, and the ACK the reversal will find waiting.
    Terminal_Send(Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXP\x1br0\x1b" "A700\x1bs001001\x1bN1001") + Ack_Frame_Bytes);
    Pass();
    ASSERT_EQ(Count_In(Terminal_Receive(300), "\x1bXX\x1b" "A700\x1bN1001"), 1u) << Log();
    ASSERT_TRUE(Reversal_Sent);
    if (c.outcome == TERMINAL_LOST) {
        shutdown(lan_fd, SHUT_RDWR);
        for (int i = 0; i < 10 && Reversal_Sent; ++i) Pass();
    } else if (c.outcome == RESULT_COMES) {
        Terminal_Send(Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXX\x1br0"));
        Pass();
    }
    clock.Advance_Ms(6000);
    Pass();
    Pass();
    const std::string err = Read_File(dir.File("ZANTHER.ERR"));
    const std::string line = std::string("No result of the reversal of the last transaction (") + (c.why ? c.why : "");
    EXPECT_EQ(Count_In(err, "No result of the reversal"), c.why ? 1u : 0u) << err;
    if (c.why) {
        EXPECT_EQ(Count_In(err, line + "): check the transaction (amount 7.00, number 1001, STAN 001001)"), 1u)
            << err;
    }
    EXPECT_FALSE(Reversal_Sent);
    Plat_Set_Module_Dir(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Missing_Reversal_Result,
    ::testing::Values(Missing_Reversal{"TerminalLost", true, TERMINAL_LOST, "TERMINAL IS DISCONNECTED"},
                      Missing_Reversal{"TimedOut", false, TIME_PASSES, "TIMEOUT"},
                      Missing_Reversal{"ResultCame", false, RESULT_COMES, nullptr}),
    [](const ::testing::TestParamInfo<Missing_Reversal>& row) { return std::string(row.param.what); });

// A PaymentReversal without STAN or amount after an approved payment: the
// pre-request's answer reports the terminal's last transaction, and that one
// is reversed with its amount, never the one the earlier payment's STAN names.
TEST_F(Unreceived_Results, AReversalAfterAPreRequestReversesTheTransactionChecked) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program sends no pre-requests";
    Start();
    timeout_trn_req = 60;
    opi_res_close = 0;
    payment_reversal = 1;
    ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Payment)));
    Pass();
    ASSERT_EQ(Count_In(pty.Receive(300), "\x1bXP"), 1u);
    pty.Send(Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXP\x1br0\x1b" "A700\x1bs001001\x1bN001001"));
    Pass();
    ASSERT_EQ(Attr_Of(net_peer::Recv(pos, 300), "OverallResult"), "Success");
    pty.Receive(100);

    pre_trn_req = 2;
    ASSERT_TRUE(net_peer::Send(
        pos, Opi_Frame_Of("<?xml version=\"1.0\" encoding=\"UTF-8\"?><CardServiceRequest "
                          "RequestType=\"PaymentReversal\" WorkstationID=\"W1\" RequestID=\"6\"/>")));
    ASSERT_EQ(Count_In(Pass_Acked(), "\x1bXsL"), 1u);
    pty.Send(Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXsL\x1br0\x1b" "F\x1cXP\x1b" "A500\x1bN0999"));
    Pass();
    const std::string sent = pty.Receive(300);
    EXPECT_EQ(Count_In(sent, "\x1bXX\x1b" "cW1\x1bj6\x1bN0999\x1b" "A500"), 1u) << Log();
    EXPECT_EQ(Count_In(sent, "001001"), 0u);
}

}  // namespace
