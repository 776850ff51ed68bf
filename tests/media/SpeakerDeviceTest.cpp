// The speaker over a backend the test drives: priming and underruns, the
// open count shared by its users, the capped playout stream, the remote
// audio port, recording and the log of a missing device.

#include "media/SpeakerDevice.h"

#include "kernel/OSBuf.h"
#include "media/WaveFile.h"
#include "media/WaveFolder.h"
#include "tests/support/FakeAudioBackend.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// In samples; queue sizes are in bytes, so one such frame counts as 960.
constexpr uint32_t kFrame = 480;

// A frame whose every sample is value.
OSBuf* Frame(short value, uint32_t samples = kFrame) {
    std::vector<short> s(samples, value);
    return OSBuf::Alloc(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(2 * samples));
}

// Checks the samples from "from" up to but not including "to", cut to the length of s. An empty
// vector fails, so a render that returned nothing cannot pass as silence.
bool All(const std::vector<short>& s, short value, size_t from = 0, size_t to = SIZE_MAX) {
    for (size_t i = from; i < s.size() && i < to; ++i) {
        if (s[i] != value)
            return false;
    }
    return !s.empty();
}

// Keeps what reaches it.
class Keeper : public OSIO {
public:
    // Records the length in bytes and frees the buffer, which ends with this receiver.
    int DataIndication(OSBuf* buf) override {
        lengths.push_back(buf->length);
        buf->Free();
        return 0;
    }
    std::vector<int> lengths;
};

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A SpeakerDevice made in a test body is destroyed before this backend, which the test drives by
// calling Render in place of an audio thread.
class SpeakerDeviceTest : public testing::Test {
protected:
    FakeAudioBackend audio;
};

TEST_F(SpeakerDeviceTest, PlaysAfterThreeCallbacksOfAudioAndPrimesAgainAfterAnUnderrun) {
    SpeakerDevice speaker(0);
    speaker.Open();
    speaker.DataIndication(Frame(1));
    speaker.DataIndication(Frame(2));
    // Starting takes three requests' worth, 3 * 480 = 1440 samples, and only 960 are queued. They
    // stay queued while silence is played.
    EXPECT_TRUE(All(audio.Render(kFrame), 0)) << "two frames are not enough to start";
    speaker.DataIndication(Frame(3));
    EXPECT_TRUE(All(audio.Render(kFrame), 1));
    EXPECT_TRUE(All(audio.Render(kFrame), 2));
    EXPECT_TRUE(All(audio.Render(kFrame), 3));
    // Only queued audio counts; the silent callback before it added nothing.
    EXPECT_EQ(speaker.SamplesPlayed(), 3 * kFrame);

    // Half a frame: it plays, the rest is silence, and the speaker starves.
    speaker.DataIndication(Frame(4, kFrame / 2));
    // The third render emptied the queue exactly, and that is no underrun: otherwise these 240
    // samples would be held back for priming. Coming up short in this request is what makes the
    // speaker prime again.
    std::vector<short> out = audio.Render(kFrame);
    EXPECT_TRUE(All(out, 4, 0, kFrame / 2));
    EXPECT_TRUE(All(out, 0, kFrame / 2));
    speaker.DataIndication(Frame(5));
    speaker.DataIndication(Frame(6));
    EXPECT_TRUE(All(audio.Render(kFrame), 0)) << "primed again from the start";
    speaker.DataIndication(Frame(7));
    EXPECT_TRUE(All(audio.Render(kFrame), 5));
    // Three frames, the half frame and frame 5 make 1440 + 240 + 480 = 2160 samples; the silence
    // that filled the gaps is left out.
    EXPECT_EQ(speaker.SamplesPlayed(), 4 * kFrame + kFrame / 2);
}

