// The partner client's audio with partner audio on, against a scripted
// server: the paths go to the station's speech devices at the words that
// put a call through, only in binary mode, and come back when the last call
// is removed, the link drops or the link ends (as remote audio on desk-phone
// hardware); a 1 kHz tone from the microphone reaches the server as 8 kHz
// A-law and the server's tone plays at the speaker at 16 kHz, frequency
// and level kept; at most six frames are in flight towards the server, and
// none are held back for binary mode.

#include "app/partner/POTSPartner.h"

#include "app/call/PALock.h"
#include "app/partner/POTSPartnerAudioReceiver.h"
#include "app/partner/POTSPartnerAudioSender.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "media/G711.h"
#include "media/MediaDevice.h"
#include "network/AsyncSocket.h"
#include "tests/app/call/CallThreadFixture.h"
#include "tests/app/partner/ScriptedPartnerServer.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/Tone.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kReplyMs = ScriptedPartnerServer::kReplyMs;
constexpr int kToneHz = 1000;
constexpr double kAmplitude = 10000;

// The station's microphone: blocks the test captures go to the layer bound
// to it, a timestamp in front as a capture device puts it.
class Microphone : public MediaDevice {
public:
    void Capture(const short* samples, size_t n, uint32_t stamp) {
        OSBuf* buf = OSBuf::Alloc(static_cast<int>(n * sizeof(short) + 8));
        buf->PushData(reinterpret_cast<const unsigned char*>(samples), static_cast<unsigned short>(n * sizeof(short)));
        buf->PushData(reinterpret_cast<const unsigned char*>(&stamp), 4);
        HandToPeer(buf);
    }
};

// The station's speaker: keeps the bytes of every block it is given.
class Speaker : public MediaDevice {
public:
    int DataIndication(OSBuf* buf) override {
        std::lock_guard<std::mutex> lock(m);
        blocks.emplace_back(buf->data, buf->data + buf->length);
        buf->Free();
        return 0;
    }
    size_t Blocks() {
        std::lock_guard<std::mutex> lock(m);
        return blocks.size();
    }
    std::vector<std::vector<unsigned char>> Taken() {
        std::lock_guard<std::mutex> lock(m);
        return blocks;
    }

private:
    std::mutex m;
    std::vector<std::vector<unsigned char>> blocks;
};

std::string Alaw(const std::vector<short>& samples, size_t at, size_t n) {
    std::string out(n, '\0');
    LinearToAlaw(samples.data() + at, reinterpret_cast<unsigned char*>(&out[0]), static_cast<int>(n));
    return out;
}

std::vector<short> Linear(const std::string& alaw) {
    std::vector<short> out(alaw.size());
    AlawToLinear(reinterpret_cast<const unsigned char*>(alaw.data()), out.data(), static_cast<int>(alaw.size()));
    return out;
}

void ExpectTone(const std::vector<short>& out, int rate, double levelIn) {
    const std::vector<short> settled = tone::Slice(out, rate / 50);
    EXPECT_NEAR(tone::Frequency(settled, rate), kToneHz, 5);
    EXPECT_NEAR(tone::LevelDb(settled), levelIn, 0.5);
}

class PartnerClientAudioTest : public CallThreadFixture {
protected:
    void SetUp() override {
        CallThreadFixture::SetUp();
        IndirectPartner = true;
        global_audioPartner = true;
        app.partner_host = "127.0.0.1";
        app.partner_port = server.Port();
        app.partner_code = "4711";
        app.login_user = "anna";
        app.login_password = "2468";
        app.microphone = &microphone;
        app.speaker = &speaker;
        TestConsole().Clear();
    }
    void TearDown() override {
        Unlink();
        {
            PALock lock("test");
            app.call_list.Flush();
        }
        app.current_call = nullptr;
        app.microphone = nullptr;
        app.speaker = nullptr;
        global_audioPartner = false;
        AsyncSocket::real_hardware.store(false);
        CallThreadFixture::TearDown();
    }
    void Make() {
        OnCallThread([&] {
            link = new POTSPartner(&app);
            app.pots_partner = link;
        });
    }
    void Unlink() {
        if (link == nullptr)
            return;
        OnCallThread([&] {
            app.pots_partner = nullptr;
            delete link;
        });
        link = nullptr;
    }
    // A link in binary mode.
    void MakeBinary() {
        Make();
        ASSERT_TRUE(server.AcceptBinary());
    }
    // Which of the two paths are joined with their device both ways: "" for
    // none, else "microphone", "speaker" or both.
    std::string Routed() {
        std::string joined;
        OnCallThread([&] {
            OSIO* sender = link->AudioSender();
            OSIO* receiver = link->AudioReceiver();
            if (microphone.Peer() == sender && sender->Peer() == &microphone)
                joined += "microphone";
            if (speaker.Peer() == receiver && receiver->Peer() == &speaker)
                joined += joined.empty() ? "speaker" : " speaker";
        });
        return joined;
    }
    // Whether no path is joined with either device.
    bool DevicesFree() {
        bool free = false;
        OnCallThread([&] {
            free = microphone.Peer() == &OSNullIO && speaker.Peer() == &OSNullIO && !microphone.HasRemoteAudio() &&
                   !speaker.HasRemoteAudio();
        });
        return free;
    }
    void Lines(const std::string& lines) {
        server.SendLine(lines);
        ASSERT_TRUE(server.Handled());
    }

