/*
 * Makes Call-IDs, hashed numbers and the credentials for a registrar's challenge in static
 * functions, so callers need no stack object in hand. The first two take the local address from
 * the stack object made last, found through newest_, so its localAddrText must be set before they
 * can carry it. FormAuthResponse uses no stack object and works on the digest kept in the
 * registration.
 */
#include "sip/siptransaction/SIPTransactionServices.h"

#include "kernel/OSClock.h"
#include "network/OpenSSLLibrary.h"
#include "sip/sipdata/SIPDigest.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"

#include <cstring>

SIPTransactionServices* SIPTransactionServices::newest_ = nullptr;
SIPData SIPTransactionServices::placeholderPassword("tuFernGlobe");

SIPTransactionServices::SIPTransactionServices() { newest_ = this; }

SIPTransactionServices::~SIPTransactionServices() {
    // Only the newest object clears the pointer. With A made and then B, deleting A leaves B in
    // use; deleting B leaves null, not A.
    if (newest_ == this)
        newest_ = nullptr;
}

// ---- Identifiers that carry the local address ----

SIPData SIPTransactionServices::CallIdentifier() {
    SIPData id = WithoutDashes(RandomGUIDText()) + "@";
    if (newest_ != nullptr)
        id += newest_->localAddrText;
    return id;
}

namespace {

// MD5 of the bytes; random bytes in its place when the library cannot be
// loaded (its loader logs why).
void MD5Of(const unsigned char* data, size_t length, unsigned char digest[16]) {
    unsigned char full[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const OpenSSLLibrary* ssl = OpenSSLLibrary::Get();
    if (ssl != nullptr && ssl->EVP_Digest(data, length, full, &n, ssl->EVP_md5(), nullptr) == 1 && n >= 16) {
        std::memcpy(digest, full, 16);
        return;
    }
    SIPStackServices::RandomBytes(digest, 16);
}

}  // namespace

uint32_t SIPTransactionServices::RandomNumber(const SIPData& text) {
    // Room for 199 bytes of text, 4 of clock and 49 of address; the caps below keep n within these
    // 252 bytes.
    unsigned char buffer[199 + 4 + 49];
    size_t n = static_cast<size_t>(text.length() < 199 ? text.length() : 199);
    std::memcpy(buffer, text.c_str(), n);
    uint32_t now = os_clock();
    for (int i = 0; i < 4; ++i)
        buffer[n++] = static_cast<unsigned char>(now >> (8 * i));
    if (newest_ != nullptr) {
        const SIPData& address = newest_->localAddrText;
        size_t a = static_cast<size_t>(address.length() < 49 ? address.length() : 49);
        std::memcpy(buffer + n, address.c_str(), a);
        n += a;
    }
    unsigned char digest[16];
    MD5Of(buffer, n, digest);
    auto word = [&](int w) {
        return static_cast<uint32_t>(digest[4 * w]) | static_cast<uint32_t>(digest[4 * w + 1]) << 8 |
               static_cast<uint32_t>(digest[4 * w + 2]) << 16 | static_cast<uint32_t>(digest[4 * w + 3]) << 24;
    };
    // Bytes 12 to 15 of the digest go unused; the mask keeps 24 bits, so the largest result is
    // 16777215.
    return (word(0) ^ word(1) ^ word(2)) & 0xFFFFFFu;
}

// ---- The answer to a registrar's challenge ----

SIPData SIPTransactionServices::FormAuthResponse(SIPMessage* challenge, const SIPData& uri, SIPData& responseOut,
                                                 SIPRemoteRegistration* registration, SIPResponseCode code,
                                                 const char* method, SIPMessageHeader* headerOut) {
    if (challenge == nullptr || registration == nullptr)
        return SIPData();
    SIPDigest& digest = registration->digest;
    // The challenge must go in before Answer, which works on the same digest object. A refused one
    // returns here with responseOut and headerOut untouched.
    if (!digest.TakeChallenge(challenge, code))
        return SIPData();
    const SIPData noBody;
    SIPData value = digest.Answer(method != nullptr ? method : "REGISTER", uri, registration->DigestUser(),
                                  registration->password, &noBody, &responseOut);
    if (!value.empty() && headerOut != nullptr)
        *headerOut = digest.header;
    return value;
}
