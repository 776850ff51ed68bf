// Calls with an H.323 endpoint that no one here wrote: the ooh323c "simple"
// endpoint, built from ../shared/peers by the test setup. Our stack calls it
// and it calls ours, each call answered and released from either side,
// while dumpcap records the loopback of a network namespace of the test's
// own; tshark must then read every call-signalling frame as Q.931 with
// H.225.0, nothing malformed, with the fields our calls built. Called
// without tunnelling and fast start on, it names no H.245 address: our
// Facility startH245 gives it ours, and the capture shows H.245 running
// there with none of our messages held back for its acknowledgements.
//
// The peer refuses 127.0.0.1 as its own address, so it runs on 127.0.0.2;
// our stack keeps the primary address 127.0.0.1.

#include "h323/H245Listener.h"
#include "h323/H245Session.h"
#include "h323/H323Call.h"
#include "h323/H323Client.h"
#include "h323/H323Init.h"
#include "h323/H323Listener.h"
#include "h323/H323Session.h"
#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/tables/H225_module.h"
#include "h323/tables/H245_module.h"
#include "kernel/OSClock.h"
#include "network/TPKTSocket.h"
#include "rtp/MediaStream.h"
#include "rtp/RTPEndPoint.h"
#include "tests/h323/CallRecorder.h"
#include "tests/h323/TsharkDecoder.h"
#include "tests/rtp/MediaTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/Tone.h"
#include "tests/support/WaitFor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kPeerAddress = 0x7F000002;  // 127.0.0.2
constexpr unsigned short kPeerPort = 2730;
// A datagram to this port, where nothing listens, marks the end of the
// calls in the capture: once tshark finds it in the file, every frame
// before it is there too.
constexpr unsigned short kMarkerPort = 2731;

void SendMarker() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMarkerPort);
    to.sin_addr.s_addr = htonl(0x7F000001);
    sendto(fd, "end", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
}

bool MarkerCaptured(const std::string& capture) {
    ProgramResult seen = RunProgram({"tshark", "-n", "-r", capture, "-Y", "udp.port==" + std::to_string(kMarkerPort)});
    return seen.status == 0 && !seen.out.empty();
}

int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

