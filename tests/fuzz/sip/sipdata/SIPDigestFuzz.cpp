// A challenge comes from whoever answers a REGISTER or an INVITE: the input
// is one authenticate header value. Taking it apart never reads past it;
// when it is answered, the credentials value read back gives the very
// realm, nonce and opaque of the challenge (so no value was cut and no
// quote or backslash left its quoted string) and no parameter twice.

#include "kernel/KernelCfg.h"
#include "sip/sipdata/SIPDigest.h"
#include "tests/fuzz/FuzzConsole.h"
#include "tests/fuzz/sip/SIPFuzzRequire.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    os_startup(nullptr, 0, nullptr);
    DiscardingConsole::Install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    SIPDigest digest;
    if (!digest.TakeChallengeValue(SIPData(text), HDR_Authorization))
        return 0;
    const SIPData body;
    SIPData value = digest.Answer("REGISTER", "sip:127.0.0.2", "alice", "pw", &body, nullptr);
    Require(!value.empty());
    std::string scheme;
    std::vector<SIPDigest::Param> params;
    Require(SIPDigest::ParseChallenge(SIPData("Digest ") + value, &scheme, &params));
    std::map<std::string, std::string> fields;
    for (const auto& p : params) {
        Require(fields.count(p.first) == 0);
        fields[p.first] = p.second;
    }
    Require(fields["realm"] == digest.realm);
    Require(fields["nonce"] == digest.nonce);
    Require(fields["opaque"] == digest.opaque);
    return 0;
}
