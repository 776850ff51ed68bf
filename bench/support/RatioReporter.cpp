#include "bench/support/RatioReporter.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kOurs = "tyxora";

}  // namespace

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        if (run.error_occurred)
            continue;
        // With repetitions only the median speaks for the benchmark: on a
        // shared machine one disturbed run moves the mean, not the median.
        if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
            continue;
        const std::string name = run.run_name.function_name;
        const size_t slash = name.rfind('/');
        if (slash == std::string::npos)
            continue;
        // A benchmark that measures wall-clock time is compared by it.
        const bool real = run.run_name.time_type == "real_time";
        // Adjusted times are in the benchmark's own unit; keep them in ns.
        const double perSecond = benchmark::GetTimeUnitMultiplier(run.time_unit);
        const double time = real ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
        times_[name.substr(0, slash)][name.substr(slash + 1)] = time / perSecond * 1e9;
    }
}

void RatioReporter::Finalize() {
    ConsoleReporter::Finalize();
    std::FILE* out = stdout;
    for (const auto& [operation, byImpl] : times_) {
        const auto ours = byImpl.find(kOurs);
        if (ours == byImpl.end())
            continue;
        for (const auto& [impl, time] : byImpl) {
            if (impl == kOurs || time <= 0)
                continue;
            std::fprintf(out, "ratio %-16s %s/%s = %.2f  (%.0f vs %.0f ns per iteration)\n", operation.c_str(), kOurs,
                         impl.c_str(), ours->second / time, ours->second, time);
        }
    }
    std::fflush(out);
}

int RatioReporter::RunBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

int RatioReporter::RunInterleaved(int argc, char** argv) {
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    bool given = false;
    for (int i = 1; i < argc; ++i)
        given = given || std::strncmp(argv[i], interleave, std::strlen("--benchmark_enable_random_interleaving")) == 0;
    if (!given)
        args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
    const int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    return RunBenchmarks(n, args.data());
}
