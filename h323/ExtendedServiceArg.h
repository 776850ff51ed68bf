#pragma once
// The maker's extended service: start or stop blanking, or a relayed
// operation or an event (RelayOperation, EventOperation values). A
// ServiceArg of the CHOICE of the same name in the maker's module; a value
// of the call-control thread, owned by whoever made it.

#include "h323/ServiceArg.h"

class OSBuf;

class ExtendedServiceArg : public ServiceArg {
public:
    explicit ExtendedServiceArg(OSBuf* encoded);
    // Chooses the alternative (an ZV::ExtendedServiceArg index). A value
    // given is attached as its content and passes to the argument; without
    // one the alternative is empty, as the NULL alternatives are. A value
    // that already hangs in another is not attached and stays the caller's.
    ExtendedServiceArg(int alternative, Asn* value);
};
