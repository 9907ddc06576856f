#include "shell/card_mask.h"

#include <cstring>

namespace {

bool Is_Digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool Is_Alnum(unsigned char c) { return Is_Digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
// What may stand between two groups of a card number written in groups.
bool Is_Group_Sep(unsigned char c) { return c == ' ' || c == '-'; }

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
// it and a separator before each of them.
static_assert(Card_Mask_Hold >= Group_Max + 2 * (Chain_Reach + 1), "the hold must keep a chain's reach");

// A digit that is being masked carries this bit when a card number hides it;
// its value stays in the low bits, so later stretches still read it.
constexpr unsigned char Hidden_Bit = 0x80;

unsigned Digit_Of(unsigned char c) { return c & 0x0Fu; }

unsigned Luhn_Term(unsigned d, size_t from_right) {
    if (from_right % 2 == 0) return d;
    return d * 2 > 9 ? d * 2 - 9 : d * 2;
}

// The check over bytes that are digits, or digits and group separators.
bool Luhn_Passes(const unsigned char* bytes, size_t n) {
    unsigned sum = 0;
    size_t from_right = 0;
    for (size_t i = n; i-- > 0;) {
        if (Is_Group_Sep(bytes[i])) continue;
        sum += Luhn_Term(Digit_Of(bytes[i]), from_right++);
    }
    return sum % 10 == 0;
}

// Marks the digits a card number of `digits` digits in bytes[0, n) hides.
void Mark_Middle(unsigned char* bytes, size_t n, size_t digits) {
    size_t seen = 0;
    for (size_t p = 0; p < n; ++p) {
        if (Is_Group_Sep(bytes[p])) continue;
        if (seen >= Pan_Shown_Head && seen + Pan_Shown_Tail < digits) bytes[p] |= Hidden_Bit;
        ++seen;
    }
}

// Marks the digits of a run that a stretch passing the check hides: from each
// start, the longest passing stretch hides the most, and a shorter one hides
// nothing it does not.
void Mark_Stretches(unsigned char* run, size_t n) {
    for (size_t start = 0; start + Pan_Run_Min <= n; ++start) {
        size_t longest = 0;
        for (size_t len = Pan_Run_Min; len <= Pan_Run_Max && start + len <= n; ++len)
            if (Luhn_Passes(run + start, len)) longest = len;
        Mark_Middle(run + start, longest, longest);
    }
}

// A chain is groups joined by one separator each. The end of the group that
// starts at i.
size_t Group_End(const unsigned char* chain, size_t n, size_t i) {
    while (i < n && !Is_Group_Sep(chain[i])) ++i;
    return i;
}

// Marks what the longest card number made of whole groups from the group at
// start hides.
void Mark_Groups_From(unsigned char* chain, size_t n, size_t start) {
    size_t digits = 0;
    size_t longest_end = start;
    size_t longest_digits = 0;
    for (size_t at = start; at < n; at = Group_End(chain, n, at) + 1) {
        const size_t end = Group_End(chain, n, at);
        digits += end - at;
        if (digits > Pan_Run_Max) break;
        if (digits >= Pan_Run_Min && Luhn_Passes(chain + start, end - start)) {
            longest_end = end;
            longest_digits = digits;
        }
    }
    Mark_Middle(chain + start, longest_end - start, longest_digits);
}

void Mark_Chain(unsigned char* chain, size_t n) {
    for (size_t at = 0; at < n; at = Group_End(chain, n, at) + 1) Mark_Groups_From(chain, n, at);
}

unsigned char Shown(unsigned char c) { return (c & Hidden_Bit) ? Card_Mask_Marker : c; }

// Puts out the first `give` held bytes and keeps the rest, marks and all.
size_t Put_Front(Card_Mask_Stream& s, size_t give, unsigned char* out) {
    for (size_t i = 0; i < give; ++i) out[i] = Shown(s.held[i]);
    memmove(s.held, s.held + give, s.held_n - give);
    s.held_n -= give;
    return give;
}

// The held bytes are a chain of groups, then the run that is coming (its
// digits all held while it may still be a group) or a separator waiting for
// the next group. A run of more digits than a group holds only itself.
bool In_Long_Run(const Card_Mask_Stream& s) { return s.run_digits > Group_Max; }

// A long run: puts out its held digits but the last `keep`, which stay held
// with their marks.
size_t Put_Run(Card_Mask_Stream& s, size_t keep, unsigned char* out) {
    if (s.held_n == 0) return 0;
    Mark_Stretches(s.held, s.held_n);
    return Put_Front(s, s.held_n - keep, out);
}

// The digits of the chain after its first group, the coming run's included.
size_t Digits_After_First_Group(const Card_Mask_Stream& s) {
    const size_t first_end = Group_End(s.held, s.held_n, 0);
    size_t digits = 0;
    for (size_t i = first_end; i < s.held_n; ++i) digits += Is_Group_Sep(s.held[i]) ? 0 : 1;
    return digits;
}

// A long chain: its first groups go out once no card number that holds them
// can reach the coming run.
size_t Put_Decided_Groups(Card_Mask_Stream& s, unsigned char* out) {
    size_t k = 0;
    while (Digits_After_First_Group(s) >= Chain_Reach) {
        Mark_Groups_From(s.held, s.held_n - s.run_digits, 0);
        k += Put_Front(s, Group_End(s.held, s.held_n, 0) + 1, out + k);
    }
    return k;
}

// The coming run has grown past a group: the chain before it is decided.
size_t Put_Chain_Before_Run(Card_Mask_Stream& s, unsigned char* out) {
    const size_t chain_n = s.held_n - s.run_digits;
    Mark_Chain(s.held, chain_n);
    return Put_Front(s, chain_n, out);
}

// Decides and puts out all that is held: a long run, or a chain (with the
// coming run when it is long enough to be a group).
size_t Put_All(Card_Mask_Stream& s, unsigned char* out) {
    if (s.held_n == 0) return 0;  // nothing, or track data, which is never held
    if (In_Long_Run(s)) return Put_Run(s, 0, out);
    Mark_Chain(s.held, s.run_digits < Group_Min ? s.held_n - s.run_digits : s.held_n);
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
    if (Is_Group_Sep(c) && Run_Is_Group(s)) {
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
// the separator and the rest of track 2, two digits a byte.
constexpr size_t Packed_Reach = (Track2_Max + 1) / 2 + 1;
constexpr size_t Packed_Window = 64;
static_assert(Packed_Window > Packed_Reach + 1, "the window must hold the marks ahead of a start");

// Nibble k counted from the high nibble of bytes[0]; 0xF past the end.
unsigned Nibble(const unsigned char* bytes, size_t n, size_t k) {
    if (k / 2 >= n) return 0xF;
    return k % 2 == 0 ? bytes[k / 2] >> 4 : bytes[k / 2] & 0x0Fu;
}

bool Packed_Luhn_Passes(const unsigned char* bytes, size_t n, size_t digits) {
    unsigned sum = 0;
    for (size_t i = 0; i < digits; ++i) sum += Luhn_Term(Nibble(bytes, n, digits - 1 - i), i);
    return sum % 10 == 0;
}

// Text digits read as packed ones ("4761" is 34 37 36 31), maybe after a
// tag letter or a length byte: the text rule's. A packed card number has
// hardly ever more than one byte between 0x30 and 0x39.
bool Text_Digits(const unsigned char* bytes, size_t full_bytes) {
    size_t other = 0;
    for (size_t i = 0; i < full_bytes; ++i) other += Is_Digit(bytes[i]) ? 0 : 1;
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

// Marks the bytes that hold the nibbles [from, to) counted from start.
void Mark_Nibbles(Packed_Marks& marks, size_t start, size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) marks.Mark(start + k / 2);
}

// The card number that starts at the high nibble of bytes[0], when one does:
// the longest passing stretch of 13 to 19 digits; a card number never begins
// with 0, so runs of zero bytes stay. Marks what it hides, and the track data
// after a separator nibble D right behind it.
void Mark_Packed_From(const unsigned char* bytes, size_t n, size_t start, Packed_Marks& marks) {
    const unsigned first = Nibble(bytes, n, 0);
    if (first == 0 || first > 9) return;
    size_t run = 1;
    while (run <= Pan_Run_Max && Nibble(bytes, n, run) <= 9) ++run;
    size_t longest = 0;
    for (size_t len = Pan_Run_Min; len <= Pan_Run_Max && len <= run; ++len)
        if (Packed_Luhn_Passes(bytes, n, len)) longest = len;
    if (longest == 0 || Text_Digits(bytes, longest / 2)) return;
    Mark_Nibbles(marks, start, Pan_Shown_Head, longest - Pan_Shown_Tail);
    if (longest != run || Nibble(bytes, n, run) != Track_Separator_Nibble) return;
    size_t end = run + 1;
    while (end - run - 1 < Track2_Max - longest - 1 && Nibble(bytes, n, end) <= 9) ++end;
    Mark_Nibbles(marks, start, run + 1, end);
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
        Mark_Packed_From(bytes + start, n - start, start, marks);
    }
    if (n > 0) marks.Apply(bytes, n - 1);
}
