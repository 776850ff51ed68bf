/*
 * Decodes a WAV file into a vector of samples and feeds it to the speaker in 30 ms pieces. PlayWav
 * loads the file under the player's lock and makes the first SendNext run itself; after that each
 * release hook fires the trigger, whose callback runs SendNext again. Pace is the meeting point of
 * the two sides: SendNext adds to its byte count and the hooks subtract from it. Every stop starts
 * a new generation, so hooks of an earlier file change nothing.
 */
#include "media/WavePlayer.h"

#include "kernel/OSBuf.h"
#include "kernel/OSCallback.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "media/G711.h"
#include "media/SpeakerDevice.h"
#include "media/WaveFolder.h"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

// What the release hooks of the player's buffers reach: the bytes still
// out and the trigger that sends more. Counted: the player holds one
// reference and every buffer out holds one, so a hook that runs after the
// player went finds it still there, with no trigger to fire.
struct WavePlayer::Pace {
    // Guards trigger, outstanding and generation. Where both locks are held, the player's cs is
    // taken first.
    std::mutex mutex;
    OSTrigger* trigger;      // null once the player is gone
    uint32_t outstanding = 0;
    uintptr_t generation = 0;  // moves on at every stop: older buffers no longer count
    std::atomic<int> refs{1};

    explicit Pace(OSTrigger* trigger) : trigger(trigger) {}
    // The count before the subtraction is returned, so 1 means the last reference. Call it without
    // the mutex held, since the delete destroys that mutex.
    void Unref() {
        if (refs.fetch_sub(1) == 1)
            delete this;
    }
};

namespace {

constexpr uint32_t kRate16k = 16000;
constexpr uint32_t kRate8k = 8000;
constexpr uint32_t kPieceBytes16k = 960;  // 30 ms
constexpr uint32_t kPieceBytes8k = 480;   // 30 ms, doubled by the filter

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift, because a top byte of 0x80 or more would not fit a signed
// int. The bytes 40 1F 00 00 give 0x1F40, which is 8000.
uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool ReadExactly(FILE* fp, unsigned char* out, size_t n) { return std::fread(out, 1, n, fp) == n; }

}  // namespace

WavePlayer::WavePlayer(SpeakerDevice* speaker) : speaker(speaker) {
    InitializeCriticalSection(&cs);
    trigger = new OSTimerTrigger(0, 1);
    trigger->SetCallback(_SendNext, reinterpret_cast<OSObj*>(this), nullptr, 0);
    trigger->Clear();
    pace = new Pace(trigger);
}

WavePlayer::~WavePlayer() {
    StopWav();
    {
        // The trigger is taken away under the hooks' mutex before it is deleted: a hook has either
        // finished firing it or finds null.
        std::lock_guard<std::mutex> lock(pace->mutex);
        pace->trigger = nullptr;
    }
    pace->Unref();
    delete trigger;
    DeleteCriticalSection(&cs);
}

bool WavePlayer::Playing() {
    CriticalSectionLock lock(cs);
    return playing;
}

void WavePlayer::PlayWav(const char* name, bool again) {
    std::string path;
    if (speaker == nullptr)
        return;
    if (!WaveFolder::Resolve(name, &path)) {
        os_print("WavePlayer::PlayWav - refusing the file name \"%s\"", name != nullptr ? name : "");
        return;
    }
    if (speakerOpen)
        StopWav();
    FILE* fp = std::fopen(path.c_str(), "rb");
    os_print("WavePlayer::PlayWav %s %d (fp=%p)", name, again ? 1 : 0, static_cast<void*>(fp));
    speaker->Open();
    speakerOpen = true;
    if (fp == nullptr)
        return;
    bool start = false;
    {
        CriticalSectionLock lock(cs);
        repeat = again;
        // An empty data chunk also returns 0, so the samples are checked as well. Without any,
        // NextBuffer would yield empty buffers, and with repeat the loop in SendNext would never
        // fill its window.
        if (GetWaveData(fp) == 0 && !samples.empty()) {
            position = 0;
            playing = true;
            start = true;
        }
    }
    std::fclose(fp);
    if (start)
        SendNext();
}

void WavePlayer::StopWav() {
    {
        CriticalSectionLock lock(cs);
        playing = false;
        position = 0;
        std::lock_guard<std::mutex> hooks(pace->mutex);
        // The count is cleared together with the new generation: hooks of older buffers no longer
        // subtract, so bytes left here would narrow the next file's window for good.
        ++pace->generation;
        pace->outstanding = 0;
    }
    // The flag pairs each Close with one Open, so a second StopWav leaves the speaker alone.
    if (speakerOpen && speaker != nullptr) {
        speakerOpen = false;
        speaker->Close();
    }
    CriticalSectionLock lock(cs);
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<int16_t>().swap(samples);
}

