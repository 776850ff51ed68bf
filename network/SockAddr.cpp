/*
 * Holds an IPv4 address and port in network order inside one sockaddr_in and converts at the
 * edges, swapping in Make and the setters and swapping back in Address and Port. Text goes through
 * SetAddress, which tries ParseDotted first and turns to the resolver's cache when that refuses.
 * After construction the text field is written by AddressStr alone, so a string it returned
 * earlier keeps showing the old address after a change.
 */
#include "network/SockAddr.h"

#include "common/DottedIPv4.h"
#include "network/DNSEntry.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

namespace {

sockaddr_in Make(unsigned long address, unsigned short port) {
    sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(static_cast<uint32_t>(address));
    return sin;
}

}  // namespace

SockAddr::SockAddr() : sin(Make(0, 0)), text{} {}

SockAddr::SockAddr(const sockaddr* address) : sin(Make(0, 0)), text{} { *this = address; }

SockAddr::SockAddr(unsigned long address, unsigned short port) : sin(Make(address, port)), text{} {}

SockAddr::SockAddr(const char* text, unsigned short port) : sin(Make(0, port)), text{} { SetAddress(text); }

SockAddr::SockAddr(const SockAddr& other) : sin(other.sin), text{} {}

SockAddr& SockAddr::operator=(const sockaddr* address) {
    if (address != nullptr)
        std::memcpy(&sin, address, sizeof sin);
    return *this;
}

SockAddr& SockAddr::operator=(const SockAddr& other) {
    sin = other.sin;
    return *this;
}

bool SockAddr::operator==(const SockAddr& other) const {
    return sin.sin_addr.s_addr == other.sin.sin_addr.s_addr && sin.sin_port == other.sin.sin_port;
}

void SockAddr::Set(unsigned long address, unsigned short port) { sin = Make(address, port); }

// Null or blank text changes the port but keeps the old address.
void SockAddr::Set(const char* text, unsigned short port) {
    SetAddress(text);
    SPort(port);
}

bool SockAddr::ParseDotted(const char* text, unsigned long* address) {
    uint32_t read = 0;
    if (address == nullptr || !ReadDottedIPv4(text, &read) || read == 0xFFFFFFFFu)
        return false;
    *address = read;
    return true;
}

void SockAddr::SetAddress(const char* text) {
    if (text == nullptr)
        return;
    while (*text != 0 && std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    if (*text == 0)
        return;
    unsigned long address = 0;
    if (!ParseDotted(text, &address))
        address = DNSEntry::Lookup(text, nullptr);
    SetAddress(address);
}

void SockAddr::SetAddress(unsigned long address) { sin.sin_addr.s_addr = htonl(static_cast<uint32_t>(address)); }

void SockAddr::SPort(unsigned short port) { sin.sin_port = htons(port); }

unsigned long SockAddr::Address() const { return ntohl(sin.sin_addr.s_addr); }

unsigned short SockAddr::Port() const { return ntohs(sin.sin_port); }

const char* SockAddr::AddressStr(char* out) {
    // inet_ntop keeps no static buffer, so no lock is needed around it.
    char* target = out != nullptr ? out : text;
    if (inet_ntop(AF_INET, &sin.sin_addr, target, INET_ADDRSTRLEN) == nullptr)
        target[0] = 0;
    return target;
}

bool SockAddr::IsMulticast() const { return (Address() & 0xF0000000u) == 0xE0000000u; }

bool SockAddr::IsBroadcast() const {
    const unsigned long a = Address();
    if (a == 0 || a == 0xFFFFFFFFu)
        return true;
    const unsigned long first = a >> 24;
    if (first < 128)
        return (a & 0x00FFFFFFu) == 0x00FFFFFFu;
    if (first < 192)
        return (a & 0x0000FFFFu) == 0x0000FFFFu;
    if (first < 224)
        return (a & 0x000000FFu) == 0x000000FFu;
    return false;
}
