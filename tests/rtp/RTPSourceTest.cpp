// A source's sequence arithmetic where the 16-bit numbers wrap, and its
// jitter: the parts of RFC 3550's reception statistics a report is made of.

#include "rtp/RTPSource.h"

#include <gtest/gtest.h>

namespace {

RTPSource Accepted(uint16_t first) {
    RTPSource s(nullptr, 1);
    s.FirstPacket(first);
    s.UpdateSeq(static_cast<uint16_t>(first + 1));
    EXPECT_TRUE(s.UpdateSeq(static_cast<uint16_t>(first + 2)));
    return s;
}

TEST(RTPSource, TheSequenceWrapsIntoTheNextCycle) {
    RTPSource s = Accepted(65533);
    EXPECT_EQ(s.maxSeq, 65535u);
    EXPECT_TRUE(s.UpdateSeq(0));
    EXPECT_EQ(s.cycles, 65536u);
    EXPECT_EQ(s.ExtendedHighest(), 65536u);
    // A late packet from before the wrap is counted, and changes nothing else.
    EXPECT_TRUE(s.UpdateSeq(65535));
    EXPECT_EQ(s.ExtendedHighest(), 65536u);
    EXPECT_EQ(s.received, 3u);
}

TEST(RTPSource, ProbationRestartsOnAGapAndNeedsTwoInARow) {
    RTPSource s(nullptr, 1);
    s.FirstPacket(10);
    bool valid = true;
    EXPECT_FALSE(s.UpdateSeq(20, &valid)) << "a gap during probation";
    EXPECT_FALSE(valid);
    EXPECT_TRUE(s.UpdateSeq(21, &valid));
    EXPECT_TRUE(valid);
    EXPECT_EQ(s.received, 1u);
    EXPECT_EQ(s.baseSeq, 21u) << "the packet that ended probation is the first counted";
}

TEST(RTPSource, JitterFollowsTheChangeOfTransitTime) {
    RTPSource s = Accepted(1);
    // A steady stream: transit never changes.
    for (uint32_t i = 0; i < 10; ++i)
        s.UpdateJitter(1000 + 240 * i, 240 * i);
    EXPECT_EQ(s.jitter, 0u);
    // One packet 80 units (10 ms) late: the estimate moves by 1/16 of it,
    // kept 16 times over.
    s.UpdateJitter(1000 + 240 * 10 + 80, 240 * 10);
    EXPECT_EQ(s.jitter, 80u);
}

}  // namespace
