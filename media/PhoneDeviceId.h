#pragma once
// PhoneDeviceId: the Service parameter that asks a device for the channel of
// the desk-phone driver that carries its audio. A device that knows its
// channel fills it in; others leave it at none. A plain value of the caller.

#include "kernel/OSIO.h"

#include <cstdint>

class PhoneDeviceId : public OSIOParam {
public:
    static constexpr int kType = 100;
    static constexpr uint16_t kNoChannel = 0xFFFF;

    int Type() override { return kType; }

    uint16_t channel = kNoChannel;
};
