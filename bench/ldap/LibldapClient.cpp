/*
 * Runs one whole LDAP session synchronously on its own handle and walks the result chain by entry,
 * attribute and value. The count stays -1 until the search succeeds, which keeps an empty result
 * (0) apart from a failure; values is added to, never reset.
 */
#include "bench/ldap/LibldapClient.h"

#include <lber.h>
#include <ldap.h>

#include <cstring>

int LibldapBindAndSearch(const std::string& url, const char* dn, const char* password, const char* base,
                         const char* filter, long& values) {
    LDAP* ld = nullptr;
    if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS)
        return -1;
    int version = LDAP_VERSION2;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    berval credentials{};
    credentials.bv_val = const_cast<char*>(password);
    credentials.bv_len = std::strlen(password);
    // The connection is opened here, since ldap_initialize only prepares the handle; an
    // unreachable server therefore fails at this call.
    if (ldap_sasl_bind_s(ld, dn, LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr) != LDAP_SUCCESS) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return -1;
    }
    LDAPMessage* result = nullptr;
    int entries = -1;
    if (ldap_search_ext_s(ld, base, LDAP_SCOPE_SUBTREE, filter, nullptr, 0, nullptr, nullptr, nullptr, 0, &result) ==
        LDAP_SUCCESS) {
        entries = 0;
        for (LDAPMessage* e = ldap_first_entry(ld, result); e != nullptr; e = ldap_next_entry(ld, e)) {
            ++entries;
            ldap_memfree(ldap_get_dn(ld, e));
            BerElement* ber = nullptr;
            for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr; a = ldap_next_attribute(ld, e, ber)) {
                berval** vals = ldap_get_values_len(ld, e, a);
                for (int i = 0; vals != nullptr && vals[i] != nullptr; ++i)
                    values += vals[i]->bv_len > 0 ? 1 : 0;
                ldap_value_free_len(vals);
                ldap_memfree(a);
            }
            // The 0 frees the BerElement alone, as its buffer belongs to the message.
            ber_free(ber, 0);
        }
    }
    // Runs after a failed search too, which may also leave a result; null is accepted.
    ldap_msgfree(result);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return entries;
}
