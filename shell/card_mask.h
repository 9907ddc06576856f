#pragma once
// Card data in the log: pure maskers over a caller's bytes. A card number
// keeps at most its first six and last four digits; track data is replaced by
// the marker byte, one for each byte it hides, so a dump keeps the layout
// (lengths, offsets) of what it shows.
#include <cstddef>

inline constexpr unsigned char Card_Mask_Marker = '*';

// The digits of a card number other than its first six and last four become
// the marker; other bytes stay.
void Pan_Mask(unsigned char* value, size_t n);
// Every byte of track data becomes the marker.
void Track_Mask(unsigned char* value, size_t n);

// The masker of any text the log shows, for bytes whose fields are not known
// (log lines, the gateway's traffic, a terminal's display and receipt texts),
// in place:
// - inside a run of digits, every stretch of 13 to 19 digits that passes the
//   Luhn check keeps its first six and last four digits (a card number after
//   a length, or followed by its expiry, is found inside the longer run);
// - track data: after a run of at least Track_Pan_Min digits and "=", the
//   letters and digits up to the end sentinel or any other separator become
//   the marker.
// Every other byte stays, so the text keeps its length.
inline constexpr size_t Track_Pan_Min = 8;  // the shortest card number
void Card_Text_Mask(unsigned char* bytes, size_t n);

// The same masker over a text written in pieces (the log, written line by line
// or piece by piece): the bytes that can be decided come out at once, and the
// end of a digit run that the next piece may go on waits in the state, at most
// Card_Mask_Hold bytes of it. Fed in any cut, the pieces come out as
// Card_Text_Mask makes the whole.
inline constexpr size_t Card_Mask_Hold = 64;
struct Card_Mask_Stream {
    unsigned char held[Card_Mask_Hold];  // the run's undecided end, as it came
    size_t held_n;
    size_t run_digits;  // digits of the current run, held or out
    bool track;         // inside track data: letters and digits are hidden
};
// Masks the next piece into out, which holds n + Card_Mask_Hold bytes; returns
// the count put out.
size_t Card_Mask_Feed(Card_Mask_Stream& state, const unsigned char* in, size_t n, unsigned char* out);
// The text ended: what waits goes into out (Card_Mask_Hold bytes), and the
// state starts afresh. Returns the count put out.
size_t Card_Mask_End(Card_Mask_Stream& state, unsigned char* out);
