#pragma once
// LDAPMod: one attribute modification as callers build it for modify and add
// requests: an attribute name, its values and the operation. Callers pass
// arrays of them ended by a record without name. A record owns the copies it
// makes with Set and AddValue; a caller may instead point values at a list
// of its own (which must outlive the request). Used on the caller's thread.

#include <string>
#include <vector>

// One binary value: with LDAPMod::Binary in the operation, each entry of
// the values list points to one of these instead of a text.
struct LDAPBinaryValue {
    unsigned long length = 0;
    const unsigned char* data = nullptr;
};

class LDAPMod {
public:
    // The LDAP operations, and the flag that marks the values as binary.
    static constexpr int Add = 0;
    static constexpr int Delete = 1;
    static constexpr int Replace = 2;
    static constexpr int Binary = 0x80;

    LDAPMod() = default;
    ~LDAPMod() = default;
    LDAPMod(const LDAPMod&) = delete;
    LDAPMod& operator=(const LDAPMod&) = delete;

    // Copies name and value, makes the value list that one value, and sets
    // the operation to replace.
    void Set(const char* name, const char* value);
    // Appends another value of the same attribute to the record's own list.
    void AddValue(const char* value);

    // Null for the record that ends an array.
    const char* Name() const { return hasName ? name.c_str() : nullptr; }
    // The number of entries in the values list.
    int ValueCount() const;

    int operation = Add;
    // Null-terminated: texts, or LDAPBinaryValue pointers with Binary set.
    char** values = nullptr;

private:
    void PointAtOwnValues();

    std::string name;
    bool hasName = false;
    std::vector<std::string> texts;
    std::vector<char*> list;
};
