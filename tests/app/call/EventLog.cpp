/*
 * Keeps the log's lines in one vector that mutex_ guards, so lines keep the order in which their
 * Add calls got the lock.
 */
#include "tests/app/call/EventLog.h"

#include "tests/support/WaitFor.h"

void EventLog::Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
}

std::vector<std::string> EventLog::Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<std::string> EventLog::Matching(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (auto& line : lines_) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
    }
    return out;
}

int EventLog::Count(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (auto& l : lines_)
        n += l == line;
    return n;
}

void EventLog::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

bool EventLog::WaitFor(const std::string& line, int count) {
    // The lock is held only inside each Count call, not across the wait, so other threads can go
    // on adding the awaited lines.
    return ::WaitFor([&] { return Count(line) >= count; });
}

EventLog& Events() {
    static EventLog log;
    return log;
}
