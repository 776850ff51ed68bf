// The computer's sound devices in a call: two media streams on loopback,
// with the speaker and the microphone on the ALSA backend of an inline
// configuration whose file plugin writes what is played to a file and reads
// what is captured from one. Without a sound card the devices say so once
// and the call goes on without them.

#include "rtp/MediaStream.h"

#include "h323/MSCap.h"
#include "kernel/OSClock.h"
#include "media/SourceDevice.h"
#include "media/SpeakerDevice.h"
#include "platform/AudioBackend.h"
#include "rtp/RTPEndPoint.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/rtp/MediaTestSupport.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TempDir.h"
#include "tests/support/Tone.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::vector<short> ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<short> samples(bytes.size() / 2);
    std::copy_n(bytes.data(), 2 * samples.size(), reinterpret_cast<char*>(samples.data()));
    return samples;
}

// The samples from the first loud one on.
std::vector<short> FromFirstSound(const std::vector<short>& s) {
    auto at = std::find_if(s.begin(), s.end(), [](short v) { return std::abs(v) > 1000; });
    return std::vector<short>(at, s.end());
}

struct Digits {
    std::mutex mutex;
    std::string got;
    static void Callback(void* ctx, char* digit, int) {
        auto* self = static_cast<Digits*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->got += digit;
    }
    std::string Got() {
        std::lock_guard<std::mutex> lock(mutex);
        return got;
    }
};

class AudioCallTest : public testing::Test {
protected:
    void TearDown() override {
        HangUp();
        platform::SetAudio(nullptr);
    }

    // Ends the call while its devices still exist: the streams unbind them.
    void HangUp() {
        control.Run([&] {
            delete a;
            delete b;
        });
        a = b = nullptr;
        OSClockSeam::Advance(100);
        EXPECT_TRUE(WaitUntil([&] { return RTPEndPoint::LiveCount() == 0; }));
    }

    // "default" plays into out.raw and captures in.raw, written here as
    // floats: two seconds of 1 kHz at -10 dBFS.
    void UseFileDevices() {
        std::ofstream in(dir.File("in.raw"), std::ios::binary);
        for (short s : tone::Make(1000, 10362, 16000, 32000)) {
            const float f = static_cast<float>(s) / 32768.0f;
            in.write(reinterpret_cast<const char*>(&f), sizeof f);
        }
        in.close();
        Use("pcm.!default {\n"
            "  type asym\n"
            "  playback.pcm { type file slave.pcm { type null } file \"" + dir.File("out.raw") + "\" format raw }\n"
            "  capture.pcm { type file slave.pcm { type null } file \"/dev/null\" infile \"" + dir.File("in.raw") +
            "\" format raw }\n"
            "}\n");
    }
    void Use(const std::string& configuration) {
        alsa = platform::NewAlsaAudioBackend(configuration);
        platform::SetAudio(alsa.get());
    }

    // Two streams that talk G.711 A-law to each other; b sends received
    // audio to its receive device as it comes when directB is set.
    void Pair(bool directB) {
        MSA* msaA = nullptr;
        MSA* msaB = nullptr;
        control.Run([&] {
            a = new MediaStream(1, false);
            b = new MediaStream(1, directB);
            msaA = a->GetMSA(true);
            msaB = b->GetMSA(true);
            MSA toB = FarView(msaB), toA = FarView(msaA);
            a->SetMSA(&toB);
            b->SetMSA(&toA);
            b->SetDTMFCallback(Digits::Callback, &digitsB);
        });
        ASSERT_NE(msaA, nullptr);
        ASSERT_NE(msaB, nullptr);
    }
    static MSA FarView(MSA* local) {
        MSA m;
        m.rtp.Set(kLoopback, local->rtp.Port());
        m.rtcp.Set(kLoopback, local->rtcp.Port());
        m.cap.StdAudio(MSCap::kG711Alaw64k, 30);
        m.eventPayloadType = 101;
        return m;
    }
    void Bind(MediaStream* s, OSIO* tx, OSIO* rx) {
        control.Run([&] {
            if (tx != nullptr)
                s->BindTx(tx);
            if (rx != nullptr)
                s->BindRx(rx);
        });
    }

    TempDir dir;
    std::unique_ptr<platform::AudioBackend> alsa;
    TriggerThread control;  // the call-control thread
    MediaStream* a = nullptr;
    MediaStream* b = nullptr;
    Digits digitsB;
};

TEST_F(AudioCallTest, AReceivedToneLandsInTheSpeakersFile) {
    UseFileDevices();
    SpeakerDevice speaker(0);
    SourceDevice microphone;  // b's own side of the call, which paces what it hears
    Pair(false);
    Bind(b, &microphone, &speaker);
    FrameSource far;
    Bind(a, &far, nullptr);
    far.SendAll(TestTone(30));
    ASSERT_TRUE(WaitUntil([&] { return speaker.SamplesPlayed() >= 4800; }, 60000)) << speaker.SamplesPlayed();
    const std::string out = dir.File("out.raw");
    ASSERT_TRUE(WaitUntil([&] { return FromFirstSound(ReadRaw(out)).size() >= 4800; }, 60000));
    microphone.Close();
    HangUp();

    const std::vector<short> heard = tone::Slice(FromFirstSound(ReadRaw(out)), 480, 3840);
    EXPECT_NEAR(tone::Frequency(heard, 16000), 1000, 2);
    EXPECT_NEAR(tone::LevelDb(heard), tone::LevelDb(TestTone(1)), 1);
}

TEST_F(AudioCallTest, ACapturedFileReachesTheFarEnd) {
    UseFileDevices();
    SourceDevice microphone;
    FrameSink far;
    Pair(true);
    Bind(b, nullptr, &far);
    Bind(a, &microphone, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return far.Samples().size() >= 9600; }, 60000)) << far.Samples().size();
    microphone.Close();
    HangUp();

    // Past the filters' settling, within the two seconds of the file.
    const std::vector<short> heard = tone::Slice(far.Samples(), 1920, 7680);
    EXPECT_NEAR(tone::Frequency(heard, 16000), 1000, 2);
    EXPECT_NEAR(tone::LevelDb(heard), tone::LevelDb(TestTone(1)), 1);
}

TEST_F(AudioCallTest, WithoutASoundCardTheDevicesSaySoAndTheCallGoesOn) {
    Use("pcm.quiet { type null }\n");  // a machine without a card: no default device
    TestConsole().Clear();
    SpeakerDevice speaker(0);
    SourceDevice microphone;
    Pair(false);
    Bind(b, &microphone, &speaker);
    FrameSource far;
    Bind(a, &far, nullptr);
    char digit[] = "5";
    control.Run([&] { a->DTMFDigit(digit, 0); });
    far.SendAll(TestTone(20));
    EXPECT_TRUE(WaitUntil([&] { return digitsB.Got() == "5"; })) << digitsB.Got();
    const std::string log = TestConsole().Text();
    EXPECT_NE(log.find("SpeakerDevice::SpeakerDevice - no output device present"), std::string::npos) << log;
    EXPECT_NE(log.find("SourceDevice::SourceDevice - no input device present"), std::string::npos) << log;
    EXPECT_FALSE(microphone.IsOpen());
    EXPECT_EQ(speaker.SamplesPlayed(), 0u);
    HangUp();
}

}  // namespace
