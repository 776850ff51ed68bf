#pragma once
// A program a test runs beside itself (a server it talks to, a client it
// serves), started without a shell. Its standard output and standard error
// come through one pipe that the test reads line by line; its standard input
// is a pipe the test writes. The program is stopped when the object goes:
// SIGTERM, then SIGKILL if it has not ended within a second.

#include <sys/types.h>

#include <string>
#include <vector>

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Whether the program was started.
    bool Started() const { return pid_ > 0; }
    // The program's process while it runs and has not been waited for; -1 then.
    pid_t Pid() const { return pid_; }
    // The next line of output (without its line feed), waiting at most ms
    // of real time for it; false at the end of the output or on time-out.
    bool ReadLine(std::string& line, int ms);
    // Reads until a line containing text has come, at most ms; true then.
    bool WaitForLine(const std::string& text, int ms);
    // Everything the program wrote so far, read or not.
    const std::string& Output() const { return all_; }
    // Takes what the pipe holds now into Output, without waiting; lines
    // stay for ReadLine.
    void Collect();
    // Reads what the program writes until it ends, at most ms; then its exit
    // status, or -1 when it did not end (it is stopped by the destructor).
    int Wait(int ms);
    // Writes to the program's standard input; false when it is closed.
    bool Write(const std::string& bytes);
    void CloseInput();
    void Stop();
    // Sends the program a signal (SIGSTOP, SIGCONT); false when it is not running.
    bool Signal(int signal);
    // Waits, at most ms, until every thread of the program is stopped (by
    // SIGSTOP); true then.
    bool WaitForStopped(int ms);

private:
    // Takes what the pipe holds, waiting at most ms; false at its end or on time-out.
    bool Fill(int ms);

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    int status_ = -1;
    std::string pending_;
    std::string all_;
};
