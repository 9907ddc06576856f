// The dispatcher against a scripted terminal on a pseudo-terminal and a
// loopback gateway: each frame type's handling, the relay both ways, the
// refusal settings, the pending frame handed over once, and the engine
// hand-offs through recording hooks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "legacy/variant.h"
#include "engine/dialogs.h"
#include "engine/link_hooks.h"
#include "engine/pos_send.h"
#include "engine/results.h"
#include "link/commands.h"
#include "link/dispatcher.h"
#include "link/exchange.h"
#include "link/frame.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "tests/channels/net_peer.h"
#include "tests/support/link_script.h"
#include "tests/support/test_support.h"

namespace {

using namespace link_script;

Dravik_Msg Eft_Msg_Buf;

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Start_Scripted_Link());
        tmt_pmg_rw = 500;
        timeout_connect = 1;
    }
    void TearDown() override {
        pos.Close();
        Reset_All();
    }
    void Terminal() { ASSERT_TRUE(Open_Terminal(&eft)); }
    void Pos_Open() { pos.fd = net_peer::Open_Role(&Pos_Main); }
    // The terminal sends a frame; the dispatcher reads and handles it.
    int From_Terminal(const Bytes& frame) {
        eft.Send(frame);
        return DO_MSG(&Eft_Link, &Eft_Msg_Buf);
    }
    int From_Gateway(const Bytes& frame) {
        gw.link.Send(frame);
        return DO_MSG(&Pmg_Link, &Eft_Msg_Buf);
    }
    void Open_Gateway() {
        ASSERT_TRUE(gw.Start());
        ASSERT_GT(Pmg_Open(), 0);
        ASSERT_TRUE(gw.Accept());
    }
    Far_End eft;
    Far_End pos;
    Gateway_Server gw;
};

// ---------------------------------------------------------------- the type table

struct Row {
    const char* what;
    Bytes frame;
    bool pos_open;
    bool trn_req_running;
    Bytes answer;  // what the terminal gets back
    int result;
    std::vector<std::string> failures;
    size_t trn_res;
    size_t event_req;
};

TEST_F(Dispatch, TerminalFramesWithNoGatewayOpen) {
    Bytes test_frame = Frame_Of(DRAVIK_TEST, Bytes{0x00, 0x02, 0x03, 0xFF, '0'});
    Bytes bad_res = Frame_Of(DRAVIK_TRN_RES, "\x1bXP");
    bad_res[bad_res.size() - 2] ^= 0x20;
    Bytes bad_ack = Ack_Frame;
    bad_ack[4] ^= 1;
    const std::vector<std::string> none;
    const std::vector<std::string> failure_refused{Is_Legacy ? "-1" : ""};
    std::vector<Row> rows = {
        {"NAK while the transaction request waits", Nak_Frame, true, true, {}, Is_Legacy ? -1 : 0, failure_refused, 0, 0},
        {"NAK at another time", Nak_Frame, true, false, {}, -1, none, 0, 0},
        {"ACK: dropped, never NAKed", Ack_Frame, true, false, {}, -1, none, 0, 0},
        {"empty KEEPALIVE", Frame_Of(DRAVIK_KEEPALIVE, Bytes{}), false, false, Nak01_Frame, 0, none, 0, 0},
        {"KEEPALIVE with data", Frame_Of(DRAVIK_KEEPALIVE, "12"), false, false, {}, 0, none, 0, 0},
        {"test frame echoed byte for byte", test_frame, false, false, test_frame, static_cast<int>(test_frame.size()),
         none, 0, 0},
        {"DATABLOCK", Frame_Of(DRAVIK_DATABLOCK, Bytes{3, 0, 5, 0, 'a', 'b'}), false, false, Ack_Frame, 0, none, 0, 0},
        {"ART_COMMAND", Frame_Of(DRAVIK_ART_COMMAND, Bytes{0x10, 0x01}), false, false, Ack_Frame, 0, none, 0, 0},
        {"ART_RESPONSE NO_DATA", Frame_Of(DRAVIK_ART_RESPONSE, "NO_DATA"), true, false, Ack_Frame, 0,
         {Is_Legacy ? "-1" : "(keep)"}, 0, 0},
        {"ART_RESPONSE of six bytes", Frame_Of(DRAVIK_ART_RESPONSE, "NO_DAT"), true, false, Ack_Frame, 0, none, 0, 0},
        {"ART_RESPONSE empty", Frame_Of(DRAVIK_ART_RESPONSE, Bytes{}), true, false, Ack_Frame, 0, none, 0, 0},
        {"TRN_RES to the result side", Frame_Of(DRAVIK_TRN_RES, "\x1bXP\x1br0"), true, false, {}, 0, none, 1, 0},
        {"EVENT_REQ to the dialogs", Frame_Of(DRAVIK_EVENT_REQ, "\x1b" "eD"), true, false, {}, 7, none, 0, 1},
        {"type 0", Frame_Of(0x00, Bytes{}), false, false, {}, -1, none, 0, 0},
        {"SRV_REQ: no gateway, nothing set", Frame_Of(DRAVIK_SRV_REQ, "q"), false, false, {}, -1, none, 0, 0},
        {"SYN: dropped", Frame_Of(DRAVIK_SYN, Bytes{}), false, false, {}, -1, none, 0, 0},
        {"bad TRN_RES: NAK", bad_res, true, false, Nak_Frame, 0, none, 0, 0},
        {"bad ACK: no NAK", bad_ack, true, false, {}, 0, none, 0, 0},
    };
    if (Is_Legacy) {
        rows.push_back({"CAN forwarded like any type: dropped", Can_Frame, true, false, {}, -1, none, 0, 0});
    } else {
        rows.push_back({"CAN ends the request", Can_Frame, true, true, Ack_Frame, 0, {""}, 0, 0});
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Reset_All();
        ASSERT_EQ(Net_Start(), 1);
        timeout_rw_com = 80;
        Eft_Log_Brief = true;
        Record_Engine_Calls();
        Far_End terminal;
        ASSERT_TRUE(Open_Terminal(&terminal));
        Far_End pos_end;
        if (r.pos_open) pos_end.fd = net_peer::Open_Role(&Pos_Main);
        if (r.trn_req_running) {
            Timer_Start(t_TrnReq);
            Trn_Req_Unanswered = true;
        }
        terminal.Send(r.frame);
        EXPECT_EQ(DO_MSG(&Eft_Link, &Eft_Msg_Buf), r.result);
        EXPECT_EQ(Hex(terminal.Take()), Hex(r.answer));
        EXPECT_EQ(Calls.failures, r.failures);
        EXPECT_EQ(Calls.trn_res.size(), r.trn_res);
        EXPECT_EQ(Calls.event_req.size(), r.event_req);
        if (r.trn_req_running) {
            EXPECT_EQ(t_TrnReq, 0);
        }
    }
}

