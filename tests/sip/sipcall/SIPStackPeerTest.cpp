// The stack's transactions against SIPp, which no one here wrote, over
// loopback UDP with 30 % of the packets lost on SIPp's side: its requests
// reach our server transactions (answered by a stand-in user agent or by the
// stack itself), and our client transactions reach SIPp as a user agent
// server. Afterwards the stack holds no message, transaction or user agent
// more than before.

#include "sip/sipcall/SIP.h"

#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/sip/sipcall/FakeUserAgent.h"
#include "tests/support/LocalPort.h"
#include "tests/support/SIPpProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const kHead =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
    "<scenario name=\"lossy\">\n";

// The headers of a request of SIPp's, after its request line.
std::string Headers(const std::string& method, const std::string& cseqMethod) {
    return "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[call_number]\n"
           "      To: <sip:me@[remote_ip]:[remote_port]>\n"
           "      Call-ID: [call_id]\n"
           "      CSeq: 1 " + (cseqMethod.empty() ? method : cseqMethod) + "\n"
           "      Max-Forwards: 70\n"
           "      Content-Length: 0\n\n";
}

// SIPp sends a request and waits for its final answer, ACKing an INVITE's.
// -lost 30 loses our answers (and SIPp's ACKs, which our INVITE transaction
// meets by re-sending its 486); the requests arrive unharmed. An OPTIONS or
// a BYE is answered once for each copy that comes, and SIPp sends one that
// gets no answer 31 times over 111 s (-max_non_invite_retrans; by itself it
// gives up after ten sends in 32 s, whatever -max_retrans says). Were the
// requests lost too, with only ten sends, each copy would bring an answer
// through with 49 % and all ten fail once in 0.51^10, some 1.2e-3, for a
// request: with ten OPTIONS and ten BYEs, one run in forty failed by chance
// alone. Now all answers are lost once in 0.3^31.
std::string Client(const std::string& method, const std::string& status) {
    std::string text = std::string(kHead) +
                       "  <send retrans=\"500\" lost=\"0\">\n    <![CDATA[\n      " + method +
                       " sip:me@[remote_ip]:[remote_port] SIP/2.0\n" + Headers(method, "") + "    ]]>\n  </send>\n"
                       "  <recv response=\"100\" optional=\"true\"/>\n"
                       "  <recv response=\"" + status + "\"/>\n";
    if (method == "INVITE")
        text += "  <send>\n    <![CDATA[\n      ACK sip:me@[remote_ip]:[remote_port] SIP/2.0\n"
                // The INVITE's branch, three messages back: the ACK of a
                // non-2xx belongs to the INVITE's transaction.
                "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch-3]\n"
                "      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[call_number]\n"
                "      To: <sip:me@[remote_ip]:[remote_port]>[peer_tag_param]\n"
                "      Call-ID: [call_id]\n      CSeq: 1 ACK\n      Max-Forwards: 70\n      Content-Length: 0\n\n"
                "    ]]>\n  </send>\n";
    return text + "</scenario>\n";
}

// SIPp answers a request of ours; -lost 30 loses its answers, and each
// request of ours that arrives again gets its answer again (lost or not
// anew). The requests themselves arrive unharmed: a request is settled by
// its first answer that gets through, and with only the answers lost each of
// our retransmissions gets one through with 70 %.
// An OPTIONS is answered with 200 and SIPp stays past our Timer F for our
// retransmissions: 11 copies in Timer F's 32 s, all answers lost once in
// 0.3^11, some 2e-6, for a request. Were requests lost too, a copy would get
// an answer only with 49 %, and all 11 fail once in 0.51^11, some 6e-4:
// every few hundred runs one of the five requests would time out.
// An INVITE is answered with 486, resent until our ACK comes. Our INVITE is
// only retried for five seconds (Timer B), in which SIPp sends its 486
// some seven times, on its own timer and for our copies: those lose 10 %,
// so all are lost once in 1e-7, where 30 % would be once in 2e-4. The ACK
// goes through 30 % loss, as SIPp resends the 486 and our transaction
// re-ACKs it.
std::string Server(const std::string& method) {
    const bool invite = method == "INVITE";
    std::string text = std::string(kHead) + "  <recv request=\"" + method + "\" lost=\"0\"/>\n  <send" +
                       (invite ? " retrans=\"500\" lost=\"10\"" : "") + ">\n    <![CDATA[\n" +
                       (invite ? "      SIP/2.0 486 Busy Here\n" : "      SIP/2.0 200 OK\n") +
                       "      [last_Via:]\n      [last_From:]\n      [last_To:];tag=[call_number]\n"
                       "      [last_Call-ID:]\n      [last_CSeq:]\n      Content-Length: 0\n\n    ]]>\n  </send>\n";
    text += invite ? "  <recv request=\"ACK\"/>\n"
                   : "  <pause milliseconds=\"" + std::to_string(SIPTransaction::kLong + 5000) + "\"/>\n";
    return text + "</scenario>\n";
}

