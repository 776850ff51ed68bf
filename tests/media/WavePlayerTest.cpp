// The WAV player over a speaker on a backend the test drives: what a file
// becomes on the way (8 kHz A-law to 16 kHz buffers), pacing by the
// speaker's releases with the next buffers sent from the player's own
// thread, repeat and stop, the speaker's open count, and the header checks.

#include "media/WavePlayer.h"

#include "kernel/OSBuf.h"
#include "media/FIR.h"
#include "media/G711.h"
#include "media/SpeakerDevice.h"
#include "media/WaveFile.h"
#include "media/WaveFolder.h"
#include "tests/support/FakeAudioBackend.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TempDir.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Follows a file from a temporary folder to the samples that leave the speaker. The fixture makes,
// calls and deletes the player on one TriggerThread, while the test thread acts as the sound card:
// Render takes samples out of the speaker's queue, and the releases that follow let the player
// send more. As that sending happens on another thread, tests poll with WaitFor before they
// compare. The header tests play nothing and hand GetWaveData files held in memory. kFrame counts
// samples, while Queued() and buffer lengths count bytes, two to a sample.
constexpr uint32_t kFrame = 480;

// Keeps the buffers that reach it, from any thread, and frees them at once.
class Keeper : public OSIO {
public:
    int DataIndication(OSBuf* buf) override {
        std::lock_guard<std::mutex> lock(mutex);
        lengths.push_back(buf->length);
        const auto* s = reinterpret_cast<const short*>(buf->data);
        // The length is in bytes, so half of it is the sample count. The copy has to come before
        // Free() gives the buffer up.
        samples.insert(samples.end(), s, s + buf->length / 2);
        buf->Free();
        return 0;
    }
    // Lets a test poll while buffers still arrive. The mutex is not recursive, so code that
    // already holds it must read the vectors directly.
    size_t Samples() {
        std::lock_guard<std::mutex> lock(mutex);
        return samples.size();
    }
    std::mutex mutex;
    std::vector<int> lengths;
    std::vector<short> samples;
};

// The bytes of a little-endian integer.
std::string U16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// Low half first: 1000000 is 0x000F4240 and becomes the bytes 40 42 0F 00.
std::string U32(uint32_t v) { return U16(static_cast<uint16_t>(v & 0xFFFF)) + U16(static_cast<uint16_t>(v >> 16)); }
// The size counts the body alone, and no pad byte is added, so a caller with an odd body must
// append one itself.
std::string Chunk(const std::string& id, const std::string& body) { return id + U32(static_cast<uint32_t>(body.size())) + body; }
// Derives byte rate and block size from the other fields: mono 16-bit at 8000 Hz gives 16000 and
// 2. The body is 16 bytes, the whole chunk 24.
std::string Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    return Chunk("fmt ", U16(tag) + U16(channels) + U32(rate) + U32(rate * channels * bits / 8) +
                             U16(static_cast<uint16_t>(channels * bits / 8)) + U16(bits));
}
std::string Riff(const std::string& body) { return "RIFF" + U32(static_cast<uint32_t>(4 + body.size())) + "WAVE" + body; }

class WavePlayerTest : public testing::Test {
protected:
    void SetUp() override { WaveFolder::SetFolder(dir.Path()); }
    // The player goes on its own thread while that thread and the speaker still exist. A test that
    // has deleted it already loses nothing, as reset() on an empty pointer does nothing.
    void TearDown() override {
        thread.Run([&] { player.reset(); });
        WaveFolder::SetFolder("");
    }

