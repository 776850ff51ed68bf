// Our RTP sender and our receiver could share a mistake; tshark's rtp and
// rtpevent dissectors cannot. Three pairs of media streams (A-law, µ-law,
// G.722) talk over the loopback of a network namespace of the test's own,
// paced at 30 ms like a sound card, with a digit on the negotiated event
// type, while dumpcap captures them. tshark must decode every packet, find
// the events, and see each stream whole: 30 ms apart, timestamps stepping by
// 240 (30 ms of the 8 kHz RTP clock, which G.722 uses too), nothing lost.
// The RTCP reports of a pair must decode in the rtcp dissector, and their
// loss and jitter agree with what tshark measures on the same packets.

#include "rtp/MediaStream.h"

#include "h323/MSCap.h"
#include "kernel/OSClock.h"
#include "rtp/RTPEndPoint.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/rtp/MediaTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The longest a test waits for dumpcap to start or to end; only a failure
// ever waits this long.
constexpr int kCaptureGuardMs = 60000;

constexpr int kFrames = 34;
constexpr int kEventPt = 110;

struct Pair {
    int codec;
    const char* payloadName;  // as tshark names the payload type
    MediaStream* a = nullptr;
    MediaStream* b = nullptr;
    FrameSource sourceA, sourceB{90000};
    FrameSink sinkA, sinkB;
};

