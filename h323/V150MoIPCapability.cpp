/*
 * Translates between the plain number fields and an Asn tree of the capability type, which
 * PERStream turns into bytes or reads from them. Encode builds the tree from the fields; Decode
 * starts from the defaults and overwrites them with what the tree holds. The two mirror each other
 * component by component, so a new field needs a line in both and in Default.
 */
#include "h323/V150MoIPCapability.h"

#include "h323/Asn.h"
#include "h323/PERStream.h"
#include "h323/tables/V150_module.h"

namespace {

// The type and its inner types.
using Capability = V150::V150MoIPCapability;
using GatewayType = V150::V150MoIPCapability_gatewayType;
using Sprt = V150::V150MoIPCapability_sprtParameters;
using Compression = V150::V150MoIPCapability_compressionMode;
using V44 = V150::V150MoIPCapability_compressionMode_v44;
using V42bis = V150::V150MoIPCapability_compressionMode_v42bis;

// The alternative of a CHOICE component, or keep when it has none.
int32_t ChoiceOf(const Asn& choice, int32_t keep) {
    // A negative number means no alternative was chosen; the caller passes the field's current
    // value as keep, so the field then stays as it was.
    int alternative = choice.Choice();
    return alternative >= 0 ? alternative : keep;
}

// A component when present, else keep.
int32_t NumberOf(const Asn& parent, int index, int32_t keep) {
    const Asn& component = parent.Get(index);
    return component.IsNull() ? keep : component.Number();
}

}  // namespace

// The fields have no initialisers of their own, so this call is what gives them defined values.
V150MoIPCapability::V150MoIPCapability() { Default(); }

// Decode relies on these values as well: what the received bytes leave out keeps the number set
// here. Both masks start at 0, so an untouched capability offers no modulation and no compression.
void V150MoIPCapability::Default() {
    modemRelayType = 1;
    gatewayType = 0;
    dtcx = 0;
    callDiscriminationMode = 0;
    maxPayloadSizeChannel0 = 140;
    maxPayloadSizeChannel1 = 132;
    maxWindowSizeChannel1 = 32;
    maxPayloadSizeChannel2 = 132;
    maxWindowSizeChannel2 = 8;
    maxPayloadSizeChannel3 = 140;
    modulationSupport = 0;
    compressionMode = 0;
    numTxCodewords = 256;
    numRxCodewords = 256;
    maxTxStringLength = 32;
    maxRxStringLength = 32;
    lenTxHistory = 512;
    lenRxHistory = 512;
    numCodewords = 512;
    maxStringLength = 6;
    delayedJMEnabled = 0;
}

int V150MoIPCapability::Encode(unsigned char* buffer, int size) const {
    Asn value(V150_module, V150_V150MoIPCapability);
    // For a CHOICE the inner Add takes the alternative's index, so the field's number is itself
    // the choice: 0 or 1 here.
    value.Add(Capability::modemRelayType).Add(modemRelayType);
    Asn& gateway = value.Add(Capability::gatewayType).Add(gatewayType);
    // Only the dtcx alternative has a choice inside it; for the other gateway types the dtcx field
    // is ignored.
    if (gatewayType == GatewayType::dtcx)
        gateway.Add(dtcx);
    value.Add(Capability::callDiscriminationMode).Add(callDiscriminationMode);

    Asn& sprt = value.Add(Capability::sprtParameters);
    sprt.Add(Sprt::maxPayloadSizeChannel0, static_cast<int>(maxPayloadSizeChannel0));
    sprt.Add(Sprt::maxPayloadSizeChannel1, static_cast<int>(maxPayloadSizeChannel1));
    sprt.Add(Sprt::maxWindowSizeChannel1, static_cast<int>(maxWindowSizeChannel1));
    sprt.Add(Sprt::maxPayloadSizeChannel2, static_cast<int>(maxPayloadSizeChannel2));
    sprt.Add(Sprt::maxWindowSizeChannel2, static_cast<int>(maxWindowSizeChannel2));
    sprt.Add(Sprt::maxPayloadSizeChannel3, static_cast<int>(maxPayloadSizeChannel3));

    // Bit n of the mask is component n.
    Asn& modulations = value.Add(Capability::modulationSupport);
    // A mask of 0x10001 adds components 0 and 16, the first and the last; bits from kModulations
    // upwards are ignored without an error.
    for (int bit = 0; bit < kModulations; ++bit) {
        if (modulationSupport & (1u << bit))
            modulations.Add(bit);
    }

    // Added even when the mask is 0, so the component is then present but empty. The v44 and
    // v42bis numbers are encoded only when their bit is set.
    Asn& compression = value.Add(Capability::compressionMode);
    if (compressionMode & kMnp5)
        compression.Add(Compression::mnp5);
    if (compressionMode & kV44) {
        Asn& v44 = compression.Add(Compression::v44);
        v44.Add(V44::numTxCodewords, static_cast<int>(numTxCodewords));
        v44.Add(V44::numRxCodewords, static_cast<int>(numRxCodewords));
        v44.Add(V44::maxTxStringLength, static_cast<int>(maxTxStringLength));
        v44.Add(V44::maxRxStringLength, static_cast<int>(maxRxStringLength));
        v44.Add(V44::lenTxHistory, static_cast<int>(lenTxHistory));
        v44.Add(V44::lenRxHistory, static_cast<int>(lenRxHistory));
    }
    if (compressionMode & kV42bis) {
        Asn& v42bis = compression.Add(Compression::v42bis);
        v42bis.Add(V42bis::numCodewords, static_cast<int>(numCodewords));
        v42bis.Add(V42bis::maxStringLength, static_cast<int>(maxStringLength));
    }
    // Any non-zero value is sent as true, so 255 comes back from Decode as 1.
    value.Add(Capability::delayedJMEnabled, delayedJMEnabled != 0);

    PERStream stream(buffer, size);
    return stream.Result(stream.Encode(value));
}

