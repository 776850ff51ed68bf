#pragma once
// The pickup group indications of H.450.5: a call that members of a pickup
// group may pick up has appeared (on) or gone (off). ServiceArgs of the
// types of the same names in the call park and pickup module; endpoint
// addresses carry the h323-ID alias before the dialedDigits alias. Values of
// the call-control thread, owned by whoever made them.

#include "h323/ServiceArg.h"

class OSBuf;

class GroupIndicationOnArg : public ServiceArg {
public:
    explicit GroupIndicationOnArg(OSBuf* encoded);
    // callType: an H4505::CallType value; a negative position leaves
    // parkPosition out.
    GroupIndicationOnArg(const char* callPickupId, const char* memberDigits, const wchar_t* memberName, int callType,
                         const char* partyDigits, const wchar_t* partyName, const char* retrieveDigits,
                         const wchar_t* retrieveName, int parkPosition);
};

class GroupIndicationOffArg : public ServiceArg {
public:
    explicit GroupIndicationOffArg(OSBuf* encoded);
    GroupIndicationOffArg(const char* callPickupId, const char* memberDigits, const wchar_t* memberName);
};
