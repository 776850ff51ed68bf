#pragma once
// The one ordered log of what the call core told its neighbours in a test:
// the phone application's posts, the partner links' calls and the
// signalling side's making and removing, one line each. Any thread.

#include <mutex>
#include <string>
#include <vector>

class EventLog {
public:
    void Add(const std::string& line);
    std::vector<std::string> Lines();
    // The lines that begin with prefix, in order.
    std::vector<std::string> Matching(const std::string& prefix);
    int Count(const std::string& line);
    void Clear();
    // Waits (on the lines, not on time) until line has been logged count times.
    bool WaitFor(const std::string& line, int count = 1);

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

EventLog& Events();
