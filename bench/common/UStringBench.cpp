// Appending to a UString one byte at a time should cost the same per byte
// however long the text grows; the fitted complexity shows it.

#include "common/UString.h"

#include <benchmark/benchmark.h>

static void BM_AppendByte(benchmark::State& state) {
    for (auto _ : state) {
        UString s;
        for (int64_t i = 0; i < state.range(0); ++i)
            s += 'x';
        benchmark::DoNotOptimize(static_cast<char*>(s));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AppendByte)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Complexity(benchmark::oN);

static void BM_WideCopy(benchmark::State& state) {
    UString s;
    for (int64_t i = 0; i < state.range(0); ++i)
        s += i % 3 ? "a" : "\xC3\xA9";
    for (auto _ : state) {
        s.Dirty();
        benchmark::DoNotOptimize(static_cast<wchar_t*>(s));
    }
    state.SetBytesProcessed(state.iterations() * s.GetLength());
}
BENCHMARK(BM_WideCopy)->Range(64, 1 << 16);

