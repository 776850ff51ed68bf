// The device task over a FIFO and a pseudo-terminal: reads cut into lines
// or passed whole on the thread that made the task, the queue of 50 unread
// buffers, the end of a file, writes to the device and a stop that wakes
// the reader and closes the file only after it has ended.

#include "common/DeviceTask.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TempDir.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kMinuteMs = 60000;

class RecordingTask : public DeviceTask {
public:
    explicit RecordingTask(bool wholeReads) : DeviceTask(wholeReads) {}
    ~RecordingTask() override { Stop(); }

    void Receive(OSBuf* buf) override {
        std::lock_guard<std::mutex> held(mutex);
        received.emplace_back(reinterpret_cast<const char*>(buf->data), buf->length);
        threads.push_back(pthread_self());
        buf->Free();
    }

    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> held(mutex);
        return received;
    }
    bool AllOn(pthread_t thread) {
        std::lock_guard<std::mutex> held(mutex);
        for (pthread_t t : threads)
            if (!pthread_equal(t, thread))
                return false;
        return true;
    }
    using DeviceTask::ReaderEnded;

private:
    std::mutex mutex;
    std::vector<std::string> received;
    std::vector<pthread_t> threads;
};

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class DeviceTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestConsole().Clear();
        fifo = dir.File("device");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    void TearDown() override {
        thread.Run([this] { task.reset(); });
        if (writer >= 0)
            close(writer);
        OSClockSeam::Reset();
    }

    // The task started on path on the trigger thread.
    int Start(bool wholeReads, const std::string& path) {
        int started = 0;
        thread.Run([&] {
            task = std::make_unique<RecordingTask>(wholeReads);
            started = task->Start(path.c_str());
        });
        return started;
    }
    // The FIFO's writing end; the task holds it open for reading already.
    void OpenWriter() {
        writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
    }
    void Write(const std::string& bytes) {
        ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::vector<std::string> ReceivedWhenThereAre(size_t n) {
        EXPECT_TRUE(WaitFor([&] { return task->Received().size() >= n; }, kMinuteMs));
        return task->Received();
    }

    TempDir dir;
    std::string fifo;
    int writer = -1;
    TriggerThread thread;
    std::unique_ptr<RecordingTask> task;
};

}  // namespace

