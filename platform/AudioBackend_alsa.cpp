// The ALSA backend: every stream is a PCM of its own, opened when it starts
// and closed when it stops, in non-blocking mode so that Stop never waits on
// a stalled device for long. "default" is what the system routes it to (the
// desktop's sound server, or a card); device names come from the name hints.
//
// A device that takes audio faster than it plays it (the null and file
// plugins, some virtual devices) is paced by the monotonic clock: a stream
// never runs more than its buffer ahead of real time. A device that makes
// the stream wait paces it itself, and the clock then only follows it.

#include "platform/AudioBackend.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

namespace {

constexpr unsigned kRate = 16000;
constexpr unsigned kPeriodUs = 30000;   // one frame of the media engine
constexpr unsigned kBufferUs = 120000;  // four of them
constexpr int kWaitMs = 100;            // how long a stream waits before it looks at its stop flag

// The first message ALSA printed on this thread since the last Clear:
// the detail behind an error code ("cannot find card '0'").
thread_local std::string alsaMessage;

__attribute__((format(printf, 5, 6))) void OnAlsaMessage(const char*, int, const char*, int, const char* fmt, ...) {
    if (!alsaMessage.empty() || fmt == nullptr)
        return;
    char text[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    alsaMessage = text;
}

void InstallMessageHandler() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(OnAlsaMessage); });
}

std::string ErrorText(const char* call, const std::string& name, int err) {
    std::string text = std::string(call) + " \"" + name + "\": " + snd_strerror(err);
    if (!alsaMessage.empty())
        text += " (" + alsaMessage + ")";
    alsaMessage.clear();
    return text;
}

std::string Hint(void* hint, const char* id) {
    char* value = snd_device_name_get_hint(hint, id);
    if (value == nullptr)
        return {};
    std::string text = value;
    free(value);
    return text;
}

// Keeps a stream from running ahead of real time by more than its buffer.
class Pacer {
public:
    Pacer(unsigned rate, unsigned slackFrames) : rate_(rate), slack_(slackFrames) { Anchor(); }
    // The device made the stream wait: it keeps time itself.
    void Anchor() {
        start_ = std::chrono::steady_clock::now();
        frames_ = 0;
    }
    // The frames handed over; the time before which the next must not go.
    std::chrono::steady_clock::time_point Next(unsigned frames) {
        frames_ += frames;
        if (frames_ <= slack_)
            return start_;
        auto us = (frames_ - slack_) * 1000000 / rate_;
        return start_ + std::chrono::microseconds(us);
    }

private:
    unsigned rate_;
    uint64_t slack_;
    uint64_t frames_ = 0;
    std::chrono::steady_clock::time_point start_;
};

class AlsaBackend;

// What the output and the input stream share: the PCM, the thread and its
// stop flag, and the text of the last failure.
class AlsaStream;

// The streams whose thread runs, for the process's end: StopAudioStreams
// ends each, and no stream starts after it. Never destroyed, so a stream
// stopped by a static object's destructor still finds it.
struct LiveStreams {
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<AlsaStream*> streams;
    AlsaStream* ending = nullptr;  // the stream StopAudioStreams ends now
    bool closed = false;

    static LiveStreams& Get() {
        static auto* live = new LiveStreams();
        return *live;
    }
};

class AlsaStream {
public:
    explicit AlsaStream(AlsaBackend* backend) : backend_(backend) {}
    ~AlsaStream() { Join(); }

