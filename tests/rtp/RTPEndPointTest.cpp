// The endpoint between a device and a socket: what it sends for each codec
// and for telephone events, which received packets it decodes and which it
// drops, its remote sources, SSRC collisions and its reports. Stand-in
// layers take the place of the sockets, so every byte is the endpoint's own.
// Received audio goes straight to the sink (direct receive), so each packet
// can be judged by what it plays; the paced receive queue is the media
// interface's and is tested with it.

#include "rtp/RTPEndPoint.h"

#include "h323/MSCap.h"
#include "kernel/OSClock.h"
#include "media/G711.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/rtp/MediaTestSupport.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The port passed along with a received buffer tells the endpoint whether it is media or control,
// so the tests choose the path by passing one of these two.
constexpr unsigned short kLocalRtp = 7000;
constexpr unsigned short kLocalRtcp = 7001;
constexpr uint32_t kFarSsrc = 0x11223344;

struct Digit {
    char digit;
    int duration;
};

// Binds one endpoint between a frame source, a sink and two taps. Creation, SetMSA, ClearMSA and
// Free run on the control thread; frames and received packets are pushed in from the test's own
// thread, so their effect on the taps and the sink can be checked right after the call.
class RTPEndPointTest : public testing::Test {
protected:
    void SetUp() override {
        control.Run([this] {
            SockAddr rtp(kLoopback, kLocalRtp), rtcp(kLoopback, kLocalRtcp);
            endpoint = new RTPEndPoint(rtp, rtcp, 1, true);
            // RTP packets end up in dataTap and RTCP reports in controlTap, so a test can count
            // one without the other.
            endpoint->BindStreamData(&dataTap);
            endpoint->BindStreamControl(&controlTap);
            endpoint->BindMediaSource(&source);
            endpoint->BindMediaSink(&sink);
            endpoint->SetDTMFCallback(OnDigit, this);
        });
    }

    void TearDown() override {
        char text[64];
        // The text is made before Free, while the pointer still names a live endpoint. The address
        // in it tells this endpoint's message from that of another one.
        std::snprintf(text, sizeof text, "deleting RTPEndPoint %p", static_cast<void*>(endpoint));
        control.Run([this] { endpoint->Free(); });
        // Return from Free is not taken as the end of the endpoint: the clock moves on 100 ms and
        // the deletion message is awaited. The endpoint holds pointers to the taps, the source,
        // the sink and this fixture, so it has to be gone before they are.
        OSClockSeam::Advance(100);
        EXPECT_TRUE(WaitUntil([&] { return TestConsole().Contains(text); })) << "the endpoint was not deleted";
    }

    // The far end at 127.0.0.1:6000, the codec and the event payload type.
    void Configure(int codec, int eventPt = 101) {
        control.Run([&] {
            SockAddr rtp(kLoopback, kLocalRtp), rtcp(kLoopback, kLocalRtcp);
            SockAddr farRtp(kLoopback, 6000), farRtcp(kLoopback, 6001);
            endpoint->SetMSA(rtp, rtcp, farRtp, farRtcp, codec, 30, eventPt);
        });
    }

    // Enters where a datagram from the RTP socket would.
    void Receive(const std::vector<uint8_t>& bytes) { endpoint->ReceiveFromStream(PacketBuffer(bytes), kLocalRtp); }

    // Three packets in sequence from the far source: the third ends its
    // probation and is delivered.
    void AcceptFarSource(int payloadType = 8) {
        // With nextSeq at its initial 100 this sends 100, 101 and 102 and leaves 103 for the next
        // packet. The one frame that was played is cleared, so tests start with an empty sink and
        // a source in good standing.
        for (int i = 0; i < 3; ++i)
            Receive(RtpPacket(payloadType, static_cast<uint16_t>(nextSeq++), 0, kFarSsrc, Alaw(240)));
        ASSERT_EQ(sink.Frames(), 1u);
        sink.Clear();
    }

    // One constant code repeated. At 8000 bytes a second, 240 of them are 30 ms, which the sink
    // gets as 480 samples at 16 kHz.
    static std::vector<uint8_t> Alaw(size_t n) { return std::vector<uint8_t>(n, 0xA5); }

    std::vector<SentPacket> Sent() {
        std::vector<SentPacket> out;
        for (const auto& bytes : dataTap.Packets())
            out.emplace_back(bytes);
        return out;
    }

    // The context is the fixture passed to SetDTMFCallback. The lock covers callbacks from a
    // thread other than the one reading the digits.
    static void OnDigit(void* ctx, char digit, int duration) {
        auto* self = static_cast<RTPEndPointTest*>(ctx);
        std::lock_guard<std::mutex> lock(self->digitsMutex);
        self->digits.push_back({digit, duration});
    }

    // Joins the digits in the order they were reported, leaving the durations out.
    std::string DigitText() {
        std::lock_guard<std::mutex> lock(digitsMutex);
        std::string text;
        for (const Digit& d : digits)
            text += d.digit;
        return text;
    }

    PacketTap dataTap, controlTap;
    FrameSource source;
    FrameSink sink;
    TriggerThread control;
    // Not owned by a smart pointer: the endpoint is given up through Free in TearDown and must not
    // be deleted here.
    RTPEndPoint* endpoint = nullptr;
    // The far source's next sequence number. Tests that send from it have to keep it moving, or
    // the sequence check judges the packet instead of the property under test.
    uint16_t nextSeq = 100;
    std::mutex digitsMutex;
    std::vector<Digit> digits;
};

// ---- Sending ----

