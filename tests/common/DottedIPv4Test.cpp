#include "common/DottedIPv4.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* text;
    bool address;
    uint32_t value;  // host order, when address
};

// The forms the C library's readers disagree on are here on purpose: each
// of them is an address to one reader and none to another.
const Case kCases[] = {
    {"127.0.0.1", true, 0x7F000001u},
    {"0.0.0.0", true, 0},
    {"255.255.255.255", true, 0xFFFFFFFFu},
    {"10.200.3.45", true, 0x0AC8032Du},
    {"1.2.3.0", true, 0x01020300u},
    {"", false, 0},
    {"1", false, 0},                  // short forms
    {"10.1", false, 0},
    {"10.1.2", false, 0},
    {"0x7f.1", false, 0},             // hexadecimal
    {"0x7f.0.0.1", false, 0},
    {"010.0.0.1", false, 0},          // octal to some readers, 10 to others
    {"1.2.3.00", false, 0},
    {"256.0.0.1", false, 0},          // octet out of range
    {"1.2.3.999", false, 0},
    {"1234.1.1.1", false, 0},
    {"1.2.3.4.5", false, 0},          // too many octets
    {"1.2.3.4.", false, 0},
    {".1.2.3.4", false, 0},
    {"1..2.3", false, 0},
    {"1.2.3.4 ", false, 0},           // blanks and trailing text
    {" 1.2.3.4", false, 0},
    {"1.2.3.4 junk", false, 0},
    {"1.2.3.4:5060", false, 0},
    {"1.2.3.4;ttl=5", false, 0},
    {"+1.2.3.4", false, 0},
    {"-1.2.3.4", false, 0},
    {"1.2.3.-4", false, 0},
    {"pbx.example.com", false, 0},
    {"::1", false, 0},
};

TEST(DottedIPv4Test, ReadsOnlyFourDecimalOctets) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        uint32_t address = 0xDEADBEEFu;
        EXPECT_EQ(ReadDottedIPv4(c.text, &address), c.address);
        EXPECT_EQ(address, c.address ? c.value : 0xDEADBEEFu);
        uint32_t fromString = 0xDEADBEEFu;
        EXPECT_EQ(ReadDottedIPv4(std::string(c.text), &fromString), c.address);
        EXPECT_EQ(fromString, address);
    }
}

TEST(DottedIPv4Test, ReadsNoFurtherThanTheLength) {
    const char text[] = "192.168.1.1234";
    uint32_t address = 0;
    ASSERT_TRUE(ReadDottedIPv4(text, 11, &address));  // "192.168.1.1"
    EXPECT_EQ(address, 0xC0A80101u);
    EXPECT_FALSE(ReadDottedIPv4(text, 10, &address));  // "192.168.1."
    EXPECT_FALSE(ReadDottedIPv4(text, 0, &address));
}

TEST(DottedIPv4Test, NulBytesAndNullPointersAreNoAddress) {
    uint32_t address = 7;
    EXPECT_FALSE(ReadDottedIPv4(std::string("1.2.3.4\0", 8), &address));
    EXPECT_FALSE(ReadDottedIPv4(std::string("1.2\0.3.4", 8), &address));
    EXPECT_FALSE(ReadDottedIPv4(static_cast<const char*>(nullptr), &address));
    EXPECT_FALSE(ReadDottedIPv4(nullptr, 7, &address));
    EXPECT_FALSE(ReadDottedIPv4("1.2.3.4", nullptr));
    EXPECT_EQ(address, 7u);
    // A NUL-terminated text ends at its NUL.
    EXPECT_TRUE(ReadDottedIPv4("1.2.3.4\0junk", &address));
    EXPECT_EQ(address, 0x01020304u);
}

}  // namespace
