#pragma once
// An audio backend without sound hardware for the device tests: the test
// says which devices exist and what they capture in, and drives the render
// and input callbacks itself, on its own thread, one call at a time. It
// counts what the devices ask of it (starts, stops, device changes), and can
// be told that devices fail to open. Installed for the life of the object.

#include "platform/AudioBackend.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class FakeAudioBackend : public platform::AudioBackend {
public:
    struct Device {
        int id;
        std::string name;
        double rate;          // what it captures at
        uint32_t channels;
    };

    class Output : public platform::AudioOutput {
    public:
        Output(FakeAudioBackend* backend, platform::AudioRenderCallback* callback)
            : backend(backend), callback(callback) {}
        ~Output() override;
        bool SetDevice(int id) override;
        bool Start() override;
        bool Stop() override;
        bool Running() override { return running; }
        double SampleRate() override { return 16000; }
        std::string LastError() override { return error; }

        FakeAudioBackend* backend;
        platform::AudioRenderCallback* callback;
        int device = -1;  // the default wherever it goes
        bool running = false;
        int starts = 0;
        int stops = 0;
        std::string error;
    };

    class Input : public platform::AudioInput {
    public:
        Input(FakeAudioBackend* backend, platform::AudioInputCallback* callback, int device)
            : backend(backend), callback(callback), device(device) {}
        ~Input() override;
        bool Stop() override {
            running = false;
            return true;
        }
        std::string LastError() override { return {}; }

        FakeAudioBackend* backend;
        platform::AudioInputCallback* callback;
        int device;
        bool running = true;
    };

    // Devices 1 "default" (mono 16 kHz) and 2 "usb" (stereo 44.1 kHz).
    FakeAudioBackend();
    ~FakeAudioBackend() override;

    std::vector<platform::AudioDeviceInfo> Devices() override;
    int DefaultOutputDevice() override { return present ? 1 : 0; }
    int DefaultInputDevice() override { return present ? 1 : 0; }
    std::unique_ptr<platform::AudioOutput> CreateOutput(platform::AudioRenderCallback* callback) override;
    bool InputFormat(int device, platform::AudioFormat* format) override;
    std::unique_ptr<platform::AudioInput> StartInput(int device, platform::AudioInputCallback* callback) override;
    std::string LastError() override { return "no such device"; }

    // The one output made so far (a test makes one speaker at a time).
    Output* LastOutput();
    Input* RunningInput();
    // One render callback of frames frames on the running output, split
    // over pieces buffers of equal size; the samples it filled.
    std::vector<short> Render(uint32_t frames, uint32_t pieces = 1);
    // One input callback of interleaved samples on the running input.
    void Capture(const std::vector<float>& interleaved);

    std::vector<Device> devices;
    bool present = true;       // false: no device opens, no default exists
    int inputStarts = 0;
    std::vector<Output*> outputs;

private:
    std::vector<Input*> inputs_;
};
