#include "media/FIR.h"

#include "media/FIRKernel.h"

#include <algorithm>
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

constexpr bool Symmetric(const int32_t* h, int n) {
    for (int i = 0; i < n; ++i) {
        if (h[i] != h[n - 1 - i])
            return false;
    }
    return true;
}

constexpr bool FitsShort(const int32_t* h, int n) {
    for (int i = 0; i < n; ++i) {
        if (h[i] < INT16_MIN || h[i] > INT16_MAX)
            return false;
    }
    return true;
}

static_assert(Symmetric(h_16k_8k, kTaps16k8k), "the decimator's sum relies on the symmetry");
static_assert(FitsShort(h_16k_8k, kTaps16k8k), "the taps are multiplied as 16-bit values");

}  // namespace

// Every output is one dot product over the newest samples of the ring, the
// oldest first, padded with zero taps at the front to whole steps of the
// multiply loop (the ring reaches back far enough).
//
// Decimation takes the full filter over the last 60 samples: tap j meets
// the sample j places before the newest. Since the taps are symmetric, this
// is exactly the sum that pairs the two samples of a tap before multiplying.
// Interpolation phase p meets the sample j places before the newest with
// tap p + 2j, over the last 30 samples.
struct FIR::Layout {
    static constexpr int kDecimateTaps = 64;
    static constexpr int kPhaseTaps = 32;
    alignas(16) short decimate[kDecimateTaps];
    alignas(16) short phase[2][kPhaseTaps];
};

namespace {

constexpr FIR::Layout LayOut(const int32_t* h) {
    FIR::Layout layout{};
    const int decimatePad = FIR::Layout::kDecimateTaps - kTaps16k8k;
    for (int j = 0; j < kTaps16k8k; ++j)
        layout.decimate[decimatePad + kTaps16k8k - 1 - j] = static_cast<short>(h[j]);
    const int perPhase = kTaps16k8k / 2;
    const int phasePad = FIR::Layout::kPhaseTaps - perPhase;
    for (int p = 0; p < 2; ++p) {
        for (int j = 0; j < perPhase; ++j)
            layout.phase[p][phasePad + perPhase - 1 - j] = static_cast<short>(h[p + 2 * j]);
    }
    return layout;
}

constexpr FIR::Layout layout_16k_8k = LayOut(h_16k_8k);

// The SSE2 sums stay exact in 32-bit lanes: the worst a lane can reach,
// every tap meeting a full-scale sample of its own sign, is about 1.57e9
// for the decimator and 1.35e9 for each interpolator phase, below 2^31.
// The whole sum can exceed it (2.2e9 for a phase) and is formed in 64 bits.
constexpr int64_t kLaneLimit = INT32_MAX;
static_assert(FIRKernel::LaneBound(layout_16k_8k.decimate, FIR::Layout::kDecimateTaps) <= kLaneLimit,
              "a decimator lane could overflow 32 bits");
static_assert(FIRKernel::LaneBound(layout_16k_8k.phase[0], FIR::Layout::kPhaseTaps) <= kLaneLimit,
              "an interpolator lane could overflow 32 bits");
static_assert(FIRKernel::LaneBound(layout_16k_8k.phase[1], FIR::Layout::kPhaseTaps) <= kLaneLimit,
              "an interpolator lane could overflow 32 bits");

}  // namespace

FIR::FIR() : x{}, newest(kEmpty), h(nullptr), layout(nullptr), taps(0), decimation(0), interpolation(0) {}

void FIR::Init(SampleRate rate) {
    if (rate != SampleRate16k8k)
        return;
    h = h_16k_8k;
    layout = &layout_16k_8k;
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

void FIR::CopyHistory(short* to) const {
    if (newest == kEmpty) {
        std::memset(to, 0, kHistory * sizeof(short));
        return;
    }
    std::memcpy(to, Window() - (kHistory - 1), kHistory * sizeof(short));
}

void FIR::KeepHistory(const short* last, int n) {
    // Where n calls of put_xvi would leave the newest sample; the first
    // sample after empty lands on 0, as there.
    newest = (newest + static_cast<uint32_t>(n)) % kHistory;
    // The ring read from just after the newest sample is the history
    // oldest first; its mirror half is brought level after.
    short* oldest = x + newest + 1;
    std::memcpy(oldest, last, kHistory * sizeof(short));
    std::memcpy(oldest + kHistory, oldest, (kHistory - 1 - newest) * sizeof(short));
    std::memcpy(x, x + kHistory, (newest + 1) * sizeof(short));
}

// The windows are read from a copy of the history followed by one chunk of
// the block, not from the ring: a window read from the ring right after
// its newest sample was stored waits for that store to complete, and that
// wait, once per output, cost more than the sum itself.
template <int Span, typename Filter>
void FIR::Run(const short* in, int n, Filter filter) {
    static_assert(Span <= static_cast<int>(kHistory), "a window reaches back no further than the history");
    short run[kHistory + kChunk];
    CopyHistory(run);
    const short* first = run + kHistory - (Span - 1);
    for (int done = 0; done < n;) {
        const int m = std::min(kChunk, n - done);
        std::memcpy(run + kHistory, in + done, m * sizeof(short));
        filter(done, first, m);
        std::memmove(run, run + m, kHistory * sizeof(short));
        done += m;
    }
    KeepHistory(run, n);
}

int FIR::Decimate(const short* in, int n, short* out) {
    if (h == nullptr || n <= 0)
        return 0;
    constexpr int kSpan = Layout::kDecimateTaps;
    static_assert(kChunk % 2 == 0, "every chunk starts on a kept output");
    const short* taps = layout->decimate;
    // A chunk's outputs land before its first input, so that a block can be
    // decimated in place.
    Run<kSpan>(in, n, [out, taps](int start, const short* windows, int m) {
        for (int i = 0; i < m; i += 2)
            out[(start + i) / 2] = Output(FIRKernel::Dot<kSpan>(windows + i, taps));
    });
    return (n + 1) / 2;
}

int FIR::Interpolate(const short* in, int n, short* out) {
    if (h == nullptr || n <= 0)
        return 0;
    constexpr int kSpan = Layout::kPhaseTaps;
    const int factor = interpolation;
    const Layout* taps = layout;
    Run<kSpan>(in, n, [out, taps, factor](int start, const short* windows, int m) {
        short* to = out + 2 * start;
        for (int i = 0; i < m; ++i) {
            // Each phase sees only every second tap of the filter, so it
            // carries half the level; the factor of the interpolation
            // restores it.
            for (int phase = 0; phase < 2; ++phase)
                *to++ = Output(FIRKernel::Dot<kSpan>(windows + i, taps->phase[phase]) * factor);
        }
    });
    return 2 * n;
}