std::string PeerDir() {
    const char* dir = std::getenv("TYXORA_OOH323C");
    return dir != nullptr ? dir : "";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The peer, listening on 127.0.0.2, in a working folder of its own (it
// writes its logs there), driven by commands on its standard input.
class Peer {
public:
    Peer(const TempDir& dir, bool autoAnswer, const std::vector<std::string>& options = {},
         unsigned short port = kPeerPort)
        : folder(dir.Path()),
          process(Arguments(dir.Path(), autoAnswer, options, port)) {}

    static std::vector<std::string> Arguments(const std::string& folder, bool autoAnswer,
                                              const std::vector<std::string>& options, unsigned short port) {
        std::vector<std::string> argv = {"env", "-C", folder, PeerDir() + "/bin/simple", "--use-ip", "127.0.0.2",
                                         "--use-port", std::to_string(port), "--user", "Peer",
                                         "--user-number", "5005", "--mediadll", PeerDir() + "/lib/liboomedia.so",
                                         "-t"};
        if (autoAnswer)
            argv.push_back("--auto-answer");
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--listen");
        return argv;
    }

    bool Ready() { return process.WaitForLine("Listening for Calls At", kGuardMs); }
    void Command(const std::string& line) { process.Write(line + "\n"); }
    // Waits until the peer offers an incoming call for answer. It sends
    // Alerting before it takes the call as ringing; an answer command
    // before this line is refused ("no active call in ringing status").
    bool Ringing() { return process.WaitForLine("Incoming call from", kGuardMs); }
    // Waits until the peer reports a call of its own ended ("Call <token>
    // Ended - <reason>"), one line per call. Our side forgets a call when the
    // Release Complete is sent or received; the peer ends its own afterwards,
    // and refuses to place a new call until it has.
    bool CallEnded() { return process.WaitForLine(" Ended - ", kGuardMs); }
    // Waits until the peer's log shows count lines holding what.
    bool Logged(const std::string& what, int count) {
        return WaitFor([&] { return Occurrences(Log(), what) >= count; }, kGuardMs);
    }
    // How many call commands the peer has refused because it still held a
    // call of its own.
    int Refusals() {
        process.Collect();
        return Occurrences(process.Output(), "Can not make a new call while an active call is present");
    }
    // The peer's own log: what it sent and received.
    std::string Log() { return ReadFile(folder + "/simple.log"); }
    // What the peer wrote so far, then its log: for a failure's message.
    std::string Output() {
        process.Collect();
        return process.Output() + "\n---- simple.log ----\n" + Log();
    }

    std::string folder;
    ChildProcess process;
};

// Has the peer call our stack; our client of the call, or null when none
// came. The peer prints the end of its last call (Peer::CallEnded) a moment
// before it lets go of that call, and refuses a call command given in
// between; a refused command is given again.
RecordingClient* CallUs(Peer& peer, CallStack& ours) {
    constexpr int kTries = 10;
    const size_t n = ours.listener.Clients();
    for (int tries = 0; tries < kTries; ++tries) {
        const int refused = peer.Refusals();
        peer.Command("c 127.0.0.1:" + std::to_string(ours.Port()));
        if (!WaitFor([&] { return ours.listener.Clients() > n || peer.Refusals() > refused; }, kGuardMs))
            return nullptr;
        if (ours.listener.Clients() > n)
            return ours.listener.Client(n);
    }
    return nullptr;
}

class H323PeerTest : public testing::Test {
protected:
    static void SetUpTestSuite() { H323Init("Zentravox Tyxora", "2.1", 0); }
};

TEST_F(H323PeerTest, CallsBothWaysWithTheOutsideEndpointAndTsharkReadsThemClean) {
    if (!RunInNewNetNamespace())
        return;
    ASSERT_FALSE(PeerDir().empty()) << "TYXORA_OOH323C names the built peer";
    TempDir dir;
    CallStack ours;
    const std::string capture = dir.File("calls.pcapng");
    const std::string filter = "tcp port " + std::to_string(ours.Port()) + " or tcp port " + std::to_string(kPeerPort) +
                               " or udp port " + std::to_string(kMarkerPort);
    ChildProcess dumpcap({"dumpcap", "-q", "-i", "lo", "-f", filter, "-w", capture});
    ASSERT_TRUE(dumpcap.WaitForLine("File: ", kGuardMs)) << "dumpcap did not start: " << dumpcap.Output();

    TempDir peerDir;
    Peer peer(peerDir, false);
    ASSERT_TRUE(peer.Ready()) << peer.Output();

    std::vector<std::string> ourCallIds;
    // We call it; it alerts and is answered; we clear, then it clears.
    for (bool weClear : {true, false}) {
        SCOPED_TRACE(weClear ? "we call, we clear" : "we call, it clears");
        H323Call* call = nullptr;
        RecordingClient* c = ours.Dial(kPeerPort, &call, kPeerAddress);
        ASSERT_TRUE(c->WaitFor("SessionConnected")) << testing::PrintToString(c->Events());
        ours.Run([&] {
            ourCallIds.push_back(call->GetCallId());
            call->Setup(L"Alice", "201", 0, L"Peer", "5005", nullptr, nullptr);
        });
        ASSERT_TRUE(c->WaitFor("Alerting")) << testing::PrintToString(c->Events()) << peer.Output();
        ASSERT_TRUE(peer.Ringing()) << peer.Output();
        peer.Command("a");
        ASSERT_TRUE(c->WaitFor("Connect in Call Active")) << testing::PrintToString(c->Events()) << peer.Output();
        EXPECT_TRUE(c->Has("Proceeding in Outgoing Call Proceeding")) << testing::PrintToString(c->Events());
        EXPECT_TRUE(c->Has("Alerting in Call Delivered")) << testing::PrintToString(c->Events());
        if (weClear)
            ours.Run([&] { c->call->Disconnect(H323Reason(H323Reason::NormalCallClearing)); });
        else
            peer.Command("h");
        ASSERT_TRUE(c->WaitFor("Deleted")) << testing::PrintToString(c->Events()) << peer.Output();
        if (!weClear) {
            EXPECT_TRUE(c->Has("Release")) << testing::PrintToString(c->Events());
        }
        ASSERT_TRUE(WaitForNoCalls()) << peer.Output();
        ASSERT_TRUE(peer.CallEnded()) << peer.Output();
    }
    // It calls us; we proceed, alert and answer; we clear, then it clears.
    int placedByPeer = 0;
    for (bool weClear : {true, false}) {
        SCOPED_TRACE(weClear ? "it calls, we clear" : "it calls, it clears");
        ++placedByPeer;
        RecordingClient* d = CallUs(peer, ours);
        ASSERT_NE(d, nullptr) << peer.Output();
        ASSERT_TRUE(d->WaitFor("Setup in Call Present")) << testing::PrintToString(d->Events());
        ours.Run([&] {
            ourCallIds.push_back(d->call->GetCallId());
            d->call->Proceeding(nullptr, 0, 0);
            d->call->Alerting(nullptr, 0, 0);
            d->call->Connect(L"Alice", nullptr, L"");
        });
        if (weClear) {
            ours.Run([&] { d->call->Disconnect(H323Reason(H323Reason::NormalCallClearing)); });
        } else {
            // The peer reads its commands apart from the network: it hangs up
            // an answered call only once our Connect has reached it.
            ASSERT_TRUE(peer.Logged("H.225 Connect message received", placedByPeer)) << peer.Output();
            peer.Command("h");
        }
        ASSERT_TRUE(d->WaitFor("Deleted")) << testing::PrintToString(d->Events()) << peer.Output();
        if (!weClear) {
            EXPECT_TRUE(d->Has("Release")) << testing::PrintToString(d->Events());
        }
        ASSERT_TRUE(WaitForNoCalls()) << peer.Output();
        ASSERT_TRUE(peer.CallEnded()) << peer.Output();
    }
    peer.Command("q");
    EXPECT_EQ(peer.process.Wait(kGuardMs), 0) << peer.Output();
    SendMarker();
    ASSERT_TRUE(WaitFor([&] { return MarkerCaptured(capture); }, kGuardMs)) << dumpcap.Output();
    dumpcap.Stop();

    // The peer saw each message of each call.
    const std::string log = peer.Log();
    const std::vector<std::pair<std::string, int>> seen = {
        {"Received SETUP message", 2},          {"Sent Message - CallProceeding", 2},
        {"Sent Message - Alerting", 2},         {"Sent Message - Connect", 2},
        {"Sent Message - Setup", 2},            {"H.225 Call Proceeding message received", 2},
        {"H.225 Alerting message received", 2}, {"H.225 Connect message received", 2},
        {"H.225 Release Complete message received", 2}, {"Sent Message - ReleaseComplete", 2},
    };
    for (const auto& line : seen)
        EXPECT_EQ(Occurrences(log, line.first), line.second) << line.first << "\n" << log;

    // Neither port is 1720. A decode-as TPKT rule would hand the frames to
    // the OSI transport (tshark 4.0 has no Q.931 entry in TPKT's table), so
    // the capture is read through tshark's own Q.931-over-TPKT heuristic.
    const std::vector<TsharkPacket> packets =
        TsharkDecodeCapture(capture, {"--enable-heuristic", "q931_tcp", "-Y", "q931"});
    ASSERT_FALSE(packets.empty());
    std::map<std::string, int> types;
    std::vector<const TsharkPacket*> ourSetups, ourConnects, ourReleases;
    for (const TsharkPacket& packet : packets) {
        EXPECT_TRUE(packet.Problems().empty()) << testing::PrintToString(packet.Problems());
        for (const std::string& type : packet.Values("q931.message_type"))
            ++types[type];
        const bool ours = packet.Has("h225.productId", "Zentravox Tyxora");
        if (ours && packet.Has("q931.message_type", "0x05"))
            ourSetups.push_back(&packet);
        if (ours && packet.Has("q931.message_type", "0x07"))
            ourConnects.push_back(&packet);
        if (packet.Has("ip.src", "127.0.0.1") && packet.Has("q931.message_type", "0x5a"))
            ourReleases.push_back(&packet);
    }
    // Setup, Call Proceeding, Alerting, Connect, Release Complete: one of
    // each per call (the facilities carry the tunnelled H.245).
    EXPECT_EQ(types["0x05"], 4);
    EXPECT_EQ(types["0x02"], 4);
    EXPECT_EQ(types["0x01"], 4);
    EXPECT_EQ(types["0x07"], 4);
    EXPECT_EQ(types["0x5a"], 4);
    ASSERT_EQ(ourSetups.size(), 2u);
    for (size_t i = 0; i < ourSetups.size(); ++i) {
        ExpectTsharkFields(*ourSetups[i], {{"q931.calling_party_number.digits", "201"},
                                           {"q931.called_party_number.digits", "5005"},
                                           {"q931.display_information", "Alice"},
                                           {"h225.h323_ID", "Alice"},
                                           {"h225.h323_ID", "Peer"},
                                           {"h225.dialledDigits", "5005"},
                                           {"h225.versionId", "2.1"},
                                           {"h225.ipV4", "127.0.0.2"},
                                           {"h225.ipV4_port", std::to_string(kPeerPort)},
                                           {"h225.h245Tunnelling", "1"},
                                           {"h225.guid", ourCallIds[i]}});
    }
    ASSERT_EQ(ourConnects.size(), 2u);
    for (size_t i = 0; i < ourConnects.size(); ++i) {
        ExpectTsharkFields(*ourConnects[i], {{"q931.display_information", "Alice"},
                                             {"h225.h323_ID", "Alice"},
                                             {"h225.guid", ourCallIds[2 + i]}});
    }
    // The two calls we cleared, with their cause.
    ASSERT_EQ(ourReleases.size(), 2u);
    for (const TsharkPacket* release : ourReleases)
        ExpectTsharkFields(*release, {{"q931.cause_value", "16"}});
}

// Our RTP port in the media tests: each channel to us is accepted there.
constexpr unsigned short kOurRtpPort = 5010;

// A G.711 µ-law proposal: channel 1 we send on (our RTCP only), channel 2
// we receive on at port.
MSCaps* UlawOffer(unsigned short port) {
    auto* caps = new MSCaps();
    MSCapsGroup* group = caps->AddGroup();
    caps->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 20), group);
    group->forward = new MSA();
    group->forward->channel = 1;
    group->forward->rtcp.Set(0x7F000001, static_cast<unsigned short>(port + 1));
    group->reverse = new MSA();
    group->reverse->channel = 2;
    group->reverse->rtp.Set(0x7F000001, port);
    group->reverse->rtcp.Set(0x7F000001, static_cast<unsigned short>(port + 1));
    return caps;
}

