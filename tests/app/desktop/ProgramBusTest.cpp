// The whole program as other programs on the desktop reach it: in a
// network namespace of the test's own, with a virtual X server, a session
// bus of its own and temporary XDG folders where the program's desktop
// file is the handler of "tel:" and "h323:" links. The first start's own
// link, a link opened with xdg-open, a MakeCall sent with gdbus and a
// second start with a link each give the running program exactly one dial,
// and the second start ends with status 0; texts with a line break are
// refused.

#include "tests/support/NetNamespace.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kMinuteMs = 60000;
const std::string kBusName = "org.tyxora.Phone";

// A program started without a shell, in this process's environment, with
// its output on outFd (or this process's), ended by the test.
class Started {
public:
    Started(const std::vector<std::string>& argv, int outFd) {
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (outFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);
        }
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Started() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    bool Alive() {
        int status = 0;
        return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    pid_t pid_ = -1;
};

std::string FileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// What a program started by the test writes to fd until its first line
// feed.
std::string FirstLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    close(fd);
    return line;
}

// How often needle stands in text.
int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

class ProgramBusTest : public testing::Test {
protected:
    // The station's network, the X server, the session bus and the XDG
    // folders with the desktop file; the environment of this process (the
    // namespace's child) is what every program started here gets.
    bool Prepare() {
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
        std::ofstream(dir.File("asound.conf")) << "pcm.null { type null }\n";

        int ready[2];
        if (pipe(ready) != 0)
            return false;
        xvfb = std::make_unique<Started>(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(ready[1]),
                                                                  "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                                         -1);
        close(ready[1]);
        const std::string display = FirstLine(ready[0]);
        if (display.empty()) {
            ADD_FAILURE() << "Xvfb did not start";
            return false;
        }
        // A session bus that starts no services of the machine's (no
        // keyring daemon comes up when the program asks for its secrets).
        std::ofstream(dir.File("bus.conf"))
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << dir.File("bus")
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        if (pipe(ready) != 0)
            return false;
        bus = std::make_unique<Started>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + dir.File("bus.conf"), "--nofork",
                                     "--nopidfile", "--print-address=" + std::to_string(ready[1])},
            -1);
        close(ready[1]);
        const std::string address = FirstLine(ready[0]);
        if (address.empty()) {
            ADD_FAILURE() << "dbus-daemon did not start";
            return false;
        }

