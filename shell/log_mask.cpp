#include "shell/log_mask.h"

namespace {

// The masker puts out at most what it is given and what waits in it.
constexpr size_t Piece_Max = 4096;
unsigned char Masked[Piece_Max + Card_Mask_Hold];

}  // namespace

void Masked_Write(FILE* f, Card_Mask_Stream& state, const char* bytes, size_t n) {
    const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes);
    while (n > 0) {
        size_t piece = n < Piece_Max ? n : Piece_Max;
        size_t out = Card_Mask_Feed(state, in, piece, Masked);
        if (out > 0) fwrite(Masked, 1, out, f);
        in += piece;
        n -= piece;
    }
}

void Masked_End(FILE* f, Card_Mask_Stream& state) {
    size_t out = Card_Mask_End(state, Masked);
    if (out > 0) fwrite(Masked, 1, out, f);
}
