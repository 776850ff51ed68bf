#pragma once
// The call transfer arguments and results of H.450.2: initiate, set-up,
// identify's result, update, subaddress transfer, complete and active.
// ServiceArgs of the types of the same names in the call transfer module;
// endpoint addresses carry the dialedDigits alias before the h323-ID alias,
// each for a text that is given. Values of the call-control thread, owned by
// whoever made them.

#include "h323/ServiceArg.h"

class OSBuf;

class CTInitiateArg : public ServiceArg {
public:
    explicit CTInitiateArg(OSBuf* encoded);
    // callIdentity: up to four digits naming the transfer (empty for null).
    CTInitiateArg(const char* callIdentity, const char* digits, const wchar_t* name);

protected:
    CTInitiateArg(int type, OSBuf* encoded);
    // The identity and the address that initiate, set-up and identify's result share.
    CTInitiateArg(int type, int addressIndex, const char* callIdentity, const char* digits, const wchar_t* name);
};

class CTSetupArg : public CTInitiateArg {
public:
    explicit CTSetupArg(OSBuf* encoded);
    // The address is the transferring number.
    CTSetupArg(const char* callIdentity, const char* digits, const wchar_t* name);
};

class CTIdentifyRes : public CTInitiateArg {
public:
    explicit CTIdentifyRes(OSBuf* encoded);
    CTIdentifyRes(const char* callIdentity, const char* digits, const wchar_t* name);
};

class CTUpdateArg : public ServiceArg {
public:
    explicit CTUpdateArg(OSBuf* encoded);
    // redirectionInfo is left out unless given.
    CTUpdateArg(const char* digits, const wchar_t* name, const wchar_t* redirectionInfo);
};

class SubaddressTransferArg : public ServiceArg {
public:
    explicit SubaddressTransferArg(OSBuf* encoded);
    // The redirection subaddress as an NSAP subaddress of those octets.
    SubaddressTransferArg(const unsigned char* octets, int length);
};

class CTCompleteArg : public ServiceArg {
public:
    explicit CTCompleteArg(OSBuf* encoded);
    // endDesignation and callStatus: H4502::EndDesignation and
    // H4502::CallStatus values; redirectionInfo is left out unless given.
    CTCompleteArg(int endDesignation, const char* digits, const wchar_t* name, const wchar_t* redirectionInfo,
                  int callStatus);
};

class CTActiveArg : public ServiceArg {
public:
    explicit CTActiveArg(OSBuf* encoded);
    // connectedInfo is left out unless given.
    CTActiveArg(const char* digits, const wchar_t* name, const wchar_t* connectedInfo);
};
