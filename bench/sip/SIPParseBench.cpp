// Parse-and-render throughput of our SIP message parser beside libosip2's
// and sofia-sip's, on the same ten messages in the same process. Each
// iteration parses every message and renders it back to text. The ratio
// lines at the end give our time over each peer's (below 1: we are faster).

#include "bench/support/RatioReporter.h"
#include "kernel/KernelCfg.h"
#include "sip/SIP.h"
#include "sip/SIPMessage.h"
#include "tests/sip/SIPSampleMessages.h"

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

void Finish(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Messages().size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}

void BM_Tyxora(benchmark::State& state) {
    std::vector<SIPData> texts(Messages().begin(), Messages().end());
    for (auto _ : state) {
        for (const SIPData& text : texts) {
            SIPMessage* message = SIPMessage::Parse(text);
            if (message == nullptr) {
                state.SkipWithError("tyxora refused a sample");
                return;
            }
            SIPData out;
            message->Render(out);
            benchmark::DoNotOptimize(out.c_str());
            delete message;
        }
    }
    Finish(state);
}

void BM_Osip(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& text : Messages()) {
            osip_message_t* message = nullptr;
            osip_message_init(&message);
            if (osip_message_parse(message, text.data(), text.size()) != 0) {
                osip_message_free(message);
                state.SkipWithError("libosip2 refused a sample");
                return;
            }
            // Render from the parsed parts, not from the kept input text.
            osip_message_force_update(message);
            char* out = nullptr;
            size_t length = 0;
            osip_message_to_str(message, &out, &length);
            benchmark::DoNotOptimize(out);
            osip_free(out);
            osip_message_free(message);
        }
    }
    Finish(state);
}

void BM_Sofia(benchmark::State& state) {
    msg_mclass_t const* mclass = sip_default_mclass();
    for (auto _ : state) {
        for (const std::string& text : Messages()) {
            msg_t* message = msg_make(mclass, 0, text.data(), static_cast<ssize_t>(text.size()));
            if (message == nullptr || sip_object(message) == nullptr || sip_object(message)->sip_error != nullptr) {
                msg_destroy(message);
                state.SkipWithError("sofia-sip refused a sample");
                return;
            }
            size_t length = 0;
            char* out = msg_as_string(nullptr, message, nullptr, 0, &length);
            benchmark::DoNotOptimize(out);
            su_free(nullptr, out);
            msg_destroy(message);
        }
    }
    Finish(state);
}

BENCHMARK(BM_Tyxora)->Name("ParseRender/tyxora");
BENCHMARK(BM_Osip)->Name("ParseRender/libosip2");
BENCHMARK(BM_Sofia)->Name("ParseRender/sofia-sip");

}  // namespace

int main(int argc, char** argv) {
    os_startup(nullptr, 0, nullptr);
    parser_init();
    // The traces of the message layer stay out of the measurement.
    SIP::trace = -1;
    return RatioReporter::RunBenchmarks(argc, argv);
}