struct Mode {
    const char* name;
    std::vector<std::string> options;
    bool fastStart, tunnelling;
    // Whether the peer runs H.245 when we call it and when it calls us.
    // With fast start and without tunnelling, called, its Connect has no
    // h245Address: it connects to the address our Facility startH245 names.
    // Calling, its Setup offers tunnelling, and it then refuses every
    // tunnelled message: that call runs on fast start alone.
    bool h245WhenCalled, h245WhenCalling;
};

// Whether the call has finished the H.245 its mode asks for: the exchange
// complete and, without fast start, a channel open each way.
bool MediaUp(CallStack& stack, H323Call* call, RecordingClient* client, bool h245, bool fastStart) {
    bool complete = false, fast = false;
    stack.Run([&] {
        complete = call->h245Session->capsState == H245Session::kCapsDone;
        fast = call->fastStartSent && call->fastStartReceived;
    });
    if (!h245)
        return fast;
    if (!complete)
        return false;
    return fastStart || (client->Has("OpenAck 1") && client->Has("Open "));
}

void ExpectMode(CallStack& stack, H323Call* call, const Mode& mode, bool h245) {
    stack.Run([&] {
        EXPECT_EQ(call->fastStartSent && call->fastStartReceived, mode.fastStart);
        if (mode.fastStart) {
            EXPECT_GT(call->h245Session->outgoing.count, 0u);
            EXPECT_GT(call->h245Session->incoming.count, 0u);
        }
        if (!h245)
            return;
        EXPECT_EQ(call->tunnellingOn, mode.tunnelling);
        TPKTSocket* separate = call->h245Session->socket;
        EXPECT_EQ(separate != nullptr && separate->Connected(), !mode.tunnelling);
    });
}

// Our call to the peer on kPeerPort, announcing caps and proposing offer,
// taken to Call Active; its client, or null (the test failed) when it did
// not get there.
RecordingClient* CallWithProposal(CallStack& ours, Peer& peer, MSCaps& caps, MSCaps* offer, H323Call*& call) {
    RecordingClient* c = ours.Dial(kPeerPort, &call, kPeerAddress);
    c->mediaPort = kOurRtpPort;
    if (!c->WaitFor("SessionConnected")) {
        ADD_FAILURE() << testing::PrintToString(c->Events());
        return nullptr;
    }
    ours.Run([&] {
        call->SetCaps(&caps);
        call->SetMSD(0, 0);
        call->Setup(L"Alice", "201", 0, L"Peer", "5005", offer, nullptr);
    });
    if (!c->WaitFor("Connect in Call Active")) {
        ADD_FAILURE() << testing::PrintToString(c->Events()) << peer.Output();
        return nullptr;
    }
    return c;
}

