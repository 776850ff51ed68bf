#pragma once
// SIPV150Cap: the V.150.1 modem-relay parameters of a call, carried by an
// "udpsprt" media line: the payload types it adds to the audio line, the
// udpsprt port and the fmtp parameters of the modem-relay payload. The
// negotiation code fills it; the SDP composer writes it. Owned by its call;
// call-control thread.

#include "sip/sipdata/SIPData.h"

#include <cstdint>
#include <memory>

class SIPV150Cap {
public:
    // Set: the stream is offered as a capability declaration ("a=sqn:0",
    // "a=cdsc:", "a=cpar:") instead of a media line of its own.
    bool asCapability = false;
    uint16_t telephoneEventPT = 0;
    uint16_t v150fwPT = 0;
    uint16_t noAudioPT = 0;  // 0: none
    uint16_t sprtPort = 0;
    uint16_t v150mrPT = 0;
    uint32_t mr = 0;
    uint32_t mg = 0;
    uint32_t cdscSelect = 0;
    // The "mrmods" modulations: element n set when modulation n (1 to 17,
    // in the order of the V.150.1 capability's modulation list) is
    // supported; element 0 unused.
    static constexpr int kModulations = 18;
    uint32_t modulations[kModulations] = {};
    bool jmDelay = false;
    SIPData version{"1.1"};
    SIPData modulationText;   // the "mrmods" value
    SIPData telephoneEvents;  // e.g. "0-15"

    // A new record with every field copied.
    std::unique_ptr<SIPV150Cap> Duplicate() const { return std::make_unique<SIPV150Cap>(*this); }

    // Reads an "mrmods" list ("1-4,10, 12"): a number sets its flag, two
    // joined by "-" set the flags from the first to the second; a range is
    // cut to the flags there are, a number outside them and an element
    // that is no number or range set nothing. The flags are cleared first;
    // the text is not kept.
    void ReadModulations(const SIPData& text);
    // modulationText from flags 1 to 17: runs of one flag as its number,
    // longer runs as first and last joined by "-", runs joined by ",".
    void BuildModulationText();
};
