/*
 * Tests the pooled buffers from allocation to release: pool choice, pushes and pulls, guards,
 * bookkeeping, release callbacks, packing, copying and printing. Payload grows downwards from the
 * end of a buffer's area, so a push prepends and a pull takes from the front. The pools are global
 * and shared by the tests, so the fixture records their levels before each one and requires the
 * same levels afterwards. Fatal cases run in child processes and leave those levels alone.
 */
#include "kernel/OSBuf.h"

#include "kernel/KernelCfg.h"
#include "kernel/OSClock.h"
#include "tests/support/RecordingConsole.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

// The test main starts the kernel with the built-in configuration: pools of
// 0, 100, 600 and 1740 bytes holding 100, 25, 25 and 55 buffers, 50 bytes of
// header room.

namespace {

int PoolOf(const OSBuf* buf) {
    for (int i = 0; i < 4; ++i) {
        if (buf->pool == &OSBuf::buffer_pool[i])
            return i;
    }
    // Reached when the buffer belongs to none of the four pools, which then fails the comparison
    // with an expected index.
    return -1;
}

// Takes every free buffer of a pool and gives them back at the end.
class Drain {
public:
    explicit Drain(int pool) {
        // A request equal to a pool's buffer size goes to the next pool, so one byte less is asked
        // for: 99 empties the 100-byte pool. Pool zero is reached only by size 0.
        int size = pool == 0 ? 0 : static_cast<int>(KERNELCFG->bufSize[pool]) - 1;
        while (OSBuf::PoolSize(pool) > 0)
            held_.push_back(OSBuf::Alloc(size));
    }
    ~Drain() {
        for (OSBuf* buf : held_)
            buf->Free();
    }

private:
    std::vector<OSBuf*> held_;
};

// Callbacks are plain functions without captured state, so they reach the running test's vector
// through this pointer, which is set anew before each test.
std::vector<int>* calls;
void Record(OSObj*, void*, unsigned long value) { calls->push_back(static_cast<int>(value)); }

class OSBufTest : public testing::Test {
protected:
    void SetUp() override {
        calls = &recorded;
        TestConsole().Clear();
        for (int i = 0; i < 4; ++i)
            free[i] = OSBuf::PoolSize(i);
        callbacks = OSCallback::PoolSize();
    }
    // Locals of the test body, such as a pool drain, are already destroyed here and have returned
    // their buffers.
    void TearDown() override {
        // Every test gives back what it took.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(OSBuf::PoolSize(i), free[i]) << "pool " << i;
        EXPECT_EQ(OSCallback::PoolSize(), callbacks);
        OSClockSeam::Reset();
    }
    OSCallback* Callback(int value, OSCallbackRecord* rec = nullptr) {
        return OSCallback::Alloc(rec, Record, nullptr, nullptr, static_cast<unsigned long>(value));
    }
    static OSBuf* Holding(const std::string& text) { return OSBuf::Alloc(text.c_str()); }
    static std::string Payload(const OSBuf* buf) { return std::string(reinterpret_cast<char*>(buf->data), buf->length); }

    std::vector<int> recorded;
    int free[4];
    int callbacks;
};

}  // namespace

TEST_F(OSBufTest, TheWholeSizeChoosesTheSmallestPoolThatHoldsIt) {
    // The sizes sit on both sides of each boundary: 99 still fits the 100-byte pool, while 100
    // moves on to the 600-byte one.
    const struct {
        int size;
        int pool;
    } table[] = {{0, 0}, {1, 1}, {99, 1}, {100, 2}, {599, 2}, {600, 3}, {1739, 3}};
    for (const auto& row : table) {
        OSBuf* buf = OSBuf::Alloc(row.size);
        EXPECT_EQ(PoolOf(buf), row.pool) << "size " << row.size;
        EXPECT_EQ(buf->length, 0);
        EXPECT_EQ(buf->data, buf->area + buf->size) << "a fresh payload sits at the end of the area";
        EXPECT_EQ(buf->kind, 3);
        buf->Free();
    }
    // 32868 is 100 in its low 15 bits; it must not be served by a small pool.
    for (int size : {1740, 32868, -1}) {
        // The same impossible size has two outcomes: the trying form returns null, while the plain
        // form ends the process.
        EXPECT_EQ(OSBuf::TryAlloc(size), nullptr) << "size " << size;
        EXPECT_DEATH(OSBuf::Alloc(size), "above the largest pool") << "size " << size;
    }
}

