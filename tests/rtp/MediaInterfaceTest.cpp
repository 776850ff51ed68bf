// The media side of an endpoint: far-end audio queued and released at the
// pace of the microphone, and conferences, where the master mixes its
// microphone, its far end and its members' far ends and sends each party
// what the others say. Endpoints sit between stand-in sockets and devices;
// far-end frames are handed to the media side as the endpoint decodes them,
// or sent as A-law packets where the whole path is meant.

#include "rtp/MediaInterface.h"

#include "h323/MSCap.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "media/G711.h"
#include "media/SourceDevice.h"
#include "rtp/RTPEndPoint.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/rtp/MediaTestSupport.h"
#include "tests/support/FakeAudioBackend.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/Tone.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 16000;
constexpr int kNarrowRate = 8000;
constexpr int kSilenceRuns = 3;

// One call: its endpoint between stand-in sockets and devices.
struct Party {
    PacketTap data, control;
    FrameSource source;
    FrameSink sink;
    RTPEndPoint* endpoint = nullptr;
    unsigned short rtpPort = 0;
    uint16_t seq = 1;
    uint32_t ssrc = 0;

    MediaInterface& Media() { return endpoint->Media(); }

    // A decoded far-end frame, as the endpoint hands it on; false when no
    // buffer was free.
    bool Far(const short* samples, int n = kFrameSamples) {
        OSBuf* buf = OSBuf::TryAlloc(2 * n);
        if (buf == nullptr)
            return false;
        buf->PushData(reinterpret_cast<const unsigned char*>(samples), static_cast<unsigned short>(2 * n));
        _rtp_hdr header;
        header.seq = seq++;
        Media().ReceiveFromParent(buf, &header);
        return true;
    }
    bool Far(const std::vector<short>& samples) { return Far(samples.data(), static_cast<int>(samples.size())); }

    // One A-law packet from the far end.
    void FarPacket(const short* narrow, int n) {
        std::vector<uint8_t> codes(static_cast<size_t>(n));
        LinearToAlaw(narrow, codes.data(), n);
        endpoint->ReceiveFromStream(PacketBuffer(RtpPacket(8, seq, seq * 240u, ssrc, codes)), rtpPort);
        ++seq;
    }

    MediaInterface::State State() { return Media().Snapshot(); }
};

class MediaInterfaceTest : public testing::Test {
protected:
    void SetUp() override {
        liveEndPoints = RTPEndPoint::LiveCount();
        freeBuffers = FreeBuffers();
    }

    void TearDown() override {
        control.Run([this] {
            for (auto& p : parties) {
                if (p->endpoint != nullptr)
                    p->endpoint->Free();
            }
        });
        OSClockSeam::Advance(100);
        EXPECT_TRUE(WaitUntil([&] { return RTPEndPoint::LiveCount() == liveEndPoints; }))
            << RTPEndPoint::LiveCount() << " endpoints left";
        // The last deletion has returned, and with it the unbinding of the
        // devices and sockets that go with the parties.
        control.Run([] {});
        EXPECT_TRUE(WaitUntil([&] { return FreeBuffers() == freeBuffers; }))
            << FreeBuffers() << " free buffers, " << freeBuffers << " at the start";
        MediaInterface::debug.store(0);
    }

    // A call with an A-law far end; its devices bound when asked.
    Party& Add(bool devices = true, bool direct = false) {
        parties.push_back(std::make_unique<Party>());
        Party& p = *parties.back();
        p.rtpPort = static_cast<unsigned short>(7000 + 2 * parties.size());
        p.ssrc = 0x5000u + static_cast<uint32_t>(parties.size());
        control.Run([&] {
            SockAddr rtp(kLoopback, p.rtpPort), rtcp(kLoopback, static_cast<unsigned short>(p.rtpPort + 1));
            SockAddr farRtp(kLoopback, 6000), farRtcp(kLoopback, 6001);
            p.endpoint = new RTPEndPoint(rtp, rtcp, 1, direct);
            p.endpoint->BindStreamData(&p.data);
            p.endpoint->BindStreamControl(&p.control);
            if (devices) {
                p.endpoint->BindMediaSource(&p.source);
                p.endpoint->BindMediaSink(&p.sink);
            }
            p.endpoint->SetMSA(rtp, rtcp, farRtp, farRtcp, MSCap::kG711Alaw64k, 30, 101);
        });
        return p;
    }

