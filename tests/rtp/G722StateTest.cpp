#include "rtp/G722State.h"

#include "tests/support/Tone.h"

#include <cmath>
#include <cstdint>
extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kFrame = G722State::kFrameSamples;  // 30 ms at 16 kHz
constexpr int kFrames = 50;

// libspandsp's G.722, written apart from libavcodec's, is the outside peer.
struct SpandspEncoder {
    SpandspEncoder() : state(g722_encode_init(nullptr, 64000, 0)) {}
    ~SpandspEncoder() { g722_encode_free(state); }
    g722_encode_state_t* state;
};

struct SpandspDecoder {
    SpandspDecoder() : state(g722_decode_init(nullptr, 64000, 0)) {}
    ~SpandspDecoder() { g722_decode_free(state); }
    g722_decode_state_t* state;
};

std::vector<unsigned char> EncodeFrames(G722State* encoder, const std::vector<short>& in) {
    std::vector<unsigned char> out(in.size() / 2);
    for (size_t f = 0; f < in.size() / kFrame; ++f)
        EXPECT_EQ(g722_encode_frame(encoder, in.data() + f * kFrame, out.data() + f * kFrame / 2, kFrame), kFrame / 2);
    return out;
}

std::vector<short> DecodeFrames(G722State* decoder, const std::vector<unsigned char>& in) {
    std::vector<short> out(in.size() * 2);
    const int bytes = kFrame / 2;
    for (size_t f = 0; f < in.size() / bytes; ++f)
        EXPECT_EQ(g722_decode_frame(decoder, in.data() + f * bytes, out.data() + f * kFrame, bytes), kFrame);
    return out;
}

void ExpectSameTone(const std::vector<short>& out, const std::vector<short>& in, double hz) {
    // Skip the codec's delay and the settling of its adaptive quantisers.
    const std::vector<short> settled = tone::Slice(out, kFrame);
    EXPECT_NEAR(tone::Frequency(settled, 16000), hz, 0.5) << hz << " Hz";
    EXPECT_NEAR(tone::LevelDb(settled), tone::LevelDb(in), 0.5) << hz << " Hz";
}

// The codec state carries over from frame to frame: coding 30 ms at a time
// gives exactly what the peer gives for the whole signal in one go.
TEST(G722State, StateCarriesAcrossFrames) {
    const std::vector<short> in = tone::Make(1000, 10000, 16000, kFrames * kFrame);
    std::unique_ptr<G722State> encoder = g722_encode_init();
    ASSERT_NE(encoder, nullptr);
    const std::vector<unsigned char> ours = EncodeFrames(encoder.get(), in);

    SpandspEncoder peer;
    std::vector<unsigned char> theirs(in.size() / 2);
    ASSERT_EQ(g722_encode(peer.state, theirs.data(), in.data(), static_cast<int>(in.size())),
              static_cast<int>(theirs.size()));
    EXPECT_EQ(ours, theirs);

    std::unique_ptr<G722State> decoder = g722_decode_init();
    ASSERT_NE(decoder, nullptr);
    const std::vector<short> decoded = DecodeFrames(decoder.get(), theirs);
    SpandspDecoder peerDecoder;
    std::vector<short> reference(theirs.size() * 2);
    ASSERT_EQ(g722_decode(peerDecoder.state, reference.data(), theirs.data(), static_cast<int>(theirs.size())),
              static_cast<int>(reference.size()));
    EXPECT_EQ(decoded, reference);
}

// Tones across the wide band, each way between our adapter and the peer.
TEST(G722State, TonesKeepFrequencyAndLevelWithThePeer) {
    for (double hz : {300.0, 1000.0, 3000.0, 6000.0}) {
        const std::vector<short> in = tone::Make(hz, 12000, 16000, kFrames * kFrame);

        std::unique_ptr<G722State> encoder = g722_encode_init();
        const std::vector<unsigned char> ours = EncodeFrames(encoder.get(), in);
        SpandspDecoder peerDecoder;
        std::vector<short> heard(in.size());
        g722_decode(peerDecoder.state, heard.data(), ours.data(), static_cast<int>(ours.size()));
        ExpectSameTone(heard, in, hz);

        SpandspEncoder peerEncoder;
        std::vector<unsigned char> theirs(in.size() / 2);
        g722_encode(peerEncoder.state, theirs.data(), in.data(), static_cast<int>(in.size()));
        std::unique_ptr<G722State> decoder = g722_decode_init();
        ExpectSameTone(DecodeFrames(decoder.get(), theirs), in, hz);
    }
}

TEST(G722State, SeveralFramesInOneCall) {
    const std::vector<short> in = tone::Make(1000, 10000, 16000, 4 * kFrame);
    std::unique_ptr<G722State> whole = g722_encode_init();
    std::unique_ptr<G722State> framed = g722_encode_init();
    std::vector<unsigned char> out(in.size() / 2);
    ASSERT_EQ(g722_encode_frame(whole.get(), in.data(), out.data(), 4 * kFrame), 2 * kFrame);
    EXPECT_EQ(out, EncodeFrames(framed.get(), in));
}

TEST(G722State, RefusesWhatItCannotCode) {
    std::unique_ptr<G722State> encoder = g722_encode_init();
    std::unique_ptr<G722State> decoder = g722_decode_init();
    std::vector<short> samples(2 * kFrame, 0);
    std::vector<unsigned char> bytes(kFrame, 0xAB);
    // Only whole 30 ms frames are encoded; nothing is written otherwise.
    for (int count : {0, -480, 160, 481, 959})
        EXPECT_EQ(g722_encode_frame(encoder.get(), samples.data(), bytes.data(), count), -1) << count;
    EXPECT_EQ(bytes[0], 0xAB);
    EXPECT_EQ(g722_encode_frame(nullptr, samples.data(), bytes.data(), kFrame), -1);
    EXPECT_EQ(g722_encode_frame(decoder.get(), samples.data(), bytes.data(), kFrame), -1);
    EXPECT_EQ(g722_decode_frame(encoder.get(), bytes.data(), samples.data(), 10), -1);
    EXPECT_EQ(g722_decode_frame(nullptr, bytes.data(), samples.data(), 10), -1);
    EXPECT_EQ(g722_decode_frame(decoder.get(), bytes.data(), samples.data(), 0), 0);
    // The decoder takes packets of any length, as RTP may bring them.
    EXPECT_EQ(g722_decode_frame(decoder.get(), bytes.data(), samples.data(), 7), 14);
}

// Whether libavcodec is mapped into this process.
bool CodecLibraryMapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("libavcodec") != std::string::npos)
            return true;
    return false;
}

// A program that never codes G.722 does not hold libavcodec (and the many
// libraries it needs) in memory: making a call's coders does not bring it
// in, their first frame does. Checked in a fresh run of this test alone,
// before any other test coded a frame.
TEST(G722StateDeathTest, CodecLibraryComesWithTheFirstFrame) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::unique_ptr<G722State> decoder = g722_decode_init();
            const bool early = CodecLibraryMapped();
            std::vector<unsigned char> bytes(kFrame / 2, 0);
            std::vector<short> samples(kFrame);
            const bool decoded =
                g722_decode_frame(decoder.get(), bytes.data(), samples.data(), kFrame / 2) == kFrame;
            std::exit(decoder != nullptr && !early && decoded && CodecLibraryMapped() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// An endpoint set for G.722 loads the library ahead of the audio threads.
TEST(G722StateDeathTest, LoadBringsTheLibraryAhead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool early = CodecLibraryMapped();
            std::exit(!early && g722_load() && CodecLibraryMapped() && g722_load() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
