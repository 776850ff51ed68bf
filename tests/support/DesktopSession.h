#pragma once
// What the tests that start the whole program with its window need around
// it, inside the network namespace of the test's own (RunInNewNetNamespace
// first): the station's network (a pair of virtual interfaces, both ends in
// the namespace, with the default route on one of them, so that whatever the
// program sends stays there), an ALSA configuration without a card, a
// virtual X server and a session bus of the test's own that starts no
// services of the machine's; the environment the program is started with;
// and screenshots of the screen read back with ImageMagick.
//
// SpawnedProgram: a program started without a shell, ended by the test:
// SIGTERM, then a minute for it to end; one still running then is killed
// and the test fails, saying so.
//
// One thread (the test's).

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

class SpawnedProgram {
public:
    static constexpr int kStopMs = 60000;

    // env is added to this process's environment (and wins over it); the
    // program's standard output and error go to outFd, or this process's
    // when it is -1.
    SpawnedProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd);
    ~SpawnedProgram();
    SpawnedProgram(const SpawnedProgram&) = delete;
    SpawnedProgram& operator=(const SpawnedProgram&) = delete;

    bool Started() const { return pid_ > 0; }
    // Started and not ended yet.
    bool Alive();
    // Ends the program as above; its exit status (128 + the signal for one
    // ended by a signal), -1 when it had to be killed or never started.
    int Stop();

private:
    std::string name_;
    pid_t pid_ = -1;
    int status_ = -1;
};

class DesktopSession {
public:
    struct Options {
        std::string screen = "1280x800x24";
        // A session bus, for the program's phone service.
        bool bus = true;
    };

    // The session's files (the ALSA and bus configurations, the bus's
    // socket, the program's settings) live in dir.
    explicit DesktopSession(const TempDir& dir) : dir_(dir) {}

    // Sets it all up; false, with a test failure that says what, when a
    // part of it did not come up within a minute.
    bool Start(const Options& options);
    bool Start() { return Start(Options{}); }

    const std::string& Display() const { return display_; }
    const std::string& BusAddress() const { return busAddress_; }
    // What the program is started with: the display, the bus, its settings
    // in the session's folder, Qt's X11 platform, the card-less ALSA
    // configuration, and the web engine without its sandbox (which it
    // refuses to root, and the tests run as root).
    std::vector<std::string> Environment() const;

    // A client of the X server (xdotool, import) on its display, given a
    // minute: one that hangs on a busy server is ended and fails.
    ProgramResult RunOnDisplay(const std::vector<std::string>& argv) const;
    // A screenshot of the whole screen into png; false when import failed.
    bool Screenshot(const std::string& png) const;
    // A figure ImageMagick's fx gives for a region of a picture
    // ("mean", "standard_deviation", ...); -1 when it could not be read.
    static double Measure(const std::string& png, const std::string& crop, const char* what);
    // The mean saturation of a region: 0 for grey (a disabled toolbar
    // item's image), well above for a coloured one.
    static double Saturation(const std::string& png, const std::string& crop);

private:
    bool Network();
    bool XServer(const std::string& screen);
    bool StartXServer(const std::string& screen);
    bool SessionBus();

    const TempDir& dir_;
    std::string display_;
    std::string busAddress_;
    std::unique_ptr<SpawnedProgram> xvfb_;
    std::unique_ptr<SpawnedProgram> bus_;
};
