#pragma once
// IsdnDtmf: the service parameter between a Q.931 access and the D-channel
// layers below it that handle a B channel's tones. Sent down: a command for
// the channel ("start", "stop", "ringstart", "ringstop") or digits to play;
// received from below: digits detected on the channel. A plain value made on
// the access's thread for one Service call; the text is not owned.

#include "kernel/OSIO.h"

#include <cstdint>

class IsdnDtmf : public OSIOParam {
public:
    static constexpr int kType = 0x44;  // 'D'

    IsdnDtmf(int slot, const char* text) : slot(slot), text(text) {}
    int Type() override { return kType; }

    int32_t slot;      // the B channel
    const char* text;
};
