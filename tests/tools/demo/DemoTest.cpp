// The demo of tools/demo/demo.sh, headless: under a virtual X server, in a
// network namespace of the test's own, the script starts the demo PBX
// (slapd with the demo company, the gatekeeper side, the busy-lamp feed),
// the answering station 202 and the program, which logs in as 201. The
// feed serves the demo users' lamps; dialled over the session bus, the
// program calls 202, which answers, and the lamps of both light; the
// program's log holds no password;
// and once the script is told to stop, nothing it started listens any more
// and its folder is gone. And the demo PBX alone: its busy lamps follow a
// call between two headless stations (the window dials nothing yet).

#include "tests/app/station/StationProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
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

class DemoTest : public testing::Test {
protected:
    // The station's network, as in the window's test: a pair of virtual
    // interfaces with the default route, all inside the namespace; and a
    // virtual X server.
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
        xvfb = std::make_unique<ChildProcess>(
            std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        std::string number;
        if (!xvfb->ReadLine(number, kMinuteMs) || number.empty()) {
            ADD_FAILURE() << "Xvfb did not start: " << xvfb->Output();
            return false;
        }
        display = ":" + number;
        return true;
    }

    TempDir dir;
    std::string display;
    std::unique_ptr<ChildProcess> xvfb;
};

}  // namespace

TEST_F(DemoTest, TheDemoLogsInAsTheDemoUserBesideItsPbxAndStopsEverythingOnExit) {
    if (!RunInNewNetNamespace())
        return;
    ASSERT_TRUE(Prepare());
    // A session bus of the test's own, for the program's phone service.
    ChildProcess bus({"dbus-daemon", "--session", "--nofork", "--print-address"});
    std::string busAddress;
    ASSERT_TRUE(bus.ReadLine(busAddress, kMinuteMs) && !busAddress.empty()) << bus.Output();
    ChildProcess demo({"env", "DBUS_SESSION_BUS_ADDRESS=" + busAddress, "DISPLAY=" + display, "XDG_CONFIG_HOME=" + dir.File("config"),
                       "XDG_RUNTIME_DIR=" + dir.Path(), "QT_QPA_PLATFORM=xcb",
                       "ALSA_CONFIG_PATH=" + dir.File("asound.conf"), "QTWEBENGINE_DISABLE_SANDBOX=1",
                       "TMPDIR=" + dir.Path(), "TYXORA_BUILD=" TYXORA_BUILD_DIR,
                       "TYXORA_DEMO_LOGS=" + dir.File("logs"), TYXORA_SOURCE_DIR "/tools/demo/demo.sh"});
    ASSERT_TRUE(demo.WaitForLine("demo: PBX on 127.0.0.1", kMinuteMs)) << demo.Output();
    ASSERT_TRUE(demo.WaitForLine("demo: station 202 (Bob Demo) on 127.0.0.3 answers calls", kMinuteMs))
        << demo.Output();
    ASSERT_TRUE(demo.WaitForLine("User: Alice Demo Extension: 201", kMinuteMs)) << demo.Output();
    const std::string shot = std::string(TYXORA_ARTIFACTS) + "/demo.png";
    EXPECT_EQ(RunProgram({"env", "DISPLAY=" + display, "import", "-window", "root", shot}).status, 0);

    // The lamps of the three demo users, idle.
    const int feed = Connect(4004);
    ASSERT_GE(feed, 0) << "no busy-lamp feed";
    const std::vector<std::string> pass = OnePass(feed);
    close(feed);
    EXPECT_EQ(pass, (std::vector<std::string>{"am,!Demo/Tyxora", "bz,a2010000-0000-4000-8000-000000000201,Alice Demo,201,0",
                                              "bz,a2020000-0000-4000-8000-000000000202,Bob Demo,202,0",
                                              "bz,a2030000-0000-4000-8000-000000000203,Carol Demo,203,0", "bz", "en"}));

    // 201 dials 202 over the session bus; 202 answers; both lamps light.
    ASSERT_TRUE(WaitFor(
        [&] {
            return RunProgram({"env", "DBUS_SESSION_BUS_ADDRESS=" + busAddress, "gdbus", "call", "--session", "--dest",
                               "org.tyxora.Phone", "--object-path", "/org/tyxora/Phone", "--method",
                               "org.tyxora.Phone.MakeCall", "202"})
                       .status == 0;
        },
        kMinuteMs))
        << "the phone service did not take the call";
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
