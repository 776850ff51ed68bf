#include "media/FIR.h"

#include "tests/support/Tone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// The low-pass the filter must hold, written out independently of the code.
constexpr int kTaps[60] = {
    158,   283,   80,    -437,  -696,  -294,  250,   117,   -477,  -462,  312,   594,  -240, -863, -31,
    1042,  380,   -1188, -894,  1199,  1557,  -1030, -2430, 549,   3633,  521,   -5655, -3326, 11727, 27220,
    27220, 11727, -3326, -5655, 521,   3633,  549,   -2430, -1030, 1557,  1199,  -894, -1188, 380,  1042,
    -31,   -863,  -240,  594,   312,   -462,  -477,  117,   250,   -294,  -696,  -437,  80,    283,  158,
};

FIR Filter() {
    FIR fir;
    fir.Init(SampleRate16k8k);
    return fir;
}

TEST(FIR, OutputCounts) {
    FIR fir = Filter();
    std::vector<short> in(480, 100), out(960);
    struct Case {
        int n;
        int decimated;
        int interpolated;
    };
    for (const Case& c : {Case{480, 240, 960}, Case{240, 120, 480}, Case{5, 3, 10}, Case{1, 1, 2}, Case{0, 0, 0},
                          Case{-3, 0, 0}}) {
        EXPECT_EQ(fir.Decimate(in.data(), c.n, out.data()), c.decimated) << c.n;
        EXPECT_EQ(fir.Interpolate(in.data(), c.n, out.data()), c.interpolated) << c.n;
    }
}

TEST(FIR, UnknownRateLeavesTheFilterWithoutTable) {
    FIR fir;
    fir.Init(static_cast<SampleRate>(1));
    short in[4] = {1, 2, 3, 4}, out[8] = {};
    EXPECT_EQ(fir.Decimate(in, 4, out), 0);
    EXPECT_EQ(fir.Interpolate(in, 4, out), 0);
}

// An impulse shows the taps themselves: the decimator keeps the even ones,
// the interpolator gives all sixty at the doubled level.
TEST(FIR, ImpulseResponses) {
    std::vector<short> impulse(80, 0);
    impulse[0] = 32767;
    const double scale = 32767.0 / 65536;

    FIR down = Filter();
    std::vector<short> decimated(40);
    ASSERT_EQ(down.Decimate(impulse.data(), 80, decimated.data()), 40);
    for (int k = 0; k < 40; ++k) {
        const double expected = k < 30 ? kTaps[2 * k] * scale : 0;
        EXPECT_LE(std::abs(decimated[k] - expected), 1.0) << k;
    }

    FIR up = Filter();
    std::vector<short> interpolated(160);
    ASSERT_EQ(up.Interpolate(impulse.data(), 80, interpolated.data()), 160);
    for (int k = 0; k < 160; ++k) {
        const double expected = k < 60 ? kTaps[k] * 2 * scale : 0;
        EXPECT_LE(std::abs(interpolated[k] - expected), 1.0) << k;
    }
}

// Once the history is full a constant settles: the decimator at the full
// filter's gain (63198 / 65536), the interpolator at the same level thanks
// to its factor of two, in both phases.
TEST(FIR, DcResponses) {
    struct Case {
        short level;
        short settled;
    };
    for (const Case& c : {Case{32767, 31598}, Case{1000, 964}, Case{-1000, -964}, Case{-32768, -31599}}) {
        std::vector<short> in(200, c.level), out(400);
        FIR down = Filter();
        const int decimated = down.Decimate(in.data(), 200, out.data());
        for (int k = 30; k < decimated; ++k)
            ASSERT_EQ(out[k], c.settled) << c.level << " decimated, output " << k;
        FIR up = Filter();
        const int interpolated = up.Interpolate(in.data(), 200, out.data());
        for (int k = 60; k < interpolated; ++k)
            ASSERT_EQ(out[k], c.settled) << c.level << " interpolated, output " << k;
    }
}

// The doubled interpolator can overshoot full scale on a signal that
// matches the signs of its taps; it must clip, never wrap.
TEST(FIR, InterpolatorSaturates) {
    for (int phase = 0; phase < 2; ++phase) {
        for (short peak : {short(32767), short(-32768)}) {
            // Sample j before the newest meets tap phase + 2j.
            std::vector<short> in(30);
            for (int j = 0; j < 30; ++j) {
                const bool positive = (kTaps[phase + 2 * j] >= 0) == (peak > 0);
                in[29 - j] = positive ? 32767 : -32768;
            }
            FIR up = Filter();
            std::vector<short> out(60);
            up.Interpolate(in.data(), 30, out.data());
            EXPECT_EQ(out[58 + phase], peak) << "phase " << phase;
        }
    }
}

TEST(FIR, ResetEmptiesTheHistory) {
    std::vector<short> noise(100);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<short>((i * 7919) % 20000 - 10000);
    std::vector<short> probe(64, 0), fresh(128), after(128), scratch(200);
    probe[0] = 20000;

    FIR clean = Filter();
    clean.Interpolate(probe.data(), 64, fresh.data());
    FIR used = Filter();
    used.Interpolate(noise.data(), 100, scratch.data());
    used.Reset();
    used.Interpolate(probe.data(), 64, after.data());
    EXPECT_EQ(after, fresh);
}

TEST(FIR, HistoryByHand) {
    FIR fir = Filter();
    for (int i = 1; i <= 70; ++i)
        fir.put_xvi(static_cast<short>(i));
    EXPECT_EQ(fir.get_xvi(0), 70);
    EXPECT_EQ(fir.get_xvi(1), 69);
    EXPECT_EQ(fir.get_xvi(63), 7);
    EXPECT_EQ(fir.get_xvi(64), 70);  // the ring holds 64 samples
}

// A call's speech goes 16 kHz -> 8 kHz on sending and back on receiving;
// what comes out must be the same tone at the same level.
TEST(FIR, ToneSurvivesDecimateThenInterpolate) {
    for (double hz : {300.0, 1000.0, 3000.0}) {
        const std::vector<short> in = tone::Make(hz, 16000, 16000, 34 * 480);
        FIR down = Filter(), up = Filter();
        std::vector<short> out;
        // In 30 ms frames, as the audio devices deliver them.
        for (size_t frame = 0; frame < in.size(); frame += 480) {
            short half[240], full[480];
            const int n = down.Decimate(in.data() + frame, 480, half);
            const int m = up.Interpolate(half, n, full);
            out.insert(out.end(), full, full + m);
        }
        ASSERT_EQ(out.size(), in.size());
        const std::vector<short> settled = tone::Slice(out, 480);
        EXPECT_NEAR(tone::Frequency(settled, 16000), hz, 0.5) << hz;
        EXPECT_NEAR(tone::LevelDb(settled), tone::LevelDb(in), 1.0) << hz;
    }
}

// Above 4 kHz nothing fits into 8 kHz: the decimator must remove it rather
// than fold it back into the speech band.
TEST(FIR, DecimatorSuppressesWhatWouldAlias) {
    const std::vector<short> in = tone::Make(6000, 16000, 16000, 4800);
    FIR down = Filter();
    std::vector<short> narrow(2400);
    ASSERT_EQ(down.Decimate(in.data(), 4800, narrow.data()), 2400);
    EXPECT_LT(tone::LevelDb(tone::Slice(narrow, 60)), tone::LevelDb(in) - 50);
}

}  // namespace
