// The demo of tools/demo/demo.sh, headless: under a virtual X server, in a
// network namespace of the test's own, the script starts the demo PBX
// (slapd with the demo company, the gatekeeper side, the busy-lamp feed),
// the answering station 202 and the program, which logs in as 201. The
// feed serves the demo users' lamps; dialled over the session bus, the
// program calls 202, which answers, and the lamps of both light; without a
// sound device the far end's tone goes to a file; the program's log holds
// no password; and once the script is told to stop, nothing it started
// listens any more and its folder is gone. The same call in SIP mode,
// through kamailio. A station as an outside contact rings the window,
// which answers from its call page and files a note from its note sheet.
// And the demo PBX alone: its busy lamps follow a call between two
// headless stations.

#include "media/WaveFile.h"
#include "tests/app/station/StationProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DesktopSession.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

namespace {

constexpr int kMinuteMs = 60000;

// A TCP connection to 127.0.0.1:port; -1 when nothing listens there.
int Connect(unsigned short port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// The feed's lines up to its first "en", read for at most a minute.
std::vector<std::string> OnePass(int fd) {
    std::string text;
    std::vector<std::string> lines;
    char block[1024];
    pollfd in{fd, POLLIN, 0};
    while (poll(&in, 1, kMinuteMs) > 0) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n <= 0)
            break;
        text.append(block, static_cast<size_t>(n));
        size_t end;
        while ((end = text.find('\n')) != std::string::npos) {
            lines.push_back(text.substr(0, end));
            text.erase(0, end + 1);
            if (lines.back() == "en")
                return lines;
        }
    }
    return lines;
}

// Reads passes of the feed until one holds every line of want; false when
// none came within a minute. last keeps the last pass read.
bool PassWith(int fd, const std::vector<std::string>& want, std::vector<std::string>* last) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMinuteMs);
    while (std::chrono::steady_clock::now() < until) {
        *last = OnePass(fd);
        if (last->empty() || last->back() != "en")
            return false;
        if (std::all_of(want.begin(), want.end(),
                        [&](const std::string& line) { return std::count(last->begin(), last->end(), line) == 1; }))
            return true;
    }
    return false;
}

std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// The folders in dir whose names begin with prefix.
std::vector<std::string> Folders(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                found.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return found;
}

std::string FileLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// The samples of a WAV file (16 kHz as the program plays).
std::vector<short> ReadSamples(const std::string& path) {
    WaveFile file;
    std::vector<short> samples;
    if (file.Open(path.c_str()) != 0)
        return samples;
    short block[4800];
    for (int n; (n = file.Read(block, 4800)) > 0;)
        samples.insert(samples.end(), block, block + n);
    return samples;
}

// The largest share, over the file's seconds (in half-second steps), of a
// second's power that lies at hz: near 1 for a steady tone of hz, near 0
// for silence or other tones (the ring-back's 400 and 450 Hz among them).
double ToneShare(const std::vector<short>& samples, double hz) {
    constexpr int kRate = 16000;
    const double w = 2 * M_PI * hz / kRate;
    double best = 0;
    for (size_t first = 0; first + kRate <= samples.size(); first += kRate / 2) {
        double s1 = 0, s2 = 0, energy = 0;
        for (size_t i = first; i < first + kRate; ++i) {
            const double x = samples[i];
            const double s0 = x + 2 * std::cos(w) * s1 - s2;
            s2 = s1;
            s1 = s0;
            energy += x * x;
        }
        const double atHz = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
        if (energy > 0)
            best = std::max(best, 2 * atHz / kRate / energy);
    }
    return best;
}

// The DN that name binds as, from the bind names in the demo's folder.
std::string BindDn(const std::string& folder, const std::string& name) {
    std::ifstream binds(folder + "/binds");
    for (std::string line; std::getline(binds, line);)
        if (line.rfind(name + " ", 0) == 0)
            return line.substr(name.size() + 1);
    return "";
}

