#pragma once
// SIPDigestVerifier: the server side of HTTP Digest (RFC 2617 with MD5) for
// the registrar and the notifier: it makes the nonces of their challenges
// and checks the credentials that answer them.
//
// A nonce is the time it was made (a 64-bit count of the kernel's
// millisecond clock) and a MAC over that time and the address it was sent
// to, keyed with a secret drawn once per run; so the verifier keeps nothing
// for the nonces it hands out. A nonce is accepted from that address only,
// for kNonceLifetimeMs; a right answer with an older one is reported Stale,
// so that the challenger says stale=true. Credentials must name the realm,
// the user and the Request-URI they are checked for; every use of a nonce
// must carry a nonce count above the last one accepted with it (without qop
// the count is 0, so such a nonce serves once), which refuses a replayed
// answer. Digests are compared in constant time.
//
// Only the nonces that were used are remembered (at most kMaxNonceUses, each
// until its lifetime is over): they come from answers that were right, which
// a stranger cannot give. Neither the secret nor a password nor a digest is
// ever written to the log.
//
// Owned by the registrar; call-control thread.

#include "sip/sipdata/SIPData.h"

#include <cstdint>
#include <map>
#include <string>

class SIPDigestVerifier {
public:
    static constexpr uint32_t kNonceLifetimeMs = 300000;
    static constexpr size_t kMaxNonceUses = 4096;

    enum Result { Accepted = 0, Stale, Refused };

    // What the credentials are checked against.
    struct Expected {
        SIPData method;      // of the request
        SIPData requestUri;  // the Request-URI as the request line wrote it
        SIPData source;      // the address the request came from
        SIPData realm;
        SIPData user;        // the user the credentials must name
        SIPData password;
        SIPData altPassword; // tried when password gives another digest
    };

    SIPDigestVerifier();
    SIPDigestVerifier(const SIPDigestVerifier&) = delete;
    SIPDigestVerifier& operator=(const SIPDigestVerifier&) = delete;

    // A new nonce for a challenge sent to source.
    SIPData MakeNonce(const SIPData& source);
    // The check of a credentials value ("Digest username=..., ...").
    Result Check(const SIPData& credentials, const Expected& expected);
    // Forgets the nonces whose lifetime is over.
    void Sweep();

    size_t RememberedNonces() const { return uses_.size(); }

private:
    // The kernel clock as a 64-bit count that does not wrap.
    uint64_t Now();
    std::string Mac(uint64_t issued, const SIPData& source) const;
    // The issue time of a nonce made here for source; false when it was not.
    bool Issued(const std::string& nonce, const SIPData& source, uint64_t* issued) const;
    // Whether count may be used with nonce, remembering it when it may.
    bool TakeCount(const std::string& nonce, uint64_t issued, uint64_t count);

    unsigned char secret_[32];
    uint32_t lastClock_ = 0;
    uint64_t epoch_ = 0;
    struct Use {
        uint64_t issued;
        uint64_t count;
    };
    std::map<std::string, Use> uses_;
};
