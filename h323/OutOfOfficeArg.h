#pragma once
// The maker's service arguments that carry texts only: out of office,
// account coding, ring tune, pushed web page, automatic conference,
// automatic recording and message notification. ServiceArgs of the types
// of the same names in the maker's module; every text is an IA5String,
// given and read as narrow text (a null text is sent empty). Values of the
// call-control thread, owned by whoever made them.

#include "h323/ServiceArg.h"

class OSBuf;

// mode: the out-of-office code as decimal text; message: its text.
class OutOfOfficeArg : public ServiceArg {
public:
    explicit OutOfOfficeArg(OSBuf* encoded);
    OutOfOfficeArg(const char* mode, const char* message);
};

class AccountCodingArg : public ServiceArg {
public:
    explicit AccountCodingArg(OSBuf* encoded);
    // A null code leaves the code out.
    explicit AccountCodingArg(const char* code);
};

// The ring tune's number as decimal text.
class RingTuneArg : public ServiceArg {
public:
    explicit RingTuneArg(OSBuf* encoded);
    explicit RingTuneArg(const char* tune);
};

// A web page to show; empty for the user's home page.
class PushURLArg : public ServiceArg {
public:
    explicit PushURLArg(OSBuf* encoded);
    explicit PushURLArg(const char* url);
};

// The call's GUID text.
class AutoConferenceArg : public ServiceArg {
public:
    explicit AutoConferenceArg(OSBuf* encoded);
    explicit AutoConferenceArg(const char* callGuid);
};

// The recording's name and number; mandatory as decimal text.
class AutoRecordArg : public ServiceArg {
public:
    explicit AutoRecordArg(OSBuf* encoded);
    AutoRecordArg(const char* name, const char* number, const char* mandatory);
};

class MessageNotifyArg : public ServiceArg {
public:
    explicit MessageNotifyArg(OSBuf* encoded);
    MessageNotifyArg(const char* mailboxName, const char* mailboxGuid, const char* messageGuid);
};