class DemoTest : public testing::Test {
protected:
    // A demo a failed test left running gets the minute its stop may take,
    // so that it stops what it started.
    void TearDown() override {
        if (demo != nullptr && demo->Signal(SIGTERM))
            demo->Wait(kMinuteMs);
    }
    // The demo script under a virtual X server with a session bus, in the
    // network namespace of the test; what the program plays goes to
    // heard.wav, and options go to the program.
    void StartDemo(const std::vector<std::string>& options = {}) {
        ASSERT_TRUE(desktop.Start());
        std::vector<std::string> argv{"env"};
        for (const std::string& entry : desktop.Environment())
            argv.push_back(entry);
        for (const std::string& entry : {"TMPDIR=" + dir.Path(), std::string("TYXORA_BUILD=") + TYXORA_BUILD_DIR,
                                         "TYXORA_DEMO_LOGS=" + dir.File("logs"), "TYXORA_DEMO_HEARD=" + Heard()})
            argv.push_back(entry);
        argv.push_back(TYXORA_SOURCE_DIR "/tools/demo/demo.sh");
        argv.insert(argv.end(), options.begin(), options.end());
        demo = std::make_unique<ChildProcess>(argv);
        ASSERT_TRUE(demo->WaitForLine("demo: PBX on 127.0.0.1", kMinuteMs)) << demo->Output();
        ASSERT_TRUE(demo->WaitForLine("demo: station 202 (Bob Demo) on 127.0.0.3 answers calls", kMinuteMs))
            << demo->Output();
        ASSERT_TRUE(demo->WaitForLine("User: Alice Demo Extension: 201", kMinuteMs)) << demo->Output();
    }
    std::string Heard() const { return dir.File("heard.wav"); }
    // The program dials number, asked over the session bus.
    bool Dial(const std::string& number) {
        return WaitFor(
            [&] {
                return RunProgram({"env", "DBUS_SESSION_BUS_ADDRESS=" + desktop.BusAddress(), "gdbus", "call",
                                   "--session", "--dest", "org.tyxora.Phone", "--object-path", "/org/tyxora/Phone",
                                   "--method", "org.tyxora.Phone.MakeCall", number})
                           .status == 0;
            },
            kMinuteMs);
    }
    // Waits until what the demo wrote holds text, whenever it came.
    bool DemoWrote(const std::string& text) {
        return WaitFor(
            [&] {
                demo->Collect();
                return demo->Output().find(text) != std::string::npos;
            },
            kMinuteMs);
    }
    // Waits until the last seconds the program played into the demo's file
    // (raw samples while it runs) hold a second of the far end's 425 Hz;
    // the demo's output is read meanwhile, since a full pipe would stop the
    // program at its next log line.
    bool FarToneHeard(const std::string& folder) {
        constexpr std::streamoff kTail = 3 * 16000 * 2;
        return WaitFor(
            [&] {
                demo->Collect();
                std::ifstream raw(folder + "/heard.raw", std::ios::binary | std::ios::ate);
                const std::streamoff size = raw.tellg();
                if (!raw || size < kTail)
                    return false;
                std::vector<short> tail(kTail / 2);
                raw.seekg(size - kTail);
                raw.read(reinterpret_cast<char*>(tail.data()), kTail);
                return raw && ToneShare(tail, 425) > 0.5;
            },
            kMinuteMs);
    }
    // The demo's folder, while it runs.
    std::string DemoFolder() {
        const std::vector<std::string> folders = Folders(dir.Path(), "tyxora-demo.");
        return folders.size() == 1 ? folders[0] : "";
    }

    TempDir dir;
    DesktopSession desktop{dir};
    std::unique_ptr<ChildProcess> demo;
};

}  // namespace

