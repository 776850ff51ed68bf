// The transport against programs no one here wrote: SIPp plays a user agent
// client against it with a stand-in user agent behind it, and coturn answers
// its STUN binding requests.

#include "sip/siptransport/SIPTransport.h"

#include "tests/network/SocketTestSupport.h"
#include "tests/sip/siptransport/StubUserAgent.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LocalPort.h"
#include "tests/support/SIPpProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// An OPTIONS request, or a request of a method no one knows, answered with
// the status given.
std::string Scenario(const std::string& method, const std::string& status) {
    // SIPp fills in the words in square brackets for each call. The method stands in both the
    // request line and CSeq, which have to agree. A response with another status fails the call,
    // and with it SIPp's exit status.
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
           "<scenario name=\"" + method + "\">\n"
           "  <send retrans=\"500\">\n"
           "    <![CDATA[\n"
           "      " + method + " sip:stub@[remote_ip]:[remote_port] SIP/2.0\n"
           "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[call_number]\n"
           "      To: <sip:stub@[remote_ip]:[remote_port]>\n"
           "      Call-ID: [call_id]\n"
           "      CSeq: 1 " + method + "\n"
           "      Max-Forwards: 70\n"
           "      Content-Length: 0\n"
           "\n"
           "    ]]>\n"
           "  </send>\n"
           "  <recv response=\"" + status + "\"/>\n"
           "</scenario>\n";
}

class TransportPeerTest : public testing::Test {
protected:
    void SetUp() override {
        // The transport is made, started and later destroyed on the owner thread. A failed ASSERT
        // in here leaves only the lambda, not SetUp.
        owner.Run([&] {
            transport = std::make_unique<SIPTransport>(&stack, 0, 0);
            ASSERT_TRUE(transport->Start());
            stack.transport = transport.get();
            port = transport->Port();
        });
        // Stops the test when the transport did not start, since port then still has its initial
        // 0.
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        // Destroying the transport here keeps that on the owner thread. Left to the member's
        // destructor, it would happen on the test's thread. kept is emptied while the transport
        // still exists.
        owner.Run([&] {
            stack.kept.clear();
            transport.reset();
        });
    }

