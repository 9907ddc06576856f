// Whole passes of the main loop over real loopback sockets and
// pseudo-terminals: keep-alive, reconnects, the abort, the restart windows,
// the COM reopen, GetAppInfo and the POS reads.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "channels/serial_port.h"
#include "channels/tcp.h"
#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "link/exchange.h"
#include "link/frame.h"
#include "opi/answer_state.h"
#include "opi/opi_message.h"
#include "opi/opi_parser.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "service/main_loop.h"
#include "service/main_loop_test_seam.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "tests/channels/net_peer.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/terminal_line.h"
#include "tests/support/service_fixture.h"

namespace {

class Main_Loop_Test : public Service_Test {
protected:
    // A serial terminal under a transaction guard (timeout_eft_t1) of 3 s
    // has acknowledged payment 5 of the POS, whose peer is *pos.
    void Guarded_Payment_Acked(int* pos) {
        Serial_Terminal();
        *pos = Role(&Pos_Main);
        ASSERT_EQ(Opi_Parser_Init(Opi_Message), 0);
        Pass();
        timeout_trn_req = 60;
        timeout_eft_t1 = 3;
        ASSERT_TRUE(net_peer::Send(*pos, Opi_Frame_Of("<?xml version=\"1.0\"?><CardServiceRequest "
                                                      "RequestType=\"CardPayment\" WorkstationID=\"W1\" "
                                                      "RequestID=\"5\"><TotalAmount>12.50</TotalAmount>"
                                                      "</CardServiceRequest>")));
        Pass();
        ASSERT_EQ(Count_In(pty.Receive(300), "\x1bXP"), 1u);
        pty.Send(Ack_Frame_Bytes);
        Pass();
    }
};

TEST_F(Main_Loop_Test, KeepAliveIsReportedOnceAndStoppedWhileThePosIsConnected) {
    keep_alive = 30;
    Role(&Eft_Link);
    Eft_Port_Kind = PORT_LAN;
    if constexpr (Is_Legacy) Timer_Start(t_KeepAlive);  // started by the link alone
    Pass();
    ASSERT_NE(t_KeepAlive, 0);  // the idle link starts it
    clock.Advance_Ms(31000);
    Pass();
    Pass();
    clock.Advance_Ms(60000);
    Pass();
    std::string line = Timeout_Line("EFT", "KEEP_ALIVE", 30);
    EXPECT_EQ(Count_In(Log(), line), 1u) << Log();
    EXPECT_TRUE(Main_Loop_State().keepalive_expired);
    // A good frame restarts the timer: the report is re-armed.
    Timer_Start(t_KeepAlive);
    Pass();
    EXPECT_FALSE(Main_Loop_State().keepalive_expired);
    if constexpr (!Is_Legacy) {
        Role(&Pos_Main);
        Pass();
        EXPECT_EQ(t_KeepAlive, 0);
        clock.Advance_Ms(100000);
        Pass();
        EXPECT_EQ(Count_In(Log(), line), 1u);
    }
}

TEST_F(Main_Loop_Test, TerminalReconnectInAnOpenTransaction) {
    uint16_t port = Listener(&Eft_Listen);
    int first = Connect(port);
    Pass();
    ASSERT_NE(Eft_Link, 0);
    int pos = Role(&Pos_Main);
    (void)pos;
    Waiting_Request.waiting = true;
    Connect(port);
    Pass();
    std::string text = Log();
    if constexpr (Is_Legacy)
        EXPECT_NE(text.find("-- EFT RESTARTED IN AN OPEN TRANSACTION"), std::string::npos) << text;
    else
        EXPECT_NE(text.find("EFT == RECONNECT IN AN OPEN TRANSACTION (" + std::to_string(Eft_Listen) + ")\n"),
                  std::string::npos)
            << text;
    EXPECT_TRUE(Closed_Far(first));
    EXPECT_NE(Eft_Link, 0);
    EXPECT_TRUE(Eft_Disconnected);
    EXPECT_TRUE(Reversal_Eft_Lost);
    // The next idle pass reports the loss and answers the open request.
    Pass();
    text = Log();
    EXPECT_NE(text.find(Is_Legacy ? "== EFT TERMINAL IS DISCONNECTED !!!" : "EFT == TERMINAL IS DISCONNECTED\n"),
              std::string::npos)
        << text;
    EXPECT_FALSE(Eft_Disconnected);
    EXPECT_TRUE(Opi_Response.OverallResult == "Failure");
    EXPECT_TRUE(Opi_Response.ResponseCode == "-100");
    EXPECT_TRUE(Reversal_Eft_Lost);  // latched for the reversal
}

TEST_F(Main_Loop_Test, ARequestAnsweredForTheLostTerminalIsNotAnsweredAgain) {
    timeout_trn_req = 2;
    uint16_t port = Listener(&Eft_Listen);
    Connect(port);
    Pass();
    int pos = Role(&Pos_Main);
    Waiting_Request.waiting = true;
    Timer_Start(t_TrnReq);
    Connect(port);
    Pass();  // the reconnect
    Pass();  // the idle pass answers -100
    EXPECT_EQ(Count_In(net_peer::Recv(pos, 300), "ResponseCode=\"-100\""), 1u);
    // The transaction wait then runs out, and the POS gets nothing more.
    clock.Advance_Ms(3000);
    Pass();
    EXPECT_NE(Log().find(Timeout_Line("EFT", "TRN_REQ", 2)), std::string::npos) << Log();
    EXPECT_EQ(net_peer::Recv(pos, 200), "");
    // Nor when no terminal message came for too long.
    MAX_TIME_NO_MESSAGE = 5;
    Timer_Start(t_NoMessage);
    clock.Advance_Ms(6000);
    Pass();
    EXPECT_EQ(net_peer::Recv(pos, 200), "");
}

// A request the main loop answered in place of the terminal's result (the
// transaction given up, no terminal message for too long) gets nothing more
// when the result comes late: the POS would take it for the answer to its
// next request. The next request is answered as usual.
TEST_F(Main_Loop_Test, ALateResultIsNotSentAfterTheMainLoopAnsweredTheRequest) {
    Serial_Terminal();
    int pos = Role(&Pos_Main);
    ASSERT_EQ(Opi_Parser_Init(Opi_Message), 0);
    Pass();
    const std::string payment =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CardServiceRequest RequestType=\"CardPayment\" "
        "WorkstationID=\"W1\" RequestID=\"5\"><TotalAmount>12.50</TotalAmount></CardServiceRequest>";
    const std::string late = Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXP\x1br0\x1b" "A1250");
    struct Case {
        const char* what;
        int trn_req;     // timeout_trn_req
        int no_message;  // MAX_TIME_NO_MESSAGE
        bool acked;      // the terminal ACKs the TRN_REQ
        int advance_ms;
    };
    const Case cases[] = {
        {"the transaction given up", 2, 0, false, 3000},
        {"no terminal message", 0, 5, true, 6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        timeout_trn_req = c.trn_req;
        MAX_TIME_NO_MESSAGE = c.no_message;
        ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(payment)));
        Pass();  // the request goes to the terminal
        EXPECT_NE(pty.Receive(300), "");
        if (c.acked) {
            pty.Send(Frame_Bytes_Of(DRAVIK_ACK, ""));
            Pass();
        }
        clock.Advance_Ms(c.advance_ms);
        Pass();  // the main loop answers the POS
        EXPECT_EQ(Count_In(net_peer::Recv(pos, 300), "OverallResult=\"Failure\""), 1u);
        pty.Send(late);
        Pass();
        EXPECT_EQ(net_peer::Recv(pos, 200), "");
        EXPECT_NE(Log().find(Tagged("POS", "--", "RESULT NOT SENT, THE REQUEST WAS ANSWERED ALREADY")),
                  std::string::npos)
            << Log();
        pty.Receive(100);  // the ACK of the result
    }
    // The next request's own result is its answer.
    timeout_trn_req = 30;
    ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(payment)));
    Pass();
    pty.Receive(300);
    pty.Send(late);
    Pass();
    EXPECT_EQ(Count_In(net_peer::Recv(pos, 300), "OverallResult=\"Success\""), 1u);
}

