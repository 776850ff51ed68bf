#pragma once
// ScriptHook: the two user scripts of the desktop program, "OnThePhone"
// (mirrors the phone state into the chat client's status: handlers
// "setonthephone", "setavailable", "setdonotdisturb") and "newCall" (run on
// new calls, connected calls and notes: "newcall", "connected", "newnote").
// Each is an executable the user puts into the program's configuration
// folder; it is run with the handler's name and the handler's arguments as
// separate arguments, never through a shell, with its standard output as
// the result, and killed when it has not ended within the time-out.
//
// Runs are started on the interface thread and waited for on a thread of
// their own each, so the window never waits for a script; what a run
// reports is logged from that thread. The hook owns its runs: destroying it
// waits for (and, past the time-out, kills) the runs still going.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptHook {
public:
    // A script that has not ended by then is killed.
    static constexpr int kTimeoutMs = 10000;
    // Runs going at one time; a further one is dropped (and logged), so a
    // flood of calls cannot start scripts without end.
    static constexpr size_t kMaxRuns = 8;

    // What a run ended with: the script's standard output without its
    // trailing line feed, or why it did not run or did not end.
    struct Result {
        bool ran = false;
        std::string output;
        std::string error;
    };
    using Done = std::function<void(const Result&)>;

    // Scripts are looked for in folder.
    explicit ScriptHook(std::string folder, int timeoutMs = kTimeoutMs);
    ~ScriptHook();
    ScriptHook(const ScriptHook&) = delete;
    ScriptHook& operator=(const ScriptHook&) = delete;

    // The folder the program's user scripts live in: the program's folder
    // of the user's configuration (XDG_CONFIG_HOME, else ~/.config).
    static std::string UserFolder();

    // Runs the handler of the named script with the arguments; done, when
    // given, gets the result on the run's thread. False, with nothing run,
    // when kMaxRuns runs are still going.
    bool Run(const std::string& script, const std::string& handler, const std::vector<std::string>& arguments,
             Done done = nullptr);
    // Waits until every run started so far has ended.
    void Wait();

    // One run in the calling thread; for the runs' threads and for tests.
    Result RunNow(const std::string& script, const std::string& handler, const std::vector<std::string>& arguments);

private:
    std::string folder_;
    int timeoutMs_;
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    // Joins the runs that have ended; mutex_ held.
    void Reap();

    std::mutex mutex_;
    std::vector<Running> runs_;
};
