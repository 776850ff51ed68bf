/*
 * Builds what a windowed program needs around it, step by step, and gives up at the first step
 * that fails. The X server and the session bus run as SpawnedProgram objects, and each reports
 * through a pipe once it is ready: one its display number, the other its address. Environment
 * turns these into variables for the program under test, so it is complete only after Start.
 * Pictures are taken by a client on the display and measured by a separate command.
 */
#include "tests/support/DesktopSession.h"

#include "tests/support/RunProgram.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

extern char** environ;

namespace {

constexpr int kMinuteMs = 60000;

// The first line a program writes to the pipe's read end fd, waiting at
// most a minute; "" when none came. Closes fd.
std::string FirstLine(int fd) {
    std::string line;
    pollfd in{fd, POLLIN, 0};
    char c;
    // Reading byte by byte stops exactly at the line feed. When the writer closes its end, read
    // gives 0 and the loop ends without the time-out, which is counted anew for each byte.
    while (poll(&in, 1, kMinuteMs) > 0 && read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    close(fd);
    return line;
}

}  // namespace

SpawnedProgram::SpawnedProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd)
    : name_(argv.empty() ? "" : argv[0]) {
    if (argv.empty())
        return;
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // The first of two entries with the same name is the one a program reads.
    std::vector<std::string> all = env;
    for (char** e = environ; *e != nullptr; ++e)
        all.push_back(*e);
    // args and envp only point into argv and all, so neither may change until the spawn call has
    // returned.
    std::vector<char*> envp;
    for (std::string& entry : all)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies dup2 makes are not close-on-exec, so outFd itself may be.
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);
    }
    // A failed spawn leaves the process number unspecified, hence the reset.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

SpawnedProgram::~SpawnedProgram() { Stop(); }

// Asking also reaps: once the program has ended, this call collects its status and drops pid_, so
// that no later kill reaches a process number that may belong to another program by then.
bool SpawnedProgram::Alive() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    // With WNOHANG, 0 means that the child is still running.
    if (done == 0)
        return true;
    pid_ = -1;
    if (done > 0)
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

int SpawnedProgram::Stop() {
    if (pid_ <= 0)
        return status_;
    kill(pid_, SIGTERM);
    // The Alive call that sees the end also fills status_, so it is ready to return. A program
    // without a SIGTERM handler gives 128 + 15 = 143.
    if (WaitFor([this] { return !Alive(); }, kStopMs))
        return status_;
    ADD_FAILURE() << name_ << " did not end within a minute of SIGTERM; killed";
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    status_ = -1;
    return status_;
}

bool DesktopSession::Start(const Options& options) {
    // With bus off the last term is true without SessionBus being called, and busAddress_ stays
    // empty.
    return Network() && XServer(options.screen) && (!options.bus || SessionBus());
}

bool DesktopSession::Network() {
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
             {"ip", "addr", "add", "10.200.0.2/24", "dev", "v0"},
             {"ip", "link", "set", "v0", "up"},
             {"ip", "link", "set", "v1", "up"},
             {"ip", "route", "add", "default", "via", "10.200.0.1", "dev", "v0"}}) {
        if (RunProgram(command).status != 0) {
            ADD_FAILURE() << "cannot set up the namespace: " << command[1] << " " << command[2];
            return false;
        }
    }
    std::ofstream(dir_.File("asound.conf")) << "pcm.null { type null }\n";
    return true;
}

bool DesktopSession::XServer(const std::string& screen) {
    // A busy machine once gave a display that no client could reach: the
    // server is started again (at most three times) until one can.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // Only an unreachable display is tried again; a server that reports no number at all ends
        // the attempts.
        if (!StartXServer(screen))
            return false;
        // The condition is also met when the server has ended, which saves the rest of the minute.
        // So reached alone does not prove that a client got through, and Alive is asked once more
        // below.
        const bool reached = WaitFor(
            [this] {
                return !xvfb_->Alive() || RunOnDisplay({"xdotool", "getdisplaygeometry"}).status == 0;
            },
            kMinuteMs);
        if (reached && xvfb_->Alive())
            return true;
        const int status = xvfb_->Stop();
        std::cerr << "DesktopSession: no client reached the X server on " << display_ << " (attempt " << attempt
                  << ", its status " << status << "); starting it again\n";
    }
    ADD_FAILURE() << "no client reached the X server in three attempts";
    return false;
}

