#pragma once
// The maker's end of wrap-up: a reason and, optionally, by how much the
// wrap-up time was extended. A ServiceArg of the type of the same name in
// the maker's module that also holds both numbers as members (0 for an
// absent extension). A value of the call-control thread, owned by whoever
// made it.

#include "h323/ServiceArg.h"

#include <cstdint>

class OSBuf;

class WrapUpDoneArg : public ServiceArg {
public:
    // Decodes, then copies the numbers into the members.
    explicit WrapUpDoneArg(OSBuf* encoded);
    // extendDuration is left out of the value when 0.
    WrapUpDoneArg(int reason, int extendDuration);

    int32_t reason = 0;
    int32_t extendDuration = 0;
};