    std::string Error() {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

protected:
    void SetError(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = text;
    }
    // Opens the PCM and sets it up; closed again when that fails.
    bool Negotiate(const std::string& name, snd_pcm_stream_t direction);
    // Negotiate, then runs Run on a thread of its own.
    bool Launch(const std::string& name, snd_pcm_stream_t direction);
    // True while the thread runs (it ends early when the device is lost).
    bool Live() const { return live_.load(); }
    // The thread's work; returns when stopping or when the device is lost.
    virtual void Run() = 0;
    // Stops the thread and closes the PCM; false when the thread had ended on
    // an error or the PCM did not close cleanly.
    bool Join();

public:
    // Join without leaving the list of running streams: for StopAudioStreams,
    // which took the stream off it.
    bool Finish();

protected:
    // Waits on the stream's stop flag until the time; false once stopping.
    bool SleepUntil(std::chrono::steady_clock::time_point until);
    bool Stopping() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }
    // Sets the open PCM up; false, with the error set, when it cannot be.
    virtual bool Configure(const std::string& name) = 0;
    // Recovers from an underrun, an overrun or a suspend (the stream goes
    // on with what comes next); false when the stream is lost.
    bool Recover(int err, const char* call);

    AlsaBackend* backend_;
    snd_pcm_t* pcm_ = nullptr;
    std::string name_;
    unsigned periodFrames_ = 0;
    unsigned bufferFrames_ = 0;
    unsigned rate_ = 0;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::atomic<bool> live_{false};
    bool lost_ = false;  // the thread's until it ends, then the owner's
    std::string error_;
    std::thread thread_;
};

class AlsaOutput : public AudioOutput, public AlsaStream {
public:
    AlsaOutput(AlsaBackend* backend, AudioRenderCallback* callback)
        : AlsaStream(backend), callback_(callback), device_("default") {}
    ~AlsaOutput() override { Stop(); }

    bool SetDevice(int device) override;
    bool Start() override;
    bool Stop() override;
    bool Running() override { return pcm_ != nullptr && Live(); }
    double SampleRate() override { return kRate; }
    std::string LastError() override { return Error(); }

private:
    bool Configure(const std::string& name) override;
    void Run() override;
    // Writes the period; false once the stream is lost or stopping.
    bool Write(const int16_t* samples, unsigned frames, Pacer& pacer);

    AudioRenderCallback* callback_;
    std::string device_;
};

class AlsaInput : public AudioInput, public AlsaStream {
public:
    AlsaInput(AlsaBackend* backend, AudioInputCallback* callback) : AlsaStream(backend), callback_(callback) {}
    ~AlsaInput() override { Stop(); }

    bool Begin(const std::string& name) {
        return Launch(name, SND_PCM_STREAM_CAPTURE);
    }
    bool Stop() override;
    std::string LastError() override { return Error(); }
    bool Configure(const std::string& name) override;
    // The format the device would capture in, without starting it.
    bool Probe(const std::string& name) { return Negotiate(name, SND_PCM_STREAM_CAPTURE); }
    const AudioFormat& Format() const { return format_; }

private:
    void Run() override;

    AudioInputCallback* callback_;
    AudioFormat format_;
    snd_pcm_format_t sampleFormat_ = SND_PCM_FORMAT_FLOAT;
};

class AlsaBackend : public AudioBackend {
public:
    explicit AlsaBackend(const std::string& configuration);
    ~AlsaBackend() override;

    std::vector<AudioDeviceInfo> Devices() override;
    int DefaultOutputDevice() override { return DefaultDevice(SND_PCM_STREAM_PLAYBACK); }
    int DefaultInputDevice() override { return DefaultDevice(SND_PCM_STREAM_CAPTURE); }
    std::unique_ptr<AudioOutput> CreateOutput(AudioRenderCallback* callback) override {
        return std::make_unique<AlsaOutput>(this, callback);
    }
    bool InputFormat(int device, AudioFormat* format) override;
    std::unique_ptr<AudioInput> StartInput(int device, AudioInputCallback* callback) override;
    std::string LastError() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

    // Opens the named PCM in non-blocking mode; 0 or the negative error.
    int Open(snd_pcm_t** pcm, const std::string& name, snd_pcm_stream_t direction);
    // The name of a device id; "" for an unknown id.
    std::string Name(int device);

private:
    int IdOf(const std::string& name);
    int DefaultDevice(snd_pcm_stream_t direction);
    void SetError(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = text;
    }
    void ConfiguredDevices(std::vector<AudioDeviceInfo>& out);
    void HintedDevices(std::vector<AudioDeviceInfo>& out);

