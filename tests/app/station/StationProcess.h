#pragma once
// A headless test station (tyx_station) as a test runs it: the program in a
// child process, its event log read from its standard output, and its
// control socket, on which the test gives one command at a time and reads
// the answer. The station ends with the object ("quit", then the child's
// end is awaited; SIGTERM when it does not come).

#include "tests/support/ChildProcess.h"

#include <functional>
#include <string>
#include <vector>

struct StationSetup {
    std::string address;    // 127.0.0.x
    std::string alias;      // the number it registers
    std::string name;
    std::string folder;     // its WAV folder
    std::string microphone; // a WAV file of the folder played as its microphone
    std::string speaker;    // the WAV file of the folder its speaker records into
    std::vector<std::string> options;
    unsigned short control = 7000;
    std::string gatekeeper = "127.0.0.1:1719";
};

class StationProcess {
public:
    static constexpr int kGuardMs = 60000;

    explicit StationProcess(const StationSetup& setup);
    ~StationProcess();
    StationProcess(const StationProcess&) = delete;
    StationProcess& operator=(const StationProcess&) = delete;

    // Waits for the control socket and connects to it.
    bool Ready();
    // Waits for the event line that is text ("registered", "state 0x... 7"),
    // whether it came before or comes within the guard.
    bool WaitForEvent(const std::string& text);
    // Waits for a log line that holds both texts.
    bool WaitForTrace(const std::string& first, const std::string& second);
    // The answer line to one command; "" when none came.
    std::string Command(const std::string& line);
    // Ends the station; its exit status, -1 when it did not end.
    int Quit();
    // Stops the station's process where it is (returning once every thread
    // of it has stopped), and lets it go on.
    bool Pause();
    bool Resume();
    // The event lines so far, without their time and "EVENT ".
    std::vector<std::string> Events();
    // Everything it wrote so far, for a failure's message.
    std::string Output();
    // The station's process id, for what /proc tells of it.
    pid_t Pid() const { return process_.Pid(); }

    const StationSetup setup;

    // Waits until what the station wrote satisfies found.
    bool WaitForOutput(const std::function<bool(const std::string&)>& found);

private:
    ChildProcess process_;
    int control_ = -1;
    std::string pending_;
    bool ended_ = false;
    bool paused_ = false;
};
