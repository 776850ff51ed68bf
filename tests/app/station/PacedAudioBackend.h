#pragma once
// An audio backend without sound hardware that keeps the time a sound card
// keeps: one output and one input device, each started stream running its
// callback on a thread of its own once every 30 ms of real time (480 frames
// at 16 kHz mono). The output's rendered audio is dropped (the speaker
// device records it where a test wants it); the input captures silence
// (the microphone device plays a WAV file in its place). Made before any
// device and kept for the life of the process.

#include "platform/AudioBackend.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

// Runs a step once per period on a thread of its own, on a fixed schedule
// (a late step does not move the ones after it), until Stop.
class AudioClock {
public:
    static constexpr std::chrono::milliseconds kPeriod{30};

    explicit AudioClock(std::function<void()> step);
    ~AudioClock();
    AudioClock(const AudioClock&) = delete;
    AudioClock& operator=(const AudioClock&) = delete;

    // Returns once the step has run for the last time; the step itself
    // must not call it.
    void Stop();

private:
    void Run();
    // Waits until the absolute monotonic deadline; false when stopped.
    bool SleepUntil(const timespec& deadline);

    std::function<void()> step_;
    std::atomic<int> stop_{0};  // a futex word: 1 once stopped
    std::thread thread_;
};

class PacedAudioBackend : public platform::AudioBackend {
public:
    static constexpr int kDevice = 1;
    static constexpr uint32_t kFrames = 480;

    std::vector<platform::AudioDeviceInfo> Devices() override;
    int DefaultOutputDevice() override { return kDevice; }
    int DefaultInputDevice() override { return kDevice; }
    std::unique_ptr<platform::AudioOutput> CreateOutput(platform::AudioRenderCallback* callback) override;
    bool InputFormat(int device, platform::AudioFormat* format) override;
    std::unique_ptr<platform::AudioInput> StartInput(int device, platform::AudioInputCallback* callback) override;
    std::string LastError() override { return error_; }

private:
    std::string error_;
};