    // SIPp with the arguments, against the transport; its exit status.
    int RunSIPp(std::vector<std::string> arguments) {
        // SIPp gives up by itself after 120 s and reports that as an error. The wait below lasts
        // 180 s, so SIPp normally ends first and its error file can be read.
        std::vector<std::string> argv = {"127.0.0.1:" + std::to_string(port), "-nostdin", "-timeout", "120s",
                                         "-timeout_error", "-trace_err", "-error_file", dir.File("errors.log")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        SIPpProcess sipp(argv);
        EXPECT_TRUE(sipp.Started()) << sipp.Output();
        const int status = sipp.Wait(180000);
        // Puts up to 40 lines of SIPp's errors into the test's output. If there is no such file,
        // nothing is added and the caller still sees the status.
        if (status != 0) {
            std::ifstream errors(dir.File("errors.log"));
            std::string line;
            for (int n = 0; n < 40 && std::getline(errors, line); ++n)
                ADD_FAILURE() << line;
        }
        return status;
    }

    std::string Write(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before SIPp opens it.
        std::ofstream(dir.File(name)) << text;
        return dir.File(name);
    }

    // Being the first member, it is destroyed last, after the transport and, in StunTest, after
    // the turnserver whose pid file lies in it.
    TempDir dir;
    TriggerThread owner;
    StubUserAgent stack;
    std::unique_ptr<SIPTransport> transport;
    unsigned short port = 0;
};

TEST_F(TransportPeerTest, SIPpExchangesOptionsAndCallsOverUdpAndTcp) {
    const std::string options = Write("options.xml", Scenario("OPTIONS", "200"));
    // u1 and t1 run all calls over one UDP socket or one TCP connection. Each mode brings 500
    // OPTIONS and 500 calls of three requests, 2000 messages, so 4000 in all. The total below is
    // exact: a message counted twice fails it just as a lost one does.
    for (const char* mode : {"u1", "t1"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(RunSIPp({"-sf", options, "-m", "500", "-r", "200", "-l", "50", "-t", mode}), 0);
        EXPECT_EQ(RunSIPp({"-sn", "uac", "-m", "500", "-r", "200", "-l", "50", "-d", "0", "-t", mode}), 0);
    }
    // Every call: an OPTIONS, or an INVITE, its ACK and its BYE.
    EXPECT_EQ(stack.received.load(), 2 * (500 + 3 * 500));
    EXPECT_EQ(stack.errors.load(), 0);
}

TEST_F(TransportPeerTest, AnUnknownMethodIsAnsweredWith405OnTheSendersPort) {
    const std::string unknown = Write("unknown.xml", Scenario("FROBNICATE", "405"));
    // SIPp listens on the port it sent from, so an answer sent elsewhere would leave it waiting
    // until its time-out and give a non-zero status.
    EXPECT_EQ(RunSIPp({"-sf", unknown, "-m", "1", "-t", "u1"}), 0);
    // The transport gave the 405 itself and the user agent was not handed the request.
    EXPECT_EQ(stack.received.load(), 0);
}

TEST_F(TransportPeerTest, SIPpWhosePortWasTakenBeforeItsBindIsStartedAgainOnAFreshPort) {
    const std::string options = Write("options.xml", Scenario("OPTIONS", "200"));
    // What another test may do between the probe and SIPp's bind, for UDP
    // and for TCP: hold the port.
    for (const char* mode : {"u1", "t1"}) {
        SCOPED_TRACE(mode);
        const bool udp = std::string(mode) == "u1";
        // Lives until the end of the loop body, which keeps the port occupied while SIPp tries to
        // bind it.
        PlainSocket taken = udp ? PlainSocket(SOCK_DGRAM) : PlainSocket::Listener();
        std::vector<unsigned short> picked;
        auto pick = [&](int type, const std::string& address) {
            EXPECT_EQ(type, udp ? SOCK_DGRAM : SOCK_STREAM);
            // The first pick is the occupied port and later ones are really unused, so the first
            // start must fail and the second can succeed.
            picked.push_back(picked.empty() ? taken.Port() : UnusedLocalPort(type, address));
            return picked.back();
        };
        SIPpProcess sipp({"127.0.0.1:" + std::to_string(port), "-sf", options, "-m", "1", "-t", mode, "-nostdin",
                          "-timeout", "120s", "-timeout_error"},
                         "127.0.0.1", pick);
        ASSERT_TRUE(sipp.Started()) << sipp.Output();
        ASSERT_EQ(picked.size(), 2u) << "started again once";
        EXPECT_EQ(sipp.Port(), picked[1]);
        EXPECT_EQ(sipp.Wait(180000), 0) << sipp.Output();
    }
}

// ---- STUN --------------------------------------------------------------------------------------

class StunTest : public TransportPeerTest {
protected:
    void SetUp() override {
        TransportPeerTest::SetUp();
        // Starting from kPortTaken lets the loop run at least once. Only a taken port is tried
        // again; kFailed ends the loop at once.
        Server server = kPortTaken;
        for (int attempt = 0; attempt < SIPpProcess::kAttempts && server == kPortTaken; ++attempt)
            server = StartServer();
        ASSERT_EQ(server, kListening) << turnserver->Output();
        std::random_device random;
        // STUN's fixed magic cookie, the first 4 of the 16 bytes by which an answer is matched to
        // its request. The other 12 are random.
        const unsigned char cookie[4] = {0x21, 0x12, 0xA4, 0x42};
        std::memcpy(registration.id, cookie, 4);
        for (int i = 4; i < 16; ++i)
            registration.id[i] = static_cast<unsigned char>(random());
        registration.server.sin_family = AF_INET;
        registration.server.sin_addr.s_addr = htonl(0x7F000001);
        stack.registration = &registration;
    }

    // coturn on a free UDP port, until it listens there. It keeps trying a
    // port that another program took before it, so it is started again on
    // a fresh port when it says that it cannot bind.
    enum Server { kListening, kPortTaken, kFailed };
    Server StartServer() {
        stunPort = UnusedLocalPort(SOCK_DGRAM);
        // The log is sent to stdout because the loop below learns from its lines whether the port
        // was opened.
        turnserver = std::make_unique<ChildProcess>(std::vector<std::string>{
            "turnserver", "--stun-only", "-n", "-v", "--no-cli", "--no-tls", "--no-dtls", "--no-tcp", "-L",
            "127.0.0.1", "--listening-port", std::to_string(stunPort), "--log-file", "stdout", "--simple-log",
            "--pidfile", dir.File("turnserver.pid")});
        const std::string opened = "UDP listener opened on: 127.0.0.1:" + std::to_string(stunPort);
        for (std::string line; turnserver->ReadLine(line, 60000);) {
            if (line.find(opened) != std::string::npos)
                return kListening;
            if (line.find("Cannot bind") != std::string::npos)
                return kPortTaken;
        }
        // ReadLine gave no further line and neither text was seen.
        return kFailed;
    }

    // A binding request to the STUN server from the transport's SIP socket.
    void AskServer() {
        // Built from a list of bytes because a string literal would end at the first zero. Type
        // 0x0001 is a binding request, length 0 means no attributes, and with the 16 bytes added
        // next the header has its 20 bytes.
        std::string request{0x00, 0x01, 0x00, 0x00};
        request.append(reinterpret_cast<const char*>(registration.id), 16);
        int result = -1;
        owner.Run([&] {
            result = transport->SendMessage(SIPData(), SIPData("127.0.0.1"), SIPData(static_cast<int>(stunPort)),
                                            SIP_UDP, reinterpret_cast<const unsigned char*>(request.data()),
                                            static_cast<int>(request.size()));
        });
        ASSERT_EQ(result, SIPTransport::kSent);
    }

    unsigned short stunPort = 0;
    std::unique_ptr<ChildProcess> turnserver;
    RecordingRegistration registration;
};

TEST_F(StunTest, TheServersAnswerReachesTheRegistration) {
    registration.server.sin_port = htons(stunPort);
    AskServer();
    ASSERT_TRUE(WaitUntil([&] { return registration.results.load() > 0; }));
    // The server reports the address it saw the request come from. On loopback nothing translates
    // it, so it is the transport's own SIP port.
    EXPECT_EQ(registration.Results().front(), "127.0.0.1:" + std::to_string(port));
}

TEST_F(StunTest, AnAnswerFromAnotherPortIsNotTaken) {
    // The request still goes to stunPort, so the answer comes from a port other than the one
    // registered. Even 65535, which wraps to 0, gives a different port.
    registration.server.sin_port = htons(static_cast<unsigned short>(stunPort + 1));
    AskServer();
    // The answer came and was matched to the registration, and dropped.
    ASSERT_TRUE(WaitUntil([&] { return stack.stunLookups.load() > 0; }));
    // The lookup is counted before the answer is judged. An empty call on the owner thread returns
    // only after that handling is over, so a wrongly accepted answer would show below.
    owner.Run([] {});
    EXPECT_EQ(registration.results.load(), 0);
    EXPECT_EQ(stack.received.load(), 0);
}

}  // namespace
