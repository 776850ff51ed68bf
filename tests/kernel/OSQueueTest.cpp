/*
 * Tests queues of linked elements and the byte stream that stores its data in a queue of buffers.
 * Data goes in as whole buffers or text and comes out by byte, by count or by buffer, while
 * callbacks attached to a buffer must wait until its bytes have been consumed. The stream tests
 * share a fixture that collects callback numbers and compares the buffer pools before and after,
 * so a buffer that is not released fails the test.
 */
#include "kernel/OSQueue.h"

#include "kernel/OSBuf.h"
#include "kernel/OSStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Item : OSLinkListObj {
    explicit Item(int* freed = nullptr) : freed(freed) {}
    // Flush releases elements through Free, so the count shows that it was called, not merely that
    // the element was destroyed.
    void Free() override {
        if (freed != nullptr)
            ++*freed;
        delete this;
    }
    int* freed;
};

// Record is a plain function without access to the fixture, so it reaches the current test's
// vector through this pointer, which SetUp sets.
std::vector<int>* calls;
void Record(OSObj*, void*, unsigned long value) { calls->push_back(static_cast<int>(value)); }

OSBuf* Text(const std::string& text) { return OSBuf::Alloc(text.c_str()); }

std::string Contents(OSStream& stream) {
    std::string all(stream.Length(), '\0');
    stream.Read(0, all.size(), reinterpret_cast<unsigned char*>(&all[0]));
    return all;
}

std::vector<int> Lengths(OSStream& stream) {
    std::vector<int> lengths;
    OSListIterator it(&stream);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        lengths.push_back(static_cast<OSBuf*>(static_cast<OSLinkListObj*>(o))->length);
    return lengths;
}

class OSStreamTest : public testing::Test {
protected:
    void SetUp() override {
        calls = &recorded;
        for (int i = 0; i < 4; ++i)
            free[i] = OSBuf::PoolSize(i);
    }
    // Streams local to a test body are already destroyed here, so the buffers they held are back.
    // A buffer obtained from Get must have been freed by the test itself.
    void TearDown() override {
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(OSBuf::PoolSize(i), free[i]) << "pool " << i;
    }
    // The number travels as the callback's argument, so the record shows which callbacks ran and
    // in what order.
    OSBuf* WithCallback(const std::string& text, int value) {
        OSBuf* buf = Text(text);
        buf->AddCallback(OSCallback::Alloc(nullptr, Record, nullptr, nullptr, static_cast<unsigned long>(value)));
        return buf;
    }
    std::vector<int> recorded;
    int free[4];
};

}  // namespace

TEST(OSQueueTest, ElementsComeAndGoAndFlushReleasesThem) {
    int freed = 0;
    OSQueue queue(0);
    auto* a = new Item(&freed);
    auto* b = new Item(&freed);
    auto* c = new Item(&freed);
    queue.Append(a);
    queue.Insert(b);
    queue.Append(c);
    EXPECT_EQ(queue.count, 3u);
    EXPECT_EQ(queue.FirstObject(), b);
    EXPECT_EQ(queue.LastObject(), c);
    // The order was b, a, c. Once removed, b belongs to the caller and is deleted directly, so
    // Flush accounts for the two counted releases.
    queue.Remove(b);
    delete b;
    queue.Flush();
    EXPECT_EQ(freed, 2);
    EXPECT_EQ(queue.count, 0u);
}

TEST(OSQueueTest, AQueueDeletesItsContentsOnlyWhenAskedTo) {
    int destroyed = 0;
    struct Counted : OSLinkListObj {
        explicit Counted(int* n) : n(n) {}
        ~Counted() override { ++*n; }
        int* n;
    };
    // Lives outside the inner block so that its state can be examined after the borrowing queue is
    // gone.
    Counted kept(&destroyed);
    {
        OSQueue owning(1);
        owning.Append(new Counted(&destroyed));
        OSQueue borrowing(0);
        borrowing.Append(&kept);
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(kept.InList()) << "free for another list";
}

TEST(OSQueueTest, AProtectedQueueHandsBuffersOverAndPacksSmallOnes) {
    OSProtectedQueue queue;
    EXPECT_EQ(queue.FirstBufAndRemove(), nullptr);
    OSBuf* big = OSBuf::Alloc(1000);  // pool 3: 1740 bytes
    big->PushDown(1000);
    queue.AppendBufAndCompact(big);
    queue.AppendBufAndCompact(OSBuf::Alloc(std::string(300, 'a').c_str()));
    EXPECT_EQ(queue.count, 1u) << "packed into the last buffer";
    // 1400 bytes at most in one buffer: 100 of these 300 still fit.
    queue.AppendBufAndCompact(OSBuf::Alloc(std::string(300, 'b').c_str()));
    // The first buffer held 1000 + 300 bytes and takes 100 more to reach 1400; the other 200 start
    // a second buffer.
    EXPECT_EQ(queue.count, 2u);
    OSBuf* first = queue.FirstBufAndRemove();
    EXPECT_EQ(first->length, 1400);
    EXPECT_EQ(first->data[1399], 'b');
    OSBuf* second = queue.FirstBufAndRemove();
    EXPECT_EQ(second->length, 200);
    EXPECT_EQ(queue.FirstBufAndRemove(), nullptr);
    first->Free();
    second->Free();
}

TEST_F(OSStreamTest, BytesAreReadAcrossBuffersAndTakenOneByOne) {
    OSStream stream(0, 0);
    EXPECT_EQ(stream.Getc(), -1);
    unsigned char byte = 0;
    EXPECT_EQ(stream.Get(&byte), 0);
    stream.Add("abc");
    stream.Add("defg");
    // The byte 0xFF must come back from Getc as 255, distinct from the -1 of an empty stream.
    const unsigned char high[] = {0xFF};
    stream.Add(high, 1);
    EXPECT_EQ(stream.Length(), 8u);
    unsigned char out[8] = {};
    // Of the 8 bytes held, 4 lie at or after position 4, so a request for 10 returns 4.
    EXPECT_EQ(stream.Read(4, 10, out), 4u) << "from inside the second buffer to the end";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "efg");
    EXPECT_EQ(stream.Length(), 8u) << "reading takes nothing";
    EXPECT_EQ(stream.Getc(), 'a');
    EXPECT_EQ(stream.Get(&byte), 1);
    EXPECT_EQ(byte, 'b');
    // With a and b already taken, this drops c to f and crosses from the first buffer into the
    // second.
    EXPECT_EQ(stream.Discard(4), 4u);
    EXPECT_EQ(stream.Getc(), 'g');
    EXPECT_EQ(stream.Getc(), 255);
    EXPECT_EQ(stream.Getc(), -1);
    EXPECT_EQ(stream.count, 0u);
}

