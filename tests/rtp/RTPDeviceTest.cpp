// The desk-phone driver's RTP control files as a device task: its text
// lines, a DTMF line over a FIFO reaching the media engine's DTMF entry,
// and the files it never makes.

#include "kernel/OSBuf.h"
#include "platform/RootPath.h"
#include "rtp/RTPDevice.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TempDir.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// An upper limit handed to WaitFor for what has to travel through the FIFO first, not a time these
// tests are meant to take.
constexpr int kMinuteMs = 60000;

// Collects what a device reports through its DTMF callback. The mutex is needed because the
// callback may run on another thread than the test that reads the list.
struct Digits {
    std::mutex mutex;
    std::vector<std::string> seen;  // "channel/key/duration"

    static void Callback(void* ctx, int channel, char key, int duration) {
        auto* digits = static_cast<Digits*>(ctx);
        std::lock_guard<std::mutex> held(digits->mutex);
        // The key is written as its numeric code, so '#' becomes 35. The cast to unsigned char
        // keeps codes above 127 from turning negative.
        digits->seen.push_back(std::to_string(channel) + "/" + std::to_string(static_cast<unsigned char>(key)) + "/" +
                               std::to_string(duration));
    }
    std::vector<std::string> Seen() {
        std::lock_guard<std::mutex> held(mutex);
        return seen;
    }
};

class RTPDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestConsole().Clear();
        // mkfifo makes no parent directories, so dev has to exist before a test puts a FIFO into
        // it.
        mkdir(root.File("dev").c_str(), 0755);
        platform::SetRootDirectory(root.Path());
    }
    void TearDown() override {
        // The device is destroyed on the thread that made it, and before the root directory is
        // switched back. For a test that made none, the reset does nothing.
        thread.Run([this] { device.reset(); });
        platform::SetRootDirectory("/");
    }

    TempDir root;
    TriggerThread thread;
    std::unique_ptr<RTPDevice> device;
};

}  // namespace

TEST_F(RTPDeviceTest, TheDriversLinesAreReadOneByOne) {
    struct Row {
        const char* text;
        std::vector<std::string> digits;
        const char* logged;  // null: nothing
    };
    // Channel and duration are decimal but the key is hexadecimal: 23 is reported as 35, a as 10
    // and 2A as 42. A command is also found behind other text in its line, and a last piece
    // without a newline is logged as unknown.
    const Row rows[] = {
        {"dtmf 3,23,160\n", {"3/35/160"}, "dtmf 3,23,160"},
        {"debug rx ok\n", {}, "RTP: rx ok"},
        {"dtmf 1,a,40\ndebug x\ndtmf 2,2A,80\n", {"1/10/40", "2/42/80"}, "RTP: x"},
        {"noise before dtmf 4,1,10\n", {"4/1/10"}, "dtmf 4,1,10"},
        {"dtmf 5,1", {}, "RTPDevice::Receive - unknown command (dtmf 5,1) from driver"},
        {"dtmf 6,1,20\ndtmf 7", {"6/1/20"}, "RTPDevice::Receive - unknown command (dtmf 7) from driver"},
        {"dtmf x,1,2\n", {}, "RTPDevice::Receive - malformed dtmf line (dtmf x,1,2) from driver"},
        {"dtmf 1,100,2\n", {}, "malformed dtmf line (dtmf 1,100,2)"},
        {"dtmf 1,1,1234567890\n", {}, "malformed dtmf line"},
        {"debug\n", {}, "RTP: "},
        {"hello\n", {}, nullptr},
    };
    RTPDevice idle(7);  // no such file kind: reads nothing itself
    EXPECT_FALSE(idle.Running());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Digits digits;
        idle.SetDTMFCallback(Digits::Callback, &digits);
        TestConsole().Clear();
        // Receive parses on the calling thread, so the digits and the console can be checked
        // without waiting.
        idle.Receive(OSBuf::Alloc(row.text));
        EXPECT_EQ(digits.Seen(), row.digits);
        if (row.logged != nullptr)
            EXPECT_TRUE(TestConsole().Contains(row.logged)) << TestConsole().Text();
        else
            EXPECT_EQ(TestConsole().Text(), "");
    }
}

TEST_F(RTPDeviceTest, ADtmfLineFromTheDriverReachesTheDtmfEntry) {
    const std::string fifo = root.File("dev/rtpif_dtmf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    thread.Run([this] { device = std::make_unique<RTPDevice>(true); });
    ASSERT_TRUE(device->Running());
    EXPECT_EQ(device->Path(), fifo);
    // Opening a FIFO for writing blocks until somebody reads it, which is why Running is asserted
    // first.
    const int driver = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(driver, 0);
    ASSERT_EQ(write(driver, "dtmf 3,23,160\n", 14), 14);
    // Without a callback of its own the digit goes to the media engine,
    // which finds no stream on channel 3 here.
    EXPECT_TRUE(WaitFor([] { return TestConsole().Contains("RTPEndPointOnDTMFDigit channel=3, key=35, duration=160"); },
                        kMinuteMs));
    Digits digits;
    thread.Run([&] { device->SetDTMFCallback(Digits::Callback, &digits); });
    // The first line is known to be consumed by now, so the callback can see only this second one.
    ASSERT_EQ(write(driver, "dtmf 3,23,160\n", 14), 14);
    EXPECT_TRUE(WaitFor([&] { return !digits.Seen().empty(); }, kMinuteMs));
    EXPECT_EQ(digits.Seen(), std::vector<std::string>{"3/35/160"});
    close(driver);
}

TEST_F(RTPDeviceTest, WithoutTheDriversFilesTheDeviceStaysIdleAndMakesNone) {
    struct Row {
        int kind;
        const char* path;
    };
    const Row rows[] = {{0, "/dev/rtpif"}, {1, "/dev/rtpif_dtmf"}, {2, "/dev/rtpif_dtmf2"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        const std::string path = root.Path() + row.path;
        thread.Run([&] { device = std::make_unique<RTPDevice>(row.kind); });
        EXPECT_FALSE(device->Running());
        // Error 2 is ENOENT. The console is not cleared between rows; the text after the path
        // keeps the shorter /dev/rtpif from matching a longer name.
        EXPECT_TRUE(TestConsole().Contains("DeviceTask::Start " + path + " - open failed 2"));
        struct stat status;
        EXPECT_NE(stat(path.c_str(), &status), 0);  // no node made for it
        thread.Run([this] { device.reset(); });
    }
}