class StackPeerTest : public testing::Test {
protected:
    void SetUp() override {
        owner.Run([&] {
            stack = std::make_unique<SIP>(nullptr, L"sipproxyserver", 0x7F000001, 0);
            port = stack->localPort;
            stack->makeUserAgent = [this](SIPCall*) {
                auto* agent = new FakeUserAgent(stack.get());
                agent->answers = {{"INVITE", RC_486}, {"OPTIONS", RC_200}};
                agent->endWhenDone = true;
                const int index = made++;
                agent->onRequest = [this, index](const SIPMessage& m) {
                    handed.push_back({index, m.methodText.str(), m.callId.str(), os_clock()});
                };
                return agent;
            };
        });
        ASSERT_NE(port, 0);
        baseline = Counters();
    }
    void TearDown() override {
        owner.Run([&] { stack.reset(); });
        OSClockSeam::Reset();
    }

    struct Live {
        int messages, headers, transactions, freed, agents, ended;
        bool operator==(const Live& o) const {
            return messages == o.messages && headers == o.headers && transactions == o.transactions &&
                   freed == o.freed && agents == o.agents && ended == o.ended;
        }
    };
    Live Counters() {
        Live live{};
        owner.Run([&] {
            live = {SIPMessage::Registry().Size(), SIPMsgHdr::Registry().Size(),
                    static_cast<int>(stack->transactions.count), static_cast<int>(stack->freedTransactions.count),
                    static_cast<int>(stack->proxyServers.count), static_cast<int>(stack->deleteList.count)};
        });
        return live;
    }

    std::string Write(const std::string& name, const std::string& text) {
        std::ofstream(dir.File(name)) << text;
        return dir.File(name);
    }
    // SIPp with the scenario; calls with a client scenario go to our stack,
    // a server scenario listens on sipp->Port().
    void RunSIPp(const std::string& scenario, int calls, bool client) {
        std::vector<std::string> arguments = {"-sf", scenario, "-m", std::to_string(calls), "-lost", "30",
                                              "-max_retrans", "30", "-max_invite_retrans", "30",
                                              "-max_non_invite_retrans", "30", "-t", "u1",
                                              "-nostdin", "-timeout", "120s", "-timeout_error", "-trace_err",
                                              "-error_file", dir.File("errors.log")};
        if (client)
            arguments.insert(arguments.begin(), "127.0.0.1:" + std::to_string(port));
        sipp = std::make_unique<SIPpProcess>(arguments);
        ASSERT_TRUE(sipp->Started()) << sipp->Output();
    }
    // Runs the last timers and the grace periods through the clock seam;
    // then nothing may be left but what there was before.
    void ExpectBackAtBaseline() {
        OSClockSeam::Advance(SIPTransaction::kLong + 1000);
        ASSERT_TRUE(WaitFor([&] { return Counters().transactions == 0; }));
        OSClockSeam::Advance(SIP::kFreedTransactionMs + SIP::kStatisticsMs);
        // The housekeeping that sweeps them runs once a tick, re-armed from
        // the clock as it finds it: a move of a stopped clock that lands
        // while a pass runs leaves the next pass a whole tick away. Each look
        // moves the clock on by a tick, so that the passes keep coming.
        EXPECT_TRUE(WaitFor([&] {
            if (Counters() == baseline)
                return true;
            OSClockSeam::Advance(SIP::kTickMs);
            return false;
        }));
        Live now = Counters();
        EXPECT_EQ(now.messages, baseline.messages);
        EXPECT_EQ(now.headers, baseline.headers);
        EXPECT_EQ(now.transactions, 0);
        EXPECT_EQ(now.freed, 0);
        EXPECT_EQ(now.agents, 0);
        EXPECT_EQ(now.ended, 0);
    }
    int WaitSIPp() {
        const int status = sipp->Wait(180000);
        if (status != 0) {
            std::ifstream errors(dir.File("errors.log"));
            std::string line;
            for (int n = 0; n < 40 && std::getline(errors, line); ++n)
                ADD_FAILURE() << line;
            // Whether our socket was left unread (datagrams waiting in the
            // system, or dropped there) or read what came.
            ADD_FAILURE() << "our UDP socket " << port << ": " << UdpSocketQueues(port) << "; buffers refused so far "
                          << OSBuf::Refusals();
        }
        return status;
    }

