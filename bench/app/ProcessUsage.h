#pragma once
// What a running process has cost so far, read from /proc: the CPU time of
// its threads (utime + stime, to the nanosecond from the scheduler's own
// count), their voluntary and involuntary context switches (wake-ups), and
// its peak resident set. Threads that ended before a reading are not in it,
// so a measurement compares two readings taken while the same threads run.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

struct ProcessUsage {
    // One thread's share, by thread id.
    struct Thread {
        std::string name;  // its comm
        uint64_t cpuNs = 0;
        uint64_t wakeUps = 0;  // voluntary + involuntary
    };

    uint64_t cpuNs = 0;
    uint64_t voluntary = 0;
    uint64_t involuntary = 0;
    uint64_t peakRssKb = 0;  // VmHWM: the most it has held at once, so far
    uint64_t rssKb = 0;      // VmRSS now
    int threads = 0;
    std::map<int, Thread> byThread;
    bool valid = false;

    // A reading of process pid; valid false when it is not there.
    static ProcessUsage Read(pid_t pid);
    // The cost between an earlier reading and this one (peak and threads as now).
    ProcessUsage Since(const ProcessUsage& earlier) const;
    uint64_t WakeUps() const { return voluntary + involuntary; }
    // The threads that woke most, "name/tid wake-ups cpu" each, for what
    // holds a process's wake-ups (after Since: over the interval).
    std::string BusiestThreads(double seconds, int count) const;
};

// The memory of process pid by kind (/proc/PID/smaps_rollup) and by mapping
// (each file's pages, heap, stacks, malloc arenas, other anonymous memory),
// one line, for the closing notes.
std::string MemoryBreakdown(pid_t pid);
