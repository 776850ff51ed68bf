/*
 * Runs a thread that turns each wake of a kernel event into one call of post_. Connect, StartMain
 * and Stop move that thread through its stages by changing state under mutex_ and signalling
 * changed_; once it waits on the kernel event, changed_ no longer reaches it.
 */
#include "app/desktop/TransferServer.h"

#include "kernel/KernelEvent.h"
#include "kernel/OSConsole.h"

#include <utility>

TransferServer::TransferServer(std::function<void()> post) : post_(std::move(post)) {}

TransferServer::~TransferServer() { Stop(); }

void TransferServer::Connect() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (thread_.joinable())
        return;
    thread_ = std::thread([this] { Run(); });
    // Run needs the mutex to set running_, and this wait releases it.
    changed_.wait(lock, [this] { return running_; });
}

void TransferServer::StartMain(int event) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second event is ignored; 0 means none yet.
    if (event_ != 0 || event == 0)
        return;
    event_ = event;
    changed_.notify_all();
}

void TransferServer::Stop() {
    int event;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable())
            return;
        stopping_ = true;
        event = event_;
        changed_.notify_all();
    }
    // stopping_ is already set, so the woken thread leaves before it counts or posts.
    if (event != 0)
        SetEvent(event);
    thread_.join();
}

unsigned long TransferServer::Posted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_;
}

void TransferServer::Run() {
    int event;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        running_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return event_ != 0 || stopping_; });
        if (stopping_)
            return;
        event = event_;
    }
    os_print("Controller Thread Started");
    for (;;) {
        if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) {
            // The interface thread's event is gone: nothing will wake us
            // again, and waiting on it would return at once for ever.
            os_print("TransferServer - the interface thread's event is gone");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
            ++posted_;
        }
        // Called without the mutex, so post_ may itself call Posted.
        post_();
    }
}
