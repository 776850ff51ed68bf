/*
 * Every conversion runs through one loop, the Convert template, which pairs a reader that decodes
 * one character into a UTF32 value with a writer that encodes that value. The public routines
 * differ only in the pair they choose. Readers judge the source and report illegal or cut-off
 * input; writers judge the room in the target and put U+FFFD in place of values their encoding
 * cannot carry. The source moves on only after a character has been written, so both positions
 * stay in step when a conversion stops early.
 */
#include "common/ConvertUTF.h"

#include <array>

namespace {

constexpr UTF32 kReplacementChar = 0xFFFD;
constexpr UTF32 kMaxBmp = 0xFFFF;
constexpr UTF32 kMaxLegalUTF32 = 0x10FFFF;
constexpr UTF32 kSurrogateHighStart = 0xD800;
constexpr UTF32 kSurrogateHighEnd = 0xDBFF;
constexpr UTF32 kSurrogateLowStart = 0xDC00;
constexpr UTF32 kSurrogateLowEnd = 0xDFFF;

// Filled in at compile time from the ranges of the lead byte. Bytes below 0xC0, continuation bytes
// among them, get 0, and 0xFE and 0xFF fall into the last range and get 5.
constexpr std::array<UTF8, 256> MakeTrailingBytes() {
    std::array<UTF8, 256> table{};
    for (int b = 0; b < 256; ++b)
        table[b] = b < 0xC0 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : b < 0xF8 ? 3 : b < 0xFC ? 4 : 5;
    return table;
}

// Bytes that follow a lead byte in the sequence the lead byte announces
// (the old 5- and 6-byte forms included; they are rejected as ill-formed).
constexpr std::array<UTF8, 256> trailingBytesForUTF8 = MakeTrailingBytes();

// What the lead and continuation marks add up to in a sequence with that many
// trailing bytes; subtracted after the bytes are shifted together.
constexpr UTF32 offsetsFromUTF8[6] = {0x00000000UL, 0x00003080UL, 0x000E2080UL,
                                      0x03C82080UL, 0xFA082080UL, 0x82082080UL};

// The mark of a lead byte, by the length of its sequence.
constexpr UTF8 firstByteMark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

bool IsSurrogate(UTF32 ch) { return ch >= kSurrogateHighStart && ch <= kSurrogateLowEnd; }
bool IsHighSurrogate(UTF32 ch) { return ch >= kSurrogateHighStart && ch <= kSurrogateHighEnd; }
bool IsLowSurrogate(UTF32 ch) { return ch >= kSurrogateLowStart && ch <= kSurrogateLowEnd; }

// Whether the first n bytes of s can begin a well-formed sequence (the
// ranges of the Unicode standard's table of well-formed byte sequences).
bool IsLegalUTF8Prefix(const UTF8* s, int n) {
    UTF8 lead = s[0];
    if (lead < 0x80)
        return true;
    // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only begin overlong forms of
    // values below 0x80, and a lead above 0xF4 would pass U+10FFFF.
    if (lead < 0xC2 || lead > 0xF4)
        return false;
    if (n < 2)
        return true;
    // Only the second byte has a range that depends on the lead. E0 9F, for example, is refused
    // because E0 9F BF would spell U+07FF, which fits in two bytes.
    UTF8 low = 0x80;
    UTF8 high = 0xBF;
    if (lead == 0xE0)
        low = 0xA0;  // overlong below U+0800
    else if (lead == 0xED)
        high = 0x9F;  // surrogates
    else if (lead == 0xF0)
        low = 0x90;  // overlong below U+10000
    else if (lead == 0xF4)
        high = 0x8F;  // above U+10FFFF
    if (s[1] < low || s[1] > high)
        return false;
    for (int i = 2; i < n; ++i) {
        if (s[i] < 0x80 || s[i] > 0xBF)
            return false;
    }
    return true;
}

// A stray continuation byte counts as a sequence of length 1, so callers still have to pass it to
// IsLegalUTF8Prefix, which refuses it as a lead.
int SequenceLength(UTF8 lead) { return trailingBytesForUTF8[lead] + 1; }

// The flags go unused because ill-formed UTF-8 is refused in both modes.
ConversionResult ReadUTF8(const UTF8* s, const UTF8* end, ConversionFlags, UTF32* ch, int* units) {
    if (*s < 0x80) {
        *ch = *s;
        *units = 1;
        return conversionOK;
    }
    int length = SequenceLength(*s);
    long available = end - s;
    // The bytes at hand are judged before the missing ones are reported: at the end of the source
    // E2 41 is illegal, while E2 82 is merely exhausted.
    int present = available < length ? static_cast<int>(available) : length;
    if (!IsLegalUTF8Prefix(s, present))
        return sourceIllegal;
    if (present < length)
        return sourceExhausted;
    // The bytes are added with their marks still on, and the marks' sum is taken off at the end.
    // E2 82 AC adds up to 0xE412C; less 0xE2080 that leaves 0x20AC. Legal sequences have at most 4
    // bytes, so the sum cannot overflow.
    UTF32 value = 0;
    for (int i = 0; i < length; ++i)
        value = (value << 6) + s[i];
    *ch = value - offsetsFromUTF8[length - 1];
    *units = length;
    return conversionOK;
}

ConversionResult ReadUTF16(const UTF16* s, const UTF16* end, ConversionFlags flags, UTF32* ch, int* units) {
    UTF32 first = s[0];
    *ch = first;
    *units = 1;
    if (IsHighSurrogate(first)) {
        // Whether this is half of a pair or a lone surrogate cannot be told yet, so even lenient
        // mode stops here and leaves the unit unconsumed.
        if (s + 1 >= end)
            return sourceExhausted;
        // D83D DE00 gives (0x3D << 10) + 0x200 + 0x10000 = 0x1F600.
        UTF32 second = s[1];
        if (IsLowSurrogate(second)) {
            *ch = ((first - kSurrogateHighStart) << 10) + (second - kSurrogateLowStart) + 0x10000;
            *units = 2;
            return conversionOK;
        }
    }
    // Reached with a low surrogate in first place or a high one without its partner. Lenient mode
    // consumes just this unit, so the unit after it is read afresh on the next round.
    if (IsSurrogate(first) && flags == strictConversion)
        return sourceIllegal;
    return conversionOK;
}

// One unit is a whole character, so this reader has no exhausted case and does not need the end of
// the source.
ConversionResult ReadUTF32(const UTF32* s, const UTF32*, ConversionFlags flags, UTF32* ch, int* units) {
    *ch = *s;
    *units = 1;
    if (flags == strictConversion && (IsSurrogate(*ch) || *ch > kMaxLegalUTF32))
        return sourceIllegal;
    return conversionOK;
}

// The writers take what a reader let through; in lenient mode that may be a
// lone surrogate or a value above U+10FFFF. False when it does not fit.
bool WriteUTF8(UTF32 ch, UTF8** target, UTF8* end) {
    if (ch > kMaxLegalUTF32)
        ch = kReplacementChar;
    // A lone surrogate lies below 0x10000 and so takes three bytes like its neighbours.
    int length = ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
    if (end - *target < length)
        return false;
    UTF8* out = *target;
    // Filled from the last byte back, six bits at a time; what remains fits beside the lead mark.
    // U+20AC gives AC, then 82, and the remaining 2 joins 0xE0 to make E2.
    for (int i = length - 1; i > 0; --i) {
        out[i] = static_cast<UTF8>((ch & 0x3F) | 0x80);
        ch >>= 6;
    }
    out[0] = static_cast<UTF8>(ch | firstByteMark[length]);
    *target = out + length;
    return true;
}

// The replacement comes before the size is chosen, so a value above U+10FFFF needs one unit, not
// two.
bool WriteUTF16(UTF32 ch, UTF16** target, UTF16* end) {
    if (IsSurrogate(ch) || ch > kMaxLegalUTF32)
        ch = kReplacementChar;
    UTF16* out = *target;
    if (ch <= kMaxBmp) {
        if (end - out < 1)
            return false;
        *out = static_cast<UTF16>(ch);
        *target = out + 1;
        return true;
    }
    if (end - out < 2)
        return false;
    // Taking off 0x10000 leaves 20 bits, ten for each half: 0x1F600 becomes 0xF600, which splits
    // into 0x3D and 0x200 and is written as D83D DE00.
    ch -= 0x10000;
    out[0] = static_cast<UTF16>((ch >> 10) + kSurrogateHighStart);
    out[1] = static_cast<UTF16>((ch & 0x3FF) + kSurrogateLowStart);
    *target = out + 2;
    return true;
}

// Needs no range check: it is paired only with the UTF-8 and UTF-16 readers, and neither can
// produce a value above U+10FFFF.
bool WriteUTF32(UTF32 ch, UTF32** target, UTF32* end) {
    if (end - *target < 1)
        return false;
    **target = ch;
    ++*target;
    return true;
}

// The reader and writer are template arguments, so each pair gets its own loop. A reader must set
// units to at least 1 on success, or the loop would not advance.
template <typename In, typename Out, ConversionResult (*read)(const In*, const In*, ConversionFlags, UTF32*, int*),
          bool (*write)(UTF32, Out**, Out*)>
ConversionResult Convert(const In** sourceStart, const In* sourceEnd, Out** targetStart, Out* targetEnd,
                         ConversionFlags flags) {
    const In* source = *sourceStart;
    Out* target = *targetStart;
    // Stands when the source is empty; both positions are then handed back unchanged.
    ConversionResult result = conversionOK;
    while (source < sourceEnd) {
        UTF32 ch = 0;
        int units = 0;
        // Reading comes before the check for room, so an illegal sequence is reported as such even
        // when the target is already full.
        result = read(source, sourceEnd, flags, &ch, &units);
        if (result != conversionOK)
            break;
        // A writer that returns false has written nothing and left target alone. With source also
        // still on this character, the caller can supply more room and carry on without losing or
        // repeating it.
        if (!write(ch, &target, targetEnd)) {
            result = targetExhausted;
            break;
        }
        source += units;
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

}  // namespace

ConversionResult ConvertUTF32toUTF16(const UTF32** sourceStart, const UTF32* sourceEnd, UTF16** targetStart,
                                     UTF16* targetEnd, ConversionFlags flags) {
    return Convert<UTF32, UTF16, ReadUTF32, WriteUTF16>(sourceStart, sourceEnd, targetStart, targetEnd, flags);
}

ConversionResult ConvertUTF16toUTF32(const UTF16** sourceStart, const UTF16* sourceEnd, UTF32** targetStart,
                                     UTF32* targetEnd, ConversionFlags flags) {
    return Convert<UTF16, UTF32, ReadUTF16, WriteUTF32>(sourceStart, sourceEnd, targetStart, targetEnd, flags);
}

ConversionResult ConvertUTF16toUTF8(const UTF16** sourceStart, const UTF16* sourceEnd, UTF8** targetStart,
                                    UTF8* targetEnd, ConversionFlags flags) {
    return Convert<UTF16, UTF8, ReadUTF16, WriteUTF8>(sourceStart, sourceEnd, targetStart, targetEnd, flags);
}

ConversionResult ConvertUTF8toUTF16(const UTF8** sourceStart, const UTF8* sourceEnd, UTF16** targetStart,
                                    UTF16* targetEnd, ConversionFlags flags) {
    return Convert<UTF8, UTF16, ReadUTF8, WriteUTF16>(sourceStart, sourceEnd, targetStart, targetEnd, flags);
}

ConversionResult ConvertUTF32toUTF8(const UTF32** sourceStart, const UTF32* sourceEnd, UTF8** targetStart,
                                    UTF8* targetEnd, ConversionFlags flags) {
    return Convert<UTF32, UTF8, ReadUTF32, WriteUTF8>(sourceStart, sourceEnd, targetStart, targetEnd, flags);
}

ConversionResult ConvertUTF8toUTF32(const UTF8** sourceStart, const UTF8* sourceEnd, UTF32** targetStart,
                                    UTF32* targetEnd, ConversionFlags flags) {
    return Convert<UTF8, UTF32, ReadUTF8, WriteUTF32>(sourceStart, sourceEnd, targetStart, targetEnd, flags);
}

// Judges the first sequence only; bytes after it are not looked at.
Boolean isLegalUTF8Sequence(const UTF8* source, const UTF8* sourceEnd) {
    if (source == nullptr || source >= sourceEnd)
        return false;
    // The full length must be present before the check, since IsLegalUTF8Prefix reads that many
    // bytes and would also accept a mere beginning.
    int length = SequenceLength(*source);
    if (sourceEnd - source < length)
        return false;
    return IsLegalUTF8Prefix(source, length);
}
