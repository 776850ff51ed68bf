#include "network/RingBuffer.h"

#include "kernel/OSBuf.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Of 32 buffers 31 are handed out, each as a fresh buffer of its own data
// area; a buffer comes back by being released and is handed out again as
// good as new. Buffers of the pools or of another ring are not taken in.
TEST(RingBufferTest, ARingHandsOutOneBufferFewerThanItHoldsAndTakesBackOnlyItsOwn) {
    auto* ring = new RingBuffer(RingBuffer::kSocketRing);
    auto* other = new RingBuffer(4);
    EXPECT_TRUE(ring->Full());
    std::vector<OSBuf*> out;
    while (OSBuf* buf = ring->Get())
        out.push_back(buf);
    ASSERT_EQ(out.size(), 31u);
    EXPECT_EQ(ring->Size(), 0);
    for (OSBuf* buf : out) {
        EXPECT_EQ(buf->length, 0);
        EXPECT_EQ(buf->data, buf->area + SocketBuffer::kDataBytes);
    }
    OSBuf* first = out[0];
    first->PushData("some bytes");
    first->PullInt();
    first->PullInt();
    first->PullInt();
    ASSERT_TRUE(first->PullFailed());
    first->Free();
    EXPECT_EQ(ring->Size(), 1);
    OSBuf* again = ring->Get();
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->length, 0);
    EXPECT_FALSE(again->PullFailed()) << "handed out again as a fresh buffer";

    OSBuf* pooled = OSBuf::Alloc(10);
    EXPECT_EQ(ring->Put(pooled), -1);
    pooled->Free();
    OSBuf* foreign = other->Get();
    EXPECT_EQ(ring->Put(foreign), -1);
    foreign->Free();
    EXPECT_TRUE(other->Full());

    for (OSBuf* buf : out)
        buf->Free();
    EXPECT_TRUE(ring->Full());
    TestConsole().Clear();
    ring->Free();
    other->Free();
    EXPECT_TRUE(TestConsole().Contains("RingBuffer::Free - ")) << TestConsole().Text();
    EXPECT_TRUE(TestConsole().Contains(" deleting..."));
}

TEST(RingBufferTest, ABufferReleasedTwiceIsLoggedAndChangesNothing) {
    auto* ring = new RingBuffer(RingBuffer::kSocketRing);
    OSBuf* a = ring->Get();
    OSBuf* b = ring->Get();
    a->Free();
    TestConsole().Clear();
    a->Free();
    EXPECT_TRUE(TestConsole().Contains("SocketBuffer::Free = buffer freed twice!"));
    EXPECT_EQ(ring->Size(), 30);
    // The buffer is in the ring once: it is handed out once.
    std::vector<OSBuf*> out;
    while (OSBuf* buf = ring->Get())
        out.push_back(buf);
    EXPECT_EQ(out.size(), 30u);
    b->Free();
    for (OSBuf* buf : out)
        buf->Free();
    EXPECT_TRUE(ring->Full());
    ring->Free();
}

// The receive thread takes buffers while three other threads give them back,
// as the layers above a media socket do; no buffer is lost or handed out
// twice, and the sanitizer sees every hand-over ordered.
TEST(RingBufferTest, BuffersComeBackFromOtherThreadsWhileTheReceiverTakesThem) {
    constexpr int kTaken = 60000;
    auto* ring = new RingBuffer(RingBuffer::kSocketRing);
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<OSBuf*> held;
    std::set<OSBuf*> outstanding;
    bool done = false;
    std::vector<std::thread> releasers;
    for (int i = 0; i < 3; ++i) {
        releasers.emplace_back([&] {
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                changed.wait(lock, [&] { return done || !held.empty(); });
                if (held.empty())
                    return;
                OSBuf* buf = held.front();
                held.pop_front();
                outstanding.erase(buf);
                lock.unlock();
                buf->Free();
                lock.lock();
            }
        });
    }
    std::atomic<int> doubles{0};
    std::thread receiver([&] {
        for (int taken = 0; taken < kTaken;) {
            OSBuf* buf = ring->Get();
            if (buf == nullptr) {
                std::this_thread::yield();
                continue;
            }
            ++taken;
            buf->PushData(static_cast<unsigned long>(taken));
            std::lock_guard<std::mutex> lock(mutex);
            if (!outstanding.insert(buf).second)
                ++doubles;
            held.push_back(buf);
            changed.notify_one();
        }
    });
    receiver.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    }
    for (std::thread& t : releasers)
        t.join();
    EXPECT_EQ(doubles.load(), 0);
    EXPECT_TRUE(ring->Full()) << ring->Size() << " free";
    ring->Free();
}

}  // namespace
