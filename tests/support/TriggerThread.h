#pragma once
// A thread with a dispatch list of its own, as the program's kernel threads
// have: it waits on its kernel event and runs its ready triggers. Tests hand
// it work with Run, so that triggers are made, armed and deleted on the
// thread that owns them. A text thrown by a callback is kept in Thrown().

#include <pthread.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class TriggerThread {
public:
    TriggerThread();
    ~TriggerThread();
    TriggerThread(const TriggerThread&) = delete;
    TriggerThread& operator=(const TriggerThread&) = delete;

    // Runs work on the thread and waits until it is done.
    void Run(std::function<void()> work);
    // Hands work to the thread without waiting.
    void Post(std::function<void()> work);
    pthread_t Handle() const { return handle_; }
    std::string Thrown();

private:
    void Loop();

    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
    std::string thrown_;
    int event_ = 0;
    bool stop_ = false;
    pthread_t handle_{};
    std::thread thread_;
};
