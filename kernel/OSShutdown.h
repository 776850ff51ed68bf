#pragma once
// OSShutdown: the orderly end of every thread the process's layers started.
// The kernel starts the trigger task and the timer thread and keeps the
// registry of tasks; the layers above start threads of their own (the socket
// monitor, the sockets' own threads, the resolver, the sound streams). Each
// such layer registers a step that stops and joins its threads. os_shutdown
// deletes the tasks still registered (each one's destructor stops its
// thread), runs the steps, the last registered first, and then stops the
// kernel's own threads. What the threads used stays in place: a static
// object destroyed afterwards may still use the kernel, and nothing runs
// beside it any more.
//
// os_startup installs an exit handler that runs os_shutdown, so that every
// exit() of the process (the end of main included) stops the threads before
// the static objects they touch are destroyed. A program may call it earlier
// itself, before it destroys what its threads use. It runs once per start
// of the kernel, on any thread that is none of the ones it stops.
//
// A child made by fork has none of its parent's threads: in it, os_shutdown
// joins nothing.
//
// Register and os_shutdown may be called from any thread; the state is
// guarded by a lock of its own that is never destroyed.

class OSShutdown {
public:
    using Step = void (*)();

    // Adds a step that os_shutdown runs; a step registered already is not
    // added again. A step must do nothing when its layer runs no thread.
    static void Register(Step step);
    // True from the start of os_shutdown until the kernel is started anew:
    // no layer starts a thread then.
    static bool Begun();

    // For the kernel's start and end. Arm, called by os_startup: the
    // process that starts the kernel owns its threads, and the exit handler
    // is installed once.
    static void Arm();
    // Whether this call is the one that shuts down (first since Arm, in the
    // process that armed).
    static bool Claim();
    // Runs the registered steps, the last registered first.
    static void RunSteps();
};
