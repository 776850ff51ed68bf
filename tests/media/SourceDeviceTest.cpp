// The microphone over a backend the test drives: a 44.1 kHz stereo device
// picked down to 16 kHz frames across callbacks, the conversion's limits,
// mute, remote audio, a WAV file in place of the microphone, the choice of
// device and the log of a missing one.

#include "media/SourceDevice.h"

#include "kernel/OSBuf.h"
#include "media/WaveFile.h"
#include "media/WaveFolder.h"
#include "tests/support/FakeAudioBackend.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// The tests below put this at 480: a frame takes 1323 input samples at 44100 Hz, and 1323 * 16000
// / 44100 is 480, or 30 ms.
constexpr int kFrame = SourceDevice::kFrameSamples;

// Keeps the frames that reach it: the timestamp and the samples of each.
class FrameKeeper : public OSIO {
public:
    // Takes one buffer, a four-byte timestamp followed by kFrame 16-bit samples, appends both
    // parts to the vectors and frees the buffer. The length is checked with EXPECT because a
    // failing ASSERT cannot return from a function that has a result.
    int DataIndication(OSBuf* buf) override {
        EXPECT_EQ(buf->length, 4 + 2 * kFrame);
        uint32_t ts;
        std::memcpy(&ts, buf->data, 4);
        timestamps.push_back(ts);
        const auto* s = reinterpret_cast<const short*>(buf->data + 4);
        samples.insert(samples.end(), s, s + kFrame);
        buf->Free();
        return 0;
    }
    std::vector<uint32_t> timestamps;
    std::vector<short> samples;
};

