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
constexpr int kInterpolation = 2;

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
//
// For the side-by-side form (FIRKernel::Sides) the same taps come in steps
// of two, the older sample's tap first, each step's pair repeated for the
// four lanes: decimation step k pairs h[2k + 1] and h[2k], interpolation
// phase p step k pairs h[p + 4k + 2] and h[p + 4k].
struct FIR::Layout {
    static constexpr int kDecimateTaps = 64;
    static constexpr int kPhaseTaps = 32;
    static constexpr int kDecimateSteps = 30;
    static constexpr int kPhaseSteps = 15;
    static constexpr int kLanes = 4;
    alignas(16) short decimate[kDecimateTaps];
    alignas(16) short phase[2][kPhaseTaps];
    // The taps of each step once, in step order, and repeated over the lanes.
    short decimateSteps[2 * kDecimateSteps];
    short phaseSteps[2][2 * kPhaseSteps];
    alignas(16) short decimateSides[kDecimateSteps][2 * kLanes];
    alignas(16) short phaseSides[2][kPhaseSteps][2 * kLanes];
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
    for (int k = 0; k < FIR::Layout::kDecimateSteps; ++k) {
        layout.decimateSteps[2 * k] = static_cast<short>(h[2 * k + 1]);
        layout.decimateSteps[2 * k + 1] = static_cast<short>(h[2 * k]);
    }
    for (int p = 0; p < 2; ++p) {
        for (int k = 0; k < FIR::Layout::kPhaseSteps; ++k) {
            layout.phaseSteps[p][2 * k] = static_cast<short>(h[p + 4 * k + 2]);
            layout.phaseSteps[p][2 * k + 1] = static_cast<short>(h[p + 4 * k]);
        }
    }
    for (int l = 0; l < 2 * FIR::Layout::kLanes; ++l) {
        for (int k = 0; k < FIR::Layout::kDecimateSteps; ++k)
            layout.decimateSides[k][l] = layout.decimateSteps[2 * k + l % 2];
        for (int p = 0; p < 2; ++p) {
            for (int k = 0; k < FIR::Layout::kPhaseSteps; ++k)
                layout.phaseSides[p][k][l] = layout.phaseSteps[p][2 * k + l % 2];
        }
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

// The side-by-side form keeps each output as partial sums of runs of
// steps: the decimator's whole sum can reach 4.4e9, so four parts (the two
// middle ones, which hold the large taps, at most 2.05e9 each); an
// interpolator phase's 2.2e9, so two (at most 1.83e9).
constexpr int kDecimateParts = 4;
constexpr int kPhaseParts = 2;
static_assert(FIRKernel::PartBound(layout_16k_8k.decimateSteps, FIR::Layout::kDecimateSteps, kDecimateParts) <=
                  kLaneLimit,
              "a decimator part could overflow 32 bits");
static_assert(FIRKernel::PartBound(layout_16k_8k.phaseSteps[0], FIR::Layout::kPhaseSteps, kPhaseParts) <= kLaneLimit,
              "an interpolator part could overflow 32 bits");
static_assert(FIRKernel::PartBound(layout_16k_8k.phaseSteps[1], FIR::Layout::kPhaseSteps, kPhaseParts) <= kLaneLimit,
              "an interpolator part could overflow 32 bits");

}  // namespace

FIR::FIR() : x{}, newest(kEmpty), h(nullptr), layout(nullptr), taps(0), decimation(0), interpolation(0) {}

void FIR::Init(SampleRate rate) {
    if (rate != SampleRate16k8k)
        return;
    h = h_16k_8k;
    layout = &layout_16k_8k;
    taps = kTaps16k8k;
    decimation = 2;
    interpolation = kInterpolation;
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
    const Layout* taps = layout;
    // A chunk's outputs land before its first input, so that a block can be
    // decimated in place.
    Run<kSpan>(in, n, [out, taps](int start, const short* windows, int m) {
        int i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
        // Eight outputs at a time, side by side: inputs i, i + 2 ... i + 14.
        // The taps are read from the table itself, which the compiler knows
        // to be constant: it then takes them from there in every step rather
        // than holding all thirty in registers it does not have.
        const auto* sides = reinterpret_cast<const __m128i*>(layout_16k_8k.decimateSides);
        for (; i + 14 < m; i += 16) {
            const short* newest = windows + i + kSpan - 1;
            __m128i first[kDecimateParts], second[kDecimateParts];
            FIRKernel::Sides<Layout::kDecimateSteps, kDecimateParts>(newest, sides, first);
            FIRKernel::Sides<Layout::kDecimateSteps, kDecimateParts>(newest + 8, sides, second);
            const __m128i eight = _mm_packs_epi32(FIRKernel::Round<kDecimateParts, 1>(first),
                                                  FIRKernel::Round<kDecimateParts, 1>(second));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (start + i) / 2), eight);
        }
#endif
        for (; i < m; i += 2)
            out[(start + i) / 2] = Output(FIRKernel::Dot<kSpan>(windows + i, taps->decimate));
    });
    return (n + 1) / 2;
}

int FIR::Interpolate(const short* in, int n, short* out) {
    if (h == nullptr || n <= 0)
        return 0;
    constexpr int kSpan = Layout::kPhaseTaps;
    const Layout* taps = layout;
    Run<kSpan>(in, n, [out, taps](int start, const short* windows, int m) {
        short* to = out + 2 * start;
        int i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
        // Eight inputs at a time, both phases of each: the even inputs i,
        // i + 2 ... side by side, then the odd ones, then the sixteen
        // outputs put back in input order, phase 0 before phase 1.
        const auto* phase0 = reinterpret_cast<const __m128i*>(layout_16k_8k.phaseSides[0]);
        const auto* phase1 = reinterpret_cast<const __m128i*>(layout_16k_8k.phaseSides[1]);
        for (; i + 7 < m; i += 8) {
            const short* newest = windows + i + kSpan - 1;
            __m128i even0[kPhaseParts], even1[kPhaseParts], odd0[kPhaseParts], odd1[kPhaseParts];
            FIRKernel::Sides2<Layout::kPhaseSteps, kPhaseParts>(newest, phase0, phase1, even0, even1);
            FIRKernel::Sides2<Layout::kPhaseSteps, kPhaseParts>(newest + 1, phase0, phase1, odd0, odd1);
            // Inputs i, i + 2, i + 4, i + 6, i + 1, i + 3, i + 5, i + 7, per phase.
            const __m128i p0 = _mm_packs_epi32(FIRKernel::Round<kPhaseParts, kInterpolation>(even0),
                                               FIRKernel::Round<kPhaseParts, kInterpolation>(odd0));
            const __m128i p1 = _mm_packs_epi32(FIRKernel::Round<kPhaseParts, kInterpolation>(even1),
                                               FIRKernel::Round<kPhaseParts, kInterpolation>(odd1));
            // Both phases of each input together: the even inputs, then the odd.
            const __m128i evens = _mm_unpacklo_epi16(p0, p1);
            const __m128i odds = _mm_unpackhi_epi16(p0, p1);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi32(evens, odds));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 8), _mm_unpackhi_epi32(evens, odds));
            to += 16;
        }
#endif
        for (; i < m; ++i) {
            // Each phase sees only every second tap of the filter, so it
            // carries half the level; the factor of the interpolation
            // restores it.
            for (int phase = 0; phase < 2; ++phase)
                *to++ = Output(FIRKernel::Dot<kSpan>(windows + i, taps->phase[phase]) * kInterpolation);
        }
    });
    return 2 * n;
}
