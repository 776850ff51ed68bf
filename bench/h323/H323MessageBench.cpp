// Speed and allocations of the H.225.0 Setup a call sends first: built with
// a fast-start proposal of a forward and a reverse channel and a tunnelled
// capability set, encoded into the storage a signalling connection lends,
// and decoded as the far end does. Reported as messages per second and
// heap allocations per message.

#include "bench/h323/AllocationCounter.h"
#include "bench/h323/SetupSample.h"
#include "bench/support/RatioReporter.h"
#include "h323/H323Message.h"
#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int kLentSize = 5170;  // what a signalling connection lends a message

// A pool-0 buffer over the storage, empty, its data at the storage's end.
OSBuf* Lent(std::vector<unsigned char>& storage) {
    OSBuf* buf = OSBuf::Alloc(0);
    buf->area = storage.data();
    buf->size = static_cast<int>(storage.size());
    buf->data = storage.data() + storage.size();
    buf->length = 0;
    return buf;
}

void Report(benchmark::State& state, long allocated) {
    auto messages = static_cast<double>(state.iterations());
    state.counters["msgs/s"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
    state.counters["allocs/msg"] = static_cast<double>(allocated) / messages;
}

void BM_BuildSetupWithFastStart(benchmark::State& state) {
    long before = AllocationCount();
    for (auto _ : state) {
        H323Message setup(Q931Message::NoType);
        BuildSetup(setup);
        benchmark::DoNotOptimize(setup.Body());
    }
    Report(state, AllocationCount() - before);
}

void BM_EncodeSetupWithFastStart(benchmark::State& state) {
    H323Message setup(Q931Message::NoType);
    BuildSetup(setup);
    std::vector<unsigned char> storage(kLentSize);
    long before = AllocationCount();
    for (auto _ : state) {
        OSBuf* buf = Lent(storage);
        benchmark::DoNotOptimize(setup.SysToNet(buf));
        buf->Free();
    }
    Report(state, AllocationCount() - before);
}

void BM_DecodeSetupWithFastStart(benchmark::State& state) {
    H323Message setup(Q931Message::NoType);
    BuildSetup(setup);
    std::vector<unsigned char> storage(kLentSize);
    OSBuf* encoded = Lent(storage);
    int length = setup.SysToNet(encoded);
    std::vector<unsigned char> bytes(encoded->data, encoded->data + length);
    encoded->Free();
    long before = AllocationCount();
    for (auto _ : state) {
        OSBuf* buf = OSBuf::Alloc(0);
        buf->data = bytes.data();
        buf->length = static_cast<unsigned short>(bytes.size());
        H323Message received(Q931Message::NoType);
        benchmark::DoNotOptimize(received.NetToSys(buf));
        buf->Free();
    }
    Report(state, AllocationCount() - before);
}

BENCHMARK(BM_BuildSetupWithFastStart);
BENCHMARK(BM_EncodeSetupWithFastStart);
BENCHMARK(BM_DecodeSetupWithFastStart);

}  // namespace

int main(int argc, char** argv) {
    // Buffers come from the kernel's pools; no console, so no traces.
    os_startup(nullptr, 0, nullptr);
    return RatioReporter::RunBenchmarks(argc, argv);
}
