#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "legacy/variant.h"
#include "link/frame.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "tests/support/link_script.h"
#include "tests/support/test_support.h"

namespace {

using link_script::Bytes;
using link_script::Frame_Of;

constexpr int Eft_Channel = 3;
constexpr int Pmg_Channel = 5;

class Msg_Log_Test : public ::testing::Test {
protected:
    Fake_Clock clock;  // the legacy program's pause after a hex dump takes no time

    void SetUp() override {
        Reset_All();
        // Only the tag lookup needs the roles; nothing is opened.
        Eft_Link = Eft_Channel;
        Eft_Log_Brief = true;
    }
    void TearDown() override {
        Eft_Link = 0;
        Pmg_Link = 0;
        Reset_All();
    }
};

// The log line of one frame without its time stamp, or "" when none.
std::string Logged(int direction, int channel, const Bytes& frame) {
    Log_Capture log;
    Msg_Log(direction, channel, frame.data());
    std::string text = log.Text();
    size_t stamp_end = text.find(' ', text.find(' ') + 1);  // "yy-mm-dd hh:mm:ss.mmm"
    return stamp_end == std::string::npos ? text : text.substr(stamp_end + 1);
}

std::string Line(const char* marker, const char* tag, const char* name, int channel) {
    char buf[160];
    if (Is_Legacy)
        snprintf(buf, sizeof buf, "%s %s %s\n", marker, tag, name);
    else
        snprintf(buf, sizeof buf, "%s %s %s (%d)\n", tag, marker, name, channel);
    return buf;
}

TEST_F(Msg_Log_Test, KeepAliveSequence) {
    const Bytes empty{};
    const Bytes one{0x01};
    const Bytes some{'A', 'B'};
    const char* nak01 = Is_Legacy ? "Nak+Data" : "NakWithData";
    const char* no_nak = Is_Legacy ? "KeepAlive no Nak" : "KeepAliveNoNak";
    struct Step {
        int direction;  // 1 out, 0 in
        uint8_t type;
        Bytes data;
        const char* name;  // nullptr: no line
        int state;         // KeepAlive_State after the frame
    } steps[] = {
        {0, DRAVIK_KEEPALIVE, empty, "KeepAlive", 1},
        {1, DRAVIK_NAK, one, nak01, 1},
        {0, DRAVIK_KEEPALIVE, empty, nullptr, 1},  // a repeat and its answer stay out
        {1, DRAVIK_NAK, one, nullptr, 1},
        {0, DRAVIK_KEEPALIVE, empty, nullptr, 1},
        {1, DRAVIK_NAK, one, nullptr, 1},
        {0, DRAVIK_KEEPALIVE, some, no_nak, 0},    // another kind is logged again
        {0, DRAVIK_KEEPALIVE, some, nullptr, 0},   // repeated, and it gets no answer
        {1, DRAVIK_TRN_REQ, {0x1B, 'X', 's'}, nullptr, 0},
        {0, DRAVIK_NAK, empty, "Nak", 0},          // a real NAK later is never hidden
        {0, DRAVIK_KEEPALIVE, empty, "KeepAlive", 1},
        {0, DRAVIK_KEEPALIVE, empty, nullptr, 1},
        {1, DRAVIK_ACK, empty, "Ack", 1},          // anything between ends the hiding
        {1, DRAVIK_NAK, one, nak01, 1},
    };
    int i = 0;
    for (const Step& s : steps) {
        std::string want = s.name ? Line(s.direction ? "<-" : "->", "EFT", s.name, Eft_Channel) : "";
        EXPECT_EQ(Logged(s.direction, Eft_Channel, Frame_Of(s.type, s.data)), want) << "step " << i;
        EXPECT_EQ(KeepAlive_State, s.state) << "step " << i;
        ++i;
    }
}

TEST_F(Msg_Log_Test, KeepAliveTraceFollowsTheSameRule) {
    Eft_Log_Brief = false;
    Eft_Log_Level = 2;
    Bytes ka = Frame_Of(DRAVIK_KEEPALIVE, Bytes{});
    Bytes nak01 = Frame_Of(DRAVIK_NAK, Bytes{0x01});
    EXPECT_NE(Logged(0, Eft_Channel, ka).find("KEEPALIVE:"), std::string::npos);
    EXPECT_NE(Logged(1, Eft_Channel, nak01).find("NAK:"), std::string::npos);
    EXPECT_EQ(Logged(0, Eft_Channel, ka), "");
    EXPECT_EQ(Logged(1, Eft_Channel, nak01), "");
}

TEST_F(Msg_Log_Test, LegacyLogKeepaliveNamesEveryOne) {
    if (!Is_Legacy) GTEST_SKIP() << "log_keepalive is a legacy setting";
    log_keepalive = true;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Logged(0, Eft_Channel, Frame_Of(DRAVIK_KEEPALIVE, Bytes{})), Line("->", "EFT", "KeepAlive", 0));
        EXPECT_EQ(Logged(0, Eft_Channel, Frame_Of(DRAVIK_KEEPALIVE, Bytes{'x'})), Line("->", "EFT", "KeepAlive+Data", 0));
        EXPECT_EQ(KeepAlive_State, -1);
        EXPECT_EQ(KeepAlive_Repeat, 0);
    }
}

