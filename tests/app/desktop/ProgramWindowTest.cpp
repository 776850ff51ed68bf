// The whole program under a virtual X server, in a network namespace of the
// test's own, on a machine without a sound card: the main window opens on
// the idle page with the web toolbar, as a screenshot taken with import
// shows (kept beside the test program as window.png), and a closed standard
// output neither stops nor hangs the program. Given the directory's port,
// bind names and guest password on its command line, the program logs in to
// the project's gatekeeper side and the PBX's directory in slapd, both on
// 127.0.0.1 (the screenshot logged-in.png).

#include "h323/H323Init.h"
#include "h323/RasServer.h"
#include "h323/Registration.h"
#include "tests/app/phone/PbxDirectory.h"
#include "tests/support/DesktopSession.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kMinuteMs = 60000;

std::string FileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Xvfb and the program in this test's own network namespace, on a machine
// without a sound card.
class ProgramWindowTest : public testing::Test {
protected:
    bool Prepare() { return desktop.Start(DesktopSession::Options{"1280x800x24", false}); }
    // The program with its standard output on out.
    void Start(int out, const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv{TYXORA_PROGRAM, "-console"};
        argv.insert(argv.end(), options.begin(), options.end());
        program = std::make_unique<SpawnedProgram>(argv, desktop.Environment(), out);
    }
    bool WindowShown() {
        return WaitFor(
            [&] {
                return desktop.RunOnDisplay({"xdotool", "search", "--onlyvisible", "--name", "^Tyxora$"}).status == 0;
            },
            kMinuteMs);
    }
    std::string Log() { return FileText(dir.File("program.log")); }
    void StartLogged(const std::vector<std::string>& options = {}) {
        const int log = open(dir.File("program.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Start(log, options);
        close(log);
    }
    // A screenshot once the toolbar's labels and images are painted: the
    // toolbar row is no longer one colour.
    bool Screenshot(const std::string& shot) {
        return WaitFor(
            [&] {
                return desktop.Screenshot(shot) &&
                       DesktopSession::Measure(shot, "850x60+0+22", "standard_deviation") > 0.1;
            },
            kMinuteMs);
    }
    // The menu bar and toolbar are light, the idle page is a blank white
    // page, the favourites pane beside it the window's background.
    void ExpectIdlePage(const std::string& shot) {
        using D = DesktopSession;
        EXPECT_GT(D::Measure(shot, "400x16+0+0", "mean"), 0.8);
        EXPECT_LT(D::Measure(shot, "300x200+400+300", "standard_deviation"), 0.01);
        EXPECT_GT(D::Measure(shot, "300x200+400+300", "mean"), 0.95);
        EXPECT_LT(D::Measure(shot, "60x300+10+200", "standard_deviation"), 0.01);
        EXPECT_LT(D::Measure(shot, "60x300+10+200", "mean"), 0.95);
    }

    TempDir dir;
    DesktopSession desktop{dir};
    std::unique_ptr<SpawnedProgram> program;
};

}  // namespace

TEST_F(ProgramWindowTest, TheWindowOpensOnTheIdlePageWithItsToolbar) {
    if (!RunInNewNetNamespace())
        return;
    ASSERT_TRUE(Prepare());
    StartLogged();
    ASSERT_TRUE(WindowShown()) << "no window; the program wrote:\n" << Log();
    const std::string shot = std::string(TYXORA_ARTIFACTS) + "/window.png";
    ASSERT_TRUE(Screenshot(shot)) << "the toolbar was not drawn";
    ExpectIdlePage(shot);

    const std::string text = Log();
    EXPECT_NE(text.find("starting transfer server"), std::string::npos) << text;
    EXPECT_NE(text.find("finished awakeFromNib Language = "), std::string::npos) << text;
    EXPECT_NE(text.find("SpeakerDevice::SpeakerDevice - no output device present"), std::string::npos) << text;
    EXPECT_NE(text.find("SourceDevice::SourceDevice - no input device present"), std::string::npos) << text;
}

// `tyxora | head -c0`: every line the program prints meets a closed pipe.
// SIGPIPE must neither end the program nor keep it printing its notice into
// that same pipe for ever: its window opens and it runs on.
TEST_F(ProgramWindowTest, AClosedStandardOutputNeitherStopsNorHangsTheProgram) {
    if (!RunInNewNetNamespace())
        return;
    ASSERT_TRUE(Prepare());
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    Start(fds[1]);
    close(fds[1]);
    ASSERT_TRUE(WindowShown());
    EXPECT_TRUE(program->Alive());
}

namespace {

constexpr unsigned long kLoopback = 0x7F000001;

// The PBX's gatekeeper side as the station finds it: a call server ("!"
// before its name) that keeps the aliases it registered.
class LoginGatekeeper : public RasServer {
public:
    LoginGatekeeper() : RasServer(L"!Main/Dealer", kLoopback, 0, 1720) {}
    int AllowRegistration(Registration* registration, int& reason) override {
        std::lock_guard<std::mutex> lock(mutex);
        const wchar_t* alias = registration->GetAlias();
        aliases.emplace_back(alias != nullptr ? alias : L"");
        return RasServer::AllowRegistration(registration, reason);
    }
    std::vector<std::wstring> Aliases() {
        std::lock_guard<std::mutex> lock(mutex);
        return aliases;
    }