TEST_F(DeviceTaskTest, ReadsAreCutIntoLinesOrPassedWholeOnTheTasksThread) {
    struct Row {
        bool wholeReads;
        std::vector<std::string> received;
    };
    const Row rows[] = {
        {false, {"a\n", "bc\n", "d"}},
        {true, {"a\nbc\nd"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.wholeReads);
        ASSERT_EQ(Start(row.wholeReads, fifo), 0);
        OpenWriter();
        Write("a\nbc\nd");  // one read: a pipe write this small arrives whole
        EXPECT_EQ(ReceivedWhenThereAre(row.received.size()), row.received);
        EXPECT_TRUE(task->AllOn(thread.Handle()));
        thread.Run([this] { task.reset(); });
        close(writer);
        writer = -1;
    }
}

TEST_F(DeviceTaskTest, WithFiftyBuffersUnreadTheNextReadIsDropped) {
    // The clock moves only when the test moves it, so the long-queue line's
    // once-a-second rule is the test's to step past.
    OSClockSeam::Freeze();
    ASSERT_EQ(Start(true, fifo), 0);
    OpenWriter();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The task's thread takes nothing from here on: it waits in this work
    // before the first buffer is read, so no delivery can come before it.
    std::promise<void> holding;
    thread.Post([released, &holding] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();

    auto chunk = [](int n) {
        char text[16];
        std::snprintf(text, sizeof text, "%02d\n", n);
        return std::string(text);
    };
    for (int n = 0; n < 50; ++n) {
        Write(chunk(n));
        ASSERT_TRUE(WaitFor([&] { return task->Queued() == static_cast<uint32_t>(n + 1); }, kMinuteMs)) << n;
    }
    EXPECT_TRUE(TestConsole().Contains("*************** DeviceTask::Main " + fifo + " - q.Size = 11 ****************"));
    EXPECT_FALSE(TestConsole().Contains("q.Size = 50"));  // within the second of the first line
    OSClockSeam::Advance(1000);
    Write(chunk(50));
    EXPECT_TRUE(WaitFor([] { return TestConsole().Contains("q.Size = 50"); }, kMinuteMs));
    EXPECT_EQ(task->Queued(), 50u);

    release.set_value();
    std::vector<std::string> received = ReceivedWhenThereAre(50);
    ASSERT_EQ(received.size(), 50u);
    for (int n = 0; n < 50; ++n)
        EXPECT_EQ(received[n], chunk(n));
    Write(chunk(51));
    received = ReceivedWhenThereAre(51);
    EXPECT_EQ(received.back(), chunk(51));  // 50 was dropped, not held back
}

TEST_F(DeviceTaskTest, StopWakesTheBlockedReaderAndClosesTheFileAfterIt) {
    ASSERT_EQ(Start(false, fifo), 0);
    EXPECT_TRUE(task->Running());
    thread.Run([this] { task->Stop(); });
    const std::vector<std::string> lines = TestConsole().Writes();
    const std::vector<std::string> expected = {
        "DeviceTask::Stop " + fifo,
        "DeviceTask::Stop " + fifo + " - signal",
        "DeviceTask::Main " + fifo + " - thread exiting",
        "DeviceTask::Stop " + fifo + " - closed",
        "DeviceTask::Stop " + fifo + " - stopped",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(task->Running());
    // Nobody reads the FIFO any more.
    EXPECT_EQ(open(fifo.c_str(), O_WRONLY | O_NONBLOCK), -1);
    EXPECT_EQ(errno, ENXIO);
    int again = 0;
    thread.Run([&] { again = task->Start(fifo.c_str()); });
    EXPECT_EQ(again, -1);  // stopping is final
}

TEST_F(DeviceTaskTest, TheEndOfAFileEndsTheReaderInsteadOfSpinning) {
    const std::string file = dir.File("plain");
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("x\n", f);
    std::fclose(f);
    ASSERT_EQ(Start(false, file), 0);
    EXPECT_EQ(ReceivedWhenThereAre(1), std::vector<std::string>{"x\n"});
    // The reader marks itself ended, then says so.
    EXPECT_TRUE(WaitFor(
        [&] { return task->ReaderEnded() && TestConsole().Contains("DeviceTask::Main " + file + " - thread exiting"); },
        kMinuteMs));
    const std::string log = TestConsole().Text();
    EXPECT_EQ(Count(log, "DeviceTask::Main " + file + " - end of file"), 1);
    EXPECT_EQ(Count(log, " - thread exiting"), 1);
    thread.Run([this] { task->Stop(); });
    EXPECT_TRUE(TestConsole().Contains("DeviceTask::Stop " + file + " - closed"));
}

TEST_F(DeviceTaskTest, AFileThatCannotBeOpenedLeavesTheTaskIdle) {
    const std::string missing = dir.File("missing");
    EXPECT_EQ(Start(false, missing), -1);
    EXPECT_TRUE(TestConsole().Contains("DeviceTask::Start " + missing + " - open failed 2"));
    EXPECT_FALSE(task->Running());
    const unsigned char bytes[] = "ignored";
    task->Send(bytes, 7);  // nothing open: nothing written, nothing logged
    thread.Run([this] { task->Stop(); });
    EXPECT_FALSE(TestConsole().Contains(" - closed"));
    EXPECT_FALSE(TestConsole().Contains("write error"));
    EXPECT_TRUE(TestConsole().Contains("DeviceTask::Stop " + missing + " - stopped"));
}

TEST_F(DeviceTaskTest, SendWritesToTheDeviceFromAnyThread) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    // Raw, so that the terminal neither echoes nor edits what passes.
    const int setup = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(setup, 0);
    termios mode;
    ASSERT_EQ(tcgetattr(setup, &mode), 0);
    cfmakeraw(&mode);
    ASSERT_EQ(tcsetattr(setup, TCSANOW, &mode), 0);

    ASSERT_EQ(Start(false, terminal), 0);
    const unsigned char text[] = "dial 200\n";
    task->Send(text, 9);
    task->Send(OSBuf::Alloc("hold\n"));
    char read_back[32] = {};
    size_t have = 0;
    pollfd ready = {master, POLLIN, 0};
    while (have < 14 && poll(&ready, 1, kMinuteMs) == 1) {
        const ssize_t n = read(master, read_back + have, sizeof read_back - 1 - have);
        ASSERT_GT(n, 0);
        have += static_cast<size_t>(n);
    }
    EXPECT_EQ(std::string(read_back, have), "dial 200\nhold\n");

    ASSERT_EQ(write(master, "ring\n", 5), 5);
    EXPECT_EQ(ReceivedWhenThereAre(1), std::vector<std::string>{"ring\n"});
    thread.Run([this] { task->Stop(); });
    close(setup);
    close(master);
}
