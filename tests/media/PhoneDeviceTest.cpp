// The desk phone's media devices with a temporary root whose FIFO stands in
// for the driver's user stream: which of receiver and sender a device makes,
// frames gathered from short reads, timestamps, the statistics line, a
// reader that ends with its stream, and what happens on a machine without
// the driver.

#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "media/PhoneDevice.h"
#include "media/PhoneDeviceId.h"
#include "media/UserStreamCounters.h"
#include "media/UserStreamReceiver.h"
#include "media/UserStreamSender.h"
#include "platform/RootPath.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Upper limit for the waits below, in milliseconds. It is long so that a slow machine does not
// fail a test, and it is spent only when something expected does not happen.
constexpr int kMinuteMs = 60000;

// The far side of a device's remote audio: keeps every frame it is given.
class FrameSink : public OSIO {
public:
    // Called from the reader's side while the test thread looks at the frames, hence the lock. The
    // sink owns the buffer it is given, so it copies the bytes first and then frees it.
    int DataIndication(OSBuf* buf) override {
        std::lock_guard<std::mutex> held(mutex);
        frames.emplace_back(buf->data, buf->data + buf->length);
        buf->Free();
        return 0;
    }
    // Returns a copy, so the caller can go through it without the lock while further frames
    // arrive.
    std::vector<std::vector<uint8_t>> Frames() {
        std::lock_guard<std::mutex> held(mutex);
        return frames;
    }

private:
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> frames;
};

// Counts up from first and wraps after 255, so a lost, repeated or moved byte shows in a
// comparison. Bytes(240, 9) runs from 9 to 248.
std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// The counters are static and shared by all devices, so a count left by one test would spoil the
// exact numbers the next one expects.
void ResetCounters() {
    UserStreamCounters::received = 0;
    UserStreamCounters::sent = 0;
    UserStreamCounters::sendErrors = 0;
    UserStreamCounters::shortSends = 0;
}

class PhoneDeviceTest : public ::testing::Test {
protected:
    // Makes an empty dev directory and no FIFO in it. A test that wants the driver calls
    // InstallDriver before it binds a device; one that does not call it sees a machine without the
    // driver.
    void SetUp() override {
        TestConsole().Clear();
        ResetCounters();
        mkdir(root.File("dev").c_str(), 0755);
        platform::SetRootDirectory(root.Path());
    }
    void TearDown() override {
        // The descriptor is -1 if no driver was installed or if the test has closed it already.
        if (driver >= 0)
            close(driver);
        // The root goes back before the temporary directory is destroyed with the fixture, so no
        // later test resolves paths inside a directory that is gone.
        platform::SetRootDirectory("/");
        OSClockSeam::Reset();
    }

