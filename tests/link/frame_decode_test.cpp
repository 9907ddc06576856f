// The pure decoding step of the frame reader, driven with bytes directly.
#include <gtest/gtest.h>

#include <cstring>

#include "link/frame_decode.h"
#include "tests/support/link_script.h"
#include "tests/support/test_support.h"

namespace {

using link_script::Bytes;
using link_script::Cat;
using link_script::Frame_Of;

// The need column counts bytes from the start of the frame, not the bytes still missing: with 4 of
// 10 bytes present it is 10, not 6. The zeros for got and computed are not compared unless the
// status is one that the loop checks them for.
struct Decode_Case {
    const char* what;
    Bytes input;
    Frame_Status status;
    size_t need;
    uint8_t got;
    uint8_t computed;
};

TEST(Frame_Decode, Table) {
    Bytes trn = Frame_Of(0x74, Bytes{0x1B, 'X', 's', 'i'});
    Bytes bad_crc = trn;
    // The CRC is the byte before the ETX, so this leaves header, data and ETX intact and only the
    // CRC comparison can fail.
    bad_crc[bad_crc.size() - 2] ^= 0x01;
    Bytes bad_etx = trn;
    bad_etx.back() = 0x04;
    // The end of this frame must come from its length, 3 + 6 = 9 bytes; a search for 0x03 would
    // stop inside the data.
    Bytes stx_inside = Frame_Of(0x45, Bytes{0x02, 0x03, 0x02});
    // Four bytes only: the length must be refused from the header alone, without waiting for data.
    Bytes too_long{0x02, 0x4D, static_cast<uint8_t>((Dravik_Max_Data + 1) & 0xFF),
                   static_cast<uint8_t>((Dravik_Max_Data + 1) >> 8)};
    Bytes longest = Frame_Of(0x4D, Bytes(Dravik_Max_Data, 0x5A));
    const Decode_Case cases[] = {
        {"nothing yet", {}, Frame_Status::Need_More, 1, 0, 0},
        {"STX only", {0x02}, Frame_Status::Need_More, 4, 0, 0},
        {"header of a 4-byte frame", Bytes(trn.begin(), trn.begin() + 4), Frame_Status::Need_More, 10, 0, 0},
        {"all but the ETX", Bytes(trn.begin(), trn.end() - 1), Frame_Status::Need_More, 10, 0, 0},
        {"not STX", {0x15, 0x02}, Frame_Status::Not_Stx, 1, 0x15, 0},
        {"ACK", {0x02, 0x06, 0x00, 0x00, 0xD1, 0x03}, Frame_Status::Good, 6, 0, 0},
        {"ACK with a wrong CRC", {0x02, 0x06, 0x00, 0x00, 0xD2, 0x03}, Frame_Status::Bad_Crc, 6, 0xD2, 0xD1},
        {"NAK 01", {0x02, 0x15, 0x01, 0x00, 0x01, 0x4C, 0x03}, Frame_Status::Good, 7, 0, 0},
        {"transaction request", trn, Frame_Status::Good, 10, 0, 0},
        {"a frame with more bytes behind it", Cat({trn, {0x02}}), Frame_Status::Good, 10, 0, 0},
        {"CRC flipped", bad_crc, Frame_Status::Bad_Crc, 10, bad_crc[8], trn[8]},
        {"ETX wrong", bad_etx, Frame_Status::Bad_Etx, 10, 0x04, 0},
        {"STX and ETX inside the data", stx_inside, Frame_Status::Good, 9, 0, 0},
        {"length above the limit", too_long, Frame_Status::Too_Long, 4, 0, 0},
        {"longest frame", longest, Frame_Status::Good, Dravik_Max_Data + 6, 0, 0},
    };
    for (const Decode_Case& c : cases) {
        SCOPED_TRACE(c.what);
        static Dravik_Msg out;
        // The record is static and shared by the rows, so the marker is set again each time; a
        // good frame before would have overwritten it.
        memset(out.raw, 0xEE, 8);
        Frame_Decoded d = Frame_Decode(c.input.data(), c.input.size(), &out);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.need, c.need);
        if (c.status == Frame_Status::Not_Stx || c.status == Frame_Status::Bad_Etx ||
            c.status == Frame_Status::Bad_Crc) {
            EXPECT_EQ(d.got, c.got);
        }
        if (c.status == Frame_Status::Bad_Crc) {
            EXPECT_EQ(d.computed, c.computed);
        }
        if (c.status == Frame_Status::Good) {
            EXPECT_EQ(d.type, c.input[1]);
            // The record starts at the type byte, hence the + 1. The 4 covers type, two length
            // bytes and CRC; STX and ETX are not kept.
            EXPECT_EQ(0, memcmp(out.raw, c.input.data() + 1, d.length + 4u));
        } else {
            EXPECT_EQ(out.raw[0], 0xEE) << "the record is left alone";
        }
        // Once the header is there behind an STX, type and length are reported whatever the
        // status, even for an incomplete or over-long frame.
        if (c.input.size() >= 4 && c.status != Frame_Status::Not_Stx) {
            EXPECT_EQ(d.type, c.input[1]);
            EXPECT_EQ(d.length, c.input[2] | (c.input[3] << 8));
        }
    }
}

TEST(Frame_Decode, NullRecordAndEveryCutOfAFrame) {
    Bytes frame = Frame_Of(0x63, Bytes{0x1B, 'X', 'P', 0x1B, 'r', '0'});
    for (size_t n = 0; n < frame.size(); ++n) {
        Frame_Decoded d = Frame_Decode(frame.data(), n, nullptr);
        EXPECT_EQ(d.status, Frame_Status::Need_More) << n;
        // A need no larger than n would leave a caller that waits for that many bytes asking
        // forever.
        EXPECT_GT(d.need, n) << n;
    }
    EXPECT_EQ(Frame_Decode(frame.data(), frame.size(), nullptr).status, Frame_Status::Good);
}

}  // namespace
