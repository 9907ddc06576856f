#include "shell/card_mask.h"

#include <cstring>

namespace {

bool Is_Digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool Is_Alnum(unsigned char c) { return Is_Digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool Is_Line_End(unsigned char c) { return c == '\n' || c == '\r'; }
// What may stand between two groups of a card number written in groups: a
// blank, a dash, a point, a slash, a tab, a no-break space or an en dash in
// the terminal's code page (A0, 96) or in UTF-8 (C2 A0, E2 80 93), ...: any
// character that is no letter or digit, one or two of them. A line end ends
// the chain, so that a log line goes out whole once its end is written.
bool Is_Group_Sep(unsigned char c) { return !Is_Alnum(c) && !Is_Line_End(c); }
constexpr size_t Group_Sep_Max = 2;
// The separators are counted as characters: the terminal's texts reach the
// log in its code page (a byte each) and, in the DeviceRequest XML, in UTF-8
// (a lead byte and up to three continuation bytes). A byte that cannot be
// part of a UTF-8 character counts as one character by itself.
constexpr size_t Utf8_Char_Max = 4;
constexpr size_t Group_Sep_Bytes_Max = Group_Sep_Max * Utf8_Char_Max;
bool Is_Utf8_Continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }
// The continuation bytes that a UTF-8 lead byte announces; 0 for any other.
size_t Utf8_Continuations(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return 1;
    if (c >= 0xE0 && c <= 0xEF) return 2;
    if (c >= 0xF0 && c <= 0xF4) return 3;
    return 0;
}

constexpr size_t Pan_Shown_Head = 6;
constexpr size_t Pan_Shown_Tail = 4;
constexpr size_t Pan_Run_Min = 13;
constexpr size_t Pan_Run_Max = 19;
// A digit is decided once this many digits follow it: no stretch that holds
// it reaches further.
constexpr size_t Stretch_Reach = Pan_Run_Max - 1;
static_assert(Card_Mask_Hold > Stretch_Reach, "the hold must pass digits on while it keeps a stretch's reach");

// The groups a card number is printed in (4 4 4 4, 4 6 5, 4 4 4 4 3, ...).
// Two digits never make a group, so dates, times and a dump's hex pairs
// never join one; seven make a run of their own.
constexpr size_t Group_Min = 3;
constexpr size_t Group_Max = 6;
// A group is decided once this many digits follow it in its chain: no card
// number that holds it reaches further.
constexpr size_t Chain_Reach = Pan_Run_Max - Group_Min + 1;
// The hold keeps a chain's undecided groups: the first one, the digits after
// it and up to two separators before each of them.
static_assert(Card_Mask_Hold >= Group_Max + (Group_Sep_Bytes_Max + 1) * (Chain_Reach + 1),
              "the hold must keep a chain's reach");

// Held bytes are digits and the separators between groups, as they came;
// whether a card number hides a digit is kept beside it, so later stretches
// still read its value.
bool Held_Digit(const Card_Mask_Stream& s, size_t i) { return Is_Digit(s.held[i]); }

unsigned Digit_Of(unsigned char c) { return c & 0x0Fu; }

unsigned Luhn_Term(unsigned d, size_t from_right) {
    if (from_right % 2 == 0) return d;
    return d * 2 > 9 ? d * 2 - 9 : d * 2;
}

// The check over the digits of held bytes [from, to), separators skipped.
bool Luhn_Passes(const Card_Mask_Stream& s, size_t from, size_t to) {
    unsigned sum = 0;
    size_t from_right = 0;
    for (size_t i = to; i-- > from;) {
        if (!Held_Digit(s, i)) continue;
        sum += Luhn_Term(Digit_Of(s.held[i]), from_right++);
    }
    return sum % 10 == 0;
}

// Marks the digits a card number of `digits` digits in held [from, to) hides.
void Mark_Middle(Card_Mask_Stream& s, size_t from, size_t to, size_t digits) {
    size_t seen = 0;
    for (size_t p = from; p < to; ++p) {
        if (!Held_Digit(s, p)) continue;
        if (seen >= Pan_Shown_Head && seen + Pan_Shown_Tail < digits) s.hidden[p] = true;
        ++seen;
    }
}

// Marks the digits of a held run [0, n) that a stretch passing the check
// hides: from each start, the longest passing stretch hides the most, and a
// shorter one hides nothing it does not.
void Mark_Stretches(Card_Mask_Stream& s, size_t n) {
    for (size_t start = 0; start + Pan_Run_Min <= n; ++start) {
        size_t longest = 0;
        for (size_t len = Pan_Run_Min; len <= Pan_Run_Max && start + len <= n; ++len)
            if (Luhn_Passes(s, start, start + len)) longest = len;
        Mark_Middle(s, start, start + longest, longest);
    }
}

// A chain is groups joined by one or two separators each. The end of the
// group that starts at i.
size_t Group_End(const Card_Mask_Stream& s, size_t n, size_t i) {
    while (i < n && Held_Digit(s, i)) ++i;
    return i;
}

// The start of the group after the one that ends at end.
size_t Next_Group(const Card_Mask_Stream& s, size_t n, size_t end) {
    while (end < n && !Held_Digit(s, end)) ++end;
    return end;
}

// Marks what the longest card number made of whole groups from the group at
// start, in held [0, n), hides.
void Mark_Groups_From(Card_Mask_Stream& s, size_t n, size_t start) {
    size_t digits = 0;
    size_t longest_end = start;
    size_t longest_digits = 0;
    for (size_t at = start; at < n;) {
        const size_t end = Group_End(s, n, at);
        digits += end - at;
        if (digits > Pan_Run_Max) break;
        if (digits >= Pan_Run_Min && Luhn_Passes(s, start, end)) {
            longest_end = end;
            longest_digits = digits;
        }
        at = Next_Group(s, n, end);
    }
    Mark_Middle(s, start, longest_end, longest_digits);
}

void Mark_Chain(Card_Mask_Stream& s, size_t n) {
    for (size_t at = 0; at < n; at = Next_Group(s, n, Group_End(s, n, at))) Mark_Groups_From(s, n, at);
}

// Puts out the first `give` held bytes and keeps the rest, marks and all.
size_t Put_Front(Card_Mask_Stream& s, size_t give, unsigned char* out) {
    for (size_t i = 0; i < give; ++i) out[i] = s.hidden[i] ? Card_Mask_Marker : s.held[i];
    const size_t kept = s.held_n - give;
    memmove(s.held, s.held + give, kept);
    memmove(s.hidden, s.hidden + give, kept);
    memset(s.hidden + kept, 0, Card_Mask_Hold - kept);
    s.held_n = kept;
    return give;
}

// The held bytes are a chain of groups, then the run that is coming (its
// digits all held while it may still be a group) or the separators waiting
// for the next group. A run of more digits than a group holds only itself.
bool In_Long_Run(const Card_Mask_Stream& s) { return s.run_digits > Group_Max; }

// A long run: puts out its held digits but the last `keep`, which stay held
// with their marks.
size_t Put_Run(Card_Mask_Stream& s, size_t keep, unsigned char* out) {
    if (s.held_n == 0) return 0;
    Mark_Stretches(s, s.held_n);
    return Put_Front(s, s.held_n - keep, out);
}

// The digits of the chain after its first group, the coming run's included.
size_t Digits_After_First_Group(const Card_Mask_Stream& s) {
    size_t digits = 0;
    for (size_t i = Group_End(s, s.held_n, 0); i < s.held_n; ++i) digits += Held_Digit(s, i) ? 1 : 0;
    return digits;
}

// A long chain: its first groups go out once no card number that holds them
// can reach the coming run.
size_t Put_Decided_Groups(Card_Mask_Stream& s, unsigned char* out) {
    size_t k = 0;
    while (Digits_After_First_Group(s) >= Chain_Reach) {
        Mark_Groups_From(s, s.held_n - s.run_digits, 0);
        k += Put_Front(s, Next_Group(s, s.held_n, Group_End(s, s.held_n, 0)), out + k);
    }
    return k;
}

// The coming run has grown past a group: the chain before it is decided.
size_t Put_Chain_Before_Run(Card_Mask_Stream& s, unsigned char* out) {
    const size_t chain_n = s.held_n - s.run_digits;
    Mark_Chain(s, chain_n);
    return Put_Front(s, chain_n, out);
}

// Decides and puts out all that is held: a long run, or a chain (with the
// coming run when it is long enough to be a group).
size_t Put_All(Card_Mask_Stream& s, unsigned char* out) {
    if (s.held_n == 0) return 0;  // nothing, or track data, which is never held
    if (In_Long_Run(s)) return Put_Run(s, 0, out);
    Mark_Chain(s, s.run_digits < Group_Min ? s.held_n - s.run_digits : s.held_n);
    return Put_Front(s, s.held_n, out);
}

size_t Take_Digit(Card_Mask_Stream& s, unsigned char c, unsigned char* out) {
    size_t k = 0;
    if (s.run_digits == Group_Max) {
        k += Put_Chain_Before_Run(s, out);
    } else if (In_Long_Run(s) && s.held_n == Card_Mask_Hold) {
        k += Put_Run(s, Stretch_Reach, out);
    }
    s.held[s.held_n++] = c;
    ++s.run_digits;
    if (!In_Long_Run(s)) k += Put_Decided_Groups(s, out + k);
    return k;
}

// Track data follows the card number after "=" or, in some layouts, "D".
bool Starts_Track(unsigned char c, size_t run_digits) {
    return (c == '=' && run_digits >= Track_Pan_Min) || (c == 'D' && run_digits >= Track_D_Pan_Min);
}

bool Run_Is_Group(const Card_Mask_Stream& s) { return s.run_digits >= Group_Min && s.run_digits <= Group_Max; }

// The separators that wait behind the held chain's last group.
size_t Waiting_Separators(const Card_Mask_Stream& s) {
    if (s.run_digits > 0) return 0;
    size_t i = s.held_n;
    while (i > 0 && !Held_Digit(s, i - 1)) --i;
    return s.held_n - i;
}

// The separators that wait, read as characters: how many have begun, and
// how many continuation bytes the last one still announces.
struct Separator_Chars {
    size_t begun;
    size_t open;
};
Separator_Chars Waiting_Chars(const Card_Mask_Stream& s) {
    Separator_Chars chars{0, 0};
    for (size_t i = s.held_n - Waiting_Separators(s); i < s.held_n; ++i) {
        const unsigned char c = s.held[i];
        if (chars.open > 0 && Is_Utf8_Continuation(c)) {
            --chars.open;
            continue;
        }
        ++chars.begun;
        chars.open = Utf8_Continuations(c);
    }
    return chars;
}

// A separator byte c may join the group before it to the next one: right
// after a group, as the rest of a character begun, or as the start of a
// second character after one that follows a group.
bool Separator_May_Wait(const Card_Mask_Stream& s, unsigned char c) {
    if (Run_Is_Group(s)) return true;
    if (Waiting_Separators(s) == 0) return false;
    const Separator_Chars chars = Waiting_Chars(s);
    if (chars.open > 0 && Is_Utf8_Continuation(c)) return true;
    return chars.begun < Group_Sep_Max;
}

// Inside track data (nothing is held): its letters and digits are hidden. Its
// digits count as a run, so an "=" after enough of them starts track data
// again. Returns the count put out, or 0 when the track data has ended.
size_t Take_Track_Byte(Card_Mask_Stream& s, unsigned char c, unsigned char* out) {
    if (Is_Alnum(c)) {
        s.run_digits = Is_Digit(c) ? s.run_digits + 1 : 0;
        out[0] = Card_Mask_Marker;
        return 1;
    }
    s.track = Starts_Track(c, s.run_digits);
    s.run_digits = 0;
    if (!s.track) return 0;
    out[0] = c;
    return 1;
}

size_t Take_Byte(Card_Mask_Stream& s, unsigned char c, unsigned char* out) {
    if (s.track) {
        const size_t k = Take_Track_Byte(s, c, out);
        if (k > 0) return k;
    }
    if (Is_Digit(c)) return Take_Digit(s, c, out);
    if (Is_Group_Sep(c) && Separator_May_Wait(s, c)) {
        // The group may go on to the next one: the separator waits with it.
        s.held[s.held_n++] = c;
        s.run_digits = 0;
        return 0;
    }
    size_t k = Put_All(s, out);
    s.track = Starts_Track(c, s.run_digits);
    s.run_digits = 0;
    out[k++] = c;
    return k;
}

// ---- Packed decimal ----

constexpr size_t Track2_Max = 37;  // characters of track 2 between its sentinels
constexpr unsigned Track_Separator_Nibble = 0xD;
// Bytes after a start that its marks may reach: a card number of 19 digits,
// the separator and the rest of track 2, two digits a byte, from either
// nibble of its first byte.
constexpr size_t Packed_Reach = (1 + Track2_Max + 1) / 2 + 1;
constexpr size_t Packed_Window = 64;
static_assert(Packed_Window > Packed_Reach + 1, "the window must hold the marks ahead of a start");

// Nibble k counted from the high nibble of bytes[0]; 0xF past the end.
unsigned Nibble(const unsigned char* bytes, size_t n, size_t k) {
    if (k / 2 >= n) return 0xF;
    return k % 2 == 0 ? bytes[k / 2] >> 4 : bytes[k / 2] & 0x0Fu;
}

// Where a packed card number may start: the high (0) or the low (1) nibble
// of a byte. Numbers of odd length are packed right-aligned behind a 0
// nibble, and one may follow a tag's nibble.
using Nibble_Lead = size_t;

bool Packed_Luhn_Passes(const unsigned char* bytes, size_t n, Nibble_Lead lead, size_t digits) {
    unsigned sum = 0;
    for (size_t i = 0; i < digits; ++i) sum += Luhn_Term(Nibble(bytes, n, lead + digits - 1 - i), i);
    return sum % 10 == 0;
}

// Text digits read as packed ones ("4761" is 34 37 36 31, and 4 37 36 31 3
// from the low nibble), maybe after a tag letter or a length byte: the text
// rule's. A packed card number has hardly ever more than one byte between
// 0x30 and 0x39. Counts the bytes wholly inside the stretch of `digits`
// nibbles from nibble lead.
bool Text_Digits(const unsigned char* bytes, Nibble_Lead lead, size_t digits) {
    size_t other = 0;
    for (size_t i = (lead + 1) / 2; i < (lead + digits) / 2; ++i) other += Is_Digit(bytes[i]) ? 0 : 1;
    return other <= 1;
}

struct Packed_Marks {
    bool byte[Packed_Window];
    void Mark(size_t at) { byte[at % Packed_Window] = true; }
    // Writes the marker over the byte when it is marked, and frees its place.
    void Apply(unsigned char* bytes, size_t at) {
        if (byte[at % Packed_Window]) bytes[at] = Card_Mask_Marker;
        byte[at % Packed_Window] = false;
    }
};

// Marks the bytes that hold the nibbles [from, to) counted from nibble lead
// of the byte at start.
void Mark_Nibbles(Packed_Marks& marks, size_t start, Nibble_Lead lead, size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) marks.Mark(start + (lead + k) / 2);
}

