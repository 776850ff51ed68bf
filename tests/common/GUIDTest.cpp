/*
 * Checks GUIDs built from a time and a MAC: their byte layout, their distinctness when the clock
 * stands still, runs back or is shared by threads, and their text form. FakeClock replaces the
 * time source with two atomics, so the layout and stepping tests see a time that moves only when
 * they set it. The clock sequence carries over from one build to the next, so its checks compare
 * neighbouring GUIDs instead of expecting a fixed number. The configured MAC also outlasts a call,
 * and the node test clears it with null before it looks at random nodes.
 */
#include "common/GUID.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Guid = std::array<unsigned char, kGUIDSize>;

const unsigned char kMac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

// A clock that a test sets by hand.
std::atomic<uint32_t> fakeSeconds{0};
std::atomic<uint32_t> fakeMicroseconds{0};

// The time source is a plain function with no state argument, so the time it reports has to live
// at namespace scope.
void FakeTime(uint32_t* seconds, uint32_t* microseconds) {
    *seconds = fakeSeconds.load();
    *microseconds = fakeMicroseconds.load();
}

// Use one at a time: both values are shared, and the destructor takes out the time source
// whichever object installed it.
class FakeClock {
public:
    FakeClock(uint32_t seconds, uint32_t microseconds) {
        // The time is set before the source is installed, so a build cannot read the values left
        // by an earlier test.
        Set(seconds, microseconds);
        GUIDSeam::SetTimeSource(FakeTime);
    }
    ~FakeClock() { GUIDSeam::SetTimeSource(nullptr); }
    // The two stores are separate, so call this only while no other thread is building; a reader
    // between them would get a mixed time.
    void Set(uint32_t seconds, uint32_t microseconds) {
        fakeSeconds = seconds;
        fakeMicroseconds = microseconds;
    }
};

Guid Build(const unsigned char* mac) {
    Guid g{};
    BuildGUID(g.data(), mac);
    return g;
}

// The top two bits of byte 8 hold the variant and are masked off. Bytes 0x81 and 0x02 give 0x0102,
// or 258.
int ClockSeq(const Guid& g) { return ((g[8] & 0x3F) << 8) | g[9]; }

std::string ToString(const Guid& g) {
    char text[kGUIDTextSize];
    return GUIDToString(g.data(), text);
}

// The version is the high half of byte 7. A variant of binary 10 in the top two bits leaves byte 8
// between 0x80 and 0xBF.
void ExpectVersionAndVariant(const Guid& g) {
    EXPECT_EQ(g[7] >> 4, 1);
    EXPECT_GE(g[8], 0x80);
    EXPECT_LE(g[8], 0xBF);
}

}  // namespace

TEST(GUIDTest, LayoutOfTimeAndMac) {
    FakeClock clock(0xA2345678, 0x000ABCDE);
    Guid g = Build(kMac);
    // Both times are stored low byte first. The top four bits of the seconds give way to the
    // version, so 0xA2345678 is stored as 0x12345678.
    EXPECT_EQ((std::vector<int>(g.begin(), g.begin() + 8)),
              (std::vector<int>{0xDE, 0xBC, 0x0A, 0x00, 0x78, 0x56, 0x34, 0x12}));
    ExpectVersionAndVariant(g);
    EXPECT_EQ(0, std::memcmp(g.data() + 10, kMac, 6));
}

TEST(GUIDTest, ClockSequenceStepsWhenTimeDoesNotAdvance) {
    FakeClock clock(1000, 5);
    Guid first = Build(kMac);
    Guid sameMicrosecond = Build(kMac);
    EXPECT_EQ(ClockSeq(sameMicrosecond), (ClockSeq(first) + 1) & 0x3FFF);
    EXPECT_NE(first, sameMicrosecond);

    clock.Set(1000, 6);
    Guid later = Build(kMac);
    // An advancing clock leaves the sequence alone, since the new time already makes the GUID
    // different.
    EXPECT_EQ(ClockSeq(later), ClockSeq(sameMicrosecond));

    // A clock set back must not repeat the GUIDs of that earlier time.
    clock.Set(1000, 5);
    Guid setBack = Build(kMac);
    EXPECT_EQ(ClockSeq(setBack), (ClockSeq(later) + 1) & 0x3FFF);
    EXPECT_NE(setBack, first);
    EXPECT_NE(setBack, sameMicrosecond);

    // The 14-bit sequence wraps and every value is used once on the way.
    std::set<int> seen;
    // With the time frozen each build steps by one modulo 0x4000, so 16384 builds meet every value
    // once wherever the sequence started.
    for (int i = 0; i < 0x4000; ++i) {
        Guid g = Build(kMac);
        ExpectVersionAndVariant(g);
        seen.insert(ClockSeq(g));
    }
    EXPECT_EQ(seen.size(), 0x4000u);
}