MSA FarView(MSA* local, int codec) {
    MSA m;
    m.rtp.Set(kLoopback, local->rtp.Port());
    m.rtcp.Set(kLoopback, local->rtcp.Port());
    m.cap.StdAudio(codec, 30);
    m.eventPayloadType = kEventPt;
    return m;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

TEST(RTPTsharkTest, TsharkDecodesThreeCodecsAndAnEventWithNothingLostOrMalformed) {
    if (!RunInNewNetNamespace())
        return;
    TempDir dir;
    const std::string capture = dir.File("rtp.pcapng");
    const unsigned short base = 20000;
    MediaStream::SetPortRange(false, base, static_cast<unsigned short>(base + 12));

    TriggerThread control;
    std::vector<std::unique_ptr<Pair>> pairs;
    for (auto [codec, name] : {std::pair<int, const char*>{MSCap::kG711Alaw64k, "g711A"},
                               std::pair<int, const char*>{MSCap::kG711Ulaw64k, "g711U"},
                               std::pair<int, const char*>{MSCap::kG722_64k, "g722"}}) {
        auto p = std::make_unique<Pair>();
        p->codec = codec;
        p->payloadName = name;
        pairs.push_back(std::move(p));
    }
    control.Run([&] {
        for (auto& p : pairs) {
            p->a = new MediaStream(1, false);
            p->b = new MediaStream(1, false);
            MSA* msaA = p->a->GetMSA(true);
            MSA* msaB = p->b->GetMSA(true);
            ASSERT_TRUE(msaA != nullptr && msaB != nullptr);
            MSA toB = FarView(msaB, p->codec), toA = FarView(msaA, p->codec);
            p->a->BindTx(&p->sourceA);
            p->a->BindRx(&p->sinkA);
            p->b->BindTx(&p->sourceB);
            p->b->BindRx(&p->sinkB);
            p->a->SetMSA(&toB);
            p->b->SetMSA(&toA);
        }
    });
    const int expectedPackets = static_cast<int>(pairs.size()) * 2 * kFrames;
    // Only the RTP ports (even): an RTCP report, which a slow machine may
    // send before the last frame, must not count towards the packets awaited.
    ChildProcess dumpcap({"dumpcap", "-q", "-i", "lo", "-f",
                          "udp portrange " + std::to_string(base) + "-" + std::to_string(base + 11) +
                              " and (udp[2:2] & 1) = 0",
                          "-a", "packets:" + std::to_string(expectedPackets), "-w", capture});
    ASSERT_TRUE(dumpcap.WaitForLine("File: ", kCaptureGuardMs))
        << "dumpcap did not start capturing (package wireshark-common): " << dumpcap.Output();

    char digit[] = "5";
    control.Run([&] { pairs[0]->a->DTMFDigit(digit, 0); });
    // Paced as a sound card delivers: one frame per stream every 30 ms.
    const std::vector<short> tone = TestTone(1);
    auto next = std::chrono::steady_clock::now();
    for (int f = 0; f < kFrames; ++f) {
        for (auto& p : pairs) {
            p->sourceA.Send(tone.data());
            p->sourceB.Send(tone.data());
        }
        next += std::chrono::milliseconds(30);
        std::this_thread::sleep_until(next);
    }
    ASSERT_EQ(dumpcap.Wait(kCaptureGuardMs), 0) << dumpcap.Output();
    control.Run([&] {
        for (auto& p : pairs) {
            delete p->a;
            delete p->b;
        }
    });
    OSClockSeam::Advance(100);
    MediaStream::SetPortRange(false, MediaStream::kFirstPort, MediaStream::kPortLimit);

    const std::vector<std::string> decode = {"-o", "rtp.heuristic_rtp:TRUE", "-o",
                                             "rtpevent.event_payload_type_value:" + std::to_string(kEventPt)};
    auto tshark = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"tshark", "-n", "-r", capture};
        argv.insert(argv.end(), decode.begin(), decode.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv);
    };

    const ProgramResult problems = tshark({"-Y", "_ws.malformed || _ws.expert.severity >= \"Warning\"", "-T",
                                           "fields", "-e", "frame.number", "-e", "_ws.expert.message"});
    ASSERT_EQ(problems.status, 0) << "tshark is needed (package tshark)";
    EXPECT_EQ(problems.out, "") << "malformed or suspect packets";

    // The digit: a start packet and three End packets, on the negotiated type.
    const ProgramResult events =
        tshark({"-Y", "rtpevent", "-T", "fields", "-e", "rtp.p_type", "-e", "rtpevent.event_id", "-e",
                "rtpevent.end_of_event", "-e", "rtpevent.duration"});
    EXPECT_EQ(events.out, "110\t5\t0\t960\n110\t5\t1\t1440\n110\t5\t1\t1440\n110\t5\t1\t1440\n");

    // Timestamps of each stream step by 240 from packet to packet, except
    // where the event packets repeat the event's start.
    const ProgramResult stamps =
        tshark({"-Y", "rtp", "-T", "fields", "-e", "rtp.ssrc", "-e", "rtp.p_type", "-e", "rtp.timestamp"});
    std::map<std::string, std::vector<std::pair<int, uint32_t>>> byStream;
    for (const std::string& line : Lines(stamps.out)) {
        const std::vector<std::string> w = Words(line);
        ASSERT_EQ(w.size(), 3u) << line;
        byStream[w[0]].emplace_back(std::stoi(w[1]), static_cast<uint32_t>(std::stoul(w[2])));
    }
    EXPECT_EQ(byStream.size(), 6u);
    for (const auto& [ssrc, packets] : byStream) {
        SCOPED_TRACE(ssrc);
        EXPECT_EQ(packets.size(), static_cast<size_t>(kFrames));
        for (size_t i = 0; i < packets.size(); ++i) {
            const uint32_t expected = packets[0].second + static_cast<uint32_t>(i) * kFrameTimestampStep;
            if (packets[i].first == kEventPt) {
                EXPECT_EQ(packets[i].second, packets[0].second) << "the event started with the first frame";
                continue;
            }
            EXPECT_EQ(packets[i].second, expected) << "packet " << i;
        }
    }

    // tshark's own view of the streams: the payload type, every packet, none
    // lost, about 30 ms between packets.
    const ProgramResult streams = tshark({"-q", "-z", "rtp,streams"});
    int seen = 0;
    int withEvents = 0;
    for (const std::string& line : Lines(streams.out)) {
        if (line.find("127.0.0.1") == std::string::npos)
            continue;
        ++seen;
        SCOPED_TRACE(line);
        // Start and end time, source, port, destination, port, SSRC, the
        // payload types (a list), packets, lost with its percentage, then
        // minimum, mean and maximum delta in ms.
        const std::vector<std::string> w = Words(line);
        size_t at = 0;
        while (at < w.size() && w[at].rfind("0x", 0) != 0)
            ++at;
        ++at;
        while (at < w.size() && w[at].find_first_not_of("0123456789") != std::string::npos)
            ++at;
        ASSERT_LT(at + 4, w.size());
        bool known = false;
        for (auto& p : pairs)
            known = known || line.find(p->payloadName) != std::string::npos;
        EXPECT_TRUE(known) << "a payload type tshark names";
        withEvents += line.find("rtpevent") != std::string::npos ? 1 : 0;
        EXPECT_EQ(w[at], std::to_string(kFrames)) << "packets";
        EXPECT_EQ(w[at + 1], "0") << "lost";
        EXPECT_NEAR(std::stod(w[at + 4]), 30, 10) << "mean delta in ms";
        EXPECT_EQ(line.find(" X"), std::string::npos) << "a problem mark";
    }
    EXPECT_EQ(withEvents, 1);
    EXPECT_EQ(seen, 6) << streams.out;
}

// Our report of a source: the block's SSRC, fraction, cumulative loss and
// jitter (RTP timestamp units) as tshark reads them.
struct ReportBlock {
    std::string ssrc;
    int fraction;
    int cumulative;
    double jitter;
};