    std::mutex mutex_;
    std::mutex openMutex_;  // ALSA's configuration is evaluated by one open at a time
    snd_config_t* config_ = nullptr;
    bool configFailed_ = false;
    std::vector<std::string> names_;  // id - 1
    std::string error_;
};

// ---- AlsaStream ----

bool AlsaStream::Negotiate(const std::string& name, snd_pcm_stream_t direction) {
    alsaMessage.clear();
    int err = backend_->Open(&pcm_, name, direction);
    if (err < 0) {
        SetError(ErrorText("snd_pcm_open", name, err));
        pcm_ = nullptr;
        return false;
    }
    name_ = name;
    if (!Configure(name)) {
        // The set-up's failure is the one told; closing after it is cleanup.
        (void)snd_pcm_close(pcm_);
        pcm_ = nullptr;
        return false;
    }
    return true;
}

bool AlsaStream::Launch(const std::string& name, snd_pcm_stream_t direction) {
    if (!Negotiate(name, direction))
        return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }
    LiveStreams& list = LiveStreams::Get();
    std::lock_guard<std::mutex> listed(list.mutex);
    if (list.closed) {
        SetError("the process is ending: no stream starts");
        (void)snd_pcm_close(pcm_);
        pcm_ = nullptr;
        return false;
    }
    live_.store(true);
    thread_ = std::thread([this] {
        Run();
        live_.store(false);
    });
    list.streams.push_back(this);
    return true;
}

bool AlsaStream::Join() {
    {
        // Off the list first; when the process's end is stopping this very
        // stream, it is done with it before the owner goes on.
        LiveStreams& list = LiveStreams::Get();
        std::unique_lock<std::mutex> listed(list.mutex);
        list.streams.erase(std::remove(list.streams.begin(), list.streams.end(), this), list.streams.end());
        list.finished.wait(listed, [&] { return list.ending != this; });
    }
    return Finish();
}

bool AlsaStream::Finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    bool clean = !lost_;
    lost_ = false;
    if (pcm_ != nullptr) {
        alsaMessage.clear();
        int err = snd_pcm_drop(pcm_);
        if (err < 0 && clean) {
            SetError(ErrorText("snd_pcm_drop", name_, err));
            clean = false;
        }
        err = snd_pcm_close(pcm_);
        if (err < 0 && clean) {
            SetError(ErrorText("snd_pcm_close", name_, err));
            clean = false;
        }
        pcm_ = nullptr;
    }
    return clean;
}

bool AlsaStream::SleepUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_until(lock, until, [this] { return stopping_; });
    return !stopping_;
}

bool AlsaStream::Recover(int err, const char* call) {
    int again = snd_pcm_recover(pcm_, err, 1);
    if (again < 0) {
        SetError(ErrorText(call, name_, err));
        lost_ = true;
        return false;
    }
    return true;
}

// ---- AlsaOutput ----

bool AlsaOutput::SetDevice(int device) {
    std::string name = backend_->Name(device);
    if (name.empty()) {
        SetError("no output device with id " + std::to_string(device));
        return false;
    }
    device_ = name;
    if (!Running())
        return true;
    Stop();
    return Start();
}

bool AlsaOutput::Start() {
    if (Running())
        return true;
    Join();
    return Launch(device_, SND_PCM_STREAM_PLAYBACK);
}

bool AlsaOutput::Stop() { return Join(); }