TEST_F(SpeakerDeviceTest, ARequestSplitOverBuffersIsFilledInOrderAndZeroFramesLeaveThemAlone) {
    SpeakerDevice speaker(0);
    speaker.Open();
    for (short v = 1; v <= 4; ++v)
        speaker.DataIndication(Frame(v, 200));
    // 800 samples queued: enough for 240-frame requests, filled over two buffers.
    std::vector<short> out = audio.Render(240, 2);
    EXPECT_TRUE(All(out, 1, 0, 200));
    EXPECT_TRUE(All(out, 2, 200, 240));
    // A request for nothing must not count as an underrun either: with 560 samples left, fewer
    // than the 720 needed to prime, the next request would then be silent.
    audio.Render(0);
    EXPECT_EQ(speaker.Queued(), 2u * 560) << "nothing asked, nothing taken";
    // Once playing, a request needs only what it takes.
    out = audio.Render(240);
    // The 160 samples left of the second buffer come first, then 80 of the third, so a partly used
    // buffer keeps its position between requests.
    EXPECT_TRUE(All(out, 2, 0, 160));
    EXPECT_TRUE(All(out, 3, 160));
}

TEST_F(SpeakerDeviceTest, RunsWhileAnyOfItsUsersHoldsItOpen) {
    SpeakerDevice speaker(0);
    // The output exists once the speaker is constructed, before anything opens it, so the pointer
    // can be taken here.
    FakeAudioBackend::Output* output = audio.LastOutput();
    Keeper call;
    speaker.Detach();
    EXPECT_EQ(speaker.OpenCount(), 0) << "a detach without an attach closes nothing";
    // Bind and Open each add one to the count, but only the step from zero to one starts the
    // output.
    speaker.Bind(&call);  // a call's media stream
    speaker.Open();       // a WAV player
    EXPECT_EQ(speaker.OpenCount(), 2);
    EXPECT_EQ(output->starts, 1);
    speaker.Attach(&call);
    EXPECT_EQ(speaker.OpenCount(), 2) << "attaching again while attached opens nothing";

    speaker.DataIndication(Frame(1));
    // Takes back the one count that Bind added. The queue is left alone, since the remaining user
    // may still have audio in it.
    speaker.UnBind();
    EXPECT_TRUE(output->running) << "the player still holds it";
    EXPECT_EQ(speaker.Queued(), 2 * kFrame);
    speaker.Close();
    EXPECT_FALSE(output->running);
    EXPECT_EQ(output->stops, 1);
    EXPECT_EQ(speaker.Queued(), 0u) << "closing flushes the stream";
    // One Close too many leaves the count at zero; a negative count would swallow the next Open.
    speaker.Close();
    EXPECT_EQ(speaker.OpenCount(), 0);
    EXPECT_EQ(output->stops, 1);
}

TEST_F(SpeakerDeviceTest, AFullPlayoutStreamDropsTheOldestAudio) {
    SpeakerDevice speaker(0);
    speaker.Open();
    TestConsole().Clear();
    // The stream holds 16000 bytes and a frame has 960, so it overflows from the seventeenth frame
    // on. The 24 frames that overflow it share one log line.
    for (short v = 0; v < 40; ++v)
        speaker.DataIndication(Frame(v));
    EXPECT_EQ(speaker.Queued(), SpeakerDevice::kPlayoutBytes);
    EXPECT_EQ(Count(TestConsole().Text(), "playout full"), 1) << "one line for one overflow";
    // The newest 16000 bytes: the last 320 samples of frame 23, then 24 onwards.
    std::vector<short> out = audio.Render(kFrame);
    // 24000 bytes hold more than fits: of the 38400 sent, frames 24 to 39 take 15360, which leaves
    // 640 bytes, or 320 samples, for the end of frame 23.
    EXPECT_TRUE(All(out, 23, 0, 320));
    EXPECT_TRUE(All(out, 24, 320));
    EXPECT_TRUE(All(audio.Render(kFrame), 24, 0, 320));
}

TEST_F(SpeakerDeviceTest, WithRemoteAudioBoundFramesGoToThePeerInstead) {
    SpeakerDevice speaker(0);
    speaker.Open();
    Keeper partner;
    // While a peer is set, frames bypass the playout queue completely; a null peer brings local
    // playing back.
    speaker.SetRemoteAudio(&partner, false);
    speaker.DataIndication(Frame(1));
    EXPECT_EQ(partner.lengths, std::vector<int>{2 * kFrame});
    EXPECT_EQ(speaker.Queued(), 0u);
    speaker.SetRemoteAudio(nullptr, false);
    speaker.DataIndication(Frame(1));
    EXPECT_EQ(speaker.Queued(), 2 * kFrame);
}