TEST_F(DemoTest, TheDemoLogsInAsTheDemoUserBesideItsPbxAndStopsEverythingOnExit) {
    if (!RunInNewNetNamespace())
        return;
    StartDemo();
    if (HasFatalFailure())
        return;
    ChildProcess& demo = *this->demo;
    const std::string shot = std::string(TYXORA_ARTIFACTS) + "/demo.png";
    EXPECT_TRUE(desktop.Screenshot(shot));

    // The lamps of the three demo users, idle.
    const int feed = Connect(4004);
    ASSERT_GE(feed, 0) << "no busy-lamp feed";
    const std::vector<std::string> pass = OnePass(feed);
    close(feed);
    EXPECT_EQ(pass, (std::vector<std::string>{"am,!Demo/Tyxora", "bz,a2010000-0000-4000-8000-000000000201,Alice Demo,201,0",
                                              "bz,a2020000-0000-4000-8000-000000000202,Bob Demo,202,0",
                                              "bz,a2030000-0000-4000-8000-000000000203,Carol Demo,203,0", "bz", "en"}));

    // 201 dials 202 over the session bus; 202 answers; both lamps light,
    // on the feed and in the window, which has taken the feed's lamps.
    const std::string lamp201 = "PostUpdateBlf because of CHANGE of bz a2010000-0000-4000-8000-000000000201 ";
    const std::string lamp202 = "PostUpdateBlf because of CHANGE of bz a2020000-0000-4000-8000-000000000202 ";
    ASSERT_TRUE(DemoWrote("PostUpdateBlf because of NEW of bz a2020000-0000-4000-8000-000000000202"))
        << "the window took no lamps from the feed";
    ASSERT_TRUE(Dial("202")) << "the phone service did not take the call";
    const int lamps = Connect(4004);
    ASSERT_GE(lamps, 0);
    std::vector<std::string> last;
    EXPECT_TRUE(PassWith(lamps,
                         {"bz,a2010000-0000-4000-8000-000000000201,Alice Demo,201,1",
                          "bz,a2020000-0000-4000-8000-000000000202,Bob Demo,202,1",
                          "bz,a2030000-0000-4000-8000-000000000203,Carol Demo,203,0"},
                         &last))
        << Lines(last);
    close(lamps);
    ASSERT_TRUE(demo.WaitForLine("CallRecord::OnConnect", kMinuteMs)) << demo.Output();
    EXPECT_TRUE(DemoWrote(lamp201 + "1")) << "the window's lamp of 201";
    EXPECT_TRUE(DemoWrote(lamp202 + "1")) << "the window's lamp of 202";
    const std::string folder = DemoFolder();
    ASSERT_TRUE(FarToneHeard(folder)) << demo.Output();
    // The call ends (EndCall over the bus): the window's lamps go out.
    ASSERT_EQ(RunProgram({"env", "DBUS_SESSION_BUS_ADDRESS=" + desktop.BusAddress(), "gdbus", "call", "--session",
                          "--dest", "org.tyxora.Phone", "--object-path", "/org/tyxora/Phone", "--method",
                          "org.tyxora.Phone.EndCall"})
                  .status,
              0);
    EXPECT_TRUE(DemoWrote(lamp201 + "0")) << "the window's lamp of 201";
    EXPECT_TRUE(DemoWrote(lamp202 + "0")) << "the window's lamp of 202";

    // The passwords were made for this run and stay in their files.
    const std::vector<std::string> folders = Folders(dir.Path(), "tyxora-demo.");
    ASSERT_EQ(folders.size(), 1u);
    const std::string password = FileLine(folders[0] + "/password-201");
    const std::string guest = FileLine(folders[0] + "/password-GUEST");
    EXPECT_EQ(password.size(), 32u);
    std::ifstream env(folders[0] + "/pbx.env");
    std::string line;
    unsigned short ldapPort = 0;
    while (std::getline(env, line))
        if (line.rfind("LDAP_PORT=", 0) == 0)
            ldapPort = static_cast<unsigned short>(std::stoi(line.substr(10)));
    ASSERT_NE(ldapPort, 0);

    ASSERT_TRUE(demo.Signal(SIGTERM));
    EXPECT_EQ(demo.Wait(kMinuteMs), 143) << demo.Output();
    EXPECT_EQ(demo.Output().find(password), std::string::npos) << "the user's password was logged";
    EXPECT_EQ(demo.Output().find(guest), std::string::npos) << "the guest password was logged";
    for (unsigned short port : {ldapPort, static_cast<unsigned short>(4004)}) {
        const int still = Connect(port);
        EXPECT_LT(still, 0) << "port " << port << " still listens";
        if (still >= 0)
            close(still);
    }
    EXPECT_TRUE(Folders(dir.Path(), "tyxora-demo.").empty()) << "the demo's folder is left";
    EXPECT_NE(FileLine(dir.File("logs/pbx.log")).find("demo-pbx: directory on 127.0.0.1:"), std::string::npos);
    std::ifstream station(dir.File("logs/station.log"));
    std::stringstream events;
    events << station.rdbuf();
    EXPECT_NE(events.str().find(" incoming"), std::string::npos) << events.str();
    EXPECT_NE(events.str().find("cutThru"), std::string::npos) << "202 answered and was cut through";
    // Without a sound device the far end's 425 Hz tone went to the file.
    EXPECT_GT(ToneShare(ReadSamples(Heard()), 425), 0.5) << "the far end's tone is not in " << Heard();
}

