/*
 * Checks the address value on its own: construction from numbers and texts, byte order,
 * comparison, dotted parsing, and the broadcast and multicast classes. Name lookup matters only in
 * the last test, where a scripted ScopedHostLookup stands in for the system resolver, so that the
 * test decides both the answer and the moment it comes.
 */
#include "network/SockAddr.h"

#include "network/DNSEntry.h"
#include "tests/network/SocketTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

unsigned long Dotted(const char* text) { return ntohl(inet_addr(text)); }

TEST(SockAddrTest, HoldsAnIPv4AddressAndPortInBothByteOrders) {
    SockAddr none;
    EXPECT_EQ(none.Address(), 0u);
    EXPECT_EQ(none.Port(), 0);
    EXPECT_EQ(static_cast<sockaddr_in*>(none)->sin_family, AF_INET);

    SockAddr a(0xC0A80102, 1720);
    EXPECT_EQ(a.Address(), 0xC0A80102u);
    EXPECT_EQ(a.AddressNet(), htonl(0xC0A80102));
    EXPECT_EQ(a.Port(), 1720);
    EXPECT_EQ(a.PortNet(), htons(1720));
    char out[16];
    EXPECT_STREQ(a.AddressStr(out), "192.168.1.2");
    EXPECT_STREQ(a.AddressStr(nullptr), "192.168.1.2");

    SockAddr copy(static_cast<sockaddr*>(a));
    EXPECT_TRUE(copy == a);
    // The address stays equal here, so the port alone must make the two differ.
    copy.SPort(1721);
    EXPECT_FALSE(copy == a);
    copy = a;
    EXPECT_TRUE(copy == a);
}

TEST(SockAddrTest, SetAddressSkipsBlanksAndIgnoresAnEmptyText) {
    SockAddr a(0x0A000001, 5060);
    a.SetAddress("   10.1.2.3");
    EXPECT_EQ(a.Address(), 0x0A010203u);
    a.SetAddress("");
    EXPECT_EQ(a.Address(), 0x0A010203u);
    a.SetAddress("  \t ");
    EXPECT_EQ(a.Address(), 0x0A010203u);
    EXPECT_EQ(a.Port(), 5060);
    a.Set("172.16.0.9", 80);
    EXPECT_EQ(a.Address(), 0xAC100009u);
    EXPECT_EQ(a.Port(), 80);
    // A new object has no earlier address to keep, so the ignored text leaves zero.
    EXPECT_EQ(SockAddr("", 80).Address(), 0u);
}

TEST(SockAddrTest, TheAllOnesTextIsANameNotADottedAddress) {
    unsigned long address = 0;
    EXPECT_TRUE(SockAddr::ParseDotted("1.2.3.4", &address));
    EXPECT_EQ(address, 0x01020304u);
    EXPECT_FALSE(SockAddr::ParseDotted("255.255.255.255", &address));
    EXPECT_FALSE(SockAddr::ParseDotted("pbx.example", &address));
    for (const char* lax : {"127.1", "0x7f.0.0.1", "010.0.0.1", "1.2.3.4 x"})
        EXPECT_FALSE(SockAddr::ParseDotted(lax, &address)) << lax;
    // A refused text must leave the output as the last success set it.
    EXPECT_EQ(address, 0x01020304u);
}

TEST(SockAddrTest, BroadcastAndMulticastFollowTheAddressClasses) {
    const struct {
        const char* address;
        bool broadcast;
        bool multicast;
    } cases[] = {
        {"10.255.255.255", true, false},  {"172.16.255.255", true, false}, {"192.168.1.255", true, false},
        {"0.0.0.0", true, false},         {"255.255.255.255", true, false}, {"192.168.1.254", false, false},
        {"224.0.0.255", false, true},     {"224.0.1.41", false, true},      {"239.255.255.255", false, true},
        {"10.0.255.255", false, false},   {"172.16.0.255", false, false},   {"240.0.0.1", false, false},
    };
    for (const auto& c : cases) {
        SockAddr a(Dotted(c.address), 0);
        EXPECT_EQ(a.IsBroadcast(), c.broadcast) << c.address;
        EXPECT_EQ(a.IsMulticast(), c.multicast) << c.address;
    }
}

TEST(SockAddrTest, AHostNameReadsAsZeroUntilTheResolverHasAnswered) {
    // The lookup is held from the start, so the first read below cannot race with the answer.
    ScopedHostLookup lookup({{"sockaddr.test", 0x0A00000A}}, true);
    SockAddr before("sockaddr.test", 80);
    EXPECT_EQ(before.Address(), 0u);
    EXPECT_EQ(before.Port(), 80);
    lookup.Release();
    ASSERT_TRUE(WaitUntil([] { return SockAddr("sockaddr.test", 80).Address() == 0x0A00000Au; }));
    EXPECT_EQ(SockAddr("SOCKADDR.test", 5060).Port(), 5060);
    // The repeated constructions, one of them in other letter case, must all share a single
    // lookup.
    EXPECT_EQ(lookup.Started(), 1);
    DNSEntry::Clear("sockaddr.test");
}

}  // namespace
