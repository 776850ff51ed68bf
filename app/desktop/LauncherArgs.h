#pragma once
// LauncherArgs: the command line as the phone application may see it. The
// desktop's launcher starts the program as its desktop file says,
// "tyxora --open-url %u": with the link the user opened after the option,
// or with the option alone when the program was started from a menu. That
// option and its link belong to the launcher, not to the phone: they are
// taken out here, before the command line reaches CPhoneApp::HandleArgs
// and the rule that applies the partner defaults only to a program started
// with fewer than three arguments, and the link is kept for the window.
// The option is matched exactly, wherever it stands; each one takes the
// argument after it, if any, and the last link given counts.
//
// Threads: main thread, at start-up. It owns its copy of the argument
// vector (pointers into the process's own argv, which lives as long as the
// process) and the link.

#include <string>
#include <vector>

class LauncherArgs {
public:
    static constexpr const char* kOpenURL = "--open-url";

    LauncherArgs(int argc, char** argv);

    // The command line without the launcher's option, null-terminated.
    int Argc() const { return static_cast<int>(argv_.size()) - 1; }
    char** Argv() { return argv_.data(); }
    // The link to open; empty when none was given.
    const std::string& URL() const { return url_; }

private:
    std::vector<char*> argv_;
    std::string url_;
};
