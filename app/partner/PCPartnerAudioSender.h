#pragma once
// PCPartnerAudioSender: the audio a call plays on this station, on its way
// to a partner client. It is the remote audio of the station's speech output
// device: each 16 kHz 16-bit block the device would play goes to the link
// unchanged, as a type-1 frame.
//
// Owned by its link (made and deleted with it); DataIndication runs on the
// device's thread and only hands the block to the link's transmit queue.

#include "kernel/OSIO.h"

class PartnerAudioLink;

class PCPartnerAudioSender : public OSIO {
public:
    explicit PCPartnerAudioSender(PartnerAudioLink* link);

    int DataIndication(OSBuf* buf) override;
    // Answers the desk-phone channel request with no channel.
    int Service(OSIOParam* param) override;

private:
    PartnerAudioLink* const link;
};
