// PER decoding of what a peer sends: the first byte picks the root type (an
// H.225.0 user-information element, a RAS message, an H.245 message or an
// H.450 APDU), the rest is decoded as that type. Whatever decodes is
// printed, copied and must make the round trip: it encodes, and its
// encoding decodes to a value that encodes to the same bytes.

#include "h323/Asn.h"
#include "h323/PERStream.h"
#include "h323/tables/H225_module.h"
#include "h323/tables/H245_module.h"
#include "h323/tables/H4501_module.h"
#include "tests/fuzz/FuzzConsole.h"
#include "tests/fuzz/h323/PERRoundTrip.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

struct Root {
    const AsnModule* module;
    int type;
};

const Root kRoots[] = {
    {&H225_module, H225_H323_UserInformation},
    {&H225_module, H225_RasMessage},
    {&H245_module, H245_MultimediaSystemControlMessage},
    {&H4501_module, H4501_H4501SupplementaryService},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = [] {
        DiscardingConsole::Install();
        return true;
    }();
    (void)installed;
    if (size < 1 || size > 8192)
        return 0;
    const Root& root = kRoots[data[0] % (sizeof kRoots / sizeof kRoots[0])];
    // An exact-size copy, so that a read past the end is caught.
    std::vector<unsigned char> input(data + 1, data + size);
    Asn value(*root.module, root.type);
    PERStream in(input.data(), static_cast<int>(input.size()));
    if (in.Decode(value) < 0 || in.Error() != nullptr)
        return 0;
    Asn copy(value);
    copy.Print(0);
    RequirePERRoundTrip(value);
    RequirePERRoundTrip(copy);
    return 0;
}
