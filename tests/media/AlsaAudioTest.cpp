// The ALSA backend with the devices of an inline configuration: ALSA's file
// plugin over its null plugin stands in for a sound card, so that what the
// speaker plays lands in a file and what the microphone captures comes from
// one. Also the device list, the default device and the failures of a
// machine without a card.

#include "platform/AudioBackend.h"

#include "kernel/OSBuf.h"
#include "media/SpeakerDevice.h"
#include "media/WaveFile.h"
#include "media/WaveFolder.h"
#include "media/WavePlayer.h"
#include "media/FIR.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TempDir.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// "default" plays into out.raw and captures from in.raw (raw samples);
// "quiet" discards and captures silence.
std::string Configuration(const TempDir& dir) {
    // The asym type gives each direction its own chain. The file plugin passes the samples on to
    // null and copies them to its file; for capture that copy goes to /dev/null and the samples
    // come from infile.
    return "pcm.default {\n"
           "  type asym\n"
           "  playback.pcm { type file slave.pcm { type null } file \"" + dir.File("out.raw") + "\" format raw }\n"
           "  capture.pcm { type file slave.pcm { type null } file \"/dev/null\" infile \"" + dir.File("in.raw") +
           "\" format raw }\n"
           "}\n"
           "pcm.quiet { type null }\n";
}

// A file that does not exist yet gives an empty vector, so tests can poll with this before
// anything has played. An odd last byte, as in a file still being written, is left out.
std::vector<short> ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<short> samples(bytes.size() / 2);
    std::copy_n(bytes.data(), 2 * samples.size(), reinterpret_cast<char*>(samples.data()));
    return samples;
}

// Where needle starts in hay, or -1.
long Find(const std::vector<short>& hay, const std::vector<short>& needle) {
    auto at = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
    return at == hay.end() ? -1 : static_cast<long>(at - hay.begin());
}

TEST(AlsaAudio, DevicesComeFromTheConfigurationAndDefaultIsTheFirst) {
    TempDir dir;
    // The file plugin opens infile together with the device, so the file must exist before
    // "default" can be opened for capture. Its content does not matter here.
    std::ofstream(dir.File("in.raw")).put('\0');
    auto alsa = platform::NewAlsaAudioBackend(Configuration(dir));
    std::vector<platform::AudioDeviceInfo> devices = alsa->Devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "default");
    EXPECT_EQ(devices[0].id, 1);
    EXPECT_EQ(devices[1].name, "quiet");
    // Asks for the list a second time, so ids must not be dealt out afresh on each call.
    EXPECT_EQ(alsa->Devices()[1].id, devices[1].id) << "an id stays with its name";
    EXPECT_EQ(alsa->DefaultOutputDevice(), 1);
    EXPECT_EQ(alsa->DefaultInputDevice(), 1) << alsa->LastError();

    platform::AudioFormat format;
    ASSERT_TRUE(alsa->InputFormat(devices[1].id, &format));
    EXPECT_EQ(format.sampleRate, 16000);
    EXPECT_EQ(format.channelsPerFrame, 1u);
    EXPECT_TRUE(format.isFloat);
    EXPECT_FALSE(alsa->InputFormat(99, &format));
}

TEST(AlsaAudio, WithoutADefaultDeviceThereIsNoneAndTheReasonIsKept) {
    // With only "quiet" defined, opening "default" has to fail on any machine, with or without a
    // sound card.
    auto alsa = platform::NewAlsaAudioBackend("pcm.quiet { type null }\n");
    EXPECT_EQ(alsa->DefaultOutputDevice(), 0);
    EXPECT_NE(alsa->LastError().find("snd_pcm_open \"default\""), std::string::npos) << alsa->LastError();
    auto output = alsa->CreateOutput(nullptr);
    EXPECT_FALSE(output->Start());
    EXPECT_FALSE(output->Running());
    EXPECT_NE(output->LastError().find("\"default\""), std::string::npos) << output->LastError();
    EXPECT_FALSE(output->SetDevice(42));

    // The closing brace is left out, so the text does not parse; this too must end in "no device".
    auto broken = platform::NewAlsaAudioBackend("pcm.quiet { type null ");
    EXPECT_EQ(broken->DefaultOutputDevice(), 0);
}

TEST(AlsaAudio, TheSystemListsItsDevicesByTheirHints) {
    // Every ALSA installation defines "null", with or without a sound card.
    std::vector<platform::AudioDeviceInfo> devices = platform::NewAlsaAudioBackend()->Devices();
    auto null = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.name == "null"; });
    ASSERT_NE(null, devices.end());
    EXPECT_TRUE(null->output && null->input);
    EXPECT_FALSE(null->description.empty());
    // The tests above find "default" under id 1, so "null" must have another.
    EXPECT_GT(null->id, 1);
}