bool AlsaOutput::Configure(const std::string& name) {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t period = 0, buffer = 0;
    unsigned periodUs = kPeriodUs, bufferUs = kBufferUs;
    int err;
    const char* call = "snd_pcm_hw_params";
    if ((err = snd_pcm_hw_params_any(pcm_, hw)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(pcm_, hw, 1)) < 0 ||
        (err = snd_pcm_hw_params_set_rate_resample(pcm_, hw, 1)) < 0 ||
        (err = snd_pcm_hw_params_set_rate(pcm_, hw, kRate, 0)) < 0 ||
        (err = snd_pcm_hw_params_set_period_time_near(pcm_, hw, &periodUs, nullptr)) < 0 ||
        (err = snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &bufferUs, nullptr)) < 0 ||
        (err = snd_pcm_hw_params(pcm_, hw)) < 0 || (err = snd_pcm_hw_params_get_period_size(hw, &period, nullptr)) < 0 ||
        (err = snd_pcm_hw_params_get_buffer_size(hw, &buffer)) < 0) {
        SetError(ErrorText(call, name, err));
        return false;
    }
    periodFrames_ = static_cast<unsigned>(period);
    bufferFrames_ = static_cast<unsigned>(buffer);
    rate_ = kRate;

    // Playing begins once two periods are queued, so the first one is not
    // already late when the device asks for the second.
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    if ((err = snd_pcm_sw_params_current(pcm_, sw)) < 0 ||
        (err = snd_pcm_sw_params_set_start_threshold(pcm_, sw, 2 * period)) < 0 ||
        (err = snd_pcm_sw_params_set_avail_min(pcm_, sw, period)) < 0 || (err = snd_pcm_sw_params(pcm_, sw)) < 0) {
        SetError(ErrorText("snd_pcm_sw_params", name, err));
        return false;
    }
    return true;
}

void AlsaOutput::Run() {
    std::vector<int16_t> samples(periodFrames_);
    Pacer pacer(rate_, bufferFrames_);
    for (;;) {
        AudioBuffer buffer{samples.data(), static_cast<uint32_t>(2 * samples.size())};
        callback_->Render(periodFrames_, &buffer, 1);
        if (!Write(samples.data(), periodFrames_, pacer))
            return;
        if (!SleepUntil(pacer.Next(periodFrames_)))
            return;
    }
}

bool AlsaOutput::Write(const int16_t* samples, unsigned frames, Pacer& pacer) {
    unsigned done = 0;
    while (done < frames) {
        if (Stopping())
            return false;
        snd_pcm_sframes_t n = snd_pcm_writei(pcm_, samples + done, frames - done);
        if (n == -EAGAIN) {
            pacer.Anchor();
            int waited = snd_pcm_wait(pcm_, kWaitMs);
            if (waited < 0 && !Recover(waited, "snd_pcm_wait"))
                return false;
            continue;
        }
        if (n < 0) {
            if (!Recover(static_cast<int>(n), "snd_pcm_writei"))
                return false;
            continue;
        }
        done += static_cast<unsigned>(n);
    }
    return true;
}

// ---- AlsaInput ----

bool AlsaInput::Stop() { return Join(); }

bool AlsaInput::Configure(const std::string& name) {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned rate = kRate, channels = 1, periodUs = kPeriodUs, bufferUs = kBufferUs;
    snd_pcm_uframes_t period = 0, buffer = 0;
    int err;
    if ((err = snd_pcm_hw_params_any(pcm_, hw)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        SetError(ErrorText("snd_pcm_hw_params", name, err));
        return false;
    }
    // Floats where the device offers them, else 16-bit integers made into floats here.
    sampleFormat_ = snd_pcm_hw_params_test_format(pcm_, hw, SND_PCM_FORMAT_FLOAT) == 0 ? SND_PCM_FORMAT_FLOAT
                                                                                        : SND_PCM_FORMAT_S16;
    if ((err = snd_pcm_hw_params_set_format(pcm_, hw, sampleFormat_)) < 0 ||
        (err = snd_pcm_hw_params_set_channels_near(pcm_, hw, &channels)) < 0 ||
        (err = snd_pcm_hw_params_set_rate_near(pcm_, hw, &rate, nullptr)) < 0 ||
        (err = snd_pcm_hw_params_set_period_time_near(pcm_, hw, &periodUs, nullptr)) < 0 ||
        (err = snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &bufferUs, nullptr)) < 0 ||
        (err = snd_pcm_hw_params(pcm_, hw)) < 0 || (err = snd_pcm_hw_params_get_period_size(hw, &period, nullptr)) < 0 ||
        (err = snd_pcm_hw_params_get_buffer_size(hw, &buffer)) < 0) {
        SetError(ErrorText("snd_pcm_hw_params", name, err));
        return false;
    }
    if (channels == 0 || rate == 0 || period == 0) {
        SetError("snd_pcm_hw_params \"" + name + "\": no usable capture format");
        return false;
    }
    periodFrames_ = static_cast<unsigned>(period);
    bufferFrames_ = static_cast<unsigned>(buffer);
    rate_ = rate;
    format_.sampleRate = rate;
    format_.isFloat = true;
    format_.channelsPerFrame = channels;
    format_.bitsPerChannel = 32;
    format_.bytesPerFrame = 4 * channels;
    format_.framesPerPacket = 1;
    format_.bytesPerPacket = 4 * channels;
    return true;
}

