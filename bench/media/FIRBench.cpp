// The 16 <-> 8 kHz filter per 30 ms frame against speexdsp's resampler.
// Quality 3 is speexdsp's VoIP setting. The two filters are not the same
// size, so beside the ratio the program states what each one is, measured
// here on the filters themselves: the span of its impulse response at
// 16 kHz (its taps), its gain at 1 and 3.4 kHz, and the least rejection of
// tones that decimation must remove (4.2 kHz and above, and from 4.6 kHz).

#include "media/FIR.h"

#include "bench/support/RatioReporter.h"

#include <speex/speex_resampler.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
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

// One direction of one filter, a frame at a time: in samples to out.
using Pass = std::function<void(const short* in, short* out)>;

struct Filters {
    Pass decimate;     // kWide in, kNarrow out
    Pass interpolate;  // kNarrow in, kWide out
};

Filters Ours() {
    auto down = std::make_shared<FIR>();
    auto up = std::make_shared<FIR>();
    down->Init(SampleRate16k8k);
    up->Init(SampleRate16k8k);
    return {[down](const short* in, short* out) { down->Decimate(in, kWide, out); },
            [up](const short* in, short* out) { up->Interpolate(in, kNarrow, out); }};
}

Filters SpeexFilters() {
    int error = 0;
    std::shared_ptr<SpeexResamplerState> down(speex_resampler_init(1, 16000, 8000, kSpeexQuality, &error),
                                              speex_resampler_destroy);
    std::shared_ptr<SpeexResamplerState> up(speex_resampler_init(1, 8000, 16000, kSpeexQuality, &error),
                                            speex_resampler_destroy);
    auto run = [](SpeexResamplerState* st, const short* in, int n, short* out, int m) {
        spx_uint32_t inLen = n, outLen = m;
        speex_resampler_process_int(st, 0, in, &inLen, out, &outLen);
        std::fill(out + outLen, out + m, 0);
    };
    return {[down, run](const short* in, short* out) { run(down.get(), in, kWide, out, kNarrow); },
            [up, run](const short* in, short* out) { run(up.get(), in, kNarrow, out, kWide); }};
}

// The samples between the first and the last that an impulse at 8 kHz
// moves, at the 16 kHz output: the filter's length in taps at 16 kHz.
int ImpulseSpan(const Pass& interpolate) {
    constexpr int kFrames = 4;
    std::vector<short> in(kNarrow * kFrames, 0), out(kWide * kFrames);
    in[kNarrow / 2] = 16000;
    for (int f = 0; f < kFrames; ++f)
        interpolate(in.data() + f * kNarrow, out.data() + f * kWide);
    int first = -1, last = -1;
    for (int i = 0; i < static_cast<int>(out.size()); ++i)
        if (out[i] != 0) {
            first = first < 0 ? i : first;
            last = i;
        }
    return first < 0 ? 0 : last - first + 1;
}

// The level of a 16 kHz tone of hz after decimation, against its own, in
// dB; the first frames (the filter filling) are left out.
double DecimatedGain(const Pass& decimate, double hz) {
    constexpr int kFrames = 20, kSettle = 4;
    constexpr double kAmplitude = 10000;
    std::vector<short> in(kWide), out(kNarrow);
    double energy = 0;
    long count = 0;
    for (int f = 0; f < kFrames; ++f) {
        for (int i = 0; i < kWide; ++i)
            in[i] = static_cast<short>(std::lround(kAmplitude * std::sin(2 * M_PI * hz * (f * kWide + i) / 16000.0)));
        decimate(in.data(), out.data());
        if (f < kSettle)
            continue;
        for (short v : out)
            energy += static_cast<double>(v) * v;
        count += kNarrow;
    }
    const double rms = std::sqrt(energy / static_cast<double>(count));
    return 20 * std::log10(std::max(rms, 1e-3) / (kAmplitude / std::sqrt(2.0)));
}

// The least rejection, in dB, of tones from hz up to 8 kHz (in 50 Hz steps).
double StopBand(const Filters& make, double hz) {
    double least = 1e9;
    for (double f = hz; f < 8000; f += 50)
        least = std::min(least, -DecimatedGain(make.decimate, f));
    return least;
}

std::string Describe(const char* name, const std::function<Filters()>& make) {
    char text[200];
    std::snprintf(text, sizeof text, "%-12s %3d taps at 16 kHz, %+.1f dB at 1 kHz, %+.1f dB at 3.4 kHz, "
                  "stop band rejected by %.0f dB from 4.2 kHz, %.0f dB from 4.6 kHz",
                  name, ImpulseSpan(make().interpolate), DecimatedGain(make().decimate, 1000),
                  DecimatedGain(make().decimate, 3400), StopBand(make(), 4200), StopBand(make(), 4600));
    return text;
}

// The filters' figures, under the ratio lines of both directions.
const bool described = [] {
    const std::string ours = Describe("tyxora", Ours);
    const std::string speex = Describe("speexdsp q3", SpeexFilters);
    for (const char* operation : {"Decimate", "Interpolate"}) {
        RatioReporter::AddNote(operation, ours);
        RatioReporter::AddNote(operation, speex);
    }
    return true;
}();

}  // namespace

// Interleaved repetitions, compared by their medians (see G711Bench.cpp).
constexpr int kRuns = 7;

BENCHMARK(DecimateOurs)->Name("Decimate/tyxora")->Repetitions(kRuns);
BENCHMARK(DecimateSpeex)->Name("Decimate/speexdsp")->Repetitions(kRuns);
BENCHMARK(InterpolateOurs)->Name("Interpolate/tyxora")->Repetitions(kRuns);
BENCHMARK(InterpolateSpeex)->Name("Interpolate/speexdsp")->Repetitions(kRuns);