// Makes the inline devices the process-wide audio backend for one test. SetAudio gets a plain
// pointer while the fixture keeps ownership, so TearDown takes it back before alsa is destroyed.
// Speakers and players are locals of the test body and are gone by then.
class AlsaPlayback : public testing::Test {
protected:
    void SetUp() override {
        alsa = platform::NewAlsaAudioBackend(Configuration(dir));
        platform::SetAudio(alsa.get());
        // Lets PlayWav find "ring.wav" by its bare name.
        WaveFolder::SetFolder(dir.Path());
    }
    void TearDown() override {
        WaveFolder::SetFolder("");
        platform::SetAudio(nullptr);
    }

    TempDir dir;
    std::unique_ptr<platform::AudioBackend> alsa;
};

TEST_F(AlsaPlayback, AWavFileAt8kComesOutSampleExactAt16k) {
    // 250 ms: the player hands it all over at once, so the device plays it
    // through whatever the machine's load does to the player's thread.
    std::vector<short> file(2000);
    // The tone swings between -5000 and 11000, well inside 16 bits.
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<short>(3000 + 8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 8000));
    WaveFile wav;
    ASSERT_EQ(wav.Create(dir.File("ring.wav").c_str(), WaveFile::FormatPCM, 8000), 0);
    ASSERT_EQ(wav.Write(file.data(), static_cast<int>(file.size())), 2000);
    ASSERT_EQ(wav.Close(), 0);
    std::vector<short> expected(4000);
    // A filter of the test's own, with an empty history, gives the reference: two outputs for each
    // input, so 2000 samples become 4000. The match is exact only if the player's conversion also
    // starts from an empty history.
    FIR fir;
    fir.Init(SampleRate16k8k);
    fir.Interpolate(file.data(), 2000, expected.data());

    auto speaker = std::make_unique<SpeakerDevice>(0);
    TriggerThread thread;
    std::unique_ptr<WavePlayer> player;
    thread.Run([&] {
        player = std::make_unique<WavePlayer>(speaker.get());
        player->PlayWav("ring.wav", false);
    });
    // The count tells what the speaker has played, not what has reached the file, so the file is
    // polled as well.
    ASSERT_TRUE(WaitFor([&] { return speaker->SamplesPlayed() >= 4000; })) << speaker->SamplesPlayed();
    const std::string out = dir.File("out.raw");
    ASSERT_TRUE(WaitFor([&] { return Find(ReadRaw(out), expected) >= 0; }));
    // The player holds a plain pointer to the speaker, so it has to go first.
    thread.Run([&] { player.reset(); });
    speaker.reset();

    // Read again now that the speaker is gone, so the check of the end covers everything it wrote.
    const std::vector<short> played = ReadRaw(out);
    const long at = Find(played, expected);
    ASSERT_GE(at, 0);
    EXPECT_TRUE(std::all_of(played.begin(), played.begin() + at, [](short s) { return s == 0; }))
        << "silence before it";
    // The 4000 expected samples end at + 4000; from there on even the filter's tail would count as
    // an error.
    EXPECT_TRUE(std::all_of(played.begin() + at + 4000, played.end(), [](short s) { return s == 0; }))
        << "and after";
}

TEST_F(AlsaPlayback, ARunningSpeakerMovesToTheDeviceChosen) {
    int quiet = 0;
    // Keeps 0 when no device has the name. The assertion below is needed because 0 as a device
    // means the default one, and the test would then start on the wrong device.
    for (const platform::AudioDeviceInfo& d : alsa->Devices())
        quiet = d.name == "quiet" ? d.id : quiet;
    ASSERT_NE(quiet, 0);
    SpeakerDevice speaker(quiet);
    speaker.Open();
    const std::string out = dir.File("out.raw");
    // The file belongs to "default" alone, so its absence shows that the open speaker uses
    // "quiet".
    ASSERT_NE(access(out.c_str(), F_OK), 0) << "nothing plays on the default yet";
    speaker.SetOutput(0);
    // Each frame is 480 samples or 960 bytes, so the four hold 1920 samples of the value 1000,
    // which cannot be taken for silence.
    std::vector<short> frame(480, 1000);
    for (int i = 0; i < 4; ++i)
        speaker.DataIndication(OSBuf::Alloc(reinterpret_cast<const unsigned char*>(frame.data()), 960));
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::vector<short> played = ReadRaw(out);
            // Counts the value instead of looking for one unbroken run, so silence between frames
            // does no harm, but a lost sample keeps the count below 4 * 480 = 1920.
            return std::count(played.begin(), played.end(), 1000) >= 1920;
        },
        60000));
    speaker.Close();
}

}  // namespace
