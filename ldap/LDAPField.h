#pragma once
// LDAPField: one name and value of a directory row; a multi-valued attribute
// gives one field per value. A field with the flag set is left out when its
// row is written back. Owned by its row and used on the row's thread.

#include "common/UString.h"
#include "kernel/OSLink.h"

class LDAPField : public OSListObj {
public:
    LDAPField(const char* name, const char* value);
    LDAPField(const LDAPField& other) = default;
    LDAPField& operator=(const LDAPField& other) = default;

    // The value's text.
    operator char*() const { return value; }
    // True exactly when the value is "1".
    explicit operator bool() const { return value == "1"; }
    // The value read as a decimal number (0 when it is none).
    explicit operator int() const;

    UString name;
    UString value;
    bool flag = false;
};
