// The ooh323c "simple" endpoint (built from ../shared/peers by the test
// setup) registers with the project's gatekeeper side on 127.0.0.1:1719,
// calls a registered station of ours by its alias and is called by it, each
// call admitted by the gatekeeper side; dumpcap records the RAS datagrams
// of a network namespace of the test's own, and tshark must read the
// peer's RRQ, ARQ and DRQ clean.

#include "h323/H323Call.h"
#include "h323/H323Init.h"
#include "h323/RasServer.h"
#include "h323/Registration.h"
#include "tests/h323/RasStation.h"
#include "tests/h323/TsharkDecoder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The longest a test waits for dumpcap to start or to end; only a failure
// ever waits this long.
constexpr int kCaptureGuardMs = 60000;

constexpr unsigned short kPeerPort = 2730;
// A datagram here, where nothing listens, marks the end of the capture.
constexpr unsigned short kMarkerPort = 2731;

std::string PeerDir() {
    const char* dir = std::getenv("TYXORA_OOH323C");
    return dir != nullptr ? dir : "";
}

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

std::vector<std::string> PeerArguments(const std::string& folder) {
    return {"env",       "-C",        folder,        PeerDir() + "/bin/simple", "--use-ip",
            "127.0.0.2", "--use-port", std::to_string(kPeerPort), "--gk",      "127.0.0.1:1719",
            "--h323id",  "peer",      "--user",      "Peer",        "--mediadll",
            PeerDir() + "/lib/liboomedia.so", "--no-faststart", "-t", "--listen"};
}

class RasPeerTest : public testing::Test {
protected:
    static void SetUpTestSuite() { H323Init("Zentravox Tyxora", "2.1", 0); }
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool PeerRegistered(TriggerThread& gatekeeper) {
    bool found = false;
    gatekeeper.Run([&] { found = Registration::FindByAlias(L"peer") != nullptr; });
    return found;
}

TEST_F(RasPeerTest, TheOutsideEndpointRegistersAndCallsThroughAdmissionBothWays) {
    if (!RunInNewNetNamespace())
        return;
    ASSERT_FALSE(PeerDir().empty()) << "TYXORA_OOH323C names the built peer";
    TempDir dir;
    const std::string capture = dir.File("ras.pcapng");
    ChildProcess dumpcap({"dumpcap", "-q", "-i", "lo", "-f",
                          "udp port 1719 or udp port " + std::to_string(kMarkerPort), "-w", capture});
    ASSERT_TRUE(dumpcap.WaitForLine("File: ", kCaptureGuardMs)) << "dumpcap did not start: " << dumpcap.Output();

    TriggerThread gatekeeper;
    RasServer* server = nullptr;
    gatekeeper.Run([&] { server = new RasServer(L"tyxora", 0x7F000001, Ras::kRasPort, 1720); });
    {
        Station alice(SockAddr(0x7F000001, Ras::kRasPort), L"alice");
        ASSERT_TRUE(alice.Registered());

        TempDir peerDir;
        ChildProcess peer(PeerArguments(peerDir.Path()));
        ASSERT_TRUE(WaitFor([&] { return PeerRegistered(gatekeeper); }, kGuardMs)) << peer.Output();
        // It places calls only once it has read our RCF.
        ASSERT_TRUE(WaitFor([&] { return ReadFile(peerDir.Path() + "/simple.log").find("(RCF) message received") !=
                                         std::string::npos; },
                            kGuardMs))
            << ReadFile(peerDir.Path() + "/simple.log");

        // It calls us by alias: its ARQ is admitted with our address, our
        // side holds the Setup until our own admission.
        alice.stack.listener.decision = -1;
        peer.Write("c alice\n");
        RecordingClient* r = alice.stack.listener.Client(0);
        ASSERT_NE(r, nullptr) << peer.Output();
        alice.Admit(static_cast<H323Call*>(r->Call()), L"peer");
        ASSERT_TRUE(r->WaitFor("Setup in Call Present")) << testing::PrintToString(r->Events()) << peer.Output();
        alice.Run([&] {
            r->call->Alerting(nullptr, 0, 0);
            r->call->Connect(L"alice", nullptr, L"");
        });
        alice.Run([&] { r->call->Disconnect(H323Reason(H323Reason::NormalCallClearing)); });
        ASSERT_TRUE(r->WaitFor("Deleted")) << testing::PrintToString(r->Events()) << peer.Output();
        ASSERT_TRUE(WaitForNoCalls()) << peer.Output();
        // The peer ends its side of a call after ours is gone; a call that
        // comes before it has is not offered for answer.
        ASSERT_TRUE(peer.WaitForLine(" Ended - ", kGuardMs)) << peer.Output();

        // We call it by alias.
        H323Call* call = nullptr;
        RecordingClient* c = alice.Dial(L"peer", &call);
        ASSERT_TRUE(c->WaitFor("SessionConnected")) << testing::PrintToString(c->Events()) << peer.Output();
        alice.Run([&] { call->Setup(L"alice", "", 0, L"peer", "", nullptr, nullptr); });
        ASSERT_TRUE(c->WaitFor("Alerting")) << testing::PrintToString(c->Events()) << peer.Output();
        // It alerts before it takes the call as ringing, and refuses an
        // answer given before.
        ASSERT_TRUE(peer.WaitForLine("Incoming call from", kGuardMs)) << peer.Output();
        peer.Write("a\n");
        ASSERT_TRUE(c->WaitFor("Connect in Call Active")) << testing::PrintToString(c->Events()) << peer.Output();
        alice.Run([&] { c->call->Disconnect(H323Reason(H323Reason::NormalCallClearing)); });
        ASSERT_TRUE(c->WaitFor("Deleted")) << testing::PrintToString(c->Events()) << peer.Output();
        ASSERT_TRUE(WaitForNoCalls()) << peer.Output();

        peer.Write("q\n");
        EXPECT_EQ(peer.Wait(60000), 0) << peer.Output();
        EXPECT_EQ(alice.ras->allowed.load(), 2);
    }
    gatekeeper.Run([&] {
        delete server;
        Registration::Flush();
    });
    SendMarker();
    ASSERT_TRUE(WaitFor([&] { return MarkerCaptured(capture); }, kGuardMs)) << dumpcap.Output();
    dumpcap.Stop();

    const std::vector<TsharkPacket> packets = TsharkDecodeCapture(capture, {"-Y", "h225"});
    ASSERT_FALSE(packets.empty());
    std::vector<std::string> fromPeer, toPeer;
    for (const TsharkPacket& packet : packets) {
        EXPECT_TRUE(packet.Problems().empty()) << testing::PrintToString(packet.Problems());
        std::vector<std::string>* list = packet.Has("ip.src", "127.0.0.2")   ? &fromPeer
                                         : packet.Has("ip.dst", "127.0.0.2") ? &toPeer
                                                                             : nullptr;
        if (list != nullptr)
            for (const std::string& kind : packet.Values("h225.RasMessage"))
                list->push_back(kind);
    }
    auto has = [](const std::vector<std::string>& kinds, const char* kind) {
        return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
    };
    // Its RRQ, ARQ and DRQ; our RCF, ACF and DCF.
    for (const char* kind : {"3", "9", "15"})
        EXPECT_TRUE(has(fromPeer, kind)) << "the peer's " << kind << " in " << testing::PrintToString(fromPeer);
    for (const char* kind : {"4", "10", "16"})
        EXPECT_TRUE(has(toPeer, kind)) << "our " << kind << " in " << testing::PrintToString(toPeer);
}

}  // namespace
