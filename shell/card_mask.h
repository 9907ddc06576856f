#pragma once
// Card data in the log: pure maskers over a caller's bytes, changed in place.
// A card number keeps at most its first six and last four digits; track data
// is replaced by the marker byte, one for each byte it hides, so a dump keeps
// the layout (lengths, offsets) of what it shows.
#include <cstddef>

inline constexpr unsigned char Card_Mask_Marker = '*';

// The digits of a card number other than its first six and last four become
// the marker; other bytes stay.
void Pan_Mask(unsigned char* value, size_t n);
// Every byte of track data becomes the marker.
void Track_Mask(unsigned char* value, size_t n);
// Every run of 13 to 19 digits that passes the Luhn check keeps its first six
// and last four digits; longer and shorter runs stay. For bytes whose fields
// are not known (the gateway's traffic).
void Luhn_Runs_Mask(unsigned char* bytes, size_t n);
