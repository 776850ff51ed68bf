#include "h323/V150MoIPCapability.h"

#include "h323/Asn.h"
#include "h323/PERStream.h"
#include "h323/tables/V150_module.h"

namespace {

// Components of V150MoIPCapability and of its inner types.
enum : int {
    kModemRelayType = 1,
    kGatewayType = 2,
    kCallDiscriminationMode = 3,
    kSprtParameters = 4,
    kModulationSupport = 5,
    kCompressionMode = 6,
    kDelayedJMEnabled = 7,
};
constexpr int kDtcxAlternative = 2;   // of gatewayType
constexpr int kMnp5 = 0;              // components of compressionMode
constexpr int kV44 = 1;
constexpr int kV42bis = 2;

// The alternative of a CHOICE component, or keep when it has none.
int32_t ChoiceOf(const Asn& choice, int32_t keep) {
    int alternative = choice.Choice();
    return alternative >= 0 ? alternative : keep;
}

// A component when present, else keep.
int32_t NumberOf(const Asn& parent, int index, int32_t keep) {
    const Asn& component = parent.Get(index);
    return component.IsNull() ? keep : component.Number();
}

// The PER result, where a failure at offset 0 (which PER reports as 0)
// becomes -1, so that every failure is negative.
int Result(const PERStream& stream, int result) {
    if (stream.Error() != nullptr && result == 0)
        return -1;
    return result;
}

}  // namespace

V150MoIPCapability::V150MoIPCapability() { Default(); }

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
    value.Add(kModemRelayType).Add(modemRelayType);
    Asn& gateway = value.Add(kGatewayType).Add(gatewayType);
    if (gatewayType == kDtcxAlternative)
        gateway.Add(dtcx);
    value.Add(kCallDiscriminationMode).Add(callDiscriminationMode);

    Asn& sprt = value.Add(kSprtParameters);
    const int32_t sprtValues[] = {maxPayloadSizeChannel0, maxPayloadSizeChannel1, maxWindowSizeChannel1,
                                  maxPayloadSizeChannel2, maxWindowSizeChannel2, maxPayloadSizeChannel3};
    for (int i = 0; i < 6; ++i)
        sprt.Add(i, static_cast<int>(sprtValues[i]));

    Asn& modulations = value.Add(kModulationSupport);
    for (int bit = 0; bit < kModulations; ++bit) {
        if (modulationSupport & (1u << bit))
            modulations.Add(bit);
    }

    Asn& compression = value.Add(kCompressionMode);
    if (compressionMode & kMnp5)
        compression.Add(::kMnp5);
    if (compressionMode & kV44) {
        Asn& v44 = compression.Add(::kV44);
        const int32_t v44Values[] = {numTxCodewords,    numRxCodewords, maxTxStringLength,
                                     maxRxStringLength, lenTxHistory,   lenRxHistory};
        for (int i = 0; i < 6; ++i)
            v44.Add(i, static_cast<int>(v44Values[i]));
    }
    if (compressionMode & kV42bis) {
        Asn& v42bis = compression.Add(::kV42bis);
        v42bis.Add(0, static_cast<int>(numCodewords));
        v42bis.Add(1, static_cast<int>(maxStringLength));
    }
    value.Add(kDelayedJMEnabled, delayedJMEnabled != 0);

    PERStream stream(buffer, size);
    return Result(stream, stream.Encode(value));
}

int V150MoIPCapability::Decode(const unsigned char* bytes, int length) {
    Default();
    Asn value(V150_module, V150_V150MoIPCapability);
    // Decoding only reads the buffer.
    PERStream stream(const_cast<unsigned char*>(bytes), length);
    int result = Result(stream, stream.Decode(value));
    if (result < 0)
        return result;

    modemRelayType = ChoiceOf(value[kModemRelayType], modemRelayType);
    const Asn& gateway = value[kGatewayType];
    gatewayType = ChoiceOf(gateway, gatewayType);
    if (gatewayType == kDtcxAlternative)
        dtcx = ChoiceOf(gateway[kDtcxAlternative], dtcx);
    callDiscriminationMode = ChoiceOf(value[kCallDiscriminationMode], callDiscriminationMode);

    const Asn& sprt = value[kSprtParameters];
    maxPayloadSizeChannel0 = NumberOf(sprt, 0, maxPayloadSizeChannel0);
    maxPayloadSizeChannel1 = NumberOf(sprt, 1, maxPayloadSizeChannel1);
    maxWindowSizeChannel1 = NumberOf(sprt, 2, maxWindowSizeChannel1);
    maxPayloadSizeChannel2 = NumberOf(sprt, 3, maxPayloadSizeChannel2);
    maxWindowSizeChannel2 = NumberOf(sprt, 4, maxWindowSizeChannel2);
    maxPayloadSizeChannel3 = NumberOf(sprt, 5, maxPayloadSizeChannel3);

    const Asn& modulations = value[kModulationSupport];
    modulationSupport = 0;
    for (int bit = 0; bit < kModulations; ++bit) {
        if (modulations.Contains(bit))
            modulationSupport |= 1u << bit;
    }

    const Asn& compression = value[kCompressionMode];
    compressionMode = 0;
    if (compression.Contains(::kMnp5))
        compressionMode |= kMnp5;
    const Asn& v44 = compression[::kV44];
    if (v44) {
        compressionMode |= kV44;
        numTxCodewords = v44[0].Number();
        numRxCodewords = v44[1].Number();
        maxTxStringLength = v44[2].Number();
        maxRxStringLength = v44[3].Number();
        lenTxHistory = v44[4].Number();
        lenRxHistory = v44[5].Number();
    }
    const Asn& v42bis = compression[::kV42bis];
    if (v42bis) {
        compressionMode |= kV42bis;
        numCodewords = NumberOf(v42bis, 0, numCodewords);
        maxStringLength = NumberOf(v42bis, 1, maxStringLength);
    }
    delayedJMEnabled = value[kDelayedJMEnabled].Flag() ? 1 : 0;
    return 0;
}