// The demo in SIP mode: kamailio registers 201 (the program) and 202 (the
// station) with their passwords, challenges the program's INVITE and
// relays it to 202, which answers; no password is logged.
TEST_F(DemoTest, InSipModeTheProgramCallsTheStationThroughKamailio) {
    if (!RunInNewNetNamespace())
        return;
    StartDemo({"-usesip"});
    if (HasFatalFailure())
        return;
    const std::string folder = DemoFolder();
    ASSERT_FALSE(folder.empty());
    const std::string password = FileLine(folder + "/password-201");
    const std::string stations = FileLine(folder + "/password-202");
    ASSERT_FALSE(password.empty());
    ASSERT_FALSE(stations.empty());
    ASSERT_TRUE(Dial("202")) << "the phone service did not take the call";
    ASSERT_TRUE(DemoWrote("CallRecord::OnConnect")) << demo->Output();
    // The far end's tone over SIP, call after call, is DemoSipTest's.

    ASSERT_TRUE(demo->Signal(SIGTERM));
    EXPECT_EQ(demo->Wait(kMinuteMs), 143) << demo->Output();
    EXPECT_EQ(demo->Output().find(password), std::string::npos) << "the user's password was logged";
    EXPECT_EQ(demo->Output().find(stations), std::string::npos) << "202's password was logged";
    std::ifstream kamailioLog(dir.File("logs/kamailio.log"));
    std::stringstream kamailio;
    kamailio << kamailioLog.rdbuf();
    for (const char* line : {"registered 201", "registered 202", "authorised INVITE of 201 to 202"})
        EXPECT_NE(kamailio.str().find(line), std::string::npos) << line << "\n" << kamailio.str();
    std::ifstream stationLog(dir.File("logs/station.log"));
    std::stringstream events;
    events << stationLog.rdbuf();
    EXPECT_NE(events.str().find("cutThru"), std::string::npos) << "202 answered and was cut through";
    const int still = Connect(5060);
    EXPECT_LT(still, 0) << "kamailio still runs";
    if (still >= 0)
        close(still);
}

namespace {

// Where the window's elements are on the demo's screen: the toolbar
// items' images, and the right-hand buttons of the note sheet from its
// lower right corner.
const std::string kAnswerImage = "30x30+19+27";
const std::string kHangUpImage = "30x30+85+27";
const std::string kAddNoteImage = "30x30+749+27";
const std::string kRecordImage = "30x30+815+27";
const std::string kTransferImage = "30x30+151+27";
const std::string kConferenceImage = "30x30+613+27";
const std::string kSwitchImage = "30x30+684+27";
constexpr int kAddToContactFromRight = 147;
constexpr int kButtonsFromBottom = 23;
// The call table's selected row is drawn in the style's highlight.
const char* const kHighlight = "#308CC6";

// The box ("WxH+X+Y") of what a screenshot shows in the highlight
// colour; "" when there is none as large as a row.
std::string HighlightBox(const std::string& png) {
    const ProgramResult box = RunProgram({"convert", png, "-fill", "black", "-fuzz", "3%", "+opaque", kHighlight,
                                          "-fill", "white", "-opaque", kHighlight, "-format", "%@", "info:"});
    unsigned w = 0, h = 0, x = 0, y = 0;
    if (box.status != 0 || std::sscanf(box.out.c_str(), "%ux%u+%u+%u", &w, &h, &x, &y) != 4 || w < 100 || h < 10)
        return "";
    return box.out;
}

// The centre of a crop ("WxH+X+Y") as xdotool's "X" and "Y".
std::vector<std::string> CentreOf(const std::string& crop) {
    unsigned w = 0, h = 0, x = 0, y = 0;
    std::sscanf(crop.c_str(), "%ux%u+%u+%u", &w, &h, &x, &y);
    return {std::to_string(x + w / 2), std::to_string(y + h / 2)};
}

bool Coloured(const std::string& png, const std::string& crop) { return DesktopSession::Saturation(png, crop) > 0.05; }
bool Grey(const std::string& png, const std::string& crop) {
    const double saturation = DesktopSession::Saturation(png, crop);
    return saturation >= 0 && saturation < 0.01;
}

}  // namespace

