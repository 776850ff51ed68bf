/*
 * Runs an executable from one folder as a child process and gathers its output, exit status and
 * failures into a Result. Run starts a thread per script; that thread calls RunNow, hands the
 * result to the callback and then raises a flag. Reap joins the flagged threads at the next Run,
 * and Wait joins whatever remains. RunNow puts the child's output on a pipe and spends one
 * deadline on ReadOutput and then WaitEnd. The list of runs is guarded by mutex_.
 */
#include "app/desktop/ScriptHook.h"

#include "kernel/OSConsole.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace {

// The most output a script's result keeps; the rest is read and dropped.
constexpr size_t kMaxOutput = 4096;

// Monotonic time, so setting the system clock neither shortens nor stretches a deadline.
uint64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

int OpenPidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Reads the script's output until it closes its end or the time runs out;
// false on time-out.
bool ReadOutput(int out, int pidfd, uint64_t deadline, std::string* output) {
    bool open = true;
    for (;;) {
        const uint64_t now = NowMs();
        if (now >= deadline)
            return false;
        // Both are watched because either can come first: the script may close its output and go
        // on running, or end while a child of its own keeps the pipe open.
        pollfd fds[2] = {{out, POLLIN, 0}, {pidfd, POLLIN, 0}};
        const int ready = poll(fds, open ? 2 : 1, static_cast<int>(deadline - now));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return ready == 0 ? false : true;
        if (open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[512];
            const ssize_t n = read(out, buffer, sizeof buffer);
            if (n > 0) {
                // Output past the limit is still read, so the script does not block on a full
                // pipe. With 4000 bytes kept and 512 read, 96 are appended and 416 dropped.
                if (output->size() < kMaxOutput)
                    output->append(buffer, std::min(static_cast<size_t>(n), kMaxOutput - output->size()));
                continue;
            }
            if (n == 0 || errno != EINTR)
                open = false;
        }
        // The script has ended: what it wrote before is all in the pipe,
        // unless a child of its own still holds the pipe open.
        if (!open || (fds[1].revents & POLLIN) != 0) {
            if (open) {
                // Takes what is already there without waiting for the child.
                char buffer[512];
                ssize_t n;
                // RunNow made the pipe non-blocking, so read fails once it is empty and the loop
                // ends; a blocking read would wait for the child that holds the pipe.
                while ((n = read(out, buffer, sizeof buffer)) > 0)
                    if (output->size() < kMaxOutput)
                        output->append(buffer, std::min(static_cast<size_t>(n), kMaxOutput - output->size()));
            }
            return true;
        }
    }
}

// Waits for the script's end until the deadline; false on time-out.
bool WaitEnd(int pidfd, uint64_t deadline) {
    for (;;) {
        const uint64_t now = NowMs();
        if (now >= deadline)
            return false;
        // A pidfd becomes readable when its process ends, so poll can wait for that with a time
        // limit, which waitpid does not offer.
        pollfd fd = {pidfd, POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(deadline - now));
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

}  // namespace

ScriptHook::ScriptHook(std::string folder, int timeoutMs) : folder_(std::move(folder)), timeoutMs_(timeoutMs) {}

// The runs' threads use this object, so it must outlive them.
ScriptHook::~ScriptHook() { Wait(); }

std::string ScriptHook::UserFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/')
        return std::string(config) + "/tyxora";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/tyxora";
}

bool ScriptHook::Run(const std::string& script, const std::string& handler,
                     const std::vector<std::string>& arguments, Done done) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ended runs are joined first so that they do not count against kMaxRuns.
    Reap();
    if (runs_.size() >= kMaxRuns) {
        os_print("ScriptHook::Run - %zu scripts still running, %s %s dropped", runs_.size(), script.c_str(),
                 handler.c_str());
        return false;
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, script, handler, arguments, done, ended] {
        const Result result = RunNow(script, handler, arguments);
        if (done)
            done(result);
        // Set last, after done has returned, so that Reap, which holds the mutex, has next to
        // nothing left to wait for in its join.
        ended->store(true);
    });
    runs_.push_back({std::move(thread), ended});
    return true;
}

void ScriptHook::Reap() {
    for (auto it = runs_.begin(); it != runs_.end();) {
        if (it->ended->load()) {
            it->thread.join();
            it = runs_.erase(it);
        } else {
            ++it;
        }
    }
}

void ScriptHook::Wait() {
    std::vector<Running> runs;
    {
        // The list is taken out under the lock but joined without it, so the joins do not hold up
        // Run. A done callback must not call Wait, since its thread could then be joining itself.
        std::lock_guard<std::mutex> lock(mutex_);
        runs.swap(runs_);
    }
    for (Running& run : runs)
        run.thread.join();
}

ScriptHook::Result ScriptHook::RunNow(const std::string& script, const std::string& handler,
                                      const std::vector<std::string>& arguments) {
    Result result;
    // The name is the program's own ("OnThePhone", "newCall"); one that
    // could lead out of the folder is not run.
    if (script.empty() || script.find('/') != std::string::npos || script == "." || script == "..") {
        result.error = "no such script " + script;
        return result;
    }
    const std::string path = folder_ + "/" + script;
    // Cleared so that the message can tell a failed call from a path that exists but is no regular
    // file: for a folder stat succeeds, errno stays 0 and the fallback text is used.
    errno = 0;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || access(path.c_str(), X_OK) != 0) {
        result.error = path + ": " + (errno != 0 ? std::strerror(errno) : "not an executable file");
        return result;
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    argv.push_back(const_cast<char*>(handler.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int pipe_fds[2];
    // Close-on-exec keeps scripts spawned meanwhile by other runs from inheriting this pipe and
    // holding it open. The duplicate made as the child's standard output does not carry the flag.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        result.error = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or the read end would never report end of
    // file.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        result.error = path + ": " + std::strerror(spawned);
        return result;
    }
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);

    // Both waits share this deadline: with 10000 ms, a script that closes its output after 4000
    // has about 6000 left to end.
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs_);
    const int pidfd = OpenPidFd(pid);
    bool ended = pidfd >= 0 && ReadOutput(pipe_fds[0], pidfd, deadline, &result.output);
    ended = ended && WaitEnd(pidfd, deadline);
    if (!ended) {
        // The kill comes before waitpid, because once the child is reaped its pid could name
        // another process.
        kill(pid, SIGKILL);
        result.error = path + ": no end within the time-out, killed";
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0)
        close(pidfd);
    close(pipe_fds[0]);
    while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == '\r'))
        result.output.pop_back();
    if (!ended)
        return result;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        result.ran = true;
    } else {
        // An end by signal is reported the way shells do it, as 128 plus the signal's number:
        // SIGTERM, 15, gives 143.
        result.error = path + ": ended with status " +
                       std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    return result;
}
