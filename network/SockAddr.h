#pragma once
// SockAddr: an IPv4 socket address (the system's 16-byte sockaddr_in) with a
// cached dotted text. Every endpoint of the system is named with one. A host
// name given as text is looked up through the resolver's cache (DNSEntry),
// which never blocks: an unknown name reads as 0.0.0.0 until the resolver has
// answered.
//
// A plain value: copies take the address only, not the text. A SockAddr
// shared between threads is guarded by its owner. Addresses and ports go in
// and out in host order unless the name says otherwise.

#include <netinet/in.h>
#include <sys/socket.h>

class SockAddr {
public:
    // 0.0.0.0 port 0.
    SockAddr();
    // A copy of the 16 bytes given.
    explicit SockAddr(const sockaddr* address);
    SockAddr(unsigned long address, unsigned short port);
    // Dotted text, or a host name from the resolver's cache (0.0.0.0 while
    // unknown); an empty text gives 0.0.0.0.
    SockAddr(const char* text, unsigned short port);
    SockAddr(const SockAddr& other);

    SockAddr& operator=(const sockaddr* address);
    SockAddr& operator=(const SockAddr& other);
    // Address and port equal.
    bool operator==(const SockAddr& other) const;
    bool operator!=(const SockAddr& other) const { return !(*this == other); }

    void Set(unsigned long address, unsigned short port);
    void Set(const char* text, unsigned short port);
    // Skips leading white space; dotted text sets the address, a non-empty
    // name sets it from the resolver's cache (0 while unknown); an empty text
    // leaves it unchanged.
    void SetAddress(const char* text);
    void SetAddress(unsigned long address);
    void SPort(unsigned short port);

    operator sockaddr*() { return reinterpret_cast<sockaddr*>(&sin); }
    operator sockaddr_in*() { return &sin; }
    const sockaddr_in& In() const { return sin; }

    unsigned long Address() const;
    unsigned long AddressNet() const { return sin.sin_addr.s_addr; }
    unsigned short Port() const;
    unsigned short PortNet() const { return sin.sin_port; }

    // The dotted text, written to out (at least 16 bytes) or, when out is
    // null, to this address's own text field; returns the text.
    const char* AddressStr(char* out = nullptr);

    // 224.0.0.0/4.
    bool IsMulticast() const;
    // 0.0.0.0, 255.255.255.255 and the classful directed broadcasts.
    bool IsBroadcast() const;

    // The address of a dotted text (host order), read by ReadDottedIPv4;
    // false for anything else, the all-ones text included, which is looked
    // up as a name.
    static bool ParseDotted(const char* text, unsigned long* address);

private:
    sockaddr_in sin;
    char text[32];
};

static_assert(sizeof(sockaddr_in) == 16, "a socket address is 16 bytes");
