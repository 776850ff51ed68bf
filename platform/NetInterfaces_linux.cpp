/*
 * Answers questions about the host's interfaces from the list of getifaddrs and, for the default
 * route, from /proc/net/route, both read anew at each call. The list has an entry per interface
 * and address, so an interface's IPv4 address and its MAC come from different entries of the same
 * name, and a lookup walks the list until an entry fits. PrimaryInterface joins the two sources,
 * trying the route before the first interface with a MAC.
 */
#include "platform/NetInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace platform {

namespace {

struct FreeIfaddrs {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using Interfaces = std::unique_ptr<ifaddrs, FreeIfaddrs>;

// A failed getifaddrs gives an empty pointer, so the callers' loops do not run and they answer as
// if the host had no interfaces.
Interfaces ReadInterfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return Interfaces();
    return Interfaces(list);
}

bool HasName(const ifaddrs* entry, const std::string& name) {
    return entry->ifa_name != nullptr && name == entry->ifa_name;
}

// ifa_addr may be null for an interface without an address, so it is tested before the family is
// read.
bool IsIPv4(const ifaddrs* entry) { return entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET; }

// A link-layer address of 6 bytes that is not all zero (a loopback has one of
// zeros, a tunnel none).
bool MacOf(const ifaddrs* entry, unsigned char mac[6]) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET)
        return false;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_halen != 6)
        return false;
    static const unsigned char zero[6] = {};
    if (std::memcmp(link->sll_addr, zero, 6) == 0)
        return false;
    std::memcpy(mac, link->sll_addr, 6);
    return true;
}

}  // namespace

std::string DefaultRouteInterface() {
    // One line per route: name, destination, gateway, flags, refcnt, use,
    // metric, mask, ...; addresses in hexadecimal, network order.
    std::unique_ptr<FILE, int (*)(FILE*)> routes(std::fopen("/proc/net/route", "re"), std::fclose);
    if (!routes)
        return std::string();
    char line[512];
    if (std::fgets(line, sizeof line, routes.get()) == nullptr)  // the heading
        return std::string();
    std::string best;
    unsigned long bestMetric = 0;
    while (std::fgets(line, sizeof line, routes.get()) != nullptr) {
        // The %16s below writes at most 16 characters and a zero, which fills exactly these
        // IF_NAMESIZE + 1 bytes.
        char name[IF_NAMESIZE + 1] = "";
        unsigned long destination = 0, gateway = 0, flags = 0, refcnt = 0, use = 0, metric = 0, mask = 0;
        if (std::sscanf(line, "%16s %lx %lx %lx %lu %lu %lu %lx", name, &destination, &gateway, &flags, &refcnt,
                        &use, &metric, &mask) != 8)
            continue;
        constexpr unsigned long kRouteUp = 0x1;
        // A default route has destination and mask both zero, so byte order does not matter here.
        // A line with zeros in both, flags 0003 and metric 100 is a candidate with metric 100;
        // with flags 0002 it is passed over as not up.
        if (destination != 0 || mask != 0 || (flags & kRouteUp) == 0)
            continue;
        // The comparison is strict: of two default routes with the same metric, the first listed
        // wins.
        if (best.empty() || metric < bestMetric) {
            best = name;
            bestMetric = metric;
        }
    }
    return best;
}

std::string FirstInterfaceWithMac() {
    Interfaces list = ReadInterfaces();
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        unsigned char mac[6];
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        if (MacOf(entry, mac))
            return entry->ifa_name;
    }
    return std::string();
}

std::string PrimaryInterface(const std::string& configured) {
    // A configured name is returned as it stands, even when no such interface exists; the lookups
    // by name then answer 0 or false.
    if (!configured.empty())
        return configured;
    std::string route = DefaultRouteInterface();
    if (!route.empty())
        return route;
    return FirstInterfaceWithMac();
}

uint32_t InterfaceAddress(const std::string& name) {
    Interfaces list = ReadInterfaces();
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (HasName(entry, name) && IsIPv4(entry))
            return ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    }
    return 0;
}

bool InterfaceMac(const std::string& name, unsigned char mac[6]) {
    Interfaces list = ReadInterfaces();
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (HasName(entry, name) && MacOf(entry, mac))
            return true;
    }
    return false;
}

std::string InterfaceWithAddress(uint32_t address) {
    Interfaces list = ReadInterfaces();
    // The list holds addresses in network order, so the argument is turned once instead of every
    // entry.
    const uint32_t net = htonl(address);
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (IsIPv4(entry) && reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == net)
            return entry->ifa_name != nullptr ? entry->ifa_name : "";
    }
    return std::string();
}

bool IsLocalAddress(uint32_t address) { return !InterfaceWithAddress(address).empty(); }

// if_nametoindex also returns 0 for an unknown name, the same answer as for an empty one.
unsigned InterfaceIndex(const std::string& name) { return name.empty() ? 0 : if_nametoindex(name.c_str()); }

}  // namespace platform