bool DesktopSession::StartXServer(const std::string& screen) {
    // Xvfb picks a free display and writes its number once it accepts
    // clients.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return false;
    // The write end must reach Xvfb: without close-on-exec.
    const int writeEnd = dup(ready[1]);
    close(ready[1]);
    xvfb_ = std::make_unique<SpawnedProgram>(
        // -noreset: the server stays as it is when its last client leaves
        // (by default it resets, and a client that comes meanwhile is lost).
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(writeEnd), "-noreset", "-screen", "0", screen,
                                 "-nolisten", "tcp"},
        std::vector<std::string>{}, -1);
    // Must come before FirstLine: with this copy open, a server that dies early would not end the
    // pipe, and the read would wait out its minute.
    close(writeEnd);
    const std::string number = FirstLine(ready[0]);
    if (number.empty()) {
        ADD_FAILURE() << "Xvfb did not start";
        return false;
    }
    display_ = ":" + number;
    return true;
}

bool DesktopSession::SessionBus() {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the daemon reads it. It lists no service directories, so the bus has no services to
    // start, and its policy lets clients send, receive and own any name.
    std::ofstream(dir_.File("bus.conf"))
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << dir_.File("bus")
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return false;
    const int writeEnd = dup(ready[1]);
    close(ready[1]);
    // With --nofork the daemon stays the direct child, so the process number kept here is the one
    // that Stop signals and reaps.
    bus_ = std::make_unique<SpawnedProgram>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + dir_.File("bus.conf"), "--nofork", "--nopidfile",
                                 "--print-address=" + std::to_string(writeEnd)},
        std::vector<std::string>{}, -1);
    close(writeEnd);
    // The address is a line like the display number above, and an empty one means that the daemon
    // ended or stayed silent.
    busAddress_ = FirstLine(ready[0]);
    if (busAddress_.empty()) {
        ADD_FAILURE() << "dbus-daemon did not start";
        return false;
    }
    return true;
}

std::vector<std::string> DesktopSession::Environment() const {
    std::vector<std::string> env{"DISPLAY=" + display_,
                                 "XDG_CONFIG_HOME=" + dir_.File("config"),
                                 "XDG_RUNTIME_DIR=" + dir_.Path(),
                                 "QT_QPA_PLATFORM=xcb",
                                 "ALSA_CONFIG_PATH=" + dir_.File("asound.conf"),
                                 "QTWEBENGINE_DISABLE_SANDBOX=1"};
    if (!busAddress_.empty())
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress_);
    return env;
}

ProgramResult DesktopSession::RunOnDisplay(const std::vector<std::string>& argv) const {
    // timeout sends SIGTERM after 60 seconds and SIGKILL 5 seconds later, so a hung client costs
    // about 65 seconds. env sets DISPLAY for this command alone and leaves the test's own
    // environment as it is.
    std::vector<std::string> limited{"timeout", "-k", "5", "60", "env", "DISPLAY=" + display_};
    limited.insert(limited.end(), argv.begin(), argv.end());
    return RunProgram(limited);
}

bool DesktopSession::Screenshot(const std::string& png) const {
    return RunOnDisplay({"import", "-window", "root", png}).status == 0;
}

double DesktopSession::Measure(const std::string& png, const std::string& crop, const char* what) {
    // what is put into an fx expression: "mean" becomes %[fx:mean]. The region is turned to grey
    // first, and fx counts from 0 for black to 1 for white, so a mean of -1 cannot be a real
    // result.
    const ProgramResult r = RunProgram({"convert", png, "-crop", crop, "+repage", "-colorspace", "Gray", "-format",
                                        std::string("%[fx:") + what + "]", "info:"});
    return r.status == 0 && !r.out.empty() ? std::atof(r.out.c_str()) : -1.0;
}

double DesktopSession::Saturation(const std::string& png, const std::string& crop) {
    // In HSL the second channel, still called G, holds the saturation; separating it leaves a
    // picture whose mean is the mean saturation.
    const ProgramResult r = RunProgram({"convert", png, "-crop", crop, "+repage", "-colorspace", "HSL", "-channel",
                                        "G", "-separate", "-format", "%[fx:mean]", "info:"});
    return r.status == 0 && !r.out.empty() ? std::atof(r.out.c_str()) : -1.0;
}
