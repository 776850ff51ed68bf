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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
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
    bool Prepare() {
        if (!desktop.Start(DesktopSession::Options{"1280x800x24", false}))
            return false;
        display = desktop.Display();
        return true;
    }
    // The program with its standard output on out, in the folder workdir
    // when one is given.
    void Start(int out, const std::vector<std::string>& options = {}, const std::string& workdir = "") {
        std::vector<std::string> argv{TYXORA_PROGRAM, "-console"};
        if (!workdir.empty())
            argv.insert(argv.begin(), {"env", "-C", workdir});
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
    void StartLogged(const std::vector<std::string>& options = {}, const std::string& workdir = "") {
        const int log = open(dir.File("program.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Start(log, options, workdir);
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
    // A screenshot once the login's park keys are drawn as well (they come
    // with the user's speed dials, after the welcome) and laid out two to a
    // row: the places of the first two keys are no longer one colour.
    bool ScreenshotWithParkKeys(const std::string& shot) {
        return WaitFor(
            [&] {
                return desktop.Screenshot(shot) &&
                       DesktopSession::Measure(shot, "850x60+0+22", "standard_deviation") > 0.1 &&
                       DesktopSession::Measure(shot, "100x50+6+90", "standard_deviation") > 0.1 &&
                       DesktopSession::Measure(shot, "100x50+118+90", "standard_deviation") > 0.1;
            },
            kMinuteMs);
    }
    // The menu bar and toolbar are light, the idle page is a blank white
    // page, the favourites pane beside it the window's background below
    // the first rows of keys.
    void ExpectIdlePage(const std::string& shot) {
        using D = DesktopSession;
        EXPECT_GT(D::Measure(shot, "400x16+0+0", "mean"), 0.8);
        EXPECT_LT(D::Measure(shot, "300x200+400+300", "standard_deviation"), 0.01);
        EXPECT_GT(D::Measure(shot, "300x200+400+300", "mean"), 0.95);
        EXPECT_LT(D::Measure(shot, "60x300+10+260", "standard_deviation"), 0.01);
        EXPECT_LT(D::Measure(shot, "60x300+10+260", "mean"), 0.95);
    }

    TempDir dir;
    DesktopSession desktop{dir};
    std::string display;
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


// The logged-in user's two entries (below cn=Users and at the top of the
// tree) changed by an LDIF modify's lines.
void ChangeUser(PbxDirectory& directory, const std::string& changes) {
    for (const std::string& dn :
         {"GUID=" + std::string(PbxData::kUser) + ",cn=Users", "GUID=" + std::string(PbxData::kUser)}) {
        const ProgramResult changed = directory.Server().Modify("dn: " + dn + "\nchangetype: modify\n" + changes);
        ASSERT_EQ(changed.status, 0) << changed.out;
    }
}

// The user's home page is the idle page: a blank one here, where no web
// server answers.
void BlankHomePage(PbxDirectory& directory) { ChangeUser(directory, "replace: homePage\nhomePage: about:blank\n"); }

// The directory's bind-name map, as the program's -ldapbinds reads it.
void WriteBindNames(const std::string& path) {
    std::string binds;
    for (const auto& [name, entry] : PbxDirectory::BindNames())
        binds += name + " " + entry + "\n";
    std::ofstream(path) << binds;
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
    BlankHomePage(directory);
    TriggerThread gkThread;
    LoginGatekeeper* gatekeeper = nullptr;
    unsigned short rasPort = 0;
    gkThread.Run([&] {
        gatekeeper = new LoginGatekeeper();
        rasPort = gatekeeper->LocalPort();
    });
    WriteBindNames(dir.File("binds"));
    WriteSecret(dir.File("user-password"), PbxData::kUserPassword);
    WriteSecret(dir.File("guest-password"), std::string(PbxData::kGuestPassword) + "\n");

    StartLogged({"-gk", "127.0.0.1:" + std::to_string(rasPort), "-user", "201", "-password",
                 "file:" + dir.File("user-password"), "-guestpassword", "file:" + dir.File("guest-password"),
                 "-ldapport", std::to_string(directory.Port()), "-ldapbinds", dir.File("binds")});
    ASSERT_TRUE(WindowShown()) << "no window; the program wrote:\n" << Log();
    const bool welcomed = WaitFor(
        [&] { return Log().find("User: Alice Example Extension: 201") != std::string::npos; }, kMinuteMs);
    const std::string shot = std::string(TYXORA_ARTIFACTS) + "/logged-in.png";
    const bool drawn = ScreenshotWithParkKeys(shot);
    std::vector<std::wstring> aliases;
    gkThread.Run([&] {
        aliases = gatekeeper->Aliases();
        delete gatekeeper;
        Registration::Flush();
    });
    const std::string text = Log();
    ASSERT_TRUE(welcomed) << "not logged in; the program wrote:\n" << text;
    ASSERT_TRUE(drawn) << "the toolbar or the park keys were not drawn";
    ExpectIdlePage(shot);

    EXPECT_NE(text.find("SetLoginState new=LgLoggedIn"), std::string::npos) << text;
    ASSERT_EQ(aliases.size(), 1u);
    EXPECT_EQ(aliases[0].rfind(L"201@ZentraPhone ", 0), 0u) << "the registration names the user";
    EXPECT_NE(text.find("Welcome to\nMain\nSupplied by Dealer"), std::string::npos) << text;
    EXPECT_EQ(text.find(PbxData::kUserPassword), std::string::npos) << "the user's password was logged";
    EXPECT_EQ(text.find(PbxData::kGuestPassword), std::string::npos) << "the guest password was logged";
}

namespace {

// xdotool on the test's display; true when it succeeded.
bool Xdo(const std::string& display, const std::vector<std::string>& args) {
    std::vector<std::string> command{"env", "DISPLAY=" + display, "xdotool"};
    command.insert(command.end(), args.begin(), args.end());
    return RunProgram(command).status == 0;
}

}  // namespace

// Started without a user, the program is logged in from its login panel
// (Ctrl+L, the extension, the code, Return): the registration reaches the
// gatekeeper under the user, and the code is in neither the program's
// output, its trace file, its settings file nor the arguments its
// chat-status script was run with.
TEST_F(ProgramWindowTest, ALoginFromThePanelReachesTheRegistrarAndTheCodeStaysInTheLogin) {
    if (!RunInNewNetNamespace())
        return;
    ASSERT_TRUE(Prepare());
    H323Init("Zentravox Tyxora", "2.1", 0);
    PbxDirectory directory;
    ASSERT_TRUE(directory.Running()) << directory.Failure();
    BlankHomePage(directory);
    TriggerThread gkThread;
    LoginGatekeeper* gatekeeper = nullptr;
    unsigned short rasPort = 0;
    gkThread.Run([&] {
        gatekeeper = new LoginGatekeeper();
        rasPort = gatekeeper->LocalPort();
    });
    WriteBindNames(dir.File("binds"));
    WriteSecret(dir.File("guest-password"), std::string(PbxData::kGuestPassword) + "\n");
    // The chat-status script is on, and records the arguments it is run with.
    const std::string folder = dir.File("config") + "/tyxora";
    ASSERT_EQ(RunProgram({"mkdir", "-p", folder}).status, 0);
    std::ofstream(folder + "/tyxora.ini") << "[General]\nChangeiChatStatus=1\n";
    const std::string hooks = dir.File("hooks.txt");
    for (const char* script : {"OnThePhone", "newCall"}) {
        const std::string path = folder + "/" + script;
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >> " << hooks << "\n";
        ASSERT_EQ(RunProgram({"chmod", "700", path}).status, 0);
    }

    StartLogged({"-trace", "-gk", "127.0.0.1:" + std::to_string(rasPort), "-guestpassword",
                 "file:" + dir.File("guest-password"), "-ldapport", std::to_string(directory.Port()), "-ldapbinds",
                 dir.File("binds")},
                dir.Path());
    ASSERT_TRUE(WindowShown()) << "no window; the program wrote:\n" << Log();
    // Once the toolbars are built, the login item's shortcut opens the
    // panel; the extension field is clicked, the code field follows it.
    ASSERT_TRUE(WaitFor([&] { return Log().find("finished awakeFromNib") != std::string::npos; }, kMinuteMs));
    ASSERT_TRUE(Xdo(display, {"search", "--onlyvisible", "--name", "^Tyxora$", "windowfocus", "--sync", "key", "ctrl+l"}));
    ASSERT_TRUE(WaitFor([&] { return Xdo(display, {"search", "--onlyvisible", "--name", "^Login$"}); }, kMinuteMs))
        << "no login panel; the program wrote:\n" << Log();
    ASSERT_TRUE(Xdo(display, {"search", "--onlyvisible", "--name", "^Login$", "windowfocus", "--sync", "mousemove",
                              "--window", "%1", "200", "21", "click", "1", "key", "ctrl+a", "BackSpace", "type", "201"}));
    ASSERT_TRUE(Xdo(display, {"key", "Tab", "type", PbxData::kUserPassword}));
    ASSERT_TRUE(Xdo(display, {"key", "Return"}));

    const bool welcomed = WaitFor(
        [&] { return Log().find("User: Alice Example Extension: 201") != std::string::npos; }, kMinuteMs);
    // The status script runs once the user's record is read.
    const bool hooked = WaitFor([&] { return FileText(hooks).find("setavailable") != std::string::npos; }, kMinuteMs);
    std::vector<std::wstring> aliases;
    gkThread.Run([&] {
        aliases = gatekeeper->Aliases();
        delete gatekeeper;
        Registration::Flush();
    });
    program->Stop();
    const std::string text = Log();
    ASSERT_TRUE(welcomed) << "not logged in; the program wrote:\n" << text;
    EXPECT_TRUE(hooked) << FileText(hooks);
    EXPECT_TRUE(std::any_of(aliases.begin(), aliases.end(),
                            [](const std::wstring& alias) { return alias.rfind(L"201@ZentraPhone ", 0) == 0; }))
        << "the registration names the user";
    const std::string trace = FileText(dir.File("PhoneApp.log"));
    EXPECT_NE(trace.find("PhoneLogin user=201 password=*****"), std::string::npos) << trace;
    for (const auto& [what, content] : std::vector<std::pair<std::string, std::string>>{
             {"standard output", text},
             {"trace file", trace},
             {"settings file", FileText(folder + "/tyxora.ini")},
             {"script arguments", FileText(hooks)}})
        EXPECT_EQ(content.find(PbxData::kUserPassword), std::string::npos) << "the code is in the " << what;
}

namespace {

// The directory of the favourites test: Smith John among the company's
// users, and a speed dial for extension 202 below the logged-in user.
const char* const kFavouritesSchema = R"(objectclass ( 1.3.6.1.4.1.32473.1.12.1 NAME 'searchable' SUP top AUXILIARY
  MAY ( givenName $ sn ) )
objectclass ( 1.3.6.1.4.1.32473.1.12.2 NAME 'SpeedDial' SUP pbxEntry STRUCTURAL )
)";

std::string FavouritesLdif() {
    const std::string users = std::string("cn=Users,GUID=") + PbxData::kCompany;
    const std::string smith = "11111111-0000-4000-8000-0000000000a1";
    return "dn: " + users + "\nobjectClass: pbxContainer\ncn: Users\n\n" + "dn: GUID=" + smith + "," + users +
           "\nobjectClass: User\nobjectClass: searchable\nGUID: " + smith +
           "\ncn: Smith John\nsn: Smith\ntelephoneNumber: 4711\n\n" + "dn: cn=sd1,GUID=" + PbxData::kUser +
           ",cn=Users\nobjectClass: SpeedDial\ncn: sd1\ndescription: Bea\ntelephoneNumber: 202\n"
           "GUID: 20000000-0000-4000-8000-000000000001\n\n";
}

// The PBX's busy-lamp feed port, as a feeder of the test's own: it takes the
// program's connection and sends the lines it is given.
class Feeder {
public:
    Feeder() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(4004);
        address.sin_addr.s_addr = htonl(kLoopback);
        listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     listen(listener_, 1) == 0;
    }
    ~Feeder() {
        if (client_ >= 0)
            close(client_);
        close(listener_);
    }
    bool Listening() const { return listening_; }
    // Waits up to a minute for the program's connection.
    bool Accept() {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, kMinuteMs) != 1)
            return false;
        client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return client_ >= 0;
    }
    bool Send(const std::string& lines) {
        return client_ >= 0 && write(client_, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
    }

private:
    int listener_ = -1;
    int client_ = -1;
    bool listening_ = false;
};

// The difference of two colour channels' means over the area: red against
// green tells a busy lamp from a ready one, blue against red a selected row.
double Channels(const std::string& png, const std::string& crop, const char* difference) {
    ProgramResult r = RunProgram(
        {"convert", png, "-crop", crop, "+repage", "-format", std::string("%[fx:") + difference + "]", "info:"});
    return r.status == 0 && !r.out.empty() ? std::atof(r.out.c_str()) : -2.0;
}

double Redness(const std::string& png, const std::string& crop) { return Channels(png, crop, "mean.r-mean.g"); }

}  // namespace