TEST(GUIDTest, NodeComesFromTheGivenOrConfiguredMacOrRandom) {
    const unsigned char configured[6] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    GUIDSetMac(configured);
    EXPECT_EQ(0, std::memcmp(Build(nullptr).data() + 10, configured, 6));
    EXPECT_EQ(0, std::memcmp(Build(kMac).data() + 10, kMac, 6));

    GUIDSetMac(nullptr);
    std::set<std::vector<unsigned char>> nodes;
    for (int i = 0; i < 32; ++i) {
        Guid g = Build(nullptr);
        // Random nodes carry this bit and neither MAC used above does, so a leftover MAC would
        // fail here.
        EXPECT_NE(g[10] & 0x80, 0);
        nodes.emplace(g.begin() + 10, g.end());
    }
    EXPECT_GT(nodes.size(), 30u) << "random nodes repeat";
}

TEST(GUIDTest, TextForm) {
    Guid g;
    // Multiples of 17 run 0x00, 0x11 to 0xFF, so the text shows that bytes are printed in storage
    // order, with no field swapped.
    for (int i = 0; i < kGUIDSize; ++i)
        g[i] = static_cast<unsigned char>(i * 17);
    EXPECT_EQ(ToString(g), "00112233-4455-6677-8899-aabbccddeeff");

    for (int i = 0; i < 1000; ++i) {
        Guid built = Build(i % 2 ? kMac : nullptr);
        Guid back{};
        ASSERT_TRUE(GUIDFromString(back.data(), ToString(built).c_str()));
        ASSERT_EQ(back, built);
    }
}

TEST(GUIDTest, ReadingTheTextForm) {
    const Guid expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    const Guid zero{};
    struct Case {
        const char* text;
        bool ok;
        Guid value;
    };
    // Empty text, a lone quote and null read as the zero GUID with success. A closing quote is
    // accepted only after an opening one, while an opening one may stay unclosed.
    const Case cases[] = {
        {"00112233-4455-6677-8899-aabbccddeeff", true, expected},
        {"00112233-4455-6677-8899-AABBCCDDEEFF", true, expected},
        {"\"00112233-4455-6677-8899-aabbccddeeff", true, expected},
        {"\"00112233-4455-6677-8899-aabbccddeeff\"", true, expected},
        {"", true, zero},
        {"\"", true, zero},
        {"\"\"", true, zero},
        {nullptr, true, zero},
        {"00112233", false, zero},
        {"00112233-4455-6677-8899-aabbccddeef", false, zero},
        {"00112233-4455-6677-8899-aabbccddeeff0", false, zero},
        {"00112233-4455-6677-8899-aabbccddeeff ", false, zero},
        {"00112233-4455-6677-8899-aabbccddeeff\"", false, zero},
        {"00112233x4455-6677-8899-aabbccddeeff", false, zero},
        {"00112233-4455-6677-8899-aabbccddeefg", false, zero},
        {"0011223-34455-6677-8899-aabbccddeeff", false, zero},
        {"001122330445506677088990aabbccddeeff", false, zero},
        {"\"\"00112233-4455-6677-8899-aabbccddeeff", false, zero},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        Guid out;
        // The filler proves that a refused text also clears the output.
        out.fill(0x5A);
        EXPECT_EQ(GUIDFromString(out.data(), c.text), c.ok);
        EXPECT_EQ(out, c.value);
    }
}

TEST(GUIDTest, HexPairs) {
    struct Case {
        const char* text;
        int value;
    };
    // A character that is no hex digit counts as zero in its place, and a single digit is the high
    // half: "1" gives 0x10.
    const Case cases[] = {{"0f", 0x0F}, {"Ab", 0xAB}, {"ff", 0xFF}, {"g1", 0x01}, {"1", 0x10}, {"", 0}, {nullptr, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(aschex(c.text), c.value) << (c.text != nullptr ? c.text : "(null)");
}

TEST(GUIDTest, UniqueAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 100000;
    // Sized before the threads start, so each one fills its own slice without a lock and no
    // element moves.
    std::vector<Guid> all(static_cast<std::size_t>(kThreads) * kPerThread);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&all, t] {
            for (int i = 0; i < kPerThread; ++i)
                BuildGUID(all[static_cast<std::size_t>(t) * kPerThread + i].data(), kMac);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Compared as two 64-bit halves, which keeps the sort quick under the
    // thread sanitizer.
    std::vector<std::pair<uint64_t, uint64_t>> keys(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Guid& g = all[i];
        ASSERT_EQ(g[7] >> 4, 1);
        ASSERT_EQ(g[8] & 0xC0, 0x80);
        std::memcpy(&keys[i].first, g.data(), 8);
        std::memcpy(&keys[i].second, g.data() + 8, 8);
    }
    std::sort(keys.begin(), keys.end());
    // Sorting brings equal keys together, so comparing neighbours finds any repeat among the
    // 800000.
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << "a GUID was built twice";
}
