/*
 * Gathers the time of each finished benchmark by operation and implementation, then prints how
 * ours compares with each peer's once the run is over. RunInterleaved only adjusts the argument
 * list and passes it to RunBenchmarks, which settles the console options and hands a reporter to
 * Google Benchmark. The library then calls ReportRuns as results come in and Finalize at the end.
 * Notes live outside the reporter, in one process-wide map, so they can be added before a reporter
 * exists but must be there before Finalize.
 */
#include "bench/support/RatioReporter.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Must equal the part after the last slash in our benchmarks' names, or Finalize finds no side of
// ours to compare.
constexpr const char* kOurs = "tyxora";

// The value of "--name=value" or "--name value"; null when absent.
const char* Flag(int argc, char** argv, const char* name) {
    const size_t n = std::strlen(name);
    const char* value = nullptr;
    for (int i = 1; i < argc; ++i) {
        // A prefix match is not enough: a longer flag that starts with name has neither '=' nor
        // the end of the string at n and is passed over. The loop runs on, so the last occurrence
        // wins.
        if (std::strncmp(argv[i], name, n) != 0)
            continue;
        if (argv[i][n] == '=')
            value = argv[i] + n + 1;
        else if (argv[i][n] == 0)
            value = i + 1 < argc ? argv[i + 1] : "true";
    }
    return value;
}

bool IsTrue(const std::string& v) {
    return v == "1" || v == "true" || v == "True" || v == "TRUE" || v == "yes" || v == "Yes" || v == "YES" ||
           v == "y" || v == "Y" || v == "t" || v == "T" || v == "on";
}

// Built on first use, so AddNote works even from another file's static initialiser.
std::map<std::string, std::vector<std::string>>& Notes() {
    static std::map<std::string, std::vector<std::string>> notes;
    return notes;
}

bool ColourTerminal() {
    if (isatty(STDOUT_FILENO) == 0)
        return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && *term != 0 && std::strcmp(term, "dumb") != 0;
}

}  // namespace

void RatioReporter::AddNote(const std::string& operation, const std::string& text) {
    Notes()[operation].push_back(text);
}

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
        // "G722Encode/tyxora" splits into operation "G722Encode" and implementation "tyxora"; the
        // last slash counts, so an operation may hold slashes itself.
        const size_t slash = name.rfind('/');
        if (slash == std::string::npos)
            continue;
        // A benchmark that measures wall-clock time (or times itself) is
        // compared by that time.
        const bool real = run.run_name.time_type == "real_time" || run.run_name.time_type == "manual_time";
        // Adjusted times are in the benchmark's own unit; keep them in ns.
        const double perSecond = benchmark::GetTimeUnitMultiplier(run.time_unit);
        // For example, 2.5 in microseconds is divided by 1e6 and multiplied by 1e9, giving 2500
        // ns.
        const double time = real ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
        // Single repetitions are stored here too; the library reports the aggregates after them,
        // so the median overwrites their times.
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
            // A zero time would be a zero divisor below.
            if (impl == kOurs || time <= 0)
                continue;
            // With ours at 500 ns and the peer at 1000 ns this prints 0.50: below 1 we are faster.
            std::fprintf(out, "ratio %-16s %s/%s = %.2f  (%.0f vs %.0f ns per iteration)\n", operation.c_str(), kOurs,
                         impl.c_str(), ours->second / time, ours->second, time);
        }
        for (const std::string& note : Notes()[operation])
            std::fprintf(out, "      %-16s %s\n", operation.c_str(), note.c_str());
    }
    std::fflush(out);
}

benchmark::ConsoleReporter::OutputOptions RatioReporter::OptionsFrom(int argc, char** argv) {
    const char* colour = Flag(argc, argv, "--benchmark_color");
    if (colour == nullptr)
        colour = std::getenv("BENCHMARK_COLOR");
    const std::string c = colour != nullptr ? colour : "auto";
    const bool coloured = c == "auto" ? ColourTerminal() : IsTrue(c);
    const char* tabular = Flag(argc, argv, "--benchmark_counters_tabular");
    int options = OO_None;
    if (coloured)
        options |= OO_Color;
    if (tabular != nullptr && IsTrue(tabular))
        options |= OO_Tabular;
    return static_cast<OutputOptions>(options);
}

int RatioReporter::RunBenchmarks(int argc, char** argv) {
    // Read before Initialize, which takes the flags it knows out of argv.
    const OutputOptions options = OptionsFrom(argc, argv);
    benchmark::Initialize(&argc, argv);
    // A mistyped option ends the program with status 1 before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter(options);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

int RatioReporter::RunInterleaved(int argc, char** argv) {
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    bool given = false;
    // Only the flag's name is compared, so an explicit "=false" also counts as given and keeps
    // interleaving off.
    for (int i = 1; i < argc; ++i)
        given = given || std::strncmp(argv[i], interleave, std::strlen("--benchmark_enable_random_interleaving")) == 0;
    if (!given)
        args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
    // Counted before the closing null is added, since argc leaves out the terminator of argv.
    const int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    return RunBenchmarks(n, args.data());
}
