#pragma once
// ChannelId: a Channel identification information element in decoded form
// (ITU-T Q.931 4.5.13): which B channels a call uses. A plain value owning
// its channel numbers; made and read on the thread of the call.

#include <cstdint>
#include <vector>

class Asn;

class ChannelId {
public:
    ChannelId() = default;
    // Decodes the contents of a Channel identification element, never
    // reading past them.
    explicit ChannelId(const Asn& ie);

    int Count() const { return static_cast<int>(channels.size()); }

    bool interfaceIdPresent = false;
    bool primaryRate = false;
    bool exclusive = false;
    bool dChannel = false;
    uint8_t interfaceId = 0;        // the first octet of an explicit interface identifier
    std::vector<uint8_t> channels;  // the channel numbers, in order
};