TEST_F(OSBufTest, AnEmptyPoolIsPassedOverButPoolZeroIsNot) {
    {
        Drain one(1);
        OSBuf* buf = OSBuf::Alloc(1);
        // A request for one byte belongs in pool 1. With that drained, it is served from the next
        // larger pool.
        EXPECT_EQ(PoolOf(buf), 2);
        buf->Free();
    }
    EXPECT_DEATH(
        {
            Drain zero(0);
            OSBuf::Alloc(0);
        },
        "OSBuffer::Alloc Out Of Buffers 0");
}

TEST_F(OSBufTest, TryAllocDropsWithARateLimitedLogLine) {
    // Pool 3 is the largest, so with it drained a request of 600 bytes or more has nowhere to go
    // on to.
    Drain three(3);
    auto lines = [] {
        std::string text = TestConsole().Text();
        int n = 0;
        for (size_t at = 0; (at = text.find("OSBuf::TryAlloc", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    // Open a window of its own: earlier tests may have dropped too.
    OSClockSeam::Advance(1000);
    EXPECT_EQ(OSBuf::TryAlloc(600), nullptr);
    // The match stops before the count, which may include drops from earlier tests.
    EXPECT_TRUE(TestConsole().Contains("OSBuf::TryAlloc - no buffer for 600 bytes, "));
    TestConsole().Clear();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(OSBuf::TryAlloc(1000), nullptr);
    EXPECT_EQ(lines(), 0) << "no more than one line a second";
    OSClockSeam::Advance(1000);
    EXPECT_EQ(OSBuf::TryAlloc(700), nullptr);
    // The count covers the three silent drops and this one. The drop that opened the previous
    // window was already reported.
    EXPECT_TRUE(TestConsole().Contains("OSBuf::TryAlloc - no buffer for 700 bytes, 4 dropped"));
    EXPECT_EQ(OSBuf::TryAlloc(700), nullptr);
    EXPECT_EQ(lines(), 1);
    // Smaller requests still find room in the pools that have some.
    OSBuf* small = OSBuf::TryAlloc(10);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(PoolOf(small), 1);
    small->Free();
}

TEST_F(OSBufTest, TextAndByteAllocationsLeaveTheHeaderRoomInFront) {
    OSBuf* text = OSBuf::Alloc("0123456789");
    EXPECT_EQ(Payload(text), "0123456789");
    // The header room lets lower layers prepend without moving the payload. Ten bytes plus 50 fit
    // a 100-byte buffer, where the text starts at offset 90.
    EXPECT_GE(text->data - text->area, 50);
    EXPECT_EQ(text->data + text->length, text->area + text->size);
    const unsigned char bytes[] = {1, 2, 3};
    OSBuf* raw = OSBuf::Alloc(bytes, 3);
    EXPECT_EQ(raw->length, 3);
    EXPECT_EQ(std::memcmp(raw->data, bytes, 3), 0);
    text->Free();
    raw->Free();
}

TEST_F(OSBufTest, IntegersArePushedAndPulledLowestByteFirst) {
    OSBuf* buf = OSBuf::Alloc(100);
    buf->PushData(static_cast<unsigned char>(0x55));
    buf->PushData(static_cast<unsigned short>(0xA1B2));
    buf->PushData(static_cast<unsigned long>(0xCAFEF00Dul));
    buf->PushData(0x11223344);
    // Each push goes in front of the earlier ones, so the last integer comes first. The long takes
    // four bytes here whatever its size in memory: 4 + 4 + 2 + 1 = 11.
    const unsigned char expected[] = {0x44, 0x33, 0x22, 0x11, 0x0D, 0xF0, 0xFE, 0xCA, 0xB2, 0xA1, 0x55};
    ASSERT_EQ(buf->length, sizeof expected);
    EXPECT_EQ(std::memcmp(buf->data, expected, sizeof expected), 0);
    // Pulls must mirror the pushes in reverse order and with the same widths.
    EXPECT_EQ(buf->PullInt(), 0x11223344ul);
    EXPECT_EQ(buf->PullLong(), 0xCAFEF00Dul);
    EXPECT_EQ(buf->PullWord(), 0xA1B2);
    EXPECT_EQ(buf->PullByte(), 0x55);
    EXPECT_EQ(buf->length, 0);
    EXPECT_FALSE(buf->PullFailed());
    buf->Free();
}

TEST_F(OSBufTest, APullPastTheEndRemovesNothingAndIsReported) {
    // Three bytes of outside data: every pull wider than what is left fails.
    const unsigned char wire[] = {0x01, 0x02, 0x03};
    OSBuf* buf = OSBuf::Alloc(wire, 3);
    EXPECT_EQ(buf->PullInt(), 0ul);
    // The zero from a failed pull looks like a genuine zero, so this flag is what tells them
    // apart. Once set, it lasts until the buffer is allocated anew, as the end of this test shows.
    EXPECT_TRUE(buf->PullFailed());
    EXPECT_EQ(buf->length, 3) << "a failed pull takes nothing";
    EXPECT_EQ(buf->PullWord(), 0x0201);
    EXPECT_EQ(buf->PullWord(), 0);
    // The filler bytes show that a failed pull leaves the destination unwritten: one byte is left
    // and two are asked for.
    unsigned char out[2] = {0xEE, 0xEE};
    EXPECT_FALSE(buf->PullData(out, 2));
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(buf->PullByte(), 0x03);
    EXPECT_EQ(buf->PullByte(), 0);
    EXPECT_EQ(buf->length, 0);
    buf->Free();
    // A new allocation starts with a clean record.
    OSBuf* again = OSBuf::Alloc(10);
    EXPECT_FALSE(again->PullFailed());
    // Pulling nothing from an empty buffer is a success, not a pull past the end.
    EXPECT_TRUE(again->PullData(out, 0));
    again->Free();
}

TEST_F(OSBufTest, PushesStopAtTheFrontOfTheDataArea) {
    OSBuf* buf = OSBuf::Alloc(1);  // pool 1: 100 bytes
    // Leaves exactly four bytes in front, which the next pushes use up as 2 + 1 + 1.
    buf->PushDown(96);
    buf->PushData(static_cast<unsigned short>(7));
    buf->PushData(static_cast<unsigned char>(1));
    buf->PushData(reinterpret_cast<const unsigned char*>("x"), 1);
    EXPECT_EQ(buf->data, buf->area);
    // The forms of push are tried separately, with the buffer still full each time, because a
    // death statement changes only its child process.
    EXPECT_DEATH(buf->PushDown(1), "OSBuf::Pushdown Too far");
    EXPECT_DEATH(buf->PushData("y"), "OSBuf::PushData Too far");
    EXPECT_DEATH(buf->PushData(1), "OSBuf::PushData Too far");
    const unsigned char range[2] = {1, 2};
    EXPECT_DEATH(buf->PushData(range, range + 2), "OSBuf::PushData Too far");
    buf->Free();
}

TEST_F(OSBufTest, ALentPoolZeroBufferChecksPushesAgainstTheLentMemory) {
    static unsigned char memory[200];
    OSBuf* buf = OSBuf::Alloc(0);
    EXPECT_EQ(buf->area, nullptr);
    // Pool zero buffers have no memory of their own. The lender sets area, size and data together,
    // with data at the end so that pushes can grow downwards.
    buf->area = memory;
    buf->size = sizeof memory;
    buf->data = memory + sizeof memory;
    // 196 bytes and a four-byte integer fill the 200 lent bytes exactly.
    buf->PushDown(196);
    buf->PushData(0x01020304);
    EXPECT_EQ(buf->data, memory);
    EXPECT_DEATH(buf->PushDown(1), "OSBuf::Pushdown Too far");
    buf->Free();
    OSBuf* next = OSBuf::Alloc(0);
    EXPECT_EQ(next->area, nullptr) << "the lent memory is forgotten on release";
    EXPECT_DEATH(next->PushData(1), "OSBuf::PushData Too far") << "no memory was lent";
    next->Free();
}

TEST_F(OSBufTest, ReleaseCatchesCorruptionAndDoubleFrees) {
    // The payload starts at offset 99 and is two bytes long, so it ends at 101 in an area of 100:
    // an overrun of one byte.
    EXPECT_DEATH(
        {
            OSBuf* buf = OSBuf::Alloc(1);
            buf->data = buf->area + buf->size - 1;
            buf->length = 2;
            buf->data[1] = 0;  // the last payload byte lies on the first guard byte
            buf->Free();
        },
        "OSBuf::Free - Corrupted Overhang \\(size 100, data 99, length 2, overrun 1\\)");
    EXPECT_DEATH(
        {
            OSBuf* buf = OSBuf::Alloc(1);
            buf->data = buf->area - 1;
            buf->Free();
        },
        "OSBuf::Free - Corrupted buffer - pushed down too far");
    EXPECT_DEATH(
        {
            OSBuf* buf = OSBuf::Alloc(1);
            buf->Free();
            buf->Free();
        },
        "OSBuffer::Free freed twice 0x[0-9a-f]+ 100");
    EXPECT_DEATH(
        {
            OSBuf* buf = OSBuf::Alloc(1);
            buf->magic = 0;
            buf->Free();
        },
        "OSBuf::Free - Corrupt");
    EXPECT_DEATH(
        {
            OSLinkList list;
            OSBuf* buf = OSBuf::Alloc(1);
            list.Append(buf);
            buf->Free();
        },
        "still in a list");
}

TEST_F(OSBufTest, BookkeepingFollowsEveryBufferInUse) {
    uint32_t before = OSBuf::allocated_list.count;
    std::vector<OSBuf*> held;
    for (int i = 0; i < 20; ++i)
        held.push_back(OSBuf::Alloc(i * 80));
    EXPECT_EQ(OSBuf::allocated_list.count, before + 20);
    // Shuffling releases buffers from the middle of the list as well as its ends. The fixed seed
    // keeps the order repeatable.
    std::shuffle(held.begin(), held.end(), std::mt19937(3));
    for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_GE(OSBuf::allocated_list.PosInList(held[i]), 0);
        held[i]->Free();
        EXPECT_EQ(OSBuf::allocated_list.PosInList(held[i]), -1);
        // After the release at index i, i + 1 of the 20 buffers are gone: at i = 0, 19 remain
        // above the starting count.
        EXPECT_EQ(OSBuf::allocated_list.count, before + 20 - i - 1);
    }
    {
        Drain one(1);
        EXPECT_EQ(OSBuf::min_count[1], 0) << "the low-water mark records the drained pool";
    }
}

TEST_F(OSBufTest, CallbacksRunOnReleaseNewestFirstFirstListBeforeSecond) {
    OSBuf* buf = OSBuf::Alloc(10);
    buf->AddCallback(Callback(1));
    buf->AddCallback(Callback(2));
    buf->AddCallback(Callback(3), true);
    buf->AddCallback(Callback(4), true);
    EXPECT_TRUE(recorded.empty());
    buf->Free();
    // Passing true selects the second list. Each list runs newest first, giving 2, 1 and then 4,
    // 3.
    EXPECT_EQ(recorded, (std::vector<int>{2, 1, 4, 3}));
}

TEST_F(OSBufTest, CancelledCallbacksNeverRun) {
    OSBuf* buf = OSBuf::Alloc(10);
    {
        OSCallbackRecord record;
        buf->AddCallback(Callback(1, &record));
        buf->AddCallback(Callback(2));
        buf->AddCallback(Callback(3, &record), true);
        // One record tracks its callbacks across both lists; callback 2 was made without a record
        // and so survives the cancelling.
        EXPECT_EQ(record.count, 2u);
        record.CancelCallbacks();
        EXPECT_EQ(record.count, 0u);
        // Added after the explicit cancel, so only the record's destructor can keep it from
        // running when the buffer is released below.
        buf->AddCallback(Callback(5, &record));
    }  // the record's destructor cancels what was added since
    buf->Free();
    EXPECT_EQ(recorded, (std::vector<int>{2}));
}

TEST_F(OSBufTest, AnEmptyCallbackPoolWarnsAndIsNotFatal) {
    std::vector<OSCallback*> taken;
    while (OSCallback::PoolSize() > 0)
        taken.push_back(Callback(0));
    EXPECT_EQ(Callback(0), nullptr);
    EXPECT_TRUE(TestConsole().Contains("OSCallback::Alloc Out Of Callbacks"));
    for (OSCallback* cb : taken)
        cb->Free();
    // The loop above has already returned this callback, so a second release must be caught.
    EXPECT_DEATH(taken[0]->Free(), "OSCallback::Free already free");
}

TEST_F(OSBufTest, CompactPacksBehindTheTailAndMovesTheCallbacksWithTheBytes) {
    OSBuf* tail = Holding("abc");  // pool 1: 100 bytes, payload at the end
    tail->AddCallback(Callback(1));
    OSBuf* piece = Holding("defg");
    piece->AddCallback(Callback(2));
    piece->AddCallback(Callback(3));
    // A null result means the packed buffer is gone and must not be touched again. A limit of 0
    // leaves only the free room to bound the packing.
    EXPECT_EQ(tail->Compact(piece, 0), nullptr) << "absorbed and released";
    EXPECT_EQ(Payload(tail), "abcdefg");
    EXPECT_EQ(tail->data, tail->area + 50) << "the payload moved to the front, past the header room";
    EXPECT_TRUE(recorded.empty()) << "the packed buffer's callbacks wait for the bytes";

    // Room is 100 - 7 - 50 = 43 bytes: a longer buffer keeps its rest.
    OSBuf* big = Holding(std::string(45, 'x'));
    big->AddCallback(Callback(4));
    EXPECT_EQ(tail->Compact(big, 0), big);
    // 43 of the 45 bytes fit, so the tail holds 7 + 43 = 50 and, with the header room, is full.
    EXPECT_EQ(tail->length, 50);
    EXPECT_EQ(Payload(big), "xx");
    // A fragment limit stops packing at that length.
    OSBuf* limited = Holding("0123456789");
    OSBuf* other = Holding("ABCDEFGHIJ");
    EXPECT_EQ(limited->Compact(other, 14), other);
    // Ten bytes are present and the limit is 14, so four are taken although the buffer has room
    // for more.
    EXPECT_EQ(Payload(limited), "0123456789ABCD");
    EXPECT_EQ(limited->Compact(other, 14), other) << "a full fragment takes nothing";
    EXPECT_EQ(Payload(other), "EFGHIJ");
    other->Free();
    limited->Free();
    big->Free();
    // Callback 4 stayed with its buffer because two of its bytes were left behind; it runs when
    // that buffer is released.
    EXPECT_EQ(recorded, (std::vector<int>{4}));
    recorded.clear();
    tail->Free();
    // The tail's own callback first, then the moved list in its order.
    EXPECT_EQ(recorded, (std::vector<int>{1, 3, 2}));
}

TEST_F(OSBufTest, DuplicateAndCopyDataCopyThePayload) {
    OSBuf* buf = Holding("payload");
    buf->flags = 0x42;
    OSBuf* copy = buf->Duplicate();
    EXPECT_NE(copy, buf);
    EXPECT_EQ(Payload(copy), "payload");
    EXPECT_EQ(copy->flags, 0x42);
    const unsigned char small[] = {9, 8, 7};
    EXPECT_EQ(buf->CopyData(small, 3), buf) << "large enough: reused";
    EXPECT_EQ(buf->length, 3);
    EXPECT_EQ(buf->data, buf->area + buf->size - 3);
    std::vector<unsigned char> large(200, 0x33);
    // The returned pointer must replace the old one. The old buffer is not released here, so the
    // level check after the test shows that the call did it.
    OSBuf* moved = buf->CopyData(large.data(), 200);  // 100 bytes are too few for 250
    EXPECT_NE(moved, buf);
    EXPECT_EQ(PoolOf(moved), 2);
    EXPECT_EQ(moved->length, 200);
    EXPECT_EQ(moved->data[199], 0x33);
    moved->Free();
    copy->Free();
}

TEST_F(OSBufTest, PrintNamesTheOwnerAndDumpsAtMost64Bytes) {
    // 83 bytes plus 50 of header room exceed 100, hence the size 600 in the output.
    OSBuf* buf = Holding(std::string("ABC") + std::string(80, 'z'));
    buf->Print();
    EXPECT_TRUE(TestConsole().Contains(", size 600, len 83, age 0s, ptr (nil)"));
    EXPECT_TRUE(TestConsole().Contains("0000  41 42 43 7a"));
    // Rows hold 16 bytes, so 64 bytes end with the row at offset 0030, and 0040 would be a fifth.
    EXPECT_TRUE(TestConsole().Contains("0030  7a"));
    EXPECT_FALSE(TestConsole().Contains("0040 ")) << "64 bytes at most";
    TestConsole().Clear();
    OSBuf* small = Holding("AB\x01");
    // The owner is a code address. That of a known library function lets the test look for its
    // symbol name in the output.
    small->owner = reinterpret_cast<uintptr_t>(&getpid);
    small->localAddress = inet_addr("127.0.0.1");
    small->localPort = htons(5060);
    small->remoteAddress = inet_addr("10.0.0.2");
    small->remotePort = htons(1720);
    small->Print();
    EXPECT_TRUE(TestConsole().Contains("getpid) [127.0.0.1:5060,10.0.0.2:1720]")) << TestConsole().Text();
    std::vector<std::string> writes = TestConsole().Writes();
    // The 13 absent bytes are padded with three spaces each to keep the text column aligned, and
    // the unprintable 0x01 shows as a dot.
    EXPECT_EQ(writes.back(), "0000  41 42 01" + std::string(13 * 3, ' ') + "  AB.");
    TestConsole().Clear();
    OSBuf::dump_allocated();
    EXPECT_TRUE(TestConsole().Contains("OSBuffer: L="));
    EXPECT_TRUE(TestConsole().Contains("getpid"));
    buf->Free();
    small->Free();
}

TEST_F(OSBufTest, BuffersMoveBetweenThreads) {
    // Allocation on one thread, release on another, many at once.
    std::vector<std::thread> threads;
    // Each thread holds at most two buffers, so no more than eight are out at once and the pools
    // cannot run dry. The sizes reach all four pools, and reading back the pushed number would
    // reveal a buffer given to two threads.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                OSBuf* a = OSBuf::Alloc(1 + i % 700);
                OSBuf* b = OSBuf::Alloc(i % 90);
                a->PushData(i);
                b->Free();
                EXPECT_EQ(a->PullInt(), static_cast<unsigned long>(i));
                a->Free();
            }
        });
    }
    // All threads must finish before the fixture compares the pool levels.
    for (auto& t : threads)
        t.join();
}
