#include "media/SourceDevice.h"

#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "media/WaveFolder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace {
constexpr int64_t kRate = 16000;
// Below this a frame would not move the input on (and a device that slow
// is no microphone).
constexpr double kLowestInputRate = 8000;
constexpr uint32_t kTimestampStep = 240;
}  // namespace

SourceDevice::SourceDevice() : created(os_clock()) {
    InitializeCriticalSection(&cs);
    fir.Init(SampleRate16k8k);
    device = platform::Audio().DefaultInputDevice();
    if (device == 0)
        failures.Failed("SourceDevice", "no input device present: " + platform::Audio().LastError());
}

SourceDevice::~SourceDevice() {
    Close();
    DeleteCriticalSection(&cs);
}

void SourceDevice::PrintFormat() {
    std::printf("Microphone source:\n\t");
    std::printf("SampleRate=%f,", format.sampleRate);
    std::printf("BytesPerPacket=%lu,", static_cast<unsigned long>(format.bytesPerPacket));
    std::printf("FramesPerPacket=%lu,", static_cast<unsigned long>(format.framesPerPacket));
    std::printf("BytesPerFrame=%lu,", static_cast<unsigned long>(format.bytesPerFrame));
    std::printf("BitsPerChannel=%lu,", static_cast<unsigned long>(format.bitsPerChannel));
    std::printf("ChannelsPerFrame=%lu\n", static_cast<unsigned long>(format.channelsPerFrame));
}

void SourceDevice::Attach(OSIO* other) {
    MediaDevice::Attach(other);
    Open();
}

void SourceDevice::SetMuteState(bool muted) { mute.store(muted); }

void SourceDevice::Open() {
    CriticalSectionLock lock(cs);
    if (open.load()) {
        os_print("SourceDevice::Open - Already Open");
        return;
    }
    // A default that was missing may have come since.
    if (device == 0)
        device = platform::Audio().DefaultInputDevice();
    if (device == 0) {
        failures.Failed("Open", "no input device present: " + platform::Audio().LastError());
        return;
    }
    platform::AudioFormat read;
    if (!platform::Audio().InputFormat(device, &read)) {
        failures.Failed("Open", platform::Audio().LastError());
        return;
    }
    format = read;
    PrintFormat();
    if (!format.isFloat || format.channelsPerFrame == 0 || format.sampleRate < kLowestInputRate) {
        failures.Failed("Open", "the input device's format cannot be captured");
        return;
    }
    open.store(true);
    mute.store(false);
    count = 0;
    carry = 0;
    timestamp = os_clock() * 8;
    input = platform::Audio().StartInput(device, this);
    if (!input) {
        open.store(false);
        failures.Failed("Open", platform::Audio().LastError());
        return;
    }
    failures.Succeeded("Open");
}

void SourceDevice::Close() {
    CriticalSectionLock lock(cs);
    if (!open.load())
        return;
    open.store(false);
    if (input) {
        if (input->Stop())
            failures.Succeeded("Close");
        else
            failures.Failed("Close", input->LastError());
        input.reset();
    }
    std::lock_guard<std::mutex> wav(wavLock);
    playingWav.reset();
    pendingWav.reset();
    wavActive = false;
    stopWav = false;
}

void SourceDevice::SetInput(int chosen) {
    CriticalSectionLock lock(cs);
    const bool wasOpen = open.load();
    if (wasOpen)
        Close();
    device = chosen != 0 ? chosen : platform::Audio().DefaultInputDevice();
    os_print("SourceDevice::SetInput to %d", device);
    if (wasOpen)
        Open();
}

void SourceDevice::StartWav(const char* name) {
    std::string path;
    if (!WaveFolder::Resolve(name, &path)) {
        os_print("SourceDevice::StartWav - refusing the file name \"%s\"", name != nullptr ? name : "");
        return;
    }
    {
        std::lock_guard<std::mutex> wav(wavLock);
        if (wavActive)
            return;
    }
    auto file = std::make_unique<WaveFile>();
    if (file->Open(path.c_str()) != 0)
        return;
    std::lock_guard<std::mutex> wav(wavLock);
    if (wavActive)
        return;
    wavActive = true;
    pendingWav = std::move(file);
}

void SourceDevice::StopWav() {
    std::lock_guard<std::mutex> wav(wavLock);
    if (!wavActive)
        return;
    wavActive = false;
    stopWav = true;
    // A file stopped before the input thread took it never plays.
    pendingWav.reset();
}

WaveFile* SourceDevice::PlayingWav() {
    std::lock_guard<std::mutex> wav(wavLock);
    if (stopWav) {
        stopWav = false;
        playingWav.reset();
    }
    if (pendingWav && !playingWav)
        playingWav = std::move(pendingWav);
    return playingWav.get();
}

