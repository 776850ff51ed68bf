// G.722 at 64 kbit/s per 30 ms frame: our adapter over libavcodec against
// libspandsp's codec.

#include "rtp/G722State.h"

#include <cmath>
#include <cstdint>
extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
}

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr int kFrame = G722State::kFrameSamples;

std::vector<short> Signal() {
    std::vector<short> s(kFrame);
    for (int i = 0; i < kFrame; ++i)
        s[i] = static_cast<short>(10000 * std::sin(i * 0.39) + 4000 * std::sin(i * 1.9));
    return s;
}

void EncodeOurs(benchmark::State& state) {
    std::unique_ptr<G722State> encoder = g722_encode_init();
    const std::vector<short> in = Signal();
    unsigned char out[kFrame / 2];
    for (auto _ : state) {
        g722_encode_frame(encoder.get(), in.data(), out, kFrame);
        benchmark::DoNotOptimize(out);
    }
}

void DecodeOurs(benchmark::State& state) {
    std::unique_ptr<G722State> encoder = g722_encode_init();
    std::unique_ptr<G722State> decoder = g722_decode_init();
    const std::vector<short> signal = Signal();
    unsigned char in[kFrame / 2];
    g722_encode_frame(encoder.get(), signal.data(), in, kFrame);
    short out[kFrame];
    for (auto _ : state) {
        g722_decode_frame(decoder.get(), in, out, kFrame / 2);
        benchmark::DoNotOptimize(out);
    }
}

void EncodeSpandsp(benchmark::State& state) {
    g722_encode_state_t* encoder = g722_encode_init(nullptr, 64000, 0);
    const std::vector<short> in = Signal();
    uint8_t out[kFrame / 2];
    for (auto _ : state) {
        g722_encode(encoder, out, in.data(), kFrame);
        benchmark::DoNotOptimize(out);
    }
    g722_encode_free(encoder);
}

void DecodeSpandsp(benchmark::State& state) {
    g722_encode_state_t* encoder = g722_encode_init(nullptr, 64000, 0);
    g722_decode_state_t* decoder = g722_decode_init(nullptr, 64000, 0);
    const std::vector<short> signal = Signal();
    uint8_t in[kFrame / 2];
    g722_encode(encoder, in, signal.data(), kFrame);
    int16_t out[kFrame];
    for (auto _ : state) {
        g722_decode(decoder, out, in, kFrame / 2);
        benchmark::DoNotOptimize(out);
    }
    g722_decode_free(decoder);
    g722_encode_free(encoder);
}

}  // namespace

// Each runs several times, interleaved in random order with the others, and
// the ratio is taken from the medians, so that a change of the shared
// machine's load during the run weighs on ours and spandsp's alike.
constexpr int kRuns = 7;

BENCHMARK(EncodeOurs)->Name("G722Encode/tyxora")->Repetitions(kRuns);
BENCHMARK(EncodeSpandsp)->Name("G722Encode/spandsp")->Repetitions(kRuns);
BENCHMARK(DecodeOurs)->Name("G722Decode/tyxora")->Repetitions(kRuns);
BENCHMARK(DecodeSpandsp)->Name("G722Decode/spandsp")->Repetitions(kRuns);
