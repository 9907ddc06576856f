// The Dravik frame decoder on any bytes, fed in any cut: it never reads past
// what it was given, wants more only when more can help, and a frame it calls
// good is one whose CRC holds.
#include <cstdlib>
#include <cstring>

#include "link/frame.h"
#include "link/frame_decode.h"
#include "tools/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz_Setup();
    static Dravik_Msg msg;
    size_t pos = 0;
    while (pos < size) {
        // Grow the view byte by byte until the decoder stops asking for more.
        size_t have = 1;
        Frame_Decoded d{};
        for (;;) {
            d = Frame_Decode(data + pos, have, &msg);
            if (d.status != Frame_Status::Need_More) break;
            if (d.need <= have || d.need > Dravik_Max_Frame) abort();  // must ask for more, within a frame
            if (pos + d.need > size) return 0;
            have = d.need;
        }
        if (d.status == Frame_Status::Good) {
            if (d.need != static_cast<size_t>(msg.Length()) + Dravik_Frame_Overhead) abort();
            if (Crc8(msg.raw, msg.Length() + 3) != msg.Crc()) abort();
            pos += d.need;
        } else {
            ++pos;  // resynchronise one byte on
        }
    }
    return 0;
}