void AlsaInput::Run() {
    const unsigned channels = format_.channelsPerFrame;
    std::vector<float> floats(static_cast<size_t>(periodFrames_) * channels);
    std::vector<int16_t> integers(sampleFormat_ == SND_PCM_FORMAT_S16 ? floats.size() : 0);
    Pacer pacer(rate_, bufferFrames_);
    while (!Stopping()) {
        void* into = integers.empty() ? static_cast<void*>(floats.data()) : static_cast<void*>(integers.data());
        snd_pcm_sframes_t n = snd_pcm_readi(pcm_, into, periodFrames_);
        if (n == -EAGAIN || n == 0) {
            pacer.Anchor();
            int waited = snd_pcm_wait(pcm_, kWaitMs);
            if (waited < 0 && !Recover(waited, "snd_pcm_wait"))
                return;
            continue;
        }
        if (n < 0) {
            if (!Recover(static_cast<int>(n), "snd_pcm_readi"))
                return;
            continue;
        }
        size_t values = static_cast<size_t>(n) * channels;
        for (size_t i = 0; i < integers.size() && i < values; ++i)
            floats[i] = integers[i] / 32768.0f;
        AudioBuffer buffer{floats.data(), static_cast<uint32_t>(values * sizeof(float))};
        callback_->Input(&buffer, 1);
        if (!SleepUntil(pacer.Next(static_cast<unsigned>(n))))
            return;
    }
}

// ---- AlsaBackend ----

AlsaBackend::AlsaBackend(const std::string& configuration) {
    InstallMessageHandler();
    names_.push_back("default");
    if (configuration.empty())
        return;
    snd_input_t* input = nullptr;
    int err = snd_config_top(&config_);
    if (err >= 0)
        err = snd_input_buffer_open(&input, configuration.data(), static_cast<ssize_t>(configuration.size()));
    if (err >= 0)
        err = snd_config_load(config_, input);
    if (input != nullptr)
        snd_input_close(input);
    if (err < 0) {
        // Nothing opens through a configuration that did not load.
        configFailed_ = true;
        SetError(ErrorText("snd_config_load", "configuration", err));
    }
}

AlsaBackend::~AlsaBackend() {
    if (config_ != nullptr)
        snd_config_delete(config_);
}

int AlsaBackend::Open(snd_pcm_t** pcm, const std::string& name, snd_pcm_stream_t direction) {
    std::lock_guard<std::mutex> lock(openMutex_);
    if (configFailed_)
        return -EINVAL;
    if (config_ != nullptr)
        return snd_pcm_open_lconf(pcm, name.c_str(), direction, SND_PCM_NONBLOCK, config_);
    return snd_pcm_open(pcm, name.c_str(), direction, SND_PCM_NONBLOCK);
}

std::string AlsaBackend::Name(int device) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (device <= 0 || static_cast<size_t>(device) > names_.size())
        return {};
    return names_[static_cast<size_t>(device) - 1];
}

