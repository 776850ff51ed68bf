// The demo of tools/demo/demo.sh in SIP mode, headless, call after call:
// under a virtual X server, in a network namespace of the test's own, the
// script starts kamailio as registrar and proxy, the answering station 202
// (its microphone a 425 Hz tone) and the program as 201, whose sound goes
// to a file. The program dials 202 over the session bus again and again;
// each time the station answers, the far end's tone must reach the file
// within a minute, and the call ends (EndCall over the bus) before the next
// one. Every call opens the program's speaker anew, and key tones open it
// too, so each call shows whether what the program plays after another
// sound still reaches the file.

#include "tests/support/DesktopSession.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/Tone.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kMinuteMs = 60000;
constexpr int kCalls = 6;
constexpr int kRate = 16000;
constexpr double kFarTone = 425;  // station 202's microphone
constexpr std::streamoff kSecond = 2 * kRate;  // bytes of a second the program played

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

std::string FileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::streamoff FileSize(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    return file ? static_cast<std::streamoff>(file.tellg()) : 0;
}

// The last second of the raw samples the program played; empty while the
// file holds less.
std::vector<short> LastSecond(const std::string& path) {
    std::ifstream raw(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = raw ? static_cast<std::streamoff>(raw.tellg()) : 0;
    std::vector<short> samples;
    if (size < kSecond)
        return samples;
    samples.resize(kSecond / 2);
    raw.seekg(size - kSecond);
    raw.read(reinterpret_cast<char*>(samples.data()), kSecond);
    if (!raw)
        samples.clear();
    return samples;
}

bool IsFarTone(const std::vector<short>& samples) {
    return !samples.empty() && std::fabs(tone::Frequency(samples, kRate) - kFarTone) < 5 &&
           tone::LevelDb(samples) > -40;
}

class DemoSipTest : public testing::Test {
protected:
    void TearDown() override {
        if (demo != nullptr && demo->Signal(SIGTERM))
            demo->Wait(kMinuteMs);
    }
    void StartDemo() {
        ASSERT_TRUE(desktop.Start());
        std::vector<std::string> argv{"env"};
        for (const std::string& entry : desktop.Environment())
            argv.push_back(entry);
        for (const std::string& entry : {"TMPDIR=" + dir.Path(), std::string("TYXORA_BUILD=") + TYXORA_BUILD_DIR,
                                         "TYXORA_DEMO_HEARD=" + dir.File("heard.wav")})
            argv.push_back(entry);
        argv.push_back(TYXORA_SOURCE_DIR "/tools/demo/demo.sh");
        argv.push_back("-usesip");
        demo = std::make_unique<ChildProcess>(argv);
        ASSERT_TRUE(Wrote("User: Alice Demo Extension: 201", 1)) << demo->Output();
        folder = DemoFolder();
        ASSERT_FALSE(folder.empty());
    }
    // Waits until what the demo wrote holds text n times. The demo's output
    // is read all the while: a pipe left full would stop the program at its
    // next log line.
    bool Wrote(const std::string& text, size_t n) {
        return WaitFor([&] {
            demo->Collect();
            return Count(demo->Output(), text) >= n;
        });
    }
    // Waits for the n-th release at station 202 (a record's state 8).
    bool StationReleased(size_t n) {
        return WaitFor([&] {
            demo->Collect();
            std::istringstream lines(FileText(folder + "/station.log"));
            size_t released = 0;
            for (std::string line; std::getline(lines, line);)
                if (line.find(" EVENT state ") != std::string::npos && line.size() > 2 &&
                    line.compare(line.size() - 2, 2, " 8") == 0)
                    ++released;
            return released >= n;
        });
    }
    // The files in the demo's folder that hold sound, with their sizes.
    std::string SoundFiles() const {
        std::string found;
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).rfind("heard", 0) == 0)
                    found += std::string(" ") + e->d_name + " " +
                             std::to_string(FileSize(folder + "/" + e->d_name));
            closedir(d);
        }
        return found;
    }
    std::string DemoFolder() const {
        std::string found;
        if (DIR* d = opendir(dir.Path().c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).rfind("tyxora-demo.", 0) == 0)
                    found = dir.File(e->d_name);
            closedir(d);
        }
        return found;
    }
    bool Bus(const std::vector<std::string>& call) {
        std::vector<std::string> argv{"env", "DBUS_SESSION_BUS_ADDRESS=" + desktop.BusAddress(),
                                      "gdbus",  "call", "--session", "--dest", "org.tyxora.Phone",
                                      "--object-path", "/org/tyxora/Phone", "--method"};
        argv.insert(argv.end(), call.begin(), call.end());
        return WaitFor([&] {
            demo->Collect();
            return RunProgram(argv).status == 0;
        });
    }
    // Waits, reading the demo's output, until the file has grown by a
    // second and a half since from and its last second is the far end's
    // tone.
    bool FarToneAfter(std::streamoff from) {
        const std::string raw = folder + "/heard.raw";
        return WaitFor([&] {
            demo->Collect();
            return FileSize(raw) >= from + kSecond * 3 / 2 && IsFarTone(LastSecond(raw));
        });
    }

    TempDir dir;
    DesktopSession desktop{dir};
    std::unique_ptr<ChildProcess> demo;
    std::string folder;
};

}  // namespace

TEST_F(DemoSipTest, CallAfterCallTheFarEndsToneReachesWhatTheProgramPlays) {
    if (!RunInNewNetNamespace())
        return;
    StartDemo();
    if (HasFatalFailure())
        return;
    for (int call = 1; call <= kCalls; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        ASSERT_TRUE(Bus({"org.tyxora.Phone.MakeCall", "202"})) << "the phone service did not take the call";
        ASSERT_TRUE(Wrote("CallRecord::OnConnect", call)) << demo->Output();
        const std::streamoff connected = FileSize(folder + "/heard.raw");
        ASSERT_TRUE(FarToneAfter(connected)) << "the far end's tone is not at the end of heard.raw (" << connected
                                             << " bytes at the connect); the folder's sound files:"
                                             << SoundFiles();
        ASSERT_TRUE(Bus({"org.tyxora.Phone.EndCall"}));
        ASSERT_TRUE(StationReleased(call)) << FileText(folder + "/station.log");
    }
    ASSERT_TRUE(demo->Signal(SIGTERM));
    EXPECT_EQ(demo->Wait(kMinuteMs), 143) << demo->Output();
}
