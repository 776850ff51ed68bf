// Digest authentication: the routines against the worked examples of RFC
// 2617 and RFC 7616 and a table computed with Python's hashlib; challenges
// taken apart with their quoted strings; credentials formed per request.

#include "sip/sipcall/SIP.h"
#include "sip/sipdata/SIPDigest.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMsgHdr.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// One row of inputs and expected digests. entity is the hex digest of the body, not the body
// itself, and a null ha1 means that there is no intermediate value to compare.
struct Vector {
    const char* name;
    std::string algorithm, user, realm, password, nonce, cnonce, nc, qop, method, uri, entity;
    const char* ha1;
    const char* response;
};

// The first two are the examples of RFC 2617 (3.5) and RFC 7616 (3.9.1);
// the others were computed with Python's hashlib (MD5-sess over the hex
// text of H(A1), auth-int over MD5 of "v=0\r\n", values above 99
// characters, quotes and backslashes in the values).
std::vector<Vector> Vectors() {
    return {
        {"rfc2617", "MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
         "0a4f113b", "00000001", "auth", "GET", "/dir/index.html", "", "939e7578ed9e3c518a452acee763bce9",
         "6629fae49393a05397450978507c4ef1"},
        {"rfc7616", "MD5", "Mufasa", "http-auth@example.org", "Circle of Life",
         "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "00000001",
         "auth", "GET", "/dir/index.html", "", nullptr, "8ca523f5e9506fed4657c9700eebdbec"},
        {"auth", "MD5", "alice", "tyx.example", "s3cret", "4f2a1c", "c0ffee", "00000001", "auth", "REGISTER",
         "sip:127.0.0.2:5060", "", "8d11dadf97dd6551ef64b9f1b09df581", "77f40324cb887cc25238e515e557299b"},
        {"md5-sess", "md5-sess", "alice", "tyx.example", "s3cret", "4f2a1c", "c0ffee", "00000002", "auth",
         "REGISTER", "sip:127.0.0.2:5060", "", "2210d60a58b5c461066f8447045ac14a",
         "972fd1266377b76426f709f5d2972307"},
        {"no qop", "MD5", "bob", "pbx", "pw", "abc", "", "", "", "INVITE", "sip:200@pbx", "",
         "4f490ec43eca6f0d5b14547e81c04ef4", "cb582cffd24739d51874b220af903adb"},
        {"auth-int", "MD5", "bob", "pbx", "pw", "abc", "xyz", "0000000a", "auth-int", "INVITE", "sip:200@pbx",
         "b0d75ee0fad0609be9c67fb60aaf290a", "4f490ec43eca6f0d5b14547e81c04ef4",
         "189b036872ea3c0b3be72a9180defe73"},
        {"long", "MD5", std::string(120, 'u'), std::string(130, 'r'), std::string(140, 'p'), std::string(150, 'n'),
         std::string(110, 'c'), "00000001", "auth", "REGISTER", "sip:" + std::string(120, 'h'), "",
         "0fe57593a9f3564af52a1849b02243f1", "cf37f1cad37c3e500db204ae1abcbd9a"},
        {"quotes", "MD5", "me\"x", "realm \"q\"", "pass\\w", "non,ce", "cn", "00000001", "auth", "REGISTER",
         "sip:a@b", "", "ca3b25314cbaff415e980fa3fe1a8f64", "61efc7e2500a48d3923f57114f708623"},
    };
}

// The computed ha1 feeds the second call, so a mistake in the first step also shows up in the
// response. That is what covers the row without an expected ha1.
TEST(SIPDigestTest, RoutinesReproduceTheWorkedExamplesAndTheOutsideTable) {
    for (const Vector& v : Vectors()) {
        SCOPED_TRACE(v.name);
        // An MD5 digest is 16 bytes, which makes 32 hex digits and a terminating NUL.
        char ha1[33];
        SIP::DigestCalcHA1(v.algorithm.c_str(), v.user.c_str(), v.realm.c_str(), v.password.c_str(),
                           v.nonce.c_str(), v.cnonce.c_str(), ha1);
        if (v.ha1 != nullptr) {
            EXPECT_STREQ(ha1, v.ha1);
        }
        char response[33];
        // Here nc stands between nonce and cnonce, unlike in the call above. All arguments are C
        // strings, so a swapped pair would compile and show up only as a wrong digest.
        SIP::DigestCalcResponse(ha1, v.nonce.c_str(), v.nc.c_str(), v.cnonce.c_str(), v.qop.c_str(),
                                v.method.c_str(), v.uri.c_str(), v.entity.c_str(), response);
        EXPECT_STREQ(response, v.response);
    }
}

