// Parse-and-render throughput of our SIP message parser beside libosip2's
// and sofia-sip's, on the same ten messages in the same process. Each
// iteration of ParseRender parses every message and renders it back to text;
// each of Parse only parses it (what a registrar does with most of what it
// gets). Every benchmark counts its heap allocations per message. The ratio
// lines at the end give our median time over each peer's (below 1: we are
// faster).

#include "bench/sip/sipdata/MallocCounter.h"
#include "bench/support/RatioReporter.h"
#include "kernel/KernelCfg.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipdata/SIPMessage.h"
#include "tests/sip/sipdata/SIPSampleMessages.h"

#include <benchmark/benchmark.h>
#include <osipparser2/osip_parser.h>
#include <sofia-sip/msg.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/su_alloc.h>

#include <string>
#include <vector>

namespace {

const std::vector<std::string>& Messages() {
    static const std::vector<std::string> messages = SIPSampleMessages();
    return messages;
}

size_t TotalBytes() {
    size_t total = 0;
    for (const std::string& m : Messages())
        total += m.size();
    return total;
}

// Throughput, and the heap allocations made per message while measuring.
void Finish(benchmark::State& state, long allocations) {
    auto messages = static_cast<int64_t>(state.iterations() * Messages().size());
    state.SetItemsProcessed(messages);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
    if (messages > 0)
        state.counters["allocs/msg"] = static_cast<double>(allocations) / static_cast<double>(messages);
}

void BM_Tyxora(benchmark::State& state, bool render) {
    std::vector<SIPData> texts(Messages().begin(), Messages().end());
    long before = MallocCount();
    for (auto _ : state) {
        for (const SIPData& text : texts) {
            SIPMessage* message = SIPMessage::Parse(text);
            if (message == nullptr) {
                state.SkipWithError("tyxora refused a sample");
                return;
            }
            if (render) {
                SIPData out;
                message->Render(out);
                benchmark::DoNotOptimize(out.c_str());
            }
            benchmark::DoNotOptimize(message);
            delete message;
        }
    }
    Finish(state, MallocCount() - before);
}

void BM_Osip(benchmark::State& state, bool render) {
    long before = MallocCount();
    for (auto _ : state) {
        for (const std::string& text : Messages()) {
            osip_message_t* message = nullptr;
            osip_message_init(&message);
            if (osip_message_parse(message, text.data(), text.size()) != 0) {
                osip_message_free(message);
                state.SkipWithError("libosip2 refused a sample");
                return;
            }
            if (render) {
                // Render from the parsed parts, not from the kept input text.
                osip_message_force_update(message);
                char* out = nullptr;
                size_t length = 0;
                osip_message_to_str(message, &out, &length);
                benchmark::DoNotOptimize(out);
                osip_free(out);
            }
            benchmark::DoNotOptimize(message);
            osip_message_free(message);
        }
    }
    Finish(state, MallocCount() - before);
}

void BM_Sofia(benchmark::State& state, bool render) {
    msg_mclass_t const* mclass = sip_default_mclass();
    long before = MallocCount();
    for (auto _ : state) {
        for (const std::string& text : Messages()) {
            msg_t* message = msg_make(mclass, 0, text.data(), static_cast<ssize_t>(text.size()));
            if (message == nullptr || sip_object(message) == nullptr || sip_object(message)->sip_error != nullptr) {
                msg_destroy(message);
                state.SkipWithError("sofia-sip refused a sample");
                return;
            }
            if (render) {
                size_t length = 0;
                char* out = msg_as_string(nullptr, message, nullptr, 0, &length);
                benchmark::DoNotOptimize(out);
                su_free(nullptr, out);
            }
            benchmark::DoNotOptimize(message);
            msg_destroy(message);
        }
    }
    Finish(state, MallocCount() - before);
}

// Each runs several times, interleaved in random order with the others (see
// main), and the ratio is taken from the medians, so that a change of the
// shared machine's load during the run weighs on ours and the peers alike.
constexpr int kRuns = 7;
BENCHMARK_CAPTURE(BM_Tyxora, render, true)->Name("ParseRender/tyxora")->Repetitions(kRuns);
BENCHMARK_CAPTURE(BM_Osip, render, true)->Name("ParseRender/libosip2")->Repetitions(kRuns);
BENCHMARK_CAPTURE(BM_Sofia, render, true)->Name("ParseRender/sofia-sip")->Repetitions(kRuns);
BENCHMARK_CAPTURE(BM_Tyxora, parse, false)->Name("Parse/tyxora")->Repetitions(kRuns);
BENCHMARK_CAPTURE(BM_Osip, parse, false)->Name("Parse/libosip2")->Repetitions(kRuns);
BENCHMARK_CAPTURE(BM_Sofia, parse, false)->Name("Parse/sofia-sip")->Repetitions(kRuns);

}  // namespace

int main(int argc, char** argv) {
    os_startup(nullptr, 0, nullptr);
    parser_init();
    // The traces of the message layer stay out of the measurement.
    SIP::trace = -1;
    return RatioReporter::RunInterleaved(argc, argv);
}