// The terminal's NAK of the transaction request, or its CAN, ends the request
// waiting for its answer; with none waiting (its answer given already) the
// POS gets nothing.
// The payment's own first result may carry the STAN of the last answer (or
// "000000" like the last decline): it is the open transaction's result and
// answers the payment, under the repeat check too. Only a copy of a result
// that came already is dropped, told by its transaction's record.
TEST_F(Main_Loop_Test, TheOpenTransactionsResultWithTheLastStanIsAnswered) {
    Serial_Terminal();
    int pos = Role(&Pos_Main);
    ASSERT_EQ(Opi_Parser_Init(Opi_Message), 0);
    Pass();
    resp_repeat_check = true;
    resp_repeat_error = true;
    timeout_trn_req = 0;
    ASSERT_TRUE(net_peer::Send(
        pos, Opi_Frame_Of("<?xml version=\"1.0\" encoding=\"UTF-8\"?><CardServiceRequest RequestType=\"CardPayment\" "
                          "WorkstationID=\"W1\" RequestID=\"78\"><TotalAmount>3.00</TotalAmount></CardServiceRequest>")));
    Pass();
    pty.Receive(300);
    Last_Response.STAN = "000321";  // the last answer's
    const std::string result = Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXP\x1br0\x1b" "A300\x1bj78\x1bs000321\x1bN7");
    pty.Send(result);
    Pass();
    const std::string answer = net_peer::Recv(pos, 300);
    EXPECT_EQ(Count_In(answer, "OverallResult=\"Success\""), 1u) << answer << Log();
    EXPECT_NE(answer.find("RequestID=\"78\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("000321"), std::string::npos) << answer;
    // The terminal repeats it (it missed the ACK): only logged.
    pty.Send(result);
    Pass();
    EXPECT_EQ(net_peer::Recv(pos, 200), "");
    EXPECT_NE(Log().find("REPEATED THE ANSWER, STAN=000321"), std::string::npos) << Log();
}

TEST_F(Main_Loop_Test, TheTerminalsRefusalAnswersOnlyARequestThatWaits) {
    struct Case {
        const char* what;
        uint8_t type;
        bool service_only;
    };
    const Case cases[] = {
        {"NAK of the transaction request", DRAVIK_NAK, false},
        {"CAN", DRAVIK_CAN, true},
    };
    Serial_Terminal();
    int pos = Role(&Pos_Main);
    Pass();
    timeout_trn_req = 30;
    for (const Case& c : cases) {
        if (Is_Legacy && c.service_only) continue;
        SCOPED_TRACE(c.what);
        for (bool waiting : {false, true}) {
            SCOPED_TRACE(waiting ? "a request waits" : "no request waits");
            // The refused transaction runs for the request on the connection.
            Terminal_Trn_Open_For(Trn_Kind::Request, "\x1bXP\x1bj1");
            Waiting_Request.waiting = waiting;
            Timer_Start(t_TrnReq);
            Trn_Req_Unanswered = true;
            pty.Send(Frame_Bytes_Of(c.type, ""));
            Pass();
            EXPECT_EQ(Count_In(net_peer::Recv(pos, 200), "OverallResult=\"Failure\""), waiting ? 1u : 0u);
            EXPECT_FALSE(Waiting_Request.waiting);
            pty.Receive(50);
        }
    }
}

// The terminal's refusal answers only the request its transaction was opened
// for: another request waiting on the connection gets nothing of it.
TEST_F(Main_Loop_Test, TheTerminalsRefusalAnswersOnlyItsTransactionsRequest) {
    Serial_Terminal();
    int pos = Role(&Pos_Main);
    Pass();
    timeout_trn_req = 30;
    const uint8_t refusals[] = {DRAVIK_NAK, DRAVIK_CAN};
    for (uint8_t type : refusals) {
        if (Is_Legacy && type == DRAVIK_CAN) continue;  // the legacy program relays the CAN
        SCOPED_TRACE(type == DRAVIK_NAK ? "NAK" : "CAN");
        Opi_Request.RequestType = "CardPayment";
        Opi_Request.RequestID = "1";
        Opi_Request.Record_Number = 1;
        Terminal_Trn_Open_For(Trn_Kind::Request, "\x1bXP\x1bj1");
        Opi_Request.RequestID = "2";  // another request waits in its place
        Opi_Request.Record_Number = 2;
        Waiting_Request.waiting = true;
        Timer_Start(t_TrnReq);
        Trn_Req_Unanswered = true;
        pty.Send(Frame_Bytes_Of(type, ""));
        Pass();
        EXPECT_EQ(net_peer::Recv(pos, 200), "");
        EXPECT_TRUE(Waiting_Request.waiting);
        EXPECT_NE(Log().find("REFUSAL NOT ANSWERED"), std::string::npos) << Log();
        pty.Receive(50);
    }
}

// An AbortRequest that came after the payment waits in its place (the legacy
// program under abort_response 1) while the payment waits saved behind it:
// the terminal's refusal of the payment answers the payment, not the abort.
TEST_F(Main_Loop_Test, TheRefusalAnswersItsRequestSavedBehindAnAbort) {
    Serial_Terminal();
    int pos = Role(&Pos_Main);
    Pass();
    timeout_trn_req = 30;
    Opi_Request.RequestType = "CardPayment";
    Opi_Request.RequestID = "77";
    Opi_Request.Record_Number = 1;
    Terminal_Trn_Open_For(Trn_Kind::Request, "\x1bXP\x1bj77");
    Saved_Request = Opi_Request;
    Opi_Request.RequestType = "AbortRequest";
    Opi_Request.RequestID = "78";
    Opi_Request.Record_Number = 2;
    Waiting_Request.waiting = true;
    Saved_Request_Waits = true;
    Timer_Start(t_TrnReq);
    Trn_Req_Unanswered = true;
    pty.Send(Frame_Bytes_Of(DRAVIK_NAK, ""));
    Pass();
    const std::string got = net_peer::Recv(pos, 300);
    EXPECT_EQ(Count_In(got, "OverallResult=\"Failure\""), 1u) << Log();
    EXPECT_EQ(Count_In(got, "RequestID=\"77\""), 1u) << got;
    EXPECT_EQ(Count_In(got, "RequestID=\"78\""), 0u) << got;
}

// A document the parser cannot take is answered "ParsingError"; that is its
// own answer, and a request waiting on the connection still gets its own.
TEST_F(Main_Loop_Test, AParsingErrorLeavesTheOpenRequestWaiting) {
    int pos = Role(&Pos_Main);
    ASSERT_EQ(Opi_Parser_Init(Opi_Message), 0);
    Pass();
    Waiting_Request.waiting = true;
    ASSERT_TRUE(net_peer::Send(
        pos, Opi_Frame_Of("<?xml version=\"1.0\" encoding=\"UTF-8\"?><CardServiceRequest RequestType=\"CardPayment\">")));
    Pass();
    EXPECT_EQ(Count_In(net_peer::Recv(pos, 300), "OverallResult=\"ParsingError\""), 1u);
    EXPECT_TRUE(Waiting_Request.waiting);
    // The terminal is lost: the waiting request gets its answer.
    Eft_Disconnected = true;
    Pass();
    EXPECT_EQ(Count_In(net_peer::Recv(pos, 300), "ResponseCode=\"-100\""), 1u);
}

TEST_F(Main_Loop_Test, TheLossIsReportedButNotAnsweredWithoutAnOpenRequest) {
    Role(&Pos_Main);
    Eft_Disconnected = true;
    Waiting_Request.waiting = false;
    Pass();
    EXPECT_NE(Log().find("TERMINAL IS DISCONNECTED"), std::string::npos);
    EXPECT_TRUE(Opi_Response.ResponseCode.empty());
    EXPECT_FALSE(Eft_Disconnected);
}

TEST_F(Main_Loop_Test, ARefusedTerminalPeerLeavesTheWorkingLink) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy accept replaces the connection itself";
    eft_ip_addr = "127.0.0.1";
    uint16_t port = Listener(&Eft_Listen);
    int first = Connect(port);
    Pass();
    Channel link = Eft_Link;
    ASSERT_NE(link, 0);
    int stranger = Connect(port, "127.0.0.2");
    Pass();
    EXPECT_EQ(Eft_Link, link);
    EXPECT_TRUE(Closed_Far(stranger));
    EXPECT_FALSE(Closed_Far(first, 100));
    EXPECT_EQ(Log().find("RECONNECT"), std::string::npos) << Log();
    // The working link still carries bytes.
    ASSERT_TRUE(net_peer::Send(first, "x"));
    char b = 0;
    EXPECT_EQ(Channel_Read(&Eft_Link, &b, 1), 1);
}

TEST_F(Main_Loop_Test, AbortRequestThenGiveUp) {
    Serial_Terminal();
    int pos = Role(&Pos_Main);
    Waiting_Request.waiting = true;
    Pass();
    abort_message = true;
    timeout_trn_req = 10;
    com_purge = true;
    Timer_Start(t_TrnReq);
    Timer_Start(t_AckNak);
    clock.Advance_Ms(11000);
    Pass();
    std::string text = Log();
    EXPECT_NE(text.find(Timeout_Line("EFT", "TRN_REQ", 10)), std::string::npos) << text;
    EXPECT_NE(text.find(Tagged("EFT", "<-", "ABORT REQUEST\n")), std::string::npos) << text;
    EXPECT_TRUE(Main_Loop_State().abort_sent);
    EXPECT_NE(t_TrnReq, 0);
    EXPECT_EQ(t_AckNak, 0);
    // The abort frame on the line: TRN_REQ, ESC "Xsa" ESC "w" and the version.
    std::string data = std::string("\x1bXsa\x1bw") + (Is_Legacy ? "134123" : "400184");
    std::string frame;
    frame += '\x02';
    frame += '\x74';
    frame += static_cast<char>(data.size());
    frame += '\0';
    frame += data;
    std::string body = frame.substr(1);
    frame += static_cast<char>(Crc8(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    frame += '\x03';
    EXPECT_EQ(pty.Receive(500), frame);

    clock.Advance_Ms(11000);
    Pass();
    EXPECT_FALSE(Main_Loop_State().abort_sent);
    EXPECT_EQ(t_TrnReq, 0);
    EXPECT_TRUE(Trn_Active);
    EXPECT_TRUE(Opi_Response.OverallResult == "Failure");
    EXPECT_TRUE(Opi_Response.ResponseCode == "-1");
    EXPECT_NE(net_peer::Recv(pos, 500).find("Failure"), std::string::npos);
    EXPECT_EQ(Count_In(Log(), "ABORT REQUEST"), 1u);
}

// The terminal transaction's guard (timeout_eft_t1) runs from the payment's
// TRN_REQ: a terminal that acknowledges the payment and then sits on it gets
// the abort request once more than the guard's seconds have passed.
TEST_F(Main_Loop_Test, TheTransactionGuardAbortsAPaymentTheTerminalSitsOn) {
    int pos = 0;
    Guarded_Payment_Acked(&pos);
    if (HasFatalFailure()) return;
    clock.Advance_Ms(3000);
    Pass();
    EXPECT_EQ(pty.Receive(100), "");
    clock.Advance_Ms(1000);
    Pass();
    EXPECT_EQ(Count_In(Log(), Timeout_Line("EFT", "T1", 3)), 1u) << Log();
    EXPECT_GE(Count_In(pty.Receive(300), "\x1bXsa"), 1u);
    EXPECT_EQ(t_EftT1, 0);
    EXPECT_EQ(net_peer::Recv(pos, 100), "");  // the terminal's answer to the abort answers the POS
}

// A payment the terminal refuses (its CAN after the ACK) has ended: its
// guard sends no abort to the idle terminal afterwards.
TEST_F(Main_Loop_Test, ARefusedPaymentLeavesNoGuardRunning) {
    if (Is_Legacy) GTEST_SKIP() << "the legacy program relays the CAN";
    int pos = 0;
    Guarded_Payment_Acked(&pos);
    if (HasFatalFailure()) return;
    pty.Send(Frame_Bytes_Of(DRAVIK_CAN, ""));
    Pass();
    EXPECT_EQ(Count_In(net_peer::Recv(pos, 300), "OverallResult=\"Failure\""), 1u);
    pty.Receive(100);
    clock.Advance_Ms(4000);
    Pass();
    EXPECT_EQ(Count_In(pty.Receive(300), "\x1bXsa"), 0u);
    EXPECT_EQ(t_EftT1, 0);
}

TEST_F(Main_Loop_Test, PosClosedWithARequestOpenIsNotedAtOnce) {
    int far = Role(&Pos_Main);
    Pass();
    Waiting_Request.waiting = true;
    Plat_Fd_Close(far);
    peers.clear();
    Main_Loop_Wait_Ms = 200;
    Pass();
    EXPECT_EQ(Pos_Main, 0);
    EXPECT_NE(Log().find(Tagged("POS", "->", "Terminated")), std::string::npos) << Log();
    EXPECT_TRUE(Waiting_Request.connection_lost);
    EXPECT_TRUE(Reversal_Pos_Lost);
}

TEST_F(Main_Loop_Test, AutomaticRestartWaitsForTheConnectionsAndRetriesAtTheNextRestartTime) {
    static int spawns = 0;
    static int exits = 0;
    static int spawn_result = ENOENT;
    spawns = exits = 0;
    spawn_result = ENOENT;
    Main_Loop_Hooks.spawn_self = [](const char*) {
        ++spawns;
        return spawn_result;
    };
    Main_Loop_Hooks.exit_now = [](int code) {
        EXPECT_EQ(code, 0);
        ++exits;
    };
    pos_main_port = 0;  // the restart's start listens on an ephemeral port
    Restart_Enabled = true;
    Restart_Time = Day_Time{3, 5, 0};
    restart = "3:05";  // the reload after a failed restart derives the time from it
    clock.Set_Local(2026, 12, 17, 3, 4, 59);
    int pos = Role(&Pos_Main);
    (void)pos;
    Pass();
    clock.Advance_Ms(1000);  // 3:05:00, but the POS is connected: no idle pass
    Main_Loop_Wait_Ms = 0;
    Pass();  // the idle pass of the minute
    EXPECT_EQ(Count_In(Log(), "Set restart process"), 1u);
    Pass();
    EXPECT_EQ(Count_In(Log(), "Set restart process"), 1u);
    clock.Advance_Ms(60000);  // 3:06:00
    Pass();
    EXPECT_TRUE(Main_Loop_State().restart_request);
    Pass();
    EXPECT_EQ(spawns, 0);  // the POS is still connected
    Tcp_Close_Accepted(&Pos_Main, &Pos_Peer_Sockaddr);
    Pass();
    EXPECT_EQ(spawns, Is_Legacy ? 2 : 1);  // the legacy program tries twice
    EXPECT_EQ(exits, 0);
    std::string text = Log();
    EXPECT_NE(text.find(Tagged("SYS", "--", "Automatic restart !!\n")), std::string::npos) << text;
    EXPECT_NE(text.find(Tagged("SYS", "==", "Excl: ")), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR AUTOMATIC RESTART"), std::string::npos) << text;
    EXPECT_NE(Pos_Listen, 0);  // started again
    // Not again before the next restart time: each try closes every channel
    // (a LAN terminal is dropped), so the channels stay as they are until
    // then, and the failure is logged once.
    const int listen = Pos_Listen;
    for (int hour = 0; hour < 23; ++hour) {  // to 2:06 of the next day
        clock.Advance_Ms(3600 * 1000);
        Pass();
    }
    EXPECT_EQ(spawns, Is_Legacy ? 2 : 1);
    EXPECT_EQ(Pos_Listen, listen);
    EXPECT_EQ(Count_In(Log(), "ERROR AUTOMATIC RESTART"), 1u) << Log();
    clock.Advance_Ms(59 * 60 * 1000);  // 3:05:00, the next restart time
    Pass();
    EXPECT_EQ(spawns, Is_Legacy ? 2 : 1);
    clock.Advance_Ms(60000);
    spawn_result = 0;
    Pass();
    Pass();
    EXPECT_EQ(spawns, Is_Legacy ? 3 : 2);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(Pos_Listen, 0);  // everything closed before the fresh process
}

TEST_F(Main_Loop_Test, AFailedRestartKeepsTheLogFileWithoutRotatingIt) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy log restarts by size only";
    Temp_Dir dir;
    Plat_Set_Module_Dir(dir.Path().c_str());
    Module_Dir = dir.Path().c_str();
    Log_File_Path = dir.File("opi.log").c_str();
    log_size = 1000;
    ASSERT_TRUE(Log_Restart());
    Log_Printf("%s\n", std::string(3000, 'w').c_str());  // a first open of this file would rotate it
    Main_Loop_Hooks.spawn_self = [](const char*) { return ENOENT; };
    Main_Loop_Hooks.exit_now = [](int) { ADD_FAILURE() << "the process must go on"; };
    pos_main_port = 0;
    Main_Loop_State().restart_request = true;
    Pass();
    Pass();
    Log_Flush();
    EXPECT_FALSE(File_Exists(dir.File("opi.log.01")));
    std::string text = Read_File(dir.File("opi.log"));
    EXPECT_NE(text.find("ERROR AUTOMATIC RESTART"), std::string::npos) << text;
    EXPECT_EQ(Count_In(text, "Automatic restart !!"), 1u);
    Log_Close();
}

TEST_F(Main_Loop_Test, UnderSystemdTheRestartEndsTheProcess) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program always starts a fresh process";
    static int spawns = 0;
    static int exits = 0;
    spawns = exits = 0;
    Main_Loop_Hooks.spawn_self = [](const char*) { return ++spawns, 0; };
    Main_Loop_Hooks.exit_now = [](int) { ++exits; };
    Restart_By_Exit = true;
    Main_Loop_State().restart_request = true;
    Pass();
    EXPECT_EQ(spawns, 0);
    EXPECT_EQ(exits, 1);
}

TEST_F(Main_Loop_Test, DailyLogRestartWindow) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program restarts its log by size only";
    Log_Restart_Enabled = true;
    Log_Restart_Time = Day_Time{0, 0, 0};
    clock.Set_Local(2026, 12, 17, 0, 0, 0);
    Role(&Pos_Main);  // the restart waits for the POS
    Pass();
    Pass();
    EXPECT_EQ(Count_In(Log(), Tagged("SYS", "--", "Set restart log\n")), 1u) << Log();
    EXPECT_FALSE(Log_Restart_Request);
    clock.Advance_Ms(60000);
    Pass();
    EXPECT_TRUE(Log_Restart_Request);  // held while the POS is connected
}

TEST_F(Main_Loop_Test, ComReopenEveryMinuteAfterTheLoss) {
    Serial_Terminal();
    com_restart = 0;
    Pass();  // link open: the reopen stamp follows the clock
    Com_Close(&Eft_Link);
    ASSERT_EQ(Eft_Link, 0);
    clock.Advance_Ms(59000);
    Pass();
    EXPECT_EQ(Eft_Link, 0);
    clock.Advance_Ms(1000);
    Pass();
    EXPECT_NE(Eft_Link, 0);
    EXPECT_EQ(Eft_Link, Eft_Com);
}

TEST_F(Main_Loop_Test, GetAppInfoIsSentOnceWhenTheLinkIsOpen) {
    eft_get_info = true;
    Pass();
    EXPECT_TRUE(Main_Loop_State().app_info_pending);  // no link yet
    int terminal = Role(&Eft_Link);
    Pass();
    EXPECT_FALSE(Main_Loop_State().app_info_pending);
    // Later passes do not ask again: the terminal holds exactly one request.
    Pass();
    Pass();
    std::string got;
    for (std::string piece = net_peer::Recv(terminal, 500); !piece.empty(); piece = net_peer::Recv(terminal, 100))
        got += piece;
    EXPECT_EQ(Count_In(got, "Xsi"), 1u);
}

TEST_F(Main_Loop_Test, ASecondPosConnectionIsRefused) {
    pos_main_port = 0;
    uint16_t port = Listener(&Pos_Listen);
    int first = Connect(port);
    Pass();
    Channel main = Pos_Main;
    ASSERT_NE(main, 0);
    EXPECT_NE(t_OpiT0, 0);
    if constexpr (Is_Legacy) {
        trn_req_reopen = false;
    } else {
        opi_req_reopen = false;
    }
    int second = Connect(port);
    Pass();
    EXPECT_EQ(Pos_Main, main);
    // The legacy program tells the newcomer "Busy" before it closes it.
    if constexpr (Is_Legacy) {
        EXPECT_NE(net_peer::Recv(second, 500).find("OverallResult=\"Busy\""), std::string::npos);
    }
    EXPECT_TRUE(Closed_Far(second));
    EXPECT_FALSE(Closed_Far(first, 100));
}

// The "Busy" told to a second connection is that connection's answer, not the
// open request's: the request on the main connection still waits for its own.
TEST_F(Main_Loop_Test, TheLegacyBusyAnswerLeavesTheOpenRequestWaiting) {
    if constexpr (!Is_Legacy) GTEST_SKIP() << "only the legacy program answers a second connection";
    pos_main_port = 0;
    uint16_t port = Listener(&Pos_Listen);
    int first = Connect(port);
    Pass();
    ASSERT_NE(Pos_Main, 0);
    trn_req_reopen = false;
    Waiting_Request.waiting = true;
    int second = Connect(port);
    Pass();
    EXPECT_NE(net_peer::Recv(second, 500).find("OverallResult=\"Busy\""), std::string::npos);
    EXPECT_TRUE(Waiting_Request.waiting);
    // The terminal is lost: the open request gets its answer.
    Eft_Disconnected = true;
    Pass();
    EXPECT_EQ(Count_In(net_peer::Recv(first, 300), "ResponseCode=\"-100\""), 1u);
}

// A POS that closes its connection and connects again at once: the close
// and the new connection both wait when the pass polls, and the listener is
// served first. A close with nothing unread before it (an orderly close, a
// reset) is handled first, so the newcomer is accepted as a first
// connection; bytes sent before the close keep the old connection open for
// its reads, and the newcomer is a second connection, refused (in the legacy
// program answered "Busy").
struct Pos_Reconnect_Case {
    const char* name;
    bool bytes_first;  // part of a message sent before the close
    bool reset;        // closed by a reset instead of an orderly close
    bool accepted;
};

void PrintTo(const Pos_Reconnect_Case& c, std::ostream* out) { *out << c.name; }

class Pos_Reconnect_Test : public Service_Test, public ::testing::WithParamInterface<Pos_Reconnect_Case> {};

TEST_P(Pos_Reconnect_Test, TheOldConnectionsCloseIsHandledBeforeTheNewOneIsJudged) {
    const Pos_Reconnect_Case& c = GetParam();
    pos_main_port = 0;
    uint16_t port = Listener(&Pos_Listen);
    if constexpr (Is_Legacy) {
        trn_req_reopen = false;
    } else {
        opi_req_reopen = false;
    }
    int first = Connect(port);
    Pass();
    const Channel old_main = Pos_Main;
    ASSERT_NE(old_main, 0);
    const int near = Channel_Socket(old_main);
    if (c.bytes_first) {
        ASSERT_TRUE(net_peer::Send(first, std::string("\0\0\0\x40<Card", 9)));
    }
    if (c.reset) {
        net_peer::Reset_Close(first);
    } else {
        Plat_Fd_Close(first);
    }
    peers.erase(std::find(peers.begin(), peers.end(), first));
    // The close has reached the program's end before the newcomer connects.
    ASSERT_TRUE(net_peer::Readable(near, 5000));
    int second = Connect(port);
    // A request of the old connection had gone to the terminal: it is no
    // request of the newcomer's.
    Trn_Pending = true;
    Pass();
    const std::string text = Log();
    if (c.accepted) {
        EXPECT_NE(text.find(Tagged("POS", "->", "Terminated")), std::string::npos) << text;
        EXPECT_EQ(text.find("OPEN TRANSACTION"), std::string::npos) << text;
        EXPECT_EQ(text.find("REOPEN"), std::string::npos) << text;
        ASSERT_NE(Pos_Main, 0);
        EXPECT_FALSE(Trn_Pending);
        EXPECT_FALSE(Closed_Far(second, 100));
        // The newcomer's bytes are read on the main connection.
        ASSERT_TRUE(net_peer::Send(second, std::string("\0\0\0\x40<Card", 9)));
        Main_Loop_Wait_Ms = 500;
        Pass();
        EXPECT_GT(Opi_Message.Stream[OPI_STREAM_MAIN].BytesReceived, 0);
        EXPECT_FALSE(Closed_Far(second, 100));
    } else {
        EXPECT_EQ(Pos_Main, old_main);
        EXPECT_EQ(text.find(Tagged("POS", "->", "Terminated")), std::string::npos) << text;
        if constexpr (Is_Legacy) {
            EXPECT_NE(net_peer::Recv(second, 500).find("OverallResult=\"Busy\""), std::string::npos);
        } else {
            EXPECT_NE(text.find("CONNECT FROM IP:127.0.0.1 TO AN OPEN TRANSACTION"), std::string::npos) << text;
        }
        EXPECT_TRUE(Closed_Far(second));
        // The old connection's bytes and then its close are still read.
        Main_Loop_Wait_Ms = 500;
        for (int i = 0; i < 5 && Pos_Main != 0; ++i) Pass();
        EXPECT_EQ(Pos_Main, 0);
        EXPECT_NE(Log().find(Tagged("POS", "->", "Terminated")), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Main_Loop, Pos_Reconnect_Test,
                         ::testing::Values(Pos_Reconnect_Case{"Closed", false, false, true},
                                           Pos_Reconnect_Case{"Reset", false, true, true},
                                           Pos_Reconnect_Case{"BytesBeforeTheClose", true, false, false}),
                         [](const ::testing::TestParamInfo<Pos_Reconnect_Case>& row) { return std::string(row.param.name); });

TEST_F(Main_Loop_Test, AReplacingPosConnectionStartsWithAFreshParser) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program closes the old connection first";
    uint16_t port = Listener(&Pos_Listen);
    opi_req_reopen = true;
    int first = Connect(port);
    Pass();
    ASSERT_NE(Pos_Main, 0);
    // Half a message from the old connection.
    ASSERT_TRUE(net_peer::Send(first, std::string("\0\0\0\x40<Card", 9)));
    Main_Loop_Wait_Ms = 500;
    Pass();
    ASSERT_GT(Opi_Message.Stream[OPI_STREAM_MAIN].BytesReceived, 0);
    Connect(port);
    Pass();
    EXPECT_NE(Pos_Main, 0);
    EXPECT_EQ(Opi_Message.Stream[OPI_STREAM_MAIN].BytesReceived, 0);
}

TEST_F(Main_Loop_Test, AHalfDocumentOfAnEarlierConnectionNeverMeetsTheNextOnesBytes) {
    // Half a DeviceResponse is read; the device channel is closed the way a
    // dialog or a transaction's end closes it (not by the loop) and opened
    // anew, in the same slot. The new connection's whole answer is read from
    // its own start; the half leaves nothing.
    const std::string answer =
        Opi_Frame_Of("<DeviceResponse RequestType=\"Output\" RequestID=\"9\" OverallResult=\"Success\">"
                     "<Output OutDeviceTarget=\"Printer\" OutResult=\"Success\"/></DeviceResponse>");
    int far = Role(&Pos_Device_A);
    const Channel slot = Pos_Device_A;
    ASSERT_TRUE(net_peer::Send(far, answer.substr(0, 40)));
    Main_Loop_Wait_Ms = 500;
    Pass();
    ASSERT_GT(Opi_Message.Stream[OPI_STREAM_DEVICE].BytesReceived, 0);
    EXPECT_STREQ(Opi_Device_Response.RequestID.s, "");
    Tcp_Close_Client(&Pos_Device_A);
    int again = Role(&Pos_Device_A);
    ASSERT_EQ(Pos_Device_A, slot);
    ASSERT_TRUE(net_peer::Send(again, answer));
    Pass();
    EXPECT_TRUE(Main_Loop_State().pos_msg_complete);
    EXPECT_EQ(Opi_Message.Stream[OPI_STREAM_DEVICE].BytesReceived, 0);
    EXPECT_EQ(Log().find("XML PARSING ERROR"), std::string::npos) << Log();
}

TEST_F(Main_Loop_Test, AFullReadIsTerminatedInsideTheBuffer) {
    int far = Role(&Pos_Main);
    Pass();
    // One message whose length fills exactly one read.
    std::string xml = "<?xml version=\"1.0\"?><CardServiceRequest RequestType=\"CardPayment\">";
    std::string tail = "</CardServiceRequest>";
    size_t body = Pos_Read_Size - 4;
    std::string pad(body - xml.size() - tail.size(), ' ');
    std::string doc = xml + pad + tail;
    std::string frame;
    frame += static_cast<char>((doc.size() >> 24) & 0xFF);
    frame += static_cast<char>((doc.size() >> 16) & 0xFF);
    frame += static_cast<char>((doc.size() >> 8) & 0xFF);
    frame += static_cast<char>(doc.size() & 0xFF);
    frame += doc;
    ASSERT_EQ(frame.size(), Pos_Read_Size);
    memset(Main_Loop_State().pos_read_buf, 'x', Pos_Read_Size + 1);
    ASSERT_TRUE(net_peer::Send(far, frame));
    Main_Loop_Wait_Ms = 500;
    // The bytes may come in more than one read; passes until the message is whole.
    for (int i = 0; i < 10 && !Main_Loop_State().pos_msg_complete; ++i) Pass();
    EXPECT_TRUE(Main_Loop_State().pos_msg_complete);
    EXPECT_EQ(Main_Loop_State().pos_read_buf[Pos_Read_Size], '\0');
}

TEST_F(Main_Loop_Test, TwoMessagesInOneReadAreBothTaken) {
    int far = Role(&Pos_Main);
    Pass();
    auto framed = [](const std::string& doc) {
        std::string f;
        f += '\0';
        f += '\0';
        f += static_cast<char>((doc.size() >> 8) & 0xFF);
        f += static_cast<char>(doc.size() & 0xFF);
        return f + doc;
    };
    std::string one = framed("<CardServiceRequest RequestType=\"CardPayment\"/>");
    std::string two = framed("<ServiceRequest RequestType=\"Diagnosis\"/>");
    ASSERT_TRUE(net_peer::Send(far, one + two));
    Main_Loop_Wait_Ms = 500;
    Pass();
    EXPECT_TRUE(Main_Loop_State().pos_msg_complete);
    // Both were taken: the stream waits for the next length.
    EXPECT_EQ(Opi_Message.Stream[OPI_STREAM_MAIN].BytesReceived, 0);
    EXPECT_FALSE(Main_Loop_State().pos_main_msg_started);
}

TEST_F(Main_Loop_Test, AStopEndsTheWaitAtOnce) {
    Role(&Pos_Main);
    Main_Loop_Wait_Ms = 5000;
    Plat_Stop_Request();
    auto start = std::chrono::steady_clock::now();
    Pass();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(ms.count(), 1000);
    EXPECT_TRUE(Plat_Stop_Requested());
}

}  // namespace
