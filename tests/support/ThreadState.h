#pragma once
// What another thread of the test program is doing, read from /proc: a
// positive sign that it has reached a blocking call, for tests that must not
// go on before it has. Any thread.

#include <sys/types.h>

#include <initializer_list>
#include <string>

// The calling thread's id, as /proc/self/task names it.
pid_t CurrentThreadId();
// Whether thread tid of this process sleeps inside one of the system calls
// (numbers from <sys/syscall.h>).
bool ThreadSleepsIn(pid_t tid, std::initializer_list<long> calls);
// The one thread of this process with that name (pthread_setname_np); 0
// when none has it, or more than one.
pid_t ThreadNamed(const std::string& name);
// Whether thread tid sleeps in poll (or ppoll) without a time-out: it waits
// for its descriptors alone and spends no time until one is ready.
bool ThreadPollsWithoutTimeOut(pid_t tid);
