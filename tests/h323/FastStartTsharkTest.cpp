// Two of our stacks on loopback, in a network namespace of the test's own,
// call each other with fast start, with fast start refused (the channels
// then open through H.245), and with only the callee proposing, tunnelled
// and over a separate H.245 connection, while dumpcap records the
// loopback. tshark must read the fast-start channels of the Setup and the
// Connect with their directions, addresses and payload types, and every
// H.245 message, with nothing malformed.

#include "h323/H245Session.h"
#include "h323/H323Call.h"
#include "h323/H323Client.h"
#include "h323/H323Init.h"
#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/tables/H245_module.h"
#include "tests/h323/CallRecorder.h"
#include "tests/h323/TsharkDecoder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned short kCallerRtp = 5000;
constexpr unsigned short kCalleeRtp = 6000;
// A datagram to this port marks the end of the calls in the capture.
constexpr unsigned short kMarkerPort = 2731;

void SendMarker() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMarkerPort);
    to.sin_addr.s_addr = htonl(kLoopback);
    sendto(fd, "end", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
}

bool MarkerCaptured(const std::string& capture) {
    ProgramResult seen = RunProgram({"tshark", "-n", "-r", capture, "-Y", "udp.port==" + std::to_string(kMarkerPort)});
    return seen.status == 0 && !seen.out.empty();
}

// G.711 µ-law: a channel sent on (its RTCP at port + 1 only) and one
// received on at port.
MSCaps* Ulaw(int forwardChannel, int reverseChannel, unsigned short port) {
    auto* caps = new MSCaps();
    MSCapsGroup* group = caps->AddGroup();
    caps->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 20), group);
    group->forward = new MSA();
    group->forward->channel = static_cast<uint16_t>(forwardChannel);
    group->forward->rtcp.Set(kLoopback, static_cast<unsigned short>(port + 1));
    group->reverse = new MSA();
    group->reverse->channel = static_cast<uint16_t>(reverseChannel);
    group->reverse->rtp.Set(kLoopback, port);
    group->reverse->rtcp.Set(kLoopback, static_cast<unsigned short>(port + 1));
    return caps;
}

struct Case {
    const char* name;
    bool offer, answer, tunnel;
};

const Case kCases[] = {
    {"fast start", true, true, true},
    {"fast start refused", true, false, true},
    {"only the callee proposes", false, true, true},
    {"fast start, separate H.245", true, true, false},
    {"fast start refused, separate H.245", true, false, false},
};

// Runs one call of the case to its end: both sides' H.245 complete and,
// unless both used fast start, a channel open each way.
void Call(CallStack& a, CallStack& b, const Case& k) {
    SCOPED_TRACE(k.name);
    b.Run([&] { b.listener.Clear(); });
    std::unique_ptr<MSCaps> offer(k.offer ? Ulaw(1, 2, kCallerRtp) : nullptr);
    MSCaps caps;
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 20));
    H323Call* call = nullptr;
    RecordingClient* c = a.Dial(b.Port(), &call);
    c->mediaPort = kCallerRtp;
    ASSERT_TRUE(c->WaitFor("SessionConnected in Null"));
    a.Run([&] {
        call->h245TunnelingOffered = k.tunnel;
        call->SetCaps(&caps);
        call->SetMSD(0, 0);
        call->Setup(L"Alice", "201", 0, L"Bob", "202", offer.get(), nullptr);
    });
    RecordingClient* d = b.listener.Client(0);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->WaitFor("Setup in Call Present"));
    H323Call* answered = d->Call();
    b.Run([&] {
        std::unique_ptr<MSCaps> answer;
        if (k.answer && k.offer) {
            MSA audio;
            audio.cap.StdAudio(MSCap::kG711Ulaw64k, 20);
            audio.rtp.Set(kLoopback, kCalleeRtp);
            audio.rtcp.Set(kLoopback, kCalleeRtp + 1);
            answer.reset(H323Client::BuildFastStartResponse(answered->GetCaps(), &audio, nullptr, nullptr));
        } else if (k.answer) {
            answer.reset(Ulaw(1, 1, kCalleeRtp));
        }
        answered->SetCaps(&caps);
        answered->SetMSD(0, 0);
        answered->Connect(L"Bob", answer.get(), L"");
    });
    ASSERT_TRUE(c->WaitFor("Connect in Call Active"));
    const bool both = k.offer && k.answer;
    auto up = [&](CallStack& stack, H323Call* of, RecordingClient* client) {
        bool complete = false;
        stack.Run([&] { complete = of->h245Session->capsState == H245Session::kCapsDone; });
        return complete && (both || (client->Has("OpenAck 1") && client->Has("Open ")));
    };
    ASSERT_TRUE(WaitFor([&] { return up(a, call, c) && up(b, answered, d); }, kGuardMs))
        << testing::PrintToString(c->Events()) << testing::PrintToString(d->Events());
    a.Run([&] { call->Disconnect(H323Reason(16)); });
    ASSERT_TRUE(d->WaitFor("Deleted"));
    ASSERT_TRUE(c->WaitFor("Deleted"));
    ASSERT_TRUE(WaitForNoCalls());
}

