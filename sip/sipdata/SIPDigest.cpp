/*
 * Turns a server's authentication challenge into the credentials of the requests that follow it.
 * Header values are cut into name and value pairs by ParseChallenge; Take checks the pairs and
 * replaces the whole object at once, so a refused challenge leaves the one before in force. Answer
 * works from that stored challenge: it gives nothing until one was taken, and with a qop it raises
 * nonceCount, so it is to be called once for a request sent. Its hashing runs through
 * DigestCalcHA1 and then DigestCalcResponse, both built on MD5Of, which reaches OpenSSL through a
 * library loaded at run time.
 */
#include "sip/sipdata/SIPDigest.h"

#include "network/OpenSSLLibrary.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/sipdata/SIPParameter.h"
#include "sip/sipdata/SIPStackServices.h"

#include <cstdio>
#include <cstring>

#include <strings.h>

namespace {

bool IsLWS(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool EqualNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// MD5 over the pieces; all zeros, which no peer accepts, when the library
// cannot be loaded (its loader logs why).
void MD5Of(std::initializer_list<std::string_view> pieces, unsigned char digest[16]) {
    // Zeroed first so that every early way out below leaves a defined digest.
    std::memset(digest, 0, 16);
    const OpenSSLLibrary* ssl = OpenSSLLibrary::Get();
    EVP_MD_CTX* ctx = ssl != nullptr ? ssl->EVP_MD_CTX_new() : nullptr;
    if (ctx == nullptr)
        return;
    unsigned char full[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    bool done = ssl->EVP_DigestInit_ex(ctx, ssl->EVP_md5(), nullptr) == 1;
    // Once a step fails, done stays false and the remaining pieces are skipped, but control still
    // reaches the free of ctx at the end.
    for (std::string_view p : pieces)
        done = done && ssl->EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
    // The result goes through a buffer of EVP_MAX_MD_SIZE because digest has room for 16 bytes
    // only; n must show that at least those were written.
    if (done && ssl->EVP_DigestFinal_ex(ctx, full, &n) == 1 && n >= 16)
        std::memcpy(digest, full, 16);
    ssl->EVP_MD_CTX_free(ctx);
}

// MD5 over the pieces, written as 32 lowercase hex digits.
void MD5Hex(std::initializer_list<std::string_view> pieces, char out[33]) {
    unsigned char digest[16];
    MD5Of(pieces, digest);
    SIPStackServices::CvtHex(digest, out);
}

// A string_view must not be built from a null pointer, so a missing text is hashed as an empty
// one.
const char* Str(const char* p) { return p != nullptr ? p : ""; }

// The tokens of a qop list ("auth,auth-int"), blanks around them dropped.
std::vector<std::string> QopTokens(const std::string& list) {
    std::vector<std::string> tokens;
    std::string current;
    // Empty pieces are dropped here: "auth,,auth-int" gives two tokens, and a list of commas gives
    // none.
    auto flush = [&] {
        if (!current.empty())
            tokens.push_back(current);
        current.clear();
    };
    for (char c : list) {
        if (c == ',')
            flush();
        else if (!IsLWS(c))
            current += c;
    }
    // The last token has no comma behind it to push it out.
    flush();
    return tokens;
}

}  // namespace

// ---- The digest routines ----

void SIPStackServices::CvtHex(const unsigned char* digest16, char* out) {
    // The high half of a byte comes first, so 0xA3 becomes "a3". out needs 33 bytes: 32 digits and
    // the terminator that callers rely on when they read it as a C string.
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[(digest16[i] >> 4) & 0x0F];
        out[2 * i + 1] = hex[digest16[i] & 0x0F];
    }
    out[32] = '\0';
}

// Hashes user:realm:password. nonce and cnonce enter only for md5-sess, where the result holds for
// that pair of nonces alone; for another algorithm name, or null, they are ignored.
void SIPStackServices::DigestCalcHA1(const char* algorithm, const char* user, const char* realm, const char* password,
                                     const char* nonce, const char* cnonce, char* out) {
    unsigned char digest[16];
    MD5Of({Str(user), ":", Str(realm), ":", Str(password)}, digest);
    if (strcasecmp(Str(algorithm), "md5-sess") == 0) {
        // The session key hashes the hex text of the first digest, as RFC
        // 2617's definition of A1 and RFC 7616 say and registrars compute
        // (the reference code's raw 16 bytes would match none of them).
        char first[33];
        CvtHex(digest, first);
        MD5Of({std::string_view(first, 32), ":", Str(nonce), ":", Str(cnonce)}, digest);
    }
    CvtHex(digest, out);
}

// Hashes the method and uri first, then joins that digest with ha1Hex and the nonces. An empty or
// null qop selects the short form, in which nc and cnonce have no part even when given. For
// "auth-int" the entity's digest is added to the first hash, so the body is covered too.
void SIPStackServices::DigestCalcResponse(const char* ha1Hex, const char* nonce, const char* nc, const char* cnonce,
                                          const char* qop, const char* method, const char* uri, const char* hEntityHex,
                                          char* out) {
    char ha2[33];
    if (strcasecmp(Str(qop), "auth-int") == 0)
        MD5Hex({Str(method), ":", Str(uri), ":", std::string_view(Str(hEntityHex)).substr(0, 32)}, ha2);
    else
        MD5Hex({Str(method), ":", Str(uri)}, ha2);
    // At most 32 digits are used, so text behind the digest in the caller's buffer does not enter
    // the hash.
    const std::string_view ha1 = std::string_view(Str(ha1Hex)).substr(0, 32);
    if (*Str(qop) != '\0')
        MD5Hex({ha1, ":", Str(nonce), ":", Str(nc), ":", Str(cnonce), ":", Str(qop), ":", ha2}, out);
    else
        MD5Hex({ha1, ":", Str(nonce), ":", ha2}, out);
}

// Parses into a local list first, so a malformed value or a refused scheme leaves the header's
// parameters as they were. A second call on the same header appends the parameters again. A Digest
// value without parameters returns false.
bool SIPStackServices::GetAuthParameters(SIPMsgHdr* header) {
    if (header == nullptr)
        return false;
    std::string scheme;
    std::vector<SIPDigest::Param> params;
    if (!SIPDigest::ParseChallenge(header->GetBody(), &scheme, &params)) {
        Trace(0, "SIP::GetAuthParameters malformed %s\n", SIPMsgHdrs[header->kind]);
        return false;
    }
    // Basic would send the password itself; we answer Digest only.
    if (!EqualNoCase(scheme, "Digest")) {
        Trace(0, "SIP::GetAuthParameters scheme %.40s refused\n", scheme.c_str());
        return false;
    }
    for (const SIPDigest::Param& p : params)
        header->parameters.Append(new SIPParameter(SIPData(p.first), SIPData(p.second)));
    return !params.empty();
}

// ---- Challenges ----

bool SIPDigest::ParseChallenge(const SIPData& value, std::string* scheme, std::vector<Param>* params) {
    // One index i walks the text and is never set back. On false, params may already hold the
    // parameters read before the bad one. For example, Digest realm="a\"b", qop=auth gives the
    // scheme Digest, realm with the value a"b, and qop with auth.
    const std::string& s = value.str();
    size_t i = 0;
    const size_t n = s.size();
    auto skipLWS = [&] {
        while (i < n && IsLWS(s[i]))
            ++i;
    };
    skipLWS();
    const size_t schemeStart = i;
    while (i < n && !IsLWS(s[i]) && s[i] != ',')
        ++i;
    *scheme = s.substr(schemeStart, i - schemeStart);
    params->clear();
    if (scheme->empty())
        return false;
    for (;;) {
        // Commas and blanks are skipped in any mix, so empty list elements and a trailing comma do
        // no harm, and a blank alone also separates two parameters.
        while (i < n && (IsLWS(s[i]) || s[i] == ','))
            ++i;
        if (i >= n)
            return true;
        // Tested before the next parameter is read: exactly kMaxParams of them pass, one more
        // fails the whole value.
        if (params->size() >= kMaxParams)
            return false;
        const size_t nameStart = i;
        while (i < n && s[i] != '=' && s[i] != ',' && !IsLWS(s[i]))
            ++i;
        std::string name = s.substr(nameStart, i - nameStart);
        skipLWS();
        if (name.empty() || i >= n || s[i] != '=')
            return false;
        ++i;
        skipLWS();
        std::string v;
        if (i < n && s[i] == '"') {
            ++i;
            bool closed = false;
            for (; i < n; ++i) {
                // A backslash gives the next character as it is, so an escaped quote does not end
                // the string. As the very last character it is kept as text, and the string then
                // counts as unterminated.
                if (s[i] == '\\' && i + 1 < n) {
                    v += s[++i];
                } else if (s[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    v += s[i];
                }
            }
            if (!closed)
                return false;
        } else {
            const size_t valueStart = i;
            // Only a comma or a blank ends an unquoted value; "=" belongs to it, so nonce=abc==
            // keeps both signs. Nothing after the "=" gives an empty value.
            while (i < n && s[i] != ',' && !IsLWS(s[i]))
                ++i;
            v = s.substr(valueStart, i - valueStart);
        }
        params->emplace_back(std::move(name), std::move(v));
    }
}

std::string SIPDigest::Quote(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

bool SIPDigest::TakeChallenge(const SIPMessage* response, SIPResponseCode code) {
    if (response == nullptr)
        return false;
    // Any code other than RC_401 is handled as a proxy's challenge.
    const SIPMessageHeader kind = code == RC_401 ? HDR_WWW_Authenticate : HDR_Proxy_Authenticate;
    const SIPMessageHeader answer = code == RC_401 ? HDR_Authorization : HDR_Proxy_Authorization;
    OSIndirectList headers(0);
    response->GetMsgHdrs(&headers, kind);
    bool taken = false;
    OSListIterator it(&headers);
    // taken is tested before the iterator moves on, so the first challenge accepted wins and later
    // ones cannot overwrite it. One with an algorithm we refuse is passed over for the next
    // header.
    for (OSListObj* o; !taken && (o = it.Next()) != nullptr;)
        taken = TakeChallengeValue(static_cast<SIPMsgHdr*>(o)->GetBody(), answer);
    headers.Flush();
    if (!taken)
        SIPStackServices::Trace(0, "SIPDigest::TakeChallenge no Digest challenge we can answer in the %s\n",
                                SIPStatusCode[code < SIPResponseCodeCount ? code : RC_NoCode]);
    return taken;
}

bool SIPDigest::TakeChallengeValue(const SIPData& value, SIPMessageHeader kind) {
    std::string scheme;
    std::vector<Param> params;
    if (!SIPDigest::ParseChallenge(value, &scheme, &params) || !EqualNoCase(scheme, "Digest"))
        return false;
    return Take(params, kind);
}

bool SIPDigest::Take(const std::vector<Param>& params, SIPMessageHeader kind) {
    // Everything is gathered in next and assigned at the end, so each return of false leaves the
    // current challenge and its count intact. A parameter given twice takes its last value;
    // unknown names are ignored.
    SIPDigest next;
    std::string qop;
    // Tells qop="" from no qop at all: the first is refused below, the second is answered in the
    // older form.
    bool hasQop = false;
    for (const Param& p : params) {
        const std::string& name = p.first;
        if (EqualNoCase(name, "realm"))
            next.realm = p.second;
        else if (EqualNoCase(name, "nonce"))
            next.nonce = p.second;
        else if (EqualNoCase(name, "opaque"))
            next.opaque = p.second;
        else if (EqualNoCase(name, "algorithm"))
            next.algorithm = p.second;
        else if (EqualNoCase(name, "stale"))
            next.stale = EqualNoCase(p.second, "true");
        else if (EqualNoCase(name, "qop")) {
            qop = p.second;
            hasQop = true;
        }
    }
    // An empty nonce is also how Ready tells that no challenge was taken, so it must not be
    // stored.
    if (next.nonce.empty())
        return false;
    if (!next.algorithm.empty() && !EqualNoCase(next.algorithm, "MD5")) {
        if (!EqualNoCase(next.algorithm, "MD5-sess"))
            return false;
        next.sess = true;
    }
    for (const std::string& token : QopTokens(qop)) {
        if (EqualNoCase(token, "auth"))
            next.qopAuth = true;
        else if (EqualNoCase(token, "auth-int"))
            next.qopAuthInt = true;
    }
    // A qop list we know nothing of cannot be answered; without qop the
    // answer has the older form with neither nc nor cnonce.
    if (hasQop && !next.qopAuth && !next.qopAuthInt)
        return false;
    // The same nonce again (a challenge repeated) keeps its count running.
    if (next.nonce == nonce && next.realm == realm)
        next.nonceCount = nonceCount;
    next.header = kind;
    *this = std::move(next);
    return true;
}

// ---- Credentials ----

SIPData SIPDigest::Answer(const SIPData& method, const SIPData& uri, const SIPData& user, const SIPData& password,
                          const SIPData* body, SIPData* responseOut) {
    if (!Ready())
        return SIPData();
    const char* qop = qopAuth ? "auth" : (qopAuthInt && body != nullptr ? "auth-int" : "");
    // Must come before withQop is worked out: qop is empty here too, and the request would
    // otherwise be answered as if no qop had been offered. Returning now also leaves nonceCount
    // unspent.
    if (!qopAuth && qopAuthInt && body == nullptr) {
        SIPStackServices::Trace(0, "SIPDigest::Answer only auth-int offered and no entity body to digest\n");
        return SIPData();
    }
    const bool withQop = *qop != '\0';
    std::string cnonce;
    // Eight hex digits and the terminator, just enough for the 32 bits of nonceCount.
    char nc[9] = "";
    // MD5-sess puts the client nonce into HA1, so it is needed there even without a qop.
    if (withQop || sess)
        cnonce = SIPStackServices::RandomString(SIPData("cnonce")).str();
    if (withQop) {
        // Raised before it is written, so the first answer to a new nonce carries 00000001 and the
        // tenth 0000000a.
        ++nonceCount;
        std::snprintf(nc, sizeof nc, "%08x", nonceCount);
    }
    const char* alg = sess ? "MD5-sess" : "MD5";
    char ha1[33];
    SIPStackServices::DigestCalcHA1(alg, user.c_str(), realm.c_str(), password.c_str(), nonce.c_str(), cnonce.c_str(),
                                    ha1);
    char entity[33] = "";
    if (std::strcmp(qop, "auth-int") == 0)
        MD5Hex({body->View()}, entity);
    char response[33];
    SIPStackServices::DigestCalcResponse(ha1, nonce.c_str(), nc, cnonce.c_str(), qop, method.c_str(), uri.c_str(),
                                         entity, response);
    if (responseOut != nullptr)
        *responseOut = response;

    // The hashes above used the plain texts; Quote adds escapes only for the header, where the
    // reader takes them off again. The uri written must be the one hashed, or the two sides
    // compute different responses.
    std::string v;
    v += "username=\"" + Quote(user.str()) + "\"";
    v += ",realm=\"" + Quote(realm) + "\"";
    v += ",nonce=\"" + Quote(nonce) + "\"";
    v += ",uri=\"" + Quote(uri.str()) + "\"";
    v += ",response=\"" + std::string(response) + "\"";
    if (!opaque.empty())
        v += ",opaque=\"" + Quote(opaque) + "\"";
    // Sent under the same condition as it was made, since the server needs it to repeat the
    // calculation.
    if (withQop || sess)
        v += ",cnonce=\"" + Quote(cnonce) + "\"";
    if (withQop) {
        v += std::string(",qop=") + qop;
        v += std::string(",nc=") + nc;
    }
    // The algorithm the digest was made with, in the challenge's spelling.
    if (!algorithm.empty())
        v += ",algorithm=" + algorithm;
    else if (withQop)
        v += ",algorithm=MD5";
    return SIPData(v);
}