// Logged in to the test PBX with the busy-lamp feed on TCP: a line of the
// feed turns the speed dial Bea (extension 202) from ready to busy
// (lamp-ready.png, lamp-busy.png); "smi" typed on the directory page lists
// Smith John, and Return dials his number.
TEST_F(ProgramWindowTest, AFeedLineFlipsALampAndTheDirectoryDialsWhatSmiFinds) {
    if (!RunInNewNetNamespace())
        return;
    ASSERT_TRUE(Prepare());
    ASSERT_EQ(RunProgram({"ip", "link", "set", "lo", "up"}).status, 0);
    H323Init("Zentravox Tyxora", "2.1", 0);
    PbxDirectory directory(FavouritesLdif(), kFavouritesSchema);
    ASSERT_TRUE(directory.Running()) << directory.Failure();
    BlankHomePage(directory);
    Feeder feeder;
    ASSERT_TRUE(feeder.Listening());
    TriggerThread gkThread;
    LoginGatekeeper* gatekeeper = nullptr;
    unsigned short rasPort = 0;
    gkThread.Run([&] {
        gatekeeper = new LoginGatekeeper();
        rasPort = gatekeeper->LocalPort();
    });
    WriteBindNames(dir.File("binds"));
    WriteSecret(dir.File("user-password"), PbxData::kUserPassword);
    WriteSecret(dir.File("guest-password"), std::string(PbxData::kGuestPassword) + "\n");
    StartLogged({"-gk", "127.0.0.1:" + std::to_string(rasPort), "-user", "201", "-password",
                 "file:" + dir.File("user-password"), "-guestpassword", "file:" + dir.File("guest-password"),
                 "-ldapport", std::to_string(directory.Port()), "-ldapbinds", dir.File("binds"), "-blf"});
    auto stop = [&] {
        program.reset();
        gkThread.Run([&] {
            delete gatekeeper;
            Registration::Flush();
        });
    };
    ASSERT_TRUE(WindowShown()) << "no window; the program wrote:\n" << Log();
    const bool loggedIn =
        WaitFor([&] { return Log().find("SetLoginState new=LgLoggedIn") != std::string::npos; }, kMinuteMs);
    const bool connected = loggedIn && feeder.Accept();
    if (!connected)
        stop();
    ASSERT_TRUE(loggedIn) << Log();
    ASSERT_TRUE(connected) << "the feed did not connect:\n" << Log();

    // The four default park keys come first, in two columns: Bea is the
    // fifth button, at the start of the third row.
    const std::string pane = "230x200+0+83";
    const std::string ready = std::string(TYXORA_ARTIFACTS) + "/lamp-ready.png";
    EXPECT_TRUE(Screenshot(ready));
    const double before = Redness(ready, pane);
    EXPECT_TRUE(feeder.Send("am,!Main/Dealer\nbz,202,Bea,202,1\n"));
    const std::string busy = std::string(TYXORA_ARTIFACTS) + "/lamp-busy.png";
    const bool flipped = WaitFor(
        [&] {
            RunProgram({"env", "DISPLAY=" + display, "import", "-window", "root", busy});
            return Redness(busy, pane) > before + 0.005;
        },
        kMinuteMs);
    EXPECT_TRUE(flipped) << "before " << before << " after " << Redness(busy, pane) << "\n" << Log();

    // The directory tab, "smi", the list, Return.
    auto xdotool = [&](const std::vector<std::string>& args) {
        std::vector<std::string> command{"env", "DISPLAY=" + display, "xdotool"};
        command.insert(command.end(), args.begin(), args.end());
        return RunProgram(command).status == 0;
    };
    EXPECT_TRUE(xdotool({"mousemove", "372", "97", "click", "1"}));
    EXPECT_TRUE(WaitFor([&] { return Log().find("PageSelect old=1 new=6") != std::string::npos; }, kMinuteMs))
        << Log();
    EXPECT_TRUE(xdotool({"type", "--delay", "50", "smi"}));
    // The search for "smi" is done and its first row selected (drawn in the
    // selection's blue).
    const std::string list = std::string(TYXORA_ARTIFACTS) + "/directory-smi.png";
    const bool listed = WaitFor(
        [&] {
            if (Log().find("DirFetch for smi ") == std::string::npos)
                return false;
            RunProgram({"env", "DISPLAY=" + display, "import", "-window", "root", list});
            return Channels(list, "600x20+290+170", "mean.b-mean.r") > 0.2;
        },
        kMinuteMs);
    EXPECT_TRUE(listed) << Log();
    EXPECT_TRUE(xdotool({"key", "Return"}));
    const bool dialled =
        WaitFor([&] { return Log().find("PhoneDial name= number=4711 ") != std::string::npos; }, kMinuteMs);
    stop();
    EXPECT_TRUE(dialled) << Log();
}

