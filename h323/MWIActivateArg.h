#pragma once
// The message waiting indication arguments and result of H.450.7: activate,
// deactivate, interrogate and the interrogation's result. ServiceArgs of the
// types of the same names in the message waiting module; endpoint addresses
// carry the h323-ID alias before the dialedDigits alias, each for a text
// that is given. basicService is an H4507::BasicService value. Values of the
// call-control thread, owned by whoever made them.

#include "h323/ServiceArg.h"

class OSBuf;

// What the three arguments share: the served user, the basic service and
// the message centre, which each setter replaces.
class MWIArg : public ServiceArg {
public:
    // The message centre's identity as a number.
    void SetMessageCentreId(int id);
    // As an endpoint address.
    void SetMessageCentreId(const wchar_t* name, const char* digits);
    // As a numeric string.
    void SetMessageCentreId(const char* digits);

protected:
    MWIArg(int type, OSBuf* encoded);
    MWIArg(int type, int basicService, const wchar_t* servedName, const char* servedDigits);
};

class MWIActivateArg : public MWIArg {
public:
    explicit MWIActivateArg(OSBuf* encoded);
    MWIActivateArg(int basicService, const wchar_t* servedName, const char* servedDigits);

    void SetNumMessages(int count);
    void SetOriginatingNr(const wchar_t* name, const char* digits);
    // The time stamp text (12 to 19 characters, as the module gives it).
    void SetTimestamp(const char* timestamp);
};

class MWIDeactivateArg : public MWIArg {
public:
    explicit MWIDeactivateArg(OSBuf* encoded);
    MWIDeactivateArg(int basicService, const wchar_t* servedName, const char* servedDigits);

    void SetCallbackReq(bool request);

protected:
    MWIDeactivateArg(int type, OSBuf* encoded);
    MWIDeactivateArg(int type, int basicService, const wchar_t* servedName, const char* servedDigits);
};

// The same components as a deactivation.
class MWIInterrogateArg : public MWIDeactivateArg {
public:
    explicit MWIInterrogateArg(OSBuf* encoded);
    MWIInterrogateArg(int basicService, const wchar_t* servedName, const char* servedDigits);
};

// A received interrogation's result: a list of elements, each read by position.
class MWIInterrogateRes : public ServiceArg {
public:
    explicit MWIInterrogateRes(OSBuf* encoded);
};
