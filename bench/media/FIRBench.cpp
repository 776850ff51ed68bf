// The 16 <-> 8 kHz filter per 30 ms frame against speexdsp's resampler.
// Quality 3 (speexdsp's VoIP setting) is the nearest match: like ours it
// stays within 1 dB up to 3.4 kHz and rejects 60 dB or more from 4.2 kHz;
// quality 2 already loses 2.6 dB at 3.4 kHz.

#include "media/FIR.h"

#include <speex/speex_resampler.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

constexpr int kWide = 480;    // 30 ms at 16 kHz
constexpr int kNarrow = 240;  // 30 ms at 8 kHz
constexpr int kSpeexQuality = 3;

std::vector<short> Signal(int n) {
    std::vector<short> s(n);
    for (int i = 0; i < n; ++i)
        s[i] = static_cast<short>(12000 * std::sin(i * 0.39) + 3000 * std::sin(i * 2.1));
    return s;
}

void DecimateOurs(benchmark::State& state) {
    FIR fir;
    fir.Init(SampleRate16k8k);
    const std::vector<short> in = Signal(kWide);
    short out[kNarrow];
    for (auto _ : state) {
        fir.Decimate(in.data(), kWide, out);
        benchmark::DoNotOptimize(out);
    }
}

void InterpolateOurs(benchmark::State& state) {
    FIR fir;
    fir.Init(SampleRate16k8k);
    const std::vector<short> in = Signal(kNarrow);
    short out[kWide];
    for (auto _ : state) {
        fir.Interpolate(in.data(), kNarrow, out);
        benchmark::DoNotOptimize(out);
    }
}

void Speex(benchmark::State& state, int from, int to, int inCount, int outCount) {
    int error = 0;
    SpeexResamplerState* resampler = speex_resampler_init(1, from, to, kSpeexQuality, &error);
    if (resampler == nullptr) {
        state.SkipWithError("speex_resampler_init failed");
        return;
    }
    const std::vector<short> in = Signal(inCount);
    std::vector<short> out(outCount);
    for (auto _ : state) {
        spx_uint32_t inLen = inCount;
        spx_uint32_t outLen = outCount;
        speex_resampler_process_int(resampler, 0, in.data(), &inLen, out.data(), &outLen);
        benchmark::DoNotOptimize(out.data());
    }
    speex_resampler_destroy(resampler);
}

void DecimateSpeex(benchmark::State& state) { Speex(state, 16000, 8000, kWide, kNarrow); }
void InterpolateSpeex(benchmark::State& state) { Speex(state, 8000, 16000, kNarrow, kWide); }

}  // namespace

BENCHMARK(DecimateOurs)->Name("Decimate/tyxora");
BENCHMARK(DecimateSpeex)->Name("Decimate/speexdsp");
BENCHMARK(InterpolateOurs)->Name("Interpolate/tyxora");
BENCHMARK(InterpolateSpeex)->Name("Interpolate/speexdsp");
