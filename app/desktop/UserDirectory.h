#pragma once
// UserDirectory: the directory work of the window's settings panels (quick
// settings, the login panel's departments, the user preferences sheet): a
// session with the phone application's directory server and account, a
// search whose entries become rows, and writes whose outcome is the
// directory's result code. Values from outside are escaped before they go
// into a filter or a distinguished name.
//
// Interface thread; each session is opened and closed by the action that
// needs it.

#include "ldap/LDAPSession.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class CPhoneApp;
class LDAPTable;

namespace UserDirectory {

using Values = std::vector<std::pair<std::string, std::string>>;

constexpr int kBase = 0;
constexpr int kOneLevel = 1;
constexpr int kSubtree = 2;

// The notice of a refused change.
constexpr const char* kRefused = "Failed to make changes - Insufficient Access";

// A session with the phone application's directory server and account (its
// bind name as the phone application maps it); null, with "NO LDAP
// SESSION!!!" logged, when no directory server is set. A failed connect or
// bind throws LDAPSessionError.
std::unique_ptr<LDAPSession> Open(CPhoneApp& app);

// The entries a search finds, at most most of them, appended to rows in
// the directory's order; false when it found none or failed.
bool Read(LDAPSession& session, const std::string& base, int scope, const std::string& filter, int most,
          LDAPTable& rows);
// One modification replacing each attribute, in order, by its value; the
// directory's result (0 when accepted).
int Replace(LDAPSession& session, const std::string& dn, const Values& values);
// A new entry with these attributes; the directory's result.
int AddEntry(LDAPSession& session, const std::string& dn, const Values& values);
int Remove(LDAPSession& session, const std::string& dn);
// Renames the entry to the new first name, keeping its place in the tree;
// the directory's result.
int Rename(LDAPSession& session, const std::string& dn, const std::string& newRdn);

// name "=" the value escaped for a distinguished name.
std::string Rdn(const std::string& name, const std::string& value);
// "(" name "=" the value escaped for a filter ")".
std::string Filter(const std::string& name, const std::string& value);
// The name of the entry above dn: all after its first unescaped comma.
std::string Parent(const std::string& dn);

}  // namespace UserDirectory
