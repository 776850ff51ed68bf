/*
 * Converts a Bearer capability element between its octets and plain fields. The decoding
 * constructor moves one index through the octets and returns as soon as they run out, so fields it
 * has not reached keep their defaults of 0. NewElement goes the other way but writes only the main
 * octets, so the fields of octets 4a, 4b and 5a are read and never sent on. The named factories
 * differ only in the four values they pass to the private constructor.
 */
#include "h323/BearerCapability.h"

#include "h323/Asn.h"
#include "kernel/OSConsole.h"

namespace {

constexpr uint8_t kExtension = 0x80;  // the last octet of an octet group

}  // namespace

// The rate is used for both directions. The layer-1 identifier is 1 even when protocol is 0;
// NewElement then leaves octet 5 out.
BearerCapability::BearerCapability(uint8_t coding, uint32_t capability, uint8_t rate, uint8_t protocol)
    : codingStandard(coding),
      infoTransferCapability(capability),
      infoTransferRate(rate),
      rateDestToOrig(rate),
      layer1Ident(1),
      layer1Protocol(protocol) {}

BearerCapability::BearerCapability() : BearerCapability(0, kSpeech, kRate64k, kAlaw) {}

BearerCapability BearerCapability::SpeechAlaw() { return BearerCapability(); }

BearerCapability BearerCapability::SpeechUlaw() { return BearerCapability(0, kSpeech, kRate64k, kUlaw); }

BearerCapability BearerCapability::UnrestrictedDigital() {
    return BearerCapability(0, kUnrestrictedDigital, kRate64k, 0);
}

// Encodes as two octets: 0xA8 (coding standard 1, capability 8) and 0x80 (rate 0).
BearerCapability BearerCapability::CallIndependent() { return BearerCapability(1, kUnrestrictedDigital, 0, 0); }

// The octets 0x80 0x90 0xA3 decode to speech, rate 16 (64 kbit/s), layer-1 identifier 1 and
// protocol 3 (A-law).
BearerCapability::BearerCapability(const Asn& ie) {
    const unsigned char* p = ie.Bytes();
    // Null contents count as length 0, so every field stays 0.
    int length = p != nullptr ? ie.Length() : 0;
    int i = 0;
    if (i >= length)
        return;
    codingStandard = (p[i] >> 5) & 0x03;
    infoTransferCapability = p[i] & 0x1F;
    // Octet 3 ends its group; an octet 3a of another coding standard is skipped.
    while (i < length && (p[i++] & kExtension) == 0) {
    }
    if (i >= length)
        return;
    unsigned char octet4 = p[i++];
    transferMode = (octet4 >> 5) & 0x03;
    infoTransferRate = octet4 & 0x1F;
    // For multirate the next octet is taken as the multiplier whatever the extension bit of octet
    // 4 says.
    if (infoTransferRate == kMultirate && i < length) {
        rateMultiplier = p[i] & 0x7F;
        while (i < length && (p[i++] & kExtension) == 0) {
        }
    } else if ((octet4 & kExtension) == 0 && i < length) {
        // Octets 4a and 4b of the older layout.
        structure = (p[i] >> 4) & 0x07;
        configuration = (p[i] >> 2) & 0x03;
        establishment = p[i] & 0x03;
        // Tests the extension bit of octet 4a and steps past it at once; a clear bit means that
        // octet 4b follows.
        if ((p[i++] & kExtension) == 0 && i < length) {
            symmetry = (p[i] >> 5) & 0x03;
            rateDestToOrig = p[i] & 0x1F;
            while (i < length && (p[i++] & kExtension) == 0) {
            }
        }
    }
    // Bits 7 and 6 equal to 1 mark a layer-1 octet. An octet of another layer, such as 0xC0 with
    // the value 2, ends the decoding.
    if (i >= length || ((p[i] >> 5) & 0x03) != 1)
        return;
    layer1Ident = 1;
    layer1Protocol = p[i] & 0x1F;
    // Octet 5a is present only when the high bit of octet 5 is clear.
    if ((p[i++] & kExtension) != 0 || i >= length)
        return;
    syncAsync = (p[i] >> 6) & 0x01;
    negotiation = (p[i] >> 5) & 0x01;
    userRate = p[i] & 0x1F;
}

// At most four octets are written (3, 4, 4.1 and 5), which is just what the array holds. The masks
// keep an oversized field from spilling into its neighbours.
Asn* BearerCapability::NewElement() const {
    unsigned char octets[4];
    int n = 0;
    octets[n++] = static_cast<unsigned char>(kExtension | (codingStandard & 0x03) << 5 | (infoTransferCapability & 0x1F));
    unsigned char octet4 = static_cast<unsigned char>((transferMode & 0x03) << 5 | (infoTransferRate & 0x1F));
    if (infoTransferRate == kMultirate) {
        octets[n++] = octet4;
        octets[n++] = static_cast<unsigned char>(kExtension | (rateMultiplier & 0x7F));
    } else {
        octets[n++] = static_cast<unsigned char>(kExtension | octet4);
    }
    if (layer1Protocol != 0)
        octets[n++] = static_cast<unsigned char>(kExtension | (layer1Ident & 0x03) << 5 | (layer1Protocol & 0x1F));
    Asn* element = Asn::Alloc(ASN_OCTET_STRING);
    element->Set(octets, n);
    return element;
}

void BearerCapability::Print() const {
    if (Console == nullptr)
        return;
    Console->Print("Q931: BearerCapability: codingStandard %u, infoTransferCapability %u", codingStandard,
                   infoTransferCapability);
    Console->Print("Q931: BearerCapability: transferMode %u, infoTransferRate %u", transferMode, infoTransferRate);
    if (infoTransferRate == kMultirate)
        Console->Print("Q931: BearerCapability: rateMultiplier %u", rateMultiplier);
    Console->Print("Q931: BearerCapability: layer1ident %u, layer1info %u", layer1Ident, layer1Protocol);
}