TEST_F(RTPEndPointTest, EachCodecSendsOnePacketPerFrameWithItsPayloadType) {
    struct Case {
        int codec;
        int payloadType;
    };
    for (const Case& c : {Case{MSCap::kG711Alaw64k, 8}, Case{MSCap::kG711Ulaw64k, 0}, Case{MSCap::kG722_64k, 9}}) {
        SCOPED_TRACE(c.codec);
        dataTap.Clear();
        Configure(c.codec);
        // The counters run on from one codec to the next, so only their growth within a case is
        // compared.
        const uint32_t packetsBefore = endpoint->PacketCount();
        const uint32_t octetsBefore = endpoint->OctetCount();
        // SendAll moves the timestamp on, so it is set back for each codec; the three packets then
        // carry 1000, 1240 and 1480.
        source.timestamp = 1000;
        source.SendAll(TestTone(3));
        const std::vector<SentPacket> sent = Sent();
        ASSERT_EQ(sent.size(), 3u);
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].payloadType, c.payloadType);
            EXPECT_FALSE(sent[i].marker);
            // 64000 bit/s for 0.03 s is 1920 bits, or 240 bytes, the same for all three codecs.
            EXPECT_EQ(sent[i].payload.size(), 240u) << "30 ms at 64 kbit/s";
            EXPECT_EQ(sent[i].timestamp, 1000 + i * kFrameTimestampStep);
            // The first number is taken as it comes. The cast lets the series wrap, with 0
            // following 65535.
            EXPECT_EQ(sent[i].seq, static_cast<uint16_t>(sent[0].seq + i));
            EXPECT_EQ(sent[i].ssrc, endpoint->SSRC());
        }
        EXPECT_EQ(endpoint->PacketCount() - packetsBefore, 3u);
        EXPECT_EQ(endpoint->OctetCount() - octetsBefore, 720u) << "payload octets only";
    }
}

TEST_F(RTPEndPointTest, CodecsWithoutAnEncoderSendNothing) {
    for (int codec : {MSCap::kG7231, MSCap::kG729AnnexA, MSCap::kG728, 99}) {
        Configure(codec);
        // The tap is not cleared between codecs, so its count has to stay at zero through the
        // whole loop.
        source.SendAll(TestTone(2));
        EXPECT_EQ(dataTap.Count(), 0u) << "codec " << codec;
    }
}

TEST_F(RTPEndPointTest, NothingIsSentWithoutAFarEnd) {
    source.SendAll(TestTone(2));
    EXPECT_EQ(dataTap.Count(), 0u) << "before SetMSA";
    Configure(MSCap::kG711Alaw64k);
    // ClearMSA takes the far end away again, which must stop a stream that SetMSA had made ready
    // to send.
    control.Run([this] { endpoint->ClearMSA(); });
    source.SendAll(TestTone(2));
    EXPECT_EQ(dataTap.Count(), 0u) << "after ClearMSA";
}

TEST_F(RTPEndPointTest, ADigitBecomesStartAndThreeEndPacketsThenThirtyMillisecondsOfSilenceTwice) {
    struct Case {
        int codec;
        int audioPt;
        uint8_t silence;  // every byte of a silence packet; 0 to skip the check
    };
    // The expected mu-law silence is the A-law silence byte put through the translation table.
    // G.722 has no such constant byte here, so its silence is checked for type, timestamp and
    // length only.
    for (const Case& c : {Case{MSCap::kG711Alaw64k, 8, 0x55}, Case{MSCap::kG711Ulaw64k, 0, alawToUlawTable[0x55]},
                          Case{MSCap::kG722_64k, 9, 0}}) {
        SCOPED_TRACE(c.codec);
        dataTap.Clear();
        Configure(c.codec, 100);
        source.timestamp = 1000;
        // The call sends nothing by itself: the event packets go out in place of the audio frames
        // that follow, one packet per frame.
        endpoint->DTMFDigit('5', 0);
        // Seven frames cover the whole course: one start, three ends, two of silence and the first
        // audio again.
        source.SendAll(TestTone(7));
        const std::vector<SentPacket> sent = Sent();
        ASSERT_EQ(sent.size(), 7u);
        // Durations count in 8 kHz steps from the event's timestamp. The start's 960 is four
        // frames and reaches 1960, where the silence begins; the end's 1440 is six frames and
        // reaches 2440, where audio resumes.
        const std::vector<uint8_t> start = EventPayload(5, false, 960), end = EventPayload(5, true, 1440);
        EXPECT_TRUE(sent[0].marker);
        EXPECT_EQ(sent[0].payload, start);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(sent[i].payloadType, 100) << i;
            // The source has moved on to 1720 by the fourth packet, but the event keeps the
            // timestamp of the frame it began with.
            EXPECT_EQ(sent[i].timestamp, 1000u) << "every event packet carries the start";
        }
        for (int i = 1; i < 4; ++i) {
            EXPECT_FALSE(sent[i].marker) << i;
            EXPECT_EQ(sent[i].payload, end) << i;
        }
        for (int i = 4; i < 6; ++i) {
            EXPECT_EQ(sent[i].payloadType, c.audioPt) << i;
            // Silence returns to the source's own timestamps, 1960 and 2200, so the event leaves
            // no shift behind.
            EXPECT_EQ(sent[i].timestamp, 1000 + i * kFrameTimestampStep) << i;
            EXPECT_EQ(sent[i].payload.size(), 240u) << "silence as long as the frame it replaces";
            if (c.silence != 0) {
                EXPECT_EQ(sent[i].payload, std::vector<uint8_t>(240, c.silence)) << i;
            }
        }
        EXPECT_EQ(sent[6].payloadType, c.audioPt);
        EXPECT_EQ(sent[6].timestamp, 1000 + 6 * kFrameTimestampStep);
        // Events, silence and audio share one sequence, without a gap where the payload type
        // changes.
        for (size_t i = 1; i < sent.size(); ++i)
            EXPECT_EQ(sent[i].seq, static_cast<uint16_t>(sent[i - 1].seq + 1));
    }
}

