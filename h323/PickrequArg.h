#pragma once
// The call pickup arguments and results of H.450.5: the pickup request, its
// result, the pickup of the found call and its execution. ServiceArgs of the
// types of the same names in the call park and pickup module; endpoint
// addresses carry the h323-ID alias before the dialedDigits alias. A call
// pickup identity is given as GUID text. Values of the call-control thread,
// owned by whoever made them.

#include "h323/ServiceArg.h"

class OSBuf;

class PickrequArg : public ServiceArg {
public:
    explicit PickrequArg(OSBuf* encoded);
    // callPickupId is left out when null, partyToRetrieve unless one of its
    // texts is given; a negative position leaves parkPosition out.
    PickrequArg(const char* pickingDigits, const wchar_t* pickingName, const char* retrieveDigits,
                const wchar_t* retrieveName, const char* partyDigits, const wchar_t* partyName,
                const char* callPickupId, int parkPosition);
    // A request that names only the picking-up and the retrieve addresses.
    PickrequArg(const char* pickingDigits, const wchar_t* pickingName, const char* retrieveDigits,
                const wchar_t* retrieveName, int parkPosition);
};

class PickrequRes : public ServiceArg {
public:
    explicit PickrequRes(OSBuf* encoded);
    // A null text gives an identity of 16 zero octets.
    explicit PickrequRes(const char* callPickupId);
};

class PickupArg : public ServiceArg {
public:
    explicit PickupArg(OSBuf* encoded);
    PickupArg(const char* callPickupId, const char* pickingDigits, const wchar_t* pickingName);
};

class PickExeArg : public ServiceArg {
public:
    explicit PickExeArg(OSBuf* encoded);
    PickExeArg(const char* callPickupId, const char* pickingDigits, const wchar_t* pickingName, const char* partyDigits,
               const wchar_t* partyName);
};
