// G.711 per 30 ms frame (240 samples at 8 kHz): our table coders against
// libspandsp's, encode and decode, A-law and µ-law (ours through A-law).

#include "media/G711.h"

#include <cmath>
#include <cstdint>
extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
}

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int kFrame = 240;

// Speech-like: two tones and a little noise, spread over the whole range.
std::vector<short> Signal() {
    std::vector<short> s(kFrame);
    uint32_t noise = 12345;
    for (int i = 0; i < kFrame; ++i) {
        noise = noise * 1103515245 + 12345;
        s[i] = static_cast<short>(9000 * std::sin(i * 0.35) + 4000 * std::sin(i * 1.7) + int(noise >> 20) - 2048);
    }
    return s;
}

std::vector<unsigned char> Codes(const std::vector<short>& s) {
    std::vector<unsigned char> c(s.size());
    LinearToAlaw(s.data(), c.data(), static_cast<int>(s.size()));
    return c;
}

void AlawEncodeOurs(benchmark::State& state) {
    const std::vector<short> in = Signal();
    unsigned char out[kFrame];
    for (auto _ : state) {
        LinearToAlaw(in.data(), out, kFrame);
        benchmark::DoNotOptimize(out);
    }
}

void AlawDecodeOurs(benchmark::State& state) {
    const std::vector<unsigned char> in = Codes(Signal());
    short out[kFrame];
    for (auto _ : state) {
        AlawToLinear(in.data(), out, kFrame);
        benchmark::DoNotOptimize(out);
    }
}

void UlawEncodeOurs(benchmark::State& state) {
    const std::vector<short> in = Signal();
    unsigned char out[kFrame];
    for (auto _ : state) {
        LinearToAlaw(in.data(), out, kFrame);
        AlawToUlaw(out, kFrame);
        benchmark::DoNotOptimize(out);
    }
}

void UlawDecodeOurs(benchmark::State& state) {
    std::vector<unsigned char> ulaw = Codes(Signal());
    AlawToUlaw(ulaw.data(), kFrame);
    unsigned char packet[kFrame];
    short out[kFrame];
    for (auto _ : state) {
        // The receive path converts the packet in place, so it starts from a copy.
        std::copy(ulaw.begin(), ulaw.end(), packet);
        UlawToAlaw(packet, kFrame);
        AlawToLinear(packet, out, kFrame);
        benchmark::DoNotOptimize(out);
    }
}

void Encode(benchmark::State& state, int mode) {
    const std::vector<short> in = Signal();
    g711_state_t* g711 = g711_init(nullptr, mode);
    uint8_t out[kFrame];
    for (auto _ : state) {
        g711_encode(g711, out, in.data(), kFrame);
        benchmark::DoNotOptimize(out);
    }
    g711_free(g711);
}

void Decode(benchmark::State& state, int mode) {
    std::vector<short> signal = Signal();
    g711_state_t* g711 = g711_init(nullptr, mode);
    std::vector<uint8_t> in(kFrame);
    g711_encode(g711, in.data(), signal.data(), kFrame);
    int16_t out[kFrame];
    for (auto _ : state) {
        g711_decode(g711, out, in.data(), kFrame);
        benchmark::DoNotOptimize(out);
    }
    g711_free(g711);
}

void AlawEncodeSpandsp(benchmark::State& state) { Encode(state, G711_ALAW); }
void AlawDecodeSpandsp(benchmark::State& state) { Decode(state, G711_ALAW); }
void UlawEncodeSpandsp(benchmark::State& state) { Encode(state, G711_ULAW); }
void UlawDecodeSpandsp(benchmark::State& state) { Decode(state, G711_ULAW); }

}  // namespace

// Each runs several times, interleaved in random order with the others, and
// the ratio is taken from the medians, so that a change of the shared
// machine's load during the run weighs on ours and spandsp's alike.
constexpr int kRuns = 7;

BENCHMARK(AlawEncodeOurs)->Name("AlawEncode/tyxora")->Repetitions(kRuns);
BENCHMARK(AlawEncodeSpandsp)->Name("AlawEncode/spandsp")->Repetitions(kRuns);
BENCHMARK(AlawDecodeOurs)->Name("AlawDecode/tyxora")->Repetitions(kRuns);
BENCHMARK(AlawDecodeSpandsp)->Name("AlawDecode/spandsp")->Repetitions(kRuns);
BENCHMARK(UlawEncodeOurs)->Name("UlawEncode/tyxora")->Repetitions(kRuns);
BENCHMARK(UlawEncodeSpandsp)->Name("UlawEncode/spandsp")->Repetitions(kRuns);
BENCHMARK(UlawDecodeOurs)->Name("UlawDecode/tyxora")->Repetitions(kRuns);
BENCHMARK(UlawDecodeSpandsp)->Name("UlawDecode/spandsp")->Repetitions(kRuns);