    void Join(Party& master, Party& member) {
        control.Run([&] { master.endpoint->ConferenceAdd(member.endpoint); });
    }

    TriggerThread control;
    std::vector<std::unique_ptr<Party>> parties;
    int liveEndPoints = 0;
    int freeBuffers = 0;
};

// n samples counting on from next.
std::vector<short> Ramp(int* next, int n) {
    std::vector<short> s(static_cast<size_t>(n));
    for (short& x : s)
        x = static_cast<short>((*next)++);
    return s;
}

std::vector<short> Constant(short value, int n = kFrameSamples) { return std::vector<short>(static_cast<size_t>(n), value); }

double Db(double ratio) { return 20 * std::log10(ratio); }

// ---- The receive queue ----

// A script of far-end frames ('a') and captured frames ('c'): after each
// captured frame the sink has played the given number of frames, in the
// order they came and whole.
TEST_F(MediaInterfaceTest, FarEndAudioIsReleasedAtThePaceOfTheMicrophone) {
    struct Case {
        const char* name;
        std::string script;
        int farSamples;
        std::vector<size_t> played;
        int queued;
    };
    const Case cases[] = {
        {"held until three frames, then two played and one kept", "aaac", 480, {2}, 480},
        {"a steady far end plays two frames every second capture", "aaacacacacac", 480, {2, 2, 4, 4, 6}, 480},
        {"a burst is played at the next capture down to one frame", "aaaaac", 480, {4}, 480},
        {"starved, the queue waits for three frames again", "aaac" "ccc" "ac" "ac", 480, {2, 2, 2, 2, 2, 4}, 480},
        {"twenty-millisecond frames are cut into whole frames", "aaaaac", 320, {3}, 160},
        {"a flood keeps twenty frames and drops the rest", std::string(25, 'a') + "c", 480, {19}, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Party& p = Add();
        int next = 0;
        int arrived = 0;
        std::vector<size_t> played;
        for (char step : c.script) {
            if (step == 'a') {
                ASSERT_TRUE(p.Far(Ramp(&next, c.farSamples)));
                ++arrived;
            } else {
                p.source.Send(TestTone(1).data());
                played.push_back(p.sink.Frames());
            }
        }
        EXPECT_EQ(played, c.played);
        const std::vector<short> heard = p.sink.Samples();
        ASSERT_EQ(heard.size(), played.back() * kFrameSamples);
        for (size_t i = 0; i < heard.size(); ++i)
            ASSERT_EQ(heard[i], static_cast<short>(i)) << "sample " << i;
        EXPECT_EQ(p.State().receiveSamples, c.queued);
        EXPECT_FALSE(p.State().receiveReady);
        _rtp_callstats stats;
        p.endpoint->GetStats(&stats);
        const int dropped = arrived > MediaInterface::kReceiveFrames ? arrived - MediaInterface::kReceiveFrames : 0;
        EXPECT_EQ(stats.value[_rtp_callstats::kDropped], static_cast<uint32_t>(dropped));
        // The microphone's frames went out as they came.
        EXPECT_EQ(p.data.Count(), played.size());
    }
    EXPECT_TRUE(TestConsole().Contains("MIReceiveFromParent : DISCARDING NETWORK DATA FOR MEDIA"));
}

TEST_F(MediaInterfaceTest, DirectReceivePlaysEachFrameAsItArrivesAndMutingSilencesIt) {
    Party& p = Add(true, true);
    int next = 1;
    ASSERT_TRUE(p.Far(Ramp(&next, kFrameSamples)));
    EXPECT_EQ(p.sink.Frames(), 1u);
    p.Media().SetMuted(true);
    ASSERT_TRUE(p.Far(Ramp(&next, kFrameSamples)));
    const std::vector<short> heard = p.sink.Samples();
    ASSERT_EQ(heard.size(), 2u * kFrameSamples);
    EXPECT_EQ(heard[0], 1);
    EXPECT_EQ(tone::Slice(heard, kFrameSamples), Constant(0));
    EXPECT_EQ(p.State().receiveFrames, 0);
}

TEST_F(MediaInterfaceTest, AMutedCallStillSendsButPlaysSilenceAndATimestampAloneSendsNothing) {
    Party& p = Add();
    p.Media().SetMuted(true);
    int next = 1;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(p.Far(Ramp(&next, kFrameSamples)));
    p.source.Send(TestTone(1).data());
    EXPECT_EQ(p.data.Count(), 1u);
    EXPECT_EQ(p.sink.Samples(), std::vector<short>(2 * kFrameSamples, 0));
    // A frame of its timestamp only still paces the far end.
    ASSERT_TRUE(p.Far(Ramp(&next, kFrameSamples)));
    ASSERT_TRUE(p.Far(Ramp(&next, kFrameSamples)));
    p.source.Send(TestTone(1).data(), 0);
    EXPECT_EQ(p.data.Count(), 1u);
    EXPECT_EQ(p.sink.Frames(), 4u);
}

// ---- Sample arithmetic ----

TEST(MediaInterfaceSumTest, SumsAndDifferencesKeepThirteenBitsAndClipInsteadOfWrapping) {
    struct Case {
        short a, b, sum, diff;
    };
    const Case cases[] = {
        {1000, 2000, 3000, -1000},
        {7, 7, 0, 0},                       // below the 13 bits
        {-1, -1, -16, 0},                   // arithmetic shifts round down
        {32767, 32767, 32760, 0},           // clipped at the top
        {-32768, -32768, -32768, 0},        // and at the bottom
        {20000, 20000, 32760, 0},
        {-20000, 20000, 0, -32768},
        {32767, -32768, -8, 32760},
    };
    std::vector<short> a, b;
    for (const Case& c : cases) {
        a.push_back(c.a);
        b.push_back(c.b);
    }
    // Past a multiple of four, so the last samples go one by one.
    const int n = static_cast<int>(a.size());
    a.push_back(1);
    b.push_back(1);
    std::vector<short> sum(a.size(), 99), diff(a.size(), 99);
    MediaInterface::Sum(a.data(), b.data(), sum.data(), n);
    MediaInterface::Diff(a.data(), b.data(), diff.data(), n);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(std::to_string(cases[i].a) + ", " + std::to_string(cases[i].b));
        EXPECT_EQ(sum[static_cast<size_t>(i)], cases[i].sum);
        EXPECT_EQ(diff[static_cast<size_t>(i)], cases[i].diff);
    }
    EXPECT_EQ(sum.back(), 99) << "n samples and no more";
    // In place, as the mixer adds into its sums.
    MediaInterface::Sum(a.data(), b.data(), a.data(), n);
    EXPECT_EQ(std::vector<short>(a.begin(), a.begin() + n), std::vector<short>(sum.begin(), sum.begin() + n));
}

