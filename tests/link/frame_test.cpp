/*
 * Checks how records are built for sending: CRC, byte layout, length limits and type names. The
 * builders fill a Dravik_Msg that holds type, length, data and CRC, and Wire_Of puts STX and ETX
 * around it so that whole frames can be compared with literal bytes. Over-long texts are checked
 * through the length the record reports and guard bytes behind it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "legacy/variant.h"
#include "link/frame.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Frame : public ::testing::Test {
protected:
    void SetUp() override { Reset_All(); }
    void TearDown() override { Reset_All(); }
};

// The record as it goes on the wire.
Bytes Wire_Of(const Dravik_Msg& msg) {
    // The 4 is type, two length bytes and CRC. Use this only on records whose length is within
    // Dravik_Max_Data: an over-long record reports more data than it holds, and the copy would run
    // past it.
    size_t record = msg.Length() + 4u;
    Bytes out(record + 2);
    out[0] = Dravik_STX;
    memcpy(out.data() + 1, msg.raw, record);
    out[record + 1] = Dravik_ETX;
    return out;
}

TEST_F(Frame, CrcCheckValue) {
    const char* digits = "123456789";
    // These nine digits are the customary check input for CRC algorithms, so a changed polynomial
    // or bit order shows here.
    EXPECT_EQ(Crc8(reinterpret_cast<const uint8_t*>(digits), 9), 0xA1);
    EXPECT_EQ(Crc8(nullptr, 0), 0x00);
}

TEST_F(Frame, BuiltFramesToTheByte) {
    struct Case {
        uint8_t type;
        Bytes data;
        Bytes wire;
    } cases[] = {
        {DRAVIK_ACK, {}, {0x02, 0x06, 0x00, 0x00, 0xD1, 0x03}},
        {DRAVIK_NAK, {}, {0x02, 0x15, 0x00, 0x00, 0x7F, 0x03}},
        {DRAVIK_CAN, {}, {0x02, 0x18, 0x00, 0x00, 0x6F, 0x03}},
        {DRAVIK_NAK, {0x01}, {0x02, 0x15, 0x01, 0x00, 0x01, 0x4C, 0x03}},
        {DRAVIK_TRN_REQ, {0x1B, 'X', 's', 'i'}, {0x02, 0x74, 0x04, 0x00, 0x1B, 'X', 's', 'i', 0x13, 0x03}},
        {DRAVIK_TRN_REQ, {}, {0x02, 0x74, 0x00, 0x00, 0x71, 0x03}},
        {DRAVIK_ART_COMMAND, {0xFF, 0x01}, {0x02, 0x61, 0x02, 0x00, 0xFF, 0x01, 0x04, 0x03}},
        {DRAVIK_TRN_REQ,
         {0x1B, 'X', 's', 'a', 0x1B, 'w', '4', '0', '0', '1', '8', '4'},
         {0x02, 0x74, 0x0C, 0x00, 0x1B, 'X', 's', 'a', 0x1B, 'w', '4', '0', '0', '1', '8', '4', 0x62, 0x03}},
    };
    static Dravik_Msg msg;
    for (const Case& c : cases) {
        // One record serves all rows, so the empty request after longer ones also shows that no
        // old data or CRC is picked up. For an empty row data() may be null, with size 0.
        uint8_t crc = Msg_Build_Bytes(&msg, c.type, c.data.data(), c.data.size());
        EXPECT_EQ(Wire_Of(msg), c.wire) << "type " << int(c.type);
        EXPECT_EQ(crc, c.wire[c.wire.size() - 2]);
        EXPECT_EQ(msg.Crc(), crc);
        EXPECT_EQ(msg.Record_Length(), static_cast<int>(c.data.size()) + 4);
    }
    // The text form gives the same record as the bytes form.
    Msg_Build(&msg, DRAVIK_TRN_REQ, "\x1bXsi");
    EXPECT_EQ(Wire_Of(msg), (Bytes{0x02, 0x74, 0x04, 0x00, 0x1B, 'X', 's', 'i', 0x13, 0x03}));
    Msg_Build(&msg, DRAVIK_TRN_REQ, "");
    EXPECT_EQ(Wire_Of(msg), (Bytes{0x02, 0x74, 0x00, 0x00, 0x71, 0x03}));
}

TEST_F(Frame, LargestRecordAndOverLongText) {
    static Dravik_Msg msg;
    std::string text(Dravik_Max_Data, 'a');
    // The repeating alphabet makes a shifted or misplaced copy visible, and it holds no NUL, which
    // would end the text early.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + i % 26);
    Msg_Build(&msg, DRAVIK_MESSAGE, text.c_str());
    EXPECT_EQ(msg.Length(), Dravik_Max_Data);
    // The length is stored low byte first, right after the type in raw[0].
    EXPECT_EQ(msg.raw[1], Dravik_Max_Data & 0xFF);
    EXPECT_EQ(msg.raw[2], Dravik_Max_Data >> 8);
    EXPECT_EQ(0, memcmp(msg.Data(), text.data(), text.size()));
    // The CRC covers type, length and data, thus the + 3, but neither STX nor itself.
    EXPECT_EQ(msg.Crc(), Crc8(msg.raw, Dravik_Max_Data + 3));

    // One byte more: the record says so and keeps to its own size.
    struct Guarded {
        // The guard lies behind the record in the same struct, so a write past the record's end
        // changes it.
        Dravik_Msg msg;
        uint8_t guard[16];
    };
    static Guarded g;
    memset(g.guard, 0xEE, sizeof g.guard);
    text.push_back('z');
    Msg_Build(&g.msg, DRAVIK_MESSAGE, text.c_str());
    // The length is not cut to the maximum, so a caller can recognise the over-long record by
    // comparing it with Dravik_Max_Data.
    EXPECT_EQ(g.msg.Length(), Dravik_Max_Data + 1);
    for (uint8_t b : g.guard) EXPECT_EQ(b, 0xEE);

    // A text past the 16-bit range must not wrap to a short, valid length.
    std::string huge(0x10000 + 10, 'h');
    Msg_Build(&g.msg, DRAVIK_MESSAGE, huge.c_str());
    // 0x10000 + 10 cut to 16 bits would be 10, a believable length; the builder must stop at
    // 0xFFFF instead.
    EXPECT_EQ(g.msg.Length(), 0xFFFF);
    EXPECT_GT(g.msg.Length(), Dravik_Max_Data);
    for (uint8_t b : g.guard) EXPECT_EQ(b, 0xEE);
}

// Types without a name fall back to "x" and two hex digits, as 0x99 gives "x99", or to "?" in the
// legacy variant. DRAVIK_CAN and DRAVIK_TEST take this path too.
TEST_F(Frame, TypeNames) {
    struct Case {
        uint8_t type;
        const char* name;
        const char* legacy;
    } cases[] = {
        {DRAVIK_ACK, "ACK", "ACK"},
        {DRAVIK_NAK, "NAK", "NAK"},
        {DRAVIK_SYN, "SYN", "DRAVIK_SYN"},
        {DRAVIK_CAN, "x18", "?"},
        {DRAVIK_TEST, "x30", "?"},
        {DRAVIK_KEEPALIVE, "KEEPALIVE", "KEEPALIVE"},
        {DRAVIK_SYS_REQ, "SYS_REQ", "SYST_REQ"},
        {DRAVIK_SYS_RES, "SYS_RES", "SYST_RES"},
        {DRAVIK_ART_RESPONSE, "ART_RESPONSE", "ART_RESPONSE"},
        {DRAVIK_TRN_REQ, "TRN_REQ", "TRN_REQ"},
        {0x99, "x99", "?"},
    };
    for (const Case& c : cases) EXPECT_STREQ(Msg_Type_Name(c.type), Is_Legacy ? c.legacy : c.name);
}

}  // namespace
