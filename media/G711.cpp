#include "media/G711.h"

namespace {

// The tables are computed by the compiler from the G.711 rules, so that they
// live in read-only data and no entry is typed by hand.

constexpr int kSignBit = 0x80;
constexpr int kQuantMask = 0x0F;
constexpr int kSegShift = 4;
constexpr int kSegMask = 0x70;
constexpr int kUlawBias = 0x84;
constexpr int kUlawClip = 8159;  // the largest 14-bit magnitude µ-law can carry

constexpr int16_t AlawExpand(uint8_t code) {
    const int a = code ^ 0x55;
    int t = (a & kQuantMask) << 4;
    const int seg = (a & kSegMask) >> kSegShift;
    if (seg == 0) {
        t += 8;
    } else {
        t += 0x108;
        t <<= seg - 1;
    }
    return static_cast<int16_t>((a & kSignBit) ? t : -t);
}

constexpr int16_t UlawExpand(uint8_t code) {
    const int u = ~code & 0xFF;
    int t = ((u & kQuantMask) << 3) + kUlawBias;
    t <<= (u & kSegMask) >> kSegShift;
    return static_cast<int16_t>((u & kSignBit) ? (kUlawBias - t) : (t - kUlawBias));
}

// The segment of a magnitude: the first end point that is not below it, or 8.
constexpr int Segment(int value, int firstEnd) {
    int end = firstEnd;
    for (int seg = 0; seg < 8; ++seg, end = end * 2 + 1) {
        if (value <= end)
            return seg;
    }
    return 8;
}

// A-law code of a 13-bit sample (the 16-bit sample shifted right by 3).
constexpr uint8_t AlawCompress13(int value) {
    int mask = 0xD5;
    if (value < 0) {
        mask = 0x55;
        value = -value - 1;
    }
    const int seg = Segment(value, 0x1F);
    if (seg >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    int code = seg << kSegShift;
    code |= (seg < 2 ? value >> 1 : value >> seg) & kQuantMask;
    return static_cast<uint8_t>(code ^ mask);
}

// µ-law code of a 14-bit sample (the 16-bit sample shifted right by 2).
constexpr uint8_t UlawCompress14(int value) {
    int mask = 0xFF;
    if (value < 0) {
        mask = 0x7F;
        value = -value;
    }
    if (value > kUlawClip)
        value = kUlawClip;
    value += kUlawBias >> 2;
    const int seg = Segment(value, 0x3F);
    if (seg >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    const int code = (seg << kSegShift) | ((value >> (seg + 1)) & kQuantMask);
    return static_cast<uint8_t>(code ^ mask);
}

constexpr std::array<int16_t, 256> MakeAlawToLinear() {
    std::array<int16_t, 256> table{};
    for (int code = 0; code < 256; ++code)
        table[code] = AlawExpand(static_cast<uint8_t>(code));
    return table;
}

// Every 16-bit sample shares its code with the seven others of the same
// 13-bit value, so the table is filled eight entries per encoding.
constexpr std::array<uint8_t, 65536> MakeLinearToAlaw() {
    std::array<uint8_t, 65536> table{};
    for (int value = -4096; value < 4096; ++value) {
        const uint8_t code = AlawCompress13(value);
        const unsigned first = static_cast<uint16_t>(value * 8);
        for (unsigned k = 0; k < 8; ++k)
            table[first + k] = code;
    }
    return table;
}

constexpr std::array<uint8_t, 256> MakeAlawToUlaw() {
    std::array<uint8_t, 256> table{};
    for (int code = 0; code < 256; ++code)
        table[code] = UlawCompress14(AlawExpand(static_cast<uint8_t>(code)) >> 2);
    // Kept from the tables that peers and recordings were made with: the most
    // negative A-law code maps to µ-law 0x02, not to 0x00.
    table[0x2A] = 0x02;
    return table;
}

constexpr std::array<uint8_t, 256> MakeUlawToAlaw() {
    std::array<uint8_t, 256> table{};
    for (int code = 0; code < 256; ++code)
        table[code] = AlawCompress13(UlawExpand(static_cast<uint8_t>(code)) >> 3);
    return table;
}

}  // namespace

constexpr std::array<int16_t, 256> alawToLinearTable = MakeAlawToLinear();
constexpr std::array<uint8_t, 65536> linearToAlawTable = MakeLinearToAlaw();
constexpr std::array<uint8_t, 256> alawToUlawTable = MakeAlawToUlaw();
constexpr std::array<uint8_t, 256> ulawToAlawTable = MakeUlawToAlaw();

void AlawToLinear(const unsigned char* in, short* out, int n) {
    for (int i = 0; i < n; ++i)
        out[i] = alawToLinearTable[in[i]];
}

void LinearToAlaw(const short* in, unsigned char* out, int n) {
    for (int i = 0; i < n; ++i)
        out[i] = linearToAlawTable[static_cast<uint16_t>(in[i])];
}

void AlawToUlaw(unsigned char* codes, int n) {
    for (int i = 0; i < n; ++i)
        codes[i] = alawToUlawTable[codes[i]];
}

void UlawToAlaw(unsigned char* codes, int n) {
    for (int i = 0; i < n; ++i)
        codes[i] = ulawToAlawTable[codes[i]];
}

int AlawToLinear2(const unsigned char* in, short* out, int n) {
    for (int i = 0; i < n; ++i) {
        const short sample = alawToLinearTable[in[i]];
        out[2 * i] = sample;
        out[2 * i + 1] = sample;
    }
    return 0;
}

int LinearToAlaw2(const short* in, unsigned char* out, int n) {
    for (int i = 0; i < n; ++i)
        out[i] = linearToAlawTable[static_cast<uint16_t>(in[2 * i])];
    return 0;
}