// ---- Conferences ----

// The master's microphone says 600 Hz, its far end 1000 Hz, the member's far
// end 1400 Hz, all at -10 dBFS through A-law packets; each party hears the
// other two at their level and not itself.
TEST_F(MediaInterfaceTest, InAThreePartyConferenceEachPartyHearsTheOtherTwo) {
    constexpr int kSteps = 40;
    constexpr int kSettled = 20;
    constexpr double kLevel = 10362;
    Party& master = Add();
    Party& member = Add(false);
    Join(master, member);
    ASSERT_EQ(master.Media().MemberCount(), 1);
    ASSERT_TRUE(member.Media().InConference());
    const std::vector<short> mic = tone::Make(600, kLevel, kRate, kSteps * kFrameSamples);
    const std::vector<short> farA = tone::Make(1000, kLevel, kNarrowRate, kSteps * 240);
    const std::vector<short> farB = tone::Make(1400, kLevel, kNarrowRate, kSteps * 240);
    for (int f = 0; f < kSteps; ++f) {
        master.FarPacket(farA.data() + f * 240, 240);
        member.FarPacket(farB.data() + f * 240, 240);
        master.source.Send(mic.data() + f * kFrameSamples);
    }
    ASSERT_EQ(master.data.Count(), size_t{kSteps});
    ASSERT_EQ(member.data.Count(), size_t{kSteps});
    EXPECT_EQ(member.sink.Frames(), 0u) << "a member's own devices are not fed by the mix";

    struct Heard {
        const char* who;
        std::vector<short> samples;
        int rate;
        double silent;   // the party's own tone
    };
    const Heard heard[] = {
        {"the local user", tone::Slice(master.sink.Samples(), (kSteps - kSettled) * kFrameSamples), kRate, 600},
        {"the master's far end", DecodeAlaw(master.data.Packets(), kSteps - kSettled), kNarrowRate, 1000},
        {"the member's far end", DecodeAlaw(member.data.Packets(), kSteps - kSettled), kNarrowRate, 1400},
    };
    for (const Heard& h : heard) {
        SCOPED_TRACE(h.who);
        ASSERT_EQ(h.samples.size(), static_cast<size_t>(kSettled * h.rate * 30 / 1000));
        for (double hz : {600.0, 1000.0, 1400.0}) {
            const double db = Db(ToneAmplitude(h.samples, hz, h.rate) / kLevel);
            if (hz == h.silent)
                EXPECT_LT(db, -30) << hz << " Hz";
            else
                EXPECT_NEAR(db, 0, 1.5) << hz << " Hz";
        }
    }
}

