// The user's scripts: where they are looked for, their arguments as
// separate entries that no shell reads, their output as the result, the
// time-out, and scripts that are missing or fail.

#include "app/desktop/ScriptHook.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The temporary folder serves as the hook's script folder, and each test gets a new one, so
// scripts and their output files do not carry over.
class ScriptHookTest : public testing::Test {
protected:
    void Script(const std::string& name, const std::string& body) {
        const std::string path = dir.File(name);
        // The stream is a temporary and closes at the end of this statement. The script has to be
        // closed before it runs, since Linux refuses to execute a file that is open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0700);
    }
    // A file that cannot be opened reads as an empty text, so a script that never wrote shows up
    // as a mismatch.
    std::string Read(const std::string& name) {
        std::ifstream file(dir.File(name));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    TempDir dir;
};

}  // namespace

TEST_F(ScriptHookTest, EachArgumentIsOneEntryThatNoShellReads) {
    Script("newCall", "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$(dirname \"$0\")/args\"; done\n");
    ScriptHook hook(dir.Path());
    // The command word arrives as the first argument and the list follows. The empty string at the
    // end still counts as an entry and prints "[]".
    const auto result = hook.RunNow("newCall", "newcall", {"Smith; touch pwned", "$(id) `id` 200 *", ""});
    EXPECT_TRUE(result.ran) << result.error;
    EXPECT_EQ(Read("args"), "[newcall]\n[Smith; touch pwned]\n[$(id) `id` 200 *]\n[]\n");
    struct stat info {};
    EXPECT_NE(stat(dir.File("pwned").c_str(), &info), 0);
}

TEST_F(ScriptHookTest, TheOutputIsTheResult) {
    Script("OnThePhone", "echo -- \"-1\"\n");
    ScriptHook hook(dir.Path());
    ScriptHook::Result seen;
    hook.Run("OnThePhone", "setavailable", {"Available"}, [&](const ScriptHook::Result& result) { seen = result; });
    // The run goes on by itself and its callback fills the result, so nothing may be read before
    // the wait is over.
    hook.Wait();
    EXPECT_TRUE(seen.ran) << seen.error;
    // The script's line ends with a newline, which the result no longer has.
    EXPECT_EQ(seen.output, "-- -1");
}

TEST_F(ScriptHookTest, AScriptThatDoesNotEndIsKilledAtTheTimeOut) {
    // With exec the shell becomes the tail process, so killing the script leaves no child behind
    // that holds its output open.
    Script("newCall", "echo started\nexec tail -f /dev/null\n");
    ScriptHook hook(dir.Path(), 200);
    const auto result = hook.RunNow("newCall", "connected", {});
    EXPECT_FALSE(result.ran);
    EXPECT_NE(result.error.find("killed"), std::string::npos) << result.error;
}

TEST_F(ScriptHookTest, MissingFailingAndForeignScriptsReportWhy) {
    Script("failing", "exit 3\n");
    const std::string plain = dir.File("plain");
    std::ofstream(plain) << "#!/bin/sh\necho hi\n";
    chmod(plain.c_str(), 0600);
    ScriptHook hook(dir.Path());
    struct Case {
        const char* script;
        const char* why;
    } cases[] = {
        {"none", "No such file"},
        {"failing", "status 3"},
        {"plain", "Permission denied"},
        {"../failing", "no such script"},
        {"", "no such script"},
    };
    // "No such file" and "Permission denied" come from trying to start the script; a name with a
    // path in it, or an empty one, is turned down as "no such script".
    for (const Case& c : cases) {
        const auto result = hook.RunNow(c.script, "newnote", {});
        EXPECT_FALSE(result.ran) << c.script;
        EXPECT_NE(result.error.find(c.why), std::string::npos) << c.script << ": " << result.error;
    }
}

TEST(ScriptHookFolderTest, ScriptsLiveInTheProgramsConfigurationFolder) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied at once, because setting the variable may invalidate the pointer getenv gave. The
    // pointer itself still tells an unset variable from an empty one.
    const std::string restore = saved != nullptr ? saved : "";
    setenv("XDG_CONFIG_HOME", "/tmp/config-of-test", 1);
    EXPECT_EQ(ScriptHook::UserFolder(), "/tmp/config-of-test/tyxora");
    if (saved != nullptr)
        setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

TEST_F(ScriptHookTest, RunsBeyondTheCapAreDroppedUntilOneEnds) {
    // Each run waits until the test lets it go, so all of them are going.
    Script("newCall", "read line < \"$(dirname \"$0\")/gate\"\n");
    ASSERT_EQ(mkfifo(dir.File("gate").c_str(), 0600), 0);
    // Held open for reading and writing, the gate never blocks an opener;
    // each line written lets one run end.
    const int gate = open(dir.File("gate").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(gate, 0);
    ScriptHook hook(dir.Path());
    for (size_t i = 0; i < ScriptHook::kMaxRuns; ++i)
        EXPECT_TRUE(hook.Run("newCall", "newcall", {}));
    EXPECT_FALSE(hook.Run("newCall", "newcall", {})) << "one run more than the cap";
    // One newline for each run: a shell reads a pipe byte by byte up to the newline, so no run
    // takes another's line.
    const std::string lines(ScriptHook::kMaxRuns, '\n');
    ASSERT_EQ(write(gate, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    hook.Wait();
    EXPECT_TRUE(hook.Run("newCall", "newcall", {})) << "room again once the runs ended";
    // The extra run waits at the gate like the others and needs a line of its own before the wait
    // below can end.
    ASSERT_EQ(write(gate, "\n", 1), 1);
    hook.Wait();
    close(gate);
}
