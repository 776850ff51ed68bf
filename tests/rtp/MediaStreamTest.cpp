// Media streams on loopback: each allocates its port pair from the range,
// two of them carry a tone both ways in every codec and telephone events
// both ways, and streams opened and closed again leave the pool, the
// sockets and the buffers as they found them. The streams hand received
// audio straight to their sinks (direct receive): what arrives is what the
// sink hears, whatever the sources' pace.

#include "rtp/MediaStream.h"

#include "h323/MSCap.h"
#include "kernel/OSClock.h"
#include "network/AsyncSocket.h"
#include "rtp/RTPEndPoint.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/rtp/MediaTestSupport.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/Tone.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// A UDP port of 127.0.0.1 held by the test, as another program would.
class HeldPort {
public:
    explicit HeldPort(unsigned short port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(kLoopback);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    ~HeldPort() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool Bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

bool PortFree(unsigned short port) { return HeldPort(port).Bound(); }

// The first even port from which count ports are all free.
unsigned short FreeRun(int count) {
    for (unsigned base = 40000; base < 60000; base += 2u * static_cast<unsigned>(count)) {
        bool free = true;
        for (int i = 0; i < count && free; ++i)
            free = PortFree(static_cast<unsigned short>(base + i));
        if (free)
            return static_cast<unsigned short>(base);
    }
    return 0;
}

int LiveSockets() {
    CriticalSectionLock lock(AsyncSocket::cs);
    return AsyncSocket::sockets != nullptr ? static_cast<int>(AsyncSocket::sockets->count) : 0;
}

struct Received {
    std::mutex mutex;
    std::string digits;
    std::vector<int> durations;

    static void Callback(void* ctx, char* digit, int duration) {
        auto* self = static_cast<Received*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->digits += digit;
        self->durations.push_back(duration);
    }
    std::string Digits() {
        std::lock_guard<std::mutex> lock(mutex);
        return digits;
    }
};

class MediaStreamTest : public testing::Test {
protected:
    void SetUp() override {
        freeBuffers = FreeBuffers();
        liveSockets = LiveSockets();
        liveEndPoints = RTPEndPoint::LiveCount();
    }

    void TearDown() override {
        DeleteAll();
        EXPECT_EQ(LiveSockets(), liveSockets);
        EXPECT_TRUE(WaitUntil([&] { return FreeBuffers() == freeBuffers; }))
            << FreeBuffers() << " free buffers, " << freeBuffers << " at the start";
        MediaStream::SetPortRange(false, MediaStream::kFirstPort, MediaStream::kPortLimit);
    }

    // A stream on the call-control thread, with its sockets; direct receive
    // unless paced is asked for.
    MediaStream* Open(MSA** msa = nullptr, bool paced = false) {
        MediaStream* s = nullptr;
        control.Run([&] {
            s = new MediaStream(1, !paced);
            MSA* local = s->GetMSA(true);
            if (msa != nullptr)
                *msa = local;
        });
        streams.push_back(s);
        return s;
    }

    void Delete(MediaStream* s) {
        control.Run([&] { delete s; });
        streams.erase(std::remove(streams.begin(), streams.end(), s), streams.end());
    }

    // Deletes every stream and lets the endpoints' delayed deletion run.
    void DeleteAll() {
        control.Run([&] {
            for (MediaStream* s : streams)
                delete s;
        });
        streams.clear();
        OSClockSeam::Advance(100);
        EXPECT_TRUE(WaitUntil([&] { return RTPEndPoint::LiveCount() == liveEndPoints; }))
            << RTPEndPoint::LiveCount() << " endpoints left";
    }

    // What the far end learns of a stream: its ports on 127.0.0.1, the codec
    // and the telephone-event payload type.
    static MSA FarView(MSA* local, int codec, int eventPt) {
        MSA m;
        m.rtp.Set(kLoopback, local->rtp.Port());
        m.rtcp.Set(kLoopback, local->rtcp.Port());
        m.cap.StdAudio(codec, 30);
        m.eventPayloadType = eventPt;
        return m;
    }

    // Two streams that talk to each other, each with a source and a sink.
    void Pair(int codec, int eventPt = 100) {
        MSA* msaA = nullptr;
        MSA* msaB = nullptr;
        a = Open(&msaA);
        b = Open(&msaB);
        ASSERT_NE(msaA, nullptr);
        ASSERT_NE(msaB, nullptr);
        MSA toB = FarView(msaB, codec, eventPt), toA = FarView(msaA, codec, eventPt);
        control.Run([&] {
            a->BindTx(&sourceA);
            a->BindRx(&sinkA);
            b->BindTx(&sourceB);
            b->BindRx(&sinkB);
            a->SetMSA(&toB);
            b->SetMSA(&toA);
            a->SetDTMFCallback(Received::Callback, &digitsA);
            b->SetDTMFCallback(Received::Callback, &digitsB);
        });
    }

    TriggerThread control;
    std::vector<MediaStream*> streams;
    MediaStream* a = nullptr;
    MediaStream* b = nullptr;
    FrameSource sourceA, sourceB{50000};
    FrameSink sinkA, sinkB;
    Received digitsA, digitsB;
    int freeBuffers = 0;
    int liveSockets = 0;
    int liveEndPoints = 0;
};

// ---- Ports ----

TEST_F(MediaStreamTest, StreamsTakeConsecutivePairsAndTheRangeWraps) {
    const unsigned short base = FreeRun(6);
    ASSERT_NE(base, 0);
    MediaStream::SetPortRange(false, base, static_cast<unsigned short>(base + 6));
    MSA* first = nullptr;
    MSA* msa = nullptr;
    MediaStream* s1 = Open(&first);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->rtp.Port(), base);
    EXPECT_EQ(first->rtcp.Port(), base + 1);
    EXPECT_EQ(s1->RtpSocket()->LocalPort(), base);
    EXPECT_EQ(s1->RtcpSocket()->LocalPort(), base + 1);
    Open(&msa);
    EXPECT_EQ(msa->rtp.Port(), base + 2);
    Open(&msa);
    EXPECT_EQ(msa->rtp.Port(), base + 4);
    EXPECT_EQ(MediaStream::NextPort(), base) << "after the last pair the range starts over";
    // The first pair is still in use, so the next stream goes on to the second... which is too.
    Delete(s1);
    Open(&msa);
    ASSERT_NE(msa, nullptr);
    EXPECT_EQ(msa->rtp.Port(), base);
}

TEST_F(MediaStreamTest, ATakenRtcpPortSkipsThePairAndReleasesItsRtpPort) {
    const unsigned short base = FreeRun(8);
    ASSERT_NE(base, 0);
    MediaStream::SetPortRange(false, base, static_cast<unsigned short>(base + 8));
    HeldPort rtcp(static_cast<unsigned short>(base + 1));
    ASSERT_TRUE(rtcp.Bound());
    MSA* msa = nullptr;
    Open(&msa);
    ASSERT_NE(msa, nullptr);
    EXPECT_EQ(msa->rtp.Port(), base + 2);
    EXPECT_EQ(msa->rtcp.Port(), base + 3);
    EXPECT_TRUE(PortFree(base)) << "the RTP port of the skipped pair was let go";
    EXPECT_EQ(MediaStream::NextPort(), base + 4);
}

TEST_F(MediaStreamTest, AnExhaustedRangeFailsTheStreamAndNothingElse) {
    const unsigned short base = FreeRun(4);
    ASSERT_NE(base, 0);
    MediaStream::SetPortRange(false, base, static_cast<unsigned short>(base + 4));
    HeldPort p0(base), p1(static_cast<unsigned short>(base + 2));
    ASSERT_TRUE(p0.Bound() && p1.Bound());
    TestConsole().Clear();
    MediaStream* s = Open();
    control.Run([&] {
        EXPECT_EQ(s->GetMSA(true), nullptr);
        EXPECT_TRUE(s->Failed());
        // A failed stream takes every call of a call record without harm.
        MSA far;
        far.rtp.Set(kLoopback, 9);
        far.cap.StdAudio(MSCap::kG711Alaw64k, 30);
        s->SetMSA(&far);
        s->BindTx(&sourceA);
        s->BindRx(&sinkA);
        char digits[] = "12";
        s->DTMFDigit(digits, 0);
        s->Mute(true);
        s->ClearMSA();
        s->UnbindTx(true);
        s->UnbindRx(true);
    });
    EXPECT_TRUE(TestConsole().Contains("RTP Failed to allocate sockets"));
    EXPECT_EQ(s->RtpSocket(), nullptr);
    EXPECT_EQ(s->RtcpSocket(), nullptr);
    EXPECT_EQ(MediaStream::NextPort(), base) << "one full circle";
    _rtp_callstats stats;
    stats.value[2] = 9;
    EXPECT_EQ(s->GetRtpStats(&stats), -1);
    for (uint32_t v : stats.value)
        EXPECT_EQ(v, 0u);
}

TEST_F(MediaStreamTest, TenStreamsOpenedAndClosedRepeatedlyLeaveThePoolWhereItStarted) {
    constexpr int kStreams = 10;
    const unsigned short base = FreeRun(2 * kStreams);
    ASSERT_NE(base, 0);
    MediaStream::SetPortRange(false, base, static_cast<unsigned short>(base + 2 * kStreams));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::set<unsigned short> ports;
        for (int i = 0; i < kStreams; ++i) {
            MSA* msa = nullptr;
            Open(&msa);
            ASSERT_NE(msa, nullptr);
            ports.insert(msa->rtp.Port());
        }
        EXPECT_EQ(ports.size(), static_cast<size_t>(kStreams));
        EXPECT_EQ(*ports.begin(), base);
        EXPECT_EQ(MediaStream::NextPort(), base);
        DeleteAll();
        EXPECT_EQ(LiveSockets(), liveSockets);
    }
    for (int i = 0; i < 2 * kStreams; ++i)
        EXPECT_TRUE(PortFree(static_cast<unsigned short>(base + i))) << base + i;
}

