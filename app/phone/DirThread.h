#pragma once
// DirThread: the phone application's directory-search task, so that a
// search never holds up the interface thread. The interface thread asks for
// a search with a copy of everything the search reads (Request); the task's
// timer runs it 100 ms after the last request, so that a burst of keystrokes
// gives one search, and the search builds the pending results that the
// interface thread then takes.
//
// Made at start-up and stopped at shut-down by the phone application, which
// owns it. The task lock (Lock) guards the request and the application's
// pending and shown result lists; the timer belongs to the task's thread.

#include "app/phone/PhoneTask.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CPhoneApp;
class OSObj;
class OSTimerTrigger;

class DirThread final : public PhoneTask {
public:
    // A search runs this long after the last request.
    static constexpr unsigned long kDelayMs = 100;

    // What one search reads, as the interface thread had it when it asked.
    struct Request {
        std::string text;
        int size = 0;
        bool users = false;
        bool departments = false;
        bool contacts = false;
        bool companies = false;
        bool speedDials = false;
        bool groups = false;
        // ",GUID=" and the company searched below, or empty.
        std::string companySuffix;
        std::string userGuid;
    };

    explicit DirThread(CPhoneApp& app);
    ~DirThread() override;

    // Interface thread: keeps the request in place of any earlier one and
    // arms the timer for kDelayMs from now.
    void Ask(const Request& request);
    // Task thread: a copy of the request in force, taken under the lock.
    Request Current();
    // The task lock.
    std::mutex& Lock() { return lock_; }

    static void _Trigger(OSObj*, void*, unsigned long);

private:
    void ThreadStarted() override;
    void ThreadEnding() override;

    CPhoneApp& app_;
    std::mutex lock_;
    Request request_;
    // Made and deleted on the task's thread; armed from the interface thread.
    std::atomic<OSTimerTrigger*> timer_{nullptr};
    // A request made before the thread had its timer, and when.
    std::atomic<bool> asked_{false};
    std::atomic<uint32_t> askedAt_{0};
};