TEST_F(H323PeerTest, MediaControlWithTheOutsideEndpointWithAndWithoutFastStartAndTunnelling) {
    if (!RunInNewNetNamespace())
        return;
    ASSERT_FALSE(PeerDir().empty()) << "TYXORA_OOH323C names the built peer";
    TempDir dir;
    CallStack ours;
    ours.listener.mediaPort = kOurRtpPort;
    const std::string capture = dir.File("media.pcapng");
    ChildProcess dumpcap({"dumpcap", "-q", "-i", "lo", "-f", "tcp or udp", "-w", capture});
    ASSERT_TRUE(dumpcap.WaitForLine("File: ", kGuardMs)) << "dumpcap did not start: " << dumpcap.Output();
    MSCaps caps;
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 20));

    const Mode modes[] = {
        {"fast start", {}, true, true, true, true},
        {"--no-faststart", {"--no-faststart"}, false, true, true, true},
        {"--no-tunneling", {"--no-tunneling"}, true, false, true, false},
        {"--no-faststart --no-tunneling", {"--no-faststart", "--no-tunneling"}, false, false, true, true},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        TempDir peerDir;
        Peer peer(peerDir, true, mode.options);
        ASSERT_TRUE(peer.Ready()) << peer.Output();

        // We call it with a proposal of our own.
        std::unique_ptr<MSCaps> offer(UlawOffer(kOurRtpPort));
        H323Call* call = nullptr;
        RecordingClient* c = CallWithProposal(ours, peer, caps, offer.get(), call);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(WaitFor([&] { return MediaUp(ours, call, c, mode.h245WhenCalled, mode.fastStart); }, kGuardMs))
            << testing::PrintToString(c->Events()) << peer.Output();
        ExpectMode(ours, call, mode, mode.h245WhenCalled);
        ours.Run([&] { call->Disconnect(H323Reason(H323Reason::NormalCallClearing)); });
        ASSERT_TRUE(c->WaitFor("Deleted")) << testing::PrintToString(c->Events()) << peer.Output();
        ASSERT_TRUE(WaitForNoCalls()) << peer.Output();
        ASSERT_TRUE(peer.CallEnded()) << peer.Output();
        peer.Command("q");
        EXPECT_EQ(peer.process.Wait(kGuardMs), 0) << peer.Output();

        // It calls us; we answer its proposal in the Connect. A fresh peer
        // places this call: with fast start and tunnelling both off, the one
        // that has just cleared a call sometimes never acts on its next call
        // command (its log stops after "write stack cmd"). It listens on a
        // port of its own, as the first one's may still be held.
        TempDir callerDir;
        Peer caller(callerDir, true, mode.options, kPeerPort + 1);
        ASSERT_TRUE(caller.Ready()) << caller.Output();
        size_t n = ours.listener.Clients();
        caller.Command("c 127.0.0.1:" + std::to_string(ours.Port()));
        RecordingClient* d = ours.listener.Client(n);
        ASSERT_NE(d, nullptr) << caller.Output();
        ASSERT_TRUE(d->WaitFor("Setup in Call Present")) << testing::PrintToString(d->Events());
        H323Call* answered = d->Call();
        ours.Run([&] {
            MSA audio;
            audio.cap.StdAudio(MSCap::kG711Ulaw64k, 20);
            audio.rtp.Set(0x7F000001, kOurRtpPort);
            audio.rtcp.Set(0x7F000001, kOurRtpPort + 1);
            std::unique_ptr<MSCaps> answer(H323Client::BuildFastStartResponse(answered->GetCaps(), &audio, nullptr, nullptr));
            answered->SetCaps(&caps);
            answered->SetMSD(0, 0);
            answered->Proceeding(nullptr, 0, 0);
            answered->Alerting(nullptr, 0, 0);
            answered->Connect(L"Alice", answer.get(), L"");
        });
        ASSERT_TRUE(WaitFor([&] { return MediaUp(ours, answered, d, mode.h245WhenCalling, mode.fastStart); },
                            kGuardMs))
            << testing::PrintToString(d->Events()) << caller.Output();
        ExpectMode(ours, answered, mode, mode.h245WhenCalling);
        ours.Run([&] { answered->Disconnect(H323Reason(H323Reason::NormalCallClearing)); });
        ASSERT_TRUE(d->WaitFor("Deleted")) << testing::PrintToString(d->Events()) << caller.Output();
        ASSERT_TRUE(WaitForNoCalls()) << caller.Output();
        ASSERT_TRUE(caller.CallEnded()) << caller.Output();
        caller.Command("q");
        EXPECT_EQ(caller.process.Wait(kGuardMs), 0) << caller.Output();
    }
    SendMarker();
    ASSERT_TRUE(WaitFor([&] { return MarkerCaptured(capture); }, kGuardMs)) << dumpcap.Output();
    dumpcap.Stop();

    // tshark reads the call signalling, the fast-start entries in it and the
    // H.245, tunnelled or on its own connection (which it follows from the
    // announced h245Address), with nothing malformed.
    const std::vector<TsharkPacket> packets =
        TsharkDecodeCapture(capture, {"--enable-heuristic", "q931_tcp", "-Y", "q931 || h245"});
    ASSERT_FALSE(packets.empty());
    const std::string kOpenLogicalChannel = std::to_string(H245::RequestMessage::openLogicalChannel);
    const std::string kNullData = std::to_string(H245::DataType::nullData);
    int ourSetups = 0, ourOpens = 0, separate = 0, separateOpens = 0;
    for (const TsharkPacket& packet : packets) {
        EXPECT_TRUE(packet.Problems().empty()) << testing::PrintToString(packet.Problems());
        const bool ours = packet.Has("ip.src", "127.0.0.1");
        if (!packet.Has("q931.message_type")) {
            ++separate;
            separateOpens += packet.Has("h245.request", kOpenLogicalChannel);
        }
        if (ours && packet.Has("q931.message_type", "0x05")) {
            // Our proposal: channel 1 we send on, channel 2 we receive on at our port.
            ++ourSetups;
            ExpectTsharkFields(packet, {{"h245.forwardLogicalChannelNumber", "1"},
                                        {"h245.forwardLogicalChannelNumber", "2"},
                                        {"h245.g711Ulaw64k", "20"},
                                        {"h245.ip4_network", "127.0.0.1"},
                                        {"h245.tsapIdentifier", std::to_string(kOurRtpPort)},
                                        {"h245.tsapIdentifier", std::to_string(kOurRtpPort + 1)}});
            EXPECT_TRUE(packet.Has("h245.dataType", kNullData)) << "the reverse entry sends nothing forward";
        }
        if (ours && packet.Has("h245.request", kOpenLogicalChannel)) {
            ++ourOpens;
            ExpectTsharkFields(packet, {{"h245.g711Ulaw64k", "20"}});
        }
    }
    EXPECT_EQ(ourSetups, 4);
    // Our channel of each call without fast start, two of them on a
    // connection of their own.
    EXPECT_EQ(ourOpens, 4);
    EXPECT_GT(separate, 0);
    EXPECT_GE(separateOpens, 2);
}

