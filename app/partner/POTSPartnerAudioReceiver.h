#pragma once
// POTSPartnerAudioReceiver: the audio of the partner's call arriving at this
// station's output device. Each received frame of 8 kHz A-law is expanded
// and interpolated to 16 kHz 16-bit samples (twice as many samples as
// codes) and handed to the bound device without a timestamp.
//
// Owned by the partner client link; ReceiveAudioFrame runs on the link's
// thread, which alone feeds the filter.

#include "kernel/OSIO.h"
#include "media/FIR.h"

class OSBuf;
class PartnerAudioLink;

class POTSPartnerAudioReceiver : public OSIO {
public:
    explicit POTSPartnerAudioReceiver(PartnerAudioLink* link);

    // Takes the frame; the device gets a new buffer, or nothing when none is
    // bound or the frame is too long for a buffer (both logged).
    void ReceiveAudioFrame(OSBuf* frame);

    static constexpr unsigned char kKind = 6;

private:
    PartnerAudioLink* const link;
    FIR fir;
};