TEST_F(Dispatch, NoDataLineAndCanStopsTimers) {
    Terminal();
    Pos_Open();
    Log_Capture log;
    From_Terminal(Frame_Of(DRAVIK_ART_RESPONSE, "NO_DATA and more"));
    EXPECT_EQ(Count_In(log.Text(), Is_Legacy ? "-- EFT UpdateZanther - No data\n" : "EFT -- UpdateZanther - No data\n"), 1u)
        << log.Text();
    if (!Is_Legacy) {
        Timer_Start(t_AckNak);
        ack_delay = 40;
        Fake_Clock clock;
        From_Terminal(Can_Frame);
        EXPECT_EQ(t_AckNak, 0);
        EXPECT_EQ(clock.Slept_Ms(), 40);
    }
}

TEST_F(Dispatch, LegacyKeepAliveAnswerModes) {
    if (!Is_Legacy) GTEST_SKIP() << "the service always answers by mode 2";
    struct Mode {
        int mode;
        Bytes empty_answer, data_answer;
    } modes[] = {{2, Nak01_Frame, {}}, {1, Nak_Frame, Nak_Frame}, {0, {}, {}}, {3, {}, {}}};
    Terminal();
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.mode);
        keep_alive_nak = m.mode;
        From_Terminal(Frame_Of(DRAVIK_KEEPALIVE, Bytes{}));
        EXPECT_EQ(Hex(eft.Take()), Hex(m.empty_answer));
        From_Terminal(Frame_Of(DRAVIK_KEEPALIVE, "x"));
        EXPECT_EQ(Hex(eft.Take()), Hex(m.data_answer));
    }
}

TEST_F(Dispatch, GoodFrameTimersAndWorkingText) {
    Terminal();
    MAX_TIME_NO_MESSAGE = 600;
    disp_msg = 1;
    disp_delay = 30;
    Timer_Start(t_EftT0);
    Timer_Start(t_TrnReq);
    Fake_Clock clock;
    From_Terminal(Ack_Frame);
    EXPECT_GT(t_NoMessage, 0);
    EXPECT_EQ(t_EftT0, 0);
    if (Is_Legacy) {
        EXPECT_TRUE(Calls.displays.empty());
    } else {
        // The terminal took the transaction request: the working text.
        EXPECT_EQ(Calls.displays, std::vector<std::string>{"Pracuji .."});
        EXPECT_EQ(clock.Slept_Ms(), 30);
        EXPECT_EQ(t_TrnReq, 0);
    }
    // A keep-alive does not stop the transaction request's timer.
    Timer_Start(t_TrnReq);
    From_Terminal(Frame_Of(DRAVIK_KEEPALIVE, "1"));
    EXPECT_GT(t_TrnReq, 0);
}

// ---------------------------------------------------------------- the relay

