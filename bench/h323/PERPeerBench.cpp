// Our PER codec against an independent one on the same bytes: the
// H323-UserInformation of the Setup a call sends first (fast start and a
// tunnelled capability set) and the station's TerminalCapabilitySet, each
// decoded and encoded by both codecs in this process, interleaved.
// The other codec is the aligned-PER runtime of the H.323 stack the
// interoperability tests run; when it is not built, our figures stand alone.
// Decoding also reports our heap allocations per message.

#include "bench/h323/AllocationCounter.h"
#include "bench/h323/SetupSample.h"
#include "bench/support/RatioReporter.h"
#include "h323/Asn.h"
#include "h323/H245Message.h"
#include "h323/H323Message.h"
#include "h323/MSCaps.h"
#include "h323/PERStream.h"
#include "h323/tables/H225_module.h"
#include "h323/tables/H245_module.h"
#include "kernel/KernelCfg.h"
#include "tests/h323/AsnSamples.h"

#ifdef TYXORA_PEER_CODEC
#include "bench/h323/PeerCodec.h"
#endif

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// The module and type say how the bytes are to be decoded. The bytes are in our own encoder's
// output form, without the unused end of the buffer.
struct Message {
    const AsnModule* module;
    int type;
    std::vector<unsigned char> bytes;
};

// Both messages have no bytes until PrepareMessages has run. The registered benchmarks hold
// pointers to these objects, and an open peer codec points into their bytes, so the vectors must
// not change while benchmarks run.
Message setupMessage{&H225_module, H225_H323_UserInformation, {}};
Message capabilityMessage{&H245_module, H245_MultimediaSystemControlMessage, {}};

