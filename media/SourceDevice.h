#pragma once
// SourceDevice: a transmit device that captures the computer's default (or
// chosen) sound input and delivers 30 ms frames of 16 kHz mono audio, each
// with its 4-byte timestamp in front, to the layer it is bound to. The input
// callback, on the input stream's own thread, picks the device's samples
// down to 16 kHz (the nearest earlier input sample, channel 0) and carries
// each frame through the media engine itself. While a remote-audio peer is
// bound nothing captured is delivered; the device's audio then comes from
// that peer. A WAV file of the data folder can stand in for the microphone.
//
// Capture runs from Open (by Attach, or by SetInput while open) until Close;
// Detach only unbinds. Open, Close and SetInput take the device's lock; the
// input callback does not. WAV files are handed to the input thread under a
// small lock of their own, and only the input thread reads the playing one.
// Made and deleted by the phone application; owns its input stream and its
// WAV files.

#include "kernel/CriticalSection.h"
#include "media/AudioFailureLog.h"
#include "media/FIR.h"
#include "media/MediaDevice.h"
#include "media/WaveFile.h"
#include "platform/AudioBackend.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class SourceDevice : public MediaDevice, private platform::AudioInputCallback {
public:
    static constexpr int kFrameSamples = 480;

    SourceDevice();
    ~SourceDevice() override;

    // Attaches and opens capture.
    void Attach(OSIO* other) override;
    void SetMuteState(bool muted) override;

    void Open();
    void Close();
    // 0: the default input device. Capture moves over when it was open.
    void SetInput(int device);
    // Plays the named WAV file of the data folder in place of the
    // microphone from the next frame on; nothing while a file is active or
    // when it cannot be opened. An exhausted file gives silence until StopWav.
    void StartWav(const char* name);
    void StopWav();

    bool IsOpen() const { return open.load(); }
    // The bytes of audio handed on.
    uint32_t BytesDelivered() const { return bytesDelivered.load(); }

private:
    void Input(const platform::AudioBuffer* buffers, uint32_t count) override;
    // The 16-bit sample of a float one, saturating at the 16-bit limits.
    static int16_t ToSample(float x);
    // ToSample over the first samples of in, as many as it does at a time
    // (none without SSE2); returns how many it converted.
    static int ToSamples(const float* in, int n, int16_t* out);
    void Deliver();
    // The playing WAV file after the hand-over from StartWav and StopWav.
    WaveFile* PlayingWav();
    void PrintFormat();

    CRITICAL_SECTION cs;
    int device;
    std::unique_ptr<platform::AudioInput> input;  // the running capture, null when closed
    platform::AudioFormat format;
    std::atomic<bool> open{false};
    std::atomic<bool> mute{false};
    // The input thread's: the frame being built, the carry between callbacks
    // and the samples in the frame.
    int16_t frame[kFrameSamples] = {};
    int64_t carry = 0;
    int count = 0;
    uint32_t timestamp = 0;
    const uint32_t created;
    std::atomic<uint32_t> bytesDelivered{0};
    FIR fir;

    std::mutex wavLock;                  // the three below
    bool wavActive = false;              // a file was started and not stopped
    std::unique_ptr<WaveFile> pendingWav;
    bool stopWav = false;
    std::unique_ptr<WaveFile> playingWav;  // the input thread's

    AudioFailureLog failures{"SourceDevice"};
};
