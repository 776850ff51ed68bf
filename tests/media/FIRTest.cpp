#include "media/FIR.h"

#include "media/FIRKernel.h"
#include "tests/support/Tone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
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

// The filter's arithmetic in its plainest form: a 64-sample ring, 64-bit
// sums, the decimator pairing the two samples of each symmetric tap, each
// interpolator phase taking every second tap. The filter must match it
// sample for sample, whatever it does to be fast.
class Reference {
public:
    int Decimate(const short* in, int n, short* out) {
        int produced = 0;
        for (int i = 0; i < n; ++i) {
            Put(in[i]);
            if (i % 2 != 0)
                continue;
            int64_t acc = 0;
            for (int j = 0; j < 30; ++j)
                acc += static_cast<int64_t>(Before(59 - j) + Before(j)) * kTaps[j];
            out[produced++] = Output(acc);
        }
        return produced;
    }
    int Interpolate(const short* in, int n, short* out) {
        int produced = 0;
        for (int i = 0; i < n; ++i) {
            Put(in[i]);
            for (int phase = 0; phase < 2; ++phase) {
                int64_t acc = 0;
                for (int j = 0; j < 30; ++j)
                    acc += static_cast<int64_t>(Before(j)) * kTaps[phase + 2 * j];
                out[produced++] = Output(acc * 2);
            }
        }
        return produced;
    }

private:
    void Put(short sample) {
        newest_ = (newest_ + 1) % 64;
        ring_[newest_] = sample;
    }
    int Before(int k) const { return ring_[(newest_ + 64 - k) % 64]; }
    static short Output(int64_t acc) {
        if (acc & 0x10000)
            acc += 0xFFFF;
        acc >>= 16;
        return static_cast<short>(acc > 32767 ? 32767 : acc < -32768 ? -32768 : acc);
    }
    short ring_[64] = {};
    int newest_ = 63;
};

enum class Direction { Decimate, Interpolate };

// Feeds the signal to the filter and to the reference in calls of the given
// sizes, in turn, and reports the first output where they differ (-1: none).
long FirstDifference(Direction direction, const std::vector<short>& signal, const std::vector<int>& calls) {
    FIR fir = Filter();
    Reference reference;
    std::vector<short> ours(2 * signal.size() + 2), theirs(ours.size());
    size_t at = 0;
    long produced = 0;
    for (size_t c = 0; at < signal.size(); ++c) {
        const int n = static_cast<int>(std::min<size_t>(calls[c % calls.size()], signal.size() - at));
        const bool down = direction == Direction::Decimate;
        const int got = down ? fir.Decimate(&signal[at], n, ours.data()) : fir.Interpolate(&signal[at], n, ours.data());
        const int want = down ? reference.Decimate(&signal[at], n, theirs.data())
                              : reference.Interpolate(&signal[at], n, theirs.data());
        if (got != want)
            return produced;
        for (int k = 0; k < got; ++k) {
            if (ours[k] != theirs[k])
                return produced + k;
        }
        produced += got;
        at += n;
    }
    return -1;
}