// Three full-scale parties saying the same tone in phase: every mix of two
// clips at full scale and never wraps around to the other sign.
TEST_F(MediaInterfaceTest, TwoFullScalePartiesClipAndNeverWrap) {
    constexpr int kSteps = 12;
    constexpr double kFull = 32767;
    Party& master = Add();
    Party& member = Add(false);
    Join(master, member);
    const std::vector<short> loud = tone::Make(1000, kFull, kRate, kSteps * kFrameSamples);
    for (int f = 0; f < kSteps; ++f) {
        ASSERT_TRUE(master.Far(loud.data() + f * kFrameSamples));
        ASSERT_TRUE(member.Far(loud.data() + f * kFrameSamples));
        master.source.Send(loud.data() + f * kFrameSamples);
    }
    // The local user hears both far ends: the same samples as one, clipped.
    const std::vector<short> local = master.sink.Samples();
    ASSERT_EQ(local.size(), size_t{kSteps} * kFrameSamples);
    // The first two mixes come before three frames were queued.
    int compared = 0;
    for (size_t i = 2 * kFrameSamples; i < local.size(); ++i) {
        const short x = loud[i - 2 * kFrameSamples];
        if (std::abs(x) < 8)
            continue;
        ASSERT_EQ(local[i] > 0, x > 0) << "sample " << i << ": " << x << " became " << local[i];
        ASSERT_GE(std::abs(local[i]), std::abs(x) - 8) << "sample " << i;
        ++compared;
    }
    EXPECT_GT(compared, 8 * kFrameSamples);
    // The far ends each hear the microphone and the other far end: louder
    // than one party at the tone's frequency (a wrapped sum is 14 dB below).
    for (Party* p : {&master, &member}) {
        const std::vector<short> far = DecodeAlaw(p->data.Packets(), 4);
        EXPECT_GT(Db(ToneAmplitude(far, 1000, kNarrowRate) / kFull), 0.5) << (p == &master ? "master" : "member");
    }
}

