// The program's entry point: makes SIGPIPE harmless, keeps the command line,
// starts the kernel, makes the sound devices and reports through the console,
// then stops every thread before the process's static objects are destroyed.

#include "app/InitSystem.h"
#include "app/call/PCConsole.h"
#include "kernel/KernelCfg.h"
#include "kernel/OSLink.h"
#include "media/SourceDevice.h"
#include "media/SpeakerDevice.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <unistd.h>

int global_argc = 0;
char** global_argv = nullptr;

namespace {

// Set once the notice itself met a closed standard output. Writing it again
// would raise SIGPIPE anew on every return from the handler, for ever.
volatile std::sig_atomic_t stdoutClosed = 0;

void OnSigpipe(int) {
    static const char text[] = "****** APPLICATION SIGPIPE IGNORED\n";
    if (stdoutClosed) return;
    const int savedErrno = errno;
    if (write(STDOUT_FILENO, text, sizeof text - 1) < 0 && errno == EPIPE) stdoutClosed = 1;
    errno = savedErrno;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, OnSigpipe);
    global_argc = argc;
    global_argv = argv;

    InitSystem();

    static PCConsole console(nullptr);
    logging = true;
    Console = &console;
    Console->Print("tyxora: kernel started");
    Console->Print("tyxora: message buffers of %u, %u, %u and %u bytes: %u, %u, %u and %u", cfg.bufSize[0],
                   cfg.bufSize[1], cfg.bufSize[2], cfg.bufSize[3], cfg.bufCount[0], cfg.bufCount[1], cfg.bufCount[2],
                   cfg.bufCount[3]);
    Console->Print("tyxora: %d list links in the pool", OSLink::PoolSize());

    {
        // The station's sound devices: a speaker for ringing and prompts, and
        // the microphone and the speaker of calls. A machine without a sound
        // card gets them all the same; each says once that its device is missing.
        SpeakerDevice ringer(0);
        SourceDevice microphone;
        SpeakerDevice speaker(0);
        Console->Print("tyxora: sound devices made");
    }
    // Every thread ends before the console and the other static objects go.
    os_shutdown();
    return 0;
}