TEST_F(OSStreamTest, DiscardingMoreThanIsHeldEmptiesTheStream) {
    OSStream stream(0, 0);
    stream.Add("12345");
    stream.Add("678");
    // The result is the number of bytes really dropped, 5 + 3, not the number asked for.
    EXPECT_EQ(stream.Discard(100), 8u);
    EXPECT_EQ(stream.Length(), 0u);
    EXPECT_EQ(stream.Get(), nullptr);
}

TEST_F(OSStreamTest, PackingSplitsLargeBuffersIntoFragments) {
    OSStream stream(1, 0);
    stream.SetMaxFragment(500);
    OSBuf* large = OSBuf::Alloc(1300);
    // Only 1200 of the 1300 bytes are put to use, and only those are split up.
    large->PushDown(1200);
    // The pattern repeats every 251 bytes, out of step with the 500-byte fragments, so fragments
    // in the wrong order show. Position 777 expects 24, whereas 277, one fragment earlier, would
    // hold 26.
    for (int i = 0; i < 1200; ++i)
        large->data[i] = static_cast<unsigned char>(i % 251);
    stream.Add(large);
    EXPECT_EQ(Lengths(stream), (std::vector<int>{500, 500, 200}));
    EXPECT_EQ(stream.Length(), 1200u);
    unsigned char at[1];
    stream.Read(777, 1, at);
    EXPECT_EQ(at[0], 777 % 251);
    // Small pieces fill up the last fragment.
    stream.Add("xyz");
    // The last fragment had room, so it grows from 200 to 203 and no fourth buffer is added.
    EXPECT_EQ(Lengths(stream), (std::vector<int>{500, 500, 203}));
}

TEST_F(OSStreamTest, ABufferLimitKeepsTheNewest) {
    OSStream stream(0, 0);
    // The byte limit is far out of reach, so the limit of two buffers decides. Adding a third
    // drops the oldest, "one".
    stream.SetMaxLength(100000, 2);
    stream.Add("one");
    stream.Add("two");
    EXPECT_TRUE(stream.IsFull());
    stream.Add("three");
    EXPECT_EQ(stream.count, 2u);
    EXPECT_EQ(Contents(stream), "twothree");
    OSStream unlimited(0, 0);
    EXPECT_TRUE(unlimited.IsFull()) << "no byte limit set";
}

TEST_F(OSStreamTest, AChunksCallbacksRunOnceAllOfItsBytesAreConsumed) {
    OSStream stream(1, 0);
    stream.Add(WithCallback("0123456789", 1));
    stream.Add(WithCallback("abcde", 2));
    EXPECT_EQ(stream.count, 1u) << "packed into one buffer";
    // Both chunks share one buffer, so the stream has to track where each ends: the first after 10
    // bytes, the second after 15.
    EXPECT_EQ(stream.Discard(8), 8u);
    EXPECT_TRUE(recorded.empty()) << "8 of the first 10 bytes";
    EXPECT_EQ(stream.Getc(), '8');
    EXPECT_EQ(stream.Getc(), '9');
    EXPECT_EQ(recorded, (std::vector<int>{1}));
    // Taking the whole buffer consumes the remaining "abcde", which completes the second chunk.
    // The buffer then belongs to the caller.
    OSBuf* rest = stream.Get();
    EXPECT_EQ(recorded, (std::vector<int>{1, 2}));
    rest->Free();
    // Pending chunks run when the stream is flushed.
    stream.Add(WithCallback("later", 3));
    stream.Flush();
    EXPECT_EQ(recorded, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(stream.Length(), 0u);
}

TEST_F(OSStreamTest, ChunksBeyondTheRingStillRunNoEarlierThanTheirBytes) {
    OSStream stream(1, 0);
    stream.SetMaxFragment(0);
    for (int i = 0; i < 40; ++i)
        stream.Add(WithCallback("x", i));
    // Each chunk is one byte long, so 30 bytes complete exactly 30 callbacks.
    stream.Discard(30);
    EXPECT_EQ(recorded.size(), 30u);
    stream.Discard(9);
    EXPECT_EQ(recorded.size(), 30u) << "the merged chunk waits for its last byte";
    // The last ten callbacks share one chunk and run together when byte 40 goes.
    stream.Discard(1);
    EXPECT_EQ(recorded.size(), 40u);
    std::vector<int> sorted(recorded);
    // Sorted first because the order of callbacks within the merged chunk is not part of what is
    // checked.
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(sorted[i], i) << "each once";
}
