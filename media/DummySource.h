#pragma once
// DummySource: a transmit device without sound hardware. It sends what it is
// given (SendBuffer, or its remote-audio port) to the layer it is bound to,
// as every device does. Owned by whoever made it; runs on the caller's thread.

#include "media/MediaDevice.h"

class DummySource : public MediaDevice {
public:
    void SendBuffer(OSBuf* buf) override;
};
