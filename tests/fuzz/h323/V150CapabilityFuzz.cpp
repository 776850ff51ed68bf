// The V.150.1 modem-relay capability as a peer sends it inside a generic
// data capability: the input is its PER encoding. Whatever decodes, as the
// plain fields of V150MoIPCapability and as a value, must encode again,
// and its encoding must decode to the same encoding.

#include "h323/Asn.h"
#include "h323/PERStream.h"
#include "h323/V150MoIPCapability.h"
#include "h323/tables/V150_module.h"
#include "tests/fuzz/FuzzConsole.h"
#include "tests/fuzz/h323/PERRoundTrip.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = [] {
        DiscardingConsole::Install();
        return true;
    }();
    (void)installed;
    if (size > 4096)
        return 0;
    // An exact-size copy, so that a read past the end is caught.
    std::vector<unsigned char> input(data, data + size);

    Asn value(V150_module, V150_V150MoIPCapability);
    PERStream in(input.data(), static_cast<int>(input.size()));
    if (in.Decode(value) >= 0 && in.Error() == nullptr) {
        value.Print(0);
        RequirePERRoundTrip(value);
    }

    V150MoIPCapability capability;
    if (capability.Decode(input.data(), static_cast<int>(input.size())) < 0)
        return 0;
    unsigned char first[1024];
    const int length = capability.Encode(first, sizeof first);
    FuzzRequire(length > 0, "a decoded capability encodes");
    V150MoIPCapability again;
    FuzzRequire(again.Decode(first, length) == 0, "its encoding decodes");
    unsigned char second[1024];
    const int length2 = again.Encode(second, sizeof second);
    FuzzRequire(length2 == length && std::memcmp(first, second, static_cast<size_t>(length)) == 0,
                "decoding the encoding gives the same capability");
    return 0;
}