// Members 1 to 4 hold the four slots; member 5, louder than member 1, takes
// its slot only once it is louder by more than the threshold; a muted member
// gives its slot up. The local user hears the sum of the speakers.
TEST_F(MediaInterfaceTest, TheLoudestFourSpeakAndAMemberTakesASlotOnlyPastTheThreshold) {
    Party& master = Add();
    std::vector<Party*> members;
    const short levels[] = {800, 1600, 2400, 3200, 1200};
    for (size_t i = 0; i < 5; ++i) {
        members.push_back(&Add(false));
        Join(master, *members.back());
    }
    auto mix = [&] {
        for (size_t i = 0; i < members.size(); ++i)
            ASSERT_TRUE(members[i]->Far(Constant(levels[i])));
        master.source.Send(Constant(0).data());
    };
    auto speakers = [&] {
        std::string s;
        for (Party* m : members)
            s += m->State().speaker ? 'S' : '-';
        return s;
    };
    auto lastHeard = [&] { return master.sink.Samples().back(); };

    master.Media().TuneConference(1000000);
    for (int i = 0; i < 80; ++i)
        mix();
    EXPECT_EQ(speakers(), "SSSS-");
    EXPECT_EQ(lastHeard(), 800 + 1600 + 2400 + 3200);
    // The powers have settled: a mix more changes neither.
    const uint32_t quietest = members[0]->State().power;
    const uint32_t fifth = members[4]->State().power;
    ASSERT_GT(fifth, quietest);
    mix();
    ASSERT_EQ(members[0]->State().power, quietest);
    ASSERT_EQ(members[4]->State().power, fifth);

    master.Media().TuneConference(fifth - quietest);
    mix();
    EXPECT_EQ(speakers(), "SSSS-") << "as loud as the quietest plus the threshold";
    master.Media().TuneConference(fifth - quietest - 1);
    mix();
    EXPECT_EQ(speakers(), "-SSSS");
    // Member 1 was heard in that mix before member 5 took its slot.
    mix();
    EXPECT_EQ(lastHeard(), 1200 + 1600 + 2400 + 3200);
    // The default threshold: member 1 is quieter than every speaker.
    master.Media().TuneConference(MediaInterface::kDefaultThreshold);
    members[2]->Media().SetMuted(true);
    mix();
    EXPECT_EQ(speakers(), "SS-SS") << "member 1 takes the muted member's slot";
    EXPECT_EQ(members[2]->State().power, 0u);
    EXPECT_EQ(lastHeard(), 800 + 1600 + 3200 + 1200);
}

// A master's microphone frames of 45 ms are mixed 30 ms at a time: the
// rest waits in its transmit queue, which keeps twelve frames at most.
TEST_F(MediaInterfaceTest, AMastersTransmitQueueKeepsTwelveFrames) {
    constexpr int kLongFrame = 720;
    Party& master = Add();
    Party& member = Add(false);
    Join(master, member);
    const std::vector<short> longFrame = TestTone(2);
    int most = 0;
    for (int f = 0; f < 60; ++f) {
        master.source.Send(longFrame.data(), kLongFrame);
        most = std::max(most, master.State().transmitFrames);
    }
    EXPECT_EQ(most, MediaInterface::kTransmitFrames);
    EXPECT_EQ(master.data.Count(), 60u) << "one mix per frame";
    // What did not fit was dropped, not kept.
    EXPECT_LT(master.State().transmitSamples, 60u * (kLongFrame - kFrameSamples));
}

TEST_F(MediaInterfaceTest, EveryThreeSecondsAMasterTracesItsQueuesAndItsMembers) {
    Party& master = Add();
    Party& member = Add(false);
    Party& listener = Add(false);
    Join(master, member);
    Join(master, listener);
    MediaInterface::debug.store(1);
    for (int f = 0; f < 4; ++f)
        ASSERT_TRUE(member.Far(Constant(800)));
    master.source.Send(Constant(0).data());
    TestConsole().Clear();
    OSClockSeam::Advance(MediaInterface::kStatisticsPeriodMs);
    master.source.Send(Constant(0).data());
    char line[80];
    std::snprintf(line, sizeof line, "    1: txq 0, rxq 960 power %lu speak\n",
                  static_cast<unsigned long>(member.State().power));
    EXPECT_TRUE(TestConsole().Contains("Conference: txq 0, rxq 0\n"));
    EXPECT_TRUE(TestConsole().Contains(line)) << TestConsole().Text();
    EXPECT_TRUE(TestConsole().Contains("    2: txq 0, rxq 0 power 0 listen\n"));
    // Once a period.
    TestConsole().Clear();
    master.source.Send(Constant(0).data());
    EXPECT_FALSE(TestConsole().Contains("Conference: txq"));
}

// ---- Joining and leaving ----

