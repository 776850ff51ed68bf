#pragma once
// The system's protected credential store: the Secret Service of the
// desktop session (GNOME Keyring, KWallet), reached through libsecret.
// Secrets the program needs but must not keep in a plain file or on its
// command line (the manager account's directory password, the hot-desk
// code, the partner login code) are stored there under a name of the
// program's own and looked up by that name.
//
// Any thread; each call is one blocking exchange with the store's service
// over the session bus.

#include <string>

namespace platform {

// The schema under which the program's entries are stored: each entry has
// the attribute kCredentialAttribute holding its name.
constexpr const char* kCredentialSchema = "org.tyxora.Credential";
constexpr const char* kCredentialAttribute = "name";

// The secret stored under name; false, with why set, when the store cannot
// be reached, is locked or holds no such entry.
bool LookupSecret(const std::string& name, std::string* secret, std::string* why);
// Stores secret under name in the store's default collection, replacing an
// entry of that name; label is what the store shows people. False, with why
// set, when the store cannot be reached or refuses.
bool StoreSecret(const std::string& name, const std::string& label, const std::string& secret, std::string* why);
// Removes the entry of that name; true also when there was none.
bool ClearSecret(const std::string& name, std::string* why);

}  // namespace platform
