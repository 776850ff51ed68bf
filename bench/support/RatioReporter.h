#pragma once
// RatioReporter: the console report of a benchmark run, followed by the
// ratio of our time to the other library's for every operation measured
// both ways. Benchmarks name themselves "<operation>/tyxora" and
// "<operation>/<library>"; both run in the same process, one after the
// other, so the ratio compares like with like on the machine of the day.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour and tabular counters as the command line's --benchmark_color
    // and --benchmark_counters_tabular (or BENCHMARK_COLOR) ask: colour
    // only on a colour terminal unless told otherwise, never with "false".
    static OutputOptions OptionsFrom(int argc, char** argv);

    explicit RatioReporter(OutputOptions options = OO_Defaults) : ConsoleReporter(options) {}

    // Runs the benchmarks named on the command line (Google Benchmark's own
    // options) and reports them through a RatioReporter; the main of a
    // program that must set something up first calls it after that. Returns
    // the program's exit status.
    static int RunBenchmarks(int argc, char** argv);
    // As RunBenchmarks, with the repetitions of all benchmarks run in random
    // order unless the command line says otherwise, so that a change of the
    // machine's load during the run falls on ours and the reference alike.
    static int RunInterleaved(int argc, char** argv);

    // A line printed under the ratio lines of operation, for what a reader
    // needs beside the ratio (what differs between the two sides).
    static void AddNote(const std::string& operation, const std::string& text);

    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

private:
    // Time per iteration (CPU, or wall-clock for benchmarks that use real
    // time) by operation and by implementation.
    std::map<std::string, std::map<std::string, double>> times_;
};
