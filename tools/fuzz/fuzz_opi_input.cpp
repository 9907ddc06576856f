// The OPI framer and parser on both POS streams: any bytes, in any cut, must
// be taken without a crash, an overrun or a loop that takes nothing.
#include <cstdlib>

#include "opi/opi_message.h"
#include "opi/opi_parser.h"
#include "tools/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz_Setup();
    static bool init = false;
    if (!init) {
        if (Opi_Parser_Init(Opi_Message) != 0) abort();
        init = true;
    }
    if (size < 2) return 0;
    // The first byte picks the stream and the size of the reads.
    const Opi_Stream stream = (data[0] & 1) ? static_cast<Opi_Stream>(1) : static_cast<Opi_Stream>(0);
    const size_t piece = 1 + (data[0] >> 1);
    Opi_Parser_Reset(Opi_Message, stream);
    const char* p = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    while (left > 0) {
        size_t chunk = left < piece ? left : piece;
        while (chunk > 0) {
            Opi_Input_Status status{};
            const size_t took = Opi_Parse_Input(Opi_Message, stream, p, chunk, status);
            if (took > chunk) abort();
            if (status.Close) {
                Opi_Parser_Reset(Opi_Message, stream);
                return 0;
            }
            if (took == 0 && !status.Complete) abort();  // would spin the read loop
            p += took;
            chunk -= took;
            left -= took;
        }
    }
    return 0;
}