int Count(const TsharkPacket& packet, const std::string& field, const std::string& value) {
    std::vector<std::string> values = packet.Values(field);
    return static_cast<int>(std::count(values.begin(), values.end(), value));
}

TEST(FastStartTsharkTest, TsharkReadsTheChannelsOfTwoStacksCallingWithAndWithoutFastStart) {
    if (!RunInNewNetNamespace())
        return;
    H323Init("Zentravox Tyxora", "2.1", 0);
    TempDir dir;
    CallStack a, b;
    b.listener.mediaPort = kCalleeRtp;
    const std::string capture = dir.File("calls.pcapng");
    ChildProcess dumpcap({"dumpcap", "-q", "-i", "lo", "-f", "tcp or udp", "-w", capture});
    ASSERT_TRUE(dumpcap.WaitForLine("File: ", kGuardMs)) << "dumpcap did not start: " << dumpcap.Output();
    for (const Case& k : kCases) {
        Call(a, b, k);
        if (testing::Test::HasFatalFailure())
            return;
    }
    SendMarker();
    ASSERT_TRUE(WaitFor([&] { return MarkerCaptured(capture); }, kGuardMs)) << dumpcap.Output();
    dumpcap.Stop();

    const std::string callee = std::to_string(b.Port());
    const std::string audio = std::to_string(H245::DataType::audioData);
    const std::string null = std::to_string(H245::DataType::nullData);
    const std::string open = std::to_string(H245::RequestMessage::openLogicalChannel);
    const std::vector<TsharkPacket> packets =
        TsharkDecodeCapture(capture, {"--enable-heuristic", "q931_tcp", "-Y", "q931 || h245"});
    ASSERT_FALSE(packets.empty());
    // What each call showed, in the order of the cases.
    struct Seen {
        const TsharkPacket* setup = nullptr;
        const TsharkPacket* connect = nullptr;
        int opens = 0, separate = 0;
    };
    std::vector<Seen> seen;
    for (const TsharkPacket& packet : packets) {
        EXPECT_TRUE(packet.Problems().empty()) << testing::PrintToString(packet.Problems());
        if (packet.Has("q931.message_type", "0x05") && packet.Has("tcp.dstport", callee))
            seen.emplace_back();
        if (seen.empty())
            continue;
        Seen& now = seen.back();
        if (packet.Has("q931.message_type", "0x05"))
            now.setup = &packet;
        if (packet.Has("q931.message_type", "0x07"))
            now.connect = &packet;
        now.opens += Count(packet, "h245.request", open);
        now.separate += !packet.Has("q931.message_type");
    }
    ASSERT_EQ(seen.size(), std::size(kCases));
    for (size_t i = 0; i < seen.size(); ++i) {
        const Case& k = kCases[i];
        SCOPED_TRACE(k.name);
        ASSERT_NE(seen[i].setup, nullptr);
        ASSERT_NE(seen[i].connect, nullptr);
        const TsharkPacket& setup = *seen[i].setup;
        const TsharkPacket& connect = *seen[i].connect;
        if (k.offer) {
            // Channel 1 the caller sends on, with its RTCP; channel 2 it
            // receives on (nothing forward), with its RTP and RTCP.
            ExpectTsharkFields(setup, {{"h245.forwardLogicalChannelNumber", "1"},
                                       {"h245.forwardLogicalChannelNumber", "2"},
                                       {"h245.tsapIdentifier", std::to_string(kCallerRtp)},
                                       {"h245.tsapIdentifier", std::to_string(kCallerRtp + 1)},
                                       {"h245.ip4_network", "127.0.0.1"}});
            EXPECT_EQ(Count(setup, "h245.g711Ulaw64k", "20"), 2);
            EXPECT_EQ(Count(setup, "h245.dataType", audio), 2);
            EXPECT_EQ(Count(setup, "h245.dataType", null), 1);
        } else {
            EXPECT_FALSE(setup.Has("h245.forwardLogicalChannelNumber"));
        }
        if (k.answer) {
            // The callee's answer: the caller's channel 1 towards the
            // callee's RTP, and the callee's own channel back.
            ExpectTsharkFields(connect, {{"h245.forwardLogicalChannelNumber", "1"},
                                         {"h245.tsapIdentifier", std::to_string(kCalleeRtp)},
                                         {"h245.tsapIdentifier", std::to_string(kCalleeRtp + 1)}});
            EXPECT_EQ(Count(connect, "h245.g711Ulaw64k", "20"), 2);
            EXPECT_EQ(Count(connect, "h245.dataType", null), 1);
        } else {
            EXPECT_FALSE(connect.Has("h245.forwardLogicalChannelNumber"));
        }
        // Without fast start on both sides each opens its channel through H.245.
        EXPECT_EQ(seen[i].opens, k.offer && k.answer ? 0 : 2);
        if (k.tunnel)
            EXPECT_EQ(seen[i].separate, 0);
        else
            EXPECT_GT(seen[i].separate, 0) << "H.245 on a connection of its own";
    }
}

}  // namespace
