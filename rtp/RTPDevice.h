#pragma once
// RTPDevice: the desk-phone driver's RTP control files as a line-mode
// device task. The driver writes one text line per event: "dtmf <channel>,
// <key in hex>,<duration>" for a digit it detected on a channel, "debug
// ..." for its own trace. Digits go to the DTMF callback when one is set,
// otherwise to the media engine's DTMF entry (RTPEndPointOnDTMFDigit);
// driver traces go to the log. Control text is written to the driver with
// Send.
//
// Only the desk phone has these files; elsewhere the task logs that the
// file cannot be opened and stays idle. The files are never created here.
// Threads and ownership as DeviceTask: Receive runs on the thread that made
// the device.

#include "common/DeviceTask.h"

class RTPDevice : public DeviceTask {
public:
    using DTMFCallback = void (*)(void* ctx, int channel, char key, int duration);

    // The files of the driver, under the root directory.
    static constexpr const char* kRtpPath = "/dev/rtpif";
    static constexpr const char* kDtmfPath = "/dev/rtpif_dtmf";
    static constexpr const char* kDtmf2Path = "/dev/rtpif_dtmf2";

    // Started on the DTMF file when dtmf, else on the RTP file.
    explicit RTPDevice(bool dtmf);
    // Kind 0 the RTP file, 1 the DTMF file, 2 the second DTMF file; any
    // other kind starts nothing.
    explicit RTPDevice(int kind);

    void SetDTMFCallback(DTMFCallback fn, void* ctx);

    void Send(const unsigned char* data, int length) override;
    using DeviceTask::Send;
    // Reads the driver's lines; the buffer is freed.
    void Receive(OSBuf* buf) override;

private:
    void StartOn(const char* devicePath);
    // One "dtmf" line without its newline.
    void OnDtmfLine(const char* line, int length);

    DTMFCallback dtmfCallback = nullptr;
    void* dtmfContext = nullptr;
};