TEST_F(RTPEndPointTest, DigitsMapToEventCodesAndOthersAreIgnored) {
    struct Case {
        char digit;
        int code;  // -1: no event, the frame goes out as audio
    };
    // Lower-case letters run from 32 for a to 57 for z, so x, the 24th letter, is 55. Upper case
    // ends at D with 15; E has no event.
    const Case cases[] = {{'0', 0}, {'9', 9}, {'*', 10}, {'#', 11}, {'A', 12}, {'D', 15}, {'!', 16},
                          {'a', 32}, {'x', 55}, {'z', 57}, {'%', -1}, {'E', -1}, {' ', -1}};
    // No payload type negotiated: events go out on 101.
    Configure(MSCap::kG711Alaw64k, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.digit));
        dataTap.Clear();
        endpoint->DTMFDigit(c.digit, 0);
        // The temporary tone lives until the end of this statement, so its data stays valid while
        // Send runs.
        source.Send(TestTone(1).data());
        const std::vector<SentPacket> sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        // An ignored digit leaves nothing pending: the frame goes out as A-law audio and there is
        // no event to run out before the next case.
        if (c.code < 0) {
            EXPECT_EQ(sent[0].payloadType, 8);
            continue;
        }
        EXPECT_EQ(sent[0].payloadType, 101);
        ASSERT_EQ(sent[0].payload.size(), 4u);
        EXPECT_EQ(sent[0].payload[0], c.code);
        // Let the event run out: three End packets and two of silence.
        source.SendAll(TestTone(5));
    }
}

TEST_F(RTPEndPointTest, ASenderReportCountsPacketsAndPayloadOctets) {
    Configure(MSCap::kG711Alaw64k);
    source.SendAll(TestTone(3));
    endpoint->DTMFDigit('1', 0);
    source.Send(TestTone(1).data());
    endpoint->SendRTCPReport();
    const auto reports = controlTap.Packets();
    ASSERT_GE(reports.size(), 1u);
    // The last report is the one just asked for; the timer may have sent others before it.
    const std::vector<uint8_t>& r = reports.back();
    // Up to the octet count a sender report takes 28 bytes: 4 of header, 4 of SSRC, 8 of NTP time,
    // 4 of RTP timestamp and 4 for each count. This check also keeps the reads below in range.
    ASSERT_GE(r.size(), 28u);
    // Version 2 with no report blocks, as nothing has been received.
    EXPECT_EQ(r[0], 0x80);
    EXPECT_EQ(r[1], 200) << "a sender report after sending";
    auto word = [&](size_t at) {
        return static_cast<uint32_t>(r[at]) << 24 | static_cast<uint32_t>(r[at + 1]) << 16 |
               static_cast<uint32_t>(r[at + 2]) << 8 | r[at + 3];
    };
    EXPECT_EQ(word(4), endpoint->SSRC());
    EXPECT_EQ(word(20), 4u) << "packets";
    // Three audio payloads of 240 and one event payload of 4 make 724.
    EXPECT_EQ(word(24), 3 * 240u + 4) << "payload octets, the event's too, no headers";
    EXPECT_EQ(r.size() % 4, 0u);
}

// ---- Receiving ----

struct Crafted {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t samples;  // delivered at 16 kHz; 0: dropped
};

// Marks a packet's first byte: padding, extension, CSRC count, version.
std::vector<uint8_t> WithFirstByte(std::vector<uint8_t> p, uint8_t first) {
    p[0] = first;
    return p;
}

// Shortens a packet to its first n bytes. Cutting to 11 leaves one byte less than the fixed RTP
// header of 12.
std::vector<uint8_t> Cut(std::vector<uint8_t> p, size_t n) {
    p.resize(n);
    return p;
}

// Sequence numbers are the caller's to set.
std::vector<Crafted> CraftedPackets() {
    constexpr uint16_t seq = 0;
    const std::vector<uint8_t> audio(240, 0xA5);
    auto plain = [&](int pt, const std::vector<uint8_t>& payload) { return RtpPacket(pt, seq, 0, kFarSsrc, payload); };
    // The low four bits of the first byte hold the CSRC count, and each entry adds 4 bytes: a
    // count of 2 gives 0x82 and 8 bytes before the payload.
    auto withCsrc = [&](int count, std::vector<uint8_t> rest) {
        std::vector<uint8_t> p = plain(8, {});
        p[0] = static_cast<uint8_t>(0x80 | count);
        p.insert(p.end(), 4 * static_cast<size_t>(count), 0xCC);
        p.insert(p.end(), rest.begin(), rest.end());
        return p;
    };
    // The length claimed in the extension header and the bytes really present are given apart, so
    // that they can disagree. With 2 words and 8 bytes they match; with 100 words the header
    // claims 400 bytes where only 248 follow.
    auto withExtension = [&](uint16_t words, size_t present, std::vector<uint8_t> rest) {
        std::vector<uint8_t> p = plain(8, {0xBE, 0xDE, static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words)});
        p[0] = 0x90;
        p.insert(p.end(), present, 0xEE);
        p.insert(p.end(), rest.begin(), rest.end());
        return p;
    };
    // The last byte holds the padding count, while bytes is what is really appended, that byte
    // included, so it must be at least 1. A count of 250 exceeds the 244 bytes behind the header.
    auto withPadding = [&](std::vector<uint8_t> p, uint8_t count, size_t bytes) {
        p[0] |= 0x20;
        p.insert(p.end(), bytes - 1, 0);
        p.push_back(count);
        return p;
    };
    // All three at once, in the order of RFC 3550: CSRCs, extension, payload, padding.
    std::vector<uint8_t> everything = plain(8, {});
    // 0xB3 is version 2, the padding bit, the extension bit and a CSRC count of 3, hence the 12
    // bytes that follow.
    everything[0] = 0xB3;
    everything.insert(everything.end(), 12, 0xCC);
    const std::vector<uint8_t> extension = {0xBE, 0xDE, 0x00, 0x01, 0xEE, 0xEE, 0xEE, 0xEE};
    everything.insert(everything.end(), extension.begin(), extension.end());
    everything.insert(everything.end(), audio.begin(), audio.end());
    // Seven zeros and the count byte make the 8 bytes of padding. Of the 280 bytes, 12 of header,
    // 12 of CSRCs, 8 of extension and 8 of padding come off, which leaves the 240 of audio.
    everything.insert(everything.end(), 7, 0);
    everything.push_back(8);
    std::vector<uint8_t> g722Silence(240, 0xFA);
    // The bad packets sit just outside a limit or contradict themselves. 0x8F claims 15 CSRCs, 60
    // bytes, with 20 present; the cut extension has 2 of its 4 header bytes; 401 bytes is one more
    // than 50 ms at 8 kHz.
    return {
        {"A-law", plain(8, audio), 480},
        {"mu-law", plain(0, audio), 480},
        {"G.722", plain(9, g722Silence), 480},
        {"CSRC list", withCsrc(2, audio), 480},
        {"header extension", withExtension(2, 8, audio), 480},
        {"padding", withPadding(plain(8, audio), 4, 4), 480},
        {"CSRC, extension and padding", everything, 480},
        {"shorter than the header", Cut(plain(8, {}), 11), 0},
        {"version 1", WithFirstByte(plain(8, audio), 0x40), 0},
        {"version 0", WithFirstByte(plain(8, audio), 0x00), 0},
        {"CSRC list past the end", WithFirstByte(plain(8, std::vector<uint8_t>(20, 0xA5)), 0x8F), 0},
        {"extension past the end", withExtension(100, 8, audio), 0},
        {"extension header cut", WithFirstByte(plain(8, {0xBE, 0xDE}), 0x90), 0},
        {"padding count 0", withPadding(plain(8, audio), 0, 4), 0},
        {"padding past the payload", withPadding(plain(8, audio), 250, 4), 0},
        {"unknown payload type 18", plain(18, audio), 0},
        {"dynamic payload type 97", plain(97, audio), 0},
        {"no payload", plain(8, {}), 0},
        {"payload longer than 50 ms", plain(8, std::vector<uint8_t>(401, 0xA5)), 0},
    };
}

