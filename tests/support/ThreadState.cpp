#include "tests/support/ThreadState.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool ThreadSleepsIn(pid_t tid, std::initializer_list<long> calls) {
    // The first field is the number of the call the thread is blocked in, or
    // "running".
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    if (!(in >> first) || first.empty() || first == "running")
        return false;
    long number = 0;
    try {
        number = std::stol(first);
    } catch (...) {
        return false;
    }
    for (long call : calls) {
        if (call == number)
            return true;
    }
    return false;
}
