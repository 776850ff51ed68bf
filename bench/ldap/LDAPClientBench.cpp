// One iteration: connect, bind, a subtree search that returns 1,000 entries
// with every attribute value read, unbind. Our client and libldap run
// against the same slapd in the same process, each several times,
// interleaved in random order, and the ratio is taken from the medians, so
// that a change of the shared machine's load weighs on both alike.

#include "bench/ldap/LibldapClient.h"
#include "bench/support/RatioReporter.h"
#include "kernel/KernelCfg.h"
#include "ldap/LDAPClient.h"
#include "tests/ldap/SlapdServer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

constexpr int kEntries = 1000;
const char* const kBase = "ou=people,o=tyxora";
const char* const kFilter = "(cn=user*)";

SlapdServer* server = nullptr;

void BM_BindAndSearch_tyxora(benchmark::State& state) {
    long values = 0;
    for (auto _ : state) {
        LDAPClient client("127.0.0.1", server->Port(), nullptr, 0);
        if (client.SimpleBind(SlapdServer::kRootDN, SlapdServer::kRootPassword) != 0) {
            state.SkipWithError("bind failed");
            return;
        }
        int entries = 0;
        int result = client.Search(kBase, 2, kFilter, nullptr, 0, 0, 0, 0);
        for (bool more = result == 0 && client.CurrentObject() != nullptr; more;
             more = client.GetNextEntry(result, 0) == 1) {
            ++entries;
            char* name = nullptr;
            char* value = nullptr;
            for (int pair = client.FirstAttribute(name, value); pair == 1; pair = client.NextAttribute(name, value))
                values += value[0] != 0 ? 1 : 0;
        }
        if (entries != kEntries) {
            state.SkipWithError("wrong number of entries");
            return;
        }
    }
    benchmark::DoNotOptimize(values);
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_BindAndSearch_libldap(benchmark::State& state) {
    const std::string url = server->Url();
    long values = 0;
    for (auto _ : state) {
        const int entries =
            LibldapBindAndSearch(url, SlapdServer::kRootDN, SlapdServer::kRootPassword, kBase, kFilter, values);
        if (entries != kEntries) {
            state.SkipWithError("libldap search failed or found the wrong number of entries");
            return;
        }
    }
    benchmark::DoNotOptimize(values);
    state.SetItemsProcessed(state.iterations() * kEntries);
}

constexpr int kRuns = 7;
BENCHMARK(BM_BindAndSearch_tyxora)->Name("BindAndSearch/tyxora")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRuns);
BENCHMARK(BM_BindAndSearch_libldap)->Name("BindAndSearch/libldap")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRuns);

}  // namespace

int main(int argc, char** argv) {
    os_startup(nullptr, 0, nullptr);
    SlapdServer slapd(PeopleLdif(0, kEntries));
    if (!slapd.Running()) {
        std::fprintf(stderr, "%s\n", slapd.Failure().c_str());
        return 1;
    }
    server = &slapd;
    return RatioReporter::RunInterleaved(argc, argv);
}
