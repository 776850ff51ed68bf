/*
 * Runs the six UTF conversion routines over a table of cases and then over every Unicode scalar
 * value, and checks the test for legal UTF-8 sequences. For the table, Convert picks the routine
 * and Run builds buffers of the right unit types, returning the result code, the units consumed
 * and the units produced for comparison. The walk over the scalar values needs no table, as each
 * value must come back unchanged from UTF-8 and from UTF-16.
 */
#include "common/ConvertUTF.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

enum class Routine { k8to32, k8to16, k16to8, k16to32, k32to8, k32to16 };

// source and produced hold code units of whatever width the routine uses, widened to 32 bits so
// that one table serves all six. consumed counts units, not bytes.
struct ConversionCase {
    const char* name;
    Routine routine;
    int flags;
    std::vector<uint32_t> source;
    int targetSize;  // -1: room enough for any result
    int result;
    int consumed;
    std::vector<uint32_t> produced;
};

// Expected values from Python's codecs (tools/gen_convert_utf_cases.py).
const ConversionCase kCases[] = {
#include "tests/common/ConvertUTFCases.inc"
};

struct Outcome {
    int result;
    long consumed;
    std::vector<uint32_t> produced;
};

// Runs one routine on buffers of exactly the case's sizes, so that the
// sanitizer sees any access outside them.
template <typename In, typename Out, typename Fn>
Outcome Run(Fn convert, const ConversionCase& c) {
    std::vector<In> source(c.source.begin(), c.source.end());
    // The largest growth is one UTF-32 unit into four UTF-8 bytes, so three units get 4 * 3 + 4 =
    // 16 places. The extra 4 keep the target from being empty when the source is.
    std::size_t size = c.targetSize < 0 ? 4 * source.size() + 4 : static_cast<std::size_t>(c.targetSize);
    std::vector<Out> target(size);
    const In* in = source.data();
    Out* out = target.data();
    int result = convert(&in, source.data() + source.size(), &out, target.data() + target.size(),
                         static_cast<ConversionFlags>(c.flags));
    // The routine moves both pointers forward, so their distance from the start of each buffer
    // tells what was read and written.
    Outcome outcome{result, in - source.data(), {}};
    outcome.produced.assign(target.data(), out);
    return outcome;
}

Outcome Convert(const ConversionCase& c) {
    switch (c.routine) {
    case Routine::k8to32:
        return Run<UTF8, UTF32>(ConvertUTF8toUTF32, c);
    case Routine::k8to16:
        return Run<UTF8, UTF16>(ConvertUTF8toUTF16, c);
    case Routine::k16to8:
        return Run<UTF16, UTF8>(ConvertUTF16toUTF8, c);
    case Routine::k16to32:
        return Run<UTF16, UTF32>(ConvertUTF16toUTF32, c);
    case Routine::k32to8:
        return Run<UTF32, UTF8>(ConvertUTF32toUTF8, c);
    case Routine::k32to16:
        return Run<UTF32, UTF16>(ConvertUTF32toUTF16, c);
    }
    return {};
}

}  // namespace

TEST(ConvertUTFTest, MatchesPythonCodecs) {
    for (const ConversionCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = Convert(c);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.consumed, c.consumed);
        EXPECT_EQ(outcome.produced, c.produced);
    }
}

TEST(ConvertUTFTest, EveryScalarValueSurvivesUTF8AndUTF16) {
    // The table checks chosen values against an outside codec; this walks
    // every boundary of the encodings.
    for (UTF32 cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates are not scalar values, and strict conversion does not accept them.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        UTF8 bytes[4];
        const UTF32* in32 = &cp;
        UTF8* out8 = bytes;
        // cp serves as a source of one unit, and the four bytes are just enough for the longest
        // sequence.
        ASSERT_EQ(ConvertUTF32toUTF8(&in32, &cp + 1, &out8, bytes + 4, strictConversion), conversionOK);
        long length = out8 - bytes;
        // The length steps up at each limit: U+07FF takes two bytes and U+0800 three.
        ASSERT_EQ(length, cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4) << std::hex << cp;
        ASSERT_TRUE(isLegalUTF8Sequence(bytes, out8)) << std::hex << cp;
        UTF32 back = 0;
        const UTF8* in8 = bytes;
        UTF32* out32 = &back;
        ASSERT_EQ(ConvertUTF8toUTF32(&in8, out8, &out32, &back + 1, strictConversion), conversionOK);
        ASSERT_EQ(back, cp);

        // Two units are enough: U+10000 becomes the pair D800 DC00.
        UTF16 units[2];
        // The first conversion moved in32 past cp, so it has to be set back.
        in32 = &cp;
        UTF16* out16 = units;
        ASSERT_EQ(ConvertUTF32toUTF16(&in32, &cp + 1, &out16, units + 2, strictConversion), conversionOK);
        const UTF16* in16 = units;
        out32 = &back;
        // Cleared so that the comparison below cannot pass on the value left by the UTF-8 round.
        back = 0;
        ASSERT_EQ(ConvertUTF16toUTF32(&in16, out16, &out32, &back + 1, strictConversion), conversionOK);
        ASSERT_EQ(back, cp);
    }
}

TEST(ConvertUTFTest, LegalSequences) {
    struct Case {
        std::vector<UTF8> bytes;
        bool legal;
    };
    // Which second bytes are legal depends on the first byte. E0, ED and F4 are tried on both
    // sides of their limit: E0 needs at least A0, while ED allows up to 9F and F4 up to 8F.
    const Case cases[] = {
        {{0x41}, true},
        {{0xC3, 0xA9, 0x41}, true},  // only the first sequence counts
        {{0xC3}, false},             // incomplete
        {{0x80}, false},
        {{0xC0, 0x80}, false},
        {{0xC2, 0x80}, true},
        {{0xE0, 0x9F, 0xBF}, false},  // overlong
        {{0xE0, 0xA0, 0x80}, true},
        {{0xED, 0x9F, 0xBF}, true},
        {{0xED, 0xA0, 0x80}, false},  // surrogate
        {{0xEF, 0xBF, 0xBF}, true},
        {{0xF0, 0x8F, 0xBF, 0xBF}, false},
        {{0xF4, 0x8F, 0xBF, 0xBF}, true},
        {{0xF4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
        {{0xF5, 0x80, 0x80, 0x80}, false},
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, false},
        {{0xE2, 0x28, 0xAC}, false},
    };
    for (const Case& c : cases) {
        std::vector<UTF8> bytes = c.bytes;
        EXPECT_EQ(isLegalUTF8Sequence(bytes.data(), bytes.data() + bytes.size()) != 0, c.legal)
            << "first byte " << std::hex << int(bytes[0]) << " of " << bytes.size();
    }
    // The byte itself would be legal, so the refusal can only come from the empty range.
    UTF8 empty = 0x41;
    EXPECT_FALSE(isLegalUTF8Sequence(&empty, &empty));
}
