// Speed and allocations of the PER codec on the messages a call exchanges
// most: an H.245 TerminalCapabilitySet and an H.450 APDU. Reported as
// values per second (every node of the value tree counts) and as heap
// allocations per value.

#include "bench/h323/AllocationCounter.h"
#include "h323/Asn.h"
#include "h323/PERStream.h"
#include "h323/tables/H245_module.h"
#include "h323/tables/H4501_module.h"
#include "tests/h323/AsnSamples.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Counts the node itself and then, by recursion, everything below it. A node with no children
// gives 1, and one holding two such nodes gives 3.
int Values(const Asn& value) {
    int count = 1;
    for (unsigned n = 0; n < static_cast<unsigned>(value.Count()); ++n)
        count += Values(value.Get(n));
    return count;
}

// The build function must fill a value of exactly this module and type, as Encode and Decode
// create the Asn from the pair and hand it straight over.
struct Sample {
    const AsnModule* module;
    int type;
    void (*build)(Asn&);
};

const Sample kTerminalCapabilitySet{&H245_module, H245_MultimediaSystemControlMessage, BuildTerminalCapabilitySet};
const Sample kTransferInitiate{&H4501_module, H4501_H4501SupplementaryService, BuildTransferInitiate};

// The divisor is iterations times nodes: 1000 iterations of a 50-node value make 50000 values, so
// 5000 allocations are reported as 0.1 per value.
void Report(benchmark::State& state, int values, long allocated) {
    long total = static_cast<long>(state.iterations()) * values;
    state.counters["values/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    state.counters["allocs/value"] = static_cast<double>(allocated) / static_cast<double>(total);
}

void Encode(benchmark::State& state, const Sample& sample) {
    Asn value(*sample.module, sample.type);
    sample.build(value);
    std::vector<unsigned char> buffer(4096);
    // Read after the value and the buffer exist, so that building them is not charged to the
    // encoder.
    long before = AllocationCount();
    for (auto _ : state) {
        // A new stream for each pass starts again at the front of the same buffer, so the output
        // never piles up.
        PERStream stream(buffer.data(), static_cast<int>(buffer.size()));
        benchmark::DoNotOptimize(stream.Encode(value));
    }
    Report(state, Values(value), AllocationCount() - before);
}

void Decode(benchmark::State& state, const Sample& sample) {
    Asn value(*sample.module, sample.type);
    sample.build(value);
    std::vector<unsigned char> buffer(4096);
    PERStream encoder(buffer.data(), static_cast<int>(buffer.size()));
    // The decoding streams are limited to this length and do not see the unused rest of the 4096
    // bytes.
    int length = encoder.Encode(value);
    long before = AllocationCount();
    for (auto _ : state) {
        // Created inside the loop, so building and destroying the decoded tree belong to the
        // measured time, and its allocations to the count.
        Asn decoded(*sample.module, sample.type);
        PERStream stream(buffer.data(), length);
        benchmark::DoNotOptimize(stream.Decode(decoded));
    }
    Report(state, Values(value), AllocationCount() - before);
}

void BM_EncodeTerminalCapabilitySet(benchmark::State& state) { Encode(state, kTerminalCapabilitySet); }
void BM_DecodeTerminalCapabilitySet(benchmark::State& state) { Decode(state, kTerminalCapabilitySet); }
void BM_EncodeH450Apdu(benchmark::State& state) { Encode(state, kTransferInitiate); }
void BM_DecodeH450Apdu(benchmark::State& state) { Decode(state, kTransferInitiate); }

BENCHMARK(BM_EncodeTerminalCapabilitySet);
BENCHMARK(BM_DecodeTerminalCapabilitySet);
BENCHMARK(BM_EncodeH450Apdu);
BENCHMARK(BM_DecodeH450Apdu);

}  // namespace

