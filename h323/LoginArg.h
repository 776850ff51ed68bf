#pragma once
// The maker's login argument: a user number and its login code. A
// ServiceArg of the type of the same name in the maker's module; the code
// never appears in a trace: Print shows it masked. A value of the
// call-control thread, owned by whoever made it.

#include "h323/ServiceArg.h"

class OSBuf;

class LoginArg : public ServiceArg {
public:
    explicit LoginArg(OSBuf* encoded);
    LoginArg(const char* number, const char* code);

    // The value as Asn::Print shows it, with the code replaced by "****".
    void Print(int indent) override;

    static constexpr const char* kMask = "****";
};