TEST_F(RTPEndPointTest, CraftedPacketsAreDecodedOrDroppedByTheirHeader) {
    Configure(MSCap::kG711Alaw64k);
    AcceptFarSource();
    for (const Crafted& c : CraftedPackets()) {
        SCOPED_TRACE(c.name);
        sink.Clear();
        std::vector<uint8_t> bytes = c.bytes;
        // Sequence numbers go into bytes 2 and 3, high byte first. Each packet gets the next one,
        // so a drop is due to its header and not to a jump in the sequence.
        if (bytes.size() >= 4) {
            bytes[2] = static_cast<uint8_t>(nextSeq >> 8);
            bytes[3] = static_cast<uint8_t>(nextSeq);
        }
        // Counted on for dropped packets too; the small gaps this may leave are within what the
        // sequence check accepts.
        ++nextSeq;
        Receive(bytes);
        EXPECT_EQ(sink.Samples().size(), c.samples);
    }
}

TEST_F(RTPEndPointTest, ReceivedAudioDecodesToTheFarEndsSamplesAndMuLawReadsAsALaw) {
    Configure(MSCap::kG711Alaw64k);
    AcceptFarSource();
    // Constant A-law codes come back at their level once the interpolator
    // has filled (within the filter's ripple).
    for (int i = 0; i < 3; ++i)
        Receive(RtpPacket(8, nextSeq++, 0, kFarSsrc, Alaw(240)));
    const std::vector<short> alaw = sink.Samples();
    ASSERT_EQ(alaw.size(), 3 * 480u);
    const short expected = alawToLinearTable[0xA5];
    // The last sample is used because the filter has settled by then. Half a decibel allows about
    // 6 percent in level, and a sample of the wrong sign fails as well, since the logarithm of a
    // negative ratio is not a number.
    EXPECT_NEAR(20 * std::log10(double(alaw.back()) / expected), 0, 0.5) << alaw.back() << " for " << expected;
    // The same codes in µ-law give the same samples.
    control.Run([this] { endpoint->ClearMSA(); });
    Configure(MSCap::kG711Alaw64k);
    sink.Clear();
    // The translated code stands for the same level as the A-law byte, so both runs should settle
    // on the same sample.
    std::vector<uint8_t> ulaw(240, alawToUlawTable[0xA5]);
    for (int i = 0; i < 3; ++i)
        Receive(RtpPacket(0, nextSeq++, 0, kFarSsrc, ulaw));
    // The first three packets after the restart are only a run-up, for accepting the source and
    // filling the interpolator. The next three are measured and match the A-law run in length.
    sink.Clear();
    for (int i = 0; i < 3; ++i)
        Receive(RtpPacket(0, nextSeq++, 0, kFarSsrc, ulaw));
    const std::vector<short> ulawSamples = sink.Samples();
    ASSERT_EQ(ulawSamples.size(), alaw.size());
    EXPECT_EQ(ulawSamples.back(), alaw.back());
}

TEST_F(RTPEndPointTest, ANewSourcePassesProbationAndSequenceJumpsAreValidated) {
    Configure(MSCap::kG711Alaw64k);
    // This side counts as a member itself, so the far source makes it two later on.
    EXPECT_EQ(endpoint->Members(), 1u);
    struct Step {
        uint16_t seq;
        bool delivered;
    };
    // 100 and 101 are probation, 102 the first delivered; 105 lies within
    // the dropout; 5000 is a jump (rejected) until 5001 confirms it.
    const Step steps[] = {{100, false}, {101, false}, {102, true}, {105, true}, {5000, false}, {5001, true},
                          {5002, true}, {5001, true}};
    // The last step sends 5001 again after 5002: a packet just behind the newest is delivered and
    // not taken for a jump.
    for (const Step& s : steps) {
        sink.Clear();
        Receive(RtpPacket(8, s.seq, 0, kFarSsrc, Alaw(240)));
        EXPECT_EQ(sink.Frames(), s.delivered ? 1u : 0u) << "seq " << s.seq;
    }
    EXPECT_EQ(endpoint->Members(), 2u);
    _rtp_callstats stats;
    // A value put in beforehand, so that finding 0 afterwards proves GetStats wrote the slot.
    stats.value[3] = 77;
    EXPECT_EQ(endpoint->GetStats(&stats), 0);
    EXPECT_EQ(stats.value[_rtp_callstats::kValid], 1u);
    EXPECT_EQ(stats.value[_rtp_callstats::kSequenceErrors], 2u) << "101 and 5000";
    EXPECT_EQ(stats.value[3], 0u);
}

