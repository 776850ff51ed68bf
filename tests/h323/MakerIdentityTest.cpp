// The maker's identity as a setting: the placeholder values the stack
// starts with, and a new arc that the maker's operations follow at once
// while texts handed out before stay valid.

#include "h323/MakerIdentity.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The identity is static state shared by the tests in this process, so these checks need the
// placeholders to be in force. Operation numbers run from 1 to 25; the neighbours 0 and 26 give
// null.
TEST(MakerIdentityTest, StartsWithTheDocumentedPlaceholders) {
    EXPECT_STREQ(MakerIdentity::EnterpriseArc(), "1.3.6.1.4.1.32473");
    EXPECT_EQ(MakerIdentity::ManufacturerCode(), 0xFFFF);
    EXPECT_STREQ(MakerIdentity::OperationOid(7), "1.3.6.1.4.1.32473.2.7");
    EXPECT_EQ(MakerIdentity::OperationOid(0), nullptr);
    EXPECT_EQ(MakerIdentity::OperationOid(26), nullptr);
}

// The whole text has to match: the arc, ".2." and a number from 1 to 25 without a leading zero. So
// 324730 is not taken for 32473 with something after it, and a further arc such as ".5" spoils the
// match. A refused text, null included, gives 0, which is no operation's number.
TEST(MakerIdentityTest, OperationNumbersAreReadOnlyUnderTheArc) {
    struct {
        const char* oid;
        int number;
    } cases[] = {
        {"1.3.6.1.4.1.32473.2.1", 1},  {"1.3.6.1.4.1.32473.2.25", 25}, {"1.3.6.1.4.1.32473.2.26", 0},
        {"1.3.6.1.4.1.32473.2.07", 0}, {"1.3.6.1.4.1.32473.2.", 0},     {"1.3.6.1.4.1.32473.3.1", 0},
        {"1.3.6.1.4.1.324730.2.1", 0}, {"1.3.6.1.4.1.32473.2.1.5", 0},  {"1.3.6.1.4.1.6666.2.1", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MakerIdentity::OperationNumber(c.oid), c.number) << c.oid;
    EXPECT_EQ(MakerIdentity::OperationNumber(nullptr), 0);
    EXPECT_STREQ(MakerIdentity::AfterArc("1.3.6.1.4.1.32473"), "");
    EXPECT_STREQ(MakerIdentity::AfterArc("1.3.6.1.4.1.32473.9"), ".9");
    EXPECT_EQ(MakerIdentity::AfterArc("1.3.6.1.4.1.3247"), nullptr);
}

TEST(MakerIdentityTest, ANewArcTakesEffectAndOldTextsStayValid) {
    // Read again after the arc has changed, so this text must not sit in storage that the later
    // OperationOid(7) call overwrites.
    const char* before = MakerIdentity::OperationOid(7);
    for (const char* bad : {"", "1", "1..2", "1.2.", ".1.2", "1.2a", "1.3.6.1.4.1.123456789012345678901234567890123456789012345678901234567890"})
        EXPECT_FALSE(MakerIdentity::SetEnterpriseArc(bad)) << bad;
    EXPECT_FALSE(MakerIdentity::SetEnterpriseArc(nullptr));
    // A refused arc leaves the one in force untouched.
    EXPECT_STREQ(MakerIdentity::EnterpriseArc(), MakerIdentity::kPlaceholderArc);

    ASSERT_TRUE(MakerIdentity::SetEnterpriseArc("1.3.6.1.4.1.99999"));
    EXPECT_STREQ(MakerIdentity::OperationOid(7), "1.3.6.1.4.1.99999.2.7");
    EXPECT_EQ(MakerIdentity::OperationNumber("1.3.6.1.4.1.99999.2.7"), 7);
    EXPECT_EQ(MakerIdentity::OperationNumber("1.3.6.1.4.1.32473.2.7"), 0);
    EXPECT_STREQ(before, "1.3.6.1.4.1.32473.2.7");

    MakerIdentity::SetManufacturerCode(0x1234);
    EXPECT_EQ(MakerIdentity::ManufacturerCode(), 0x1234);

    // The settings outlive the test, so the placeholders go back for whatever runs next.
    ASSERT_TRUE(MakerIdentity::SetEnterpriseArc(MakerIdentity::kPlaceholderArc));
    MakerIdentity::SetManufacturerCode(MakerIdentity::kPlaceholderManufacturerCode);
}

}  // namespace