    // A request as a user agent was handed it: the agent (in the order they
    // were made), the method, the Call-ID and the clock.
    struct Handed {
        int agent;
        std::string method, callId;
        uint32_t at;
    };
    // What the user agents were handed, and how many were made; on the
    // stack's thread.
    std::vector<Handed> HandedToAgents(int* agents) {
        std::vector<Handed> copy;
        owner.Run([&] {
            copy = handed;
            *agents = made;
        });
        return copy;
    }

    TempDir dir;
    TriggerThread owner;
    std::unique_ptr<SIP> stack;
    std::unique_ptr<SIPpProcess> sipp;
    int made = 0;
    std::vector<Handed> handed;
    unsigned short port = 0;
    Live baseline{};
};

TEST_F(StackPeerTest, SIPpsRequestsThroughLossAreAnsweredAndLeaveNothingBehind) {
    const int calls = 10;
    // OPTIONS and INVITE to a user agent each; a BYE of no call.
    for (const auto& c : {std::make_pair("OPTIONS", "200"), std::make_pair("INVITE", "486"),
                          std::make_pair("BYE", "481")}) {
        SCOPED_TRACE(c.first);
        RunSIPp(Write(std::string(c.first) + ".xml", Client(c.first, c.second)), calls, true);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(WaitSIPp(), 0);
    }
    // Each of SIPp's requests reached a user agent of its own, each agent got
    // one request, and a request got a second agent only as an OPTIONS copy
    // that came after its transaction had ended (Timer J, 32 s after the
    // answer): over UDP a copy may come that late, but one that came while the
    // transaction was there to answer it must have gone to the transaction.
    int agents = 0;
    const std::vector<Handed> all = HandedToAgents(&agents);
    std::vector<int> perAgent(static_cast<size_t>(agents), 0);
    std::map<std::pair<std::string, std::string>, std::vector<uint32_t>> byRequest;
    for (const Handed& h : all) {
        if (h.agent >= 0 && h.agent < agents)
            ++perAgent[static_cast<size_t>(h.agent)];
        byRequest[{h.method, h.callId}].push_back(h.at);
    }
    for (int i = 0; i < agents; ++i)
        EXPECT_EQ(perAgent[static_cast<size_t>(i)], 1) << "agent " << i;
    EXPECT_EQ(byRequest.size(), static_cast<size_t>(2 * calls));
    std::map<std::string, int> distinct;
    for (const auto& [request, times] : byRequest) {
        ++distinct[request.first];
        if (times.size() > 1) {
            EXPECT_EQ(request.first, "OPTIONS") << request.second << " handed to " << times.size() << " agents";
        }
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_GE(times[i] - times[i - 1], SIPTransaction::kLong)
                << request.first << " " << request.second << " handed again while its transaction was there";
    }
    EXPECT_EQ(distinct["OPTIONS"], calls);
    EXPECT_EQ(distinct["INVITE"], calls);
    ExpectBackAtBaseline();
}