TEST_F(RTPEndPointTest, AtMostEightSourcesAreFollowed) {
    Configure(MSCap::kG711Alaw64k);
    // Each source gets the three packets it needs to pass probation and deliver one frame. Ten
    // sources would give ten frames, so a count of eight shows the limit at work.
    for (uint32_t ssrc = 1; ssrc <= 10; ++ssrc)
        for (uint16_t seq = 1; seq <= 3; ++seq)
            Receive(RtpPacket(8, seq, 0, ssrc, Alaw(160)));
    EXPECT_EQ(endpoint->SourceCount(), RTPEndPoint::kMaxSources);
    EXPECT_EQ(sink.Frames(), 8u) << "the ninth and tenth sources are not heard";
}

TEST_F(RTPEndPointTest, APacketWithOurOwnSsrcSendsByeAndChangesTheSsrc) {
    Configure(MSCap::kG711Alaw64k);
    // Read before the collision, since the BYE has to name the SSRC that is being given up.
    const uint32_t old = endpoint->SSRC();
    Receive(RtpPacket(8, 1, 0, old, Alaw(240)));
    EXPECT_NE(endpoint->SSRC(), old);
    EXPECT_EQ(sink.Frames(), 0u);
    // The report timer may have sent one of its own before.
    const auto reports = controlTap.Packets();
    ASSERT_GE(reports.size(), 1u);
    const std::vector<uint8_t>& r = reports.back();
    // A receiver report, then a BYE from the old SSRC with its reason.
    ASSERT_EQ(r.size(), 8u + 20u);
    EXPECT_EQ(r[1], 201);
    EXPECT_EQ(r[9], 203);
    // Version 2 and a count of one leaving source.
    EXPECT_EQ(r[8], 0x81);
    const uint32_t byeSsrc = static_cast<uint32_t>(r[12]) << 24 | static_cast<uint32_t>(r[13]) << 16 |
                             static_cast<uint32_t>(r[14]) << 8 | r[15];
    EXPECT_EQ(byeSsrc, old);
    EXPECT_EQ(r[16], 9);
    EXPECT_EQ(std::string(r.begin() + 17, r.begin() + 26), "collision");
    // What is sent from now on carries the new SSRC.
    source.Send(TestTone(1).data());
    ASSERT_EQ(dataTap.Count(), 1u);
    EXPECT_EQ(SentPacket(dataTap.Packets()[0]).ssrc, endpoint->SSRC());
}

TEST_F(RTPEndPointTest, ReceivedEventsAreReportedOncePerEventAndBadOnesDropped) {
    // No far source is accepted first: events are reported from their very first packet, without
    // the probation audio has to pass.
    Configure(MSCap::kG711Alaw64k, 100);
    // Three packets of one event (same timestamp), then a second event.
    Receive(RtpPacket(100, 1, 5000, kFarSsrc, EventPayload(11, false, 160), true));
    Receive(RtpPacket(100, 2, 5000, kFarSsrc, EventPayload(11, false, 320)));
    Receive(RtpPacket(100, 3, 5000, kFarSsrc, EventPayload(11, true, 480)));
    // The same key with a new timestamp is a new press, which gives the second # in the result.
    Receive(RtpPacket(100, 4, 6000, kFarSsrc, EventPayload(11, false, 160), true));
    // 96 is taken as well; 101 is not negotiated here and is no audio either.
    Receive(RtpPacket(96, 5, 7000, kFarSsrc, EventPayload(5, false, 160), true));
    Receive(RtpPacket(101, 6, 8000, kFarSsrc, EventPayload(6, false, 160), true));
    // Short payloads and codes outside 0-15 and 32-57 are dropped.
    Receive(RtpPacket(100, 7, 9000, kFarSsrc, {7, 0x08, 0}, true));
    // Each code gets a timestamp of its own, from 10016 to 10255, so none can be passed over as a
    // repeat of an event already seen. Code 16 is dropped here although sending '!' produces it.
    for (int code : {16, 17, 31, 58, 255})
        Receive(RtpPacket(100, 8, 10000u + static_cast<uint32_t>(code), kFarSsrc, EventPayload(code, false, 160)));
    Receive(RtpPacket(100, 9, 11000, kFarSsrc, EventPayload(32, false, 160), true));
    Receive(RtpPacket(100, 10, 12000, kFarSsrc, EventPayload(57, false, 160), true));
    EXPECT_EQ(DigitText(), "##5az");
    std::lock_guard<std::mutex> lock(digitsMutex);
    ASSERT_FALSE(digits.empty());
    // The duration is that of the first packet, 160, and not the 480 of the End packet: an event
    // is reported when it begins.
    EXPECT_EQ(digits[0].duration, 160);
    EXPECT_EQ(sink.Frames(), 0u) << "events are never played";
}

TEST_F(RTPEndPointTest, AMutedCallPlaysSilence) {
    Configure(MSCap::kG711Alaw64k);
    AcceptFarSource();
    endpoint->Mute(true);
    Receive(RtpPacket(8, nextSeq++, 0, kFarSsrc, Alaw(240)));
    const std::vector<short> samples = sink.Samples();
    // Muting replaces the samples but not the frame: the sink still gets its full 30 ms.
    ASSERT_EQ(samples.size(), 480u);
    EXPECT_EQ(samples, std::vector<short>(480, 0));
}

TEST_F(RTPEndPointTest, RtcpAndPortlessDataAreNotTakenForAudio) {
    Configure(MSCap::kG711Alaw64k);
    AcceptFarSource();
    // Both packets are valid audio from an accepted source and would be played if they came in on
    // the RTP port. Only the port passed along, first the RTCP one and then 0, keeps them out.
    endpoint->ReceiveFromStream(PacketBuffer(RtpPacket(8, nextSeq++, 0, kFarSsrc, Alaw(240))), kLocalRtcp);
    endpoint->Network().ReceiveFromStream(PacketBuffer(RtpPacket(8, nextSeq++, 0, kFarSsrc, Alaw(240))), 0);
    EXPECT_EQ(sink.Frames(), 0u);
}


