/*
 * Runs a program with its standard streams on two pipes and lets a test talk to it under
 * deadlines. Output passes through Fill, which appends each read to two buffers: pending_ holds
 * what ReadLine has not handed out, all_ keeps everything. Nothing is read in the background, so
 * output arrives only while ReadLine, WaitForLine, Collect or Wait runs. A pid_ above zero means a
 * child still to be reaped; Wait and Stop reap it and set pid_ to -1.
 */
#include "tests/support/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as waiting without end.
int MsLeft(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int outPipe[2], inPipe[2];
    // With close-on-exec the program keeps only the copies dup2 makes as descriptors 0, 1 and 2.
    // If it inherited the write end of its own input, it would not see that input end after
    // CloseInput.
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return;
    if (pipe2(inPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDERR_FILENO);
    // The test ignores SIGPIPE (a write to a program that ended must fail,
    // not end the test); the program gets the default back.
    signal(SIGPIPE, SIG_IGN);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The signal set counts only with this flag; otherwise an ignored signal stays ignored across
    // exec.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must go: while this process held the output's write end, read would not
    // report the end of the output.
    close(outPipe[1]);
    close(inPipe[0]);
    out_ = outPipe[0];
    in_ = inPipe[1];
    if (spawned == 0)
        pid_ = pid;
}

ChildProcess::~ChildProcess() {
    Stop();
    CloseInput();
    if (out_ >= 0)
        close(out_);
}

// Makes one poll and at most one read, so true means that some bytes came, not that the pipe is
// empty.
bool ChildProcess::Fill(int ms) {
    if (out_ < 0)
        return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    // Setting out_ to -1 makes later calls return at once and lets Wait leave its first loop.
    if (n <= 0) {
        close(out_);
        out_ = -1;
        return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    all_.append(buf, static_cast<size_t>(n));
    return true;
}

void ChildProcess::Collect() {
    while (Fill(0)) {
    }
}

bool ChildProcess::ReadLine(std::string& line, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Buffered lines are served before the pipe is polled. With "a\nb" pending, end is 1: "a"
        // is returned, two characters are erased, and "b" stays until its line feed comes.
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        if (!Fill(MsLeft(until)))
            return false;
    }
}

// Lines read on the way are used up, the matching one included, and one deadline covers them all.
bool ChildProcess::WaitForLine(const std::string& text, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    std::string line;
    while (ReadLine(line, MsLeft(until))) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

int ChildProcess::Wait(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    // The output is drained before the exit is waited for, since a program blocked on a full pipe
    // could not end.
    while (out_ >= 0 && MsLeft(until) > 0)
        Fill(MsLeft(until));
    while (pid_ > 0) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (MsLeft(until) == 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

bool ChildProcess::Write(const std::string& bytes) {
    size_t done = 0;
    // write may take fewer bytes than asked, so the next round goes on from done.
    while (in_ >= 0 && done < bytes.size()) {
        const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return in_ >= 0;
}

void ChildProcess::CloseInput() {
    if (in_ >= 0)
        close(in_);
    in_ = -1;
}

bool ChildProcess::Signal(int signal) { return pid_ > 0 && kill(pid_, signal) == 0; }

bool ChildProcess::WaitForStopped(int ms) {
    if (pid_ <= 0)
        return false;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    auto allStopped = [&] {
        DIR* dir = opendir(tasks.c_str());
        if (dir == nullptr)
            return false;
        bool stopped = true, any = false;
        for (dirent* entry; stopped && (entry = readdir(dir)) != nullptr;) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
            std::string line;
            std::getline(stat, line);
            // The state follows the name, which is in parentheses.
            const size_t close = line.rfind(')');
            // In "42 (sh) T" the parenthesis is at index 6 and the state at 8. The search runs
            // from the right because the name may hold parentheses itself. An unreadable line
            // gives '?', which counts as not stopped.
            const char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
            any = true;
            stopped = state == 'T' || state == 't';
        }
        closedir(dir);
        return any && stopped;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!allStopped()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void ChildProcess::Stop() {
    if (pid_ <= 0)
        return;
    // The status is not stored on this path, so Wait after Stop gives -1.
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this wait may block until the child is reaped.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}