TEST(SIPDigestTest, CvtHexWritesLowercaseHighNibbleFirst) {
    // Values below 0x10 prove that the leading zero is written, and values from 0x80 up prove that
    // no sign extension gets into the digits.
    const unsigned char bytes[16] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff,
                                     0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x9a};
    char out[33];
    SIP::CvtHex(bytes, out);
    EXPECT_STREQ(out, "00017f80abcdefff102030405060709a");
}

TEST(SIPDigestTest, ChallengesAreTakenApartWithTheirQuotedStrings) {
    struct Case {
        // value is the raw header text, while params holds names and values with quotes and
        // escapes already removed, in the order they appear.
        const char* value;
        bool ok;
        const char* scheme;
        std::vector<SIPDigest::Param> params;
    };
    // Commas inside quotes belong to the value, an escaped quote loses its backslash, and blanks
    // or a line break around the tokens do not matter. The scheme comes back as spelled, so
    // "DIGEST" stays in capitals.
    const std::vector<Case> cases = {
        {"Digest realm=\"a, b\", nonce=\"x\\\"y\", qop=\"auth,auth-int\", algorithm=MD5", true, "Digest",
         {{"realm", "a, b"}, {"nonce", "x\"y"}, {"qop", "auth,auth-int"}, {"algorithm", "MD5"}}},
        {"DIGEST realm = \"r\" ,nonce=n", true, "DIGEST", {{"realm", "r"}, {"nonce", "n"}}},
        {"  Digest\r\n realm=\"\"", true, "Digest", {{"realm", ""}}},
        {"Basic realm=\"pbx\"", true, "Basic", {{"realm", "pbx"}}},
        {"Digest realm=\"open", false, "Digest", {}},
        {"Digest realm", false, "Digest", {}},
        {"Digest =x", false, "Digest", {}},
        {"", false, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::string scheme;
        std::vector<SIPDigest::Param> params;
        EXPECT_EQ(SIPDigest::ParseChallenge(SIPData(c.value), &scheme, &params), c.ok);
        // The scheme is compared for failing rows too: "Digest realm" is refused but still reports
        // "Digest".
        EXPECT_EQ(scheme, c.scheme);
        // What a failed parse leaves in params is not part of the contract checked here.
        if (c.ok) {
            EXPECT_EQ(params, c.params);
        }
    }
    std::string many = "Digest ";
    // The bound is inclusive, so the text carries kMaxParams + 1 parameters. The parse has to fail
    // as a whole rather than drop the surplus.
    for (size_t i = 0; i <= SIPDigest::kMaxParams; ++i)
        many += "p" + std::to_string(i) + "=1,";
    std::string scheme;
    std::vector<SIPDigest::Param> params;
    EXPECT_FALSE(SIPDigest::ParseChallenge(SIPData(many), &scheme, &params));
}

TEST(SIPDigestTest, GetAuthParametersFillsTheHeaderOfADigestChallengeOnly) {
    // The scheme is matched without regard to case, and the parameters end up in the header object
    // itself, where GetParamValue finds them unquoted.
    SIPMsgHdr digest("WWW-Authenticate", "DIGEST realm=\"pbx, main\",nonce=\"n1\"", HDR_WWW_Authenticate);
    EXPECT_TRUE(SIP::GetAuthParameters(&digest));
    EXPECT_EQ(digest.GetParamValue("realm"), "pbx, main");
    EXPECT_EQ(digest.GetParamValue("nonce"), "n1");

    SIPMsgHdr basic("WWW-Authenticate", "Basic realm=\"pbx\"", HDR_WWW_Authenticate);
    EXPECT_FALSE(SIP::GetAuthParameters(&basic));
    // A refused scheme must leave the header without parameters, so a Basic realm cannot be taken
    // for a Digest one.
    EXPECT_EQ(basic.ParamCount(), 0);
    SIPMsgHdr empty("WWW-Authenticate", "Digest", HDR_WWW_Authenticate);
    EXPECT_FALSE(SIP::GetAuthParameters(&empty));
    EXPECT_FALSE(SIP::GetAuthParameters(nullptr));
}

// The credentials value taken apart again.
std::map<std::string, std::string> Fields(const SIPData& value) {
    std::string scheme;
    std::vector<SIPDigest::Param> params;
    // Answer returns the parameters without a scheme, but ParseChallenge expects one, so it is put
    // in front here.
    EXPECT_TRUE(SIPDigest::ParseChallenge(SIPData("Digest ") + value, &scheme, &params)) << value.str();
    std::map<std::string, std::string> fields;
    for (const auto& p : params) {
        // Checked before the assignment, which would otherwise silently replace the first value of
        // a repeated name.
        EXPECT_EQ(fields.count(p.first), 0u) << p.first << " twice in " << value.str();
        fields[p.first] = p.second;
    }
    return fields;
}

// The response the fields of a credentials value stand for, recomputed.
std::string Recomputed(std::map<std::string, std::string> f, const std::string& password, const std::string& method,
                       const std::string& entity = "") {
    char ha1[33];
    char response[33];
    // Indexing the map adds an empty entry for a name that is absent, so a missing qop, nc or
    // algorithm reaches the routines as "". The map is passed by value, which keeps those
    // additions away from the caller's later count checks.
    SIP::DigestCalcHA1(f["algorithm"].c_str(), f["username"].c_str(), f["realm"].c_str(), password.c_str(),
                       f["nonce"].c_str(), f["cnonce"].c_str(), ha1);
    SIP::DigestCalcResponse(ha1, f["nonce"].c_str(), f["nc"].c_str(), f["cnonce"].c_str(), f["qop"].c_str(),
                            method.c_str(), f["uri"].c_str(), entity.c_str(), response);
    return response;
}

TEST(SIPDigestTest, EachRequestCountsOnForItsNonceWithAFreshClientNonce) {
    // One object serves all the requests below, since it carries the count for the current nonce
    // from one answer to the next.
    SIPDigest digest;
    ASSERT_TRUE(digest.TakeChallengeValue(
        "Digest realm=\"pbx\", nonce=\"n1\", opaque=\"op\", qop=\"auth-int, auth\"", HDR_Authorization));
    std::set<std::string> cnonces;
    for (int i = 1; i <= 3; ++i) {
        SIPData response;
        SIPData value = digest.Answer("REGISTER", "sip:127.0.0.2:5060", "alice", "pw", nullptr, &response);
        auto f = Fields(value);
        // auth-int is listed first in the challenge, but it needs a body to digest. With a null
        // body the answer falls back to auth.
        EXPECT_EQ(f["qop"], "auth");
        // nc is eight digits wide, and this way of building the expected text holds for counts up
        // to 9.
        EXPECT_EQ(f["nc"], "0000000" + std::to_string(i));
        EXPECT_EQ(f["opaque"], "op");
        // The challenge names no algorithm. Once a qop is used the default is written out, whereas
        // the answer to a challenge with neither leaves it off.
        EXPECT_EQ(f["algorithm"], "MD5");
        EXPECT_EQ(f["response"], response.str());
        EXPECT_EQ(Recomputed(f, "pw", "REGISTER"), response.str());
        EXPECT_GE(f["cnonce"].size(), 16u);
        cnonces.insert(f["cnonce"]);
        // The parameters keep their order.
        EXPECT_EQ(value.str().rfind("username=\"alice\",realm=\"pbx\",nonce=\"n1\",uri=\"sip:127.0.0.2:5060\","
                                    "response=\"", 0), 0u) << value.str();
    }
    // The set drops repeats, so three entries mean that all three client nonces differ.
    EXPECT_EQ(cnonces.size(), 3u);

    // The same challenge again keeps counting; a new nonce starts at 1.
    ASSERT_TRUE(digest.TakeChallengeValue("Digest realm=\"pbx\", nonce=\"n1\", qop=\"auth\"", HDR_Authorization));
    // Three answers have used n1 already, so this is the fourth. The count hangs on the nonce
    // value, not on how often a challenge is taken, even though the qop text has changed.
    EXPECT_EQ(Fields(digest.Answer("REGISTER", "sip:r", "alice", "pw", nullptr, nullptr))["nc"], "00000004");
    ASSERT_TRUE(digest.TakeChallengeValue("Digest realm=\"pbx\", nonce=\"n2\", stale=true, qop=\"auth\"",
                                          HDR_Authorization));
    // stale is read from the challenge as a flag, and the changed nonce restarts the count.
    EXPECT_TRUE(digest.stale);
    EXPECT_EQ(Fields(digest.Answer("REGISTER", "sip:r", "alice", "pw", nullptr, nullptr))["nc"], "00000001");
}

TEST(SIPDigestTest, TheAlgorithmAndQopWrittenAreTheOnesUsed) {
    struct Case {
        const char* challenge;
        // Null means that there is no body to digest, while a pointer to an empty SIPData means a
        // body of zero length. The first rules out auth-int and the second allows it.
        const SIPData* body;
        bool answered;
        const char* qop;        // as written; "" for none
        const char* algorithm;  // as written; "" for none
    };
    // The rows keep a pointer to this object, so it has to outlive the table.
    const SIPData empty;
    const std::vector<Case> cases = {
        {"Digest realm=\"r\", nonce=\"n\"", nullptr, true, "", ""},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=md5", nullptr, true, "", "md5"},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess, qop=auth", nullptr, true, "auth", "MD5-sess"},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", &empty, true, "auth-int", "MD5"},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", nullptr, false, "", ""},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256, qop=auth", nullptr, false, "", ""},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"token\"", nullptr, false, "", ""},
        {"Digest realm=\"r\"", nullptr, false, "", ""},
        {"Basic realm=\"r\"", nullptr, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.challenge);
        SIPDigest digest;
        SIPData value;
        // A challenge may be turned down here or later by Answer, for example when auth-int is
        // offered but no body is given. Both ways leave value empty, which is all the table
        // distinguishes.
        if (digest.TakeChallengeValue(c.challenge, HDR_Proxy_Authorization))
            value = digest.Answer("INVITE", "sip:200@pbx", "bob", "pw", c.body, nullptr);
        // A fatal check, because the field comparisons below mean nothing if this one fails.
        ASSERT_EQ(!value.empty(), c.answered) << value.str();
        if (!c.answered)
            continue;
        auto f = Fields(value);
        EXPECT_EQ(f["qop"], c.qop);
        EXPECT_EQ(f["algorithm"], c.algorithm);
        // nc belongs to qop, so its presence is tested with count. Comparing it with "" would not
        // tell a missing field from an empty one. *c.qop is the terminating NUL, hence false, for
        // a row without qop.
        EXPECT_EQ(f.count("nc"), *c.qop ? 1u : 0u);
        const bool sess = std::string(c.algorithm) == "MD5-sess";
        // MD5-sess mixes the client nonce into H(A1), so the server needs to see it even where no
        // qop is written.
        EXPECT_EQ(f.count("cnonce"), (*c.qop || sess) ? 1u : 0u);
        // The entity digest of an empty body, as RFC 2617 defines it.
        const std::string entity = std::string(c.qop) == "auth-int" ? "d41d8cd98f00b204e9800998ecf8427e" : "";
        // The check recomputes from the written fields, so an answer that names one algorithm or
        // qop but calculates with another fails.
        EXPECT_EQ(Recomputed(f, "pw", "INVITE", entity), f["response"]);
    }
}

