/*
 * Builds H.450.1 endpoint addresses by hand and checks how EndpointAddress looks aliases up in
 * them. The index counts only aliases of the kind asked for, in list order: "201" is the third
 * alias but DialedDigits(1).
 */
#include "h323/EndpointAddress.h"

#include "h323/Asn.h"
#include "h323/tables/H4501_module.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EndpointAddressTest, PicksAliasesOfOneKindInListOrder) {
    Asn value(H4501_module, H4501_EndpointAddress);
    Asn& list = value.Add(H4501::EndpointAddress::destinationAddress);
    list.Append().Add(H4501::AliasAddress::dialedDigits, "200");
    list.Append().Add(H4501::AliasAddress::h323_ID, L"Desk");
    list.Append().Add(H4501::AliasAddress::dialedDigits, "201");
    EndpointAddress address(value);
    EXPECT_STREQ(address.DialedDigits(0), "200");
    EXPECT_STREQ(address.DialedDigits(1), "201");
    EXPECT_EQ(address.DialedDigits(2), nullptr);
    ASSERT_NE(address.H323ID(0), nullptr);
    EXPECT_EQ(std::wstring(address.H323ID(0)), L"Desk");
    EXPECT_EQ(address.H323ID(1), nullptr);
    // A negative index gives null, just as one past the last alias does.
    EXPECT_EQ(address.H323ID(-1), nullptr);
}

// A value without its alias list, an address made from no value and one made from AsnSentinel all
// answer null.
TEST(EndpointAddressTest, NoListNoValueNoAliases) {
    Asn value(H4501_module, H4501_EndpointAddress);
    EndpointAddress empty(value);
    EXPECT_EQ(empty.DialedDigits(0), nullptr);
    EXPECT_EQ(empty.H323ID(0), nullptr);
    EndpointAddress none;
    EXPECT_EQ(none.DialedDigits(0), nullptr);
    EXPECT_EQ(none.H323ID(0), nullptr);
    EndpointAddress absent(AsnSentinel);
    EXPECT_EQ(absent.DialedDigits(0), nullptr);
}

}  // namespace
