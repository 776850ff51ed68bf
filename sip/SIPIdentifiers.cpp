// The SIP stack's identifiers: tags, branches, Call-IDs and nonces from the
// system's cryptographic generator, in the text forms the peers know.

#include "common/GUID.h"
#include "kernel/OSClock.h"
#include "sip/SIP.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/random.h>

#include <cstring>
#include <random>

// Fills all n bytes by falling through three sources; a later one supplies only what the earlier
// ones left open.
void SIP::RandomBytes(unsigned char* out, int n) {
    if (n <= 0)
        return;
    // RAND_bytes reports success only as 1; both 0 and -1 mean failure.
    if (RAND_bytes(out, n) == 1)
        return;
    Trace(0, "SIP::RandomBytes the generator failed; the system's is asked instead\n");
    int have = 0;
    while (have < n) {
        // getrandom may deliver fewer bytes than asked for, so the loop goes on behind those
        // already written. An error ends it and leaves the rest to random_device.
        ssize_t got = getrandom(out + have, static_cast<size_t>(n - have), 0);
        if (got <= 0)
            break;
        have += static_cast<int>(got);
    }
    if (have == n)
        return;
    std::random_device device;
    for (; have < n; ++have)
        out[have] = static_cast<unsigned char>(device());
}

SIPData SIP::RandomGUIDText() {
    unsigned char guid[kGUIDSize];
    char text[kGUIDTextSize];
    RandomBytes(guid, kGUIDSize);
    return SIPData(GUIDToString(guid, text));
}

// Fills each dash with the last unused character that is not a dash, taken from the end backwards.
// The length stays the same, so "ab-cd" becomes "abdcd".
SIPData SIP::WithoutDashes(const SIPData& text) {
    SIPData out(text);
    int from = out.length();
    for (int i = 0; i < out.length(); ++i) {
        if (out[i] != '-')
            continue;
        do
            --from;
        while (from > i && out[from] == '-');
        // No character is left behind this position to move forward.
        if (from <= i)
            break;
        out.setchar(i, out[from]);
    }
    return out;
}

SIPData SIP::Tag() { return WithoutDashes(RandomGUIDText()); }

// The prefix is the RFC 3261 mark of a branch that is unique by itself; it holds no dash and so
// passes through unchanged.
SIPData SIP::Branch() { return WithoutDashes(SIPData("z9hG4bK") + RandomGUIDText()); }

SIPData SIP::CallIdentifier() {
    // The address is added after the dashes are filled, so its own characters stay as they are.
    // Without a running stack the text ends at "@".
    SIPData id = WithoutDashes(RandomGUIDText()) + "@";
    if (sipd != nullptr)
        id += sipd->localAddrText;
    return id;
}

namespace {

bool IsAlnumByte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void MD5Of(const unsigned char* data, size_t length, unsigned char digest[16]) {
    unsigned int n = 0;
    EVP_Digest(data, length, digest, &n, EVP_md5(), nullptr);
}

}  // namespace

SIPData SIP::RandomString(const SIPData&) {
    unsigned char bytes[16];
    RandomBytes(bytes, sizeof bytes);
    static const char kHex[] = "0123456789abcdef";
    SIPData out;
    for (unsigned char b : bytes) {
        // A letter or digit stands for itself and other bytes become two hex digits: 0x41 gives
        // "A", 0x2F gives "2f". The result is therefore 16 to 32 characters long.
        if (IsAlnumByte(b)) {
            out += static_cast<char>(b);
        } else {
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

uint32_t SIP::RandomNumber(const SIPData& text) {
    // The three parts are the most that text, clock and local address may fill; the cuts below
    // keep to these limits.
    unsigned char buffer[199 + 4 + 49];
    size_t n = static_cast<size_t>(text.length() < 199 ? text.length() : 199);
    std::memcpy(buffer, text.c_str(), n);
    uint32_t now = os_clock();
    for (int i = 0; i < 4; ++i)
        buffer[n++] = static_cast<unsigned char>(now >> (8 * i));
    if (sipd != nullptr) {
        size_t a = static_cast<size_t>(sipd->localAddrText.length() < 49 ? sipd->localAddrText.length() : 49);
        std::memcpy(buffer + n, sipd->localAddrText.c_str(), a);
        n += a;
    }
    unsigned char digest[16];
    MD5Of(buffer, n, digest);
    auto word = [&](int w) {
        return static_cast<uint32_t>(digest[4 * w]) | static_cast<uint32_t>(digest[4 * w + 1]) << 8 |
               static_cast<uint32_t>(digest[4 * w + 2]) << 16 | static_cast<uint32_t>(digest[4 * w + 3]) << 24;
    };
    // Folds three digest words into one number from 0 to 16777215.
    return (word(0) ^ word(1) ^ word(2)) & 0xFFFFFFu;
}