TEST_F(Dispatch, WholeRelayedHostExchange) {
    Terminal();
    ASSERT_TRUE(gw.Start());
    keep_alive = 30;
    Timer_Start(t_KeepAlive);
    Bytes connect = Frame_Of(DRAVIK_CONNECT, Bytes{});
    int r = From_Terminal(connect);
    ASSERT_GT(Pmg_Link, 0);
    EXPECT_EQ(r, Pmg_Link);
    EXPECT_EQ(t_KeepAlive, 0);
    ASSERT_TRUE(gw.Accept());
    EXPECT_EQ(Hex(gw.link.Take()), Hex(connect));
    if (!Is_Legacy) {
        EXPECT_TRUE(Pmg_Connect_Forwarded);
    }

    // The terminal's host request goes to the gateway as it is ...
    Bytes srv_req = Frame_Of(DRAVIK_SRV_REQ, Bytes{0x02, 0x03, 'h', 'o', 's', 't'});
    EXPECT_EQ(From_Terminal(srv_req), Pmg_Link);
    EXPECT_EQ(Hex(gw.link.Take()), Hex(srv_req));
    EXPECT_TRUE(eft.Take().empty());
    // ... and the gateway's frames go to the terminal: its ACK, its answer.
    EXPECT_EQ(From_Gateway(Ack_Frame), Pmg_Link);
    EXPECT_EQ(Hex(eft.Take()), Hex(Ack_Frame));
    Bytes srv_res = Frame_Of(DRAVIK_SRV_RES, "answer");
    EXPECT_EQ(From_Gateway(srv_res), Pmg_Link);
    EXPECT_EQ(Hex(eft.Take()), Hex(srv_res));
    // The terminal's ACK of the answer goes to the gateway.
    EXPECT_EQ(From_Terminal(Ack_Frame), Pmg_Link);
    EXPECT_EQ(Hex(gw.link.Take()), Hex(Ack_Frame));
    // Other host types pass both ways too.
    for (uint8_t type : std::vector<uint8_t>{DRAVIK_LOGDATA, DRAVIK_MESSAGE, DRAVIK_SYS_REQ, DRAVIK_EL_TICKET, DRAVIK_PUSH, 0x99}) {
        Bytes f = Frame_Of(type, "x");
        EXPECT_EQ(From_Terminal(f), Pmg_Link) << int(type);
        EXPECT_EQ(Hex(gw.link.Take()), Hex(f)) << int(type);
    }

    // DISCONNECT: forwarded, and the gateway's ACK closes the connection.
    Bytes disconnect = Frame_Of(DRAVIK_DISCONNECT, Bytes{});
    int channel = Pmg_Link;
    EXPECT_EQ(From_Terminal(disconnect), channel);
    EXPECT_EQ(Hex(gw.link.Take()), Hex(disconnect));
    EXPECT_GT(t_PmgT4, 0);
    EXPECT_GT(t_KeepAlive, 0);
    EXPECT_EQ(From_Gateway(Ack_Frame), channel);
    EXPECT_EQ(Hex(eft.Take()), Hex(Ack_Frame));
    EXPECT_EQ(Pmg_Link, 0);
    EXPECT_EQ(t_PmgT4, 0);
    EXPECT_FALSE(Pmg_Connect_Forwarded);

    // With the gateway closed, the DISCONNECT is ACKed here.
    EXPECT_EQ(From_Terminal(disconnect), 0);
    EXPECT_EQ(Hex(eft.Take()), Hex(Ack_Frame));
}

TEST_F(Dispatch, DisconnectLeftToTheTimerWithoutTheGatewaysAck) {
    Terminal();
    Open_Gateway();
    if (!Is_Legacy) Pmg_Connect_Forwarded = true;
    From_Terminal(Frame_Of(DRAVIK_DISCONNECT, Bytes{}));
    EXPECT_GT(Pmg_Link, 0);
    EXPECT_GT(t_PmgT4, 0);
    EXPECT_EQ(t_PmgT4_Limit, 5);
    // A frame other than ACK from the gateway does not close it.
    From_Gateway(Frame_Of(DRAVIK_SRV_RES, "late"));
    EXPECT_GT(Pmg_Link, 0);
}

TEST_F(Dispatch, GatewayReadFailuresCloseTheGateway) {
    Terminal();
    Open_Gateway();
    gw.link.Close();
    Log_Capture log;
    EXPECT_EQ(DO_MSG(&Pmg_Link, &Eft_Msg_Buf), 0);
    EXPECT_EQ(Pmg_Link, 0);
    EXPECT_EQ(Count_In(log.Text(), Is_Legacy ? "-> PMG ERROR TIMEOUT" : "PMG -> ERROR READ - TIMEOUT"), 1u) << log.Text();
    EXPECT_EQ(Pmg_Next_Server, Is_Legacy);
    // A frame that breaks off is a read error.
    Open_Gateway();
    Log_Capture log2;
    gw.link.Send(Bytes{0x01});
    EXPECT_EQ(DO_MSG(&Pmg_Link, &Eft_Msg_Buf), -1);
    EXPECT_EQ(Pmg_Link, 0);
    EXPECT_EQ(Count_In(log2.Text(), Is_Legacy ? "-> PMG ERROR READ" : "PMG -> ERROR READ "), 1u) << log2.Text();
}

