#pragma once
// DummySpeaker: a receive device without sound hardware. Every frame it is
// given goes to its remote-audio peer; without one the frame is dropped with
// a log line. Runs on whichever thread delivers the frames; owned by whoever
// made it.

#include "media/MediaDevice.h"

class DummySpeaker : public MediaDevice {
public:
    int DataIndication(OSBuf* buf) override;
};
