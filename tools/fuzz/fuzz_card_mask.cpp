// The log's card masker on any text: it keeps the text's length, changes a
// byte only into the marker, leaves no stretch of 13 to 19 digits that passes
// the Luhn check whole, and a text fed in pieces (cut where the input's first
// byte says) comes out as the whole does, frames masked for a dump included.
#include <cstdlib>
#include <cstring>

#include "link/frame_mask.h"
#include "shell/card_mask.h"
#include "tools/fuzz/fuzz_common.h"

namespace {

constexpr size_t Max_Text = 4096;

bool Luhn_Digits_Left(const unsigned char* t, size_t n) {
    for (size_t start = 0; start < n; ++start)
        for (size_t len = 13; len <= 19 && start + len <= n; ++len) {
            unsigned sum = 0;
            bool digits = true;
            for (size_t i = 0; i < len && digits; ++i) {
                unsigned char c = t[start + len - 1 - i];
                digits = c >= '0' && c <= '9';
                unsigned d = static_cast<unsigned>(c - '0');
                sum += i % 2 == 0 ? d : (d * 2 > 9 ? d * 2 - 9 : d * 2);
            }
            if (digits && sum % 10 == 0) return true;
        }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz_Setup();
    if (size < 1 || size > Max_Text + 1) return 0;
    const size_t piece = data[0] % 97 + 1;
    const unsigned char* text = data + 1;
    const size_t n = size - 1;

    static unsigned char whole[Max_Text];
    memcpy(whole, text, n);
    Card_Text_Mask(whole, n);
    for (size_t i = 0; i < n; ++i)
        if (whole[i] != text[i] && whole[i] != Card_Mask_Marker) abort();
    if (Luhn_Digits_Left(whole, n)) abort();

    static unsigned char streamed[Max_Text + Card_Mask_Hold];
    static unsigned char out[Max_Text + Card_Mask_Hold];
    Card_Mask_Stream state{};
    size_t got = 0;
    for (size_t at = 0; at < n; at += piece) {
        size_t k = Card_Mask_Feed(state, text + at, n - at < piece ? n - at : piece, out);
        if (got + k > n) abort();
        memcpy(streamed + got, out, k);
        got += k;
    }
    size_t k = Card_Mask_End(state, out);
    if (got + k != n) abort();
    memcpy(streamed + got, out, k);
    if (memcmp(streamed, whole, n) != 0) abort();

    // The same bytes as a frame a dump shows: no card number in its data.
    size_t shown_n = n;
    const uint8_t* shown = Frame_For_Log(text, &shown_n);
    if (shown_n > 4) {
        size_t length = static_cast<size_t>(shown[2] | (shown[3] << 8));
        if (Luhn_Digits_Left(shown + 4, shown_n - 4 < length ? shown_n - 4 : length)) abort();
    }
    return 0;
}