int AlsaBackend::IdOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name)
            return static_cast<int>(i) + 1;
    }
    names_.push_back(name);
    return static_cast<int>(names_.size());
}

int AlsaBackend::DefaultDevice(snd_pcm_stream_t direction) {
    alsaMessage.clear();
    snd_pcm_t* pcm = nullptr;
    int err = Open(&pcm, "default", direction);
    if (err < 0) {
        SetError(ErrorText("snd_pcm_open", "default", err));
        return 0;
    }
    err = snd_pcm_close(pcm);
    if (err < 0)
        SetError(ErrorText("snd_pcm_close", "default", err));  // it opened: it is there
    return IdOf("default");
}

std::vector<AudioDeviceInfo> AlsaBackend::Devices() {
    std::vector<AudioDeviceInfo> out;
    if (config_ != nullptr)
        ConfiguredDevices(out);
    else
        HintedDevices(out);
    return out;
}

void AlsaBackend::ConfiguredDevices(std::vector<AudioDeviceInfo>& out) {
    snd_config_t* pcms = nullptr;
    if (snd_config_search(config_, "pcm", &pcms) < 0)
        return;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, pcms) {
        const char* id = nullptr;
        if (snd_config_get_id(snd_config_iterator_entry(i), &id) < 0 || id == nullptr)
            continue;
        AudioDeviceInfo info;
        info.name = id;
        info.id = IdOf(info.name);
        info.output = info.input = true;
        out.push_back(info);
    }
}

void AlsaBackend::HintedDevices(std::vector<AudioDeviceInfo>& out) {
    void** hints = nullptr;
    alsaMessage.clear();
    int err = snd_device_name_hint(-1, "pcm", &hints);
    if (err < 0) {
        SetError(ErrorText("snd_device_name_hint", "pcm", err));
        return;
    }
    for (void** hint = hints; *hint != nullptr; ++hint) {
        AudioDeviceInfo info;
        info.name = Hint(*hint, "NAME");
        if (info.name.empty())
            continue;
        info.description = Hint(*hint, "DESC");
        std::string io = Hint(*hint, "IOID");  // none: both ways
        info.output = io.empty() || io == "Output";
        info.input = io.empty() || io == "Input";
        info.id = IdOf(info.name);
        out.push_back(info);
    }
    snd_device_name_free_hint(hints);
}

bool AlsaBackend::InputFormat(int device, AudioFormat* format) {
    std::string name = Name(device);
    if (name.empty()) {
        SetError("no input device with id " + std::to_string(device));
        return false;
    }
    AlsaInput probe(this, nullptr);
    if (!probe.Probe(name)) {
        SetError(probe.LastError());
        return false;
    }
    *format = probe.Format();
    return true;
}

std::unique_ptr<AudioInput> AlsaBackend::StartInput(int device, AudioInputCallback* callback) {
    std::string name = Name(device);
    if (name.empty()) {
        SetError("no input device with id " + std::to_string(device));
        return nullptr;
    }
    auto input = std::make_unique<AlsaInput>(this, callback);
    if (!input->Begin(name)) {
        SetError(input->LastError());
        return nullptr;
    }
    return input;
}

}  // namespace

void StopAudioStreams() {
    LiveStreams& list = LiveStreams::Get();
    std::unique_lock<std::mutex> listed(list.mutex);
    list.closed = true;
    while (!list.streams.empty()) {
        AlsaStream* stream = list.streams.back();
        list.streams.pop_back();
        list.ending = stream;
        // Ended outside the lock: its callback may start or stop other streams.
        listed.unlock();
        stream->Finish();
        listed.lock();
        list.ending = nullptr;
        list.finished.notify_all();
    }
}

std::unique_ptr<AudioBackend> NewAlsaAudioBackend(const std::string& configuration) {
    return std::make_unique<AlsaBackend>(configuration);
}

}  // namespace platform
