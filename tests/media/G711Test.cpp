/*
 * Checks the A-law and µ-law conversions in two ways. The first tests compare the coder with fixed
 * codes and values, walk its encoder table over the whole 16-bit range, and try empty counts and
 * the forms that double or halve the number of samples. The fixture tests then run whole ranges
 * through our coder and through the sox program and compare the results item by item. Sox works on
 * files, so the data goes to it and comes back as raw bytes in a temporary directory.
 */
#include "media/G711.h"

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A-law has no code for zero: 0 and -1 fall into the two smallest steps, and a code decodes to the
// middle of its step. Code 0xD5 covers 0 to 15 and gives 8; 0xAA covers 31744 to 32767 and gives
// 32256.
TEST(G711, KnownCodesAndValues) {
    struct Encode {
        short sample;
        unsigned char alaw;
    };
    for (const Encode& c : {Encode{0, 0xD5}, Encode{-1, 0x55}, Encode{32767, 0xAA}, Encode{-32768, 0x2A}}) {
        unsigned char code = 0;
        LinearToAlaw(&c.sample, &code, 1);
        EXPECT_EQ(code, c.alaw) << c.sample;
    }
    struct Decode {
        unsigned char alaw;
        short sample;
    };
    for (const Decode& c : {Decode{0xD5, 8}, Decode{0x55, -8}, Decode{0xAA, 32256}, Decode{0x2A, -32256}}) {
        short sample = 0;
        AlawToLinear(&c.alaw, &sample, 1);
        EXPECT_EQ(sample, c.sample) << int(c.alaw);
    }
    struct Transcode {
        unsigned char alaw;
        unsigned char ulaw;
    };
    for (const Transcode& c : {Transcode{0xD5, 0xFE}, Transcode{0x55, 0x7E}, Transcode{0x2A, 0x02}}) {
        unsigned char code = c.alaw;
        AlawToUlaw(&code, 1);
        EXPECT_EQ(code, c.ulaw) << int(c.alaw);
    }
}

TEST(G711, EncoderUsesThe13MostSignificantBitsAndInvertsTheDecoder) {
    // The table is indexed by the sample's bit pattern, so negative samples are cast to uint16_t:
    // -1 reads entry 65535 and must equal the entry of -8, which is 65528.
    for (int s = -32768; s < 32768; ++s)
        ASSERT_EQ(linearToAlawTable[static_cast<uint16_t>(s)], linearToAlawTable[static_cast<uint16_t>(s & ~7)]) << s;
    // Getting all 256 codes back also proves that no two codes decode to the same value.
    for (int code = 0; code < 256; ++code) {
        const short value = alawToLinearTable[code];
        unsigned char back = 0;
        LinearToAlaw(&value, &back, 1);
        EXPECT_EQ(back, code);
    }
}

TEST(G711, CountsOfZeroOrLessTouchNothing) {
    // The start values would show a stray conversion: a positive sample such as 1000 encodes to a
    // code with its top bit set, which 0x11 has not.
    short samples[2] = {1000, -1000};
    unsigned char codes[2] = {0x11, 0x22};
    LinearToAlaw(samples, codes, 0);
    AlawToLinear(codes, samples, -1);
    AlawToUlaw(codes, 0);
    UlawToAlaw(codes, -5);
    EXPECT_EQ(codes[0], 0x11);
    EXPECT_EQ(codes[1], 0x22);
    EXPECT_EQ(samples[0], 1000);
    EXPECT_EQ(samples[1], -1000);
}

TEST(G711, DoubledAndHalvedForms) {
    const unsigned char codes[3] = {0xD5, 0xAA, 0x2A};
    short doubled[6] = {};
    EXPECT_EQ(AlawToLinear2(codes, doubled, 3), 0);
    EXPECT_EQ(std::vector<short>(doubled, doubled + 6), (std::vector<short>{8, 8, 32256, 32256, -32256, -32256}));

    // The count is in codes, so six samples make three. The first of each pair is encoded and the
    // second dropped: 0, 32767 and -32768 count, and averaging the last pair would not give 0x2A.
    const short samples[6] = {0, 12345, 32767, -5, -32768, 7};
    unsigned char halved[3] = {};
    EXPECT_EQ(LinearToAlaw2(samples, halved, 3), 0);
    EXPECT_EQ(std::vector<unsigned char>(halved, halved + 3), (std::vector<unsigned char>{0xD5, 0xAA, 0x2A}));
}

