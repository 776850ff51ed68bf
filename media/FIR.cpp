#include "media/FIR.h"

#include <cstring>

namespace {

// Low-pass for 16 kHz <-> 8 kHz, Q16, symmetric: taps 30 to 59 mirror 0 to 29.
// The whole filter sums to 63198, each polyphase half to 31599.
constexpr int kTaps16k8k = 60;
constexpr int32_t h_16k_8k[kTaps16k8k] = {
    158,   283,   80,    -437,  -696,  -294,  250,   117,   -477,  -462,
    312,   594,   -240,  -863,  -31,   1042,  380,   -1188, -894,  1199,
    1557,  -1030, -2430, 549,   3633,  521,   -5655, -3326, 11727, 27220,
    27220, 11727, -3326, -5655, 521,   3633,  549,   -2430, -1030, 1557,
    1199,  -894,  -1188, 380,   1042,  -31,   -863,  -240,  594,   312,
    -462,  -477,  117,   250,   -294,  -696,  -437,  80,    283,   158,
};

constexpr uint32_t kEmpty = UINT32_MAX;

}  // namespace

FIR::FIR() : x{}, newest(kEmpty), h(nullptr), taps(0), decimation(0), interpolation(0) {}

void FIR::Init(SampleRate rate) {
    if (rate != SampleRate16k8k)
        return;
    h = h_16k_8k;
    taps = kTaps16k8k;
    decimation = 2;
    interpolation = 2;
}

void FIR::Reset() {
    std::memset(x, 0, sizeof x);
    newest = kEmpty;
}

void FIR::put_xvi(short sample) {
    newest = (newest + 1) % kHistory;
    x[newest] = sample;
    x[newest + kHistory] = sample;
}

short FIR::get_xvi(int k) const {
    return x[(newest - static_cast<uint32_t>(k)) % kHistory];
}

short FIR::Output(int64_t acc) {
    // Bit 16 set rounds the integer part up (any fraction carries it over).
    if (acc & 0x10000)
        acc += 0xFFFF;
    acc >>= 16;
    if (acc > INT16_MAX)
        return INT16_MAX;
    if (acc < INT16_MIN)
        return INT16_MIN;
    return static_cast<short>(acc);
}

int FIR::Decimate(const short* in, int n, short* out) {
    if (h == nullptr || n <= 0)
        return 0;
    const int half = taps / decimation;
    const int oldest = taps - 1;
    int produced = 0;
    int countdown = 0;
    for (int i = 0; i < n; ++i) {
        put_xvi(in[i]);
        if (countdown == 0) {
            // The coefficients are symmetric: the pair of samples that share
            // a tap is added before the one multiplication. Two sums halve
            // the chain of dependent additions.
            const short* w = Window();
            int64_t even = 0;
            int64_t odd = 0;
            int j = 0;
            for (; j + 1 < half; j += 2) {
                even += static_cast<int64_t>(w[j - oldest] + w[-j]) * h[j];
                odd += static_cast<int64_t>(w[j + 1 - oldest] + w[-j - 1]) * h[j + 1];
            }
            if (j < half)
                even += static_cast<int64_t>(w[j - oldest] + w[-j]) * h[j];
            out[produced++] = Output(even + odd);
            countdown = decimation;
        }
        --countdown;
    }
    return produced;
}

int FIR::Interpolate(const short* in, int n, short* out) {
    if (h == nullptr || n <= 0)
        return 0;
    const int perPhase = taps / interpolation;
    int produced = 0;
    for (int i = 0; i < n; ++i) {
        put_xvi(in[i]);
        const short* w = Window();
        for (int phase = 0; phase < interpolation; ++phase) {
            const int32_t* phaseTaps = h + phase;
            int64_t acc = 0;
            for (int j = 0; j < perPhase; ++j)
                acc += static_cast<int64_t>(w[-j]) * phaseTaps[j * interpolation];
            // Each phase sees only every second tap of the filter, so it
            // carries half the level; the factor of the interpolation
            // restores it.
            out[produced++] = Output(acc * interpolation);
        }
    }
    return produced;
}