// A member may be listed by two masters; it stays in conference until both
// have let go.
TEST_F(MediaInterfaceTest, AMemberIsListedOnceAndAFreedMemberLivesUntilItsMastersLetGo) {
    Party& master = Add();
    Party& member = Add(false);
    Party& other = Add(false);
    Party& second = Add(false);
    control.Run([&] {
        master.endpoint->ConferenceAdd(member.endpoint);
        master.endpoint->ConferenceAdd(member.endpoint);
        master.endpoint->ConferenceAdd(master.endpoint);
        master.endpoint->ConferenceAdd(other.endpoint);
        second.endpoint->ConferenceAdd(member.endpoint);
    });
    EXPECT_EQ(master.Media().MemberCount(), 2);
    EXPECT_EQ(member.Media().Memberships(), 2);
    EXPECT_FALSE(master.Media().InConference()) << "not its own member";

    char still[96], deleted[64];
    std::snprintf(still, sizeof still, "RTPEndPoint::DeleteTrigger - RTPEndPoint %p mediaif %p still in conference",
                  static_cast<void*>(member.endpoint), static_cast<void*>(&member.Media()));
    std::snprintf(deleted, sizeof deleted, "deleting RTPEndPoint %p", static_cast<void*>(member.endpoint));
    const int live = RTPEndPoint::LiveCount();
    control.Run([&] { member.endpoint->Free(); });
    for (int retry = 0; retry < 3; ++retry) {
        TestConsole().Clear();
        OSClockSeam::Advance(100);
        ASSERT_TRUE(WaitUntil([&] { return TestConsole().Contains(still); })) << "retry " << retry;
        EXPECT_EQ(RTPEndPoint::LiveCount(), live);
    }
    // The master mixes on meanwhile.
    master.source.Send(Constant(0).data());
    EXPECT_EQ(master.data.Count(), 1u);
    control.Run([&] { master.endpoint->ConferenceRemove(member.endpoint); });
    TestConsole().Clear();
    OSClockSeam::Advance(100);
    ASSERT_TRUE(WaitUntil([&] { return TestConsole().Contains(still); })) << "the second master lists it";
    control.Run([&] { second.endpoint->ConferenceRemove(member.endpoint); });
    OSClockSeam::Advance(100);
    ASSERT_TRUE(WaitUntil([&] { return TestConsole().Contains(deleted); }));
    EXPECT_EQ(RTPEndPoint::LiveCount(), live - 1);
    member.endpoint = nullptr;

    // A freed master lets go of its members at once.
    char removing[96];
    std::snprintf(removing, sizeof removing, "RTPEndPoint::Free - removing %p from conference %p",
                  static_cast<void*>(&other.Media()), static_cast<void*>(&master.Media()));
    control.Run([&] { master.endpoint->Free(); });
    EXPECT_TRUE(TestConsole().Contains(removing));
    EXPECT_FALSE(other.Media().InConference());
    master.endpoint = nullptr;
}

// Far-end frames of two members arrive on receive threads while the
// master's microphone mixes and the call-control thread takes one member out
// and back: every microphone frame is mixed once, and every frame is freed.
TEST_F(MediaInterfaceTest, FarEndFramesRacingTheMixAndMembershipChanges) {
    constexpr int kFrames = 300;
    Party& master = Add();
    Party& first = Add(false);
    Party& second = Add(false);
    Join(master, first);
    Join(master, second);
    const std::vector<short> voice = TestTone(1);
    auto feed = [&](Party* p) {
        for (int f = 0; f < kFrames; ++f)
            p->Far(voice);
    };
    std::thread a(feed, &first), b(feed, &second);
    std::thread changes([&] {
        for (int i = 0; i < 50; ++i) {
            control.Run([&] { master.endpoint->ConferenceRemove(second.endpoint); });
            control.Run([&] { master.endpoint->ConferenceAdd(second.endpoint); });
        }
    });
    for (int f = 0; f < kFrames; ++f)
        master.source.Send(voice.data());
    a.join();
    b.join();
    changes.join();
    EXPECT_EQ(master.data.Count(), size_t{kFrames});
    EXPECT_EQ(master.sink.Frames(), size_t{kFrames});
    EXPECT_EQ(master.Media().MemberCount(), 2);
}

// Takes what an endpoint sends, counts it and lets it go.
class CountingStream : public OSIO {
public:
    int DataIndication(OSBuf* buf) override { return DatagramIndication(buf, nullptr, nullptr); }
    int DatagramIndication(OSBuf* buf, void*, void*) override {
        if (buf != nullptr) {
            sent.fetch_add(1);
            buf->Free();
        }
        return 0;
    }
    std::atomic<int> sent{0};
};

