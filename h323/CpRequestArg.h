#pragma once
// The call park arguments and results of H.450.5: a park request and the
// set-up of a parked call, with their results. Each is a ServiceArg of the
// type of the same name in the call park and pickup module; the decoding
// constructor reads a received value, the other builds one to send.
// Endpoint addresses carry the h323-ID alias before the dialedDigits alias.
// Values of the call-control thread, owned by whoever made them.

#include "h323/ServiceArg.h"

class OSBuf;

class CpRequestArg : public ServiceArg {
public:
    explicit CpRequestArg(OSBuf* encoded);
    // The three addresses are always present, with aliases for the texts
    // given; a negative position leaves parkedToPosition out.
    CpRequestArg(const char* parkingDigits, const wchar_t* parkingName, const char* parkedDigits,
                 const wchar_t* parkedName, const char* parkedToDigits, const wchar_t* parkedToName,
                 int parkedToPosition);

protected:
    CpRequestArg(int type, OSBuf* encoded);
    CpRequestArg(int type, const char* parkingDigits, const wchar_t* parkingName, const char* parkedDigits,
                 const wchar_t* parkedName, const char* parkedToDigits, const wchar_t* parkedToName,
                 int parkedToPosition);
};

// The same components as a park request.
class CpSetupArg : public CpRequestArg {
public:
    explicit CpSetupArg(OSBuf* encoded);
    CpSetupArg(const char* parkingDigits, const wchar_t* parkingName, const char* parkedDigits,
               const wchar_t* parkedName, const char* parkedToDigits, const wchar_t* parkedToName,
               int parkedToPosition);
};

class CpRequestRes : public ServiceArg {
public:
    explicit CpRequestRes(OSBuf* encoded);
    // condition: an H4505::ParkCondition value; a negative position leaves
    // parkedToPosition out.
    CpRequestRes(const char* parkedToDigits, const wchar_t* parkedToName, int condition, int parkedToPosition);

protected:
    CpRequestRes(int type, OSBuf* encoded);
    CpRequestRes(int type, const char* parkedToDigits, const wchar_t* parkedToName, int condition,
                 int parkedToPosition);
};

// The same components as a park request's result.
class CpSetupRes : public CpRequestRes {
public:
    explicit CpSetupRes(OSBuf* encoded);
    CpSetupRes(const char* parkedToDigits, const wchar_t* parkedToName, int condition, int parkedToPosition);
};