    // The driver's side of the user stream, held open both ways so that
    // the devices' opens neither block nor fail.
    void InstallDriver() {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(mkfifo(root.File("dev/audio0").c_str(), 0600), 0);
        std::ofstream(root.File("dev/misc"));  // no driver behind it: its requests fail
        // On Linux, opening a FIFO with O_RDWR succeeds at once and makes this descriptor both a
        // reader and a writer. Closing it can therefore end the stream for the devices.
        driver = open(root.File("dev/audio0").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(driver, 0);
    }
    // Bytes the driver gives the stream; back once the reader took them all.
    void Give(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(write(driver, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        EXPECT_TRUE(WaitFor(
            [this] {
                // FIONREAD gives the bytes still unread in the FIFO. Waiting for zero keeps two
                // calls from merging into one read, which the short-read test depends on. It does
                // not mean that the frame has reached the sink yet; use FramesWhenThereAre for
                // that.
                int pending = -1;
                return ioctl(driver, FIONREAD, &pending) == 0 && pending == 0;
            },
            kMinuteMs));
    }
    // What the devices wrote into the stream, n bytes of it.
    std::vector<uint8_t> Take(size_t n) {
        // Reads from the same FIFO a receiver would read, so it is for devices that have only a
        // sender; otherwise the two would compete for the bytes. If the stream stays silent for a
        // minute it returns fewer than n bytes, and the caller's comparison fails.
        std::vector<uint8_t> bytes;
        pollfd ready = {driver, POLLIN, 0};
        while (bytes.size() < n && poll(&ready, 1, kMinuteMs) == 1) {
            uint8_t chunk[512];
            // Asks for no more than is still missing, so surplus bytes stay in the FIFO and would
            // upset the next Take.
            const ssize_t got = read(driver, chunk, std::min(sizeof chunk, n - bytes.size()));
            if (got <= 0)
                break;
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        return bytes;
    }
    std::vector<std::vector<uint8_t>> FramesWhenThereAre(FrameSink& sink, size_t n) {
        // Waits for at least n but returns all frames there are, so a caller that checks the exact
        // size also notices extra ones.
        EXPECT_TRUE(WaitFor([&] { return sink.Frames().size() >= n; }, kMinuteMs));
        return sink.Frames();
    }

    TempDir root;
    int driver = -1;
};

}  // namespace

// Needs no driver: the device answers from the channel number given to its constructor. A request
// of another type, or a null one, is refused with kNotSupported.
TEST_F(PhoneDeviceTest, ServiceNamesTheDriverChannel) {
    PhoneDevice device(3, PhoneDevice::Speaker);
    PhoneDeviceId id;
    EXPECT_EQ(device.Service(&id), 0);
    EXPECT_EQ(id.channel, 3);
    OSIOAddress other("10.0.0.1");
    EXPECT_EQ(device.Service(&other), OSIO::kNotSupported);
    EXPECT_EQ(device.Service(nullptr), OSIO::kNotSupported);
    EXPECT_EQ(device.GetChannel(), 3);
}

TEST_F(PhoneDeviceTest, DirectionAndFlagChooseReceiverOrSender) {
    InstallDriver();
    struct Row {
        // Kept as a number because the last row joins two directions with |; it is cast back where
        // the device is made.
        unsigned direction;
        bool flag;
        bool receiver;
        bool sender;
    };
    // Without the flag a speaker reads from the driver's stream and a microphone writes to it;
    // with the flag the two swap roles. A device with both directions and no flag gets both ends.
    const Row rows[] = {
        {PhoneDevice::Speaker, false, true, false},
        {PhoneDevice::Speaker, true, false, true},
        {PhoneDevice::Microphone, false, false, true},
        {PhoneDevice::Microphone, true, true, false},
        {PhoneDevice::Microphone | PhoneDevice::Speaker, false, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.direction) + (row.flag ? " timestamped" : " plain"));
        // Cleared for each row, because the console checks below must find lines of this row and
        // not of an earlier one.
        TestConsole().Clear();
        PhoneDevice device(1, static_cast<PhoneDevice::Direction>(row.direction));
        // Declared after the device, so it is destroyed first. Each row must unbind the device
        // before the scope ends, or the receiver could still deliver to a sink that is gone.
        FrameSink remote;
        device.SetRemoteAudio(&remote, row.flag);
        EXPECT_TRUE(device.HasRemoteAudio());
        EXPECT_EQ(device.Timestamped(), row.flag);
        EXPECT_EQ(device.Receiver() != nullptr, row.receiver);
        EXPECT_EQ(device.Sender() != nullptr, row.sender);
        if (row.receiver) {
            EXPECT_TRUE(device.Receiver()->Reading());
            EXPECT_EQ(device.Receiver()->Peer(), &remote);
            // 25 is ENOTTY on Linux, the error of an ioctl on the plain file that stands for
            // dev/misc. The receiver reads on in spite of it.
            EXPECT_TRUE(TestConsole().Contains("USTR: failed to enable User Stream mode in driver, 25"));
        }
        if (row.sender) {
            EXPECT_TRUE(device.Sender()->Open());
        }
        // Binding again keeps what it has; unbinding lets both go.
        UserStreamReceiver* receiver = device.Receiver();
        device.SetRemoteAudio(&remote, row.flag);
        EXPECT_EQ(device.Receiver(), receiver);
        device.SetRemoteAudio(nullptr, row.flag);
        EXPECT_EQ(device.Receiver(), nullptr);
        EXPECT_EQ(device.Sender(), nullptr);
        EXPECT_FALSE(device.HasRemoteAudio());
        // The line belongs to the receiver alone, so a row with only a sender must not print it.
        EXPECT_EQ(TestConsole().Contains("PhoneDevice::SetRemoteAudio - unbinding userStreamReceiver"), row.receiver);
    }
}

TEST_F(PhoneDeviceTest, ShortReadsMakeOneFrameAndTimestampsCountUp) {
    InstallDriver();
    struct Row {
        unsigned direction;
        bool flag;
        bool timestamped;
    };
    const Row rows[] = {
        {PhoneDevice::Speaker, false, false},
        {PhoneDevice::Microphone, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.timestamped);
        PhoneDevice device(1, static_cast<PhoneDevice::Direction>(row.direction));
        FrameSink remote;
        device.SetRemoteAudio(&remote, row.flag);
        ASSERT_NE(device.Receiver(), nullptr);
        const std::vector<uint8_t> first = Bytes(240, 1);
        // The first frame of 240 bytes comes in pieces of 10, 100 and 130. After two pieces the
        // receiver has read 110 bytes and must not have passed on anything.
        Give({first.begin(), first.begin() + 10});
        Give({first.begin() + 10, first.begin() + 110});
        EXPECT_TRUE(remote.Frames().empty());
        Give({first.begin() + 110, first.end()});
        const std::vector<uint8_t> second = Bytes(240, 7);
        Give(second);
        std::vector<std::vector<uint8_t>> frames = FramesWhenThereAre(remote, 2);
        ASSERT_EQ(frames.size(), 2u);
        std::vector<uint8_t> expected[2] = {first, second};
        if (row.timestamped) {
            for (uint32_t n = 0; n < 2; ++n) {
                // The timestamp counts bytes of audio, starts at 0 for a new receiver and grows by
                // 240 a frame, so the second frame carries 240. It stands before the audio as four
                // bytes in the machine's own order, which makes the frame 244 bytes long.
                const uint32_t stamp = 240 * n;
                const auto* bytes = reinterpret_cast<const uint8_t*>(&stamp);
                expected[n].insert(expected[n].begin(), bytes, bytes + 4);
            }
        }
        EXPECT_EQ(frames[0], expected[0]);
        EXPECT_EQ(frames[1], expected[1]);
        device.SetRemoteAudio(nullptr, false);
    }
}

TEST_F(PhoneDeviceTest, TheSenderWritesTheRemotesFramesWithoutTheirTimestampUnlessTimestamped) {
    InstallDriver();
    const std::vector<uint8_t> audio = Bytes(240, 9);
    // The remote sends 244 bytes in both rows. The plain microphone must drop these four and write
    // 240, while the timestamped speaker writes all 244. The audio starts with 9, so a timestamp
    // left in would show at the first byte.
    std::vector<uint8_t> stamped = {0x10, 0x20, 0x30, 0x40};
    stamped.insert(stamped.end(), audio.begin(), audio.end());
    struct Row {
        unsigned direction;
        bool flag;
        std::vector<uint8_t> written;
    };
    const Row rows[] = {
        {PhoneDevice::Microphone, false, audio},
        {PhoneDevice::Speaker, true, stamped},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.flag);
        TestConsole().Clear();
        PhoneDevice device(1, static_cast<PhoneDevice::Direction>(row.direction));
        FrameSink remote;
        device.SetRemoteAudio(&remote, row.flag);
        ASSERT_NE(device.Sender(), nullptr);
        ASSERT_EQ(remote.Peer(), device.Sender());  // the remote's audio goes to the driver
        remote.Peer()->DataIndication(OSBuf::Alloc(stamped.data(), static_cast<int>(stamped.size())));
        EXPECT_EQ(Take(row.written.size()), row.written);
        EXPECT_EQ(TestConsole().Contains("UserStreamSender::DataIndication - buf len 244"), row.flag);
        device.SetRemoteAudio(nullptr, false);
    }
    // One frame for each of the two rows; the counters are not reset between them.
    EXPECT_EQ(UserStreamCounters::sent.load(), 2u);
    EXPECT_EQ(UserStreamCounters::sendErrors.load(), 0u);
}

TEST_F(PhoneDeviceTest, TheStatisticsLineEveryThreeSecondsResetsTheCounters) {
    InstallDriver();
    // Frozen before the device is made, so that only the Advance calls below move its statistics
    // timer and real time spent waiting does not count.
    OSClockSeam::Freeze();
    PhoneDevice device(1, PhoneDevice::Speaker);
    FrameSink remote;
    device.SetRemoteAudio(&remote, false);
    Give(Bytes(480, 0));
    // 480 bytes make two frames. Both must have arrived before the clock moves, or the line could
    // be printed with a smaller count than rx 2.
    FramesWhenThereAre(remote, 2);
    OSClockSeam::Advance(3000);
    EXPECT_TRUE(WaitFor([] { return TestConsole().Contains("UserStreamReceiver::Timer - rx 2, tx 0, txe 0, txt 0"); },
                        kMinuteMs));
    // Advanced only after the first line was seen. With no new frames in the second period, rx 0
    // shows that printing the line also cleared the count.
    OSClockSeam::Advance(3000);
    EXPECT_TRUE(WaitFor([] { return TestConsole().Contains("UserStreamReceiver::Timer - rx 0, tx 0, txe 0, txt 0"); },
                        kMinuteMs));
    device.SetRemoteAudio(nullptr, false);
}

TEST_F(PhoneDeviceTest, TheReaderEndsWithItsStream) {
    InstallDriver();
    PhoneDevice device(1, PhoneDevice::Speaker);
    FrameSink remote;
    device.SetRemoteAudio(&remote, false);
    ASSERT_NE(device.Receiver(), nullptr);
    Give(Bytes(100, 0));
    close(driver);  // the last writer: the reader reads the end of the stream
    // Keeps TearDown from closing the same number again, which might by then belong to another
    // file.
    driver = -1;
    // The receiver object outlives its stream: it stays with the device, stopped, until the device
    // is unbound below.
    EXPECT_TRUE(WaitFor([&] { return device.Receiver()->Stopped(); }, kMinuteMs));
    EXPECT_TRUE(remote.Frames().empty());  // a part frame is no frame
    device.SetRemoteAudio(nullptr, false);
}

TEST_F(PhoneDeviceTest, WithoutTheDriverNothingIsCarriedAndNothingLost) {
    // InstallDriver is not called, so dev is empty and both opens fail with 2, which is ENOENT.
    // The devices still make their receiver and sender objects, and these report that they are not
    // reading and not open.
    PhoneDevice speaker(1, PhoneDevice::Speaker);
    PhoneDevice microphone(1, PhoneDevice::Microphone);
    FrameSink remote;
    speaker.SetRemoteAudio(&remote, false);
    const std::string audio0 = root.File("dev/audio0");
    ASSERT_NE(speaker.Receiver(), nullptr);
    EXPECT_FALSE(speaker.Receiver()->Reading());
    EXPECT_TRUE(TestConsole().Contains("USTR: failed to enable User Stream mode in driver, 2"));
    EXPECT_TRUE(
        TestConsole().Contains("UserStreamReceiver::UserStreamReceiver - open " + audio0 + " failed 2, fdin -1"));

    FrameSink partner;
    microphone.SetRemoteAudio(&partner, false);
    ASSERT_NE(microphone.Sender(), nullptr);
    EXPECT_FALSE(microphone.Sender()->Open());
    EXPECT_TRUE(TestConsole().Contains("UserStreamSender::UserStreamSender - open " + audio0 + " failed 2,fdout -1"));
    // Taken before the frame is allocated, so the count can match afterwards only if the sender
    // released the buffer it could not write.
    const int freeBefore = OSBuf::PoolSize(2);
    const std::vector<uint8_t> frame = Bytes(244, 0);
    partner.Peer()->DataIndication(OSBuf::Alloc(frame.data(), static_cast<int>(frame.size())));
    EXPECT_EQ(OSBuf::PoolSize(2), freeBefore);  // the frame went back to its pool
    EXPECT_EQ(UserStreamCounters::sendErrors.load(), 1u);
    speaker.SetRemoteAudio(nullptr, false);
    microphone.SetRemoteAudio(nullptr, false);
    struct stat status;
    // An open that creates a missing file would leave a plain file where the driver's node
    // belongs.
    EXPECT_NE(stat(audio0.c_str(), &status), 0);  // and no node was made for it
}
