/*
 * Runs audio callbacks at a steady pace without sound hardware. Each stream owns an AudioClock,
 * whose thread sleeps on a futex until the next absolute deadline and then runs the stream's step:
 * rendering into a buffer nobody plays, or delivering a buffer of zeros. Stopping a stream joins
 * its clock thread, so no callback runs after Stop has returned.
 */
#include "tests/app/station/PacedAudioBackend.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

// The thread is the last member, so the step and the stop word are ready before Run first reads
// them.
AudioClock::AudioClock(std::function<void()> step) : step_(std::move(step)), thread_([this] { Run(); }) {}

AudioClock::~AudioClock() { Stop(); }

void AudioClock::Stop() {
    stop_.store(1);
    // The word is set before the wake. A thread just about to sleep is not missed, because the
    // kernel compares the word with 0 and returns at once when it has become 1.
    syscall(SYS_futex, reinterpret_cast<int*>(&stop_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    // Stop may run twice, first by hand and then from a destructor; the second time there is
    // nothing left to join.
    if (thread_.joinable())
        thread_.join();
}

// The bitset form of the futex wait takes an absolute time on the monotonic clock, the same clock
// Run reads; the plain wait would take the value as a duration. A deadline already past times out
// at once, so late steps are caught up back to back.
bool AudioClock::SleepUntil(const timespec& deadline) {
    for (;;) {
        if (stop_.load() != 0)
            return false;
        // Sleeps while the word is 0; a wake, a changed word or a signal
        // returns early, and the loop looks again.
        if (syscall(SYS_futex, reinterpret_cast<int*>(&stop_), FUTEX_WAIT_BITSET_PRIVATE, 0, &deadline, nullptr,
                    FUTEX_BITSET_MATCH_ANY) == -1 &&
            errno == ETIMEDOUT)
            return stop_.load() == 0;
    }
}

// One wait per period until an absolute time and nothing else, as a sound
// card's thread waits for its next period; Stop's wake cuts it short.
void AudioClock::Run() {
    pthread_setname_np(pthread_self(), "AudioClock");
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is a plain int");
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    constexpr long kPeriodNs = std::chrono::nanoseconds(kPeriod).count();
    while (stop_.load() == 0) {
        // Counted from the previous deadline, not from the present time, so delays do not add up.
        // For example, 985,000,000 ns plus 30,000,000 gives 1,015,000,000, which is carried into
        // the next second with 15,000,000 ns left.
        next.tv_nsec += kPeriodNs;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        if (!SleepUntil(next))
            break;
        step_();
    }
}

namespace {

class PacedOutput : public platform::AudioOutput {
public:
    explicit PacedOutput(platform::AudioRenderCallback* callback) : callback_(callback) {}
    ~PacedOutput() override { Stop(); }

    bool SetDevice(int device) override { return device == PacedAudioBackend::kDevice; }
    bool Start() override {
        // A second Start keeps the running clock. After Stop a new one is made, since a clock's
        // stop word never goes back to 0.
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
        // The size is in bytes: 480 samples of 2 bytes make 960.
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
        // The input delivers floats, as InputFormat reports, so 480 frames of 4 bytes make 1920
        // bytes.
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
    // Capture begins with construction: the clock thread may call back before the caller holds the
    // returned pointer.
    return std::make_unique<PacedInput>(callback);
}
