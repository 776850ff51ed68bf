/*
 * Keeps the last failure text per operation under one mutex to filter out repeats.
 */
#include "media/AudioFailureLog.h"

#include "kernel/OSConsole.h"

void AudioFailureLog::Failed(const char* operation, const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string& told = told_[operation];
        if (told == why)
            return;
        told = why;
    }
    // Printed after the lock's scope ends, so the mutex is not held during output.
    os_print("%s::%s - %s", device_, operation, why.c_str());
}

void AudioFailureLog::Succeeded(const char* operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    told_.erase(operation);
}