// ---- RTCP ----

uint32_t Word(const std::vector<uint8_t>& r, size_t at) {
    return static_cast<uint32_t>(r[at]) << 24 | static_cast<uint32_t>(r[at + 1]) << 16 |
           static_cast<uint32_t>(r[at + 2]) << 8 | r[at + 3];
}

// The reverse of Word, highest byte first: 0x11223344 is appended as 11 22 33 44.
void PutWord(std::vector<uint8_t>* out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<uint8_t>(v >> shift));
}

// Puts RTCP packets one behind the other into a single compound datagram, without checking that
// the order or the lengths are valid.
std::vector<uint8_t> Rtcp(std::initializer_list<std::vector<uint8_t>> packets) {
    std::vector<uint8_t> out;
    for (const auto& p : packets)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An empty receiver report. RTCP lengths count 32-bit words less one, so the 1 here means 8 bytes.
std::vector<uint8_t> Rr(uint32_t ssrc) {
    std::vector<uint8_t> p = {0x80, 201, 0, 1};
    PutWord(&p, ssrc);
    return p;
}

std::vector<uint8_t> Bye(uint32_t ssrc) {
    std::vector<uint8_t> p = {0x81, 203, 0, 1};
    PutWord(&p, ssrc);
    return p;
}

// A sender report without blocks: seven words, hence length 6. RTP timestamp, packet count and
// octet count stay zero, as the tests look at the NTP time only.
std::vector<uint8_t> Sr(uint32_t ssrc, uint32_t ntpSeconds, uint32_t ntpFraction) {
    std::vector<uint8_t> p = {0x80, 200, 0, 6};
    for (uint32_t w : {ssrc, ntpSeconds, ntpFraction, 0u, 0u, 0u})
        PutWord(&p, w);
    return p;
}

// One SDES chunk for the SSRC with the items given as (type, text).
std::vector<uint8_t> Sdes(uint32_t ssrc, const std::vector<std::pair<int, std::string>>& items) {
    std::vector<uint8_t> p = {0x81, 202, 0, 0};
    PutWord(&p, ssrc);
    for (const auto& [type, text] : items) {
        p.push_back(static_cast<uint8_t>(type));
        // The length has one byte, so a text may have at most 255 characters.
        p.push_back(static_cast<uint8_t>(text.size()));
        p.insert(p.end(), text.begin(), text.end());
    }
    // At least one zero is needed to end the item list, even when the size is already a multiple
    // of 4; more follow up to the next word.
    do
        p.push_back(0);
    while (p.size() % 4 != 0);
    // Known only now that the items are in. One item with a single letter makes 8 + 3 bytes,
    // padded to 12, so the length becomes 2.
    p[3] = static_cast<uint8_t>(p.size() / 4 - 1);
    return p;
}

// A report block of one of our receiver reports.
struct Block {
    uint32_t ssrc, fraction, cumulative, extended, jitter, lsr, dlsr;
};

class RTPEndPointRtcpTest : public RTPEndPointTest {
protected:
    void SetUp() override {
        RTPEndPointTest::SetUp();
        Configure(MSCap::kG711Alaw64k);
        // Past the first interval (at most 3750 ms): from now on the timer
        // waits at least 5 s, longer than any test here runs on its own.
        const size_t before = controlTap.Count();
        // Moves the clock by the longest possible first interval, so the report is due whatever
        // interval was drawn.
        OSClockSeam::Advance(3750);
        ASSERT_TRUE(WaitUntil([&] { return controlTap.Count() > before; })) << "no first report";
        // Tests count timer reports from zero, so this first one is removed.
        controlTap.Clear();
    }

    void ReceiveRtcp(const std::vector<uint8_t>& bytes) {
        // The same entry as for audio; the control port makes the endpoint read the bytes as RTCP.
        endpoint->ReceiveFromStream(PacketBuffer(bytes), kLocalRtcp);
    }

    void ReceiveSeq(uint16_t first, uint16_t last) {
        // Both ends are included. The counter is wider than the sequence number, so a last of
        // 65535 still ends the loop. The range itself cannot wrap: first must not exceed last.
        for (uint32_t seq = first; seq <= last; ++seq)
            Receive(RtpPacket(8, static_cast<uint16_t>(seq), seq * 240, kFarSsrc, Alaw(240)));
    }

    // The only block of the report the endpoint sends now.
    Block ReportNow() {
        // Whatever the timer sent before is dropped, so the one packet found afterwards is the
        // report asked for here.
        controlTap.Clear();
        endpoint->SendRTCPReport();
        const auto reports = controlTap.Packets();
        EXPECT_EQ(reports.size(), 1u);
        if (reports.empty())
            return {};
        const std::vector<uint8_t>& r = reports.back();
        EXPECT_EQ(r[1], 201) << "nothing was sent: a receiver report";
        EXPECT_EQ(r[0] & 0x1F, 1) << "one block";
        if (r.size() < 32)
            return {};
        // The block starts at byte 8, behind the header and our SSRC. The fraction is byte 12 and
        // the cumulative loss the three bytes after it, which is why the word at 12 is masked to
        // 24 bits.
        return {Word(r, 8), r[12], Word(r, 12) & 0xFFFFFF, Word(r, 16), Word(r, 20), Word(r, 24), Word(r, 28)};
    }
};

TEST_F(RTPEndPointRtcpTest, ReportIntervalsAreThoseOfTheBandwidth) {
    // The first interval is drawn from 1250 to 3750 ms in steps of 250, every
    // later one from 5000 to 7500 in steps of 500.
    const uint32_t later = endpoint->CurrentInterval();
    EXPECT_GE(later, 5000u);
    EXPECT_LE(later, 7500u);
    EXPECT_EQ(later % 500, 0u);
    SockAddr rtp(kLoopback, 7100), rtcp(kLoopback, 7101);
    RTPEndPoint* fresh = nullptr;
    // The fixture's endpoint is already past its first interval, so a new one is made and looked
    // at before the clock moves again.
    control.Run([&] { fresh = new RTPEndPoint(rtp, rtcp, 2, false); });
    const uint32_t first = fresh->CurrentInterval();
    EXPECT_GE(first, 1250u);
    EXPECT_LE(first, 3750u);
    EXPECT_EQ(first % 250, 0u);
    control.Run([&] { fresh->Free(); });
}

// Two stations started in the same millisecond on one host seed the C
// library's generator alike; their sources must still differ from the start.
TEST_F(RTPEndPointRtcpTest, EndpointsMadeFromOneGeneratorStateStartUnderDifferentSources) {
    RTPEndPoint* endpoints[2] = {};
    unsigned short port = 7100;
    for (RTPEndPoint*& made : endpoints) {
        SockAddr rtp(kLoopback, port), rtcp(kLoopback, static_cast<unsigned short>(port + 1));
        port = static_cast<unsigned short>(port + 2);
        // Seeding again before each construction gives both endpoints the same generator state, so
        // an SSRC drawn from random() alone would come out the same twice.
        srandom(4711);
        control.Run([&] { made = new RTPEndPoint(rtp, rtcp, 2, false); });
    }
    EXPECT_NE(endpoints[0]->SSRC(), endpoints[1]->SSRC());
    for (RTPEndPoint* made : endpoints)
        control.Run([&] { made->Free(); });
}

TEST_F(RTPEndPointRtcpTest, TheTimerSendsReportsWithTheSdesOfThisSide) {
    for (int i = 1; i <= 2; ++i) {
        // 7500 ms is the longest interval, so a report is due in each step, and since the shortest
        // is 5000 ms two cannot fall into one. The wait lets the timer finish before the clock
        // moves again.
        OSClockSeam::Advance(7500);
        ASSERT_TRUE(WaitUntil([&] { return controlTap.Count() == static_cast<size_t>(i); }));
    }
    const std::vector<uint8_t> r = controlTap.Packets()[1];
    ASSERT_EQ(r.size() % 4, 0u);
    ASSERT_GE(r.size(), 8u + 12u);
    EXPECT_EQ(r[0], 0x80);
    EXPECT_EQ(r[1], 201);
    EXPECT_EQ(r[8], 0x81);
    EXPECT_EQ(r[9], 202);
    // The SDES begins at byte 8 behind an empty receiver report. Its length in words less one,
    // turned back into bytes, has to cover the rest exactly.
    EXPECT_EQ((Word(r, 8) & 0xFFFF) * 4 + 4, r.size() - 8) << "the SDES reaches the end";
    EXPECT_EQ(Word(r, 12), endpoint->SSRC());
    EXPECT_EQ(r[16], 1) << "CNAME first";
    // The CNAME item has its type at 16, its length at 17 and its text from 18 on, so the next
    // item begins at 18 plus that length.
    const size_t nameAt = 18u + r[17];
    ASSERT_LT(nameAt + 2, r.size());
    EXPECT_EQ(r[nameAt], 2);
    EXPECT_EQ(std::string(r.begin() + static_cast<long>(nameAt) + 2,
                          r.begin() + static_cast<long>(nameAt) + 2 + r[nameAt + 1]),
              "zentravox");
}

TEST_F(RTPEndPointRtcpTest, BlocksCountLossFromTheFirstAcceptedPacket) {
    AcceptFarSource();   // 100, 101, 102: 102 is the first counted
    ReceiveSeq(103, 107);
    Block b = ReportNow();
    EXPECT_EQ(b.ssrc, kFarSsrc);
    EXPECT_EQ(b.fraction, 0u) << "nothing lost";
    EXPECT_EQ(b.cumulative, 0u);
    EXPECT_EQ(b.extended, 107u);

    ReceiveSeq(110, 117);   // 108 and 109 lost
    b = ReportNow();
    // Since the last report 108 to 117 were expected, ten packets, and two are missing: 512 / 10
    // gives 51.
    EXPECT_EQ(b.fraction, 2u * 256 / 10);
    EXPECT_EQ(b.cumulative, 2u);
    EXPECT_EQ(b.extended, 117u);

    // Duplicates: more received than expected.
    ReceiveSeq(114, 118);
    b = ReportNow();
    // Five packets came where only 118 was new, so more arrived than were expected. The fraction
    // stops at 0, while the cumulative count does go below zero.
    EXPECT_EQ(b.fraction, 0u);
    EXPECT_EQ(b.cumulative, 0xFFFFFEu) << "-2 in 24 bits: 17 expected, 19 received";

    // Across the wrap of the sequence number.
    const uint32_t other = kFarSsrc + 1;
    // 65532 and 65533 are spent on probation. Counting starts at 65534, so four packets are
    // expected and four arrive across the wrap, which adds 65536 to the extended number.
    for (uint32_t seq : {65532u, 65533u, 65534u, 65535u, 0u, 1u})
        Receive(RtpPacket(8, static_cast<uint16_t>(seq), 0, other, Alaw(240)));
    controlTap.Clear();
    endpoint->SendRTCPReport();
    const std::vector<uint8_t> r = controlTap.Packets().at(0);
    ASSERT_GE(r.size(), 32u);
    EXPECT_EQ(r[0] & 0x1F, 1) << "only the source heard since the last report";
    EXPECT_EQ(Word(r, 8), other);
    EXPECT_EQ(Word(r, 12) & 0xFFFFFF, 0u);
    EXPECT_EQ(Word(r, 16), 65537u) << "one cycle, then 1";
}

TEST_F(RTPEndPointRtcpTest, SenderReportsAndSdesOfAKnownSourceAreKept) {
    AcceptFarSource();
    const std::string longName(50, 'n');
    // A source has to be accepted before its reports are kept. The 50-character name is longer
    // than what is stored; 39 characters of it remain.
    ReceiveRtcp(Rtcp({Sr(kFarSsrc, 0x12345678, 0x9ABCDEF0), Sdes(kFarSsrc, {{1, "far@10.0.0.2"}, {2, longName}})}));
    RTPEndPoint::SourceState state;
    ASSERT_TRUE(endpoint->Source(kFarSsrc, &state));
    // The low half of the seconds, 5678, joined to the high half of the fraction, 9ABC.
    EXPECT_EQ(state.lsr, 0x56789ABCu) << "the middle 32 bits of the NTP time";
    EXPECT_EQ(state.cname, "far@10.0.0.2");
    EXPECT_EQ(state.name, std::string(39, 'n'));
    // The next block echoes it with the delay since it came.
    ReceiveSeq(static_cast<uint16_t>(nextSeq), static_cast<uint16_t>(nextSeq));
    // Two seconds are shorter than the smallest report interval, so the timer stays quiet. The
    // delay is given in units of 1/65536 s, hence 2 * 65536.
    OSClockSeam::Advance(2000);
    const Block b = ReportNow();
    EXPECT_EQ(b.lsr, 0x56789ABCu);
    EXPECT_EQ(b.dlsr, 2u * 65536);

    // Neither an SR nor SDES about an unknown SSRC creates a source.
    ReceiveRtcp(Rtcp({Sr(7, 1, 2), Sdes(7, {{1, "x"}})}));
    EXPECT_EQ(endpoint->SourceCount(), 1);
}

TEST_F(RTPEndPointRtcpTest, ASourceSilentForFourReportsIsDeleted) {
    AcceptFarSource();
    for (int report = 1; report <= 5; ++report) {
        SCOPED_TRACE(report);
        OSClockSeam::Advance(7500);
        ASSERT_TRUE(WaitUntil([&] { return controlTap.Count() == static_cast<size_t>(report); }));
        // After the fifth report the source may already be gone, so its state is read for the
        // first four only.
        if (report < 5) {
            RTPEndPoint::SourceState state;
            ASSERT_TRUE(endpoint->Source(kFarSsrc, &state));
            // The first report still covers the packets from AcceptFarSource and finds the source
            // heard. The count then grows by one with each report, to 3 after the fourth.
            EXPECT_EQ(state.notHeard, static_cast<uint32_t>(report - 1));
        }
    }
    // The report reaches the tap before the deletion is certain to be done, so the count is
    // awaited.
    EXPECT_TRUE(WaitUntil([&] { return endpoint->SourceCount() == 0; })) << "deleted after the fifth report";
    EXPECT_EQ(endpoint->Members(), 2u) << "members only grow";
}

TEST_F(RTPEndPointRtcpTest, MalformedCompoundPacketsAreIgnored) {
    AcceptFarSource();
    // Sixteen bytes: a receiver report in 0 to 7 and a BYE in 8 to 15. The BYE would remove the
    // source, so a source still present shows that the datagram was ignored as a whole.
    const std::vector<uint8_t> good = Rtcp({Rr(9), Bye(kFarSsrc)});
    // Changes one byte in a copy and leaves good as it is. Bytes 0 and 8 hold version, padding and
    // count of the two packets, bytes 3 and 11 the low half of their lengths.
    auto with = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> bad = good;
        bad[at] = value;
        return bad;
    };
    std::vector<uint8_t> thirty = good;
    // Filled up with zeros to a size that is not a multiple of 4. The 20 bytes below are a
    // multiple, but leave one word that belongs to no packet.
    thirty.resize(30);
    std::vector<uint8_t> longer = good;
    longer.resize(20);
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"30 bytes", thirty},
        {"cut in the BYE", std::vector<uint8_t>(good.begin(), good.begin() + 12)},
        {"a word past the last packet", longer},
        {"first an SDES", Rtcp({Sdes(kFarSsrc, {{1, "a"}}), Bye(kFarSsrc)})},
        {"first a BYE", Rtcp({Bye(kFarSsrc), Rr(9)})},
        {"version 1", with(0, 0x40)},
        {"padding in the first", with(0, 0xA0)},
        {"BYE of version 3", with(8, 0xC1)},
        {"first packet longer than the datagram", with(3, 2)},
        {"length chain past the end", with(11, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReceiveRtcp(c.bytes);
        EXPECT_EQ(endpoint->SourceCount(), 1);
    }
    // Well formed, the BYE removes the source; names it does not know are
    // passed over.
    ReceiveRtcp(Rtcp({Rr(9), {0x82, 203, 0, 2, 0, 0, 0, 7, 0x11, 0x22, 0x33, 0x44}}));
    // The far source is second in the list, behind the unknown 7, so its removal shows that the
    // whole list is read.
    EXPECT_EQ(endpoint->SourceCount(), 0);
    RTPEndPoint::SourceState state;
    EXPECT_FALSE(endpoint->Source(kFarSsrc, &state));
}

TEST_F(RTPEndPointRtcpTest, AByeRacingTheReceiveThreadLeavesNothingDangling) {
    // The BYE comes on the RTCP socket's thread while packets of the same
    // source keep arriving; each must find the source or start it afresh.
    std::atomic<bool> stop{false};
    // Each round removes the source and then builds a report from the source list, both while the
    // other thread may be adding to that list. The round count limits the thread even if stop is
    // set late.
    std::thread rtcpThread([&] {
        for (int i = 0; i < 200 && !stop.load(); ++i) {
            ReceiveRtcp(Rtcp({Rr(9), Bye(kFarSsrc)}));
            endpoint->SendRTCPReport();
        }
    });
    for (uint32_t seq = 1; seq <= 600; ++seq)
        Receive(RtpPacket(8, static_cast<uint16_t>(seq), 0, kFarSsrc, Alaw(240)));
    stop.store(true);
    // Joined before the count is read and before stop and the fixture go away, as the thread uses
    // both.
    rtcpThread.join();
    // Zero or one, depending on whether a BYE or an audio packet came last; both are right.
    EXPECT_LE(endpoint->SourceCount(), 1);
}

}  // namespace
