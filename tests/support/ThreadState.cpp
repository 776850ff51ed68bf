/*
 * Looks at other threads through the kernel's files under /proc/self/task, so the thread being
 * watched takes no part. ThreadNamed turns a name into an id, which the other two checks take to
 * parse that thread's syscall line. Nothing is kept between calls: each answer is a snapshot that
 * may be out of date once the thread moves on.
 */
#include "tests/support/ThreadState.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool ThreadSleepsIn(pid_t tid, std::initializer_list<long> calls) {
    // The first field is the number of the call the thread is blocked in, or
    // "running".
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    // The read also fails when the file could not be opened, as for a thread that has ended, so
    // that counts as not sleeping.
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

pid_t ThreadNamed(const std::string& name) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return 0;
    pid_t found = 0;
    int matches = 0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string comm;
        // A whole line is read because a thread name may hold spaces. Linux keeps at most 15
        // characters of it, so a longer name matches nothing.
        if (std::getline(in, comm) && comm == name) {
            found = static_cast<pid_t>(std::stol(entry->d_name));
            ++matches;
        }
    }
    closedir(tasks);
    return matches == 1 ? found : 0;
}

bool ThreadPollsWithoutTimeOut(pid_t tid) {
    // The call's number and its arguments, in hexadecimal.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::vector<std::string> fields;
    for (std::string field; in >> field && fields.size() < 4;)
        fields.push_back(field);
    if (fields.size() < 4 || fields[0] == "running")
        return false;
    long number = 0;
    // Holds the raw register: an int -1 may show as 0xffffffff or with its upper half set too, and
    // the mask below accepts both.
    unsigned long timeout = 0;
    try {
        number = std::stol(fields[0]);
        // Field 0 is the call's number, so field 3 is its third argument, the time-out of both
        // poll and ppoll.
        timeout = std::stoul(fields[3], nullptr, 16);
    } catch (...) {
        return false;
    }
    // poll's time-out is the int -1; ppoll's is a null pointer.
    if (number == SYS_poll)
        return (timeout & 0xFFFFFFFFul) == 0xFFFFFFFFul;
    return number == SYS_ppoll && timeout == 0;
}
