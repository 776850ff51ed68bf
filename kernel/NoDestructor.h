#pragma once
// Storage for a kernel-wide object that must outlive static destruction.
// The threads that use it are stopped before static objects are destroyed
// (os_shutdown), but a static object destroyed later may still use the
// kernel's locks and lists on its way out, so they stay valid to the last
// instruction. The object is constructed with its storage and never
// destroyed.
template <class T>
union NoDestructor {
    NoDestructor() : value() {}
    ~NoDestructor() {}
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    T value;
};