    ScriptedPartnerServer server;
    Microphone microphone;
    Speaker speaker;
    POTSPartner* link = nullptr;
};

TEST_F(PartnerClientAudioTest, TheWordsThatPutACallThroughRouteTheAudioAndTheLastRemovedCallTakesItBack) {
    Make();
    ASSERT_TRUE(server.Accept());
    ASSERT_EQ(server.Line().rfind("LOGIN,", 0), 0u);
    // Before binary mode a connected call leaves the devices alone.
    server.Send("NEWCALL,,00000001\ninCONNECT,,00000001\nREMOVECALL,,00000001\nKEEPALIVE\n");
    for (std::string line = server.Line(); line != "KEEPALIVEOK" && !line.empty();)
        line = server.Line();
    EXPECT_TRUE(DevicesFree());
    server.Send(ScriptedPartnerServer::kLoggedInAs);
    ASSERT_EQ(server.Line(), "BINARY");
    server.Send("BINARY\n");
    ASSERT_EQ(server.FrameOf(0), "BLFSTART\n");

    // Each word with the fields it has after the call's ids.
    const std::vector<std::pair<std::string, std::string>> words = {
        {"inPROGRESS", ",1,0,0"}, {"inCONNECT", ""}, {"outCONNECT", ""}};
    int id = 0x10;
    for (const auto& word : words) {
        SCOPED_TRACE(word.first);
        char first[16], second[16];
        std::snprintf(first, sizeof first, "%08x", ++id);
        std::snprintf(second, sizeof second, "%08x", ++id);
        Lines(std::string("NEWCALL,,") + first + "\nNEWCALL,," + second + "\n");
        EXPECT_TRUE(DevicesFree()) << "a new call alone routes nothing";
        Lines(word.first + ",," + first + word.second + "\n");
        EXPECT_EQ(Routed(), "microphone speaker");
        // The audio stays while a call is left.
        Lines(std::string("REMOVECALL,,") + first + "\n");
        EXPECT_EQ(Routed(), "microphone speaker");
        Lines(std::string("REMOVECALL,,") + second + "\n");
        EXPECT_TRUE(DevicesFree());
    }
}

TEST_F(PartnerClientAudioTest, OnDeskPhoneHardwareThePathsAreTheDevicesRemoteAudio) {
    AsyncSocket::real_hardware.store(true);
    MakeBinary();
    Lines("NEWCALL,,00000021\noutCONNECT,,00000021\n");
    OnCallThread([&] {
        auto* input = dynamic_cast<MediaDeviceRemoteIO*>(link->AudioSender()->Peer());
        auto* output = dynamic_cast<MediaDeviceRemoteIO*>(link->AudioReceiver()->Peer());
        ASSERT_NE(input, nullptr);
        ASSERT_NE(output, nullptr);
        EXPECT_EQ(input->device, &microphone);
        EXPECT_EQ(output->device, &speaker);
        EXPECT_EQ(microphone.Peer(), &OSNullIO);
    });
    Lines("REMOVECALL,,00000021\n");
    EXPECT_TRUE(DevicesFree());
}

