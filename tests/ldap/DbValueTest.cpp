/*
 * Pins down how two value classes return their text: one hands out a shared empty string and
 * ignores the buffer, the other writes into the buffer and returns it.
 */
#include "ldap/DbGUID.h"
#include "ldap/DbValue.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(DbValueTest, TheTextIsOneStaticEmptyTextAndTheBufferIsUntouched) {
    DbValue value;
    char buffer[8];
    std::memcpy(buffer, "keepme", 7);
    for (bool flag : {false, true}) {
        const char* text = value.GetText(buffer, flag);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "");
        EXPECT_NE(text, buffer);
        // Pointers are compared, not contents: another object, a null buffer and the opposite flag
        // must give the same address.
        EXPECT_EQ(text, DbValue().GetText(nullptr, !flag)) << "the same text every time";
    }
    EXPECT_STREQ(buffer, "keepme");
}

TEST(DbGUIDTest, TheTextIsWrittenEmptyIntoTheBuffer) {
    DbGUID guid;
    char buffer[8];
    std::memcpy(buffer, "abcdefg", 8);
    EXPECT_EQ(guid.GetText(buffer), buffer);
    EXPECT_EQ(buffer[0], '\0');
    // Seven bytes cover "bcdefg" and its terminator.
    EXPECT_EQ(std::memcmp(buffer + 1, "bcdefg", 7), 0) << "only the terminator is written";
    EXPECT_EQ(guid.GetText(nullptr), nullptr);
}

}  // namespace
