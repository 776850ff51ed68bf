#pragma once
// SIPDigest: the client side of HTTP Digest authentication for one
// registration or call. It takes the challenge of a 401 (WWW-Authenticate)
// or 407 (Proxy-Authenticate) answer and, for every request sent after it,
// forms the credentials value: the nonce count goes up by one per request
// for the same nonce and every request gets a client nonce of its own, so
// that a registrar that checks nonce counts never sees a request replayed.
// Only MD5 and MD5-sess are answered; of the offered qop values "auth" is
// chosen, "auth-int" only when the caller gives the entity body it digests;
// the algorithm written is the one used. A Basic challenge, one with a
// scheme or algorithm we do not speak, or a malformed one, is not answered.
// Owned by whoever sends the requests (a value, no resources); call-control
// thread.

#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPTables.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class SIPMessage;

class SIPDigest {
public:
    // One auth-param of a challenge or credentials value: the name as
    // written and the value with the quotes of a quoted string taken off
    // and its escapes resolved.
    using Param = std::pair<std::string, std::string>;

    // Parses "Scheme name=value, name=\"quoted, text\", ..." into the scheme
    // and its parameters. False for an empty scheme, a parameter without
    // "=", an unterminated quoted string or more than kMaxParams parameters.
    static bool ParseChallenge(const SIPData& value, std::string* scheme, std::vector<Param>* params);
    static constexpr size_t kMaxParams = 32;

    // The text as the inside of a quoted string: '"' and '\' escaped.
    static std::string Quote(const std::string& text);

    // Takes the first Digest challenge of the response's authenticate
    // headers (WWW-Authenticate for code 401, Proxy-Authenticate otherwise)
    // that can be answered; the nonce count starts again when the nonce is
    // new. False, the state unchanged, when there is none.
    bool TakeChallenge(const SIPMessage* response, SIPResponseCode code);
    // The same from one header value; header is the kind the credentials go
    // in (Authorization or Proxy-Authorization).
    bool TakeChallengeValue(const SIPData& value, SIPMessageHeader header);

    // The credentials value for one request (what follows "Digest "), or
    // empty when no challenge was taken. body: the request's entity body,
    // null when unknown (then "auth-int" cannot be answered). responseOut,
    // when given, receives the 32-digit response.
    SIPData Answer(const SIPData& method, const SIPData& uri, const SIPData& user, const SIPData& password,
                   const SIPData* body, SIPData* responseOut);

    bool Ready() const { return !nonce.empty(); }
    void Clear() { *this = SIPDigest(); }

    // The challenge taken, for the owner and tests.
    SIPMessageHeader header = HDR_NoHeader;  // Authorization or Proxy-Authorization
    std::string realm;
    std::string nonce;
    std::string opaque;
    std::string algorithm;  // as the challenge named it; empty: MD5 by default
    bool sess = false;      // MD5-sess
    bool qopAuth = false;   // "auth" offered
    bool qopAuthInt = false;
    bool stale = false;
    uint32_t nonceCount = 0;  // of the last request answered

private:
    bool Take(const std::vector<Param>& params, SIPMessageHeader kind);
};