    void MakePlayer() {
        thread.Run([&] { player = std::make_unique<WavePlayer>(&speaker); });
    }
    void Play(const char* name, bool repeat) {
        thread.Run([&] { player->PlayWav(name, repeat); });
    }
    void Stop() {
        thread.Run([&] { player->StopWav(); });
    }
    // Run returns only after the work is done, which is what makes it possible to fill a local by
    // reference here.
    bool Playing() {
        bool playing = false;
        thread.Run([&] { playing = player->Playing(); });
        return playing;
    }
    void WritePcm(const char* name, const std::vector<short>& samples) {
        WaveFile wav;
        ASSERT_EQ(wav.Create(dir.File(name).c_str(), WaveFile::FormatPCM, 16000), 0);
        ASSERT_EQ(wav.Write(samples.data(), static_cast<int>(samples.size())), static_cast<int>(samples.size()));
        ASSERT_EQ(wav.Close(), 0);
    }

    TempDir dir;
    FakeAudioBackend audio;
    // Declared before the player, which keeps a pointer to it: members are destroyed in reverse
    // order, so the speaker outlives the player.
    SpeakerDevice speaker{0};
    TriggerThread thread;  // the player's
    std::unique_ptr<WavePlayer> player;
};

TEST_F(WavePlayerTest, An8kAlawFileBecomes16kBuffersOf960BytesAndALastOf320) {
    // One second of sound. As 7 is odd, i * 7 cut to a byte runs through all 256 codes in every
    // 256 entries.
    std::vector<unsigned char> codes(8000);
    for (size_t i = 0; i < codes.size(); ++i)
        codes[i] = static_cast<unsigned char>(i * 7);
    WaveFile wav;
    ASSERT_EQ(wav.Create(dir.File("ring.wav").c_str(), WaveFile::FormatAlaw, 8000), 0);
    ASSERT_EQ(wav.Write(codes.data(), 8000), 8000);
    ASSERT_EQ(wav.Close(), 0);

    Keeper partner;  // takes each buffer as it comes, so the player runs through
    speaker.SetRemoteAudio(&partner, false);
    MakePlayer();
    Play("ring.wav", false);
    ASSERT_TRUE(WaitFor([&] { return partner.Samples() >= 16000; })) << partner.Samples();
    EXPECT_FALSE(Playing());

    // The expected samples come from a single filter pass over the whole file, so a disturbance
    // where one buffer meets the next would show as a difference.
    std::vector<short> linear(8000), expected(16000);
    AlawToLinear(codes.data(), linear.data(), 8000);
    FIR fir;
    fir.Init(SampleRate16k8k);
    fir.Interpolate(linear.data(), 8000, expected.data());
    std::lock_guard<std::mutex> lock(partner.mutex);
    EXPECT_EQ(partner.samples, expected);
    // 16000 samples are 32000 bytes: 33 buffers of 960 make 31680, and 320 are left for the last.
    ASSERT_EQ(partner.lengths.size(), 34u);
    EXPECT_EQ(partner.lengths.back(), 320);
    for (size_t i = 0; i + 1 < partner.lengths.size(); ++i)
        ASSERT_EQ(partner.lengths[i], 960) << i;
}

TEST_F(WavePlayerTest, TheSpeakerPacesSendingAndTheNextBufferGoesFromThePlayersThread) {
    // Values run from 1 to 3000 and are never zero, so silence slipped in between buffers cannot
    // pass for file content.
    std::vector<short> samples(10 * kFrame);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<short>(i % 3000 + 1);
    WritePcm("prompt.wav", samples);
    MakePlayer();
    Play("prompt.wav", false);
    // Sending stops once 8000 bytes are out: nine buffers.
    EXPECT_EQ(speaker.Queued(), 9 * 2 * kFrame);

    // While the player's thread is busy, a played buffer is only counted.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Posted, not Run: Run would wait for work that ends only at set_value() further down, and the
    // test would hang.
    thread.Post([released] { released.wait(); });
    std::vector<short> heard = audio.Render(kFrame);
    EXPECT_EQ(speaker.Queued(), 8 * 2 * kFrame) << "nothing was sent from the render callback";
    release.set_value();
    ASSERT_TRUE(WaitFor([&] { return speaker.Queued() == 9 * 2 * kFrame; })) << speaker.Queued();

    for (uint32_t played = kFrame; played < samples.size(); played += kFrame) {
        std::vector<short> more = audio.Render(kFrame);
        heard.insert(heard.end(), more.begin(), more.end());
        // What the file still holds after this frame. In the first round that is 4800 - 480 - 480
        // = 3840 samples, so 7680 bytes must be queued; near the end the queue can only shrink,
        // and in the last round zero is enough.
        const uint32_t left = static_cast<uint32_t>(samples.size()) - played - kFrame;
        ASSERT_TRUE(WaitFor([&] { return speaker.Queued() >= std::min<uint32_t>(2 * left, 8000); }));
    }
    EXPECT_EQ(heard, samples) << "sample for sample";
    EXPECT_FALSE(Playing());
    EXPECT_EQ(speaker.OpenCount(), 1) << "open until stopped";
    Stop();
    EXPECT_EQ(speaker.OpenCount(), 0);
    EXPECT_FALSE(audio.LastOutput()->running);
}

