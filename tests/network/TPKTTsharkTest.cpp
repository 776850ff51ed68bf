// Our framing and our de-framing could share a mistake; tshark's TPKT
// dissector cannot. TPKT sockets talk over the loopback of a network
// namespace of the test's own while dumpcap captures it, and tshark must
// find every frame, with its length, and nothing malformed.

#include "network/TPKTSocket.h"

#include "kernel/OSBuf.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The longest a test waits for dumpcap to start or to end; only a failure
// ever waits this long.
constexpr int kCaptureGuardMs = 60000;

using TPKTTsharkTest = SocketFixture;

// An H.225.0-like message: protocol discriminator 8, a call reference, and
// filler up to size bytes.
std::string Q931Like(size_t size) {
    std::string message = std::string("\x08\x02\x12\x34\x05", 5);
    message.resize(std::max<size_t>(size, message.size()), 'q');
    return message;
}

TEST_F(TPKTTsharkTest, TsharkFindsEveryFrameTheSocketsSentAndNothingMalformed) {
    if (!RunInNewNetNamespace())
        return;
    TempDir dir;
    const std::string capture = dir.File("tpkt.pcapng");

    Recorder& clientLayer = NewLayer();
    AsyncSocket* client = nullptr;
    unsigned short listening = 0;
    owner.Run([&] { listening = ListenEcho(new TPKTSocket()); });
    const std::string port = std::to_string(listening);

    ChildProcess dumpcap({"dumpcap", "-q", "-i", "lo", "-f", "tcp port " + port, "-w", capture});
    // It names its file once it has the interface open; "Capturing on" comes earlier.
    ASSERT_TRUE(dumpcap.WaitForLine("File: ", kCaptureGuardMs))
        << "dumpcap did not start capturing (package wireshark-common): " << dumpcap.Output();
    owner.Run([&] {
        client = Adopt(new TPKTSocket(), &clientLayer);
        ASSERT_EQ(client->Create(SOCK_STREAM, 0, 0, false), 0);
        client->Connect(kLoopback, listening);
    });
    const std::vector<size_t> sizes = {5, 6, 300, 1675, 1676, 20000, 65531};
    std::string sent;
    for (size_t size : sizes) {
        const std::string message = Q931Like(size);
        sent += message;
        EXPECT_EQ(client->DataIndication(MessageBuffer(message)), 0);
    }
    EXPECT_TRUE(WaitUntil([&] { return clientLayer.Bytes().size() == sent.size(); }))
        << clientLayer.Bytes().size() << " of " << sent.size() << " bytes came back";
    const std::string decodeAs = "tcp.port==" + port + ",tpkt";
    // The TPKT lengths tshark finds in the capture, sorted; while dumpcap
    // still writes, the file may end inside a packet, so only the last look
    // asks that tshark read it cleanly.
    auto lengthsSeen = [&](bool last) {
        const ProgramResult lengths =
            RunProgram({"tshark", "-n", "-r", capture, "-d", decodeAs, "-T", "fields", "-e", "tpkt.length", "-E",
                        "occurrence=a", "-E", "aggregator=,", "-Y", "tpkt"});
        if (last)
            EXPECT_EQ(lengths.status, 0) << "tshark is needed (package tshark)";
        std::vector<size_t> seen;
        std::istringstream lines(lengths.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            for (std::string field; std::getline(fields, field, ',');)
                seen.push_back(std::stoul(field));
        }
        std::sort(seen.begin(), seen.end());
        return seen;
    };
    std::vector<size_t> expected;
    for (size_t size : sizes) {
        // Each frame went out once and came back once.
        expected.push_back(size + 4);
        expected.push_back(size + 4);
    }
    std::sort(expected.begin(), expected.end());
    // dumpcap writes each packet out as it comes; it is stopped once the
    // file holds them all (or, failing that, at the guard).
    WaitUntil([&] { return lengthsSeen(false).size() >= expected.size(); }, kCaptureGuardMs);
    dumpcap.Stop();
    EXPECT_EQ(lengthsSeen(true), expected);

    // TCP's own warnings (a retransmission, a duplicate SACK on a loaded
    // machine) say nothing of the frames: only packets that carry TPKT and no
    // such trouble of TCP's are asked about.
    const ProgramResult problems =
        RunProgram({"tshark", "-n", "-r", capture, "-d", decodeAs, "-Y",
                    "_ws.malformed || (tpkt && !tcp.analysis.flags && !tcp.options.sack.dsack && "
                    "_ws.expert.severity >= \"Warning\")",
                    "-T", "fields", "-e", "frame.number", "-e", "_ws.expert.message"});
    ASSERT_EQ(problems.status, 0);
    EXPECT_EQ(problems.out, "") << "malformed or suspect packets";
}

}  // namespace