// The card number that starts at nibble lead of bytes[0], when one does: the
// longest passing stretch of 13 to 19 digits; a card number never begins
// with 0, so runs of zero nibbles stay. Marks what it hides, and the track
// data after a separator nibble D right behind it.
void Mark_Packed_From(const unsigned char* bytes, size_t n, size_t start, Nibble_Lead lead, Packed_Marks& marks) {
    const unsigned first = Nibble(bytes, n, lead);
    if (first == 0 || first > 9) return;
    size_t run = 1;
    while (run <= Pan_Run_Max && Nibble(bytes, n, lead + run) <= 9) ++run;
    size_t longest = 0;
    for (size_t len = Pan_Run_Min; len <= Pan_Run_Max && len <= run; ++len)
        if (Packed_Luhn_Passes(bytes, n, lead, len)) longest = len;
    if (longest == 0 || Text_Digits(bytes, lead, longest)) return;
    Mark_Nibbles(marks, start, lead, Pan_Shown_Head, longest - Pan_Shown_Tail);
    if (longest != run || Nibble(bytes, n, lead + run) != Track_Separator_Nibble) return;
    size_t end = run + 1;
    while (end - run - 1 < Track2_Max - longest - 1 && Nibble(bytes, n, lead + end) <= 9) ++end;
    Mark_Nibbles(marks, start, lead, run + 1, end);
}

}  // namespace

