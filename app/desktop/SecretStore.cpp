/*
 * Lets only the fixed secret keys through to the platform's credential store; any other key is
 * turned away before the store is asked.
 */
#include "app/desktop/SecretStore.h"

#include "platform/CredentialStore.h"

namespace SecretStore {

bool IsSecret(const std::string& key) {
    return key == kHotDeskCode || key == kPartnerLoginCode || key == kManagerPassword;
}

std::string Read(const std::string& key, std::string* why) {
    std::string secret, reason;
    if (!IsSecret(key)) {
        reason = key + " is not a secret of the program";
    } else if (platform::LookupSecret(key, &secret, &reason)) {
        return secret;
    }
    // Also reached when the lookup fails, so an empty result with a reason set is how a caller
    // recognises failure.
    if (why != nullptr)
        *why = reason;
    return std::string();
}

bool Store(const std::string& key, const std::string& secret, std::string* why) {
    if (!IsSecret(key)) {
        *why = key + " is not a secret of the program";
        return false;
    }
    if (secret.empty())
        return platform::ClearSecret(key, why);
    return platform::StoreSecret(key, "Tyxora " + key, secret, why);
}

}  // namespace SecretStore