    std::mutex mutex;
    std::vector<std::wstring> aliases;
};

void WriteSecret(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (write(fd, text.data(), text.size()) < 0)
            ADD_FAILURE() << "cannot write " << path;
        close(fd);
    }
}

}  // namespace

// The user's and the guest's passwords come from files only the user may
// read; neither reaches the program's log.
TEST_F(ProgramWindowTest, TheWindowLogsInToTheTestPbxAndShowsTheIdlePage) {
    if (!RunInNewNetNamespace())
        return;
    ASSERT_TRUE(Prepare());
    H323Init("Zentravox Tyxora", "2.1", 0);
    PbxDirectory directory;
    ASSERT_TRUE(directory.Running()) << directory.Failure();
    // The user's home page is the idle page: a blank one here, where no web
    // server answers.
    for (const std::string& dn :
         {"GUID=" + std::string(PbxData::kUser) + ",cn=Users", "GUID=" + std::string(PbxData::kUser)}) {
        const ProgramResult changed =
            directory.Server().Modify("dn: " + dn + "\nchangetype: modify\nreplace: homePage\nhomePage: about:blank\n");
        ASSERT_EQ(changed.status, 0) << changed.out;
    }
    TriggerThread gkThread;
    LoginGatekeeper* gatekeeper = nullptr;
    unsigned short rasPort = 0;
    gkThread.Run([&] {
        gatekeeper = new LoginGatekeeper();
        rasPort = gatekeeper->LocalPort();
    });
    std::string binds;
    for (const auto& [name, entry] : PbxDirectory::BindNames())
        binds += name + " " + entry + "\n";
    std::ofstream(dir.File("binds")) << binds;
    WriteSecret(dir.File("user-password"), PbxData::kUserPassword);
    WriteSecret(dir.File("guest-password"), std::string(PbxData::kGuestPassword) + "\n");

    StartLogged({"-gk", "127.0.0.1:" + std::to_string(rasPort), "-user", "201", "-password",
                 "file:" + dir.File("user-password"), "-guestpassword", "file:" + dir.File("guest-password"),
                 "-ldapport", std::to_string(directory.Port()), "-ldapbinds", dir.File("binds")});
    ASSERT_TRUE(WindowShown()) << "no window; the program wrote:\n" << Log();
    const bool welcomed = WaitFor(
        [&] { return Log().find("User: Alice Example Extension: 201") != std::string::npos; }, kMinuteMs);
    const std::string shot = std::string(TYXORA_ARTIFACTS) + "/logged-in.png";
    const bool drawn = Screenshot(shot);
    std::vector<std::wstring> aliases;
    gkThread.Run([&] {
        aliases = gatekeeper->Aliases();
        delete gatekeeper;
        Registration::Flush();
    });
    const std::string text = Log();
    ASSERT_TRUE(welcomed) << "not logged in; the program wrote:\n" << text;
    ASSERT_TRUE(drawn) << "the toolbar was not drawn";
    ExpectIdlePage(shot);

    EXPECT_NE(text.find("SetLoginState new=LgLoggedIn"), std::string::npos) << text;
    ASSERT_EQ(aliases.size(), 1u);
    EXPECT_EQ(aliases[0].rfind(L"201@ZentraPhone ", 0), 0u) << "the registration names the user";
    EXPECT_NE(text.find("Welcome to\nMain\nSupplied by Dealer"), std::string::npos) << text;
    EXPECT_EQ(text.find(PbxData::kUserPassword), std::string::npos) << "the user's password was logged";
    EXPECT_EQ(text.find(PbxData::kGuestPassword), std::string::npos) << "the guest password was logged";
}
