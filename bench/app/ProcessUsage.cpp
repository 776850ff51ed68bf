/*
 * Reads what a process has cost from its directory under /proc. Read takes a snapshot by walking
 * the task directory and summing over the threads; Since subtracts an earlier snapshot, and
 * BusiestThreads turns the counts into rates per second. MemoryBreakdown stands apart from these:
 * it sorts each mapping of smaps into a kind, recognising thread stacks by the threads' stack
 * pointers. A file that cannot be opened gives zeros or an empty list, so a thread that ends
 * midway leaves a gap and not an error.
 */
#include "bench/app/ProcessUsage.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The number after "name:" in a /proc status-style file, 0 when absent.
uint64_t Field(const std::string& path, const char* name) {
    std::ifstream in(path);
    const size_t n = std::strlen(name);
    // The match is anchored at the line's start and must end at a colon, so
    // "voluntary_ctxt_switches" does not match the "nonvoluntary_ctxt_switches" line. strtoull
    // skips the padding before the number and stops at a unit such as "kB".
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':')
            return std::strtoull(line.c_str() + n + 1, nullptr, 10);
    return 0;
}

uint64_t FirstNumber(const std::string& path) {
    std::ifstream in(path);
    // Stays 0 when the file cannot be opened, since a failed stream leaves the variable untouched.
    uint64_t value = 0;
    in >> value;
    return value;
}

}  // namespace

ProcessUsage ProcessUsage::Read(pid_t pid) {
    ProcessUsage u;
    const std::string base = "/proc/" + std::to_string(pid);
    // Opening the directory doubles as the test that the process exists: on failure the default
    // reading goes back, with valid still false.
    DIR* tasks = opendir((base + "/task").c_str());
    if (tasks == nullptr)
        return u;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = base + "/task/" + entry->d_name;
        // schedstat: time on the CPU (ns), time waiting to run, timeslices.
        Thread t;
        t.cpuNs = FirstNumber(task + "/schedstat");
        const uint64_t voluntary = Field(task + "/status", "voluntary_ctxt_switches");
        const uint64_t involuntary = Field(task + "/status", "nonvoluntary_ctxt_switches");
        t.wakeUps = voluntary + involuntary;
        std::getline(std::ifstream(task + "/comm"), t.name);
        u.cpuNs += t.cpuNs;
        u.voluntary += voluntary;
        u.involuntary += involuntary;
        u.byThread[std::atoi(entry->d_name)] = t;
        ++u.threads;
    }
    closedir(tasks);
    u.peakRssKb = Field(base + "/status", "VmHWM");
    u.rssKb = Field(base + "/status", "VmRSS");
    // A zombie still has a task entry but no VmHWM line, so Field gives 0 for it and the reading
    // counts as invalid.
    u.valid = u.threads > 0 && u.peakRssKb > 0;
    return u;
}

ProcessUsage ProcessUsage::Since(const ProcessUsage& earlier) const {
    ProcessUsage d = *this;
    // The sums can fall between readings, because a thread that ended takes its whole count with
    // it: 5 + 3 before and 4 from the survivor now would wrap round in unsigned arithmetic, so the
    // result is held at 0.
    d.cpuNs = cpuNs > earlier.cpuNs ? cpuNs - earlier.cpuNs : 0;
    d.voluntary = voluntary > earlier.voluntary ? voluntary - earlier.voluntary : 0;
    d.involuntary = involuntary > earlier.involuntary ? involuntary - earlier.involuntary : 0;
    d.valid = valid && earlier.valid;
    for (auto& [tid, thread] : d.byThread) {
        // A thread missing from the earlier reading started in between and keeps its full counts.
        // One that has ended is not listed, as the map comes from the later reading.
        const auto before = earlier.byThread.find(tid);
        if (before == earlier.byThread.end())
            continue;
        thread.cpuNs -= std::min(thread.cpuNs, before->second.cpuNs);
        thread.wakeUps -= std::min(thread.wakeUps, before->second.wakeUps);
    }
    return d;
}

std::string ProcessUsage::BusiestThreads(double seconds, int count) const {
    // The map is ordered by thread id, so its entries are copied out to be sorted by wake-ups.
    std::vector<std::pair<int, Thread>> threads(byThread.begin(), byThread.end());
    std::sort(threads.begin(), threads.end(),
              [](const auto& a, const auto& b) { return a.second.wakeUps > b.second.wakeUps; });
    std::ostringstream line;
    line.precision(3);
    for (int i = 0; i < count && i < static_cast<int>(threads.size()); ++i) {
        const Thread& t = threads[i].second;
        // With seconds = 10, 500 wake-ups print as 50 and 20,000,000 ns as 2 ms/s. The interval
        // divides both figures, so it must not be zero.
        line << t.name << "/" << threads[i].first << " " << static_cast<double>(t.wakeUps) / seconds << " wake-ups/s "
             << static_cast<double>(t.cpuNs) / 1e6 / seconds << " ms/s;  ";
    }
    return line.str();
}

