#pragma once
// WavePlayer: plays a WAV file (a ring tone, a prompt) through a speaker
// device: mono 16-bit PCM or A-law at 8 or 16 kHz, loaded whole, 8 kHz
// interpolated to 16 kHz, once or over and over. Sending is paced by the
// device: at most about 250 ms of the file waits in the speaker. Each buffer
// handed over carries a release hook; when the speaker has played it, the
// hook (on the speaker's render thread, under the speaker's lock) only
// counts the bytes back and fires the player's trigger, and the next
// buffers go out from that trigger on the player's own thread. So the
// render thread never waits for the player's lock.
//
// Made, used and deleted on one thread that runs kernel triggers (the
// interface thread), or on a thread whose triggers the trigger task runs.
// The player's lock guards its position and samples; the speaker belongs to
// the phone application and outlives the player. The state the release
// hooks reach outlives the player while any of its buffers is out.

#include "kernel/CriticalSection.h"
#include "media/FIR.h"

#include <cstdint>
#include <cstdio>
#include <vector>

class OSBuf;
class OSObj;
class OSTimerTrigger;
class SpeakerDevice;

class WavePlayer {
public:
    // The most bytes handed to the speaker and not yet played.
    static constexpr uint32_t kMaxOutstanding = 8000;
    // The most 16-bit sample bytes a file loads (about 17 minutes at 16 kHz).
    static constexpr uint32_t kMaxDataBytes = 32u << 20;

    // A null speaker makes a player that only loads files (GetWaveData).
    explicit WavePlayer(SpeakerDevice* speaker);
    virtual ~WavePlayer();
    WavePlayer(const WavePlayer&) = delete;
    WavePlayer& operator=(const WavePlayer&) = delete;

    // Plays the named WAV file of the data folder. The speaker is opened
    // even when the file does not load (StopWav closes it); a name holding
    // "/" or ".." is refused and opens nothing. A file already playing is
    // stopped first.
    void PlayWav(const char* name, bool repeat);
    void StopWav();
    bool Playing();

    // Reads the format and the samples of an open WAV file: 0, or -1 not
    // RIFF, -2 a RIFF size below 4, -3 not WAVE, -4 no format chunk, -5 a
    // format other than PCM and A-law, -6 PCM not of 16 bits, -7 a rate
    // other than 8000 and 16000, -8 not mono, -9 no data chunk.
    int GetWaveData(FILE* fp);
    // After GetWaveData: the samples at the file's rate.
    const std::vector<int16_t>& Samples() const { return samples; }
    uint32_t SampleRate() const { return sampleRate; }

private:
    struct Pace;

    static void _SendNext(OSObj* self, void*, unsigned long);
    static void _Released(OSObj* pace, void* generation, unsigned long bytes);
    void SendNext();
    // The next piece of the file as a 16 kHz buffer; moves the position on.
    OSBuf* NextBuffer();
    // Reads the chunk walk's format chunk body (at most 20 bytes of size).
    bool ReadFormat(FILE* fp, uint32_t size);
    int LoadData(FILE* fp, uint64_t offset, uint32_t size);

    CRITICAL_SECTION cs;
    SpeakerDevice* const speaker;
    bool playing = false;
    size_t position = 0;             // in samples
    std::vector<int16_t> samples;    // the file's audio at its own rate
    bool repeat = false;
    bool speakerOpen = false;        // this player holds one open of the speaker
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t byteRate = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
    FIR fir;
    OSTimerTrigger* trigger;
    Pace* pace;
};
