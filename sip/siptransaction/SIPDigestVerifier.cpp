/*
 * Issues digest nonces and judges the credentials that come back with them. A nonce carries its
 * own issue time and a keyed MAC over that time and the source, so MakeNonce stores nothing and
 * Issued recognises a nonce by computing the MAC again. What is stored, in uses_, is the highest
 * count accepted for each nonce. Check goes from the plain comparisons through the nonce and the
 * digest to age and count, so only credentials with a right digest can be called stale or change
 * uses_.
 */
#include "sip/siptransaction/SIPDigestVerifier.h"

#include "kernel/OSClock.h"
#include "network/OpenSSLLibrary.h"
#include "sip/sipdata/SIPDigest.h"
#include "sip/sipdata/SIPStackServices.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include <strings.h>

namespace {

// Hex digits of the MAC a nonce carries: 128 of its bits.
constexpr size_t kMacDigits = 32;
// The 64-bit issue time in hex; with the MAC digits a nonce is 48 characters long.
constexpr size_t kTimeDigits = 16;

// Names match in either case and the first of several equal names counts. The pointer is into
// params and holds only while that vector is unchanged.
const std::string* Find(const std::vector<SIPDigest::Param>& params, const char* name) {
    for (const SIPDigest::Param& p : params)
        if (strcasecmp(p.first.c_str(), name) == 0)
            return &p.second;
    return nullptr;
}

// A missing parameter and an empty one look the same to the caller.
std::string Value(const std::vector<SIPDigest::Param>& params, const char* name) {
    const std::string* v = Find(params, name);
    return v != nullptr ? *v : std::string();
}

// Without the library nothing is equal, so nothing is accepted.
bool EqualConstantTime(const std::string& a, const std::string& b) {
    const OpenSSLLibrary* ssl = OpenSSLLibrary::Get();
    return ssl != nullptr && a.size() == b.size() && ssl->CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Lower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A nonce count: 8 hex digits.
bool ReadCount(const std::string& text, uint64_t* count) {
    // The fixed length also bounds the value to 32 bits, so the sum below cannot overflow. For
    // example, 0000001f gives 31; *count is written only on success.
    if (text.size() != 8)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 16 + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                                        ? c - '0'
                                                        : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    *count = value;
    return true;
}

}  // namespace

SIPDigestVerifier::SIPDigestVerifier() {
    // The secret belongs to this object, so a nonce made by another verifier, or before a restart,
    // fails the MAC.
    SIPStackServices::RandomBytes(secret_, static_cast<int>(sizeof secret_));
    lastClock_ = os_clock();
}

uint64_t SIPDigestVerifier::Now() {
    const uint32_t now = os_clock();
    // Widens the 32-bit clock to 64 bits. The difference is taken modulo 2^32, so a wrap from
    // 0xFFFFFF00 to 0x00000100 still adds 512. This holds as long as calls come less than one turn
    // of the clock apart, about 49.7 days in milliseconds.
    epoch_ += static_cast<uint32_t>(now - lastClock_);
    lastClock_ = now;
    return epoch_;
}

std::string SIPDigestVerifier::Mac(uint64_t issued, const SIPData& source) const {
    // The time takes a fixed 8 bytes, highest first, so no separator is needed before the source,
    // of which at most 64 bytes count.
    unsigned char input[8 + 64];
    for (int i = 0; i < 8; ++i)
        input[i] = static_cast<unsigned char>(issued >> (56 - 8 * i));
    const size_t sourceLength = std::min<size_t>(static_cast<size_t>(source.length()), 64);
    std::memcpy(input + 8, source.c_str(), sourceLength);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    // Without the library the code is empty: no nonce of that length is
    // ever accepted.
    const OpenSSLLibrary* ssl = OpenSSLLibrary::Get();
    if (ssl == nullptr ||
        ssl->HMAC(ssl->EVP_sha256(), secret_, static_cast<int>(sizeof secret_), input, 8 + sourceLength, mac,
                  &macLength) == nullptr)
        macLength = 0;
    static const char hex[] = "0123456789abcdef";
    std::string text;
    // Two digits per byte: the first 16 of the 32 bytes of the SHA-256 MAC are used.
    for (size_t i = 0; i < kMacDigits / 2 && i < macLength; ++i) {
        text += hex[mac[i] >> 4];
        text += hex[mac[i] & 0x0F];
    }
    return text;
}

SIPData SIPDigestVerifier::MakeNonce(const SIPData& source) {
    const uint64_t now = Now();
    char time[kTimeDigits + 1];
    // Padded with zeros to 16 digits, because Issued splits the nonce at that fixed place: a time
    // of 1000 becomes 00000000000003e8.
    std::snprintf(time, sizeof time, "%016llx", static_cast<unsigned long long>(now));
    return SIPData(std::string(time) + Mac(now, source));
}

bool SIPDigestVerifier::Issued(const std::string& nonce, const SIPData& source, uint64_t* issued) const {
    if (nonce.size() != kTimeDigits + kMacDigits)
        return false;
    uint64_t time = 0;
    for (size_t i = 0; i < kTimeDigits; ++i) {
        const char c = nonce[i];
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        time = time * 16 + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                                     ? c - '0'
                                                     : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    // Mac writes lower-case digits, so the received part is lowered before the comparison. *issued
    // is set only once the MAC has matched.
    if (!EqualConstantTime(Lower(nonce.substr(kTimeDigits)), Mac(time, source)))
        return false;
    *issued = time;
    return true;
}

bool SIPDigestVerifier::TakeCount(const std::string& nonce, uint64_t issued, uint64_t count) {
    auto use = uses_.find(nonce);
    if (use != uses_.end()) {
        // Counts must rise but may skip: after 1 and 3, a 2 is refused. Credentials without qop
        // come with count 0, so their nonce is good for one use.
        if (count <= use->second.count)
            return false;
        use->second.count = count;
        return true;
    }
    // Expired entries are cleared only when the table is full, so the usual call does not walk it.
    if (uses_.size() >= kMaxNonceUses)
        Sweep();
    // If it is still full, the new nonce is refused and no live entry is dropped, since a dropped
    // nonce would have its old counts accepted again.
    if (uses_.size() >= kMaxNonceUses) {
        SIPStackServices::Trace(0, "SIPDigestVerifier::Check %zu nonces in use: credentials refused\n",
                                uses_.size());
        return false;
    }
    uses_.emplace(nonce, Use{issued, count});
    return true;
}

void SIPDigestVerifier::Sweep() {
    const uint64_t now = Now();
    for (auto it = uses_.begin(); it != uses_.end();) {
        // The same limit as in Check, so an entry goes only when its nonce would be stale anyway.
        // Check has made sure that issued is not later than now.
        if (now - it->second.issued > kNonceLifetimeMs)
            it = uses_.erase(it);
        else
            ++it;
    }
}

namespace {

// The reason goes to the trace only; the caller sees the same Refused for each.
SIPDigestVerifier::Result Refuse(const char* why) {
    SIPStackServices::Trace(1, "SIPDigestVerifier::Check credentials refused: %s\n", why);
    return SIPDigestVerifier::Refused;
}

}  // namespace

SIPDigestVerifier::Result SIPDigestVerifier::Check(const SIPData& credentials, const Expected& expected) {
    std::string scheme;
    std::vector<SIPDigest::Param> params;
    if (!SIPDigest::ParseChallenge(credentials, &scheme, &params) || strcasecmp(scheme.c_str(), "Digest") != 0 ||
        params.empty())
        return Refuse("no Digest credentials");
    const std::string username = Value(params, "username");
    const std::string realm = Value(params, "realm");
    const std::string nonce = Value(params, "nonce");
    const std::string uri = Value(params, "uri");
    const std::string response = Lower(Value(params, "response"));
    const std::string qop = Value(params, "qop");
    const std::string cnonce = Value(params, "cnonce");
    const std::string nc = Value(params, "nc");
    std::string algorithm = Value(params, "algorithm");
    // Digest credentials that name no algorithm mean MD5.
    if (algorithm.empty())
        algorithm = "MD5";
    const bool sess = strcasecmp(algorithm.c_str(), "MD5-sess") == 0;
    if (!sess && strcasecmp(algorithm.c_str(), "MD5") != 0)
        return Refuse("an algorithm other than MD5");
    if (username != expected.user.str())
        return Refuse("another user");
    if (realm != expected.realm.str())
        return Refuse("another realm");
    if (uri != expected.requestUri.str())
        return Refuse("another Request-URI");
    uint64_t count = 0;
    // Without qop, the older form, count stays 0 and no client nonce is asked for, except with
    // MD5-sess, whose HA1 includes the client nonce.
    if (!qop.empty()) {
        // Only "auth": the registrar does not digest bodies.
        if (strcasecmp(qop.c_str(), "auth") != 0 || cnonce.empty() || !ReadCount(nc, &count) || count == 0)
            return Refuse("a qop other than auth, or no client nonce or count");
    } else if (sess) {
        return Refuse("MD5-sess without client nonce");
    }
    uint64_t issued = 0;
    if (!Issued(nonce, expected.source, &issued))
        return Refuse("a nonce not made here for this source");
    const uint64_t now = Now();
    // Keeps the unsigned age, now - issued, from wrapping to a huge value below.
    if (issued > now)
        return Refuse("a nonce not made here for this source");
    bool right = false;
    for (const SIPData* password : {&expected.password, &expected.altPassword}) {
        // An unset password is skipped, not tried as an empty one; with both unset, right stays
        // false and the credentials are refused.
        if (password->empty())
            continue;
        char ha1[33];
        char digest[33];
        SIPStackServices::DigestCalcHA1(algorithm.c_str(), username.c_str(), realm.c_str(), password->c_str(),
                                        nonce.c_str(), cnonce.c_str(), ha1);
        SIPStackServices::DigestCalcResponse(ha1, nonce.c_str(), qop.empty() ? "" : nc.c_str(), cnonce.c_str(),
                                             qop.c_str(), expected.method.c_str(), uri.c_str(), "", digest);
        // Both are tried, so that the time taken tells nothing of which matched.
        right = EqualConstantTime(response, digest) || right;
        // HA1 can stand in for the password in computing digests, so it is wiped each round with a
        // call that is not optimised away.
        explicit_bzero(ha1, sizeof ha1);
    }
    if (!right)
        return Refuse("a wrong digest");
    // Comes after the digest test, so Stale tells the caller that the password was right and only
    // the nonce is too old. An age of exactly kNonceLifetimeMs still passes.
    if (now - issued > kNonceLifetimeMs)
        return Stale;
    // The count is taken last, so credentials that fail an earlier test neither use it up nor fill
    // the table.
    return TakeCount(nonce, issued, count) ? Accepted : Refuse("a nonce count used before");
}
