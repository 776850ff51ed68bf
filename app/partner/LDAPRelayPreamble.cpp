/*
 * Collects a length byte and then that many bytes of text over several calls, leaving surplus
 * bytes to the caller.
 */
#include "app/partner/LDAPRelayPreamble.h"

#include <algorithm>

size_t LDAPRelayPreamble::Feed(const unsigned char* data, size_t len) {
    size_t taken = 0;
    if (need < 0 && len > 0) {
        need = data[0];
        taken = 1;
    }
    if (need < 0)
        return taken;
    const size_t n = std::min(static_cast<size_t>(need) - text.size(), len - taken);
    text.append(reinterpret_cast<const char*>(data + taken), n);
    return taken + n;
}
