#pragma once
// The park and pickup notifications of H.450.5: a parked call's parking
// number, a picked-up call's picking-up number. ServiceArgs of the types of
// the same names in the call park and pickup module; the address is present
// only when one of its texts is given, with the h323-ID alias before the
// dialedDigits alias. Values of the call-control thread, owned by whoever
// made them.

#include "h323/ServiceArg.h"

class OSBuf;

class CpNotifyArg : public ServiceArg {
public:
    explicit CpNotifyArg(OSBuf* encoded);
    CpNotifyArg(const char* parkingDigits, const wchar_t* parkingName);
};

class CpickupNotifyArg : public ServiceArg {
public:
    explicit CpickupNotifyArg(OSBuf* encoded);
    CpickupNotifyArg(const char* pickingDigits, const wchar_t* pickingName);
};
