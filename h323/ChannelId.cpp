#include "h323/ChannelId.h"

#include "h323/Asn.h"

namespace {

constexpr unsigned char kExtension = 0x80;
constexpr unsigned char kInterfaceIdPresent = 0x40;
constexpr unsigned char kPrimaryRate = 0x20;
constexpr unsigned char kExclusive = 0x08;
constexpr unsigned char kDChannel = 0x04;
constexpr int kIndicatedBelow = 1;  // channel selection of a primary-rate interface

}  // namespace

ChannelId::ChannelId(const Asn& ie) {
    const unsigned char* p = ie.Bytes();
    int length = p != nullptr ? ie.Length() : 0;
    if (length < 1)
        return;
    unsigned char octet3 = p[0];
    interfaceIdPresent = (octet3 & kInterfaceIdPresent) != 0;
    primaryRate = (octet3 & kPrimaryRate) != 0;
    exclusive = (octet3 & kExclusive) != 0;
    dChannel = (octet3 & kDChannel) != 0;
    int selection = octet3 & 0x03;
    int i = 1;
    if (interfaceIdPresent) {
        // Octet 3.1 runs up to the octet with the extension bit set.
        if (i < length)
            interfaceId = p[i] & 0x7F;
        while (i < length && (p[i++] & kExtension) == 0) {
        }
    }
    if (!primaryRate || selection != kIndicatedBelow) {
        channels.push_back(static_cast<uint8_t>(selection == 3 ? 0 : selection));
        return;
    }
    ++i;  // octet 3.2: coding standard, number or map, channel type
    for (; i < length; ++i) {
        channels.push_back(p[i] & 0x7F);
        if ((p[i] & kExtension) != 0)
            break;
    }
}