namespace {

struct Mapping {
    uint64_t start = 0, end = 0;
    std::string perms, name;
    uint64_t rssKb = 0;
};

std::vector<Mapping> Mappings(const std::string& base) {
    std::vector<Mapping> all;
    std::ifstream maps(base + "/smaps");
    for (std::string l; std::getline(maps, l);) {
        // A mapping's first line: "start-end perms offset dev inode [name]".
        const size_t dash = l.find('-'), space = l.find(' ');
        // Attribute lines can also begin with a hex digit, as "Anonymous:" does, so a dash ahead
        // of the first space is required too.
        if (!l.empty() && std::isxdigit(static_cast<unsigned char>(l[0])) && dash != std::string::npos &&
            space != std::string::npos && dash < space) {
            Mapping m;
            m.start = std::strtoull(l.c_str(), nullptr, 16);
            m.end = std::strtoull(l.c_str() + dash + 1, nullptr, 16);
            std::istringstream fields(l.substr(space + 1));
            std::string offset, device, inode;
            fields >> m.perms >> offset >> device >> inode;
            // The rest of the line is taken whole because a path may contain spaces. An anonymous
            // mapping has nothing left here, and its name stays empty.
            std::getline(fields >> std::ws, m.name);
            all.push_back(m);
            continue;
        }
        // The attribute lines follow their mapping's first line, so this size belongs to the last
        // entry added.
        if (l.compare(0, 4, "Rss:") == 0 && !all.empty())
            all.back().rssKb = std::strtoull(l.c_str() + 4, nullptr, 10);
    }
    return all;
}

// The stack pointers of the process's threads that are in a system call
// (the second last field of task/N/syscall), which places their stacks.
std::vector<uint64_t> StackPointers(const std::string& base) {
    std::vector<uint64_t> pointers;
    DIR* tasks = opendir((base + "/task").c_str());
    if (tasks == nullptr)
        return pointers;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(base + "/task/" + entry->d_name + "/syscall");
        std::vector<std::string> fields;
        for (std::string f; in >> f;)
            fields.push_back(f);
        // A thread that is on the CPU shows just the word "running", which the field count rules
        // out.
        if (fields.size() >= 3)
            pointers.push_back(std::strtoull(fields[fields.size() - 2].c_str(), nullptr, 16));
    }
    closedir(tasks);
    return pointers;
}

}  // namespace

std::string MemoryBreakdown(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    const char* kinds[] = {"Rss", "Anonymous", "Shared_Clean", "Private_Clean", "Private_Dirty"};
    std::ostringstream line;
    for (const char* kind : kinds)
        line << kind << " " << Field(base + "/smaps_rollup", kind) << " kB  ";
    // Each mapped file's resident pages (code, constants, relocated data),
    // the heap, the main stack, the threads' stacks (the mappings their
    // stack pointers are in), malloc's thread arenas (anonymous mappings on
    // its 64 MB boundaries) and the other anonymous memory.
    const std::vector<uint64_t> pointers = StackPointers(base);
    std::map<std::string, uint64_t> files;
    uint64_t heap = 0, stack = 0, threadStacks = 0, arenas = 0, anonymous = 0;
    int stacks = 0, arenaCount = 0;
    for (const Mapping& m : Mappings(base)) {
        // The order of the tests below matters. Names decide first, so a stack pointer counts for
        // unnamed mappings alone, and it is tried before the 64 MB boundary so that a stack
        // starting on one is not taken for an arena.
        const bool isStack = std::any_of(pointers.begin(), pointers.end(),
                                         [&](uint64_t sp) { return sp >= m.start && sp < m.end; });
        if (m.name == "[heap]")
            heap += m.rssKb;
        else if (m.name == "[stack]")
            stack += m.rssKb;
        else if (!m.name.empty() && m.name[0] == '/')
            files[m.name.substr(m.name.rfind('/') + 1)] += m.rssKb;
        else if (!m.name.empty())
            anonymous += m.rssKb;  // [vdso], [vvar] and the like
        else if (isStack) {
            // Counted per mapping, not per pointer: two pointers inside one mapping add one stack.
            threadStacks += m.rssKb;
            ++stacks;
        } else if (m.start % (64ull << 20) == 0 && m.perms == "rw-p") {
            arenas += m.rssKb;
            ++arenaCount;
        } else
            anonymous += m.rssKb;
    }
    std::vector<std::pair<std::string, uint64_t>> byFile(files.begin(), files.end());
    std::sort(byFile.begin(), byFile.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    line << "heap " << heap << " kB  stack " << stack << " kB  thread stacks " << stacks << " " << threadStacks
         << " kB  arenas " << arenaCount << " " << arenas << " kB  other anonymous " << anonymous << " kB |";
    for (const auto& [file, kb] : byFile)
        if (kb > 0)
            line << " " << file << " " << kb;
    line << " kB";
    return line.str();
}
