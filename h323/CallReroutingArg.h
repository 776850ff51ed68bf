#pragma once
// The call diversion arguments of H.450.3 that the system sends and reads:
// a rerouting request and the second diverting-leg information.
// ServiceArgs of the types of the same names in the call diversion module;
// reason is an H4503::DiversionReason value. Values of the call-control
// thread, owned by whoever made them.

#include "h323/ServiceArg.h"

class OSBuf;

class CallReroutingArg : public ServiceArg {
public:
    explicit CallReroutingArg(OSBuf* encoded);
    // A request whose called, last rerouting and calling addresses have
    // empty alias lists, with empty information elements and no
    // notification of the served user; the Add functions fill the lists.
    CallReroutingArg(int reason, int diversionCounter);

    // Each appends one alias of the AliasAddress alternative given (an
    // H4503::AliasAddress index) with the text to its address's list.
    void AddCalledAddress(int alternative, const char* text);
    void AddLastReroutingNr(int alternative, const char* text);
    void AddCallingAddress(int alternative, const char* text);

private:
    void AddAlias(int address, int alternative, const char* text);
};

class DivertingLegInformation2Arg : public ServiceArg {
public:
    explicit DivertingLegInformation2Arg(OSBuf* encoded);
    // The original called number carries the dialedDigits alias before the
    // h323-ID alias, each for a text that is given.
    DivertingLegInformation2Arg(int diversionCounter, int reason, const char* digits, const wchar_t* name);
};