// One TCP segment of the separate H.245 connection, as the capture has it.
struct Segment {
    double at = 0;          // seconds from the start of the capture
    bool ours = false;      // sent by our stack
    unsigned long ack = 0;  // the sender's acknowledgement number (relative)
    std::vector<std::string> messages;  // "request 2", "response 3", "indication 13", ...
};

bool Carries(const Segment& segment, const std::string& message) {
    return std::find(segment.messages.begin(), segment.messages.end(), message) != segment.messages.end();
}

std::string Pdu(const char* kind, int alternative) { return std::string(kind) + " " + std::to_string(alternative); }

// The far end's messages that one of ours answers.
std::vector<std::string> Questions(const std::string& answer) {
    using Request = H245::RequestMessage;
    using Response = H245::ResponseMessage;
    const std::map<int, std::vector<std::string>> asked = {
        // An acknowledged determination is acknowledged back by the side
        // that was waiting for its own answer.
        {Response::masterSlaveDeterminationAck,
         {Pdu("request", Request::masterSlaveDetermination),
          Pdu("response", Response::masterSlaveDeterminationAck)}},
        {Response::masterSlaveDeterminationReject, {Pdu("request", Request::masterSlaveDetermination)}},
        {Response::terminalCapabilitySetAck, {Pdu("request", Request::terminalCapabilitySet)}},
        {Response::terminalCapabilitySetReject, {Pdu("request", Request::terminalCapabilitySet)}},
        {Response::openLogicalChannelAck, {Pdu("request", Request::openLogicalChannel)}},
        {Response::openLogicalChannelReject, {Pdu("request", Request::openLogicalChannel)}},
        {Response::closeLogicalChannelAck, {Pdu("request", Request::closeLogicalChannel)}},
        {Response::requestModeAck, {Pdu("request", Request::requestMode)}},
        {Response::requestModeReject, {Pdu("request", Request::requestMode)}},
        {Response::roundTripDelayResponse, {Pdu("request", Request::roundTripDelayRequest)}},
    };
    for (const auto& entry : asked) {
        if (answer == Pdu("response", entry.first))
            return entry.second;
    }
    return {};
}

// How the capture shows that a message of ours did not leave when it was
// written. The rule's bound is 5 ms from what the message follows (the
// question it answers, or the message written just before it). Held back by
// Nagle's algorithm, a small write waits while earlier bytes of ours are
// unacknowledged, and the kernel sends it while it takes in the far end's
// acknowledgement: it leaves right behind that segment, within microseconds
// on loopback (1 ms is the margin), and late by the far end's delayed-ACK
// time, 40 ms or more on Linux. A message late for any other reason, a busy
// machine that ran our thread late, leaves whenever that thread runs, which
// no socket option changes; that it then lands within 1 ms behind a segment
// acknowledging new bytes of ours is a rare chance. So a message counts
// against the rule when it is later than the bound and leaves right behind
// such an acknowledgement; a late one that does not is the machine's load.
constexpr double kLeaveWithinSeconds = 0.005;
constexpr double kReleasedByAckSeconds = 0.001;

// Whether segment i, later than the bound after since, left right behind the
// far end's acknowledgement of new bytes of ours.
bool HeldForAcknowledgement(const std::vector<Segment>& segments, size_t i, double since) {
    if (segments[i].at - since <= kLeaveWithinSeconds)
        return false;
    unsigned long acknowledged = 0;
    const Segment* last = nullptr;
    for (size_t j = 0; j < i; ++j) {
        if (segments[j].ours)
            continue;
        if (last != nullptr && last->ack > acknowledged)
            acknowledged = last->ack;
        last = &segments[j];
    }
    return last != nullptr && last->ack > acknowledged && segments[i].at - last->at <= kReleasedByAckSeconds;
}

// The segments of the TCP connection on our port, in capture order.
std::vector<Segment> Connection(const std::vector<TsharkPacket>& packets, const std::string& ourPort) {
    std::vector<Segment> segments;
    for (const TsharkPacket& packet : packets) {
        const bool ours = packet.Has("ip.src", "127.0.0.1") && packet.Has("tcp.srcport", ourPort);
        if (!ours && !(packet.Has("ip.dst", "127.0.0.1") && packet.Has("tcp.dstport", ourPort)))
            continue;
        Segment segment;
        segment.at = std::stod(packet.Values("frame.time_relative").at(0));
        segment.ours = ours;
        segment.ack = std::stoul(packet.Values("tcp.ack").at(0));
        for (const char* kind : {"request", "response", "command", "indication"}) {
            for (const std::string& value : packet.Values(std::string("h245.") + kind))
                segment.messages.push_back(std::string(kind) + " " + value);
        }
        segments.push_back(segment);
    }
    return segments;
}