TEST_F(Msg_Log_Test, OneLineNames) {
    Pmg_Link = Pmg_Channel;
    Bytes ten(10, 'z');
    struct Case {
        int direction;
        int channel;
        uint8_t type;
        Bytes data;
        const char* name;    // nullptr: no line
        const char* legacy;  // nullptr: no line
    } cases[] = {
        {1, Eft_Channel, DRAVIK_ACK, {}, "Ack", "Ack"},
        {0, Eft_Channel, DRAVIK_ACK, {'1'}, "AckWithData", "Ack+Data"},
        {0, Eft_Channel, DRAVIK_NAK, {}, "Nak", "Nak"},
        {0, Eft_Channel, DRAVIK_CAN, {}, "CAN", "DRAVIK TYPE 0x18, 4 char"},
        {0, Eft_Channel, DRAVIK_TEST, {'t'}, "DRAVIK Test", "DRAVIK Test"},
        {0, Eft_Channel, DRAVIK_CONNECT, {}, "Connect", "Connect"},
        {0, Pmg_Channel, DRAVIK_SRV_RES, {'r'}, "SrvRes", "SrvRes"},
        {0, Eft_Channel, DRAVIK_EL_TICKET, {}, "ElTicket", "El.Ticket"},
        {0, Eft_Channel, DRAVIK_LOGDATA, {}, "DataLog", "DataLog"},
        {0, Eft_Channel, DRAVIK_UPD_REQ, {}, "UpdateReq", "UpdateReq"},
        {0, Eft_Channel, DRAVIK_ART_RESPONSE, {}, "ArtRes", "ArtRes"},
        {1, Eft_Channel, DRAVIK_ART_COMMAND, {0xFF, 0x01}, "ArtCom (01FF)\n", "ArtCom (01FF)\n"},
        {1, Pmg_Channel, DRAVIK_ART_COMMAND, {0xFF, 0x01}, "ArtCom", "ArtCom"},
        {0, Eft_Channel, DRAVIK_ART_COMMAND, {0x10}, "ArtCom", "ArtCom"},  // no code to show
        {0, Eft_Channel, DRAVIK_ART_COMMAND, {}, "ArtCom", "ArtCom"},
        {0, Eft_Channel, 0x99, ten, "DRAVIK TYPE 0x99, 14 char", "DRAVIK TYPE 0x99, 14 char"},
        {0, Eft_Channel, DRAVIK_TRN_RES, {'c'}, nullptr, nullptr},
        {0, Eft_Channel, DRAVIK_EVENT_REQ, {'e'}, nullptr, nullptr},
        {1, Eft_Channel, DRAVIK_EVENT_RES, {'h'}, nullptr, nullptr},
        {1, Eft_Channel, DRAVIK_TRN_REQ, {'t'}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const char* name = Is_Legacy ? c.legacy : c.name;
        std::string want =
            name ? Line(c.direction ? "<-" : "->", c.channel == Eft_Channel ? "EFT" : "PMG", name, c.channel) : "";
        EXPECT_EQ(Logged(c.direction, c.channel, Frame_Of(c.type, c.data)), want) << "type " << int(c.type);
    }
}

TEST_F(Msg_Log_Test, TraceOfUnnamedTypesAndAckStopsAckTimer) {
    Eft_Log_Level = 3;
    std::string trace = Logged(0, Eft_Channel, Frame_Of(DRAVIK_TRN_RES, Bytes{'c', 'd'}));
    EXPECT_NE(trace.find(Is_Legacy ? "-> EFT TRN_RES:" : "EFT -> TRN_RES: (3)"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" 02 63 02 00 63 64"), std::string::npos) << trace;
    trace = Logged(0, Eft_Channel, Frame_Of(0x99, Bytes(10, 'z')));
    EXPECT_NE(trace.find(Is_Legacy ? " ?:" : " x99:"), std::string::npos) << trace;

    t_AckNak = 77;
    Logged(0, Eft_Channel, Frame_Of(DRAVIK_ACK, Bytes{}));
    EXPECT_EQ(t_AckNak, 0);
}

// The log with its dump lines joined: a value cut by a line end of the dump
// is found whole.
std::string Joined(std::string text) {
    for (size_t at; (at = text.find("\n ")) != std::string::npos;) text.erase(at, 2);
    return text;
}

std::string Hex_Of(const std::string& text) {
    std::string hex;
    char pair[4];
    for (unsigned char c : text) {
        snprintf(pair, sizeof pair, "%02X ", c);
        hex += pair;
    }
    return hex;
}

TEST_F(Msg_Log_Test, FrameDumpsHideCardData) {
    Pmg_Link = Pmg_Channel;
    Eft_Log_Level = 3;  // the text and the hex dump
    const std::string pan = "4761739001010119";
    const std::string track = "4761739001010119=25122010000000000";
    struct Case {
        int channel;
        uint8_t type;
        std::string data;
        std::string shown;   // in the text dump
        std::string hidden;  // neither in the text nor in the hex dump
    } cases[] = {
        {Eft_Channel, DRAVIK_TRN_RES, "\x1bXP\x1b" "A100\x1bP" + pan + "\x1bq" + track + "\x1b" "a12", "|P476173******0119|q" +
             std::string(track.size(), '*') + "|a12", "739001"},
        {Eft_Channel, DRAVIK_TRN_RES, "\x1bXP\x1b" "8\x1cT\x1d" "1B" + pan + "^X\x1d" "2" + track + "\x1d" "3" + pan +
             "\x1cY01", "|8.T~1" + std::string(pan.size() + 3, '*') + "~2", "=2512"},
        {Eft_Channel, DRAVIK_TRN_REQ, "\x1bXP\x1b" "2" + track + "\x1bj7", "|2" + std::string(track.size(), '*') + "|j7",
         "2512"},
        {Eft_Channel, DRAVIK_EVENT_REQ, "\x1b" "eP\x1bP" + pan, "|P476173******0119", "739001"},
        // The terminal's texts: a display, a receipt line.
        {Eft_Channel, DRAVIK_EVENT_REQ, "\x1b" "eL\x1cLKarta " + pan, "|eL.LKarta 476173******0119", "739001"},
        {Eft_Channel, DRAVIK_EVENT_REQ, "\x1b" "eT\x1ct1\x1cTUCTENKA\nCARD " + pan + "\nCastka 5,00",
         "_CARD 476173******0119_Castka", "739001"},
        // Gateway traffic: the digit runs that pass the check.
        {Pmg_Channel, DRAVIK_SRV_REQ, "PAN=" + pan + ";REF=4761739001010118;" + pan.substr(0, 12),
         "PAN=476173******0119;REF=4761739001010118;476173900101", "=4761739001010119"},
        // A card number after a two-digit length, followed by its expiry, in
        // track 2: inside a longer run, or with what follows its "=".
        {Pmg_Channel, DRAVIK_SRV_RES, "\x1bH16" + pan, "|H164761********0119", "739001"},
        {Eft_Channel, DRAVIK_SRV_REQ, "\x1bH" + pan + "2512", "|H476173*********92512", "739001"},
        {Eft_Channel, DRAVIK_SRV_REQ, "\x1bH;" + pan + "=25121011234?", "|H;476173******0119=***********?", "2512101"},
    };
    for (const Case& c : cases) {
        const std::string log = Joined(Logged(0, c.channel, Frame_Of(c.type, c.data)));
        EXPECT_NE(log.find(c.shown), std::string::npos) << log;
        EXPECT_EQ(log.find(c.hidden), std::string::npos) << log;
        EXPECT_EQ(log.find(Hex_Of(c.hidden)), std::string::npos) << log;
    }
}

// Binary host traffic carries card numbers as packed digits: the hex dump
// shows the bytes that hold the hidden digits as the marker, as it shows a
// text card number's; a field-format frame's text is not read as packed.
TEST_F(Msg_Log_Test, PackedCardNumbersHiddenInHostFrameDumps) {
    Pmg_Link = Pmg_Channel;
    Eft_Log_Level = 3;  // the text and the hex dump
    const Bytes pan{0x47, 0x61, 0x73, 0x90, 0x01, 0x01, 0x01, 0x19};
    const Bytes track{0xD2, 0x51, 0x21, 0x01, 0x98, 0x76, 0x54, 0x32, 0x1F};
    struct Case {
        int channel;
        uint8_t type;
        Bytes data;
        const char* shown;   // in the hex dump
        const char* hidden;  // not in the hex dump
    } cases[] = {
        // From the 8 before it, 14 digits pass the check too.
        {Eft_Channel, DRAVIK_SRV_REQ, link_script::Cat({{0x1B, 'H', 0x08}, pan, {0xA0}}),
         " 1B 48 08 47 2A 2A 2A 2A 2A 01 19 A0 ", "90 01 01"},
        {Pmg_Channel, DRAVIK_SRV_RES, link_script::Cat({{0x1B, 'H', 0x0F}, pan, track}),
         " 1B 48 0F 47 61 73 2A 2A 2A 01 19 2A 2A 2A 2A 2A 2A 2A 2A 2A ", "51 21 01"},
        {Pmg_Channel, DRAVIK_DATABLOCK, link_script::Cat({{0x01, 0x00}, {0x37, 0x82, 0x82, 0x24, 0x63, 0x10, 0x00, 0x5F}}),
         " 01 00 37 82 82 2A 2A 2A 00 5F ", "24 63"},
        // Text that reads as packed digits stays in a field-format frame.
        {Eft_Channel, DRAVIK_EVENT_REQ, Bytes{0x1B, 'e', 'L', 0x1C, 'L', 'P', 'A', 'Y', ' ', '1', '2', '3', '4', '5', '6'},
         " 1B 65 4C 1C 4C 50 41 59 20 31 32 33 34 35 36 ", "2A"},
    };
    for (const Case& c : cases) {
        const std::string log = Joined(Logged(0, c.channel, Frame_Of(c.type, c.data)));
        EXPECT_NE(log.find(c.shown), std::string::npos) << log;
        EXPECT_EQ(log.find(c.hidden), std::string::npos) << log;
    }
}

TEST_F(Msg_Log_Test, DataBlockNumbering) {
    Bytes block = Frame_Of(DRAVIK_DATABLOCK, Bytes{1, 0, 2, 0, 'p'});
    struct Step {
        int direction;
        uint8_t type;
        const char* name;
    } steps[] = {
        {1, DRAVIK_DATABLOCK, "DataBlock #1"}, {1, DRAVIK_DATABLOCK, "DataBlock #2"},
        {0, DRAVIK_CONNECT, "Connect"},        {1, DRAVIK_DATABLOCK, "DataBlock #1"},
        {0, DRAVIK_DATABLOCK, "DataBlock #2"}, {0, DRAVIK_DATABLOCK, "DataBlock #2"},  // received: no count
        {1, DRAVIK_DATABLOCK, "DataBlock #2"}, {1, DRAVIK_DATABLOCK, "DataBlock #3"},
        {1, DRAVIK_DISCONNECT, "Disconnect"},  {1, DRAVIK_DATABLOCK, "DataBlock #1"},
    };
    for (const Step& s : steps) {
        Bytes frame = s.type == DRAVIK_DATABLOCK ? block : Frame_Of(s.type, Bytes{});
        EXPECT_EQ(Logged(s.direction, Eft_Channel, frame), Line(s.direction ? "<-" : "->", "EFT", s.name, Eft_Channel));
    }
}

TEST_F(Msg_Log_Test, NoOneLinerWithoutBriefSwitch) {
    Eft_Log_Brief = false;
    EXPECT_EQ(Logged(0, Eft_Channel, Frame_Of(DRAVIK_ACK, Bytes{})), "");
    // The keep-alive state still moves.
    Logged(0, Eft_Channel, Frame_Of(DRAVIK_KEEPALIVE, Bytes{}));
    EXPECT_EQ(KeepAlive_State, 1);
}

}  // namespace
