#pragma once
// The computer's sound devices as the speaker and microphone of the media
// engine use them: output streams that ask a render callback for 16 kHz mono
// 16-bit frames, input streams that hand what the device captured to an
// input callback as interleaved 32-bit float frames at the device's own rate,
// and the list of devices the system offers. On Linux the backend is ALSA's
// (AudioBackend_alsa.cpp); tests install a backend of their own.
//
// Device ids are small positive numbers, each standing for one device name
// for the life of the process; 0 is "no device". Every started stream runs
// its callback on a thread of its own. The other operations of a stream are
// made by its owner, one at a time; the backend's operations from any thread.
// A failing operation returns false (or the id 0) and leaves the reason in
// the stream's or the backend's LastError; the layer itself logs nothing.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// A run of sample memory handed to or filled by a callback.
struct AudioBuffer {
    void* data;
    uint32_t bytes;
};

// The stream format of a device, in the terms the format lines print.
struct AudioFormat {
    double sampleRate = 0;
    bool isFloat = false;  // 32-bit float samples, else signed 16-bit integers
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
};

struct AudioDeviceInfo {
    int id = 0;
    std::string name;         // what the system opens it by ("default", "hw:CARD=PCH,DEV=0")
    std::string description;  // for people
    bool output = false;
    bool input = false;
};

// Fills frames frames of 16 kHz mono 16-bit audio, in order over the
// buffers. Runs on the output stream's thread.
class AudioRenderCallback {
public:
    virtual void Render(uint32_t frames, AudioBuffer* buffers, uint32_t count) = 0;

protected:
    ~AudioRenderCallback() = default;
};

// Takes captured audio: the first buffer holds interleaved 32-bit floats in
// the stream's format. Runs on the input stream's thread.
class AudioInputCallback {
public:
    virtual void Input(const AudioBuffer* buffers, uint32_t count) = 0;

protected:
    ~AudioInputCallback() = default;
};

// One output stream, stopped until Start. Destroying it stops it.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Plays on that device from now on (a running stream moves over).
    virtual bool SetDevice(int device) = 0;
    virtual bool Start() = 0;
    // Returns once the callback has run for the last time; false when the
    // stream had ended on an error or could not be closed (LastError says why).
    virtual bool Stop() = 0;
    virtual bool Running() = 0;
    // The rate the stream renders at, always 16000.
    virtual double SampleRate() = 0;
    virtual std::string LastError() = 0;
};

// One running input stream: the callback runs from its making until Stop or
// its destruction.
class AudioInput {
public:
    virtual ~AudioInput() = default;
    // As AudioOutput::Stop.
    virtual bool Stop() = 0;
    virtual std::string LastError() = 0;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    // The devices the system offers now; each keeps its id while the process runs.
    virtual std::vector<AudioDeviceInfo> Devices() = 0;
    // The system's default device of that direction; 0 when none can be opened.
    virtual int DefaultOutputDevice() = 0;
    virtual int DefaultInputDevice() = 0;
    // An output stream rendering through callback, on the system's default
    // output wherever that leads until SetDevice names a device.
    virtual std::unique_ptr<AudioOutput> CreateOutput(AudioRenderCallback* callback) = 0;
    // The format the device captures in; false when it cannot be opened.
    virtual bool InputFormat(int device, AudioFormat* format) = 0;
    // Starts capture on the device; null when it cannot start.
    virtual std::unique_ptr<AudioInput> StartInput(int device, AudioInputCallback* callback) = 0;
    // Why the last failing operation of the backend itself failed.
    virtual std::string LastError() = 0;
};

// The backend in use: the one installed, else the system's (ALSA with the
// system's configuration), made on first use.
AudioBackend& Audio();
// Installs a backend (null: back to the system's); the caller keeps it alive
// while it is installed. Set before any device is made.
void SetAudio(AudioBackend* backend);

// The process's end: stops every running stream of the ALSA backends and
// waits for their threads; no ALSA stream starts afterwards (it fails with
// that reason). The streams themselves stay for their owners.
void StopAudioStreams();

// An ALSA backend. configuration, when not empty, is ALSA configuration
// text that every device is opened through instead of the system's, and
// whose "pcm" definitions are the device list (what tests build with the
// file and null plugins).
std::unique_ptr<AudioBackend> NewAlsaAudioBackend(const std::string& configuration = "");

}  // namespace platform
