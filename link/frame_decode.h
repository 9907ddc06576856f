#pragma once
// The pure decoding step of the frame reader: bytes in, a frame or the reason
// it is not one out. No I/O, no timers, no log. MsgRead feeds it the bytes it
// has read so far; tests and fuzzers feed it directly.
#include <cstddef>
#include <cstdint>

#include "link/frame.h"

enum class Frame_Status {
    Good,       // a whole, correct frame; copied into the record
    Need_More,  // correct so far; `need` bytes in all are wanted
    Not_Stx,    // the first byte is not STX
    Too_Long,   // the length is above the limit
    Bad_Etx,    // the byte behind the CRC is not ETX
    Bad_Crc,    // the CRC does not match
};

struct Frame_Decoded {
    Frame_Status status;
    size_t need;       // Need_More: the bytes wanted in all; Good: the frame's size
    uint8_t type;      // known once 4 bytes are in
    uint16_t length;   // known once 4 bytes are in
    uint8_t got;       // Not_Stx: the first byte; Bad_Etx: the byte found; Bad_Crc: the CRC received
    uint8_t computed;  // Bad_Crc: the CRC computed
};

// Decodes the frame at the start of bytes (count bytes available, the frame's
// STX first). A Good frame is copied into out (type, length, data, CRC); out is
// not touched otherwise and may be null.
Frame_Decoded Frame_Decode(const uint8_t* bytes, size_t count, Dravik_Msg* out);