void WavePlayer::_SendNext(OSObj* self, void*, unsigned long) {
    auto* player = reinterpret_cast<WavePlayer*>(self);
    // Armed again first: a release while this run sends is not lost.
    player->trigger->Clear();
    player->SendNext();
}

void WavePlayer::_Released(OSObj* obj, void* generation, unsigned long bytes) {
    auto* state = reinterpret_cast<Pace*>(obj);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->trigger != nullptr && reinterpret_cast<uintptr_t>(generation) == state->generation) {
            // The subtraction is capped at what is outstanding, so the unsigned count cannot wrap
            // round to a huge value and block sending.
            state->outstanding -= std::min<uint32_t>(state->outstanding, static_cast<uint32_t>(bytes));
            state->trigger->Fire();
        }
    }
    // The buffer's reference goes even when its generation is old, and only after the lock is
    // released, as this may delete the state and its mutex.
    state->Unref();
}

void WavePlayer::SendNext() {
    CriticalSectionLock lock(cs);
    // A device that releases at once would keep one run going forever with
    // repeat; one run sends at most one window, the trigger does the rest.
    uint32_t sentThisRun = 0;
    // The limit is tested before a piece goes out, so it can be passed by less than one piece:
    // with 960-byte pieces, 7680 is still below 8000, and the ninth piece brings the total to
    // 8640.
    while (playing && sentThisRun < kMaxOutstanding) {
        uintptr_t generation;
        {
            std::lock_guard<std::mutex> hooks(pace->mutex);
            if (pace->outstanding >= kMaxOutstanding)
                return;
            generation = pace->generation;
        }
        // The hook is allocated before NextBuffer moves the position, so a failure here skips no
        // audio.
        OSCallback* hook = OSCallback::Alloc(nullptr, _Released, reinterpret_cast<OSObj*>(pace),
                                             reinterpret_cast<void*>(generation), 0);
        if (hook == nullptr)
            return;  // the next release tries again
        OSBuf* buf = NextBuffer();
        hook->value = buf->length;
        // The reference and the bytes are counted before the hand-over, because the hook may run
        // during DataIndication. Counted later, its subtraction would find nothing to take off and
        // the bytes would stay outstanding.
        pace->refs.fetch_add(1);
        {
            std::lock_guard<std::mutex> hooks(pace->mutex);
            pace->outstanding += buf->length;
        }
        sentThisRun += buf->length;
        buf->AddCallback(hook);
        // The hooks' mutex is not held here, since a device that releases at once runs the hook
        // inside this call, and the hook takes that mutex.
        speaker->DataIndication(buf);
    }
}

// Needs cs held and at least one sample left. A 16 kHz file of 1000 samples goes out as 480, 480
// and 40.
OSBuf* WavePlayer::NextBuffer() {
    const size_t left = samples.size() - position;
    const int16_t* from = samples.data() + position;
    OSBuf* buf;
    size_t taken;
    if (sampleRate == kRate8k) {
        taken = std::min<size_t>(kPieceBytes8k / 2, left);
        int16_t doubled[kPieceBytes8k];
        // At most 240 samples go in and 480 come out, 960 bytes, the same size as a full 16 kHz
        // piece.
        int n = fir.Interpolate(from, static_cast<int>(taken), doubled);
        buf = OSBuf::Alloc(2 * n);
        buf->PushData(reinterpret_cast<const unsigned char*>(doubled), static_cast<unsigned short>(2 * n));
    } else {
        taken = std::min<size_t>(kPieceBytes16k / 2, left);
        buf = OSBuf::Alloc(static_cast<int>(2 * taken));
        buf->PushData(reinterpret_cast<const unsigned char*>(from), static_cast<unsigned short>(2 * taken));
    }
    position += taken;
    if (position >= samples.size()) {
        position = 0;
        // Without repeat, Playing() turns false once the last piece is taken, while earlier
        // buffers may still wait in the speaker.
        playing = repeat;
    }
    return buf;
}