namespace {

// The PBX's contacts: the company's folder of them, the class and the
// contact attributes that neither the PBX's schema here nor core.schema
// give.
const char* const kContactsSchema = R"(attributetype ( 1.3.6.1.4.1.32473.1.16.1 NAME 'ambiguousTelephoneNumber'
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.16.2 NAME 'theirAccount' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.16.3 NAME 'ourAccount' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.16.4 NAME 'URL' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.16.5 NAME 'directRouteTo' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.16.6 NAME 'autoURL' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.16.7 NAME 'dirAutoURL' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
objectclass ( 1.3.6.1.4.1.32473.1.16.8 NAME 'Contact' SUP top STRUCTURAL
  MAY ( GUID $ cn $ sn $ givenName $ description $ telephoneNumber $ mobileTelephoneNumber $
        homeTelephoneNumber $ facsimileTelephoneNumber $ spare1TelephoneNumber $ spare2TelephoneNumber $
        ambiguousTelephoneNumber $ theirAccount $ ourAccount $ URL $ title $ o $ ou $ street $ l $ st $
        postalCode $ c $ directRouteTo $ autoURL $ dirAutoURL ) )
)";

const std::string kContacts = std::string("cn=Contacts,GUID=") + PbxData::kCompany;

// The first window xdotool finds shown under the name (a pattern); "" for
// none.
std::string ShownWindow(const DesktopSession& desktop, const std::string& name) {
    const ProgramResult found = desktop.RunOnDisplay({"xdotool", "search", "--onlyvisible", "--name", name});
    return found.status == 0 ? found.out.substr(0, found.out.find('\n')) : "";
}