TEST_F(Dispatch, FailedForwardIsNakedToTheTerminal) {
    Terminal();
    Open_Gateway();
    if (!Is_Legacy) Pmg_Connect_Forwarded = true;
    // The gateway socket is gone under the relay.
    pmg_tls = 1;
    Link_Tls.write = [](const void*, int, int* count) {
        *count = 0;
        return 0;
    };
    EXPECT_EQ(From_Terminal(Frame_Of(DRAVIK_SRV_REQ, "q")), -1);
    EXPECT_EQ(Hex(eft.Take()), Hex(Nak_Frame));
}

struct Refusal {
    bool can;
    int auto_nak;
    Bytes answer;
};

TEST_F(Dispatch, RefusalSettings) {
    Terminal();
    Unreachable_Gateway();
    const std::vector<Refusal> table =
        Is_Legacy ? std::vector<Refusal>{{false, 0, Nak_Frame}, {true, 1, Nak_Frame}}
                  : std::vector<Refusal>{{false, 0, {}}, {false, 1, Nak_Frame}, {true, 0, Can_Frame}, {true, 1, Can_Frame}};
    for (const Refusal& r : table) {
        SCOPED_TRACE(std::string("pmg_can ") + (r.can ? "1" : "0") + ", pmg_auto_nak " + std::to_string(r.auto_nak));
        pmg_can = r.can;
        pmg_auto_nak = r.auto_nak;
        Pmg_Refusal_Count = 0;
        EXPECT_EQ(From_Terminal(Frame_Of(DRAVIK_CONNECT, Bytes{})), -1);
        EXPECT_EQ(Hex(eft.Take()), Hex(r.answer));
        // A host request with no gateway open is refused the same way (the
        // legacy program drops it).
        EXPECT_EQ(From_Terminal(Frame_Of(DRAVIK_SRV_REQ, "q")), -1);
        EXPECT_EQ(Hex(eft.Take()), Hex(Is_Legacy ? Bytes{} : r.answer));
    }
}

TEST_F(Dispatch, AutoCanRefusesFurtherConnectsUntilCleared) {
    if (Is_Legacy) GTEST_SKIP() << "no pmg_auto_can in the legacy program";
    Terminal();
    Pos_Open();
    Unreachable_Gateway();
    pmg_auto_can = 1;
    pmg_can = true;
    {
        Log_Capture log;
        EXPECT_EQ(From_Terminal(Frame_Of(DRAVIK_CONNECT, Bytes{})), -1);
        EXPECT_EQ(Count_In(log.Text(), "OPEN ERROR"), 1u) << log.Text();
        EXPECT_TRUE(Pmg_Open_Failed);
    }
    {
        Log_Capture log;
        EXPECT_EQ(From_Terminal(Frame_Of(DRAVIK_CONNECT, Bytes{})), -1);
        EXPECT_EQ(Count_In(log.Text(), "OPEN ERROR"), 0u) << log.Text();
    }
    EXPECT_EQ(Hex(eft.Take()), Hex(Cat({Can_Frame, Can_Frame})));
    // A keep-alive clears it; so do a result and a CONNECT outside a POS
    // transaction.
    From_Terminal(Frame_Of(DRAVIK_KEEPALIVE, "k"));
    EXPECT_FALSE(Pmg_Open_Failed);
    Pmg_Open_Failed = true;
    From_Terminal(Frame_Of(DRAVIK_TRN_RES, "\x1bXP"));
    EXPECT_FALSE(Pmg_Open_Failed);
    Pmg_Open_Failed = true;
    pos.Close();
    Channel_Close(&Pos_Main);
    Log_Capture log;
    From_Terminal(Frame_Of(DRAVIK_CONNECT, Bytes{}));
    EXPECT_EQ(Count_In(log.Text(), "OPEN ERROR"), 1u) << log.Text();
}

TEST_F(Dispatch, PreOpenHoldsFramesUntilTheConnect) {
    if (Is_Legacy) GTEST_SKIP() << "no pmg_pre_open in the legacy program";
    Terminal();
    pmg_pre_open = 1;
    Open_Gateway();  // opened early by the display dialog
    Timer_Start(t_PmgPreOpen);
    Bytes srv_req = Frame_Of(DRAVIK_SRV_REQ, "early");
    EXPECT_EQ(From_Terminal(srv_req), 0);
    EXPECT_TRUE(gw.link.Take().empty());
    EXPECT_TRUE(eft.Take().empty());
    Bytes connect = Frame_Of(DRAVIK_CONNECT, Bytes{});
    int channel = Pmg_Link;
    {
        Log_Capture log;
        EXPECT_EQ(From_Terminal(connect), channel);
        EXPECT_EQ(Count_In(log.Text(), "Opened"), 0u) << "the open connection is used";
    }
    EXPECT_EQ(t_PmgPreOpen, 0);
    EXPECT_EQ(Hex(gw.link.Take()), Hex(connect));
    EXPECT_EQ(From_Terminal(srv_req), channel);
    EXPECT_EQ(Hex(gw.link.Take()), Hex(srv_req));
}

