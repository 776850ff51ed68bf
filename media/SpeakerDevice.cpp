/*
 * Buffers incoming 16-bit mono audio in a byte stream and feeds it to a sound output that asks for
 * it by callback. DataIndication appends under cs after MakeRoom has discarded what no longer
 * fits; Render takes the same lock and copies through Fill, which also writes the recording. Open
 * and Close count users: the first starts the output, the last stops it and empties the stream.
 * Where both locks are needed, control is taken before cs, and the output is started and stopped
 * with cs free.
 */
#include "media/SpeakerDevice.h"

#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "media/WaveFolder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {
constexpr uint32_t kRate = 16000;
constexpr uint32_t kPrimingCallbacks = 3;
}  // namespace

SpeakerDevice::SpeakerDevice(int device) : created(os_clock()) {
    InitializeCriticalSection(&cs);
    fir.Init(SampleRate16k8k);
    output = platform::Audio().CreateOutput(this);
    if (device > 0) {
        if (!output->SetDevice(device))
            failures.Failed("SetOutput", output->LastError());
    } else if (device == 0) {
        int chosen = platform::Audio().DefaultOutputDevice();
        if (chosen == 0)
            failures.Failed("SpeakerDevice", "no output device present: " + platform::Audio().LastError());
        else if (!output->SetDevice(chosen))
            failures.Failed("SetOutput", output->LastError());
    }
    PrintFormat();
    // Scales 512 frames by 8000 over the output's rate: 16000 Hz logs 256, 48000 Hz logs 85
    // because the cast cuts the fraction.
    os_print("SpeakerDevice expNumFrames = %d", static_cast<int>(8000.0 / output->SampleRate() * 512));
}

SpeakerDevice::~SpeakerDevice() {
    Close();
    // The output is destroyed while cs is free and still exists, because its callback enters cs.
    output.reset();
    {
        CriticalSectionLock lock(cs);
        CloseRecording();
        playout.Flush();
    }
    DeleteCriticalSection(&cs);
}

// Only the rate is asked of the output. The rest is the fixed layout, 2 bytes per mono frame, on
// which Render and Fill base their divisions by 2.
void SpeakerDevice::PrintFormat() {
    std::printf("Rendering source:\n\t");
    std::printf("SampleRate=%f,", output->SampleRate());
    std::printf("BytesPerPacket=%lu,", 2ul);
    std::printf("FramesPerPacket=%lu,", 1ul);
    std::printf("BytesPerFrame=%lu,", 2ul);
    std::printf("BitsPerChannel=%lu,", 16ul);
    std::printf("ChannelsPerFrame=%lu\n", 1ul);
}

int SpeakerDevice::DataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    if (HandToRemote(buf))
        return 0;
    CriticalSectionLock lock(cs);
    // Making room and adding share one hold of cs, so the callback cannot run between them.
    MakeRoom(buf->length);
    playout.Add(buf);
    return 0;
}

// The caller holds cs. The limit stays at 16000 bytes until a callback asks for more than 2000
// frames, since 4 * 2 * 2000 is 16000.
void SpeakerDevice::MakeRoom(uint32_t bytes) {
    // Priming waits for three callbacks' worth, so the limit never keeps
    // the stream below that.
    const uint32_t limit = std::max(kPlayoutBytes, (kPrimingCallbacks + 1) * 2 * lastRequest);
    const uint32_t queued = static_cast<uint32_t>(playout.Length());
    if (queued + bytes <= limit) {
        dropping = false;
        return;
    }
    // With 15800 bytes queued, 640 arriving and a limit of 16000, 440 bytes go. An odd excess of
    // 441 becomes 442, as losing half a sample would misalign all that follow.
    uint32_t excess = queued + bytes - limit;
    excess += excess & 1;  // whole samples
    // One message per overflow: the flag stays set until a frame fits without discarding.
    if (!dropping) {
        os_print("SpeakerDevice::DataIndication - playout full, dropping the oldest audio");
        dropping = true;
    }
    playout.Discard(excess);
}

void SpeakerDevice::Attach(OSIO* other) {
    // Attaching again while attached must not raise the open count a second time, because Detach
    // closes just once.
    const bool wasAttached = peer != &OSNullIO;
    MediaDevice::Attach(other);
    if (!wasAttached && peer != &OSNullIO)
        Open();
}

void SpeakerDevice::Detach() {
    const bool wasAttached = peer != &OSNullIO;
    MediaDevice::Detach();
    if (wasAttached)
        Close();
}

void SpeakerDevice::SetVolume(int level) {
    CriticalSectionLock lock(cs);
    volume = static_cast<uint32_t>(level);
}

void SpeakerDevice::Open() {
    std::lock_guard<std::mutex> serial(control);
    bool first;
    {
        CriticalSectionLock lock(cs);
        os_print("SpeakerDevice::Open() count=%d", openCount);
        // The count stays raised even if Start fails below, so the caller still has to call Close.
        first = openCount++ == 0;
        if (first) {
            starved = true;
            fir.Reset();
        }
    }
    if (!first)
        return;
    if (output->Start())
        failures.Succeeded("Open");
    else
        failures.Failed("Open", output->LastError());
}