TEST_F(H323PeerTest, AFarEndThatRefusesTunnellingAndNamesNoH245AddressGetsOursByFacilityStartH245) {
    if (!RunInNewNetNamespace())
        return;
    ASSERT_FALSE(PeerDir().empty()) << "TYXORA_OOH323C names the built peer";
    TempDir dir;
    CallStack ours;
    ours.listener.mediaPort = kOurRtpPort;
    const std::string capture = dir.File("starth245.pcapng");
    ChildProcess dumpcap({"dumpcap", "-q", "-i", "lo", "-f", "tcp or udp port " + std::to_string(kMarkerPort), "-w",
                          capture});
    ASSERT_TRUE(dumpcap.WaitForLine("File: ", kGuardMs)) << "dumpcap did not start: " << dumpcap.Output();
    MSCaps caps;
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 20));
    TempDir peerDir;
    // With fast start on, its answers refuse tunnelling and carry no h245Address.
    Peer peer(peerDir, true, {"--no-tunneling"});
    ASSERT_TRUE(peer.Ready()) << peer.Output();

    std::unique_ptr<MSCaps> offer(UlawOffer(kOurRtpPort));
    H323Call* call = nullptr;
    RecordingClient* c = CallWithProposal(ours, peer, caps, offer.get(), call);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(WaitFor([&] { return MediaUp(ours, call, c, true, true); }, kGuardMs))
        << testing::PrintToString(c->Events()) << peer.Output();
    unsigned short listened = 0;
    ours.Run([&] {
        EXPECT_FALSE(call->tunnellingOn);
        EXPECT_EQ(call->remoteH245Address.Port(), 0) << "the peer named no H.245 address";
        TPKTSocket* separate = call->h245Session->socket;
        ASSERT_TRUE(separate != nullptr && separate->Connected());
        listened = separate->LocalPort();
        EXPECT_TRUE(call->h245Listener != nullptr && !call->h245Listener->Listening())
            << "our listener took the one connection and closed";
        // Two digits written one after the other.
        call->Signal("5", 0);
        call->Signal("7", 0);
    });
    ASSERT_TRUE(peer.process.WaitForLine("Received user input 5", kGuardMs)) << peer.Output();
    ASSERT_TRUE(peer.process.WaitForLine("Received user input 7", kGuardMs)) << peer.Output();
    ours.Run([&] { call->Disconnect(H323Reason(H323Reason::NormalCallClearing)); });
    ASSERT_TRUE(c->WaitFor("Deleted")) << testing::PrintToString(c->Events()) << peer.Output();
    ASSERT_TRUE(WaitForNoCalls()) << peer.Output();
    ASSERT_TRUE(peer.CallEnded()) << peer.Output();
    peer.Command("q");
    EXPECT_EQ(peer.process.Wait(kGuardMs), 0) << peer.Output();
    SendMarker();
    ASSERT_TRUE(WaitFor([&] { return MarkerCaptured(capture); }, kGuardMs)) << dumpcap.Output();
    dumpcap.Stop();

    const std::vector<TsharkPacket> packets = TsharkDecodeCapture(capture, {"--enable-heuristic", "q931_tcp", "-Y", "tcp"});
    ASSERT_FALSE(packets.empty());
    // Our one Facility asks for H.245 at the port the peer then connected to.
    const std::string facility = std::to_string(H225::H323_UU_PDU_h323_message_body::facility);
    int startH245 = 0;
    for (const TsharkPacket& packet : packets) {
        EXPECT_TRUE(packet.Problems().empty()) << testing::PrintToString(packet.Problems());
        if (packet.Has("q931.message_type")) {
            EXPECT_FALSE(packet.Has("h245.pdu_type")) << "no H.245 travels in the call signalling";
        }
        if (!packet.Has("ip.src", "127.0.0.1") || !packet.Has("h225.h323_message_body", facility))
            continue;
        ++startH245;
        ExpectTsharkFields(packet, {{"h225.reason", std::to_string(H225::FacilityReason::startH245)},
                                    {"h225.h245Ip", "127.0.0.1"},
                                    {"h225.h245IpPort", std::to_string(listened)},
                                    {"h225.h245Tunnelling", "0"}});
    }
    EXPECT_EQ(startH245, 1);

    // On that connection each side's capability set and determination are
    // sent and acknowledged, and our digits went there.
    const std::vector<Segment> h245 = Connection(packets, std::to_string(listened));
    using Request = H245::RequestMessage;
    using Response = H245::ResponseMessage;
    const std::vector<std::string> exchange = {
        Pdu("request", Request::terminalCapabilitySet), Pdu("request", Request::masterSlaveDetermination),
        Pdu("response", Response::terminalCapabilitySetAck),
        Pdu("response", Response::masterSlaveDeterminationAck)};
    for (bool fromUs : {true, false}) {
        for (const std::string& message : exchange) {
            const bool sent = std::any_of(h245.begin(), h245.end(), [&](const Segment& s) {
                return s.ours == fromUs && Carries(s, message);
            });
            EXPECT_TRUE(sent) << (fromUs ? "we sent no " : "the peer sent no ") << message;
        }
    }
    const std::string userInput = Pdu("indication", H245::IndicationMessage::userInput);
    std::vector<size_t> digits;
    for (size_t i = 0; i < h245.size(); ++i) {
        if (h245[i].ours && Carries(h245[i], userInput))
            digits.push_back(i);
    }
    ASSERT_FALSE(digits.empty());

    // No message of ours waited for the peer's acknowledgement: each answer
    // left within the bound of the question it answers, and the second digit
    // within the bound of the first (in one segment with it, or in the next).
    int answers = 0;
    for (size_t i = 0; i < h245.size(); ++i) {
        if (!h245[i].ours)
            continue;
        for (const std::string& message : h245[i].messages) {
            const std::vector<std::string> questions = Questions(message);
            if (questions.empty())
                continue;
            ++answers;
            const Segment* question = nullptr;
            for (size_t j = 0; j < i; ++j) {
                for (const std::string& asked : questions) {
                    if (!h245[j].ours && Carries(h245[j], asked))
                        question = &h245[j];
                }
            }
            ASSERT_NE(question, nullptr) << message << " answers nothing the peer sent";
            EXPECT_FALSE(HeldForAcknowledgement(h245, i, question->at))
                << message << " left " << (h245[i].at - question->at) * 1000 << " ms after its question";
        }
    }
    EXPECT_GE(answers, 2) << "our acknowledgements of its capability set and its determination";
    if (digits.size() > 1) {
        EXPECT_FALSE(HeldForAcknowledgement(h245, digits[1], h245[digits[0]].at))
            << "the second digit left " << (h245[digits[1]].at - h245[digits[0]].at) * 1000 << " ms after the first";
    }
}