TEST(SIPDigestTest, QuotedValuesAreEscapedAndNothingIsCut) {
    SIPDigest digest;
    // Much longer than typical values, so that a fixed-size buffer on the way would show as a
    // shortened nonce or user name.
    const std::string longNonce(300, 'n');
    ASSERT_TRUE(digest.TakeChallengeValue(
        SIPData("Digest realm=\"main \\\"pbx\\\" \\\\ 1\", nonce=\"" + longNonce + "\", opaque=\"a,b\", qop=auth"),
        HDR_Authorization));
    // The object holds the plain realm, with the quotes and one backslash but without the escapes.
    EXPECT_EQ(digest.realm, "main \"pbx\" \\ 1");
    const std::string user = "al\"ice" + std::string(150, 'x');
    SIPData value = digest.Answer("REGISTER", "sip:127.0.0.2", user, "pw", nullptr, nullptr);
    // Writing the value puts the escapes back, so the realm appears just as it did in the
    // challenge.
    EXPECT_NE(value.Find("realm=\"main \\\"pbx\\\" \\\\ 1\""), SIPData::npos) << value.str();
    auto f = Fields(value);
    EXPECT_EQ(f["username"], user);
    EXPECT_EQ(f["nonce"], longNonce);
    EXPECT_EQ(f["opaque"], "a,b");
    // The fields come back unescaped from Fields, so this match shows that the digest runs over
    // the plain values, not over their quoted form.
    EXPECT_EQ(Recomputed(f, "pw", "REGISTER"), f["response"]);
}

