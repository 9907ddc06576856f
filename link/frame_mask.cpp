#include "link/frame_mask.h"

#include <cstring>

#include "link/fields.h"
#include "link/frame.h"
#include "shell/card_mask.h"

namespace {

constexpr size_t Header_Size = 4;  // STX, type, length

uint8_t Log_Copy[Dravik_Max_Frame];

bool Has_Fields(uint8_t type) {
    return type == DRAVIK_TRN_REQ || type == DRAVIK_TRN_RES || type == DRAVIK_EVENT_REQ || type == DRAVIK_EVENT_RES;
}

bool Ends_Value(uint8_t c, bool group) {
    return c == static_cast<uint8_t>(Dravik_ESC) ||
           (group && (c == static_cast<uint8_t>(Dravik_FS) || c == static_cast<uint8_t>(Dravik_GS)));
}

// The end of the value that starts at from.
size_t Value_End(const uint8_t* data, size_t n, size_t from, bool group) {
    while (from < n && !Ends_Value(data[from], group)) ++from;
    return from;
}

// The track groups 1 to 3 inside the value of field 8.
void Mask_Track_Groups(uint8_t* value, size_t n) {
    for (size_t i = 0; i + 1 < n; ++i) {
        if (value[i] != static_cast<uint8_t>(Dravik_GS)) continue;
        uint8_t letter = value[i + 1];
        if (letter < '1' || letter > '3') continue;
        size_t end = Value_End(value, n, i + 2, true);
        Track_Mask(value + i + 2, end - (i + 2));
        i = end - 1;
    }
}

void Mask_Fields(uint8_t* data, size_t n) {
    size_t i = 0;
    while (i + 1 < n) {
        if (data[i] != static_cast<uint8_t>(Dravik_ESC)) {
            ++i;
            continue;
        }
        uint8_t letter = data[i + 1];
        size_t start = i + 2;
        size_t end = Value_End(data, n, start, false);
        if (letter == 'P') Pan_Mask(data + start, end - start);
        if (letter == 'q' || letter == '2') Track_Mask(data + start, end - start);
        if (letter == '8') Mask_Track_Groups(data + start, end - start);
        i = end;
    }
}

}  // namespace

size_t Frame_Mask(const uint8_t* frame, size_t count, uint8_t* out, size_t cap) {
    size_t n = count < cap ? count : cap;
    if (n > 0) memcpy(out, frame, n);
    if (n <= Header_Size) return n;
    size_t length = static_cast<size_t>(out[2] | (out[3] << 8));
    size_t data_n = n - Header_Size < length ? n - Header_Size : length;
    uint8_t* data = out + Header_Size;
    const bool fields = Has_Fields(out[1]);
    if (fields) Mask_Fields(data, data_n);
    // Besides its card fields a frame carries texts (a display, a receipt) and
    // data the program does not read (the gateway's traffic): the text rule
    // goes over all of it.
    Card_Text_Mask(data, data_n);
    // Host messages are binary and carry card numbers as packed digits; a
    // field-format frame's data is text, which would read as packed digits
    // all over.
    if (!fields) Packed_Card_Mask(data, data_n);
    // A broken frame's bytes need not stand where its length says: both
    // rules go over all of them as well.
    if (n != Header_Size + length + 2) {
        Card_Text_Mask(data, n - Header_Size);
        Packed_Card_Mask(data, n - Header_Size);
    }
    return n;
}

const uint8_t* Frame_For_Log(const uint8_t* frame, size_t* count) {
    *count = Frame_Mask(frame, *count, Log_Copy, sizeof Log_Copy);
    return Log_Copy;
}