TEST_F(Dispatch, PreOpenedGatewayClosedByADisconnectBeforeAnyConnect) {
    if (Is_Legacy) GTEST_SKIP() << "no pmg_pre_open in the legacy program";
    Terminal();
    pmg_pre_open = 1;
    Open_Gateway();
    EXPECT_EQ(From_Terminal(Frame_Of(DRAVIK_DISCONNECT, Bytes{})), 0);
    EXPECT_EQ(Pmg_Link, 0);
    EXPECT_EQ(t_PmgT4, 0);
    EXPECT_TRUE(gw.link.Take().empty()) << "nothing before the terminal's CONNECT";
}

TEST_F(Dispatch, LegacyConnectRunsTheTlsHandshake) {
    if (!Is_Legacy) GTEST_SKIP() << "the service's connect runs the handshake itself";
    Terminal();
    ASSERT_TRUE(gw.Start());
    pmg_tls = 1;
    // The handshake fails (no TLS here): the connection is closed, the next
    // server is due, and the terminal gets a NAK.
    EXPECT_EQ(From_Terminal(Frame_Of(DRAVIK_CONNECT, Bytes{})), -1);
    EXPECT_EQ(Pmg_Link, 0);
    EXPECT_TRUE(Pmg_Next_Server);
    EXPECT_EQ(Hex(eft.Take()), Hex(Nak_Frame));
}

TEST_F(Dispatch, NakOfTheTransactionRequestAnswersThePosOnce) {
    Terminal();
    Pos_Open();
    timeout_trn_req = 30;
    // The request goes out as the request side sends it: one write, then the
    // TRN_REQ timer.
    static Dravik_Msg trn_req;
    Msg_Build(&trn_req, DRAVIK_TRN_REQ, "\x1bXP\x1b" "A100");
    ASSERT_GT(MsgWrite(&Eft_Link, trn_req), 0);
    Timer_Start(t_TrnReq);
    eft.Take();
    From_Terminal(Nak_Frame);
    EXPECT_EQ(Calls.failures, std::vector<std::string>{Is_Legacy ? "-1" : ""});
    EXPECT_EQ(t_TrnReq, 0);
    // A second NAK is no refusal of a waiting request.
    From_Terminal(Nak_Frame);
    EXPECT_EQ(Calls.failures.size(), 1u);
    // Nor is a NAK after the terminal took the request.
    ASSERT_GT(MsgWrite(&Eft_Link, trn_req), 0);
    Timer_Start(t_TrnReq);
    From_Terminal(Ack_Frame);
    From_Terminal(Nak_Frame);
    EXPECT_EQ(Calls.failures.size(), 1u);
}

TEST_F(Dispatch, GatewayDataBlockResentToASilentTerminal) {
    Terminal();
    Open_Gateway();
    Bytes block = Frame_Of(DRAVIK_DATABLOCK, Bytes{1, 0, 1, 0, 'p', 'a', 'y'});
    // Silent: three sends, nothing back to the gateway.
    EXPECT_EQ(From_Gateway(block), Pmg_Link);
    EXPECT_EQ(Frames_In(eft.Take()), (std::vector<Bytes>{block, block, block}));
    EXPECT_TRUE(gw.link.Take().empty());
    // A plain NAK, then the ACK: two sends, the ACK goes to the gateway.
    eft.Send(Cat({Nak_Frame, Ack_Frame}));
    EXPECT_EQ(From_Gateway(block), Pmg_Link);
    EXPECT_EQ(Frames_In(eft.Take()), (std::vector<Bytes>{block, block}));
    EXPECT_EQ(Hex(gw.link.Take()), Hex(Ack_Frame));
}

