#pragma once
// The same round as our client's, done with OpenLDAP's libldap. Kept in a
// file of its own: libldap's header names types as this project does
// (LDAPMod, LDAPMessage).

#include <string>

// Connects, binds (version 2), searches the subtree of base with filter,
// reads every value, unbinds. The number of entries, or -1 on a failure;
// values counts the non-empty values read.
int LibldapBindAndSearch(const std::string& url, const char* dn, const char* password, const char* base,
                         const char* filter, long& values);
