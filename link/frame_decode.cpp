/*
 * Tests the bytes in wire order and returns at the first test that fails. No state is kept between
 * calls, so a caller that gets Need_More adds bytes and calls again from the frame's start.
 */
#include "link/frame_decode.h"

#include <cstring>

Frame_Decoded Frame_Decode(const uint8_t* bytes, size_t count, Dravik_Msg* out) {
    Frame_Decoded d{Frame_Status::Need_More, 1, 0, 0, 0, 0};
    if (count < 1) return d;
    if (bytes[0] != Dravik_STX) {
        d.status = Frame_Status::Not_Stx;
        d.got = bytes[0];
        return d;
    }
    d.need = 4;
    if (count < 4) return d;
    d.type = bytes[1];
    d.length = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
    if (d.length > Dravik_Max_Data) {
        d.status = Frame_Status::Too_Long;
        return d;
    }
    d.need = static_cast<size_t>(d.length) + Dravik_Frame_Overhead;
    if (count < d.need) return d;
    const size_t crc_at = 4 + static_cast<size_t>(d.length);
    // ETX is tested before the CRC, so a frame wrong in both reports Bad_Etx. With length 5, need
    // is 11, the CRC at index 9, ETX at 10.
    if (bytes[crc_at + 1] != Dravik_ETX) {
        d.status = Frame_Status::Bad_Etx;
        d.got = bytes[crc_at + 1];
        return d;
    }
    uint8_t crc = Crc8(bytes + 1, static_cast<size_t>(d.length) + 3);
    if (crc != bytes[crc_at]) {
        d.status = Frame_Status::Bad_Crc;
        d.got = bytes[crc_at];
        d.computed = crc;
        return d;
    }
    d.status = Frame_Status::Good;
    if (out != nullptr) memcpy(out->raw, bytes + 1, static_cast<size_t>(d.length) + 4);
    return d;
}
