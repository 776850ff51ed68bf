#pragma once
// SpeakerDevice: a receive device that plays 16 kHz mono frames on one of
// the computer's sound outputs. Frames given to it (DataIndication, from any
// thread) join the playout stream, unless a remote-audio peer is bound, which
// then gets them instead; the output's render callback takes them from the
// stream on the output's own thread. Playback starts, and starts again after
// every underrun, with silence until three callbacks' worth of audio waits.
// The stream holds at most about half a second: when it is full the oldest
// audio goes, so a far end that sends faster than the device plays cannot
// make the delay grow without end.
//
// The output runs while the device is open: each user (a call's media
// stream by Attach, a WavePlayer, a direct caller) opens and closes it once.
// The device's lock guards the playout stream, the flags and the recording
// file; Open, Close and SetOutput are serialised by a lock of their own,
// never held by the render callback. Made and deleted by the phone
// application; owns its output stream and its recording file.

#include "kernel/CriticalSection.h"
#include "kernel/OSStream.h"
#include "media/AudioFailureLog.h"
#include "media/FIR.h"
#include "media/MediaDevice.h"
#include "media/WaveFile.h"
#include "platform/AudioBackend.h"

#include <cstdint>
#include <memory>
#include <mutex>

class SpeakerDevice : public MediaDevice, private platform::AudioRenderCallback {
public:
    // The most audio the playout stream holds (500 ms), unless the device
    // asks for so much at a time that priming needs more.
    static constexpr uint32_t kPlayoutBytes = 16000;

    // device < 0: the system's default output wherever it moves; 0: the
    // default output device; otherwise that device of platform::Audio().
    explicit SpeakerDevice(int device);
    ~SpeakerDevice() override;

    int DataIndication(OSBuf* buf) override;
    // Opens the output when the device was not attached.
    void Attach(OSIO* other) override;
    // Closes the output when the device was attached.
    void Detach() override;
    // Recorded; the level is the system's.
    void SetVolume(int volume) override;

    void Open();
    void Close();
    // 0: the default output device.
    void SetOutput(int device);
    // Records what plays from now on into the named WAV file of the data
    // folder (16-bit PCM, mono, 16 kHz); nothing when already recording or
    // when the file cannot be made.
    void StartRecord(const char* name);
    // The render callback closes the file at its next run.
    void StopRecord();

    int OpenCount();
    uint32_t SamplesPlayed();
    bool Recording();
    // Bytes waiting in the playout stream.
    uint32_t Queued();

private:
    void Render(uint32_t frames, platform::AudioBuffer* buffers, uint32_t count) override;
    // One buffer of the callback from the stream; the samples it got.
    uint32_t Fill(int16_t* samples, uint32_t wanted);
    // Drops the oldest audio so that bytes more fit under the limit.
    void MakeRoom(uint32_t bytes);
    void CloseRecording();
    void PrintFormat();

    std::unique_ptr<platform::AudioOutput> output;
    CRITICAL_SECTION cs;
    OSStream playout{0, 1};
    bool starved = true;
    int openCount = 0;
    const uint32_t created;
    uint32_t samplesPlayed = 0;
    uint32_t volume = 32768;
    FIR fir;
    std::unique_ptr<WaveFile> recording;
    bool stopRecording = false;

    uint32_t lastRequest = 0;   // frames of the last callback
    bool dropping = false;      // the playout stream is overflowing
    std::mutex control;         // Open, Close, SetOutput
    AudioFailureLog failures{"SpeakerDevice"};
};
