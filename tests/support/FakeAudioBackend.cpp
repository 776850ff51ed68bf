/*
 * Plays the audio platform for a test, which sets devices and present to decide what can open.
 * Callers own the outputs and inputs made here, while the backend keeps plain pointers to them;
 * each destructor removes its own pointer, so the backend must outlive them. Render and Capture
 * call the device's callback directly on the calling thread and return when it has finished.
 */
#include "tests/support/FakeAudioBackend.h"

#include <algorithm>

FakeAudioBackend::Output::~Output() {
    auto& all = backend->outputs;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

bool FakeAudioBackend::Output::SetDevice(int id) {
    // Only a success changes device; after a failure the earlier choice stands and error says why.
    for (const Device& d : backend->devices) {
        if (d.id == id && backend->present) {
            device = id;
            return true;
        }
    }
    error = "no output device with id " + std::to_string(id);
    return false;
}

bool FakeAudioBackend::Output::Start() {
    if (!backend->present) {
        error = "snd_pcm_open \"default\": No such file or directory";
        return false;
    }
    // Only a change from stopped to running counts: Start, Start, Stop gives one start and one
    // stop.
    if (!running)
        ++starts;
    running = true;
    return true;
}

bool FakeAudioBackend::Output::Stop() {
    if (running)
        ++stops;
    running = false;
    return true;
}

FakeAudioBackend::Input::~Input() {
    auto& all = backend->inputs_;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

FakeAudioBackend::FakeAudioBackend() {
    devices = {{1, "default", 16000, 1}, {2, "usb", 44100, 2}};
    platform::SetAudio(this);
}

// This clears the setting whoever made it, so the lives of two such backends must not overlap.
FakeAudioBackend::~FakeAudioBackend() { platform::SetAudio(nullptr); }

std::vector<platform::AudioDeviceInfo> FakeAudioBackend::Devices() {
    std::vector<platform::AudioDeviceInfo> out;
    for (const Device& d : devices)
        out.push_back({d.id, d.name, d.name, true, true});
    return out;
}

std::unique_ptr<platform::AudioOutput> FakeAudioBackend::CreateOutput(platform::AudioRenderCallback* callback) {
    // Made even when present is false; the failure then shows in SetDevice or Start.
    auto output = std::make_unique<Output>(this, callback);
    outputs.push_back(output.get());
    return output;
}

bool FakeAudioBackend::InputFormat(int id, platform::AudioFormat* format) {
    for (const Device& d : devices) {
        if (d.id != id || !present)
            continue;
        format->sampleRate = d.rate;
        format->isFloat = true;
        format->channelsPerFrame = d.channels;
        format->bitsPerChannel = 32;
        // A float sample takes 4 bytes, so the stereo "usb" has 4 * 2 = 8 bytes in a frame, and as
        // many in its one-frame packet.
        format->bytesPerFrame = 4 * d.channels;
        format->framesPerPacket = 1;
        format->bytesPerPacket = 4 * d.channels;
        return true;
    }
    return false;
}

std::unique_ptr<platform::AudioInput> FakeAudioBackend::StartInput(int id, platform::AudioInputCallback* callback) {
    platform::AudioFormat unused;
    // Only the yes or no matters here: an unknown or absent device gives no input and is not
    // counted in inputStarts.
    if (!InputFormat(id, &unused))
        return nullptr;
    ++inputStarts;
    auto input = std::make_unique<Input>(this, callback, id);
    inputs_.push_back(input.get());
    return input;
}

FakeAudioBackend::Output* FakeAudioBackend::LastOutput() { return outputs.empty() ? nullptr : outputs.back(); }

FakeAudioBackend::Input* FakeAudioBackend::RunningInput() {
    // Stopped inputs stay in the list until they are destroyed, so the flag has to be checked.
    for (Input* input : inputs_) {
        if (input->running)
            return input;
    }
    return nullptr;
}

std::vector<short> FakeAudioBackend::Render(uint32_t frames, uint32_t pieces) {
    Output* output = LastOutput();
    if (output == nullptr || !output->running || pieces == 0)
        return {};
    // Filled with a marker, so that a callback that leaves a buffer alone shows.
    std::vector<short> samples(frames, 0x5A5A);
    std::vector<platform::AudioBuffer> buffers;
    const uint32_t each = frames / pieces;
    for (uint32_t i = 0; i < pieces; ++i) {
        // The last buffer takes the remainder: 10 frames in 3 pieces give 3, 3 and 4. The size is
        // in bytes, two for each 16-bit sample, so 6, 6 and 8.
        const uint32_t n = i + 1 == pieces ? frames - each * i : each;
        buffers.push_back({samples.data() + each * i, 2 * n});
    }
    output->callback->Render(frames, buffers.data(), static_cast<uint32_t>(buffers.size()));
    return samples;
}

void FakeAudioBackend::Capture(const std::vector<float>& interleaved) {
    Input* input = RunningInput();
    if (input == nullptr)
        return;
    // The buffer points into the caller's vector without a copy, and its size is in bytes: 4
    // floats give 16.
    platform::AudioBuffer buffer{const_cast<float*>(interleaved.data()),
                                 static_cast<uint32_t>(interleaved.size() * sizeof(float))};
    input->callback->Input(&buffer, 1);
}
