#pragma once
// Dravik frames as the log may show them: no full card number, no track data.
#include <cstddef>
#include <cstdint>

// Copies a frame (STX, type, length, data, CRC, ETX; count bytes, a broken
// frame may be shorter or longer than its length says) into out, at most cap
// bytes, and masks the copy's data. In the types whose data is tagged fields
// (TRN_REQ, TRN_RES, EVENT_REQ, EVENT_RES) the card number (field P) keeps its
// first six and last four digits and the track data (fields q and 2, the
// groups 1 to 3 in field 8) is replaced by the marker; then the data of every
// type (texts, traffic the program relays without reading it) goes through
// Card_Text_Mask, and the data of every other type (host messages, binary)
// through Packed_Card_Mask. Returns the count copied.
size_t Frame_Mask(const uint8_t* frame, size_t count, uint8_t* out, size_t cap);

// The frame masked into the module's one buffer, for a dump that follows at
// once; count is cut to the buffer's size. Call it only where a dump is
// written, so a quiet log level costs nothing.
const uint8_t* Frame_For_Log(const uint8_t* frame, size_t* count);