// The microphone's capture thread delivers frames while the call-control
// thread binds it to one call, unbinds it, binds it to another (each bind
// replacing that call's access point), and now and then frees a call the
// microphone is still bound to, whose deletion follows on the timer thread.
// No frame may reach an access point or an endpoint that is gone.
TEST_F(MediaInterfaceTest, CaptureRacingBindingsUnbindingsAndDeletions) {
    constexpr int kRounds = 150;
    constexpr int kMostFrames = 500000;
    FakeAudioBackend audio;
    SourceDevice mic;
    mic.Open();
    ASSERT_TRUE(mic.IsOpen());
    CountingStream stream;
    auto make = [&](unsigned short port) {
        RTPEndPoint* e = nullptr;
        control.Run([&] {
            SockAddr rtp(kLoopback, port), rtcp(kLoopback, static_cast<unsigned short>(port + 1));
            SockAddr farRtp(kLoopback, 6000), farRtcp(kLoopback, 6001);
            e = new RTPEndPoint(rtp, rtcp, 1, false);
            e->BindStreamData(&stream);
            e->SetMSA(rtp, rtcp, farRtp, farRtcp, MSCap::kG711Alaw64k, 30, 101);
        });
        return e;
    };
    RTPEndPoint* first = make(7100);
    RTPEndPoint* second = make(7102);
    std::atomic<bool> done{false};
    std::thread capture([&] {
        const std::vector<float> frame(kFrameSamples, 0.25f);
        for (int f = 0; f < kMostFrames && !done.load(); ++f)
            audio.Capture(frame);
    });
    for (int round = 0; round < kRounds; ++round) {
        const uint32_t before = mic.BytesDelivered();
        ASSERT_TRUE(WaitUntil([&] { return mic.BytesDelivered() != before; })) << "round " << round;
        control.Run([&] { first->BindMediaSource(&mic); });
        control.Run([&] { first->UnbindMediaSource(&mic, false); });
        control.Run([&] { second->BindMediaSource(&mic); });
        if (round % 10 == 9) {
            RTPEndPoint* gone = make(7104);
            control.Run([&] {
                gone->BindMediaSource(&mic);
                gone->Free();
            });
            OSClockSeam::Advance(100);  // the delayed deletion
        }
    }
    done.store(true);
    capture.join();
    control.Run([&] {
        second->UnbindMediaSource(&mic, false);
        first->Free();
        second->Free();
    });
    // The stream and the microphone must outlive the endpoints.
    OSClockSeam::Advance(100);
    EXPECT_TRUE(WaitUntil([&] { return RTPEndPoint::LiveCount() == liveEndPoints; }));
    control.Run([] {});
    EXPECT_GT(stream.sent.load(), 0) << "the bound microphone was sent";
}

}  // namespace

namespace {

// A device that counts how often it is attached and detached.
class CountingDevice : public MediaDevice {
public:
    void Attach(OSIO* other) override {
        ++attached;
        MediaDevice::Attach(other);
    }
    void Detach() override {
        ++detached;
        MediaDevice::Detach();
    }
    int attached = 0;
    int detached = 0;
};

}  // namespace

// A device bound again stays on its access point (a running microphone is
// never detached under its capture thread); another device replaces it.
TEST(MediaInterfaceBindTest, BindingTheBoundDeviceAgainKeepsItsBinding) {
    for (bool transmit : {true, false}) {
        SCOPED_TRACE(transmit ? "transmit" : "receive");
        CountingDevice first, second;
        {
            MediaInterface media(nullptr, false);
            auto bind = [&](OSIO* device) { transmit ? media.BindTx(device) : media.BindRx(device); };
            bind(&first);
            OSIO* point = first.Peer();
            bind(&first);
            EXPECT_EQ(first.Peer(), point);
            EXPECT_EQ(first.attached, 1);
            EXPECT_EQ(first.detached, 0);
            bind(&second);
            EXPECT_EQ(first.detached, 1);
            EXPECT_EQ(second.attached, 1);
            EXPECT_NE(second.Peer(), &OSNullIO);
        }
        EXPECT_EQ(second.Peer(), &OSNullIO) << "the interface let go of it";
    }
}
