#pragma once
// The host's network interfaces as the socket layer needs them: which one is
// the station's primary interface, its IPv4 address and its link-layer (MAC)
// address, and whether an address belongs to this host. Answers come from the
// live interface table on every call, so an address that changes while the
// program runs is seen. Thread-safe; nothing here is cached.
//
// The primary interface is the one named by the caller's setting when given,
// otherwise the one carrying the default IPv4 route, otherwise the first
// interface that is up, is not a loopback and has a link-layer address; the
// last rule keeps the station's MAC (and so its serial number) the same on a
// machine that is offline.

#include <cstdint>
#include <string>

namespace platform {

// The interface of the default IPv4 route with the lowest metric; "" when the
// host has no default route. errno is set when the route table cannot be read.
std::string DefaultRouteInterface();

// The primary interface (see above); "" when the host has none.
std::string PrimaryInterface(const std::string& configured);

// The first interface that is up, is not a loopback and has a link-layer
// address; "" when there is none.
std::string FirstInterfaceWithMac();

// The first IPv4 address (host order) of the named interface; 0 when it has
// none or does not exist.
uint32_t InterfaceAddress(const std::string& name);

// The 6-byte link-layer address of the named interface; false (mac left
// untouched) when it has none or does not exist.
bool InterfaceMac(const std::string& name, unsigned char mac[6]);

// True when any interface of this host carries the IPv4 address (host order).
bool IsLocalAddress(uint32_t address);

// The first interface that carries the IPv4 address (host order); "" when none.
std::string InterfaceWithAddress(uint32_t address);

// The system's index of the named interface; 0 when it does not exist.
unsigned InterfaceIndex(const std::string& name);

}  // namespace platform
