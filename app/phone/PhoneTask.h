#pragma once
// PhoneTask: a kernel task of the phone application that runs its own
// triggers until it is stopped: the base of the directory-search task and
// the presence task. Its thread gives itself a trigger list and then waits
// on its kernel event and runs what became due; a text thrown out of a
// trigger is logged with the task's name and the loop goes on. The searches
// and polls that run on it are triggers made on that thread.
//
// Made and stopped by the phone application on the interface thread, which
// owns it. The thread starts once the most derived constructor calls Start,
// so it never runs while the object is still being built; a derived class
// stops the task in its own destructor, before the object is taken apart.

#include "kernel/OSTask.h"

#include <atomic>

class PhoneTask : public OSTask {
public:
    // name: the task's name in the log ("DirThread", "InfoThread").
    explicit PhoneTask(const char* name);
    ~PhoneTask() override;

    // Sets the stop flag, wakes the thread and waits for it to end; once.
    void Stop();
    // Lets the thread run Main: the last step of the most derived
    // constructor.
    void Start();
    void Main() override;

    // True from the start of the thread's loop to its end.
    bool Running() const { return running_.load(); }
    // True once Stop was called: long work on the thread ends early.
    bool Stopping() const { return stopping_.load(); }
    const char* Name() const { return name_; }

protected:
    // On the task's thread: once its trigger list is ready, before the first
    // wait, and once the loop has ended, before the list goes. A derived
    // task makes and deletes its triggers here.
    virtual void ThreadStarted() {}
    virtual void ThreadEnding() {}

private:
    const char* name_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> running_{false};
    std::atomic<int> event_{0};
};