// The peer's media programs, which load its media library from their
// library path: ooReceiver answers calls on port and receives RTP;
// ooPlayer calls port 1720 of the address given and plays a WAV file as RTP
// until its standard input ends.
std::vector<std::string> MediaPeer(const std::string& folder, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"env", "-C", folder, "LD_LIBRARY_PATH=" + PeerDir() + "/lib"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

// Two seconds of 1 kHz as the player wants it: 8 kHz, 16-bit mono.
void WriteToneWav(const std::string& path) {
    const std::vector<short> samples = tone::Make(1000, 10362, 8000, 16000);
    const uint32_t data = static_cast<uint32_t>(2 * samples.size());
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(8000);
    u32(16000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(data);
    out.write(reinterpret_cast<const char*>(samples.data()), data);
}

// The media engine behind one call: the stream's ports go into our
// proposal or answer, and once the far end's receive address is known the
// stream sends a tone to it in G.711 µ-law.
struct CallMedia {
    explicit CallMedia(CallStack& stack) : stack(stack) {
        stack.Run([&] {
            stream = new MediaStream(1, true);
            MSA* msa = stream->GetMSA(true);
            if (msa != nullptr)
                local = *msa;
            stream->BindRx(&sink);
        });
    }
    ~CallMedia() {
        stack.Run([&] { delete stream; });
        OSClockSeam::Advance(100);
        EXPECT_TRUE(WaitFor([] { return RTPEndPoint::LiveCount() == 0; }, kGuardMs));
    }
    unsigned short Port() const { return local.rtp.Port(); }
    // Our side's answer address for a proposal.
    MSA Answer() const {
        MSA audio;
        audio.cap.StdAudio(MSCap::kG711Ulaw64k, 20);
        audio.rtp.Set(0x7F000001, Port());
        audio.rtcp.Set(0x7F000001, static_cast<unsigned short>(Port() + 1));
        return audio;
    }
    // Starts the stream towards the far end's address and sends frames of a tone.
    void SendTo(const MSA& far, int frames) {
        MSA to(far);
        to.cap.StdAudio(MSCap::kG711Ulaw64k, 20);
        stack.Run([&] {
            stream->BindTx(&source);
            stream->SetMSA(&to);
        });
        source.SendAll(TestTone(frames));
    }
    // Starts the stream for a channel the far end sends on (its RTCP known,
    // no RTP address of its own): what it sends lands in the sink.
    void ReceiveFrom(const MSA& far, const MSCap& cap) {
        MSA from(far);
        from.cap = cap;
        stack.Run([&] { stream->SetMSA(&from); });
    }
    CallStack& stack;
    MediaStream* stream = nullptr;
    MSA local;
    FrameSource source;
    FrameSink sink;
};

// The first audio channel of a fast-start call that the far end proposed or
// answered: forward is the one our side receives on when reading its
// proposal and the one we send on when reading its answer.
MSA AudioChannel(CallStack& stack, H323Call* call, bool forward) {
    MSA channel;
    stack.Run([&] {
        MSCaps* caps = call->GetCaps();
        MSCapsGroup* audio = caps != nullptr ? caps->GetGroup(0) : nullptr;
        MSA* msa = audio == nullptr ? nullptr : forward ? audio->forward : audio->reverse;
        if (msa != nullptr)
            channel = *msa;
    });
    return channel;
}

// Whether the peer has answered our round-trip probe, which our side sends
// once its capability exchange and determination are done: the peer has
// then read our acknowledgements too. A call cleared before that leaves
// the peer finishing its exchange on a call with no channels, which it
// logs as an error.
bool ExchangeDone(const std::string& log) {
    return ReadFile(log).find("Sent Message - Facility(OORequestDelayResponse)") != std::string::npos;
}

TEST_F(H323PeerTest, G711UlawFlowsBothWaysWithTheOutsidePlayerAndReceiver) {
    if (!RunInNewNetNamespace())
        return;
    ASSERT_FALSE(PeerDir().empty()) << "TYXORA_OOH323C names the built peer";
    TempDir dir;
    CallStack ours;
    H323Listener* wellKnown = nullptr;  // where the player calls
    ours.Run([&] { wellKnown = new H323Listener(&ours.listener, 1720); });
    ASSERT_EQ(wellKnown->GetPort(), 1720);
    const std::string capture = dir.File("rtp.pcapng");
    ChildProcess dumpcap({"dumpcap", "-q", "-i", "lo", "-f", "tcp or udp", "-w", capture});
    ASSERT_TRUE(dumpcap.WaitForLine("File: ", kGuardMs)) << "dumpcap did not start: " << dumpcap.Output();
    MSCaps caps;
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 20));
    constexpr int kFrames = 40;
    std::pair<unsigned short, unsigned short> oursToReceiver;  // our RTP port, the receiver's
    unsigned short ourPlayerPort = 0;

    {
        SCOPED_TRACE("we call the receiver");
        TempDir peerDir;
        ChildProcess receiver(MediaPeer(peerDir.Path(), {PeerDir() + "/bin/ooReceiver", "--use-ip", "127.0.0.2",
                                                         "--use-port", std::to_string(kPeerPort)}));
        const std::string log = peerDir.File("receiver.log");
        ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("H323 listener creation - successful") != std::string::npos; },
                            kGuardMs))
            << ReadFile(log);
        CallMedia media(ours);
        ASSERT_NE(media.Port(), 0);
        std::unique_ptr<MSCaps> offer(UlawOffer(media.Port()));
        H323Call* call = nullptr;
        RecordingClient* c = ours.Dial(kPeerPort, &call, kPeerAddress);
        ASSERT_TRUE(c->WaitFor("SessionConnected")) << testing::PrintToString(c->Events());
        ours.Run([&] {
            call->SetCaps(&caps);
            call->SetMSD(0, 0);
            call->Setup(L"Alice", "201", 0, L"Peer", "5005", offer.get(), nullptr);
        });
        ASSERT_TRUE(c->WaitFor("Connect in Call Active")) << testing::PrintToString(c->Events()) << ReadFile(log);
        const MSA far = AudioChannel(ours, call, true);
        ASSERT_NE(far.rtp.Port(), 0) << ReadFile(log);
        oursToReceiver = {media.Port(), far.rtp.Port()};
        media.SendTo(far, kFrames);
        ASSERT_TRUE(WaitFor([&] { return ExchangeDone(log); }, kGuardMs)) << ReadFile(log);
        ours.Run([&] { call->Disconnect(H323Reason(H323Reason::NormalCallClearing)); });
        ASSERT_TRUE(c->WaitFor("Deleted")) << testing::PrintToString(c->Events()) << ReadFile(log);
        ASSERT_TRUE(WaitForNoCalls()) << ReadFile(log);
        EXPECT_EQ(ReadFile(log).find("ERROR"), std::string::npos) << ReadFile(log);
        receiver.CloseInput();
        EXPECT_EQ(receiver.Wait(kGuardMs), 0) << receiver.Output() << ReadFile(log);
    }
    {
        SCOPED_TRACE("the player calls us");
        TempDir peerDir;
        const std::string wav = peerDir.File("tone.wav");
        WriteToneWav(wav);
        CallMedia media(ours);
        ASSERT_NE(media.Port(), 0);
        ourPlayerPort = media.Port();
        size_t n = ours.listener.Clients();
        ChildProcess player(MediaPeer(peerDir.Path(), {PeerDir() + "/bin/ooPlayer", "--audio-file", wav, "--use-ip",
                                                       "127.0.0.2", "127.0.0.1"}));
        const std::string log = peerDir.File("player.log");
        RecordingClient* d = ours.listener.Client(n);
        ASSERT_NE(d, nullptr) << ReadFile(log);
        ASSERT_TRUE(d->WaitFor("Setup in Call Present")) << testing::PrintToString(d->Events());
        H323Call* answered = d->Call();
        // It only sends: its proposal is one forward channel, which we
        // accept with the capability it proposed, as the call record does.
        MSA accepted;
        ours.Run([&] {
            MSCap* chosen = H323Client::SelectAudioCap(answered->GetCaps()->GetGroup(0));
            if (chosen == nullptr)
                return;
            accepted = media.Answer();
            accepted.cap = *chosen;
            std::unique_ptr<MSCaps> answer(
                H323Client::BuildFastStartResponse(answered->GetCaps(), &accepted, nullptr, nullptr));
            answered->SetCaps(&caps);
            answered->SetMSD(0, 0);
            answered->Proceeding(nullptr, 0, 0);
            answered->Alerting(nullptr, 0, 0);
            answered->Connect(L"Alice", answer.get(), L"");
        });
        ASSERT_EQ(accepted.cap.codec, MSCap::kG711Ulaw64k) << ReadFile(log);
        media.ReceiveFrom(AudioChannel(ours, answered, true), accepted.cap);
        ASSERT_TRUE(WaitFor([&] { return media.sink.Frames() >= 10; }, kGuardMs)) << ReadFile(log);
        ASSERT_TRUE(WaitFor([&] { return ExchangeDone(log); }, kGuardMs)) << ReadFile(log);
        ours.Run([&] {
            EXPECT_TRUE(answered->fastStartReceived && answered->fastStartSent);
            EXPECT_EQ(answered->h245Session->incoming.count, 1u) << "its channel, and none of ours";
            EXPECT_EQ(answered->h245Session->outgoing.count, 0u);
            answered->Disconnect(H323Reason(H323Reason::NormalCallClearing));
        });
        ASSERT_TRUE(d->WaitFor("Deleted")) << testing::PrintToString(d->Events()) << ReadFile(log);
        ASSERT_TRUE(WaitForNoCalls()) << ReadFile(log);
        EXPECT_EQ(ReadFile(log).find("ERROR"), std::string::npos) << ReadFile(log);
        player.CloseInput();
        EXPECT_EQ(player.Wait(kGuardMs), 0) << player.Output() << ReadFile(log);
    }
    ours.Run([&] { delete wellKnown; });
    SendMarker();
    ASSERT_TRUE(WaitFor([&] { return MarkerCaptured(capture); }, kGuardMs)) << dumpcap.Output();
    dumpcap.Stop();

    // Each direction is one stream of payload type 0 (tshark names it
    // g711U), and nothing in the capture is malformed.
    const std::vector<std::string> read = {"tshark", "-n", "-r", capture, "-o", "rtp.heuristic_rtp:TRUE"};
    auto tshark = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = read;
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv);
    };
    const ProgramResult streams = tshark({"-q", "-z", "rtp,streams"});
    ASSERT_EQ(streams.status, 0) << streams.out;
    std::map<std::string, std::string> payloads;  // "to": "from payload"
    std::istringstream lines(streams.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string start, end, fromIp, fromPort, toIp, toPort, ssrc, payload;
        if (fields >> start >> end >> fromIp >> fromPort >> toIp >> toPort >> ssrc >> payload &&
            ssrc.rfind("0x", 0) == 0)
            payloads[toIp + ":" + toPort] += fromIp + (toIp == "127.0.0.2" ? ":" + fromPort : "") + " " + payload;
    }
    const std::map<std::string, std::string> expected = {
        {"127.0.0.2:" + std::to_string(oursToReceiver.second),
         "127.0.0.1:" + std::to_string(oursToReceiver.first) + " g711U"},
        // The player sends from a port of its own, through the loopback.
        {"127.0.0.1:" + std::to_string(ourPlayerPort), "127.0.0.1 g711U"},
    };
    EXPECT_EQ(payloads, expected) << streams.out;
    const ProgramResult types = tshark({"-Y", "rtp", "-T", "fields", "-e", "rtp.p_type"});
    ASSERT_EQ(types.status, 0);
    std::map<std::string, int> count;
    std::istringstream typeLines(types.out);
    for (std::string type; std::getline(typeLines, type);)
        ++count[type];
    EXPECT_EQ(count.size(), 1u) << types.out;
    EXPECT_GE(count["0"], kFrames) << types.out;
    const ProgramResult bad = tshark({"--enable-heuristic", "q931_tcp", "-Y", "_ws.malformed || _ws.expert.severity == error"});
    ASSERT_EQ(bad.status, 0) << bad.out;
    EXPECT_EQ(bad.out, "") << bad.out;
}

}  // namespace