inline int16_t SourceDevice::ToSample(float x) {
    // Without branches: NaN is silence, the rest is clipped, then truncated.
    const double v = std::isnan(x) ? 0.0 : static_cast<double>(x) * 32768.0 + 0.5;
    return static_cast<int16_t>(static_cast<int32_t>(std::min(std::max(v, -32768.0), 32767.0)));
}

int SourceDevice::ToSamples(const float* in, int n, int16_t* out) {
    int i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
    // ToSample two at a time, in the same double arithmetic: NaN fails the
    // ordered compare and becomes 0 before the clip.
    const __m128d scale = _mm_set1_pd(32768.0), half = _mm_set1_pd(0.5);
    const __m128d low = _mm_set1_pd(-32768.0), high = _mm_set1_pd(32767.0);
    for (; i + 4 <= n; i += 4) {
        const __m128 four = _mm_loadu_ps(in + i);
        __m128d a = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(four), scale), half);
        __m128d b = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(four, four)), scale), half);
        a = _mm_min_pd(_mm_max_pd(_mm_and_pd(a, _mm_cmpord_pd(a, a)), low), high);
        b = _mm_min_pd(_mm_max_pd(_mm_and_pd(b, _mm_cmpord_pd(b, b)), low), high);
        const __m128i whole = _mm_unpacklo_epi64(_mm_cvttpd_epi32(a), _mm_cvttpd_epi32(b));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(whole, whole));
    }
#endif
    (void)in;
    (void)out;
    return i;
}

void SourceDevice::Input(const platform::AudioBuffer* buffers, uint32_t n) {
    const int64_t channels = format.channelsPerFrame;
    const auto rate = static_cast<int64_t>(format.sampleRate);
    if (n == 0 || buffers[0].data == nullptr || channels == 0 || rate < kLowestInputRate)
        return;
    const auto* in = static_cast<const float*>(buffers[0].data);
    const int64_t frames = buffers[0].bytes / channels / 4;
    // Output sample k of the frame takes input frame k * rate / kRate (from
    // the frame's start), kept as a quotient and a remainder that grow with
    // k: one division per callback, not one per sample. The frame's fill and
    // the carry are worked on in locals, not in the members the stores to
    // the frame might alias.
    const int64_t step = rate / kRate;
    const int64_t stepRemainder = rate % kRate;
    int k = count;
    int64_t held = carry;
    int64_t quotient = k * rate / kRate;
    int64_t remainder = k * rate % kRate;
    int64_t base = 0;
    for (;;) {
        const int64_t index = quotient - held + base;
        if (index >= frames) {
            // The next callback goes on where this one's input ended.
            carry = frames - base + held;
            count = k;
            return;
        }
        if (rate == kRate && index >= 0) {
            // A device at 16 kHz: a run of consecutive input frames, up to
            // the end of the frame or of the input.
            const int run = static_cast<int>(std::min<int64_t>(kFrameSamples - k, frames - index));
            const float* from = in + index * channels;
            int i = channels == 1 ? ToSamples(from, run, frame + k) : 0;
            for (; i < run; ++i)
                frame[k + i] = ToSample(from[i * channels]);
            k += run;
            quotient += run;
        } else {
            frame[k++] = index >= 0 ? ToSample(in[index * channels]) : 0;
            quotient += step;
            remainder += stepRemainder;
            if (remainder >= kRate) {
                remainder -= kRate;
                ++quotient;
            }
        }
        if (k == kFrameSamples) {
            Deliver();
            base = base - held + kFrameSamples * rate / kRate;
            k = 0;
            held = 0;
            quotient = 0;
            remainder = 0;
        }
    }
}

void SourceDevice::Deliver() {
    if (HasRemoteAudio())
        return;
    int16_t samples[kFrameSamples];
    if (mute.load())
        std::memset(samples, 0, sizeof samples);
    else
        std::memcpy(samples, frame, sizeof samples);
    bytesDelivered.fetch_add(sizeof samples);
    if (WaveFile* wav = PlayingWav()) {
        int got = wav->Read(samples, kFrameSamples);
        if (got < 0)
            got = 0;
        std::memset(samples + got, 0, sizeof(int16_t) * static_cast<size_t>(kFrameSamples - got));
    }
    // A frame is dropped, not the program stopped, when the pools run dry.
    OSBuf* buf = OSBuf::TryAlloc(static_cast<int>(sizeof samples + sizeof timestamp));
    if (buf == nullptr)
        return;
    buf->PushData(reinterpret_cast<const unsigned char*>(samples), static_cast<unsigned short>(sizeof samples));
    buf->PushData(reinterpret_cast<const unsigned char*>(&timestamp), static_cast<unsigned short>(sizeof timestamp));
    timestamp += kTimestampStep;
    HandToPeer(buf);
}