TEST_F(StackPeerTest, OurRequestsThroughLossGetTheirAnswersAndLeaveNothingBehind) {
    const int calls = 5;
    for (const char* method : {"INVITE", "OPTIONS"}) {
        SCOPED_TRACE(method);
        RunSIPp(Write(std::string("uas-") + method + ".xml", Server(method)), calls, false);
        ASSERT_FALSE(HasFatalFailure());
        const unsigned short sippPort = sipp->Port();
        // One user agent for each request, as each call has its own.
        std::vector<FakeUserAgent*> users;
        owner.Run([&] {
            for (int i = 0; i < calls; ++i) {
                const std::string n = std::string(method) + std::to_string(i);
                std::string text = std::string(method) + " sip:sipp@127.0.0.1:" + std::to_string(sippPort) +
                                   " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) +
                                   ";branch=" + SIP::Branch().str() + "\r\nFrom: <sip:me@127.0.0.1>;tag=" + n +
                                   "\r\nTo: <sip:sipp@127.0.0.1>\r\nCall-ID: " + n + "@127.0.0.1\r\nCSeq: 1 " +
                                   method + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
                SIPMessage* m = SIPMessage::Parse(SIPData(text.c_str()));
                m->SetSendInfo(SIPData("127.0.0.1"), SIPData(std::to_string(sippPort).c_str()), SIP_UDP);
                users.push_back(new FakeUserAgent(stack.get()));
                stack->proxyServers.Append(users.back());
                stack->OnOutgoingRequest(users.back(), m);
            }
        });
        // Every request is settled: its transaction hands on the final
        // answer, or reports that it timed out (Timer F, Timer B). One that
        // does neither is lost in the stack.
        auto settled = [&] {
            int n = 0;
            owner.Run([&] {
                for (FakeUserAgent* user : users)
                    n += user->responses.empty() && user->exceptions.empty() ? 0 : 1;
            });
            return n;
        };
        EXPECT_TRUE(WaitFor([&] { return settled() == calls; })) << settled();
        EXPECT_EQ(WaitSIPp(), 0);
        owner.Run([&] {
            for (FakeUserAgent* user : users) {
                // Got through the loss: answered, and with the right code.
                if (user->responses.empty())
                    ADD_FAILURE() << "no answer, "
                                  << (user->exceptions.empty() ? "nothing reported" : user->exceptions.front());
                else
                    EXPECT_EQ(user->responses.back(), std::string(method) == "INVITE" ? "486" : "200");
                EXPECT_TRUE(user->exceptions.empty()) << "a failure besides the answer";
                stack->ProxyServerTerminated(user);
            }
        });
    }
    ExpectBackAtBaseline();
}

// A copy of an OPTIONS that comes after its transaction ended (Timer J, 32 s
// after its answer on UDP) is a new request: it gets its answer from a new
// transaction and user agent, round after round, and is never left
// unanswered.
TEST_F(StackPeerTest, AnOptionsRetransmittedAfterTimerJIsAnsweredAsANewRequest) {
    PlainSocket peer(SOCK_DGRAM);
    const std::string options = "OPTIONS sip:me@127.0.0.1:" + std::to_string(port) +
                                " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.Port()) +
                                ";branch=z9hG4bK-late\r\nFrom: <sip:far@127.0.0.1>;tag=far1\r\n"
                                "To: <sip:me@127.0.0.1>\r\nCall-ID: late@127.0.0.1\r\nCSeq: 1 OPTIONS\r\n"
                                "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    OSClockSeam::Freeze();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // The request and a copy within the transaction: both answered.
        for (int copy = 0; copy < 2; ++copy) {
            ASSERT_TRUE(peer.SendTo(options, port));
            EXPECT_EQ(peer.Read(65536, 60000).substr(0, 16), "SIP/2.0 200 OK\r\n");
        }
        EXPECT_EQ(Counters().transactions, 1);
        OSClockSeam::Advance(32000);
        ASSERT_TRUE(WaitFor([&] { return Counters().transactions == 0; }));
        int agents = 0;
        owner.Run([&] { agents = made; });
        EXPECT_EQ(agents, round);
    }
    ExpectBackAtBaseline();
}

}  // namespace
