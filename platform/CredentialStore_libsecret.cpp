/*
 * Keeps named secrets in the desktop's credential store through blocking libsecret calls that
 * share one schema and find an entry by its name attribute. Each operation refuses an empty name
 * before it contacts the service, then turns a GError into text in why and frees it. The functions
 * share no changing state, so they need no order among themselves.
 */
#include "platform/CredentialStore.h"

#include <libsecret/secret.h>

#include <cstring>

namespace platform {

namespace {

const SecretSchema* Schema() {
    // Matched by the name attribute alone, so that an entry stored by a
    // tool that does not set the schema's own attribute is found too.
    static const SecretSchema schema = {
        kCredentialSchema,
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{kCredentialAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

}  // namespace

bool LookupSecret(const std::string& name, std::string* secret, std::string* why) {
    if (name.empty()) {
        *why = "no credential name given";
        return false;
    }
    GError* error = nullptr;
    // The attributes are passed as name and value pairs, and the last nullptr ends that list.
    gchar* found = secret_password_lookup_sync(Schema(), nullptr, &error, kCredentialAttribute, name.c_str(), nullptr);
    if (error != nullptr) {
        *why = std::string("credential store: ") + error->message;
        g_error_free(error);
        if (found != nullptr)
            secret_password_free(found);
        return false;
    }
    // A null result without an error means that nothing matched, which is reported apart from a
    // failure of the store. The caller's secret is left untouched on both paths.
    if (found == nullptr) {
        *why = "credential store holds no entry " + name;
        return false;
    }
    secret->assign(found);
    // Wipes the store's copy before it goes back to the allocator.
    secret_password_free(found);
    return true;
}

bool StoreSecret(const std::string& name, const std::string& label, const std::string& secret, std::string* why) {
    if (name.empty()) {
        *why = "no credential name given";
        return false;
    }
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       secret.c_str(), nullptr, &error, kCredentialAttribute,
                                                       name.c_str(), nullptr);
    if (error != nullptr) {
        *why = std::string("credential store: ") + error->message;
        g_error_free(error);
        return false;
    }
    // Covers a false result that came without a GError, so that why is set on this path too.
    if (!stored) {
        *why = "credential store refused the entry " + name;
        return false;
    }
    return true;
}

bool ClearSecret(const std::string& name, std::string* why) {
    if (name.empty()) {
        *why = "no credential name given";
        return false;
    }
    GError* error = nullptr;
    // The result is dropped on purpose: it is also false when no entry matched, which counts as
    // success here. Only the error tells a failure.
    secret_password_clear_sync(Schema(), nullptr, &error, kCredentialAttribute, name.c_str(), nullptr);
    if (error != nullptr) {
        *why = std::string("credential store: ") + error->message;
        g_error_free(error);
        return false;
    }
    return true;
}

}  // namespace platform
