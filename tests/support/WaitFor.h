#pragma once
// Polls a condition that another thread makes true, for at most ms
// milliseconds of real time; true once it holds. The default is a guard
// against a hang on a busy machine: a minute, which only a failure waits.
// Only for what should happen; that something does not happen is checked
// on the kernel's clock seam.

#include <chrono>
#include <functional>
#include <thread>

inline bool WaitFor(const std::function<bool()>& done, int ms = 60000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
