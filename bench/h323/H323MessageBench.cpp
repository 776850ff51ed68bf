// Speed and allocations of the H.225.0 Setup a call sends first: built with
// a fast-start proposal of a forward and a reverse channel and a tunnelled
// capability set, encoded into the storage a signalling connection lends,
// and decoded as the far end does. Reported as messages per second and
// heap allocations per message.

#include "bench/h323/AllocationCounter.h"
#include "bench/support/RatioReporter.h"
#include "h323/BearerCapability.h"
#include "h323/H245Message.h"
#include "h323/H323Message.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/PERStream.h"
#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "network/SockAddr.h"
#include "tests/h323/AsnSamples.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

const unsigned char kCallId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kConferenceId[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
constexpr unsigned long kLocal = 0x7F000001;
constexpr unsigned long kRemote = 0x7F000002;
constexpr int kLentSize = 5170;  // what a signalling connection lends a message

// The PER encoding of an H.245 value, appended by add.
template <class Add>
void Encoded(const Asn& value, Add add) {
    unsigned char scratch[H245Message::kScratchSize];
    PERStream stream(scratch, sizeof scratch);
    int n = stream.Encode(value);
    if (n > 0)
        add(scratch, n);
}

void BuildSetup(H323Message& setup) {
    setup.BuildSetup(true, 0x21, BearerCapability::SpeechAlaw(), kRemote, 1720, kLocal, 40000, kConferenceId,
                     H323Message::create, kCallId, L"Desk", "+4930123", 0, L"Front", "201", nullptr);
    MSCap alaw(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 0);
    SockAddr rtp(kLocal, 6600);
    SockAddr rtcp(kLocal, 6601);
    auto fastStart = [&setup](const unsigned char* bytes, int n) { setup.AddFastStart(bytes, n); };
    H245Message forward;
    Encoded(forward.BuildOpenLogicalChannel(1, 1, 0, &alaw, &rtcp, nullptr), fastStart);
    H245Message reverse;
    Encoded(reverse.BuildReverseOpenLogicalChannel(2, 1, 0, &alaw, &rtcp, &rtp), fastStart);
    MSCaps caps;
    StationCapabilities(caps);
    H245Message tcs;
    tcs.BuildTerminalCapabilitySet(1, &caps);
    Encoded(tcs, [&setup](const unsigned char* bytes, int n) { setup.AddH245Control(bytes, n); });
}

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
