#pragma once
// Storage for a kernel-wide object that must outlive static destruction. The
// kernel's threads (the trigger task, the timer thread, every task) run until
// the process is gone, and the program ends without shutting the kernel down,
// so their locks and lists stay valid to the last instruction. The object is
// constructed with its storage and never destroyed.

template <class T>
union NoDestructor {
    NoDestructor() : value() {}
    ~NoDestructor() {}
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    T value;
};