TEST(SIPDigestTest, TheChallengeOfTheAnswersKindIsTakenFromItsFirstAnswerableHeader) {
    // Headers shared by both responses below. They differ in their challenges.
    const std::string head =
        "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
        "From: <sip:alice@pbx>;tag=1\r\nTo: <sip:alice@pbx>;tag=2\r\nCall-ID: c1\r\nCSeq: 1 REGISTER\r\n";
    // Parse hands back a raw pointer, and the unique_ptr takes over deleting the message.
    std::unique_ptr<SIPMessage> challenge(SIPMessage::Parse(SIPData(
        "SIP/2.0 401 Unauthorized\r\n" + head +
        "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"sha\", algorithm=SHA-256, qop=\"auth\"\r\n"
        "WWW-Authenticate: Basic realm=\"pbx\"\r\n"
        "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"md5\", qop=\"auth\"\r\n"
        "Proxy-Authenticate: Digest realm=\"proxy\", nonce=\"p\"\r\n"
        "Content-Length: 0\r\n\r\n")));
    ASSERT_NE(challenge, nullptr);
    SIPDigest digest;
    // The code given selects the kind of challenge: RC_401 reads WWW-Authenticate and RC_407 reads
    // Proxy-Authenticate, although the status line says 401 both times. Within a kind the headers
    // are tried in order, so SHA-256 and Basic are passed over and the third header supplies the
    // nonce "md5".
    ASSERT_TRUE(digest.TakeChallenge(challenge.get(), RC_401));
    EXPECT_EQ(digest.nonce, "md5");
    EXPECT_EQ(digest.header, HDR_Authorization);
    // Taking a second challenge with the same object replaces the realm and switches the header
    // that the credentials go into.
    ASSERT_TRUE(digest.TakeChallenge(challenge.get(), RC_407));
    EXPECT_EQ(digest.realm, "proxy");
    EXPECT_EQ(digest.header, HDR_Proxy_Authorization);

    std::unique_ptr<SIPMessage> basicOnly(SIPMessage::Parse(SIPData(
        "SIP/2.0 401 Unauthorized\r\n" + head + "WWW-Authenticate: Basic realm=\"pbx\"\r\nContent-Length: 0\r\n\r\n")));
    ASSERT_NE(basicOnly, nullptr);
    SIPDigest refused;
    EXPECT_FALSE(refused.TakeChallenge(basicOnly.get(), RC_401));
    // With no usable challenge the object stays not ready, and Answer gives an empty value instead
    // of credentials without a nonce.
    EXPECT_FALSE(refused.Ready());
    EXPECT_TRUE(refused.Answer("REGISTER", "sip:r", "a", "p", nullptr, nullptr).empty());
}

}  // namespace
