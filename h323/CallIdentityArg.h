#pragma once
// The maker's call attributes: the GUID of the call a leg belongs to, the
// call's priority and class, and a mute request. ServiceArgs of the types
// of the same names in the maker's module; values of the call-control
// thread, owned by whoever made them.

#include "h323/ServiceArg.h"

class OSBuf;

class CallIdentityArg : public ServiceArg {
public:
    explicit CallIdentityArg(OSBuf* encoded);
    // The 16 octets of the GUID text (zeros for an empty text or one that
    // is not a GUID).
    explicit CallIdentityArg(const char* guidText);
};

class CallPriorityArg : public ServiceArg {
public:
    explicit CallPriorityArg(OSBuf* encoded);
    explicit CallPriorityArg(int priority);
};

class CallClassArg : public ServiceArg {
public:
    explicit CallClassArg(OSBuf* encoded);
    explicit CallClassArg(int callClass);
};

class MuteArg : public ServiceArg {
public:
    explicit MuteArg(OSBuf* encoded);
    explicit MuteArg(bool mute);
};