// The window's call scenario on the demo: a headless station registered as the
// outside contact Dave Outside rings the window's station; the call page
// shows the call ringing (only Answer and Hang Up of the call items
// enabled), a click on the call's row answers it and the far end is cut
// through; a note typed into the note sheet and added to the contact reads
// back with ldapsearch; the window's own lamp of 201, taken from the
// busy-lamp feed, lights for the call; a second call, to 202, enables
// Transfer, Conference and Switch, and Conference joins the two.
TEST_F(DemoTest, TheWindowAnswersACallFromItsCallPageAndFilesANoteFromTheSheet) {
    if (!RunInNewNetNamespace())
        return;
    StartDemo();
    if (HasFatalFailure())
        return;
    const std::string own = "bz a2010000-0000-4000-8000-000000000201";
    ASSERT_TRUE(DemoWrote("PostUpdateBlf because of NEW of " + own)) << "the window took no lamps from the feed";
    const std::string folder = DemoFolder();
    ASSERT_FALSE(folder.empty());
    StationSetup caller{"127.0.0.4", "01632960001", "Dave Outside", folder, "tone.wav", "", {"--no-partner-listener"}};
    caller.control = 7004;
    StationProcess dave(caller);
    ASSERT_TRUE(dave.Ready()) << dave.Output();
    ASSERT_TRUE(dave.WaitForEvent("registered")) << dave.Output();

    const std::string answer = dave.Command("dial 201");
    ASSERT_EQ(answer.rfind("OK ", 0), 0u) << answer << dave.Output();
    const std::string call = answer.substr(3);
    ASSERT_TRUE(dave.WaitForEvent("cut " + call + " cutAlerting")) << dave.Output() << demo->Output();
    const auto X = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return desktop.RunOnDisplay(argv);
    };
    const auto Click = [&](const std::string& crop) {
        const std::vector<std::string> at = CentreOf(crop);
        return X({"mousemove", at[0], at[1], "click", "1"}).status == 0;
    };
    const std::string ringing = std::string(TYXORA_ARTIFACTS) + "/call-ringing-x11.png";
    std::string row;
    ASSERT_TRUE(WaitFor(
        [&] {
            if (!desktop.Screenshot(ringing) || !Coloured(ringing, kAnswerImage))
                return false;
            row = HighlightBox(ringing);
            return !row.empty();
        },
        kMinuteMs))
        << "no ringing call shown";
    EXPECT_TRUE(Coloured(ringing, kHangUpImage));
    for (const std::string& item : {kTransferImage, kConferenceImage, kSwitchImage, kAddNoteImage, kRecordImage})
        EXPECT_TRUE(Grey(ringing, item)) << item;

    // A click on the row answers.
    ASSERT_TRUE(Click(row));
    ASSERT_TRUE(dave.WaitForEvent("cut " + call + " cutThru")) << dave.Output() << demo->Output();
    const std::string connected = std::string(TYXORA_ARTIFACTS) + "/call-connected-x11.png";
    ASSERT_TRUE(WaitFor(
        [&] {
            return desktop.Screenshot(connected) && Grey(connected, kAnswerImage) &&
                   Coloured(connected, kAddNoteImage);
        },
        kMinuteMs))
        << "the answered call's items were not enabled";
    EXPECT_TRUE(Coloured(connected, kHangUpImage));
    EXPECT_TRUE(Coloured(connected, kRecordImage));
    EXPECT_TRUE(DemoWrote("PostUpdateBlf because of CHANGE of " + own + " 1")) << "the window's lamp of 201";

    // The note sheet, from the toolbar's Add Note.
    ASSERT_TRUE(Click(kAddNoteImage));
    std::string sheet;
    ASSERT_TRUE(WaitFor(
        [&] {
            sheet = X({"search", "--onlyvisible", "--name", "^Add Note$"}).out;
            return !sheet.empty();
        },
        kMinuteMs))
        << "no note sheet";
    sheet = sheet.substr(0, sheet.find('\n'));
    std::map<std::string, int> geometry;
    std::istringstream shell(X({"getwindowgeometry", "--shell", sheet}).out);
    for (std::string line; std::getline(shell, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            geometry[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
    }
    const int x = geometry["X"], y = geometry["Y"], width = geometry["WIDTH"], height = geometry["HEIGHT"];
    ASSERT_GT(width, kAddToContactFromRight);
    const std::string text = "Wants the demo price list";
    ASSERT_EQ(X({"type", text}).status, 0);
    EXPECT_TRUE(desktop.Screenshot(std::string(TYXORA_ARTIFACTS) + "/call-note-x11.png"));
    ASSERT_EQ(X({"mousemove", std::to_string(x + width - kAddToContactFromRight),
                 std::to_string(y + height - kButtonsFromBottom), "click", "1"})
                  .status,
              0);

    // Filed under the contact's entry, as Alice, at a 24-hour time.
    std::ifstream env(folder + "/pbx.env");
    std::string port;
    for (std::string line; std::getline(env, line);)
        if (line.rfind("LDAP_PORT=", 0) == 0)
            port = line.substr(10);
    const std::vector<std::string> search{"ldapsearch", "-LLL", "-x", "-H", "ldap://127.0.0.1:" + port,
                                          "-D", BindDn(folder, "201"), "-w", FileLine(folder + "/password-201"),
                                          "-b", "GUID=c0000000-0000-4000-8000-0000000000c1", "-s", "one",
                                          "(objectClass=Note)", "originator", "comment", "dateTime"};
    ProgramResult notes;
    ASSERT_TRUE(WaitFor(
        [&] {
            notes = RunProgram(search);
            return notes.status == 0 && notes.out.find("comment: ") != std::string::npos;
        },
        kMinuteMs))
        << notes.out << demo->Output();
    EXPECT_NE(notes.out.find("originator: Alice Demo\n"), std::string::npos) << notes.out;
    EXPECT_NE(notes.out.find("comment: " + text + "\n"), std::string::npos) << notes.out;
    const size_t at = notes.out.find("dateTime: ");
    ASSERT_NE(at, std::string::npos) << notes.out;
    int hour = -1, minute = -1, day = 0, month = 0, year = 0;
    EXPECT_EQ(std::sscanf(notes.out.c_str() + at, "dateTime: %d:%d %d/%d/%d", &hour, &minute, &day, &month, &year), 5)
        << notes.out;
    EXPECT_TRUE(hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && year >= 2026) << notes.out;

    // A second call, to 202, which answers: Transfer, Conference and
    // Switch are enabled; Conference joins the two and Switch goes.
    ASSERT_TRUE(Dial("202")) << "the phone service did not take the call";
    const std::string two = std::string(TYXORA_ARTIFACTS) + "/call-two-x11.png";
    ASSERT_TRUE(WaitFor(
        [&] {
            return desktop.Screenshot(two) && Coloured(two, kTransferImage) && Coloured(two, kConferenceImage) &&
                   Coloured(two, kSwitchImage);
        },
        kMinuteMs))
        << "the second call's items were not enabled";
    EXPECT_TRUE(Grey(two, kAnswerImage));
    ASSERT_TRUE(Click(kConferenceImage));
    const std::string joined = std::string(TYXORA_ARTIFACTS) + "/call-conference-x11.png";
    ASSERT_TRUE(WaitFor(
        [&] {
            return desktop.Screenshot(joined) && Grey(joined, kSwitchImage) && Coloured(joined, kConferenceImage);
        },
        kMinuteMs))
        << "not conferenced";
    EXPECT_TRUE(DemoWrote("CallRecord::Conference - ")) << demo->Output();

    EXPECT_EQ(dave.Command("release"), "OK " + call);
    ASSERT_TRUE(dave.WaitForEvent("ras received disengageConfirm")) << dave.Output();
    ASSERT_TRUE(demo->Signal(SIGTERM));
    EXPECT_EQ(demo->Wait(kMinuteMs), 143) << demo->Output();
}

// 203 calls 202, which answers; both lamps light while the call lasts and
// go out with the disengage; 201's stays out. A station that registers as
// 201 without its password is refused.
TEST(DemoPbxTest, TheBusyLampsOfTheDemoUsersFollowACall) {
    if (!RunInNewNetNamespace())
        return;
    TempDir dir;
    ChildProcess pbx({TYXORA_DEMO_PBX, "--folder", dir.Path(), "--company",
                      TYXORA_SOURCE_DIR "/tools/demo/company.ldif", "--schema", TYXORA_SOURCE_DIR "/tools/demo/demo.schema", "--open", "202", "--open", "203"});
    ASSERT_TRUE(pbx.WaitForLine("demo-pbx: ready", kMinuteMs)) << pbx.Output();
    StationSetup bob{"127.0.0.3", "202", "Bob Demo", dir.Path(), "tone.wav", "", {"--auto-answer"}};
    StationSetup carol{"127.0.0.4", "203", "Carol Demo", dir.Path(), "tone.wav", "", {"--no-partner-listener"}};
    StationProcess b(bob);
    StationProcess c(carol);
    ASSERT_TRUE(b.Ready()) << b.Output();
    ASSERT_TRUE(c.Ready()) << c.Output();
    ASSERT_TRUE(b.WaitForEvent("registered")) << b.Output();
    ASSERT_TRUE(c.WaitForEvent("registered")) << c.Output();
    // 201 must give its password.
    StationSetup stranger{"127.0.0.5", "201", "Not Alice", dir.Path(), "tone.wav", "", {"--no-partner-listener"}};
    StationProcess s(stranger);
    ASSERT_TRUE(s.Ready()) << s.Output();
    ASSERT_TRUE(s.WaitForEvent("ras received registrationReject")) << s.Output();
    ASSERT_TRUE(pbx.WaitForLine("demo-pbx: 201 refused: not its password", kMinuteMs)) << pbx.Output();

    const int feed = Connect(4004);
    ASSERT_GE(feed, 0) << "no busy-lamp feed";
    const std::string alice = "bz,a2010000-0000-4000-8000-000000000201,Alice Demo,201,0";
    const std::string bobLamp = "bz,a2020000-0000-4000-8000-000000000202,Bob Demo,202,";
    const std::string carolLamp = "bz,a2030000-0000-4000-8000-000000000203,Carol Demo,203,";
    std::vector<std::string> pass;
    EXPECT_TRUE(PassWith(feed, {alice, bobLamp + "0", carolLamp + "0"}, &pass)) << Lines(pass);

    const std::string answer = c.Command("dial 202");
    ASSERT_EQ(answer.rfind("OK ", 0), 0u) << answer << c.Output();
    const std::string call = answer.substr(3);
    ASSERT_TRUE(c.WaitForEvent("cut " + call + " cutThru")) << c.Output() << b.Output();
    EXPECT_TRUE(PassWith(feed, {alice, bobLamp + "1", carolLamp + "1"}, &pass)) << Lines(pass) << pbx.Output();

    EXPECT_EQ(c.Command("release"), "OK " + call);
    ASSERT_TRUE(c.WaitForEvent("ras received disengageConfirm")) << c.Output();
    ASSERT_TRUE(b.WaitForEvent("ras received disengageConfirm")) << b.Output();
    EXPECT_TRUE(PassWith(feed, {alice, bobLamp + "0", carolLamp + "0"}, &pass)) << Lines(pass) << pbx.Output();
    close(feed);
}