int WavePlayer::GetWaveData(FILE* fp) {
    unsigned char head[8];
    if (fp == nullptr || !ReadExactly(fp, head, 4) || std::memcmp(head, "RIFF", 4) != 0)
        return -1;
    if (!ReadExactly(fp, head, 4) || Le32(head) < 4)
        return -2;
    // The RIFF size counts from byte 8, so a size of 4 covers just "WAVE" and ends at 12, with no
    // room for a chunk. The sum is 64-bit so that a size near 4 GiB cannot wrap.
    const uint64_t riffEnd = 8 + static_cast<uint64_t>(Le32(head));
    if (!ReadExactly(fp, head, 4) || std::memcmp(head, "WAVE", 4) != 0)
        return -3;
    uint64_t pos = 12;
    if (pos >= riffEnd) {
        std::printf("WavePlayer::GetWaveData - no format section found!\n");
        return -4;
    }
    // Cleared so that values of a previously loaded file cannot pass the checks below.
    formatTag = channels = blockAlign = bitsPerSample = 0;
    sampleRate = byteRate = 0;
    bool haveFormat = false, haveData = false;
    uint64_t dataOffset = 0;
    uint32_t dataSize = 0;
    // The walk ends at the first data chunk, so a format chunk counts only if it comes before it.
    // A failed seek or read just ends the walk, and the checks below pick the result.
    while (pos < riffEnd) {
        if (fseeko(fp, static_cast<off_t>(pos), SEEK_SET) != 0 || !ReadExactly(fp, head, 8))
            break;
        const uint32_t size = Le32(head + 4);
        pos += 8;
        if (std::memcmp(head, "data", 4) == 0) {
            haveData = true;
            dataOffset = pos;
            dataSize = size;
            break;
        }
        if (std::memcmp(head, "fmt ", 4) == 0)
            haveFormat = ReadFormat(fp, size) || haveFormat;
        // Chunks are word-aligned: an odd size is followed by a pad byte.
        pos += static_cast<uint64_t>(size) + (size & 1);
    }
    if (!haveFormat) {
        std::printf("WavePlayer::GetWaveData - no format section found!\n");
        return -4;
    }
    if (formatTag != 1 && formatTag != 6) {
        std::printf("WavePlayer::GetWaveData - unsupported format %u!\n", formatTag);
        return -5;
    }
    if (formatTag == 1 && bitsPerSample != 16) {
        std::printf("WavePlayer::GetWaveData - unsupported bits per sample %u!\n", bitsPerSample);
        return -6;
    }
    if (sampleRate != kRate8k && sampleRate != kRate16k) {
        std::printf("WavePlayer::GetWaveData - unsupported sample rate %u!\n", sampleRate);
        return -7;
    }
    if (channels != 1) {
        std::printf("WavePlayer::GetWaveData - unsupported number of channels %u!\n", channels);
        return -8;
    }
    if (!haveData) {
        std::printf("WavePlayer::GetWaveData - no data section found!\n");
        return -9;
    }
    return LoadData(fp, dataOffset, dataSize);
}

bool WavePlayer::ReadFormat(FILE* fp, uint32_t size) {
    // Zeroed so that fields missing from a short chunk read as 0: a 14-byte PCM chunk leaves
    // bitsPerSample 0 and is refused with -6.
    unsigned char body[20] = {};
    const size_t n = std::min<uint32_t>(size, sizeof body);
    if (std::fread(body, 1, n, fp) != n)
        return false;
    formatTag = Le16(body);
    channels = Le16(body + 2);
    sampleRate = Le32(body + 4);
    byteRate = Le32(body + 8);
    blockAlign = Le16(body + 12);
    bitsPerSample = Le16(body + 14);
    return true;
}

int WavePlayer::LoadData(FILE* fp, uint64_t offset, uint32_t size) {
    // The chunk's size is only what the file claims: read what it holds.
    uint64_t available = 0;
    // If the end cannot be found, available stays 0 and the load succeeds with no samples.
    if (fseeko(fp, 0, SEEK_END) == 0) {
        off_t end = ftello(fp);
        if (end > 0 && static_cast<uint64_t>(end) > offset)
            available = static_cast<uint64_t>(end) - offset;
    }
    uint64_t bytes = std::min<uint64_t>(size, available);
    const bool alaw = formatTag == 6;
    // Each A-law code becomes a two-byte sample, so half as many file bytes fill the same memory:
    // 16 MiB of codes make 32 MiB of samples.
    const uint64_t limit = alaw ? kMaxDataBytes / 2 : kMaxDataBytes;
    if (bytes > limit) {
        std::printf("WavePlayer::GetWaveData - playing the first %u bytes of %u\n", static_cast<unsigned>(limit),
                    static_cast<unsigned>(bytes));
        bytes = limit;
    }
    // Drops half a sample at the end: 1001 bytes become 1000.
    if (!alaw)
        bytes &= ~uint64_t{1};
    std::vector<unsigned char> raw(static_cast<size_t>(bytes));
    if (fseeko(fp, static_cast<off_t>(offset), SEEK_SET) != 0)
        raw.clear();
    // Shrinks to what was really read, so a short read leaves no zero bytes to be played as audio.
    raw.resize(std::fread(raw.data(), 1, raw.size(), fp));
    if (alaw) {
        samples.resize(raw.size());
        AlawToLinear(raw.data(), samples.data(), static_cast<int>(raw.size()));
    } else {
        samples.resize(raw.size() / 2);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>(Le16(raw.data() + 2 * i));
    }
    if (sampleRate == kRate8k) {
        fir.Init(SampleRate16k8k);
        fir.Reset();
    }
    std::printf("WavePlayer::GetWaveData returning dataOffs = %d, dataLen = %d\n", static_cast<int>(offset),
                static_cast<int>(2 * samples.size()));
    return 0;
}