TEST_F(PartnerClientAudioTest, TheLinkTakesTheAudioBackWhenItDropsAndWhenItEnds) {
    MakeBinary();
    Lines("NEWCALL,,00000031\ninCONNECT,,00000031\n");
    ASSERT_EQ(Routed(), "microphone speaker");
    // The server goes: the link drops and reconnects 10 s later.
    server.Drop();
    EXPECT_TRUE(WaitFor([&] { return DevicesFree(); }, kReplyMs));
    OSClockSeam::Advance(POTSPartner::kRetryMs);
    ASSERT_TRUE(server.AcceptBinary());
    Lines("NEWCALL,,00000032\ninCONNECT,,00000032\n");
    ASSERT_EQ(Routed(), "microphone speaker");
    Unlink();
    EXPECT_TRUE(DevicesFree());
}

TEST_F(PartnerClientAudioTest, AToneCrossesTheLinkBothWaysInTheLinksFormat) {
    MakeBinary();
    Lines("NEWCALL,,00000041\ninCONNECT,,00000041\n");
    ASSERT_EQ(Routed(), "microphone speaker");

    // Microphone to server: each 30 ms block one frame of 240 A-law bytes.
    const int frames = 33;
    const std::vector<short> wide = tone::Make(kToneHz, kAmplitude, 16000, 480 * frames);
    std::vector<short> received;
    for (int i = 0; i < frames; ++i) {
        microphone.Capture(wide.data() + 480 * i, 480, static_cast<uint32_t>(240 * i));
        const std::string frame = server.FrameOf(POTSPartner::kAudio);
        ASSERT_EQ(frame.size(), 240u) << "frame " << i;
        const std::vector<short> narrow = Linear(frame);
        received.insert(received.end(), narrow.begin(), narrow.end());
    }
    ExpectTone(received, 8000, tone::LevelDb(wide));

    // Server to speaker: each A-law frame becomes 480 samples at 16 kHz.
    const std::vector<short> narrow = tone::Make(kToneHz, kAmplitude, 8000, 240 * frames);
    for (int i = 0; i < frames; ++i)
        server.SendFrame(POTSPartner::kAudio, Alaw(narrow, static_cast<size_t>(240 * i), 240));
    ASSERT_TRUE(WaitFor([&] { return speaker.Blocks() == static_cast<size_t>(frames); }, kReplyMs));
    std::vector<short> played;
    for (const auto& block : speaker.Taken()) {
        ASSERT_EQ(block.size(), 960u);
        const size_t at = played.size();
        played.resize(at + block.size() / 2);
        std::memcpy(played.data() + at, block.data(), block.size());
    }
    ExpectTone(played, 16000, tone::LevelDb(narrow));
}

TEST_F(PartnerClientAudioTest, AtMostSixFramesAreInFlightAndNoneWaitsForBinaryMode) {
    OSClockSeam::Freeze();
    const std::string silence(240, '\xd5');
    const auto sendFrames = [&](int n) {
        // All on the link's thread in one go: none can leave before the last.
        OnCallThread([&] {
            for (int i = 0; i < n; ++i)
                link->SendAudioFrame(OSBuf::Alloc(reinterpret_cast<const unsigned char*>(silence.data()), 240));
        });
    };
    Make();
    ASSERT_TRUE(server.Accept());
    ASSERT_EQ(server.Line().rfind("LOGIN,", 0), 0u);
    sendFrames(3);
    server.Send(ScriptedPartnerServer::kLoggedInAs);
    ASSERT_EQ(server.Line(), "BINARY");
    server.Send("BINARY\n");
    EXPECT_EQ(server.Frame(), std::make_pair(0, std::string("BLFSTART\n"))) << "no audio held back";

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        sendFrames(10);
        std::vector<std::string> audio;
        ASSERT_TRUE(server.Handled(POTSPartner::kAudio, audio));
        EXPECT_EQ(audio, std::vector<std::string>(6, silence));
    }
    EXPECT_TRUE(TestConsole().Contains("SendAudioFrame - discarding buffer"));
    OSClockSeam::Advance(POTSPartner::kStatsMs);
    EXPECT_TRUE(WaitFor(
        [] {
            return TestConsole().Contains(
                "POTSPartner::StatsTimerExpired - Tx count 23, discards 11, buffers 0 : Rx count 0, discards 0, "
                "buffers 0");
        },
        kReplyMs));
}

}  // namespace
