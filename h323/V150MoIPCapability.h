#pragma once
// V150MoIPCapability: the parameters of a V.150.1 modem-over-IP capability
// as plain numbers, converted to and from the aligned PER encoding of the
// type V150MoIPCapability of "V150MOIP-CAPABILITY". The encoded bytes travel
// as the data of a generic data capability when a call negotiates modem
// relay. A plain value, copied freely; used on the call-control thread by
// the H.323 and SIP calls.

#include "h323/tables/V150_module.h"

#include <cstdint>

class V150MoIPCapability {
public:
    V150MoIPCapability();
    // Sets every field to its default.
    void Default();
    // PER-encodes the capability into the buffer: the bytes written, or
    // minus the offset of the failure (a field outside its range fails);
    // a failure at offset 0 is -1, never 0.
    int Encode(unsigned char* buffer, int size) const;
    // Restores the defaults, then takes the fields from PER octets: 0, or
    // the negative PER result (the fields then hold the defaults); as for
    // Encode, every failure is negative.
    int Decode(const unsigned char* bytes, int length);

    int32_t modemRelayType;          // 0 v-mr, 1 u-mr
    int32_t gatewayType;             // 0 ntcx, 1 stcx, 2 dtcx
    int32_t dtcx;                    // when gatewayType is 2: 0 single, 1 double
    int32_t callDiscriminationMode;  // 0 audio, 1 g2-choice, 2 combination
    int32_t maxPayloadSizeChannel0;
    int32_t maxPayloadSizeChannel1;
    int32_t maxWindowSizeChannel1;
    int32_t maxPayloadSizeChannel2;
    int32_t maxWindowSizeChannel2;
    int32_t maxPayloadSizeChannel3;
    // Bit n: component n of modulationSupport (0 v34FullDuplex to 16 v91).
    uint32_t modulationSupport;
    // Bit 0 mnp5, bit 1 v44, bit 2 v42bis.
    uint32_t compressionMode;
    int32_t numTxCodewords;          // v44
    int32_t numRxCodewords;
    int32_t maxTxStringLength;
    int32_t maxRxStringLength;
    int32_t lenTxHistory;
    int32_t lenRxHistory;
    int32_t numCodewords;            // v42bis
    int32_t maxStringLength;
    uint8_t delayedJMEnabled;

    static constexpr uint32_t kMnp5 = 1u << V150::V150MoIPCapability_compressionMode::mnp5;
    static constexpr uint32_t kV44 = 1u << V150::V150MoIPCapability_compressionMode::v44;
    static constexpr uint32_t kV42bis = 1u << V150::V150MoIPCapability_compressionMode::v42bis;
    static constexpr int kModulations = V150::V150MoIPCapability_modulationSupport::v91 + 1;
};
