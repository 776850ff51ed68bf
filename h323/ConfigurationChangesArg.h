#pragma once
// The maker's notice that the PBX's configuration changed: the kind of
// object ("Phone", "User", "UpdateInfo" or "Note"), the changed object's
// GUID text, what changed ("all", "CallRecord", ...), the conference master
// and, optionally, the remote party's name and number. A ServiceArg of the
// type of the same name in the maker's module; a value of the call-control
// thread, owned by whoever made it.

#include "h323/ServiceArg.h"

class OSBuf;

class ConfigurationChangesArg : public ServiceArg {
public:
    explicit ConfigurationChangesArg(OSBuf* encoded);
    ConfigurationChangesArg(const char* object, const char* guid, const char* confMaster, const char* flags);

    // Each sets, or replaces, its component.
    void AddRemoteName(const char* name);
    void AddRemoteNumber(const char* number);
};
