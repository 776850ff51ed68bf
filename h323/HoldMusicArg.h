#pragma once
// The maker's music-on-hold source: its name, optionally its company and a
// multicast address to receive it on. A ServiceArg of the type of the same
// name in the maker's module; a value of the call-control thread, owned by
// whoever made it.

#include "h323/ServiceArg.h"

class OSBuf;
class SockAddr;

class HoldMusicArg : public ServiceArg {
public:
    explicit HoldMusicArg(OSBuf* encoded);
    // company is left out unless given, the address when null.
    HoldMusicArg(const char* name, const char* company, const SockAddr* multicast);

    // Sets out (when given) to the IP address and port of the multicast
    // address, or to 0.0.0.0 port 0 when there is none.
    void GetMulticastAddr(SockAddr* out) const;
};