TEST_F(WavePlayerTest, RepeatStartsOverUntilStopped) {
    std::vector<short> samples(2 * kFrame);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<short>(i + 1);
    WritePcm("tone.wav", samples);
    MakePlayer();
    Play("tone.wav", true);
    std::vector<short> heard;
    for (int i = 0; i < 6; ++i) {
        // Three buffers are 2880 bytes but the file has only 1920, so this is reached only once
        // the player has started over.
        ASSERT_TRUE(WaitFor([&] { return speaker.Queued() >= 3 * 2 * kFrame; }));
        std::vector<short> more = audio.Render(kFrame);
        heard.insert(heard.end(), more.begin(), more.end());
    }
    for (size_t i = 0; i < heard.size(); ++i)
        ASSERT_EQ(heard[i], samples[i % samples.size()]) << i;
    EXPECT_TRUE(Playing());
    Stop();
    EXPECT_FALSE(Playing());
    EXPECT_EQ(speaker.Queued(), 0u) << "the speaker closed and flushed";
}

TEST_F(WavePlayerTest, AFileThatFailsHoldsTheSpeakerUntilStopAndABadNameOpensNothing) {
    MakePlayer();
    Play("missing.wav", false);
    EXPECT_EQ(speaker.OpenCount(), 1);
    Play("missing.wav", false);
    EXPECT_EQ(speaker.OpenCount(), 1) << "one player holds one open";
    EXPECT_FALSE(Playing());
    Stop();
    EXPECT_EQ(speaker.OpenCount(), 0);
    // A second stop must not close again, or it would take away an open that belongs to another
    // user of the speaker.
    Stop();
    EXPECT_EQ(speaker.OpenCount(), 0);

    // With a real ring.wav in the folder, a player that merely dropped the path from the name
    // would find something to play and open the speaker.
    WritePcm("ring.wav", std::vector<short>(kFrame, 5));
    TestConsole().Clear();
    for (const char* name : {"../ring.wav", "tones/ring.wav", "/etc/passwd"}) {
        Play(name, false);
        EXPECT_EQ(speaker.OpenCount(), 0) << name;
    }
    EXPECT_TRUE(TestConsole().Contains("WavePlayer::PlayWav - refusing the file name \"../ring.wav\""));
}

TEST_F(WavePlayerTest, DeletingAPlayingPlayerClosesTheSpeakerAndLaterReleasesFindItGone) {
    WritePcm("long.wav", std::vector<short>(20 * kFrame, 9));
    MakePlayer();
    Play("long.wav", true);
    // Raises the count to two, so that deleting the player must give back exactly its own open.
    speaker.Open();  // a call keeps the speaker going
    thread.Run([&] { player.reset(); });
    EXPECT_EQ(speaker.OpenCount(), 1);
    // The player's buffers still queued play and release into nothing.
    for (int i = 0; i < 12; ++i)
        audio.Render(kFrame);
    // Twelve frames are more than the nine buffers the player keeps queued, so the queue runs dry
    // unless something still refills it.
    EXPECT_EQ(speaker.Queued(), 0u);
    speaker.Close();
}

