#include "tests/app/station/PacedAudioBackend.h"

#include <vector>

AudioClock::AudioClock(std::function<void()> step) : step_(std::move(step)), thread_([this] { Run(); }) {}

AudioClock::~AudioClock() { Stop(); }

void AudioClock::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void AudioClock::Run() {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        next += kPeriod;
        if (wake_.wait_until(lock, next, [this] { return stop_; }))
            break;
        lock.unlock();
        step_();
        lock.lock();
    }
}

namespace {

class PacedOutput : public platform::AudioOutput {
public:
    explicit PacedOutput(platform::AudioRenderCallback* callback) : callback_(callback) {}
    ~PacedOutput() override { Stop(); }

    bool SetDevice(int device) override { return device == PacedAudioBackend::kDevice; }
    bool Start() override {
        if (clock_ == nullptr)
            clock_ = std::make_unique<AudioClock>([this] { Render(); });
        return true;
    }
    bool Stop() override {
        clock_.reset();
        return true;
    }
    bool Running() override { return clock_ != nullptr; }
    double SampleRate() override { return 16000; }
    std::string LastError() override { return {}; }

private:
    void Render() {
        platform::AudioBuffer buffer{samples_.data(), static_cast<uint32_t>(samples_.size() * sizeof(short))};
        callback_->Render(PacedAudioBackend::kFrames, &buffer, 1);
    }

    platform::AudioRenderCallback* callback_;
    std::vector<short> samples_ = std::vector<short>(PacedAudioBackend::kFrames);
    std::unique_ptr<AudioClock> clock_;
};

class PacedInput : public platform::AudioInput {
public:
    explicit PacedInput(platform::AudioInputCallback* callback)
        : callback_(callback), clock_([this] { Capture(); }) {}
    ~PacedInput() override { Stop(); }

    bool Stop() override {
        clock_.Stop();
        return true;
    }
    std::string LastError() override { return {}; }

private:
    void Capture() {
        platform::AudioBuffer buffer{silence_.data(), static_cast<uint32_t>(silence_.size() * sizeof(float))};
        callback_->Input(&buffer, 1);
    }

    platform::AudioInputCallback* callback_;
    std::vector<float> silence_ = std::vector<float>(PacedAudioBackend::kFrames, 0.0f);
    AudioClock clock_;  // last: it stops before the rest goes
};

}  // namespace

std::vector<platform::AudioDeviceInfo> PacedAudioBackend::Devices() {
    platform::AudioDeviceInfo device;
    device.id = kDevice;
    device.name = "paced";
    device.description = "a clock of 30 ms frames, without sound";
    device.output = true;
    device.input = true;
    return {device};
}

std::unique_ptr<platform::AudioOutput> PacedAudioBackend::CreateOutput(platform::AudioRenderCallback* callback) {
    return std::make_unique<PacedOutput>(callback);
}

bool PacedAudioBackend::InputFormat(int device, platform::AudioFormat* format) {
    if (device != kDevice || format == nullptr) {
        error_ = "no such device";
        return false;
    }
    format->sampleRate = 16000;
    format->isFloat = true;
    format->bytesPerPacket = 4;
    format->framesPerPacket = 1;
    format->bytesPerFrame = 4;
    format->channelsPerFrame = 1;
    format->bitsPerChannel = 32;
    return true;
}

std::unique_ptr<platform::AudioInput> PacedAudioBackend::StartInput(int device, platform::AudioInputCallback* callback) {
    if (device != kDevice) {
        error_ = "no such device";
        return nullptr;
    }
    return std::make_unique<PacedInput>(callback);
}