// The window that has the keyboard, as xdotool names it.
std::string FocusedWindow(const DesktopSession& desktop) {
    const ProgramResult focused = desktop.RunOnDisplay({"xdotool", "getwindowfocus"});
    return focused.status == 0 ? focused.out.substr(0, focused.out.find('\n')) : "";
}

}  // namespace

// Logged in as a user who may add, change and delete contacts: on the
// directory page, Add Contact's key opens the contact form with the
// keyboard in its name field, and the form's Return stores "Smith, J";
// found by its name, the form opens again on it and stores the new name
// "Smyth, J"; found again, the form's Delete key removes it. ldapsearch
// reads each step back; the form is kept as contact-form.png.
TEST_F(ProgramWindowTest, AContactIsAddedRenamedAndDeletedThroughTheDirectoryPagesForm) {
    if (!RunInNewNetNamespace())
        return;
    ASSERT_TRUE(Prepare());
    ASSERT_EQ(RunProgram({"ip", "link", "set", "lo", "up"}).status, 0);
    H323Init("Zentravox Tyxora", "2.1", 0);
    PbxDirectory directory("dn: " + kContacts + "\nobjectClass: pbxContainer\ncn: Contacts\n\n", kContactsSchema);
    ASSERT_TRUE(directory.Running()) << directory.Failure();
    ChangeUser(directory, "replace: homePage\nhomePage: about:blank\n-\nreplace: contactMode\ncontactMode: 0\n");
    TriggerThread gkThread;
    LoginGatekeeper* gatekeeper = nullptr;
    unsigned short rasPort = 0;
    gkThread.Run([&] {
        gatekeeper = new LoginGatekeeper();
        rasPort = gatekeeper->LocalPort();
    });
    WriteBindNames(dir.File("binds"));
    WriteSecret(dir.File("user-password"), PbxData::kUserPassword);
    WriteSecret(dir.File("guest-password"), std::string(PbxData::kGuestPassword) + "\n");
    StartLogged({"-gk", "127.0.0.1:" + std::to_string(rasPort), "-user", "201", "-password",
                 "file:" + dir.File("user-password"), "-guestpassword", "file:" + dir.File("guest-password"),
                 "-ldapport", std::to_string(directory.Port()), "-ldapbinds", dir.File("binds")});
    auto stop = [&] {
        program.reset();
        gkThread.Run([&] {
            delete gatekeeper;
            Registration::Flush();
        });
    };
    const bool loggedIn = WindowShown() && WaitFor(
        [&] { return Log().find("SetLoginState new=LgLoggedIn") != std::string::npos; }, kMinuteMs);
    if (!loggedIn)
        stop();
    ASSERT_TRUE(loggedIn) << Log();

    auto xdotool = [&](const std::vector<std::string>& args) {
        std::vector<std::string> command{"xdotool"};
        command.insert(command.end(), args.begin(), args.end());
        return desktop.RunOnDisplay(command).status == 0;
    };
    // The window as the user brings it to the front (its X window is made
    // anew once the web view draws, so each try finds it again), and the
    // directory tab.
    auto window = [&] { return ShownWindow(desktop, "^Tyxora$"); };
    const bool focused = WaitFor([&] { return xdotool({"windowfocus", "--sync", window()}); }, kMinuteMs);
    // A click that came before the window took input is not seen: the tab
    // is clicked until its page is shown.
    const bool shown = focused && WaitFor(
                                      [&] {
                                          return xdotool({"mousemove", "372", "97", "click", "1"}) &&
                                                 Log().find("PageSelect old=1 new=6") != std::string::npos;
                                      },
                                      kMinuteMs);
    if (!shown)
        stop();
    ASSERT_TRUE(focused) << "the window never had the keyboard";
    ASSERT_TRUE(shown) << Log();

    // The form is shown and has the keyboard; a form that did not come, or
    // came without it, would take no keys.
    std::string form;
    auto formHasTheKeyboard = [&] {
        return WaitFor(
            [&] {
                form = ShownWindow(desktop, "^Contact Details$");
                return !form.empty() && FocusedWindow(desktop) == form;
            },
            kMinuteMs);
    };
    // Once it has gone the window has the keyboard again.
    auto formGone = [&] {
        return WaitFor(
            [&] { return ShownWindow(desktop, "^Contact Details$").empty() && FocusedWindow(desktop) == window(); },
            kMinuteMs);
    };
    auto stored = [&](const std::vector<std::string>& dns) {
        return WaitFor([&] { return directory.Server().Dns(kContacts, "(objectClass=Contact)") == dns; },
                       kMinuteMs);
    };
    // Text typed into the search field, and the list of the search for the
    // whole text shown with its first row selected (none when it is empty).
    auto search = [&](const std::string& text, int rows) {
        const size_t from = Log().size();
        const std::string listed =
            "DirListDone rows=" + std::to_string(rows) + " selected=" + (rows > 0 ? "0" : "-1");
        return xdotool({"mousemove", "630", "129", "click", "1", "key", "ctrl+a", "BackSpace"}) &&
               xdotool({"type", "--delay", "30", text}) && WaitFor(
                   [&] {
                       const std::string log = Log();
                       const size_t fetched = log.find("DirFetch for " + text + " search_timer=", from);
                       return fetched != std::string::npos && log.find(listed, fetched) != std::string::npos;
                   },
                   kMinuteMs);
    };

    // Added: Alt+C, the name, a description, the number, Return.
    EXPECT_TRUE(xdotool({"key", "alt+c"}));
    const bool added = formHasTheKeyboard();
    if (added) {
        EXPECT_TRUE(desktop.Screenshot(std::string(TYXORA_ARTIFACTS) + "/contact-form.png"));
        EXPECT_TRUE(xdotool({"type", "--delay", "30", "Smith, J"}));
        EXPECT_TRUE(xdotool({"key", "Tab", "type", "--delay", "30", "Supplier"}));
        EXPECT_TRUE(xdotool({"key", "Tab", "type", "--delay", "30", "4711"}));
        EXPECT_TRUE(xdotool({"key", "Return"}));
    }
    EXPECT_TRUE(added && formGone()) << "the keyboard is with " << FocusedWindow(desktop) << ", the window is "
                                     << window() << "\n" << Log();
    // ldapsearch writes the escaped comma in hexadecimal.
    EXPECT_TRUE(stored({"cn=Smith\\2C J," + kContacts})) << Log();
    const std::string smith = "cn=Smith\\, J," + kContacts;
    EXPECT_EQ(directory.Server().Values(smith, "cn"), std::vector<std::string>{"Smith, J"});
    EXPECT_EQ(directory.Server().Values(smith, "description"), std::vector<std::string>{"Supplier"});
    EXPECT_EQ(directory.Server().Values(smith, "telephoneNumber"), std::vector<std::string>{"4711"});

    // Renamed: found by its name, Alt+T opens its form.
    EXPECT_TRUE(search("Smith,", 1)) << Log();
    EXPECT_TRUE(xdotool({"key", "alt+t"}));
    const bool opened = formHasTheKeyboard();
    if (opened) {
        EXPECT_TRUE(xdotool({"key", "ctrl+a", "BackSpace"}));
        EXPECT_TRUE(xdotool({"type", "--delay", "30", "Smyth, J"}));
        EXPECT_TRUE(xdotool({"key", "Return"}));
    }
    EXPECT_TRUE(opened && formGone()) << "the keyboard is with " << FocusedWindow(desktop) << "\n" << Log();
    EXPECT_TRUE(stored({"cn=Smyth\\2C J," + kContacts})) << Log();
    const std::string smyth = "cn=Smyth\\, J," + kContacts;
    // The save renames the entry and then replaces its name's value: the
    // old name goes after the entry has its new one.
    EXPECT_TRUE(WaitFor(
        [&] { return directory.Server().Values(smyth, "cn") == std::vector<std::string>{"Smyth, J"}; }, kMinuteMs))
        << "the old name stays beside the new";
    EXPECT_EQ(directory.Server().Values(smyth, "description"), std::vector<std::string>{"Supplier"});
    EXPECT_EQ(directory.Server().Values(smyth, "telephoneNumber"), std::vector<std::string>{"4711"});

    // Deleted: found again, Alt+T, Alt+D.
    EXPECT_TRUE(search("Smyth", 1)) << Log();
    EXPECT_TRUE(xdotool({"key", "alt+t"}));
    const bool reopened = formHasTheKeyboard();
    if (reopened) {
        EXPECT_TRUE(xdotool({"key", "alt+d"}));
    }
    EXPECT_TRUE(reopened && formGone()) << "the keyboard is with " << FocusedWindow(desktop) << "\n" << Log();
    EXPECT_TRUE(stored({})) << Log();
    EXPECT_TRUE(search("Smyth", 0)) << "the list no longer shows it\n" << Log();
    stop();
}
