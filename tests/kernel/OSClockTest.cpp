#include "kernel/OSClock.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class OSClockTest : public testing::Test {
protected:
    void TearDown() override { OSClockSeam::Reset(); }
};

}  // namespace

TEST_F(OSClockTest, ExpiryHoldsAcrossTheWrapOfTheClock) {
    // Margins of 100 ms keep the real time that passes between readings out
    // of the result.
    OSClockSeam::Set(0xFFFFFFFFu - 499);  // 500 ms before the wrap
    uint32_t start = os_clock();
    OSClockSeam::Advance(900);  // 400 ms after the wrap
    EXPECT_LT(os_clock(), start) << "the clock has wrapped";
    EXPECT_FALSE(os_expired(start, 1000));
    OSClockSeam::Advance(200);  // 600 ms after the wrap
    EXPECT_TRUE(os_expired(start, 1000));
}

TEST_F(OSClockTest, ExpiryComparesIn32Bits) {
    OSClockSeam::Set(100);
    uint32_t start = os_clock();
    // A start value above 32 bits, as an unsigned long can carry, is masked.
    EXPECT_FALSE(os_expired(0x100000000ul + start, 1000));
    OSClockSeam::Advance(1000);
    EXPECT_TRUE(os_expired(0x100000000ul + start, 1000));
    EXPECT_TRUE(os_expired(start, 0));
}

TEST_F(OSClockTest, SeamRunsItsHookOnEveryMove) {
    static int moves;
    moves = 0;
    OSClockSeam::SetAdvanceHook([] { ++moves; });
    OSClockSeam::Advance(60000);
    OSClockSeam::Set(5);
    OSClockSeam::SetAdvanceHook(nullptr);
    EXPECT_EQ(moves, 2);
}

TEST_F(OSClockTest, AFrozenClockMovesOnlyByTheSeamUntilReset) {
    OSClockSeam::Set(1000);
    OSClockSeam::Freeze();
    const uint32_t frozen = os_clock();
    Sleep(20);
    EXPECT_EQ(os_clock(), frozen);
    const uint32_t start = os_clock();
    OSClockSeam::Advance(299);
    EXPECT_FALSE(os_expired(start, 300));
    OSClockSeam::Advance(1);
    EXPECT_TRUE(os_expired(start, 300));
    OSClockSeam::Set(7);
    EXPECT_EQ(os_clock(), 7u);
    OSClockSeam::Reset();
    const uint32_t before = os_clock();
    Sleep(20);
    EXPECT_GE(os_clock() - before, 20u) << "runs again after Reset";
}

TEST_F(OSClockTest, ClockRunsInRealTime) {
    uint32_t before = os_clock();
    Sleep(20);
    uint32_t elapsed = os_clock() - before;
    EXPECT_GE(elapsed, 20u);
    EXPECT_LT(elapsed, 2000u);
}

TEST(SystemTimeTest, LocalConversionFollowsTheZoneAndKeepsMilliseconds) {
    // No other thread of this test program reads the time zone.
    setenv("TZ", "UTC-2", 1);
    tzset();
    _SYSTEMTIME utc{2026, 12, 0, 31, 23, 30, 15, 0, 0};
    _SYSTEMTIME local{};
    local.wMilliseconds = 777;
    SystemTimeToLocalTime(&utc, &local);
    EXPECT_EQ(local.wYear, 2027);
    EXPECT_EQ(local.wMonth, 1);
    EXPECT_EQ(local.wDay, 1);
    EXPECT_EQ(local.wDayOfWeek, 5);  // 1 January 2027 is a Friday
    EXPECT_EQ(local.wHour, 1);
    EXPECT_EQ(local.wMinute, 30);
    EXPECT_EQ(local.wSecond, 15);
    EXPECT_EQ(local.wMilliseconds, 777);

    // Read until both lie in one hour: a pair of reads may straddle its end,
    // two pairs in a row cannot.
    _SYSTEMTIME now_utc, now_local, again;
    for (int tries = 0; tries < 3; ++tries) {
        GetSystemTime(&now_utc);
        GetLocalTime(&now_local);
        GetSystemTime(&again);
        if (again.wHour == now_utc.wHour)
            break;
    }
    ASSERT_EQ(again.wHour, now_utc.wHour);
    EXPECT_EQ((now_utc.wHour + 2) % 24, now_local.wHour % 24);
    EXPECT_LT(now_utc.wMilliseconds, 1000);
    unsetenv("TZ");
    tzset();
}
