// Capabilities as a peer offers them: the input is a PER-coded H.245
// message, whose terminal capability set is taken. Every capability of its table becomes an MSCap
// in an MSCaps, as the call takes a received set; the set is copied,
// searched and compared, each capability's value must make the PER round
// trip, and the capability set built from them must make it too.

#include "h323/Asn.h"
#include "h323/H245Message.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/PERStream.h"
#include "h323/tables/H245_module.h"
#include "kernel/KernelCfg.h"
#include "tests/fuzz/FuzzConsole.h"
#include "tests/fuzz/h323/PERRoundTrip.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        DiscardingConsole::Install();
        os_startup(nullptr, 0, nullptr);
        return true;
    }();
    (void)started;
    if (size > 8192)
        return 0;
    // An exact-size copy, so that a read past the end is caught.
    std::vector<unsigned char> input(data, data + size);
    Asn received(H245_module, H245_MultimediaSystemControlMessage);
    PERStream in(input.data(), static_cast<int>(input.size()));
    if (in.Decode(received) < 0 || in.Error() != nullptr)
        return 0;
    const Asn& tcs =
        received[H245::MultimediaSystemControlMessage::request][H245::RequestMessage::terminalCapabilitySet];

    MSCaps caps;
    const Asn& table = tcs[H245::TerminalCapabilitySet::capabilityTable];
    for (unsigned i = 0; !table.Get(i).IsNull(); ++i) {
        const Asn& entry = table.Get(i);
        const Asn& capability = entry[H245::CapabilityTableEntry::capability];
        const int kind = capability.Choice();
        if (kind < 0)
            continue;
        auto* cap = new MSCap(kind, capability.Get(kind));
        cap->entryNumber = entry[H245::CapabilityTableEntry::capabilityTableEntryNumber].Number();
        caps.Add(cap);
    }
    MSCaps copy(caps);
    FuzzRequire(copy == caps, "a copied set equals its original");
    for (int n = 0; n < caps.Count(); ++n) {
        const MSCap* cap = caps.GetCap(n);
        MSCap same(*cap);
        FuzzRequire(same == *cap, "a copied capability equals its original");
        caps.FindAudioCap(cap->codec, cap->frames);
        caps.FindDataCap(cap->dataId.c_str());
        if (cap->value != nullptr) {
            cap->value->Print(0);
            RequirePERRoundTrip(*cap->value);
        }
    }
    caps.GetForwardMSA(0);

    H245Message message;
    message.BuildTerminalCapabilitySet(1, &copy);
    message.Print(0);
    RequirePERRoundTrip(message);
    return 0;
}