void Pan_Mask(unsigned char* value, size_t n) {
    size_t digits = 0;
    for (size_t i = 0; i < n; ++i) digits += Is_Digit(value[i]) ? 1 : 0;
    size_t seen = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!Is_Digit(value[i])) continue;
        if (seen >= Pan_Shown_Head && seen + Pan_Shown_Tail < digits) value[i] = Card_Mask_Marker;
        ++seen;
    }
}

void Track_Mask(unsigned char* value, size_t n) {
    for (size_t i = 0; i < n; ++i) value[i] = Card_Mask_Marker;
}

void Card_Text_Mask(unsigned char* bytes, size_t n) {
    // One rule, one reading: the stream form over the whole text, in place
    // (it never puts out more than it has taken).
    Card_Mask_Stream state{};
    const size_t k = Card_Mask_Feed(state, bytes, n, bytes);
    Card_Mask_End(state, bytes + k);
}

size_t Card_Mask_Feed(Card_Mask_Stream& s, const unsigned char* in, size_t n, unsigned char* out) {
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) k += Take_Byte(s, in[i], out + k);
    return k;
}

size_t Card_Mask_End(Card_Mask_Stream& s, unsigned char* out) {
    size_t k = Put_All(s, out);
    s.run_digits = 0;
    s.track = false;
    return k;
}

void Packed_Card_Mask(unsigned char* bytes, size_t n) {
    Packed_Marks marks{};
    for (size_t start = 0; start < n; ++start) {
        // No start from here on marks a byte before start + 3.
        if (start > 0) marks.Apply(bytes, start - 1);
        Mark_Packed_From(bytes + start, n - start, start, 0, marks);
        Mark_Packed_From(bytes + start, n - start, start, 1, marks);
    }
    if (n > 0) marks.Apply(bytes, n - 1);
}
