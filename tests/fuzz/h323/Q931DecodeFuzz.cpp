// Q.931 decoding of what a peer or an ISDN access sends: the first byte
// picks the device type, the rest is decoded as a message. Whatever decodes
// is printed, read by every element reader, checked as the ISDN call
// control checks it, and must make the round trip through its encoding.

#include "h323/BearerCapability.h"
#include "h323/ChannelId.h"
#include "h323/Q931Message.h"
#include "kernel/KernelCfg.h"
#include "tests/fuzz/FuzzConsole.h"
#include "tests/fuzz/h323/MessageRoundTrip.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        DiscardingConsole::Install();
        os_startup(nullptr, 0, nullptr);
        return true;
    }();
    (void)started;
    if (size < 1 || size > 4096)
        return 0;
    auto device = static_cast<Q931Message::DeviceType>(data[0] % 3);
    // An exact-size copy, so that a read past the end is caught.
    std::vector<unsigned char> input(data + 1, data + size);
    Q931Message message(Q931Message::NoType, device);
    if (message.Decode(input.data(), static_cast<int>(input.size())) < 0)
        return 0;
    message.Print(0);
    message.GetTypeStr();
    for (int n = 0; !message.Get(Q931Message::CauseIE, n).IsNull(); ++n)
        message.GetCause(n);
    BearerCapability bearer(message[Q931Message::BearerCapabilityIE]);
    Asn* element = bearer.NewElement();
    element->Free();
    ChannelId channel(message[Q931Message::ChannelIdentificationIE]);
    message.UnknownElementComprehensionRequired();
    message.MandatoryElementMissing();
    message.MandatoryElementError();
    RequireMessageRoundTrip(
        message, [device] { return std::make_unique<Q931Message>(Q931Message::NoType, device); },
        [](const std::string&) { return false; });
    return 0;
}
