/*
 * Compares the address, route and MAC lookups of AsyncSocket and platform with what the host
 * itself reports, so the expected values are worked out at run time from the ip command and from
 * files under /sys. The helpers turn both sides into the same text form before they are compared.
 * The primary address and the primary interfaces are static settings shared by the tests, so a
 * test that changes one puts it back before it ends.
 */
#include "network/AsyncSocket.h"
#include "platform/NetInterfaces.h"

#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kLoopback = 0x7F000001;

// For the scope of the object the station has no primary address, so the
// answers come from the routing table and the interfaces.
class NoPrimaryAddress {
public:
    // The initializer runs before the body, so the old address is saved before 0 replaces it.
    NoPrimaryAddress() : saved_(AsyncSocket::local_ipaddr.load()) { AsyncSocket::SetPrimaryAddress(0); }
    ~NoPrimaryAddress() { AsyncSocket::SetPrimaryAddress(saved_); }

private:
    unsigned long saved_;
};

// The word after key in the output of ip, "" when there is none.
std::string After(const std::string& text, const std::string& key) {
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        if (word == key && words >> word)
            return word;
    }
    return std::string();
}

std::string Dotted(unsigned long address) {
    in_addr in{htonl(static_cast<uint32_t>(address))};
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &in, text, sizeof text);
}

std::string MacText(const unsigned char* mac) {
    // Six pairs of digits, five colons and the terminating null make 18; the digits are lower case
    // to match the text in /sys.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

std::string SysfsMac(const std::string& interface) {
    std::ifstream file("/sys/class/net/" + interface + "/address");
    std::string mac;
    // Reading a word drops the newline; a file that cannot be opened leaves mac empty.
    file >> mac;
    return mac;
}

std::string DefaultRouteDevice() {
    const ProgramResult route = RunProgram({"ip", "-4", "route", "show", "default"});
    EXPECT_EQ(route.status, 0) << "ip is part of iproute2";
    return After(route.out, "dev");
}

TEST(NetInterfacesTest, LookupIfaceAgreesWithIpRouteGet) {
    NoPrimaryAddress unset;
    for (const char* destination : {"255.255.255.255", "127.0.0.2", "198.51.100.7"}) {
        const ProgramResult route = RunProgram({"ip", "-4", "-o", "route", "get", destination});
        ASSERT_NE(route.status, -1) << "ip is part of iproute2";
        // When ip finds no route it exits with an error, and LookupIface has to answer 0, written
        // 0.0.0.0.
        const std::string expected = route.status == 0 ? After(route.out, "src") : "0.0.0.0";
        const unsigned long address = ntohl(inet_addr(destination));
        EXPECT_EQ(Dotted(AsyncSocket::LookupIface(address)), expected) << destination << ": " << route.out;
    }
    // The loopback and no destination at all both stand for the broadcast.
    EXPECT_EQ(AsyncSocket::LookupIface(kLoopback), AsyncSocket::LookupIface(0xFFFFFFFFu));
    EXPECT_EQ(AsyncSocket::LookupIface(0), AsyncSocket::LookupIface(0xFFFFFFFFu));
}

TEST(NetInterfacesTest, ThePrimaryAddressAnswersForEveryDestination) {
    ASSERT_EQ(AsyncSocket::local_ipaddr.load(), kLoopback) << "set for every net test";
    EXPECT_EQ(AsyncSocket::LookupIface(0xC6336407), kLoopback);
    EXPECT_TRUE(AsyncSocket::CheckForLocalIP(kLoopback));
    EXPECT_FALSE(AsyncSocket::CheckForLocalIP(0x7F000002));
}

TEST(NetInterfacesTest, CheckForLocalIPKnowsTheAddressesOfTheInterfaces) {
    NoPrimaryAddress unset;
    EXPECT_TRUE(AsyncSocket::CheckForLocalIP(kLoopback));
    const unsigned long outward = AsyncSocket::LookupIface(0xC6336407);
    if (outward != 0) {
        EXPECT_TRUE(AsyncSocket::CheckForLocalIP(outward)) << Dotted(outward);
    }
    EXPECT_FALSE(AsyncSocket::CheckForLocalIP(0xCB007109)) << "203.0.113.9 is nobody's";
}

TEST(NetInterfacesTest, TheDefaultRouteLeadsToThePrimaryInterface) {
    EXPECT_EQ(platform::DefaultRouteInterface(), DefaultRouteDevice());
    EXPECT_EQ(platform::PrimaryInterface("eth7"), "eth7") << "a setting names the interface";
}

TEST(NetInterfacesTest, TheMacAddressIsThatOfThePrimaryInterface) {
    // Left unset on purpose of the check: the lookup has to write six zero bytes even when it
    // finds no interface.
    unsigned char mac[6];
    const bool found = AsyncSocket::LookupInterfaceMac(mac);
    const std::string device = DefaultRouteDevice();
    if (!device.empty() && SysfsMac(device) != "00:00:00:00:00:00") {
        EXPECT_TRUE(found);
        EXPECT_EQ(MacText(mac), SysfsMac(device)) << device;
    } else {
        // Without a default route, the first interface that has a MAC address.
        const std::string first = platform::FirstInterfaceWithMac();
        EXPECT_EQ(found, !first.empty());
        EXPECT_EQ(MacText(mac), first.empty() ? "00:00:00:00:00:00" : SysfsMac(first));
    }
}

TEST(NetInterfacesTest, ANamedInterfaceGivesItsOwnMacOrNone) {
    const std::string device = platform::PrimaryInterface("");
    unsigned char mac[6];
    AsyncSocket::SetPrimaryInterfaces(device.c_str());
    const bool named = AsyncSocket::LookupInterfaceMac(mac);
    const std::string namedMac = MacText(mac);
    AsyncSocket::SetPrimaryInterfaces("nosuch0");
    const bool missing = AsyncSocket::LookupInterfaceMac(mac);
    const std::string missingMac = MacText(mac);
    // Both lookups are finished and copied to text by now, so the setting is taken back before the
    // first check.
    AsyncSocket::SetPrimaryInterfaces(nullptr);
    if (!device.empty() && SysfsMac(device) != "00:00:00:00:00:00") {
        EXPECT_TRUE(named);
        EXPECT_EQ(namedMac, SysfsMac(device));
    }
    EXPECT_FALSE(missing) << "a named interface that does not exist has no MAC address";
    EXPECT_EQ(missingMac, "00:00:00:00:00:00");
}

}  // namespace
