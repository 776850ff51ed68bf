// The whole program as other programs on the desktop reach it: in a
// network namespace of the test's own, with a virtual X server, a session
// bus of its own and temporary XDG folders where the program's desktop
// file is the handler of "tel:" and "h323:" links. The first start's own
// link, a link opened with xdg-open, a MakeCall sent with gdbus and a
// second start with a link each give the running program exactly one dial,
// and the second start ends with status 0; texts with a line break are
// refused.

#include "tests/support/DesktopSession.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kMinuteMs = 60000;
const std::string kBusName = "org.tyxora.Phone";

std::string FileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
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
        if (!desktop.Start(DesktopSession::Options{"1024x768x24", true}))
            return false;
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
        for (const std::string& entry : desktop.Environment()) {
            const size_t equals = entry.find('=');
            setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
        }
        for (const std::pair<const char*, std::string>& v : std::vector<std::pair<const char*, std::string>>{
                 {"XDG_DATA_HOME", dir.File("data")},
                 {"XDG_DATA_DIRS", dir.File("system")},
                 {"XDG_RUNTIME_DIR", dir.File("runtime")},
                 {"PATH", path}})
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
        program = std::make_unique<SpawnedProgram>(
            std::vector<std::string>{TYXORA_PROGRAM, "-console", "--open-url", url}, std::vector<std::string>{}, log);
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
    DesktopSession desktop{dir};
    std::unique_ptr<SpawnedProgram> program;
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
