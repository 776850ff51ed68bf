#pragma once
// TransferServer: the bridge that runs the interface thread's kernel
// triggers on the window's main thread. The window's event loop owns the main
// thread, and the kernel delivers a thread's ready triggers only when that
// thread polls; so this server's own thread waits on the interface thread's
// kernel event and, for every wake, hands the window one request to poll,
// through post, which queues it to the main thread and returns at once.
// Signals given while the thread does not wait are merged into its next wake
// (the event keeps one flag), and the event stays signalled until waited on,
// so a trigger that became ready before StartMain still gets its poll.
//
// Made, started and stopped by the window controller on the main thread;
// the waiting thread is its own. post runs on that thread and must not
// block.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class TransferServer {
public:
    explicit TransferServer(std::function<void()> post);
    ~TransferServer();
    TransferServer(const TransferServer&) = delete;
    TransferServer& operator=(const TransferServer&) = delete;

    // Starts the server's thread and returns once it runs.
    void Connect();
    // From now on every wake of event posts one poll. Once only.
    void StartMain(int event);
    // Ends the thread: wakes it and waits for it. The program itself never
    // stops the server; tests and a window that is torn down do.
    void Stop();
    // Polls posted so far.
    unsigned long Posted();

private:
    void Run();

    std::function<void()> post_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool running_ = false;
    bool stopping_ = false;
    int event_ = 0;
    unsigned long posted_ = 0;
    std::thread thread_;
};
