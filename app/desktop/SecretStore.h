#pragma once
// SecretStore: the three secrets of the desktop program, the hot-desk code
// ("HotDeskCode"), the partner login code ("Partner LoginCode") and the
// manager account's directory password ("managerPassword"), kept only in the
// desktop session's Secret Service, each under its key. Without a Secret
// Service the program neither reads nor stores them, and says so; they never
// go to a settings file, and the log names them only as asterisks.
//
// Any thread; each call is one exchange with the Secret Service.

#include <string>

namespace SecretStore {

constexpr const char* kHotDeskCode = "HotDeskCode";
constexpr const char* kPartnerLoginCode = "Partner LoginCode";
constexpr const char* kManagerPassword = "managerPassword";

// Whether key names one of the three secrets.
bool IsSecret(const std::string& key);
// The secret stored under key; the empty text (its registered value) when
// none is stored or the store cannot be reached, with why set.
std::string Read(const std::string& key, std::string* why = nullptr);
// Stores the secret under key (an empty one removes the entry); false, with
// why set, when the Secret Service cannot take it.
bool Store(const std::string& key, const std::string& secret, std::string* why);

}  // namespace SecretStore