// Encodes into a buffer of 8192 bytes and cuts it to the length written: a result of 300 leaves
// 300 bytes. A result of 0 or below leaves an empty vector.
std::vector<unsigned char> Encoding(const Asn& value) {
    std::vector<unsigned char> bytes(8192);
    PERStream stream(bytes.data(), static_cast<int>(bytes.size()));
    int n = stream.Encode(value);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

// Both messages are written by our encoder, so the peer also decodes what our codec produced. Only
// the user information is taken from the Setup, without the Q.931 part around it.
void PrepareMessages() {
    H323Message setup(Q931Message::NoType);
    BuildSetup(setup);
    setupMessage.bytes = Encoding(setup.GetUI());
    MSCaps caps;
    StationCapabilities(caps);
    H245Message tcs;
    tcs.BuildTerminalCapabilitySet(1, &caps);
    capabilityMessage.bytes = Encoding(tcs);
}

void OurDecode(benchmark::State& state, Message& message) {
    // Taken before the loop and compared after it, so the count covers the Asn tree and whatever
    // the decoder allocates in each pass.
    long before = AllocationCount();
    for (auto _ : state) {
        Asn decoded(*message.module, message.type);
        PERStream stream(message.bytes.data(), static_cast<int>(message.bytes.size()));
        if (stream.Decode(decoded) < 0) {
            state.SkipWithError("our decoder refused the message");
            // SkipWithError does not end the loop by itself; the code has to leave it.
            break;
        }
        benchmark::DoNotOptimize(decoded.Count());
    }
    auto messages = static_cast<double>(state.iterations());
    state.counters["allocs/msg"] = static_cast<double>(AllocationCount() - before) / messages;
    // The rate is in encoded bytes: 1000 passes over a 300-byte message count as 300000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.bytes.size()));
}

void OurEncode(benchmark::State& state, Message& message) {
    // The value to encode comes from decoding the message, just as the peer gets its own, so both
    // encoders start from the same bytes. This decode is outside the loop and is not timed.
    Asn value(*message.module, message.type);
    PERStream decoder(message.bytes.data(), static_cast<int>(message.bytes.size()));
    if (decoder.Decode(value) < 0) {
        state.SkipWithError("our decoder refused the message");
        return;
    }
    std::vector<unsigned char> out(8192);
    for (auto _ : state) {
        // Each pass writes over the previous output from the start of the buffer.
        PERStream stream(out.data(), static_cast<int>(out.size()));
        if (stream.Encode(value) <= 0) {
            state.SkipWithError("our encoder failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Uses the size of the original message and not the encoder's result, so the rates of both
    // codecs are based on the same number of bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.bytes.size()));
}

#ifdef TYXORA_PEER_CODEC
// Lets unique_ptr close the codec on every way out of a benchmark, including a failed pass.
struct PeerClose {
    void operator()(PeerCodec* codec) const { PeerCodecClose(codec); }
};

// The codec keeps a pointer to the message's bytes and does not copy them, so the message must
// outlive it. On null the benchmark is already marked as skipped, and the caller has only to
// return.
std::unique_ptr<PeerCodec, PeerClose> OpenPeer(benchmark::State& state, const Message& message, PeerMessage kind) {
    std::unique_ptr<PeerCodec, PeerClose> codec(
        PeerCodecOpen(kind, message.bytes.data(), static_cast<int>(message.bytes.size())));
    if (!codec)
        state.SkipWithError("the peer's decoder refused the message");
    return codec;
}

void PeerDecode(benchmark::State& state, const Message& message, PeerMessage kind) {
    auto codec = OpenPeer(state, message, kind);
    if (!codec)
        return;
    for (auto _ : state) {
        // Success is exactly 0 here, while our decoder signals failure by a negative result.
        if (PeerCodecDecode(codec.get()) != 0) {
            state.SkipWithError("the peer's decoder failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.bytes.size()));
}

void PeerEncode(benchmark::State& state, const Message& message, PeerMessage kind) {
    auto codec = OpenPeer(state, message, kind);
    if (!codec)
        return;
    std::vector<unsigned char> out(8192);
    for (auto _ : state) {
        // The result is the encoded length, so 0 counts as a failure too, the same test as in
        // OurEncode.
        if (PeerCodecEncode(codec.get(), out.data(), static_cast<int>(out.size())) <= 0) {
            state.SkipWithError("the peer's encoder failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.bytes.size()));
}
#endif

// Each runs several times, interleaved in random order with the others (see
// main), and the ratio is taken from the medians, so that a change of the
// shared machine's load during the run weighs on ours and the peer's alike.
constexpr int kRuns = 7;

// Gives each message a decode and an encode benchmark, and a peer twin for each when that codec is
// built in. The names of a pair differ only after the slash, as in DecodeSetup/tyxora and
// DecodeSetup/ooh323c. With the peer that makes 8 benchmarks of 7 runs, 56 in all.
void RegisterAll() {
    struct Entry {
        const char* name;
        Message* message;
        // A plain int because PeerMessage is declared only when the peer codec is built in. The
        // values 0 and 1 in the table must match that enum.
        int peerKind;
    };
    const Entry entries[] = {{"Setup", &setupMessage, 0}, {"TerminalCapabilitySet", &capabilityMessage, 1}};
    for (const Entry& e : entries) {
        // The lambdas run after this function has returned, so they capture a pointer to the
        // global message and not the local table entry.
        Message* m = e.message;
        benchmark::RegisterBenchmark((std::string("Decode") + e.name + "/tyxora").c_str(),
                                     [m](benchmark::State& s) { OurDecode(s, *m); })
            ->Repetitions(kRuns);
#ifdef TYXORA_PEER_CODEC
        auto kind = static_cast<PeerMessage>(e.peerKind);
        benchmark::RegisterBenchmark((std::string("Decode") + e.name + "/ooh323c").c_str(),
                                     [m, kind](benchmark::State& s) { PeerDecode(s, *m, kind); })
            ->Repetitions(kRuns);
#endif
        benchmark::RegisterBenchmark((std::string("Encode") + e.name + "/tyxora").c_str(),
                                     [m](benchmark::State& s) { OurEncode(s, *m); })
            ->Repetitions(kRuns);
#ifdef TYXORA_PEER_CODEC
        benchmark::RegisterBenchmark((std::string("Encode") + e.name + "/ooh323c").c_str(),
                                     [m, kind](benchmark::State& s) { PeerEncode(s, *m, kind); })
            ->Repetitions(kRuns);
#endif
    }
}

}  // namespace

// The kernel is started before any message is built, and the messages are filled before the
// benchmarks that read them run.
int main(int argc, char** argv) {
    os_startup(nullptr, 0, nullptr);
    PrepareMessages();
    std::printf("Setup user information: %zu bytes, TerminalCapabilitySet: %zu bytes\n", setupMessage.bytes.size(),
                capabilityMessage.bytes.size());
#ifndef TYXORA_PEER_CODEC
    std::printf("No comparison codec: %s. Our figures only.\n", TYXORA_PEER_ABSENT);
#endif
    // Pushes the size lines out ahead of the results, even when the output is a pipe or a file and
    // stdio buffers it.
    std::fflush(stdout);
    RegisterAll();
    return RatioReporter::RunInterleaved(argc, argv);
}