TEST_F(Dispatch, HostRequestsCrossingAGatewayBlockAreRelayedOnceInOrder) {
    // The terminal sends host requests before it ACKs the gateway's block:
    // the block goes out once, its ACK reaches the gateway first, then each
    // request once, in order. One request more than the hold takes is
    // refused with a NAK and logged, never dropped in silence.
    Bytes block = Frame_Of(DRAVIK_DATABLOCK, Bytes{1, 0, 1, 0, 'p', 'a', 'y'});
    for (int count : {1, 2, 3, Host_Hold_Max, Host_Hold_Max + 1}) {
        SCOPED_TRACE(count);
        ASSERT_TRUE(Start_Scripted_Link());
        Far_End terminal;
        ASSERT_TRUE(Open_Terminal(&terminal));
        Gateway_Server gateway;
        ASSERT_TRUE(gateway.Start());
        ASSERT_GT(Pmg_Open(), 0);
        ASSERT_TRUE(gateway.Accept());

        std::vector<Bytes> requests;
        for (int i = 0; i < count; ++i) requests.push_back(Frame_Of(DRAVIK_SRV_REQ, std::string("\x1bH") + char('a' + i)));
        for (const Bytes& request : requests) terminal.Send(request);
        terminal.Send(Ack_Frame);
        Log_Capture log;
        gateway.link.Send(block);
        EXPECT_EQ(DO_MSG(&Pmg_Link, &Eft_Msg_Buf), Pmg_Link);

        const bool over = count > Host_Hold_Max;
        std::vector<Bytes> to_terminal{block};
        if (over) to_terminal.push_back(Nak_Frame);
        EXPECT_EQ(Frames_In(terminal.Take()), to_terminal);
        EXPECT_EQ(Count_In(log.Text(), "REPEAT LAST MESSAGE"), 0u) << log.Text();
        EXPECT_EQ(Count_In(log.Text(), "DROPPED"), 0u) << log.Text();
        EXPECT_EQ(Count_In(log.Text(), "45h REFUSED (NAK)"), over ? 1u : 0u) << log.Text();

        // The main loop hands each held request to the dispatcher.
        int handed = 0;
        Channel* from = nullptr;
        while (Pending_Frame_Take(&Eft_Msg_Buf, &from)) {
            EXPECT_EQ(Dispatch_Frame(from, &Eft_Msg_Buf), Pmg_Link);
            ++handed;
        }
        EXPECT_EQ(handed, over ? Host_Hold_Max : count);
        std::vector<Bytes> to_gateway{Ack_Frame};
        for (int i = 0; i < handed; ++i) to_gateway.push_back(requests[static_cast<size_t>(i)]);
        EXPECT_EQ(Frames_In(gateway.link.Take()), to_gateway);
        Reset_All();
    }
}

// The main loop's part: each held frame handed to the dispatcher, earliest
// first. The number handed on.
int Hand_On_Held_Frames() {
    int handed = 0;
    Channel* from = nullptr;
    while (Pending_Frame_Take(&Eft_Msg_Buf, &from)) {
        Dispatch_Frame(from, &Eft_Msg_Buf);
        ++handed;
    }
    return handed;
}

TEST_F(Dispatch, FramesOfEveryTypeCrossingAGatewayBlockAreRelayedInOrder) {
    // Whatever its type, a frame that comes before the block's ACK is held
    // and relayed after it, in the order sent; none ends the wait.
    Terminal();
    Open_Gateway();
    const std::vector<Bytes> crossing = {
        Frame_Of(DRAVIK_SYS_REQ, "\x1bHs"), Frame_Of(DRAVIK_EL_TICKET, "\x1bHt"), Frame_Of(DRAVIK_UPD_REQ, "\x1bHu")};
    for (const Bytes& f : crossing) eft.Send(f);
    eft.Send(Ack_Frame);
    Bytes block = Frame_Of(DRAVIK_DATABLOCK, Bytes{1, 0, 1, 0, 'p'});
    Log_Capture log;
    EXPECT_EQ(From_Gateway(block), Pmg_Link);
    EXPECT_EQ(Frames_In(eft.Take()), std::vector<Bytes>{block});
    EXPECT_EQ(Hand_On_Held_Frames(), 3);
    std::vector<Bytes> to_gateway{Ack_Frame};
    to_gateway.insert(to_gateway.end(), crossing.begin(), crossing.end());
    EXPECT_EQ(Frames_In(gw.link.Take()), to_gateway);
    EXPECT_EQ(Count_In(log.Text(), " !\n"), 0u) << log.Text();
}

TEST_F(Dispatch, DisconnectBehindAHeldFrameEndsTheExchangeInItsTurn) {
    // The terminal sends a MESSAGE and then a DISCONNECT in place of the
    // block's ACK: the MESSAGE reaches the gateway first, then the
    // DISCONNECT, and the gateway's ACK closes the connection.
    Terminal();
    Open_Gateway();
    const Bytes message = Frame_Of(DRAVIK_MESSAGE, "\x1bHnote");
    const Bytes disconnect = Frame_Of(DRAVIK_DISCONNECT, Bytes{});
    eft.Send(Cat({message, disconnect}));
    Bytes block = Frame_Of(DRAVIK_DATABLOCK, Bytes{1, 0, 1, 0, 'p'});
    const int channel = Pmg_Link;
    EXPECT_EQ(From_Gateway(block), channel);
    EXPECT_EQ(Pmg_Link, channel) << "the gateway stays open for the held frames";
    EXPECT_TRUE(gw.link.Take().empty());
    EXPECT_EQ(Hand_On_Held_Frames(), 2);
    EXPECT_EQ(Frames_In(gw.link.Take()), (std::vector<Bytes>{message, disconnect}));
    EXPECT_GT(t_PmgT4, 0);
    EXPECT_EQ(From_Gateway(Ack_Frame), channel);
    EXPECT_EQ(Pmg_Link, 0);
    EXPECT_EQ(Frames_In(eft.Take()), (std::vector<Bytes>{block, Ack_Frame}));
}