// sox is a G.711 coder that no one here wrote. It rounds a 16-bit sample to
// 13 bits where G.711 takes the 13 most significant bits, so it is given
// samples whose three low bits are clear, on which both rules agree.
class G711Sox : public testing::Test {
protected:
    std::vector<unsigned char> Sox(const std::vector<unsigned char>& input, const char* from, const char* fromBits,
                                   const char* to, const char* toBits) {
        const std::string in = dir.File("in.raw");
        const std::string out = dir.File("out.raw");
        // The stream is a temporary that closes at the end of this statement, so the input is
        // fully on disk before sox starts.
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), input.size());
        // Raw files have no header, so rate, channels, encoding and width are given for both
        // sides. -D turns off dither, which would add noise to the samples and make the comparison
        // fail.
        const ProgramResult run = RunProgram({"sox", "-D", "-t", "raw", "-r", "8000", "-c", "1", "-e", from, "-b",
                                              fromBits, in, "-t", "raw", "-r", "8000", "-c", "1", "-e", to, "-b",
                                              toBits, out});
        EXPECT_EQ(run.status, 0) << "sox failed";
        std::ifstream file(out, std::ios::binary);
        // If sox wrote nothing this is an empty vector, so callers check the size before they
        // index the result.
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    static std::vector<unsigned char> Bytes(const std::vector<short>& samples) {
        std::vector<unsigned char> bytes;
        for (short s : samples) {
            bytes.push_back(static_cast<unsigned char>(s));
            bytes.push_back(static_cast<unsigned char>(static_cast<uint16_t>(s) >> 8));
        }
        return bytes;
    }

    static std::vector<short> Samples(const std::vector<unsigned char>& bytes) {
        std::vector<short> samples;
        // A last odd byte is left out. The cast to short restores the sign: bytes 0x00 and 0x82
        // make 0x8200, which is -32256.
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            samples.push_back(static_cast<short>(bytes[i] | bytes[i + 1] << 8));
        return samples;
    }

    static std::vector<unsigned char> AllCodes() {
        std::vector<unsigned char> codes(256);
        for (int c = 0; c < 256; ++c)
            codes[c] = static_cast<unsigned char>(c);
        return codes;
    }

    TempDir dir;
};

TEST_F(G711Sox, AlawAndUlawOfEverySampleAgreeWithSox) {
    std::vector<short> samples(65536);
    std::vector<short> truncated(65536);
    for (int i = 0; i < 65536; ++i) {
        samples[i] = static_cast<short>(i - 32768);
        truncated[i] = static_cast<short>(samples[i] & ~7);
    }
    std::vector<unsigned char> ours(65536);
    // Our encoder gets the full samples while sox gets the truncated ones, so agreement also shows
    // that the three low bits are ignored. Sample 15 must encode like 8, not like 16.
    LinearToAlaw(samples.data(), ours.data(), 65536);

    const std::vector<unsigned char> soxAlaw = Sox(Bytes(truncated), "signed", "16", "a-law", "8");
    ASSERT_EQ(soxAlaw.size(), ours.size());
    for (int i = 0; i < 65536; ++i)
        ASSERT_EQ(ours[i], soxAlaw[i]) << "sample " << samples[i];

    // µ-law is reached through A-law: sox converts the A-law codes, decoding
    // and encoding again, as the conversion table is defined.
    std::vector<unsigned char> oursUlaw = ours;
    // The conversion works in place, so it runs on a copy; the A-law codes in ours are still
    // needed below to pick out 0x2A.
    AlawToUlaw(oursUlaw.data(), 65536);
    const std::vector<unsigned char> soxUlaw = Sox(soxAlaw, "a-law", "8", "u-law", "8");
    ASSERT_EQ(soxUlaw.size(), oursUlaw.size());
    for (int i = 0; i < 65536; ++i) {
        // The one kept deviation: the most negative A-law code gives µ-law 2.
        const unsigned char expected = ours[i] == 0x2A ? 0x02 : soxUlaw[i];
        ASSERT_EQ(oursUlaw[i], expected) << "sample " << samples[i];
    }
}

TEST_F(G711Sox, DecodingAgreesWithSox) {
    const std::vector<unsigned char> codes = AllCodes();
    std::vector<short> ours(256);
    AlawToLinear(codes.data(), ours.data(), 256);
    EXPECT_EQ(ours, Samples(Sox(codes, "a-law", "8", "signed", "16")));

    // Each µ-law code becomes the A-law code of its value: sox decodes it,
    // our A-law encoder (checked against sox above) encodes the value.
    const std::vector<short> ulawValues = Samples(Sox(codes, "u-law", "8", "signed", "16"));
    // Must stop the test here, since the encoder below reads 256 values from this vector whatever
    // its size.
    ASSERT_EQ(ulawValues.size(), 256u);
    std::vector<unsigned char> expected(256);
    LinearToAlaw(ulawValues.data(), expected.data(), 256);
    std::vector<unsigned char> converted = codes;
    UlawToAlaw(converted.data(), 256);
    EXPECT_EQ(converted, expected);
}

}  // namespace
