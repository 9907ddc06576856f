// The timer table, one expiry per row: each timer is started in the test,
// the clock passes its timeout, and one whole pass writes the row's line and
// carries out its action.
#include <functional>

#include "channels/tcp.h"
#include "engine/menu.h"
#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "opi/answer_state.h"
#include "opi/opi_message.h"
#include "service/main_loop.h"
#include "service/main_loop_test_seam.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "tests/channels/net_peer.h"
#include "tests/support/service_fixture.h"

namespace {

// Drives the service's timers with a test clock and reads the outcome from the log, the global
// state and the far end of the POS connection. The table test runs its rows through one sequence:
// arrange, start, one pass just short of expiry, one pass at it, check. The other tests cover what
// the table leaves out: timers that are stopped without a report, a timer that is switched off,
// and the last-message timer, which keeps running after it expires. Timers are global values
// holding 0 when stopped and their start second otherwise, so the fixture has to be rebuilt
// between rows.
class Timer_Table_Test : public Service_Test {
public:
    void SetUp() override {
        Service_Test::SetUp();
        pos_far = Role(&Pos_Main);
        Waiting_Request.waiting = true;  // the timers run while a request waits
        Role(&Eft_Link);
        Main_Loop_Step();  // the main loop sees the POS connection
    }
    // The test's own end of the POS connection. Rows read the answer from it or check that it was
    // closed; it is valid only after SetUp.
    int pos_far = -1;
};

struct Timer_Case {
    const char* label;
    // Points at the global itself, so the shared loop can start and read a timer without knowing
    // which one it is.
    int64_t* timer;
    int advance_s;  // how far the clock moves after the start
    // Runs on a fresh fixture before the timer starts, so the settings and connections made here
    // are in place for both passes.
    std::function<void(Timer_Table_Test&)> arrange;
    const char* tag;
    const char* name;  // nullptr: the row writes its own line (given in own_line)
    // The figure printed in the line, which is the configured timeout and not the elapsed time: a
    // row that advances 8 seconds still expects 7.
    int seconds;
    std::string own_line;
    std::function<void(Timer_Table_Test&)> check;
};

// The EFT and POS rows use a timeout of 7 and an advance of 8, so they are still running at 7
// seconds and expire at 8: the timeout must be exceeded. The PMG rows expire on reaching it,
// silent at 6 and reported at 7, or silent at 4 and reported at 5.
std::vector<Timer_Case> Cases() {
    std::vector<Timer_Case> c;
    c.push_back({"AckNak", &t_AckNak, 8, [](Timer_Table_Test&) { timeout_ack = 7; }, "EFT", "ACK/NAK", 7, "",
                 [](Timer_Table_Test&) { EXPECT_EQ(t_AckNak, 0); }});
    c.push_back({"TrnReqGiveUp", &t_TrnReq, 8,
                 [](Timer_Table_Test&) {
                     timeout_trn_req = 7;
                     abort_message = false;
                     // Started only so that the check can see the give-up stop this timer as well.
                     Timer_Start(t_AckNak);
                 },
                 "EFT", "TRN_REQ", 7, "",
                 [](Timer_Table_Test& t) {
                     EXPECT_EQ(t_TrnReq, 0);
                     EXPECT_EQ(t_AckNak, 0);
                     // Giving up answers the POS, but the transaction stays marked active.
                     EXPECT_TRUE(Trn_Active);
                     EXPECT_TRUE(Opi_Response.OverallResult == "Failure");
                     EXPECT_TRUE(Opi_Response.ResponseCode == "-1");
                     EXPECT_NE(net_peer::Recv(t.pos_far, 500).find("Failure"), std::string::npos);
                 }});
    c.push_back({"EftT0", &t_EftT0, 8,
                 [](Timer_Table_Test& t) {
                     timeout_eft_t0 = 7;
                     t.Listener(&Eft_Listen);
                 },
                 "EFT", "T0", 7, "",
                 [](Timer_Table_Test&) {
                     EXPECT_EQ(t_EftT0, 0);
                     EXPECT_EQ(Eft_Link, 0);  // the accepted terminal connection closed
                 }});
    c.push_back({"EftT1", &t_EftT1, 8,
                 [](Timer_Table_Test&) {
                     timeout_eft_t1 = 7;
                     Eft_Disconnected = true;
                 },
                 "EFT", "T1", 7, "",
                 [](Timer_Table_Test&) {
                     EXPECT_EQ(t_EftT1, 0);
                     EXPECT_FALSE(Eft_Disconnected);
                 }});
    c.push_back({"EftT2", &t_EftT2, 8, [](Timer_Table_Test&) { timeout_eft_t2 = 7; }, "EFT", "T2", 7, "",
                 [](Timer_Table_Test&) { EXPECT_EQ(t_EftT2, 0); }});
    c.push_back({"OpiT0", &t_OpiT0, 8, [](Timer_Table_Test&) { timeout_opi_t0 = 7; }, "POS", "T0", 7, "",
                 [](Timer_Table_Test& t) {
                     EXPECT_EQ(t_OpiT0, 0);
                     EXPECT_EQ(Pos_Main, 0);
                     EXPECT_TRUE(Service_Test::Closed_Far(t.pos_far));
                 }});
    c.push_back({"OpiT1", &t_OpiT1, 8,
                 [](Timer_Table_Test& t) {
                     timeout_opi_t1 = 7;
                     // The 100-second limits keep these two timers from expiring within the 8
                     // seconds, so finding them at 0 afterwards shows that the T1 expiry stopped
                     // them.
                     timeout_opi_t2 = 100;
                     timeout_opi_t3t = 100;
                     t.Role(&Pos_Device_A);
                     Timer_Start(t_OpiT2);
                     Timer_Start(t_OpiT3T);
                     t.Listener(&Eft_Listen);
                 },
                 "POS", "T1", 7, "",
                 [](Timer_Table_Test&) {
                     EXPECT_EQ(t_OpiT1, 0);
                     EXPECT_EQ(t_OpiT2, 0);
                     EXPECT_EQ(t_OpiT3T, 0);
                     EXPECT_EQ(Eft_Link, 0);
                 }});
    // This expiry starts its timer again instead of stopping it. The clock stands still during the
    // pass, so the new start value equals the current second.
    c.push_back({"OpiT2", &t_OpiT2, 8,
                 [](Timer_Table_Test&) {
                     timeout_opi_t2 = 7;
                     disp_msg = 1;
                     disp_delay = 0;
                     DisplayDelay = 0;
                 },
                 "POS", "T2", 7, "",
                 [](Timer_Table_Test&) { EXPECT_EQ(t_OpiT2, Plat_Mono_Seconds()); }});  // started again
    c.push_back({"OpiT3D", &t_OpiT3D, 8,
                 [](Timer_Table_Test& t) {
                     timeout_opi_t3d = 7;
                     dev_res_close = true;
                     // Without an open device channel this timer is stopped with no line, as
                     // StopConditionsStopWithoutALine checks, and the row would never see its
                     // report.
                     t.Role(&Pos_Device_A);
                 },
                 "POS", "T3D", 7, "",
                 [](Timer_Table_Test&) {
                     EXPECT_EQ(t_OpiT3D, 0);
                     EXPECT_EQ(Pos_Device_A, 0);
                 }});
    c.push_back({"OpiT3M", &t_OpiT3M, 8,
                 [](Timer_Table_Test& t) {
                     Opi_T3M_Timeout = 7;
                     t.Role(&Pos_Device_A);
                 },
                 "POS", "T3M", 7, "", [](Timer_Table_Test&) { EXPECT_EQ(t_OpiT3M, 0); }});
    c.push_back({"OpiT3T", &t_OpiT3T, 8,
                 [](Timer_Table_Test& t) {
                     timeout_opi_t3t = 7;
                     t.Role(&Pos_Device_A);
                 },
                 "POS", "T3T", 7, "", [](Timer_Table_Test&) { EXPECT_EQ(t_OpiT3T, 0); }});
    c.push_back({"OpiT4", &t_OpiT4, 8,
                 [](Timer_Table_Test& t) {
                     timeout_opi_t4 = 7;
                     t.Role(&Pos_Device_A);
                 },
                 "POS", "T4", 7, "",
                 [](Timer_Table_Test&) {
                     EXPECT_EQ(t_OpiT4, 0);
                     EXPECT_EQ(Pos_Device_A, 0);
                     EXPECT_EQ(Pos_Main, 0);
                 }});
    // The row exists only outside the legacy variant; there the table is one row shorter.
    if constexpr (!Is_Legacy)
        c.push_back({"PmgPreOpen", &t_PmgPreOpen, 7,  // reached at the timeout itself
                     [](Timer_Table_Test& t) {
                         timeout_pmg_preopen = 7;
                         t.Role(&Pmg_Link);
                     },
                     "PMG", nullptr, 7, "PMG -- TIMEOUT PREOPEN (7 sec)\n",
                     [](Timer_Table_Test&) {
                         EXPECT_EQ(t_PmgPreOpen, 0);
                         EXPECT_EQ(Pmg_Link, 0);
                     }});
    // The row sets no timeout of its own and relies on 5 seconds being in force. The wording of
    // the line differs between the two variants.
    c.push_back({"PmgT4", &t_PmgT4, 5, [](Timer_Table_Test& t) { t.Role(&Pmg_Link); }, "PMG", nullptr, 5,
                 Is_Legacy ? "-- PMG T4 TIMEOUT (5 sec)\n" : "PMG -- T4 TIMEOUT (5 sec)\n",
                 [](Timer_Table_Test&) {
                     EXPECT_EQ(t_PmgT4, 0);
                     EXPECT_EQ(Pmg_Link, 0);
                 }});
    return c;
}

TEST_F(Timer_Table_Test, EachRowWritesItsLineAndActsOnExpiry) {
    for (const Timer_Case& tc : Cases()) {
        SCOPED_TRACE(tc.label);
        // The framework has already called SetUp and will call TearDown at the end, so each row
        // first tears down and then sets up, which keeps the calls paired.
        TearDown();
        SetUp();
        tc.arrange(*this);
        Timer_Start(*tc.timer);
        // One second short: nothing yet.
        clock.Advance_Ms((tc.advance_s - 1) * 1000);
        Pass();
        // A timer already at 0 here would have been stopped early, and the row's later check for 0
        // would prove nothing.
        EXPECT_NE(*tc.timer, 0);
        std::string line = tc.name != nullptr ? Timeout_Line(tc.tag, tc.name, tc.seconds) : tc.own_line;
        // The line must be absent now, so that finding it after the last second ties it to the
        // expiry.
        EXPECT_EQ(Log().find(line), std::string::npos) << Log();
        clock.Advance_Ms(1000);
        Pass();
        EXPECT_NE(Log().find(line), std::string::npos) << Log();
        tc.check(*this);
    }
}

// The clock moves 60 seconds against timeouts of 7, so these timers are long overdue, yet the pass
// must stop them without reporting an expiry.
TEST_F(Timer_Table_Test, StopConditionsStopWithoutALine) {
    timeout_opi_t0 = 7;
    timeout_opi_t3d = 7;
    timeout_trn_req = 7;
    timeout_eft_t1 = 7;
    Timer_Start(t_OpiT0);
    Timer_Start(t_OpiT3D);  // no device channel open
    Timer_Start(t_TrnReq);
    Timer_Start(t_AckNak);
    // Set beforehand so that the check below can see the pass clear it.
    Main_Loop_State().abort_sent = true;
    Timer_Start(t_EftT1);
    Listener(&Eft_Listen);
    Tcp_Close_Accepted(&Eft_Link, &Eft_Peer_Sockaddr);  // listener open, no terminal
    Tcp_Close_Accepted(&Pos_Main, &Pos_Peer_Sockaddr);
    clock.Advance_Ms(60000);
    Pass();
    EXPECT_EQ(t_OpiT0, 0);
    EXPECT_EQ(t_OpiT3D, 0);
    EXPECT_EQ(t_TrnReq, 0);
    EXPECT_EQ(t_AckNak, 0);
    EXPECT_FALSE(Main_Loop_State().abort_sent);
    EXPECT_EQ(t_EftT1, 0);
    EXPECT_EQ(Log().find("TIMEOUT"), std::string::npos) << Log();
}

TEST_F(Timer_Table_Test, ATimerWhoseSettingIsOffIsLeftAlone) {
    timeout_opi_t1 = 0;
    Timer_Start(t_OpiT1);
    // Comparing with the start value, and not just with 0, also catches a timer that was started
    // again.
    int64_t started = t_OpiT1;
    clock.Advance_Ms(600000);
    Pass();
    EXPECT_EQ(t_OpiT1, started);
    EXPECT_EQ(Log().find("TIMEOUT"), std::string::npos);
}

TEST_F(Timer_Table_Test, NoMessageActsOnceUntilTheTimerIsFoundRunningAgain) {
    MAX_TIME_NO_MESSAGE = 7;
    Timer_Start(t_NoMessage);
    clock.Advance_Ms(8000);
    Pass();
    std::string line = Tagged("EFT", "--", "TIMEOUT LAST MESSAGE (7 sec) !\n");
    std::string text = Log();
    // Must be fatal: the search further down starts at this position plus one, and npos plus one
    // wraps to 0, which would search the whole log from its beginning.
    ASSERT_NE(text.find(line), std::string::npos) << text;
    // Not a stale answer: with nothing set for this request it is a failure.
    EXPECT_TRUE(Opi_Response.OverallResult == "Failure");
    EXPECT_TRUE(Opi_Response.ResponseCode == "-1");
    EXPECT_NE(t_NoMessage, 0);  // the expiry does not stop it
    // The timer is now 13 seconds old and still overdue, so only the remembered report keeps the
    // second pass silent.
    clock.Advance_Ms(5000);
    Pass();
    // Searches from just past the first match, so a second copy of the line would be found.
    EXPECT_EQ(Log().find(line, text.find(line) + 1), std::string::npos);
    // A fresh start that has not expired re-arms the report.
    Timer_Start(t_NoMessage);
    // The timer's age is 0 here; a pass that finds it running and not expired clears the flag, and
    // a later expiry can be reported again.
    Pass();
    EXPECT_FALSE(Main_Loop_State().no_message_reported);
}

// The counterpart of the test above: a result already present when the timer expires is not
// overwritten with a failure.
TEST_F(Timer_Table_Test, NoMessageKeepsTheResultThisRequestSet) {
    MAX_TIME_NO_MESSAGE = 7;
    Opi_Response.OverallResult = "Aborted";
    Timer_Start(t_NoMessage);
    clock.Advance_Ms(8000);
    Pass();
    EXPECT_TRUE(Opi_Response.OverallResult == "Aborted");
    // Still empty, so the failure's -1 was not written beside the kept result either.
    EXPECT_TRUE(Opi_Response.ResponseCode.empty());
}

}  // namespace