TEST_F(Dispatch, HeldFrameThatFindsTheGatewayClosedIsLogged) {
    Terminal();
    Open_Gateway();
    eft.Send(Cat({Frame_Of(DRAVIK_SYS_REQ, "\x1bHs"), Frame_Of(DRAVIK_MESSAGE, "\x1bHm"), Ack_Frame}));
    From_Gateway(Frame_Of(DRAVIK_DATABLOCK, Bytes{1, 0, 1, 0, 'p'}));
    Pmg_Close();
    Log_Capture log;
    EXPECT_EQ(Hand_On_Held_Frames(), 2);
    EXPECT_EQ(Count_In(log.Text(), "53h HELD, GATEWAY CLOSED, NOT RELAYED"), 1u) << log.Text();
    EXPECT_EQ(Count_In(log.Text(), "4Dh HELD, GATEWAY CLOSED, NOT RELAYED"), 1u) << log.Text();
    // A frame read now finds no gateway as before: dropped as it always was.
    Log_Capture later;
    From_Terminal(Frame_Of(DRAVIK_SYS_REQ, "\x1bHs"));
    EXPECT_EQ(Count_In(later.Text(), "NOT RELAYED"), 0u) << later.Text();
}

TEST_F(Dispatch, FrameKeptByMsgSendIsHandledExactlyOnce) {
    Terminal();
    Open_Gateway();
    // The terminal answers the relayed block with its transaction result.
    Bytes result = Frame_Of(DRAVIK_TRN_RES, "\x1bXP\x1br0");
    eft.Send(result);
    From_Gateway(Frame_Of(DRAVIK_DATABLOCK, Bytes{1, 0, 1, 0, 'z'}));
    EXPECT_TRUE(Calls.trn_res.empty()) << "not handled inside the relay";
    ASSERT_TRUE(Pending_Frame_Waiting());

    // The main loop takes it before its next wait and dispatches it once.
    Channel* from = nullptr;
    ASSERT_TRUE(Pending_Frame_Take(&Eft_Msg_Buf, &from));
    EXPECT_EQ(from, &Eft_Link);
    EXPECT_EQ(Dispatch_Frame(from, &Eft_Msg_Buf), 0);
    EXPECT_EQ(Calls.trn_res.size(), 1u);
    EXPECT_FALSE(Pending_Frame_Take(&Eft_Msg_Buf, &from));

    // A sender that got SEND_GOT_EVENT_REQ leaves it to the slot as well.
    eft.Send(Frame_Of(DRAVIK_EVENT_REQ, "\x1b" "eD"));
    static Dravik_Msg res;
    Msg_Build(&res, DRAVIK_EVENT_RES, "\x1b" "eD");
    EXPECT_EQ(MsgSend(&Eft_Link, res), SEND_GOT_EVENT_REQ);
    ASSERT_TRUE(Pending_Frame_Take(&Eft_Msg_Buf, &from));
    EXPECT_EQ(Dispatch_Frame(from, &Eft_Msg_Buf), 7);
    EXPECT_EQ(Calls.event_req.size(), 1u);

    // A result kept while the link then closed is still handled.
    eft.Send(result);
    EXPECT_EQ(MsgSend(&Eft_Link, res), SEND_GOT_TRN_RES);
    Channel_Close(&Eft_Com);
    ASSERT_TRUE(Pending_Frame_Take(&Eft_Msg_Buf, &from));
    Dispatch_Frame(from, &Eft_Msg_Buf);
    EXPECT_EQ(Calls.trn_res.size(), 2u);
}

TEST_F(Dispatch, ClientConnectionClosedByTheTerminalIsClosed) {
    uint16_t port = 0;
    int listen_fd = net_peer::Listen(&port);
    ASSERT_GE(listen_fd, 0);
    Eft_Port_Kind = PORT_CLIENT;
    Eft_Is_Client = true;
    eft_ip_addr = "127.0.0.1";
    eft_ip_port = port;
    ASSERT_TRUE(Eft_Port_Check());
    ASSERT_GT(Eft_Client, 0);
    Far_End terminal;
    terminal.fd = net_peer::Accept(listen_fd);
    ASSERT_GE(terminal.fd, 0);
    // A frame first, then the terminal closes.
    terminal.Send(Frame_Of(DRAVIK_KEEPALIVE, Bytes{}));
    ASSERT_EQ(WAIT_FOR_INPUT(500), Eft_Link);
    EXPECT_EQ(DO_MSG(&Eft_Link, &Eft_Msg_Buf), 0);
    EXPECT_GT(Eft_Client, 0);
    terminal.Close();
    Channel ready = WAIT_FOR_INPUT(500);
    ASSERT_EQ(ready, Eft_Link);
    EXPECT_EQ(DO_MSG(Channel_Var_Of(ready), &Eft_Msg_Buf), 0);
    EXPECT_EQ(Eft_Client, 0);
    EXPECT_EQ(Eft_Link, 0);
    Fake_Clock clock;
    EXPECT_EQ(WAIT_FOR_INPUT(100), -1) << "nothing left ready";
    net_peer::Reset_Close(listen_fd);
}