// Mono 16 kHz input of the given values, as floats of the 16-bit scale.
std::vector<float> Mono(const std::vector<short>& values) {
    // The division is exact in a float, so samples from zero up come back unchanged. Negative ones
    // would not: -16384 becomes -0.5, which the device turns into -16383, so the tests here pass
    // none.
    std::vector<float> out;
    for (short v : values)
        out.push_back(static_cast<float>(v) / 32768.0f);
    return out;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search goes on one character after a match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The SourceDevice of a test is a local of its body, so it is destroyed before the backend and the
// receiver it is bound to.
class SourceDeviceTest : public testing::Test {
protected:
    FakeAudioBackend audio;
    FrameKeeper far;
};

TEST_F(SourceDeviceTest, A44kStereoDeviceIsPickedDownWithoutGapsOrRepeatsAcrossCallbacks) {
    SourceDevice source;
    source.SetInput(2);
    source.Bind(&far);
    ASSERT_TRUE(source.IsOpen());
    // Channel 0 numbers the input frames, channel 1 says what must not be heard.
    constexpr int kCallbackFrames = 512, kCallbacks = 40;
    for (int c = 0; c < kCallbacks; ++c) {
        std::vector<float> input;
        for (int f = 0; f < kCallbackFrames; ++f) {
            const int n = c * kCallbackFrames + f;
            // The wrap at 20000 keeps the value below full scale. The last output sample, number
            // 7199, comes from input frame 19842, so the repeated numbers are never reached in the
            // output.
            input.push_back(static_cast<float>(n % 20000) / 32768.0f);
            // The expected values are all zero or more, so a sample taken from this channel, or
            // mixed with it, fails the comparison.
            input.push_back(-0.5f);
        }
        audio.Capture(input);
    }
    // Each frame takes 1323 input frames: 20480 of them make 15 frames.
    ASSERT_EQ(far.timestamps.size(), 15u);
    for (size_t j = 0; j < far.samples.size(); ++j) {
        // The input position is cut to a whole frame: output 1 takes input 2 (2.756), output 2
        // takes input 5 (5.51), and output 480 takes input 1323. A position that was reset at a
        // callback or frame boundary would drift from this.
        const long expected = static_cast<long>(j * 44100 / 16000) % 20000;
        ASSERT_EQ(far.samples[j], expected) << "output sample " << j;
    }
    // A timestamp grows by 240 over 480 samples, so it runs at 8000 a second, not at the sample
    // rate.
    for (size_t k = 1; k < far.timestamps.size(); ++k)
        EXPECT_EQ(far.timestamps[k] - far.timestamps[k - 1], 240u);
    // Only samples are counted, 15 * 960 = 14400 bytes, without the timestamps.
    EXPECT_EQ(source.BytesDelivered(), 15u * 2 * kFrame);
}

// At the system's own rate every input sample is taken once, in order,
// however the callbacks cut the input against the frames.
TEST_F(SourceDeviceTest, A16kDeviceIsTakenSampleForSampleAcrossCallbacksOfAnySize) {
    SourceDevice source;
    source.Bind(&far);
    ASSERT_TRUE(source.IsOpen());
    // After the first 512 samples 32 are left over, one more makes 33, and the next 479 complete a
    // frame and leave 32 again. The 960 give two frames within one callback.
    const int sizes[] = {512, 1, 479, 481, 7, 960, 100};
    int n = 0;
    // Ends after 17 callbacks with 6072 samples, which is 12 frames and 312 samples still waiting,
    // well before the numbering wraps.
    for (int c = 0; n < 12 * kFrame; ++c) {
        std::vector<short> values;
        for (int f = 0; f < sizes[c % std::size(sizes)]; ++f)
            values.push_back(static_cast<short>(n++ % 20000));
        audio.Capture(Mono(values));
    }
    ASSERT_GE(far.samples.size(), static_cast<size_t>(12 * kFrame));
    for (size_t j = 0; j < far.samples.size(); ++j)
        ASSERT_EQ(far.samples[j], static_cast<short>(j % 20000)) << "output sample " << j;
}

struct ConversionCase {
    float in;
    short out;
};

TEST_F(SourceDeviceTest, SamplesRoundAsTheDeviceGivesThemAndSaturateAtTheLimits) {
    // The expected values fit scaling by 32768, adding a half and cutting toward zero: 0.5 gives
    // 16384.5 and so 16384, -0.5 gives -16383.5 and so -16383. What lies beyond 16 bits is held at
    // the limit, and NaN becomes silence.
    const ConversionCase cases[] = {
        {1.0f, 32767},           {1.5f, 32767},    {-1.0f, -32767}, {-1.5f, -32768},
        {32767 / 32768.0f, 32767}, {0.5f, 16384},  {-0.5f, -16383}, {0.0f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0}, {std::numeric_limits<float>::infinity(), 32767},
    };
    SourceDevice source;
    source.Bind(&far);
    std::vector<float> input;
    // The ten cases repeat until exactly one frame is full, because a shorter input would deliver
    // nothing.
    for (int i = 0; i < kFrame; ++i)
        input.push_back(cases[i % std::size(cases)].in);
    audio.Capture(input);
    ASSERT_EQ(far.samples.size(), static_cast<size_t>(kFrame));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(far.samples[i], cases[i].out) << "input " << cases[i].in;
}

TEST_F(SourceDeviceTest, MutedFramesAreSilentAndRemoteAudioStopsDelivery) {
    SourceDevice source;
    source.Bind(&far);
    const std::vector<float> loud = Mono(std::vector<short>(kFrame, 1000));
    source.SetMuteState(true);
    audio.Capture(loud);
    // Muting does not stop the flow: a whole frame still arrives, filled with zeros.
    ASSERT_EQ(far.samples.size(), static_cast<size_t>(kFrame));
    EXPECT_EQ(far.samples[0], 0);
    EXPECT_EQ(far.samples[kFrame - 1], 0);
    source.SetMuteState(false);
    audio.Capture(loud);
    EXPECT_EQ(far.samples.back(), 1000);

    OSIO partner;
    source.SetRemoteAudio(&partner, false);
    audio.Capture(loud);
    EXPECT_EQ(far.samples.size(), 2u * kFrame) << "nothing captured is delivered";
}

TEST_F(SourceDeviceTest, AWavFileReplacesTheMicrophoneUntilStopped) {
    TempDir dir;
    WaveFolder::SetFolder(dir.Path());
    std::vector<short> prompt(600);
    for (size_t i = 0; i < prompt.size(); ++i)
        prompt[i] = static_cast<short>(100 + i);
    WaveFile out;
    ASSERT_EQ(out.Create(dir.File("prompt.wav").c_str(), WaveFile::FormatPCM, 16000), 0);
    ASSERT_EQ(out.Write(prompt.data(), static_cast<int>(prompt.size())), 600);
    ASSERT_EQ(out.Close(), 0);
    // An empty but valid file: had the second StartWav below taken effect, zeros would stand where
    // the prompt's values, from 100 up, are expected.
    ASSERT_EQ(out.Create(dir.File("other.wav").c_str(), WaveFile::FormatPCM, 16000), 0);
    ASSERT_EQ(out.Close(), 0);

    SourceDevice source;
    source.Bind(&far);
    const std::vector<float> mic = Mono(std::vector<short>(kFrame, 7));
    source.StartWav("prompt.wav");
    source.StartWav("other.wav");  // one is active: ignored
    // Three frames are 1440 samples: 600 from the file, running over the frame boundary at 480,
    // then 840 zeros. The microphone's 7 must not fill the rest.
    for (int i = 0; i < 3; ++i)
        audio.Capture(mic);
    ASSERT_EQ(far.samples.size(), 3u * kFrame);
    for (size_t i = 0; i < prompt.size(); ++i)
        ASSERT_EQ(far.samples[i], prompt[i]) << i;
    for (size_t i = prompt.size(); i < far.samples.size(); ++i)
        ASSERT_EQ(far.samples[i], 0) << "an exhausted file is silence, at " << i;
    source.StopWav();
    audio.Capture(mic);
    EXPECT_EQ(far.samples.back(), 7) << "the microphone is back";

    // Stopped before the input thread took it: it never plays.
    source.StartWav("prompt.wav");
    source.StopWav();
    audio.Capture(mic);
    ASSERT_EQ(far.samples.size(), 5u * kFrame);
    // The first sample of the fifth frame, so not even the start of the file got in.
    EXPECT_EQ(far.samples[4 * kFrame], 7);

    for (const char* name : {"../prompt.wav", "x/prompt.wav"}) {
        source.StartWav(name);
        audio.Capture(mic);
        EXPECT_EQ(far.samples.back(), 7) << name;
    }
    WaveFolder::SetFolder("");
}

TEST_F(SourceDeviceTest, CaptureStartsOnAttachGoesOnAfterDetachAndMovesWithSetInput) {
    SourceDevice source;
    source.Attach(&far);
    source.Attach(&far);
    EXPECT_EQ(audio.inputStarts, 1);
    source.Detach();
    EXPECT_TRUE(source.IsOpen()) << "detach only unbinds";
    // An open device is moved by starting capture again on the new input, hence the second start.
    source.SetInput(2);
    EXPECT_EQ(audio.inputStarts, 2);
    ASSERT_NE(audio.RunningInput(), nullptr);
    EXPECT_EQ(audio.RunningInput()->device, 2);
    source.Close();
    EXPECT_EQ(audio.RunningInput(), nullptr);
    source.SetInput(0);
    EXPECT_FALSE(source.IsOpen()) << "a closed device stays closed";
}

TEST_F(SourceDeviceTest, AMissingInputIsLoggedOnceAndCapturedOnceItComes) {
    audio.present = false;
    TestConsole().Clear();
    SourceDevice source;
    EXPECT_TRUE(TestConsole().Contains("SourceDevice::SourceDevice - no input device present"));
    // Every Attach tries to open the device again, but only the first failure is logged.
    for (int call = 0; call < 3; ++call)
        source.Attach(&far);
    EXPECT_EQ(Count(TestConsole().Text(), "SourceDevice::Open - "), 1) << TestConsole().Text();
    EXPECT_FALSE(source.IsOpen());
    audio.present = true;
    source.Attach(&far);
    EXPECT_TRUE(source.IsOpen());
}

}  // namespace