// Samples that meet every tap of one output with full scale of the tap's
// own sign (or the opposite sign): the largest sums the filter can form.
std::vector<short> Extreme(Direction direction, int phase, bool positive) {
    std::vector<short> in(200, 0);
    const int span = direction == Direction::Decimate ? 60 : 30;
    for (int j = 0; j < span; ++j) {
        const int tap = direction == Direction::Decimate ? kTaps[j] : kTaps[phase + 2 * j];
        in[in.size() - 1 - j] = (tap >= 0) == positive ? 32767 : -32768;
    }
    return in;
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

// The filter against its plain form, on the signals that could tell a fast
// sum from an exact one: noise over the whole 16-bit range, noise of only
// full-scale samples, and the largest sums either way. Calls of odd sizes
// restart the decimator's phase; all of them carry the history on.
TEST(FIR, OutputEqualsThePlainSumForEveryKindOfSignal) {
    std::mt19937 random(22);
    std::uniform_int_distribution<int> any(-32768, 32767);
    std::vector<short> noise(20000), rails(20000);
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<short>(any(random));
        rails[i] = random() % 2 ? 32767 : -32768;
    }
    // Besides the frame sizes: blocks longer than the filter works through
    // at a time, and sizes around the length of the history.
    const std::vector<std::vector<int>> callSizes = {{480}, {240}, {1, 7, 160, 33, 2}, {1000}, {257, 63, 64, 65, 1}};
    for (Direction direction : {Direction::Decimate, Direction::Interpolate}) {
        const char* name = direction == Direction::Decimate ? "decimate" : "interpolate";
        for (const auto& calls : callSizes) {
            EXPECT_EQ(FirstDifference(direction, noise, calls), -1) << name << " noise, calls of " << calls[0];
            EXPECT_EQ(FirstDifference(direction, rails, calls), -1) << name << " full scale, calls of " << calls[0];
        }
        for (int phase = 0; phase < 2; ++phase) {
            for (bool positive : {true, false}) {
                const std::vector<short> in = Extreme(direction, phase, positive);
                // The largest sum at every place in a block of sixteen
                // inputs (both parities of the decimator's countdown among
                // them), and at the end of a block, where fewer are left.
                for (int lead = 0; lead < 16; ++lead) {
                    for (int trail : {0, 16}) {
                        std::vector<short> placed(static_cast<size_t>(lead), 0);
                        placed.insert(placed.end(), in.begin(), in.end());
                        placed.resize(placed.size() + static_cast<size_t>(trail), 0);
                        EXPECT_EQ(FirstDifference(direction, placed, {static_cast<int>(placed.size())}), -1)
                            << name << " extreme, phase " << phase << (positive ? " positive" : " negative")
                            << ", " << lead << " before, " << trail << " after";
                    }
                }
            }
        }
    }
}

// The fast form of the sum against the portable one, on taps within the
// bound that keeps its 32-bit lanes exact, for samples anywhere in range.
TEST(FIR, KernelFormsAgree) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> sample(-32768, 32767), tap(-3000, 3000);
    alignas(16) short taps[64];
    short samples[64];
    for (int round = 0; round < 2000; ++round) {
        for (int k = 0; k < 64; ++k) {
            taps[k] = static_cast<short>(tap(random));
            samples[k] = static_cast<short>(round % 2 ? (random() % 2 ? 32767 : -32768) : sample(random));
        }
        ASSERT_LT(FIRKernel::LaneBound(taps, 64), int64_t{1} << 31);
        EXPECT_EQ(FIRKernel::Dot<64>(samples, taps), FIRKernel::Portable(samples, taps, 64)) << round;
        EXPECT_EQ(FIRKernel::Dot<32>(samples + 32, taps), FIRKernel::Portable(samples + 32, taps, 32)) << round;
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

// A block leaves the history as feeding its samples one by one would, from
// an empty filter and from one with a history, for blocks shorter and
// longer than the history.
TEST(FIR, BlocksLeaveTheHistoryOfTheirSamples) {
    std::vector<short> block(300);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<short>(1000 + i);
    std::vector<short> out(2 * block.size());
    for (Direction direction : {Direction::Decimate, Direction::Interpolate}) {
        for (int before : {0, 5, 100}) {
            for (int n : {1, 63, 64, 65, 300}) {
                FIR filtered = Filter(), byHand = Filter();
                for (int i = 0; i < before; ++i) {
                    filtered.put_xvi(static_cast<short>(-i));
                    byHand.put_xvi(static_cast<short>(-i));
                }
                if (direction == Direction::Decimate)
                    filtered.Decimate(block.data(), n, out.data());
                else
                    filtered.Interpolate(block.data(), n, out.data());
                for (int i = 0; i < n; ++i)
                    byHand.put_xvi(block[i]);
                for (int k = 0; k < 64; ++k)
                    ASSERT_EQ(filtered.get_xvi(k), byHand.get_xvi(k)) << before << " then " << n << ", " << k;
                byHand.put_xvi(7);
                filtered.put_xvi(7);
                EXPECT_EQ(filtered.get_xvi(63), byHand.get_xvi(63)) << before << " then " << n;
            }
        }
    }
}

TEST(FIR, DecimatesInPlace) {
    std::vector<short> signal(1000);
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] = static_cast<short>((i * 7919) % 60000 - 30000);
    FIR apart = Filter(), inPlace = Filter();
    std::vector<short> out(signal.size() / 2), buffer = signal;
    ASSERT_EQ(apart.Decimate(signal.data(), 1000, out.data()), 500);
    ASSERT_EQ(inPlace.Decimate(buffer.data(), 1000, buffer.data()), 500);
    EXPECT_EQ(std::vector<short>(buffer.begin(), buffer.begin() + 500), out);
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
