#pragma once
// What another thread of the test program is doing, read from /proc: a
// positive sign that it has reached a blocking call, for tests that must not
// go on before it has. Any thread.

#include <sys/types.h>

#include <initializer_list>

// The calling thread's id, as /proc/self/task names it.
pid_t CurrentThreadId();
// Whether thread tid of this process sleeps inside one of the system calls
// (numbers from <sys/syscall.h>).
bool ThreadSleepsIn(pid_t tid, std::initializer_list<long> calls);
