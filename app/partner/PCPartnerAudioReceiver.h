#pragma once
// PCPartnerAudioReceiver: the audio of a partner client entering a call of
// this station in place of the microphone. It is the remote audio of the
// station's speech input device: each received 16 kHz 16-bit frame gets the
// 4-byte timestamp that source frames carry and goes to the device, which
// sends it as its own audio.
//
// The timestamp counts in the media engine's units (240 for a 30 ms frame
// of 480 samples, i.e. 8000 per second), so that partner audio reaching RTP
// keeps the same clock as the station's own microphone.
//
// Owned by its link; ReceiveAudioFrame runs on the link's thread.

#include "kernel/OSIO.h"

#include <cstdint>

class OSBuf;
class PartnerAudioLink;

class PCPartnerAudioReceiver : public OSIO {
public:
    explicit PCPartnerAudioReceiver(PartnerAudioLink* link);

    int Service(OSIOParam* param) override;
    // Takes the frame: to the bound device, or counted and freed when no
    // device has taken the receiver.
    void ReceiveAudioFrame(OSBuf* frame);

    // Timestamp units per byte of 16 kHz 16-bit audio: 4 bytes per unit.
    static constexpr uint32_t kBytesPerTick = 4;

private:
    PartnerAudioLink* const link;
    uint32_t timestamp = 0;
};
