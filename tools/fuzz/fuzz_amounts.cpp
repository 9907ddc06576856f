// The amount parser and formatter: a text the strict parser accepts must
// format back to the same value.
#include <cstdlib>
#include <cstring>

#include "opi/amounts.h"
#include "tools/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz_Setup();
    char text[128];
    Fuzz_Text(data, size, text, sizeof text);
    (void)Amount_To_Minor(text);
    int32_t minor = 0;
    if (Amount_Parse(text, minor)) {
        char back[32];
        Minor_To_Amount(minor, back, sizeof back);
        int32_t again = 0;
        if (!Amount_Parse(back, again) || again != minor) abort();
    }
    return 0;
}