struct HeaderCase {
    const char* what;
    std::string bytes;
    int result;
};

TEST(WavePlayerHeader, EachFaultOfTheHeaderHasItsResult) {
    const std::string pcm8k = Fmt(1, 1, 8000, 16), data = Chunk("data", std::string(8, '\x01'));
    // Three rows turn on sizes. The LIST body has 3 bytes, so a pad byte precedes the next chunk.
    // A RIFF size of 4 covers only "WAVE", so the chunks behind it do not count. The junk body
    // starts at offset 44, and adding 0xFFFFFFF0 in 32 bits would wrap to 28, back inside the fmt
    // chunk.
    const HeaderCase cases[] = {
        {"valid", Riff(pcm8k + data), 0},
        {"A-law", Riff(Fmt(6, 1, 16000, 8) + data), 0},
        {"a list chunk of odd size first", Riff(Chunk("LIST", "abc") + std::string(1, '\0') + pcm8k + data), 0},
        {"not RIFF", "RIFX" + Riff(pcm8k + data).substr(4), -1},
        {"empty", "", -1},
        {"RIFF size below 4", "RIFF" + U32(3) + "WAVE", -2},
        {"not WAVE", "RIFF" + U32(4 + 24) + "AVI " + pcm8k, -3},
        {"RIFF ends at WAVE", "RIFF" + U32(4) + "WAVE" + pcm8k + data, -4},
        {"fmt after data", Riff(data + pcm8k), -4},
        {"no fmt", Riff(Chunk("junk", "xx") + data), -4},
        {"float", Riff(Fmt(3, 1, 8000, 32) + data), -5},
        {"8-bit PCM", Riff(Fmt(1, 1, 8000, 8) + data), -6},
        {"22050 Hz", Riff(Fmt(1, 1, 22050, 16) + data), -7},
        {"stereo", Riff(Fmt(1, 2, 16000, 16) + data), -8},
        {"no data", Riff(pcm8k), -9},
        {"a chunk size past the end", Riff(pcm8k + "junk" + U32(0xFFFFFFF0u)), -9},
    };
    FakeAudioBackend audio;
    SpeakerDevice speaker(0);
    WavePlayer player(&speaker);
    // One player reads every case in turn, so a result must not depend on what an earlier header
    // left behind.
    for (const HeaderCase& c : cases) {
        std::string bytes = c.bytes;
        FILE* fp = fmemopen(bytes.empty() ? nullptr : &bytes[0], bytes.size(), "rb");
        if (bytes.empty())
            fp = fmemopen(nullptr, 1, "w+b");
        ASSERT_NE(fp, nullptr) << c.what;
        EXPECT_EQ(player.GetWaveData(fp), c.result) << c.what;
        std::fclose(fp);
    }
}

TEST(WavePlayerHeader, ADataChunkLongerThanTheFileLoadsWhatIsThere) {
    // The data chunk claims 1000000 bytes but only 7 follow: three samples and one byte over.
    std::string bytes = Riff(Fmt(1, 1, 16000, 16) + "data" + U32(1000000) + U16(1) + U16(2) + U16(3) + "\x04");
    FakeAudioBackend audio;
    SpeakerDevice speaker(0);
    WavePlayer player(&speaker);
    FILE* fp = fmemopen(&bytes[0], bytes.size(), "rb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(player.GetWaveData(fp), 0);
    std::fclose(fp);
    // Read after the file is closed, so the player has to hold the samples itself.
    EXPECT_EQ(player.Samples(), (std::vector<int16_t>{1, 2, 3})) << "the odd byte at the end is no sample";
}

}  // namespace
