/*
 * Runs a station as a child process and drives it over two channels: its output, searched as one
 * growing text, and a TCP connection that carries a command line out and an answer line back.
 * Ready has to succeed before Command can get an answer, since it opens the connection. Waits for
 * output and answers give up after kGuardMs. A stopped station cannot answer, so paused_ is kept
 * to let Quit continue it first.
 */
#include "tests/app/station/StationProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <sstream>

namespace {

std::vector<std::string> Arguments(const StationSetup& s) {
    std::vector<std::string> argv = {TYXORA_STATION, "--address", s.address, "--control", std::to_string(s.control),
                                     "--gatekeeper", s.gatekeeper, "--alias", s.alias, "--name", s.name,
                                     "--folder", s.folder};
    // An unset WAV file leaves out the flag as well, so the station never sees a flag with an
    // empty value.
    if (!s.microphone.empty())
        argv.insert(argv.end(), {"--microphone", s.microphone});
    if (!s.speaker.empty())
        argv.insert(argv.end(), {"--speaker", s.speaker});
    argv.insert(argv.end(), s.options.begin(), s.options.end());
    return argv;
}

}  // namespace

StationProcess::StationProcess(const StationSetup& s) : setup(s), process_(Arguments(s)) {}

// The socket is closed last because Quit still sends its command over it.
StationProcess::~StationProcess() {
    if (!ended_)
        Quit();
    if (control_ >= 0)
        close(control_);
}

bool StationProcess::Ready() {
    // Waiting for the event first keeps the connect from running before the station has announced
    // its control socket.
    if (!process_.WaitForLine("EVENT control", kGuardMs))
        return false;
    control_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(setup.control);
    if (inet_pton(AF_INET, setup.address.c_str(), &to.sin_addr) != 1)
        return false;
    return connect(control_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

// The line read only wakes the loop; found is given the whole output each time, so text from
// before the call counts too.
bool StationProcess::WaitForOutput(const std::function<bool(const std::string&)>& found) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
    for (;;) {
        process_.Collect();
        if (found(process_.Output()))
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        std::string line;
        if (left.count() <= 0 || !process_.ReadLine(line, static_cast<int>(left.count()))) {
            // One last look catches text that arrived between the previous test and the deadline
            // or the end of the output.
            process_.Collect();
            return found(process_.Output());
        }
    }
}

bool StationProcess::WaitForEvent(const std::string& text) {
    // The space in front and the line end behind make this match the whole event: "registered"
    // does not match "registered 5", nor a line still being written.
    const std::string wanted = " EVENT " + text + "\n";
    return WaitForOutput([&](const std::string& output) { return output.find(wanted) != std::string::npos; });
}

bool StationProcess::WaitForTrace(const std::string& first, const std::string& second) {
    return WaitForOutput([&](const std::string& output) {
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);)
            if (line.find(first) != std::string::npos && line.find(second) != std::string::npos)
                return true;
        return false;
    });
}

std::string StationProcess::Command(const std::string& line) {
    if (control_ < 0)
        return "";
    const std::string out = line + "\n";
    // MSG_NOSIGNAL turns a connection the station has closed into an error here instead of a
    // SIGPIPE that would end the test.
    if (send(control_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
        return "";
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
    for (;;) {
        // An answer may come in pieces or with more behind it: "ok\nne" returns "ok" and leaves
        // "ne" in pending_ for the next round.
        size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string answer = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return answer;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return "";
        pollfd p{control_, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        // A signal only interrupts the wait; the time left is worked out again, so the deadline
        // does not move.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return "";
        char buffer[256];
        ssize_t n = recv(control_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return "";
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

bool StationProcess::Pause() {
    // paused_ is set as soon as the signal is sent, so Quit continues the station even if the wait
    // for the stop fails.
    paused_ = process_.Signal(SIGSTOP);
    return paused_ && process_.WaitForStopped(kGuardMs);
}

bool StationProcess::Resume() {
    // If SIGCONT cannot be sent, paused_ keeps its former value.
    paused_ = !process_.Signal(SIGCONT) && paused_;
    return !paused_;
}

int StationProcess::Quit() {
    if (paused_)
        Resume();
    // Set before the wait, so the destructor does not quit a second time whatever the result.
    ended_ = true;
    Command("quit");
    return process_.Wait(kGuardMs);
}

std::vector<std::string> StationProcess::Events() {
    process_.Collect();
    std::vector<std::string> events;
    std::istringstream lines(process_.Output());
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find(" EVENT ");
        if (at != std::string::npos)
            events.push_back(line.substr(at + 7));
    }
    return events;
}

std::string StationProcess::Output() {
    process_.Collect();
    return process_.Output();
}