// Gateway under TLS: two frames that came in one record. The second is held
// decrypted in the session, which makes the gateway ready for the next wait.
Bytes Tls_In;
size_t Tls_At;
std::vector<Bytes> Tls_Writes;

TEST_F(Dispatch, SecondFrameOfATlsRecordMakesTheGatewayReady) {
    Terminal();
    Far_End gateway;
    gateway.fd = net_peer::Open_Role(&Pmg_Link);
    pmg_tls = 12;
    if (!Is_Legacy) Pmg_Connect_Forwarded = true;
    Bytes first = Frame_Of(DRAVIK_SRV_RES, "one");
    Bytes second = Frame_Of(DRAVIK_MESSAGE, "two");
    Tls_In = Cat({first, second});
    Tls_At = 0;
    Tls_Writes.clear();
    Link_Tls.read = [](void* buf, int size, int* count) {
        size_t n = static_cast<size_t>(size);
        if (n > Tls_In.size() - Tls_At) n = Tls_In.size() - Tls_At;
        memcpy(buf, Tls_In.data() + Tls_At, n);
        Tls_At += n;
        *count = static_cast<int>(n);
        return 1;
    };
    Link_Tls.write = [](const void* data, int length, int* count) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        Tls_Writes.emplace_back(p, p + length);
        *count = length;
        return length;
    };
    Channel_Tls_Buffered = [](Channel ch) { return ch == Pmg_Link ? static_cast<int>(Tls_In.size() - Tls_At) : 0; };

    EXPECT_EQ(WAIT_FOR_INPUT(50), Pmg_Link);
    EXPECT_EQ(DO_MSG(&Pmg_Link, &Eft_Msg_Buf), Pmg_Link);
    EXPECT_EQ(Hex(eft.Take()), Hex(first));
    // Nothing on the socket, but the session holds the second frame.
    EXPECT_EQ(WAIT_FOR_INPUT(50), Pmg_Link);
    EXPECT_EQ(DO_MSG(&Pmg_Link, &Eft_Msg_Buf), Pmg_Link);
    EXPECT_EQ(Hex(eft.Take()), Hex(second));

    // Each frame relayed to the gateway goes out in one write.
    Bytes srv_req = Frame_Of(DRAVIK_SRV_REQ, std::string(600, 'r'));
    From_Terminal(srv_req);
    From_Terminal(Ack_Frame);
    ASSERT_EQ(Tls_Writes.size(), 2u);
    EXPECT_EQ(Tls_Writes[0], srv_req);
    EXPECT_EQ(Tls_Writes[1], Ack_Frame);
    EXPECT_TRUE(gateway.Take().empty());
}

TEST_F(Dispatch, ReadErrorOnAClosedChannel) {
    Channel closed = 0;
    Log_Capture log;
    EXPECT_EQ(DO_MSG(&closed, &Eft_Msg_Buf), 0);
    EXPECT_EQ(Count_In(log.Text(), "READ ERROR (0)"), 1u) << log.Text();
}

TEST_F(Dispatch, EngineHooksAreTheEnginesFunctions) {
    Engine_Install_Link_Hooks();
    EXPECT_EQ(Link_Engine.trn_res, &TrnRes);
    EXPECT_EQ(Link_Engine.event_req, &Event_Req_Dispatch);
    EXPECT_EQ(Link_Engine.cashier_display, &CashierDisplay_Output);
    EXPECT_NE(Link_Engine.answer_failure, nullptr);
}

TEST_F(Dispatch, DefaultHooksOnlyLog) {
    Link_Engine_Hooks_Reset();
    Terminal();
    Log_Capture log;
    From_Terminal(Frame_Of(DRAVIK_TRN_RES, "\x1bXP"));
    EXPECT_EQ(Count_In(log.Text(), "TRN_RES NOT HANDLED, NO ENGINE"), 1u) << log.Text();
}

// From the program's start, before the engine installs its hooks and before
// any reset, every call up finds a function: the terminal's CAN asks whether
// the automatic reversal is open (the legacy program) or marks the refusal
// (the service). Only a fresh process holds the start-up hooks, so the
// frame is handled in a child that runs this test alone, anew.
TEST(Link_Hooks_At_Start, ACanBeforeTheEngineIsInstalledIsHandled) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static Dravik_Msg can;
            Msg_Build_Bytes(&can, DRAVIK_CAN, nullptr, 0);
            Dispatch_Frame(&Eft_Link, &can);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