TEST(RTPTsharkTest, ReportsOfAPairDecodeAndAgreeWithTsharksStreamAnalysis) {
    if (!RunInNewNetNamespace())
        return;
    TempDir dir;
    const std::string capture = dir.File("rtcp.pcapng");
    const unsigned short base = 20100;
    constexpr int kPairFrames = 20;
    MediaStream::SetPortRange(false, base, static_cast<unsigned short>(base + 4));

    TriggerThread control;
    Pair p;
    p.codec = MSCap::kG711Alaw64k;
    control.Run([&] {
        p.a = new MediaStream(1, false);
        p.b = new MediaStream(1, false);
        MSA* msaA = p.a->GetMSA(true);
        MSA* msaB = p.b->GetMSA(true);
        ASSERT_TRUE(msaA != nullptr && msaB != nullptr);
        MSA toB = FarView(msaB, p.codec), toA = FarView(msaA, p.codec);
        p.a->BindTx(&p.sourceA);
        p.a->BindRx(&p.sinkA);
        p.b->BindTx(&p.sourceB);
        p.b->BindRx(&p.sinkB);
        p.a->SetMSA(&toB);
        p.b->SetMSA(&toA);
    });
    // Every RTP packet and one report from each side.
    const int expectedPackets = 2 * kPairFrames + 2;
    ChildProcess dumpcap({"dumpcap", "-q", "-i", "lo", "-f", "udp portrange " + std::to_string(base) + "-" +
                          std::to_string(base + 3), "-a", "packets:" + std::to_string(expectedPackets), "-w", capture});
    ASSERT_TRUE(dumpcap.WaitForLine("File: ", kCaptureGuardMs))
        << "dumpcap did not start capturing (package wireshark-common): " << dumpcap.Output();
    const std::vector<short> tone = TestTone(1);
    auto next = std::chrono::steady_clock::now();
    for (int f = 0; f < kPairFrames; ++f) {
        p.sourceA.Send(tone.data());
        p.sourceB.Send(tone.data());
        next += std::chrono::milliseconds(30);
        std::this_thread::sleep_until(next);
    }
    // The first report of each side is due within 3750 ms of its start.
    OSClockSeam::Advance(3750);
    ASSERT_EQ(dumpcap.Wait(kCaptureGuardMs), 0) << dumpcap.Output();
    control.Run([&] {
        delete p.a;
        delete p.b;
    });
    OSClockSeam::Advance(100);
    MediaStream::SetPortRange(false, MediaStream::kFirstPort, MediaStream::kPortLimit);

    auto tshark = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"tshark", "-n", "-r", capture, "-o", "rtp.heuristic_rtp:TRUE"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv);
    };
    const ProgramResult problems = tshark({"-Y", "_ws.malformed || _ws.expert.severity >= \"Warning\"", "-T",
                                           "fields", "-e", "frame.number", "-e", "_ws.expert.message"});
    ASSERT_EQ(problems.status, 0) << "tshark is needed (package tshark)";
    EXPECT_EQ(problems.out, "") << "malformed or suspect packets";

    // Each side sent audio and heard the other: a sender report with one
    // block, then SDES.
    const ProgramResult reports =
        tshark({"-Y", "rtcp", "-T", "fields", "-E", "occurrence=f", "-e", "rtcp.pt", "-e", "rtcp.ssrc.identifier",
                "-e", "rtcp.ssrc.fraction", "-e", "rtcp.ssrc.cum_nr", "-e", "rtcp.ssrc.jitter", "-e",
                "rtcp.sender.packetcount"});
    std::vector<ReportBlock> blocks;
    for (const std::string& line : Lines(reports.out)) {
        SCOPED_TRACE(line);
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');)
            f.push_back(field);
        ASSERT_EQ(f.size(), 6u);
        EXPECT_EQ(f[0], "200") << "a sender report first";
        EXPECT_EQ(f[5], std::to_string(kPairFrames)) << "packets sent";
        blocks.push_back({f[1], std::stoi(f[2]), std::stoi(f[3]), std::stod(f[4])});
    }
    const ProgramResult types = tshark({"-Y", "rtcp", "-T", "fields", "-e", "rtcp.pt"});
    EXPECT_EQ(types.out, "200,202\n200,202\n");
    ASSERT_EQ(blocks.size(), 2u) << reports.out;

    // tshark's view of the same RTP: per SSRC, lost and jitter (ms).
    const ProgramResult streams = tshark({"-q", "-z", "rtp,streams"});
    int matched = 0;
    for (const ReportBlock& b : blocks) {
        SCOPED_TRACE(b.ssrc);
        for (const std::string& line : Lines(streams.out)) {
            const std::vector<std::string> w = Words(line);
            size_t at = 0;
            while (at < w.size() && w[at].rfind("0x", 0) != 0)
                ++at;
            if (at == w.size() || std::stoul(w[at], nullptr, 16) != std::stoul(b.ssrc, nullptr, 16))
                continue;
            SCOPED_TRACE(line);
            ++at;
            while (at < w.size() && w[at].find_first_not_of("0123456789") != std::string::npos)
                ++at;
            // Packets, lost, its percentage, three deltas, then minimum, mean
            // and maximum jitter.
            ASSERT_LT(at + 8, w.size());
            ++matched;
            const int lost = std::stoi(w[at + 1]);
            EXPECT_EQ(b.cumulative, lost) << "cumulative lost against tshark's";
            EXPECT_EQ(b.fraction, 0);
            // Our jitter is kept on a millisecond clock and read at the
            // report, tshark's from capture times: the same within 3 ms of
            // the range tshark saw.
            const double ours = b.jitter / 8.0;
            EXPECT_GE(ours, std::stod(w[at + 6]) - 3);
            EXPECT_LE(ours, std::stod(w[at + 8]) + 3);
        }
    }
    EXPECT_EQ(matched, 2) << streams.out;
}

}  // namespace