void SpeakerDevice::Close() {
    std::lock_guard<std::mutex> serial(control);
    bool last = false;
    {
        CriticalSectionLock lock(cs);
        os_print("SpeakerDevice::Close() count=%d", openCount);
        // A Close without an Open changes nothing. One that lowers the count ends the recording,
        // even if other users keep the output running.
        if (openCount > 0) {
            CloseRecording();
            stopRecording = false;
            last = --openCount == 0;
        }
    }
    if (!last)
        return;
    // The render callback takes the device's lock: the output stops outside it.
    if (output->Stop())
        failures.Succeeded("Close");
    else
        failures.Failed("Close", output->LastError());
    // Flushed after the output was told to stop, so leftover audio is not heard at the next Open.
    CriticalSectionLock lock(cs);
    playout.Flush();
    dropping = false;
}

void SpeakerDevice::SetOutput(int device) {
    std::lock_guard<std::mutex> serial(control);
    int chosen = device != 0 ? device : platform::Audio().DefaultOutputDevice();
    os_print("SpeakerDevice SettingOutput to %d", chosen);
    if (chosen == 0) {
        failures.Failed("SetOutput", "no output device present: " + platform::Audio().LastError());
        return;
    }
    if (output->SetDevice(chosen))
        failures.Succeeded("SetOutput");
    else
        failures.Failed("SetOutput", output->LastError());
}

void SpeakerDevice::StartRecord(const char* name) {
    std::string path;
    if (!WaveFolder::Resolve(name, &path)) {
        os_print("SpeakerDevice::StartRecord - refusing the file name \"%s\"", name != nullptr ? name : "");
        return;
    }
    {
        CriticalSectionLock lock(cs);
        if (recording)
            return;
    }
    // The file is created with cs free, so that disk access does not hold up the render callback.
    auto file = std::make_unique<WaveFile>();
    if (file->Create(path.c_str(), WaveFile::FormatPCM, static_cast<int>(kRate)) != 0)
        return;
    // Another thread may have begun a recording in the meantime; that one stays and this file is
    // let go.
    CriticalSectionLock lock(cs);
    if (!recording)
        recording = std::move(file);
}

// Sets a flag that Fill acts on. While playback is starved Fill is not called, so the file stays
// open until audio plays again or Close runs.
void SpeakerDevice::StopRecord() {
    CriticalSectionLock lock(cs);
    if (recording)
        stopRecording = true;
}

// The caller holds cs, which guards the recording pointer against the render callback.
void SpeakerDevice::CloseRecording() {
    if (!recording)
        return;
    if (recording->Close() != 0)
        os_print("SpeakerDevice - the recording could not be written completely");
    recording.reset();
}

int SpeakerDevice::OpenCount() {
    CriticalSectionLock lock(cs);
    return openCount;
}

uint32_t SpeakerDevice::SamplesPlayed() {
    CriticalSectionLock lock(cs);
    return samplesPlayed;
}

bool SpeakerDevice::Recording() {
    CriticalSectionLock lock(cs);
    return recording != nullptr;
}

uint32_t SpeakerDevice::Queued() {
    CriticalSectionLock lock(cs);
    return static_cast<uint32_t>(playout.Length());
}

void SpeakerDevice::Render(uint32_t frames, platform::AudioBuffer* buffers, uint32_t count) {
    CriticalSectionLock lock(cs);
    lastRequest = frames;
    // At 512 frames a callback, playback begins once 3 * 2 * 512 = 3072 bytes wait, which is 96 ms
    // of audio.
    if (starved && playout.Length() >= kPrimingCallbacks * 2ul * frames)
        starved = false;
    if (frames == 0)
        return;
    uint32_t remaining = frames;
    for (uint32_t b = 0; b < count; ++b) {
        auto* samples = static_cast<int16_t*>(buffers[b].data);
        const uint32_t room = buffers[b].bytes / 2;
        // The requested frames are shared out over the buffers in order; a buffer beyond the
        // request gets silence.
        const uint32_t wanted = std::min(room, remaining);
        uint32_t got = 0;
        if (!starved && wanted > 0) {
            got = Fill(samples, wanted);
            // An underrun also silences the remaining buffers of this callback, so playback
            // resumes only after priming again.
            if (got < wanted)
                starved = true;
        }
        // Whatever the stream could not fill is silence, never old memory.
        std::memset(samples + got, 0, buffers[b].bytes - 2 * got);
        remaining -= wanted;
    }
}

uint32_t SpeakerDevice::Fill(int16_t* samples, uint32_t wanted) {
    uint32_t bytes = static_cast<uint32_t>(playout.Read(0, 2ul * wanted, reinterpret_cast<unsigned char*>(samples)));
    // A trailing odd byte stays in the stream until its other half arrives.
    bytes &= ~1u;
    playout.Discard(bytes);
    const uint32_t got = bytes / 2;
    // A pending stop comes first, so the block in hand is not recorded. Otherwise just the samples
    // taken from the stream are written: silence from underruns is absent from the file.
    if (stopRecording) {
        stopRecording = false;
        CloseRecording();
    } else if (recording && got > 0 && recording->Write(samples, static_cast<int>(got)) < 0) {
        os_print("SpeakerDevice - writing the recording failed, it ends here");
        CloseRecording();
    }
    // Wraps after 2^32 samples, about 74 hours of audio at 16 kHz.
    samplesPlayed += got;
    return got;
}
