#pragma once
// LDAPRow: one directory entry as a list of name and value fields in order;
// a fetched row begins with the field "dn", and a multi-valued attribute
// gives one field per value. Rows are written back as modify, add, delete
// and rename requests through a session. Field names are compared without
// regard to case, as attribute names are. A row owns its fields and is used
// on one thread at a time.

#include "kernel/OSConsole.h"
#include "kernel/OSLink.h"
#include "ldap/LDAPField.h"

class LDAPSession;

class LDAPRow : public OSListObj {
public:
    // What a write-back gives when the row names no entry to write (no dn),
    // or an add has no attribute to send.
    static constexpr int kNotWritten = -2;
    // What the operations give on a session without client.
    static constexpr int kNoClient = -1;

    LDAPRow();
    LDAPRow(const LDAPRow& other);
    ~LDAPRow() override;
    // Copies the other row's fields (name, value, flag) in place of this one's.
    LDAPRow& operator=(const LDAPRow& other);

    void Flush();
    // The first field of that name; the shared empty field when there is
    // none. Never null; the empty field cannot be written.
    const LDAPField* Get(const char* name) const;
    const LDAPField& operator[](const char* name) const { return *Get(name); }
    bool Has(const char* name) const;
    // The first field of that name, appended empty when there is none, with
    // its value set from the format.
    LDAPField& Field(const char* name, const char* format, ...) OS_PRINTF(3, 4);
    // Appends the session's current entry: "dn", then one field per value.
    // The session's last result.
    int Fetch(LDAPSession& session);
    void Rename(const char* oldName, const char* newName);
    int FieldCount() const { return static_cast<int>(fields.count); }

    // Write the row back; the result code (also the session's last result).
    // The entry is named "GUID=" and the row's GUID, else by its "dn"; Add
    // takes the "dn" only. The values of one attribute travel together.
    int Modify(LDAPSession& session);
    int Add(LDAPSession& session);
    int Delete(LDAPSession& session);
    // Renames the entry to "cn=" and the row's cn, keeping the old RDN.
    int ModifyCN(LDAPSession& session);

    // Logs the fields; values of passwords, PINs and codes are masked.
    void Print() const;

    // The value of an attribute whose name says password, PIN or code.
    static bool IsSecret(const char* name);
    // A value escaped for use in a distinguished name (RFC 4514).
    static UString EscapeDNValue(const char* value);
    // The one empty field returned for every missing name.
    static const LDAPField& EmptyField();

    OSIndirectList fields;

private:
    LDAPField* Find(const char* name) const;
    // The name of the entry to write, empty for none.
    UString EntryName(bool fromGUID) const;
    void Append(const LDAPRow& other);
};
