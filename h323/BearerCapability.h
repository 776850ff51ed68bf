#pragma once
// BearerCapability: a Bearer capability information element in decoded form
// (ITU-T Q.931 4.5.5): what kind of channel a call asks for. A plain value,
// copied into each call; built and read on the thread of the call.

#include <cstdint>

class Asn;

class BearerCapability {
public:
    // Speech, 64 kbit/s circuit mode, G.711 A-law.
    BearerCapability();
    // Decodes the contents of a Bearer capability element; fields the
    // element does not carry stay 0.
    explicit BearerCapability(const Asn& ie);

    static BearerCapability SpeechAlaw();
    static BearerCapability SpeechUlaw();
    static BearerCapability UnrestrictedDigital();
    // For a call that carries no media, only supplementary services.
    static BearerCapability CallIndependent();
    // Asking for video leaves the bearer as it is: video goes in the
    // H.245 logical channels, not in the bearer's coding.
    void Video() {}

    // A new free-standing OCTET STRING value with octets 3, 4 (and 4.1 for
    // multirate) and, when a layer-1 protocol is set, 5; the caller owns it
    // (attaches it to a message or frees it).
    Asn* NewElement() const;
    operator Asn&() const { return *NewElement(); }

    void Print() const;

    static constexpr uint8_t kMultirate = 24;     // information transfer rate
    static constexpr uint8_t kRate64k = 16;
    static constexpr uint8_t kAlaw = 3;           // user information layer-1 protocols
    static constexpr uint8_t kUlaw = 2;
    static constexpr uint32_t kSpeech = 0;        // information transfer capabilities
    static constexpr uint32_t kUnrestrictedDigital = 8;
    static constexpr uint32_t kAudio3k1 = 16;

    uint8_t codingStandard = 0;
    uint32_t infoTransferCapability = 0;
    uint8_t transferMode = 0;
    uint8_t infoTransferRate = 0;
    uint8_t rateMultiplier = 0;
    uint8_t structure = 0;
    uint8_t configuration = 0;
    uint8_t establishment = 0;
    uint8_t symmetry = 0;
    uint8_t rateDestToOrig = 0;
    uint8_t layer1Ident = 0;
    uint8_t layer1Protocol = 0;  // 0: no octet 5
    uint8_t syncAsync = 0;
    uint8_t negotiation = 0;
    uint8_t userRate = 0;

private:
    BearerCapability(uint8_t coding, uint32_t capability, uint8_t rate, uint8_t protocol);
};
