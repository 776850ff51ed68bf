#pragma once
// The speaker of the headless test station: a speaker device that also
// writes every frame the call's media stream hands it into a WAV file
// (16-bit PCM, mono, 16 kHz), whatever the device's opening and closing,
// so that a test can measure what the far end's audio sounded like here.
// Frames arrive on the media threads; the file and the count are under the
// speaker's own lock. The file is finished when the speaker goes.

#include "media/SpeakerDevice.h"
#include "media/WaveFile.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class StationSpeaker : public SpeakerDevice {
public:
    // An empty path records nothing.
    explicit StationSpeaker(const std::string& path);
    ~StationSpeaker() override;

    int DataIndication(OSBuf* buf) override;
    // The samples heard so far.
    uint32_t Heard() const { return heard_.load(); }

private:
    std::mutex lock_;
    WaveFile file_;
    bool writing_ = false;
    std::atomic<uint32_t> heard_{0};
};
