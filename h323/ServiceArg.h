#pragma once
// ServiceArg: the argument or result of one supplementary-service operation
// (an H.450 module's type or the maker's), as a root Asn value that is
// decoded from, or encoded into, the buffer an APDU carries. The argument
// classes of the services derive from it. A value of the call-control
// thread, owned by whoever made it.
//
// The maker's login argument carries a login code: its value is never
// printed, not even when it fails to decode or encode.

#include "h323/Asn.h"

class OSBuf;

class ServiceArg : public Asn {
public:
    // A root value of the type; a given buffer is decoded at once.
    ServiceArg(const AsnModule& module, int type, OSBuf* encoded = nullptr);

    // PER-decodes the buffer's contents into the value (nothing for a null
    // buffer): the PER result, negative on failure, which is logged.
    int Decode(OSBuf* encoded);
    // PER-encodes the value into a new buffer holding just the encoding;
    // null, after a log line, on failure.
    operator OSBuf*() const;

    // True for a value that must not appear in a trace.
    bool Secret() const;
};
