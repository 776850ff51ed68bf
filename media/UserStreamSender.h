#pragma once
// UserStreamSender: writes the frames its layer is given (a partner's
// audio) into the desk-phone driver's user stream, "/dev/audio0", without
// blocking: a frame the driver cannot take at once is counted as a failed
// or short write and dropped. Frames come with the 4-byte timestamp of the
// media engine, which is removed unless the phone device is timestamped.
//
// Made and deleted by its PhoneDevice; DataIndication runs on whichever
// thread hands it a frame. Without the device file it logs that and drops
// what it is given. Owns its file.

#include "kernel/CriticalSection.h"
#include "kernel/OSIO.h"

class PhoneDevice;

class UserStreamSender : public OSIO {
public:
    static constexpr int kFrameBytes = 240;
    static constexpr const char* kDevicePath = "/dev/audio0";

    explicit UserStreamSender(PhoneDevice* device);
    ~UserStreamSender() override;

    int DataIndication(OSBuf* buf) override;

    bool Open() const { return fd >= 0; }

private:
    PhoneDevice* const device;
    int fd = -1;
    CRITICAL_SECTION lock;
};
