// Field extraction from terminal message data: any data, any letter, any
// capacity, never a write past the output.
#include <cstdlib>
#include <cstring>

#include "link/fields.h"
#include "tools/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz_Setup();
    if (size < 3) return 0;
    const char letter = static_cast<char>(data[0]);
    const size_t cap = data[1] % 64;  // bytes before the terminator
    const char* text = reinterpret_cast<const char*>(data + 2);
    const size_t len = size - 2;
    char out[65 + 8];
    memset(out, 0x5A, sizeof out);
    Field_Get(text, len, letter, out, cap, false);
    SubField_Get(text, len, letter, out, cap, true);
    Group_Get(text, len, letter, out, cap, false);
    Field_Get_N(text, len, letter, out, cap, cap, true);
    SubField_Get_N(text, len, letter, out, cap, 8, false);
    Group_Get_N(text, len, letter, out, cap, 3, true);
    SubField_Get_Raw_N(text, len, letter, out, cap, cap);
    for (size_t i = cap + 1; i < sizeof out; ++i)
        if (out[i] != 0x5A) abort();
    if (strnlen(out, cap + 1) > cap) abort();
    return 0;
}