        for (const char* folder : {"config", "data", "data/applications", "system", "runtime"})
            mkdir(dir.File(folder).c_str(), 0700);
        std::ofstream(dir.File("data/applications/org.tyxora.Phone.desktop"))
            << FileText(TYXORA_DESKTOP_FILE);
        // Only these folders: no desktop environment of the machine's
        // chooses the handler.
        for (const char* name : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "BROWSER", "WAYLAND_DISPLAY"})
            unsetenv(name);
        const std::string program = TYXORA_PROGRAM;
        const std::string path = program.substr(0, program.rfind('/')) + ":" + getenv("PATH");
        for (const std::pair<const char*, std::string>& v : std::vector<std::pair<const char*, std::string>>{
                 {"DISPLAY", ":" + display},
                 {"DBUS_SESSION_BUS_ADDRESS", address},
                 {"XDG_CONFIG_HOME", dir.File("config")},
                 {"XDG_DATA_HOME", dir.File("data")},
                 {"XDG_DATA_DIRS", dir.File("system")},
                 {"XDG_RUNTIME_DIR", dir.File("runtime")},
                 {"PATH", path},
                 {"QT_QPA_PLATFORM", "xcb"},
                 {"ALSA_CONFIG_PATH", dir.File("asound.conf")},
                 // Chromium refuses its sandbox to root; the test runs as root.
                 {"QTWEBENGINE_DISABLE_SANDBOX", "1"}})
            setenv(v.first, v.second.c_str(), 1);
        const ProgramResult chosen = RunProgram({"xdg-mime", "default", "org.tyxora.Phone.desktop",
                                                 "x-scheme-handler/tel", "x-scheme-handler/h323"});
        const ProgramResult handler = RunProgram({"xdg-mime", "query", "default", "x-scheme-handler/tel"});
        if (chosen.status != 0 || handler.out != "org.tyxora.Phone.desktop\n") {
            ADD_FAILURE() << "xdg-mime did not take the handler: " << handler.out;
            return false;
        }
        return true;
    }
    // The program as the desktop's link handler starts it when it does not
    // run yet, until it serves the bus.
    bool StartProgram(const std::string& url) {
        const int log = open(dir.File("program.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        program =
            std::make_unique<Started>(std::vector<std::string>{TYXORA_PROGRAM, "-console", "--open-url", url}, log);
        close(log);
        return WaitFor(
            [&] {
                const std::string text = Log();
                return text.find("DesktopBus - serving " + kBusName) != std::string::npos &&
                       text.find("finished awakeFromNib") != std::string::npos;
            },
            kMinuteMs);
    }
    std::string Log() { return FileText(dir.File("program.log")); }
    // The dials the program has made: PhoneDial's own trace line, once per
    // call of it.
    int Dials() {
        const std::string text = Log();
        return Count(text, "PhoneDial - not handled yet") + Count(text, "PhoneDial name=");
    }
    ProgramResult MakeCall(const std::string& argument) {
        return RunProgram({"gdbus", "call", "--session", "--dest", kBusName, "--object-path", "/org/tyxora/Phone",
                           "--method", "org.tyxora.Phone.MakeCall", argument});
    }

    TempDir dir;
    std::unique_ptr<Started> xvfb;
    std::unique_ptr<Started> bus;
    std::unique_ptr<Started> program;
};

}  // namespace

TEST_F(ProgramBusTest, ALinkACommandAndASecondStartEachDialOnceAndLineBreaksAreRefused) {
    if (!RunInNewNetNamespace())
        return;
    ASSERT_TRUE(Prepare());
    // The first start dials its own link once its window is up.
    ASSERT_TRUE(StartProgram("tel:199")) << "the program did not come up; it wrote:\n" << Log();
    ASSERT_TRUE(WaitFor([&] { return Dials() == 1; }, kMinuteMs)) << Log();
    EXPECT_EQ(Count(Log(), "url = tel:199"), 1);

    // The desktop's link handler starts the program a second time, with the
    // link; that start hands it over and ends, and xdg-open with it.
    const ProgramResult opened = RunProgram({"xdg-open", "tel:200"});
    EXPECT_EQ(opened.status, 0) << opened.out;
    EXPECT_NE(opened.out.find("the link went to the running program"), std::string::npos) << opened.out;
    // The running program answers once it has acted on the link.
    EXPECT_EQ(Dials(), 2) << Log();
    EXPECT_EQ(Count(Log(), "url = tel:200"), 1);

    const ProgramResult sent = MakeCall("201");
    EXPECT_EQ(sent.status, 0) << sent.out;
    EXPECT_EQ(Dials(), 3) << Log();
    EXPECT_EQ(Count(Log(), "MakeCall: argument=201"), 1);

    const ProgramResult second = RunProgram({TYXORA_PROGRAM, "--open-url", "h323:202"});
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(Dials(), 4) << Log();
    EXPECT_EQ(Count(Log(), "url = h323:202"), 1);

    // Line breaks, sent raw over the bus or escaped in a link, dial nothing
    // and are answered with an error.
    const ProgramResult raw = MakeCall("'2\r\n03'");
    EXPECT_NE(raw.status, 0) << raw.out;
    EXPECT_EQ(Count(Log(), "command refused: the argument holds a carriage return"), 1) << Log();
    const ProgramResult escaped = RunProgram({"xdg-open", "tel:2%0D%0A04"});
    EXPECT_NE(escaped.status, 0) << escaped.out;
    EXPECT_EQ(Count(Log(), "link refused: the decoded link holds a carriage return"), 1) << Log();
    EXPECT_EQ(Dials(), 4) << Log();
    EXPECT_TRUE(program->Alive());
}
