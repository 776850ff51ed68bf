// The program's entry point: makes SIGPIPE harmless, keeps the command line,
// starts the kernel and hands over to the desktop window, whose set-up
// starts the phone application; once the window has closed, it stops every
// thread before the process's static objects are destroyed.

#include "app/InitSystem.h"
#include "app/desktop/DesktopMain.h"
#include "kernel/KernelCfg.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

int global_argc = 0;
char** global_argv = nullptr;

namespace {

// Set once the notice itself met a closed standard output. Writing it again
// would raise SIGPIPE anew on every return from the handler, for ever.
volatile std::sig_atomic_t stdoutClosed = 0;

// Only write(2) is safe in a signal handler.
void AppSigPipe(int) {
    static const char text[] = "****** APPLICATION SIGPIPE IGNORED\n";
    if (stdoutClosed) return;
    const int savedErrno = errno;
    if (write(STDOUT_FILENO, text, sizeof text - 1) < 0 && errno == EPIPE) stdoutClosed = 1;
    errno = savedErrno;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, AppSigPipe);
    global_argc = argc;
    global_argv = argv;
    InitSystem();
    const int status = DesktopMain(global_argc, global_argv);
    // Every thread ends before the static objects go.
    os_shutdown();
    return status;
}