// ---- Audio ----

struct CodecCase {
    int codec;
    const char* name;
};

class MediaStreamToneTest : public MediaStreamTest, public testing::WithParamInterface<CodecCase> {};

// One second each way; the far end hears the tone at its frequency within
// 2 Hz and its level within 1 dB.
TEST_P(MediaStreamToneTest, ATonePassesBothWays) {
    constexpr int kFrames = 34;
    Pair(GetParam().codec);
    const std::vector<short> tone = TestTone(kFrames);
    sourceA.SendAll(tone);
    sourceB.SendAll(tone);
    // The far end's first two packets are its probation.
    for (FrameSink* sink : {&sinkB, &sinkA}) {
        ASSERT_TRUE(WaitUntil([&] { return sink->Frames() == kFrames - 2u; })) << sink->Frames() << " frames";
        // Past the filters' and the codec's settling.
        const std::vector<short> heard = tone::Slice(sink->Samples(), 2 * kFrameSamples);
        EXPECT_NEAR(tone::Frequency(heard, 16000), 1000, 2);
        EXPECT_NEAR(tone::LevelDb(heard), tone::LevelDb(tone), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, MediaStreamToneTest,
                         testing::Values(CodecCase{MSCap::kG711Alaw64k, "Alaw"}, CodecCase{MSCap::kG711Ulaw64k, "Ulaw"},
                                         CodecCase{MSCap::kG722_64k, "G722"}),
                         [](const testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

TEST_F(MediaStreamTest, DigitsTravelBothWaysAsTelephoneEventsOfTheNegotiatedType) {
    Pair(MSCap::kG711Alaw64k, 110);
    char toB[] = "5#";
    char toA[] = "*19";
    control.Run([&] {
        a->DTMFDigit(toB, 0);
        b->DTMFDigit(toA, 0);
    });
    // Each event takes six frames: start, three End packets, two of silence.
    const std::vector<short> tone = TestTone(20);
    sourceA.SendAll(tone);
    sourceB.SendAll(tone);
    EXPECT_TRUE(WaitUntil([&] { return digitsB.Digits() == "5#"; })) << digitsB.Digits();
    EXPECT_TRUE(WaitUntil([&] { return digitsA.Digits() == "*19"; })) << digitsA.Digits();
    std::lock_guard<std::mutex> lock(digitsB.mutex);
    for (int duration : digitsB.durations)
        EXPECT_EQ(duration, 960);
}

TEST_F(MediaStreamTest, AConferenceJoinsTheOtherStreamsCallOnlyWhenBothHaveEndpoints) {
    MediaStream* master = Open();
    MediaStream* member = Open();
    MediaStream* bare = nullptr;
    control.Run([&] { bare = new MediaStream(1, true); });
    streams.push_back(bare);
    MediaInterface& mix = master->EndPoint()->Media();
    MediaInterface& joined = member->EndPoint()->Media();
    control.Run([&] {
        master->ConferenceAdd(bare);
        bare->ConferenceAdd(master);
        master->ConferenceAdd(member);
    });
    EXPECT_EQ(mix.MemberCount(), 1);
    EXPECT_TRUE(joined.InConference());
    control.Run([&] { master->ConferenceRemove(member); });
    EXPECT_EQ(mix.MemberCount(), 0);
    EXPECT_FALSE(joined.InConference());
    // Deleting the master's stream lets go of its members.
    control.Run([&] { master->ConferenceAdd(member); });
    Delete(master);
    EXPECT_FALSE(joined.InConference());
}

// Two calls of this station, joined, each with a far end on loopback: the
// local microphone says 600 Hz, the first far end 1000 Hz, the second
// 1400 Hz. Each far end sends a frame, the mix waits until both have been
// queued (the receive threads deliver them), then the microphone's frame
// mixes. Every party hears the other two and not itself.
TEST_F(MediaStreamTest, AThreePartyConferenceOverLoopback) {
    constexpr int kSteps = 40;
    constexpr int kHeard = 20;
    constexpr double kLevel = 10362;
    MSA *msaMaster = nullptr, *msaMember = nullptr, *msaFarA = nullptr, *msaFarB = nullptr;
    MediaStream* master = Open(&msaMaster, true);
    MediaStream* member = Open(&msaMember, true);
    MediaStream* farA = Open(&msaFarA);
    MediaStream* farB = Open(&msaFarB);
    ASSERT_TRUE(msaMaster != nullptr && msaMember != nullptr && msaFarA != nullptr && msaFarB != nullptr);
    FrameSource farSourceA(20000), farSourceB(30000);
    FrameSink farSinkA, farSinkB;
    MSA toFarA = FarView(msaFarA, MSCap::kG711Alaw64k, 101), toMaster = FarView(msaMaster, MSCap::kG711Alaw64k, 101);
    MSA toFarB = FarView(msaFarB, MSCap::kG711Alaw64k, 101), toMember = FarView(msaMember, MSCap::kG711Alaw64k, 101);
    control.Run([&] {
        master->BindTx(&sourceA);
        master->BindRx(&sinkA);
        farA->BindTx(&farSourceA);
        farA->BindRx(&farSinkA);
        farB->BindTx(&farSourceB);
        farB->BindRx(&farSinkB);
        master->SetMSA(&toFarA);
        farA->SetMSA(&toMaster);
        member->SetMSA(&toFarB);
        farB->SetMSA(&toMember);
        master->ConferenceAdd(member);
    });
    const std::vector<short> mic = tone::Make(600, kLevel, 16000, kSteps * kFrameSamples);
    const std::vector<short> voiceA = tone::Make(1000, kLevel, 16000, kSteps * kFrameSamples);
    const std::vector<short> voiceB = tone::Make(1400, kLevel, 16000, kSteps * kFrameSamples);
    MediaInterface& mixer = master->EndPoint()->Media();
    MediaInterface& joined = member->EndPoint()->Media();
    for (int f = 0; f < kSteps; ++f) {
        farSourceA.Send(voiceA.data() + f * kFrameSamples);
        farSourceB.Send(voiceB.data() + f * kFrameSamples);
        // Two packets of probation, then one frame more each step until
        // three are queued; each mix takes one.
        const int queued = std::min(std::max(f - 1, 0), 3) * kFrameSamples;
        ASSERT_TRUE(WaitUntil([&] {
            return mixer.Snapshot().receiveSamples == queued && joined.Snapshot().receiveSamples == queued;
        })) << "step " << f << ": " << mixer.Snapshot().receiveSamples << " and " << joined.Snapshot().receiveSamples;
        sourceA.Send(mic.data() + f * kFrameSamples);
    }
    ASSERT_EQ(sinkA.Frames(), size_t{kSteps});
    for (FrameSink* sink : {&farSinkA, &farSinkB})
        ASSERT_TRUE(WaitUntil([&] { return sink->Frames() == kSteps - 2u; })) << sink->Frames() << " frames";

    struct Heard {
        const char* who;
        FrameSink* sink;
        double own;
    };
    for (const Heard& h : {Heard{"the local user", &sinkA, 600}, Heard{"the first far end", &farSinkA, 1000},
                           Heard{"the second far end", &farSinkB, 1400}}) {
        SCOPED_TRACE(h.who);
        const std::vector<short> all = h.sink->Samples();
        const std::vector<short> last = tone::Slice(all, static_cast<int>(all.size()) - kHeard * kFrameSamples);
        for (double hz : {600.0, 1000.0, 1400.0}) {
            const double db = 20 * std::log10(ToneAmplitude(last, hz, 16000) / kLevel);
            if (hz == h.own)
                EXPECT_LT(db, -30) << hz << " Hz";
            else
                EXPECT_NEAR(db, 0, 2) << hz << " Hz";
        }
    }
    // The far ends' devices go with this test.
    Delete(farA);
    Delete(farB);
}

TEST_F(MediaStreamTest, AStreamWithoutEndpointReportsNoStatistics) {
    MediaStream* s = nullptr;
    control.Run([&] { s = new MediaStream(1, true); });
    streams.push_back(s);
    _rtp_callstats stats;
    stats.value[4] = 3;
    EXPECT_EQ(s->GetRtpStats(&stats), -1);
    for (uint32_t v : stats.value)
        EXPECT_EQ(v, 0u);
}

TEST_F(MediaStreamTest, StatisticsCountTheFarEndsProbationAsOneSequenceError) {
    Pair(MSCap::kG711Alaw64k);
    sourceA.SendAll(TestTone(5));
    ASSERT_TRUE(WaitUntil([&] { return sinkB.Frames() == 3u; }));
    _rtp_callstats stats;
    EXPECT_EQ(b->GetRtpStats(&stats), 0);
    EXPECT_EQ(stats.value[_rtp_callstats::kValid], 1u);
    EXPECT_EQ(stats.value[_rtp_callstats::kSequenceErrors], 1u);
    EXPECT_EQ(stats.value[_rtp_callstats::kDropped], 0u);
}

// Devices bound before the endpoint exists take effect at SetMSA; the
// source only when the far end has an address.
TEST_F(MediaStreamTest, AFarEndWithoutAddressGetsNothingButIsStillHeard) {
    MSA* msaA = nullptr;
    MSA* msaB = nullptr;
    control.Run([&] {
        a = new MediaStream(1, true);
        a->BindTx(&sourceA);
        a->BindRx(&sinkA);
        msaA = a->GetMSA(true);
    });
    streams.push_back(a);
    EXPECT_EQ(sourceA.Peer(), &OSNullIO) << "bound before SetMSA";
    b = Open(&msaB);
    MSA silentB = FarView(msaB, MSCap::kG711Alaw64k, 101);
    silentB.rtp.SetAddress(0ul);
    MSA toA = FarView(msaA, MSCap::kG711Alaw64k, 101);
    control.Run([&] {
        a->SetMSA(&silentB);
        b->BindTx(&sourceB);
        b->BindRx(&sinkB);
        b->SetMSA(&toA);
    });
    EXPECT_EQ(sourceA.Peer(), &OSNullIO) << "the transmit source was not bound";
    EXPECT_NE(sinkA.Peer(), &OSNullIO) << "the receive sink was bound";
    sourceA.SendAll(TestTone(5));
    sourceB.SendAll(TestTone(5));
    ASSERT_TRUE(WaitUntil([&] { return sinkA.Frames() == 3u; }));
    EXPECT_EQ(sinkB.Frames(), 0u);
}

// A stream given a multicast group only listens: binding its sink sets the
// endpoint up for G.711 A-law, and what is sent to the group is played.
TEST_F(MediaStreamTest, AMulticastStreamPlaysWhatIsSentToItsGroup) {
    if (!RunInNewNetNamespace())
        return;
    const unsigned short base = FreeRun(4);
    ASSERT_NE(base, 0);
    MediaStream::SetPortRange(false, base, static_cast<unsigned short>(base + 4));
    SockAddr group(0xEF010203ul, 30000);
    MediaStream* s = nullptr;
    MSA* msa = nullptr;
    control.Run([&] {
        s = new MediaStream(1, true);
        s->SetLocalMediaAddr(group);
        msa = s->GetMSA(true);
        s->BindRx(&sinkA);
    });
    streams.push_back(s);
    ASSERT_NE(msa, nullptr);
    ASSERT_NE(s->RtpSocket(), nullptr);
    ASSERT_NE(s->RtcpSocket(), nullptr);
    EXPECT_EQ(s->RtcpSocket()->LocalPort(), base + 1) << "RTCP on a port of the range";
    PlainSocket sender(SOCK_DGRAM);
    sockaddr_in to = group.In();
    for (uint16_t seq = 1; seq <= 5; ++seq) {
        const std::vector<uint8_t> p = RtpPacket(8, seq, seq * 240u, 0xABCD, std::vector<uint8_t>(240, 0xA5));
        ASSERT_EQ(sendto(sender.fd(), p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(p.size()));
    }
    EXPECT_TRUE(WaitUntil([&] { return sinkA.Frames() == 3u; })) << sinkA.Frames() << " frames";
}

}  // namespace
