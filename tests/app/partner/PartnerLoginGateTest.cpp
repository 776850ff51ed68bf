// The slowing of failed partner logins on the clock seam: the delays of one
// address, the delay in total that holds back every address that failed,
// the address without failures let through, and the records forgotten.

#include "app/partner/PartnerLoginGate.h"

#include "kernel/OSClock.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kA = 0x0A000001;
constexpr uint32_t kB = 0x0A000002;
constexpr uint32_t kC = 0x0A000003;

class PartnerLoginGateTest : public testing::Test {
protected:
    void SetUp() override {
        OSClockSeam::Freeze();
        TestConsole().Clear();
    }
    void TearDown() override { OSClockSeam::Reset(); }
    // Waits out what the gate asks of the source, then records a failure.
    void FailAfterWaiting(PartnerLoginGate& gate, uint32_t source) {
        OSClockSeam::Advance(gate.Wait(source));
        ASSERT_EQ(gate.Wait(source), 0u);
        gate.Failed(source);
    }
};

TEST_F(PartnerLoginGateTest, EachFailureOfAnAddressDoublesItsWaitFromOneSecondUpToAMinute) {
    PartnerLoginGate gate;
    const uint32_t expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    EXPECT_EQ(gate.Wait(kA), 0u) << "no failure, no wait";
    gate.Failed(kA);
    for (uint32_t wait : expected) {
        EXPECT_EQ(gate.Wait(kA), wait);
        OSClockSeam::Advance(wait - 1);
        EXPECT_EQ(gate.Wait(kA), 1u);
        OSClockSeam::Advance(1);
        EXPECT_EQ(gate.Wait(kA), 0u);
        gate.Failed(kA);
    }
    EXPECT_EQ(gate.Wait(kB), 0u) << "another address is not held back";
}

TEST_F(PartnerLoginGateTest, TheFailuresInTotalHoldBackEveryAddressThatFailedButNoOther) {
    PartnerLoginGate gate;
    for (int i = 0; i < 5; ++i)
        FailAfterWaiting(gate, kA);
    // One failure of B's own, the sixth in all: B waits as long as six
    // failures in a row earn, not the second of its own.
    gate.Failed(kB);
    EXPECT_EQ(gate.Wait(kB), 32000u);
    EXPECT_EQ(gate.Wait(kC), 0u);
    // A login from A ends its burst.
    OSClockSeam::Advance(gate.Wait(kA));
    gate.Succeeded(kA);
    EXPECT_EQ(gate.Wait(kA), 0u);
    EXPECT_TRUE(TestConsole().Contains("PartnerLoginGate - 5 failed logins from 10.0.0.1 in its burst"));
    EXPECT_EQ(gate.Failures(kB), 1u);
}

TEST_F(PartnerLoginGateTest, RecordsAreForgottenAfterTenQuietMinutes) {
    PartnerLoginGate gate;
    for (int i = 0; i < 8; ++i)
        FailAfterWaiting(gate, kA);
    OSClockSeam::Advance(600000 - 1);
    EXPECT_EQ(gate.Wait(kA), 0u);
    EXPECT_EQ(gate.Failures(kA), 8u) << "remembered until the tenth minute";
    OSClockSeam::Advance(1);
    EXPECT_EQ(gate.Wait(kA), 0u);
    EXPECT_EQ(gate.Failures(kA), 0u);
    gate.Failed(kA);
    EXPECT_EQ(gate.Wait(kA), 1000u) << "a new burst starts from a second";
    EXPECT_TRUE(TestConsole().Contains("8 failed logins from 10.0.0.1 in its burst"));
}

}  // namespace