TEST_F(SpeakerDeviceTest, RecordsWhatPlaysIntoAFileOfTheDataFolder) {
    TempDir dir;
    WaveFolder::SetFolder(dir.Path());
    SpeakerDevice speaker(0);
    speaker.Open();
    for (short v = 1; v <= 3; ++v)
        speaker.DataIndication(Frame(v));
    speaker.StartRecord("call.wav");
    EXPECT_TRUE(speaker.Recording());
    // A recording is already running, so this name is ignored and no file is made for it.
    speaker.StartRecord("other.wav");
    audio.Render(kFrame);
    audio.Render(kFrame);
    // The file is finished by the next callback and not here, so a render must come before the
    // file is read back.
    speaker.StopRecord();
    audio.Render(kFrame);  // closes the file instead of writing
    EXPECT_FALSE(speaker.Recording());

    WaveFile wav;
    ASSERT_EQ(wav.Open(dir.File("call.wav").c_str()), 0);
    // Room for twice the expected samples, so that a third recorded frame would show up in the
    // count.
    std::vector<short> got(4 * kFrame);
    got.resize(static_cast<size_t>(wav.Read(got.data(), static_cast<int>(got.size()))));
    ASSERT_EQ(got.size(), 2 * kFrame);
    EXPECT_TRUE(All(got, 1, 0, kFrame));
    EXPECT_TRUE(All(got, 2, kFrame));
    WaveFile other;
    EXPECT_NE(other.Open(dir.File("other.wav").c_str()), 0) << "a second recording does not start";
    WaveFolder::SetFolder("");
}

TEST_F(SpeakerDeviceTest, ARecordingNameThatLeavesTheDataFolderIsRefused) {
    TempDir dir;
    WaveFolder::SetFolder(dir.File("data"));
    SpeakerDevice speaker(0);
    speaker.Open();
    for (const char* name : {"../call.wav", "sub/call.wav", "/tmp/call.wav", "", static_cast<const char*>(nullptr)}) {
        speaker.StartRecord(name);
        EXPECT_FALSE(speaker.Recording()) << (name != nullptr ? name : "null");
    }
    // This is where "../call.wav" would land, one level above the data folder.
    EXPECT_NE(access(dir.File("call.wav").c_str(), F_OK), 0);
    WaveFolder::SetFolder("");
}

TEST_F(SpeakerDeviceTest, AMissingDeviceIsLoggedOnceAndOpensWhenItComes) {
    audio.present = false;
    TestConsole().Clear();
    SpeakerDevice speaker(0);
    EXPECT_TRUE(TestConsole().Contains("SpeakerDevice::SpeakerDevice - no output device present"));
    // A failed Open is tried again on every call but told once, and the Close that follows it does
    // no harm to later attempts.
    for (int call = 0; call < 3; ++call) {
        speaker.Open();
        speaker.Close();
    }
    EXPECT_EQ(Count(TestConsole().Text(), "SpeakerDevice::Open - "), 1) << TestConsole().Text();
    EXPECT_FALSE(audio.LastOutput()->running);

    audio.present = true;
    speaker.Open();
    EXPECT_TRUE(audio.LastOutput()->running);
    speaker.Close();
    audio.present = false;
    speaker.Open();
    // The text was not cleared in between, so this is the first failure plus one new one. A
    // successful Open is what allows the next failure to be logged.
    EXPECT_EQ(Count(TestConsole().Text(), "SpeakerDevice::Open - "), 2) << "told again after it had worked";
}

TEST_F(SpeakerDeviceTest, SetOutputChoosesTheDeviceAndZeroTheDefault) {
    SpeakerDevice speaker(-1);
    FakeAudioBackend::Output* output = audio.LastOutput();
    EXPECT_EQ(output->device, -1) << "the default output wherever it goes";
    speaker.SetOutput(2);
    EXPECT_EQ(output->device, 2);
    // Zero is turned into the number of a device, 1 in this backend, whereas -1 above was passed
    // on as it is.
    speaker.SetOutput(0);
    EXPECT_EQ(output->device, 1);
    TestConsole().Clear();
    // An unknown id leaves the present device in use and is only logged.
    speaker.SetOutput(9);
    EXPECT_EQ(output->device, 1);
    EXPECT_TRUE(TestConsole().Contains("SpeakerDevice::SetOutput - no output device with id 9"));
}

}  // namespace
