#pragma once
// AudioFailureLog: tells each failure of a sound device's operations once.
// A failure is logged when its text differs from the last one logged for the
// same operation; a success of the operation lets the next failure be told
// again. So a missing device is reported once, not at every call that finds
// it missing. Used by one device from any thread.

#include <map>
#include <mutex>
#include <string>

class AudioFailureLog {
public:
    explicit AudioFailureLog(const char* device) : device_(device) {}

    // Logs "<device>::<operation> - <why>" unless just that was logged last.
    void Failed(const char* operation, const std::string& why);
    void Succeeded(const char* operation);

private:
    const char* device_;
    std::mutex mutex_;
    std::map<std::string, std::string> told_;  // operation, what was logged
};
