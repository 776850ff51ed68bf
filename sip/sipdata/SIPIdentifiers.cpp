// The SIP side's identifiers: tags, branches and nonces from the system's
// cryptographic generator, in the text forms the peers know. The Call-IDs,
// which carry the stack's address, are made by SIPTransactionServices.

#include "common/GUID.h"
#include "network/OpenSSLLibrary.h"
#include "sip/sipdata/SIPStackServices.h"

#include <sys/random.h>

#include <random>

void SIPStackServices::RandomBytes(unsigned char* out, int n) {
    if (n <= 0)
        return;
    // The kernel's generator, which OpenSSL's own is seeded from: asking it
    // directly keeps OpenSSL out of a station that has no other use for it.
    int have = 0;
    while (have < n) {
        ssize_t got = getrandom(out + have, static_cast<size_t>(n - have), 0);
        if (got <= 0)
            break;
        have += static_cast<int>(got);
    }
    if (have == n)
        return;
    Trace(0, "SIP::RandomBytes the system's generator failed; OpenSSL's is asked instead\n");
    const OpenSSLLibrary* ssl = OpenSSLLibrary::Get();
    if (ssl != nullptr && ssl->RAND_bytes(out, n) == 1)
        return;
    std::random_device device;
    for (; have < n; ++have)
        out[have] = static_cast<unsigned char>(device());
}

SIPData SIPStackServices::RandomGUIDText() {
    unsigned char guid[kGUIDSize];
    char text[kGUIDTextSize];
    RandomBytes(guid, kGUIDSize);
    return SIPData(GUIDToString(guid, text));
}

SIPData SIPStackServices::WithoutDashes(const SIPData& text) {
    SIPData out(text);
    int from = out.length();
    for (int i = 0; i < out.length(); ++i) {
        if (out[i] != '-')
            continue;
        do
            --from;
        while (from > i && out[from] == '-');
        if (from <= i)
            break;
        out.setchar(i, out[from]);
    }
    return out;
}

SIPData SIPStackServices::Tag() { return WithoutDashes(RandomGUIDText()); }

SIPData SIPStackServices::Branch() { return WithoutDashes(SIPData("z9hG4bK") + RandomGUIDText()); }

namespace {

bool IsAlnumByte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

SIPData SIPStackServices::RandomString(const SIPData&) {
    unsigned char bytes[16];
    RandomBytes(bytes, sizeof bytes);
    static const char kHex[] = "0123456789abcdef";
    SIPData out;
    for (unsigned char b : bytes) {
        if (IsAlnumByte(b)) {
            out += static_cast<char>(b);
        } else {
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}