int V150MoIPCapability::Decode(const unsigned char* bytes, int length) {
    // Must come before the decoding: a failure then leaves the defaults rather than the numbers of
    // an earlier call, and the keep arguments below are the defaults.
    Default();
    Asn value(V150_module, V150_V150MoIPCapability);
    // Decoding only reads the buffer.
    PERStream stream(const_cast<unsigned char*>(bytes), length);
    int result = stream.Result(stream.Decode(value));
    if (result < 0)
        return result;

    modemRelayType = ChoiceOf(value[Capability::modemRelayType], modemRelayType);
    const Asn& gateway = value[Capability::gatewayType];
    gatewayType = ChoiceOf(gateway, gatewayType);
    // For the other gateway types dtcx keeps its default of 0, whatever it held before the call.
    if (gatewayType == GatewayType::dtcx)
        dtcx = ChoiceOf(gateway[GatewayType::dtcx], dtcx);
    callDiscriminationMode = ChoiceOf(value[Capability::callDiscriminationMode], callDiscriminationMode);

    const Asn& sprt = value[Capability::sprtParameters];
    maxPayloadSizeChannel0 = NumberOf(sprt, Sprt::maxPayloadSizeChannel0, maxPayloadSizeChannel0);
    maxPayloadSizeChannel1 = NumberOf(sprt, Sprt::maxPayloadSizeChannel1, maxPayloadSizeChannel1);
    maxWindowSizeChannel1 = NumberOf(sprt, Sprt::maxWindowSizeChannel1, maxWindowSizeChannel1);
    maxPayloadSizeChannel2 = NumberOf(sprt, Sprt::maxPayloadSizeChannel2, maxPayloadSizeChannel2);
    maxWindowSizeChannel2 = NumberOf(sprt, Sprt::maxWindowSizeChannel2, maxWindowSizeChannel2);
    maxPayloadSizeChannel3 = NumberOf(sprt, Sprt::maxPayloadSizeChannel3, maxPayloadSizeChannel3);

    const Asn& modulations = value[Capability::modulationSupport];
    // The mask is rebuilt from the components present, the reverse of the loop in Encode:
    // components 0 and 3 give 1 + 8 = 9.
    modulationSupport = 0;
    for (int bit = 0; bit < kModulations; ++bit) {
        if (modulations.Contains(bit))
            modulationSupport |= 1u << bit;
    }

    const Asn& compression = value[Capability::compressionMode];
    // Presence alone sets a bit: mnp5 and v42bis without v44 give 1 + 4 = 5, and the v44 numbers
    // then stay at their defaults.
    compressionMode = 0;
    if (compression.Contains(Compression::mnp5))
        compressionMode |= kMnp5;
    const Asn& v44 = compression[Compression::v44];
    if (v44) {
        compressionMode |= kV44;
        numTxCodewords = v44[V44::numTxCodewords].Number();
        numRxCodewords = v44[V44::numRxCodewords].Number();
        maxTxStringLength = v44[V44::maxTxStringLength].Number();
        maxRxStringLength = v44[V44::maxRxStringLength].Number();
        lenTxHistory = v44[V44::lenTxHistory].Number();
        lenRxHistory = v44[V44::lenRxHistory].Number();
    }
    const Asn& v42bis = compression[Compression::v42bis];
    if (v42bis) {
        compressionMode |= kV42bis;
        // A v42bis component that lacks one of its numbers still sets the bit; the missing number
        // stays at 512 codewords or a string length of 6.
        numCodewords = NumberOf(v42bis, V42bis::numCodewords, numCodewords);
        maxStringLength = NumberOf(v42bis, V42bis::maxStringLength, maxStringLength);
    }
    delayedJMEnabled = value[Capability::delayedJMEnabled].Flag() ? 1 : 0;
    // Any result that is not negative is reported as 0, so the caller learns of success but not of
    // a length.
    return 0;
}
