#pragma once
// POTSPartnerAudioSender: the station's microphone on its way to the
// station it is the partner of. Each block from the input device (a 4-byte
// timestamp, then 16 kHz 16-bit samples) loses its timestamp, is decimated
// to 8 kHz and A-law coded in place, and goes to the link as a type-1 frame.
//
// Owned by the partner client link; DataIndication runs on the input
// device's thread, which alone feeds the filter.

#include "kernel/OSIO.h"
#include "media/FIR.h"

#include <atomic>

class PartnerAudioLink;

// The diagnostic level of the partner client's audio paths: 1 logs their
// making, 2 and more every block.
extern std::atomic<int> pots_partner_debug;

class POTSPartnerAudioSender : public OSIO {
public:
    explicit POTSPartnerAudioSender(PartnerAudioLink* link);

    int DataIndication(OSBuf* block) override;

    static constexpr unsigned char kKind = 7;

private:
    PartnerAudioLink* const link;
    FIR fir;
};
