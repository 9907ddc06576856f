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
// - a card number written in groups ("4761 7390 0101 0119",
//   "3782-822463-10005", "4024.9914.3997.5529", two blanks, a no-break
//   space or an en dash in the terminal's code page (A0, 96) or in UTF-8
//   (C2 A0, E2 80 93)): in a chain of groups of 3 to 6 digits, each joined
//   to the next by one or two characters that are no letter, digit or line
//   end (a UTF-8 character counts as one, whatever its bytes; any other
//   byte as one), every run of whole groups that holds 13 to 19 digits and
//   passes the check keeps its first six and last four digits; the
//   separators stay. Two-digit groups (dates, times, the hex pairs of a
//   dump), a letter, a line end and three separators in a row join nothing;
// - track data: after a run of at least Track_Pan_Min digits and "=", or of
//   at least Track_D_Pan_Min digits and "D", the letters and digits up to the
//   end sentinel or any other separator become the marker.
// Every other byte stays, so the text keeps its length.
inline constexpr size_t Track_Pan_Min = 8;     // the shortest card number
// After fewer digits a "D" is more likely a hex digit or a unit than a track
// separator.
inline constexpr size_t Track_D_Pan_Min = 12;
void Card_Text_Mask(unsigned char* bytes, size_t n);

// The card numbers that binary host messages carry as packed decimal digits,
// two a byte ("47 61 73 90 01 01 01 19", a trailing F nibble or a leading 0
// nibble for an odd count), in place: from each nibble, high or low, that is
// a digit 1 to 9, whatever nibbles stand around it, the longest stretch of 13
// to 19 digit nibbles that passes the Luhn check keeps its first six and last
// four digits, and when the separator nibble D follows it, the digit nibbles
// after the D (track 2, at most its 37 characters in all) are hidden too. A
// byte that holds a hidden nibble becomes the marker, whole, so a dump keeps
// its layout (and may show fewer than six and four digits). A stretch made of
// text digits ("4761" is 34 37 36 31), all the bytes wholly inside it but one
// at most (a tag letter, a length), is the text rule's and stays.
void Packed_Card_Mask(unsigned char* bytes, size_t n);

// The same masker over a text written in pieces (the log, written line by line
// or piece by piece): the bytes that can be decided come out at once, and the
// end of a digit run or of a chain of groups that the next piece may go on
// waits in the state, at most Card_Mask_Hold bytes of it. Fed in any cut, the pieces come out as
// Card_Text_Mask makes the whole.
inline constexpr size_t Card_Mask_Hold = 192;
struct Card_Mask_Stream {
    // The undecided end, as it came: a run's digits, or groups and their
    // separators that a card number written in groups may still take.
    unsigned char held[Card_Mask_Hold];
    bool hidden[Card_Mask_Hold];  // a card number hides the held digit
    size_t held_n;
    size_t run_digits;  // digits of the current run, held or out
    bool track;         // inside track data: letters and digits are hidden
};
// Masks the next piece into out, which holds n + Card_Mask_Hold bytes; returns
// the count put out. From a fresh state, out may be in itself: no more bytes
// come out than have gone in.
size_t Card_Mask_Feed(Card_Mask_Stream& state, const unsigned char* in, size_t n, unsigned char* out);
// The text ended: what waits goes into out (Card_Mask_Hold bytes), and the
// state starts afresh. Returns the count put out.
size_t Card_Mask_End(Card_Mask_Stream& state, unsigned char* out);
