// Frame exchange over real channels: a socket pair registered as a channel,
// with the test playing the peer (terminal or gateway) on the other end. The
// peer's answers are written before the call; the channel reads them in turn.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channels/channels.h"
#include "legacy/variant.h"
#include "link/exchange.h"
#include "link/frame.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "tests/support/link_script.h"
#include "tests/support/pty_pair.h"
#include "tests/support/test_support.h"

namespace {

using namespace link_script;

// The program's end of a line to a scripted peer, registered as a channel in
// a channel variable; the test holds the other end. Either a socket pair or a
// pseudo-terminal standing in for the terminal's serial port (then the
// channel is Eft_Com and Eft_Link).
struct Peer {
    int fd = -1;
    Channel* var = nullptr;

    void Open(Channel* channel_var) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        *channel_var = Channel_Add_Socket(fds[0]);
        ASSERT_GT(*channel_var, 0);
        var = channel_var;
        fd = fds[1];
    }
    void Open_Serial() {
        // Raw line: STX, ETX and the rest pass unchanged.
        Pty_Pair pty;
        ASSERT_TRUE(Attach_Terminal_Port(pty));
        fd = pty.Release_Master();
        var = &Eft_Com;
    }
    void Send(const Bytes& bytes) const {
        if (bytes.empty()) return;
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Everything the program wrote so far.
    Bytes Take() const {
        Bytes out;
        uint8_t buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    void Close_Peer() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    ~Peer() {
        if (var && *var > 0) Channel_Close(var);
        Close_Peer();
    }
};

class Exchange : public ::testing::Test {
protected:
    void SetUp() override {
        Reset_All();
        timeout_resp = 150;
        timeout_rw_lan = 80;
        timeout_rw_com = 80;
        Eft_Log_Brief = true;
    }
    void TearDown() override { Reset_All(); }
};

// ---------------------------------------------------------------- MsgWrite

TEST_F(Exchange, WriteControlFramesAndLargestRecord) {
    Peer eft;
    eft.Open(&Eft_Link);
    EXPECT_EQ(Send_Ack(&Eft_Link), 6);
    EXPECT_EQ(Send_Nak(&Eft_Link), 6);
    EXPECT_EQ(Send_Can(&Eft_Link), 6);
    EXPECT_EQ(Send_KeepAlive_Nak(), 7);
    EXPECT_EQ(eft.Take(), Cat({Ack_Frame, Nak_Frame, Can_Frame, Nak01_Frame}));

    static Dravik_Msg msg;
    Bytes data(Dravik_Max_Data);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    Msg_Build_Bytes(&msg, DRAVIK_MESSAGE, data.data(), data.size());
    EXPECT_EQ(MsgWrite(&Eft_Link, msg), static_cast<int>(Dravik_Max_Data + 6));
    Bytes wire = eft.Take();
    ASSERT_EQ(wire.size(), Dravik_Max_Data + 6);
    EXPECT_EQ(wire[0], 0x02);
    EXPECT_EQ(wire[1], DRAVIK_MESSAGE);
    EXPECT_EQ(wire[2], Dravik_Max_Data & 0xFF);
    EXPECT_EQ(wire[3], Dravik_Max_Data >> 8);
    EXPECT_EQ(0, memcmp(wire.data() + 4, data.data(), data.size()));
    EXPECT_EQ(wire[Dravik_Max_Data + 4], Crc8(wire.data() + 1, Dravik_Max_Data + 3));
    EXPECT_EQ(wire[Dravik_Max_Data + 5], 0x03);
}

TEST_F(Exchange, WriteRefusals) {
    Peer eft;
    eft.Open(&Eft_Link);
    static Dravik_Msg msg;
    std::string text(Dravik_Max_Data + 1, 'x');
    Msg_Build(&msg, DRAVIK_MESSAGE, text.c_str());
    {
        Log_Capture log;
        EXPECT_EQ(MsgWrite(&Eft_Link, msg), -1);
        char want[96];
        snprintf(want, sizeof want, "ERROR DATA LENGHT = %zu BYTE (x%02X x%02X) (%d)", Dravik_Max_Data + 1,
                 static_cast<unsigned>((Dravik_Max_Data + 1) & 0xFF), static_cast<unsigned>((Dravik_Max_Data + 1) >> 8),
                 Eft_Link);
        EXPECT_EQ(Count_In(log.Text(), want), 1u) << log.Text();
    }
    // A text far past the 16-bit range is refused the same way.
    std::string huge(0x10000 + 4, 'y');
    Msg_Build(&msg, DRAVIK_MESSAGE, huge.c_str());
    {
        Log_Capture log;
        EXPECT_EQ(MsgWrite(&Eft_Link, msg), -1);
        EXPECT_NE(log.Text().find("ERROR DATA LENGHT = 65535 BYTE (xFF xFF)"), std::string::npos) << log.Text();
    }
    EXPECT_TRUE(eft.Take().empty());

    Channel closed = 0;
    Msg_Build(&msg, DRAVIK_ACK, "");
    Log_Capture log;
    EXPECT_EQ(MsgWrite(&closed, msg), -1);
    EXPECT_EQ(Count_In(log.Text(), "ERROR WRITE, CLOSE CONNECTION (0)!"), 1u) << log.Text();
}

TEST_F(Exchange, WriteOfTransactionRequestStopsKeepAliveTimer) {
    Peer eft;
    eft.Open(&Eft_Link);
    keep_alive = 30;
    t_KeepAlive = 55;
    static Dravik_Msg msg;
    Msg_Build(&msg, DRAVIK_EVENT_RES, "\x1b" "eA");
    MsgWrite(&Eft_Link, msg);
    EXPECT_EQ(t_KeepAlive, 55);
    Msg_Build(&msg, DRAVIK_TRN_REQ, "\x1bXsi");
    MsgWrite(&Eft_Link, msg);
    EXPECT_EQ(t_KeepAlive, 0);
}

// ---------------------------------------------------------------- MsgRead

struct Read_Case {
    const char* what;
    Bytes input;
    int result;
    const char* line;  // a piece of the log, or nullptr
};

enum Line_Kind { SOCKET_LINE, SERIAL_LINE };

void Open_Line(Peer& eft, Line_Kind line) {
    if (line == SERIAL_LINE)
        eft.Open_Serial();
    else
        eft.Open(&Eft_Link);
}

void Run_Read_Cases(const std::vector<Read_Case>& cases, Line_Kind line) {
    for (const Read_Case& c : cases) {
        Reset_All();
        timeout_rw_lan = 80;
        timeout_rw_com = 80;
        Eft_Log_Brief = true;
        Peer eft;
        Open_Line(eft, line);
        eft.Send(c.input);
        static Dravik_Msg out;
        Log_Capture log;
        EXPECT_EQ(MsgRead(&Eft_Link, &out, 80), c.result) << c.what << (line == SERIAL_LINE ? " (serial)" : "");
        if (c.line) {
            EXPECT_NE(log.Text().find(c.line), std::string::npos) << c.what << "\n" << log.Text();
        }
        if (c.result > 0) {
            ASSERT_EQ(c.input.size(), static_cast<size_t>(c.result) + 2) << c.what;
            EXPECT_EQ(0, memcmp(out.raw, c.input.data() + 1, static_cast<size_t>(c.result))) << c.what;
        }
    }
}

TEST_F(Exchange, ReadCases) {
    Bytes over = {0x02, 0x63, (Dravik_Max_Data + 1) & 0xFF, (Dravik_Max_Data + 1) >> 8};
    Bytes nak_over = {0x02, 0x15, (Dravik_Max_Data + 1) & 0xFF, (Dravik_Max_Data + 1) >> 8};
    Bytes stx_etx_inside = Frame_Of(DRAVIK_TRN_RES, Bytes{0x02, 0x03, 0x02, 0x03, 0x03});
    std::vector<Read_Case> cases = {
        {"good ACK", Ack_Frame, 4, Is_Legacy ? "-> EFT Ack" : "EFT -> Ack ("},
        {"bad CRC on an ACK", {0x02, 0x06, 0x00, 0x00, 0xD2, 0x03}, -1, "ERROR, CRC=0xD2 (0xD1)"},
        {"bad CRC on a TRN_REQ", {0x02, 0x74, 0x00, 0x00, 0x00, 0x03}, -2, "ERROR, CRC=0x00 (0x71)"},
        {"bad ETX", {0x02, 0x06, 0x00, 0x00, 0xD1, 0x04}, -1, "ERROR, ETX=0x04"},
        {"length over the limit", over, -2, Is_Legacy ? "ERROR, LENGTH=" : "ERROR DATA LENGHT = "},
        {"NAK length over the limit", nak_over, -1, nullptr},
        {"short data", {0x02, 0x63, 0x05, 0x00, 'a', 'b'}, -2,
         Is_Legacy ? "ERROR READ DATA LEN=5" : "ERROR READ DATA (LEN=5)"},
        {"short tail", {0x02, 0x63, 0x02, 0x00, 'a', 'b'}, -2, "ERROR READ CRC+ETX"},
        {"type and length cut", {0x02, 0x63}, 0, "ERROR READ TYPE+LEN"},
        {"silence", {}, 0, nullptr},
        {"STX and ETX inside the data", stx_etx_inside, 9, nullptr},
        {"not STX", {0x41}, -1, "ERROR, STX=0x41"},
    };
    Run_Read_Cases(cases, SOCKET_LINE);
    Run_Read_Cases(cases, SERIAL_LINE);
}

TEST_F(Exchange, ReadLargestFrame) {
    Bytes data(Dravik_Max_Data);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
    Run_Read_Cases({{"largest", Frame_Of(DRAVIK_TRN_RES, data), static_cast<int>(Dravik_Max_Data) + 4, nullptr}},
                   SOCKET_LINE);
    Run_Read_Cases({{"largest", Frame_Of(DRAVIK_TRN_RES, data), static_cast<int>(Dravik_Max_Data) + 4, nullptr}},
                   SERIAL_LINE);
}

TEST_F(Exchange, GarbageBeforeStxLogsOnceThenFrameIsRead) {
    Peer eft;
    eft.Open(&Eft_Link);
    eft.Send(Cat({{'x', 'y', 0x03, 0x00}, Ack_Frame}));
    static Dravik_Msg out;
    Log_Capture log;
    int results[5];
    for (int& r : results) r = MsgRead(&Eft_Link, &out, 50);
    EXPECT_EQ(results[0], -1);
    EXPECT_EQ(results[3], -1);
    EXPECT_EQ(results[4], 4);
    EXPECT_EQ(Count_In(log.Text(), "ERROR, STX="), 1u) << log.Text();
    EXPECT_EQ(Stx_Error_Logged, 0);
}

TEST_F(Exchange, PeerClosedReadsNothing) {
    Peer eft;
    eft.Open(&Eft_Link);
    eft.Close_Peer();
    static Dravik_Msg out;
    EXPECT_EQ(MsgRead(&Eft_Link, &out, 50), 0);
    Channel closed = 0;
    Log_Capture log;
    EXPECT_EQ(MsgRead(&closed, &out, 50), 0);
    EXPECT_NE(log.Text().find("ERROR READ HANDLER"), std::string::npos);
}

TEST_F(Exchange, BadFrameDumpKeepsDataOutAtDefaultLevel) {
    // A result frame with a card number and a broken CRC.
    Bytes bad = Frame_Of(DRAVIK_TRN_RES, Bytes{0x1B, 'P', '4', '1', '1', '1', '2', '2', '2', '2'});
    bad[bad.size() - 2] ^= 0x55;
    for (int level : {0, 3}) {
        Reset_All();
        timeout_rw_lan = 80;
        Eft_Log_Level = level;
        Peer eft;
        eft.Open(&Eft_Link);
        eft.Send(bad);
        static Dravik_Msg out;
        Log_Capture log;
        EXPECT_EQ(MsgRead(&Eft_Link, &out, 50), -2);
        std::string text = log.Text();
        if (level == 0) {
            EXPECT_EQ(text.find("41112222"), std::string::npos) << text;
            EXPECT_EQ(text.find("34 31 31"), std::string::npos) << text;
            EXPECT_NE(text.find(" 02 63 0A 00 [10 data bytes]"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("34 31 31 31"), std::string::npos) << text;
            EXPECT_NE(text.find("41112222"), std::string::npos) << text;
        }
    }
}

TEST_F(Exchange, ReadTimerEffects) {
    Peer eft;
    eft.Open(&Eft_Link);
    static Dravik_Msg out;
    keep_alive = 20;

    // ACK: stops the ACK/NAK timer and the POS idle timer.
    t_AckNak = 9;
    t_OpiT4 = 9;
    eft.Send(Ack_Frame);
    EXPECT_EQ(MsgRead(&Eft_Link, &out, 50), 4);
    EXPECT_EQ(t_AckNak, 0);
    EXPECT_EQ(t_OpiT4, 0);

    // KEEPALIVE with no POS connection starts the keep-alive supervision;
    // another good frame restarts a running one and resets the log state.
    eft.Send(Frame_Of(DRAVIK_KEEPALIVE, Bytes{}));
    EXPECT_EQ(MsgRead(&Eft_Link, &out, 50), 4);
    EXPECT_GT(t_KeepAlive, 0);
    EXPECT_EQ(KeepAlive_State, 1);
    t_KeepAlive = 1;
    eft.Send(Frame_Of(DRAVIK_TRN_RES, Bytes{'r'}));
    EXPECT_EQ(MsgRead(&Eft_Link, &out, 50), 5);
    EXPECT_GT(t_KeepAlive, 1);
    EXPECT_EQ(KeepAlive_State, -1);

    // A bad EVENT_REQ still stops T4: its type was read.
    t_OpiT4 = 9;
    Bytes bad = Frame_Of(DRAVIK_EVENT_REQ, Bytes{'e'});
    bad[bad.size() - 2] ^= 1;
    eft.Send(bad);
    EXPECT_EQ(MsgRead(&Eft_Link, &out, 50), -2);
    EXPECT_EQ(t_OpiT4, 0);
}

TEST_F(Exchange, NakToBadFrameAfterRepeatedKeepAliveIsLogged) {
    // A repeated keep-alive with data gets no answer; the NAK that answers a
    // corrupted frame after it must still show in the log.
    Peer eft;
    eft.Open(&Eft_Link);
    static Dravik_Msg out;
    Bytes ka = Frame_Of(DRAVIK_KEEPALIVE, Bytes{'k'});
    Bytes bad = Frame_Of(DRAVIK_TRN_RES, Bytes{0x1B, 'X', 'P'});
    bad[bad.size() - 2] ^= 0x20;
    eft.Send(Cat({ka, ka, bad}));
    EXPECT_EQ(MsgRead(&Eft_Link, &out, 50), 5);
    EXPECT_EQ(MsgRead(&Eft_Link, &out, 50), 5);
    EXPECT_EQ(MsgRead(&Eft_Link, &out, 50), -2);
    Log_Capture log;
    EXPECT_EQ(Send_Nak(&Eft_Link), 6);
    EXPECT_NE(log.Text().find(Is_Legacy ? "<- EFT Nak\n" : "EFT <- Nak ("), std::string::npos) << log.Text();

    // The NAK answering a repeated empty keep-alive read here stays hidden.
    Bytes empty_ka = Frame_Of(DRAVIK_KEEPALIVE, Bytes{});
    eft.Send(Cat({empty_ka, empty_ka}));
    EXPECT_EQ(MsgRead(&Eft_Link, &out, 50), 4);
    Send_KeepAlive_Nak();
    EXPECT_EQ(MsgRead(&Eft_Link, &out, 50), 4);
    Log_Capture quiet;
    Send_KeepAlive_Nak();
    EXPECT_EQ(quiet.Text(), "");
}

TEST_F(Exchange, ConnectOutsideTransactionGetsSeparatorLine) {
    Peer eft;
    eft.Open(&Eft_Link);
    static Dravik_Msg out;
    eft.Send(Frame_Of(DRAVIK_CONNECT, Bytes{}));
    Log_Capture log;
    EXPECT_EQ(MsgRead(&Eft_Link, &out, 50), 4);
    EXPECT_EQ(Count_In(log.Text(), "\n" + std::string(62, '-') + "\n"), Is_Legacy ? 0u : 1u) << log.Text();
}

// ---------------------------------------------------------------- MsgSend

struct Send_Case {
    const char* what;
    uint8_t type;          // frame sent
    Bytes answers;         // what the terminal has ready
    int result;
    size_t sends;          // frames of that type written
    size_t repeat_lines;
    Bytes extra;           // written after the sends (a NAK for a bad answer)
    uint8_t pending;       // type waiting in the slot, 0 for none
};

void Run_Send_Case(const Send_Case& c, Line_Kind line) {
    const std::string what = std::string(c.what) + (line == SERIAL_LINE ? " (serial)" : "");
    Reset_All();
    timeout_resp = 80;
    timeout_rw_lan = 80;
    timeout_rw_com = 80;
    Peer eft;
    Open_Line(eft, line);
    eft.Send(c.answers);
    static Dravik_Msg msg;
    Msg_Build(&msg, c.type, "\x1bXs");
    Log_Capture log;
    EXPECT_EQ(MsgSend(&Eft_Link, msg), c.result) << what;

    Bytes sent_frame = Frame_Of(c.type, Bytes{0x1B, 'X', 's'});
    std::vector<Bytes> written = Frames_In(eft.Take());
    size_t sends = 0;
    for (const Bytes& f : written) sends += f == sent_frame;
    EXPECT_EQ(sends, c.sends) << what;
    if (!c.extra.empty()) {
        EXPECT_EQ(written.back(), c.extra) << what;
    } else {
        EXPECT_EQ(written.size(), c.sends) << what;
    }
    EXPECT_EQ(Count_In(log.Text(), Is_Legacy ? "REPEAT LAST MESSAGE" : "REPEAT LAST MESSAGE (SEND)"), c.repeat_lines)
        << what;

    static Dravik_Msg taken;
    Channel* from = nullptr;
    EXPECT_EQ(Pending_Frame_Take(&taken, &from), c.pending != 0) << what;
    if (c.pending) {
        EXPECT_EQ(taken.Type(), c.pending) << what;
        EXPECT_EQ(from, &Eft_Link) << what;
        EXPECT_FALSE(Pending_Frame_Waiting());
    }
}

TEST_F(Exchange, SendCases) {
    Bytes nak_data = Frame_Of(DRAVIK_NAK, Bytes{'9'});
    Bytes trn_res = Frame_Of(DRAVIK_TRN_RES, Bytes{0x1B, 'X', 'P'});
    Bytes event_req = Frame_Of(DRAVIK_EVENT_REQ, Bytes{0x1B, 'e', 'D'});
    Bytes keepalive = Frame_Of(DRAVIK_KEEPALIVE, Bytes{});
    Bytes bad_res = trn_res;
    bad_res[bad_res.size() - 2] ^= 0x40;
    std::vector<Send_Case> cases = {
        {"ACK", DRAVIK_EVENT_RES, Ack_Frame, SEND_ACKED, 1, 0, {}, 0},
        {"NAK then ACK", DRAVIK_EVENT_RES, Cat({Nak_Frame, Ack_Frame}), SEND_ACKED, 2, 1, {}, 0},
        {"three NAKs", DRAVIK_EVENT_RES, Cat({Nak_Frame, Nak_Frame, Nak_Frame}), 0, 3, 2, {}, 0},
        {"silence after TRN_REQ", DRAVIK_TRN_REQ, {}, 0, 1, 0, {}, 0},
        {"silence after EVENT_RES", DRAVIK_EVENT_RES, {}, 0, 3, 2, {}, 0},
        {"NAK with data", DRAVIK_TRN_REQ, nak_data, SEND_ACKED, 1, 0, {}, 0},
        {"TRN_RES instead of ACK", DRAVIK_EVENT_RES, trn_res, SEND_GOT_TRN_RES, 1, 0, {}, DRAVIK_TRN_RES},
        {"EVENT_REQ instead of ACK", DRAVIK_TRN_REQ, event_req, SEND_GOT_EVENT_REQ, 1, 0, {}, DRAVIK_EVENT_REQ},
        {"KEEPALIVE instead of ACK", DRAVIK_TRN_REQ, keepalive, SEND_GOT_KEEPALIVE, 1, 0, {}, DRAVIK_KEEPALIVE},
        {"bad answer", DRAVIK_EVENT_RES, bad_res, 0, 1, 0, Nak_Frame, 0},
        // A CAN in place of the ACK is the terminal's refusal: the wait
        // ends, nothing is sent again, and the CAN waits for the main loop.
        {"CAN instead of ACK of EVENT_RES", DRAVIK_EVENT_RES, Can_Frame, SEND_GOT_CAN, 1, 0, {}, DRAVIK_CAN},
        {"CAN instead of ACK of TRN_REQ", DRAVIK_TRN_REQ, Can_Frame, SEND_GOT_CAN, 1, 0, {}, DRAVIK_CAN},
        // A frame that is no answer crossed the one sent: held for the main
        // loop, whatever its type, and the answer still read.
        {"CONNECT then ACK", DRAVIK_EVENT_RES, Cat({Frame_Of(DRAVIK_CONNECT, Bytes{}), Ack_Frame}), SEND_ACKED, 1, 0,
         {}, DRAVIK_CONNECT},
        {"CONNECT, then silence", DRAVIK_EVENT_RES, Frame_Of(DRAVIK_CONNECT, Bytes{}), 0, 3, 2, {}, DRAVIK_CONNECT},
        // The terminal's host traffic crossed the gateway's block: kept for
        // the relay, and the block's ACK still read.
        {"SRV_REQ then ACK", DRAVIK_DATABLOCK, Cat({Frame_Of(DRAVIK_SRV_REQ, Bytes{0x1B, 'H'}), Ack_Frame}), SEND_ACKED,
         1, 0, {}, DRAVIK_SRV_REQ},
        {"SYS_REQ then ACK", DRAVIK_DATABLOCK, Cat({Frame_Of(DRAVIK_SYS_REQ, Bytes{0x1B, 'H'}), Ack_Frame}), SEND_ACKED,
         1, 0, {}, DRAVIK_SYS_REQ},
        {"EL_TICKET then ACK", DRAVIK_DATABLOCK, Cat({Frame_Of(DRAVIK_EL_TICKET, Bytes{0x1B, 'H'}), Ack_Frame}),
         SEND_ACKED, 1, 0, {}, DRAVIK_EL_TICKET},
        {"UPD_REQ then ACK", DRAVIK_DATABLOCK, Cat({Frame_Of(DRAVIK_UPD_REQ, Bytes{0x1B, 'H'}), Ack_Frame}), SEND_ACKED,
         1, 0, {}, DRAVIK_UPD_REQ},
    };
    for (const Send_Case& c : cases) {
        for (Line_Kind line : {SOCKET_LINE, SERIAL_LINE}) Run_Send_Case(c, line);
    }
}

TEST_F(Exchange, TransactionRequestTimerAroundSend) {
    // The legacy program starts the TRN_REQ timer when it sends the request
    // and stops it on the terminal's next frame other than a keep-alive.
    Peer eft;
    eft.Open(&Eft_Link);
    timeout_trn_req = 30;
    static Dravik_Msg msg;
    Msg_Build(&msg, DRAVIK_TRN_REQ, "\x1bXsi");
    eft.Send(Frame_Of(DRAVIK_KEEPALIVE, Bytes{}));
    EXPECT_EQ(MsgSend(&Eft_Link, msg), SEND_GOT_KEEPALIVE);
    if (Is_Legacy) {
        EXPECT_GT(t_TrnReq, 0);
    } else {
        EXPECT_EQ(t_TrnReq, 0);
    }
    t_TrnReq = 5;
    eft.Send(Ack_Frame);
    EXPECT_EQ(MsgSend(&Eft_Link, msg), SEND_ACKED);
    EXPECT_EQ(t_TrnReq, 0);
}

TEST_F(Exchange, SendOnClosedChannel) {
    static Dravik_Msg msg;
    Msg_Build(&msg, DRAVIK_TRN_REQ, "x");
    Log_Capture log;
    EXPECT_EQ(MsgSend(&Eft_Link, msg), 0);
    EXPECT_NE(log.Text().find("ERROR SENT, CHANNEL IS CLOSED (0)"), std::string::npos) << log.Text();
}

Msg_Send_Result Got(uint8_t type) {
    switch (type) {
        case DRAVIK_TRN_RES: return SEND_GOT_TRN_RES;
        case DRAVIK_EVENT_REQ: return SEND_GOT_EVENT_REQ;
        default: return SEND_GOT_KEEPALIVE;
    }
}

TEST_F(Exchange, PendingSlotNeverGivesUpAResult) {
    // The slot holds one frame. Of two that arrive before the main loop takes
    // one, the transaction result is kept; otherwise the first one stays.
    struct Case {
        uint8_t first, second, kept;
    } cases[] = {
        {DRAVIK_EVENT_REQ, DRAVIK_TRN_RES, DRAVIK_TRN_RES},
        {DRAVIK_KEEPALIVE, DRAVIK_TRN_RES, DRAVIK_TRN_RES},
        {DRAVIK_TRN_RES, DRAVIK_EVENT_REQ, DRAVIK_TRN_RES},
        {DRAVIK_TRN_RES, DRAVIK_KEEPALIVE, DRAVIK_TRN_RES},
        {DRAVIK_TRN_RES, DRAVIK_TRN_RES, DRAVIK_TRN_RES},
        {DRAVIK_EVENT_REQ, DRAVIK_KEEPALIVE, DRAVIK_EVENT_REQ},
        {DRAVIK_KEEPALIVE, DRAVIK_EVENT_REQ, DRAVIK_EVENT_REQ},
    };
    for (const Case& c : cases) {
        Reset_All();
        timeout_resp = 80;
        timeout_rw_lan = 80;
        Peer eft;
        eft.Open(&Eft_Link);
        eft.Send(Cat({Frame_Of(c.first, Bytes{'1'}), Frame_Of(c.second, Bytes{'2'})}));
        static Dravik_Msg msg;
        Msg_Build(&msg, DRAVIK_EVENT_RES, "a");
        EXPECT_EQ(MsgSend(&Eft_Link, msg), Got(c.first));
        Log_Capture log;
        EXPECT_EQ(MsgSend(&Eft_Link, msg), Got(c.second));
        // In the program's own order of tag and marker.
        EXPECT_NE(log.Text().find(Is_Legacy ? "-> EFT DRAVIK:" : "EFT -> DRAVIK:"), std::string::npos) << log.Text();
        EXPECT_NE(log.Text().find("DROPPED"), std::string::npos) << log.Text();
        static Dravik_Msg taken;
        Channel* from = nullptr;
        ASSERT_TRUE(Pending_Frame_Take(&taken, &from));
        EXPECT_EQ(from, &Eft_Link);
        EXPECT_EQ(taken.Type(), c.kept) << int(c.first) << " then " << int(c.second);
        EXPECT_EQ(taken.Data()[0], c.kept == c.first ? '1' : '2') << int(c.first) << " then " << int(c.second);
        EXPECT_FALSE(Pending_Frame_Take(&taken, &from));
    }
}

TEST_F(Exchange, AckIsPassedOnToOpenGateway) {
    Peer eft;
    Peer pmg;
    eft.Open(&Eft_Link);
    pmg.Open(&Pmg_Link);
    static Dravik_Msg msg;

    // The terminal's ACK goes on to the gateway ...
    eft.Send(Ack_Frame);
    Msg_Build(&msg, DRAVIK_SRV_RES, "r");
    EXPECT_EQ(MsgSend(&Eft_Link, msg), SEND_ACKED);
    EXPECT_EQ(pmg.Take(), Ack_Frame);

    // ... except for the answer to an EVENT_RES.
    eft.Send(Ack_Frame);
    Msg_Build(&msg, DRAVIK_EVENT_RES, "e");
    EXPECT_EQ(MsgSend(&Eft_Link, msg), SEND_ACKED);
    EXPECT_TRUE(pmg.Take().empty());

    // The gateway's ACK goes on to the terminal.
    pmg.Send(Ack_Frame);
    Msg_Build(&msg, DRAVIK_SRV_REQ, "q");
    eft.Take();
    EXPECT_EQ(MsgSend(&Pmg_Link, msg), SEND_ACKED);
    EXPECT_EQ(eft.Take(), Ack_Frame);
}

TEST_F(Exchange, AckCountsWhenGatewayWriteFails) {
    Peer eft;
    Peer pmg;
    eft.Open(&Eft_Link);
    pmg.Open(&Pmg_Link);
    pmg.Close_Peer();
    eft.Send(Ack_Frame);
    static Dravik_Msg msg;
    Msg_Build(&msg, DRAVIK_SRV_RES, "r");
    Log_Capture log;
    EXPECT_EQ(MsgSend(&Eft_Link, msg), SEND_ACKED);
    EXPECT_NE(log.Text().find("WRITE ERROR"), std::string::npos) << log.Text();
}

TEST_F(Exchange, DisconnectInsteadOfAckClosesGateway) {
    Peer eft;
    Peer pmg;
    eft.Open(&Eft_Link);
    pmg.Open(&Pmg_Link);
    keep_alive = 20;
    Bytes disconnect = Frame_Of(DRAVIK_DISCONNECT, Bytes{});
    eft.Send(disconnect);
    pmg.Send(Ack_Frame);  // the gateway acknowledges the DISCONNECT
    static Dravik_Msg msg;
    Msg_Build(&msg, DRAVIK_SRV_RES, "r");
    EXPECT_EQ(MsgSend(&Eft_Link, msg), SEND_GOT_DISCONNECT);
    EXPECT_EQ(pmg.Take(), disconnect);
    EXPECT_EQ(Pmg_Link, 0);
    // The terminal got the frame, our ACK, and the gateway's ACK passed on.
    EXPECT_EQ(eft.Take(), Cat({Frame_Of(DRAVIK_SRV_RES, Bytes{'r'}), Ack_Frame, Ack_Frame}));
    EXPECT_GT(t_KeepAlive, 0);
}

// ---------------------------------------------------------------- TLS reads

Bytes Tls_Script;
size_t Tls_At;
Bytes Tls_Written;

TEST_F(Exchange, TlsReadStepsCollectShortReads) {
    Peer pmg;
    pmg.Open(&Pmg_Link);
    pmg_tls = 12;
    Tls_Script = Cat({{'z'}, Frame_Of(DRAVIK_SRV_RES, Bytes{1, 2, 3, 4, 5, 6, 7})});
    Tls_At = 0;
    Tls_Written.clear();
    // Each read hands over at most two bytes, as a TLS record boundary may.
    Link_Tls.read = [](void* buf, int size, int* count) {
        int n = size < 2 ? size : 2;
        if (Tls_At + static_cast<size_t>(n) > Tls_Script.size()) n = static_cast<int>(Tls_Script.size() - Tls_At);
        memcpy(buf, Tls_Script.data() + Tls_At, static_cast<size_t>(n));
        Tls_At += static_cast<size_t>(n);
        *count = n;
        return 1;
    };
    Link_Tls.write = [](const void* data, int length, int* count) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        Tls_Written.insert(Tls_Written.end(), p, p + length);
        *count = length;
        return length;
    };
    static Dravik_Msg out;
    EXPECT_EQ(MsgRead(&Pmg_Link, &out, 50), -1);  // the stray byte
    EXPECT_EQ(MsgRead(&Pmg_Link, &out, 50), 11);
    EXPECT_EQ(out.Type(), DRAVIK_SRV_RES);
    EXPECT_EQ(out.Data()[6], 7);
    EXPECT_EQ(MsgRead(&Pmg_Link, &out, 50), 0);  // nothing more

    EXPECT_EQ(Send_Ack(&Pmg_Link), 6);
    EXPECT_EQ(Tls_Written, Ack_Frame);
    EXPECT_TRUE(pmg.Take().empty());  // nothing went around the TLS session
}

}  // namespace

// ---------------------------------------------------------------- read-ahead

namespace {

constexpr Line_Kind Line_Kinds[] = {SOCKET_LINE, SERIAL_LINE};

const char* Line_Name(Line_Kind line) { return line == SERIAL_LINE ? "serial line" : "socket"; }

// A fresh start with the terminal link on the kind of line, every read step
// waiting step_ms.
void Start_Line(Peer& eft, Line_Kind kind, int step_ms) {
    Reset_All();
    timeout_rw_lan = timeout_rw_com = step_ms;
    Open_Line(eft, kind);
    if (kind == SERIAL_LINE) Eft_Link = Eft_Com;
}

}  // namespace

// Frames that come in one piece are read in one go and taken out one by one:
// the second is ready for the wait at once, though the line itself is empty,
// and it wins over a later channel whose input waits in the system.
TEST_F(Exchange, FramesReadAheadAreTakenOneByOne) {
    for (Line_Kind kind : Line_Kinds) {
        SCOPED_TRACE(Line_Name(kind));
        Peer eft;
        Start_Line(eft, kind, 80);
        Peer pos;
        pos.Open(&Pos_Main);
        eft.Send(Cat({Ack_Frame, Frame_Of(DRAVIK_TRN_RES, "result"), Frame_Of(DRAVIK_EVENT_REQ, "ev")}));
        ASSERT_EQ(WAIT_FOR_INPUT(1000), Eft_Link);
        static Dravik_Msg msg;
        EXPECT_EQ(MsgRead(&Eft_Link, &msg, 0), 4);
        EXPECT_EQ(msg.Type(), DRAVIK_ACK);
        int fd = Channel_Type_Of(Eft_Link) == COMM ? Channel_Handle(Eft_Link) : Channel_Socket(Eft_Link);
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "the rest waits in the read buffer, not on the line";
        pos.Send(Bytes{'x'});
        EXPECT_EQ(WAIT_FOR_INPUT(1000), Eft_Link);
        EXPECT_EQ(MsgRead(&Eft_Link, &msg, 0), 10);
        EXPECT_EQ(msg.Type(), DRAVIK_TRN_RES);
        EXPECT_EQ(WAIT_FOR_INPUT(1000), Eft_Link);
        EXPECT_EQ(MsgRead(&Eft_Link, &msg, 0), 6);
        EXPECT_EQ(msg.Type(), DRAVIK_EVENT_REQ);
        EXPECT_EQ(WAIT_FOR_INPUT(1000), Pos_Main);
        EXPECT_EQ(Channel_Buffered(Eft_Link), 0);
    }
}

// A frame that comes one byte at a time is still read whole, each piece
// within the step's time-out.
TEST_F(Exchange, FrameSplitAtEveryByteIsRead) {
    for (Line_Kind kind : Line_Kinds) {
        SCOPED_TRACE(Line_Name(kind));
        Peer eft;
        Start_Line(eft, kind, 2000);
        Bytes frame = Frame_Of(DRAVIK_TRN_RES, std::string(40, 'r'));
        int fd = eft.fd;
        std::thread sender([fd, &frame] {
            for (uint8_t b : frame) {
                if (write(fd, &b, 1) != 1) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        static Dravik_Msg msg;
        int r = MsgRead(&Eft_Link, &msg, 2000);
        sender.join();
        EXPECT_EQ(r, 44);
        EXPECT_EQ(msg.Type(), DRAVIK_TRN_RES);
        EXPECT_EQ(Channel_Buffered(Eft_Link), 0);
    }
}

// Bytes read ahead do not make a step wait longer than its time-out: a frame
// whose data stops short fails after the step's time, and what was read of it
// is gone.
TEST_F(Exchange, StepTimeOutHoldsWithBytesReadAhead) {
    Peer eft;
    eft.Open(&Eft_Link);
    timeout_rw_lan = 100;
    Bytes whole = Frame_Of(DRAVIK_TRN_RES, std::string(20, 'd'));
    eft.Send(Bytes(whole.begin(), whole.begin() + 10));
    Log_Capture log;
    static Dravik_Msg msg;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MsgRead(&Eft_Link, &msg, 0), -2);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(took.count(), 90);
    EXPECT_LT(took.count(), 1500);
    EXPECT_NE(log.Text().find(Is_Legacy ? "ERROR READ DATA LEN=20" : "ERROR READ DATA (LEN=20)"), std::string::npos)
        << log.Text();
    EXPECT_EQ(Channel_Buffered(Eft_Link), 0);
}

// What was read ahead belongs to its connection: a closed channel or a
// replaced socket leaves nothing for the next one in the slot.
TEST_F(Exchange, ReadAheadGoesWithItsConnection) {
    static Dravik_Msg msg;
    {
        Peer eft;
        eft.Open(&Eft_Link);
        eft.Send(Cat({Ack_Frame, Ack_Frame}));
        ASSERT_EQ(MsgRead(&Eft_Link, &msg, 1000), 4);
        ASSERT_EQ(Channel_Buffered(Eft_Link), 6);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        int old = Channel_Socket(Eft_Link);
        ASSERT_EQ(Channel_Replace_Socket(Eft_Link, fds[0]), Eft_Link);
        close(old);
        EXPECT_EQ(Channel_Buffered(Eft_Link), 0);
        EXPECT_EQ(WAIT_FOR_INPUT(30), -1);
        close(fds[1]);
    }
    Peer eft;
    eft.Open(&Eft_Link);
    eft.Send(Cat({Ack_Frame, Ack_Frame}));
    ASSERT_EQ(MsgRead(&Eft_Link, &msg, 1000), 4);
    Channel slot = Eft_Link;
    Channel_Close(&Eft_Link);
    Peer next;
    next.Open(&Eft_Link);
    ASSERT_EQ(Eft_Link, slot);
    EXPECT_EQ(Channel_Buffered(Eft_Link), 0);
    EXPECT_EQ(WAIT_FOR_INPUT(30), -1);
}
