// The 2xx of an answered call against SIPp, which no one here wrote, as a
// caller that never sends its ACK: it sees our 200 OK again at most 4 s
// apart (the clock seam moves our timers; each copy is waited for before
// the clock moves on) and then our BYE, which it answers.

#include "kernel/OSClock.h"
#include "tests/sip/siptransaction/SIPAgentFixture.h"
#include "tests/support/SIPpProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// SIPp's caller: INVITE, the 200 OK (its copies SIPp takes for
// retransmissions of the message it has), no ACK, then our BYE answered.
const char* const kNoAckCaller =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
    "<scenario name=\"no ack\">\n"
    "  <send>\n    <![CDATA[\n"
    "      INVITE sip:200@[remote_ip]:[remote_port] SIP/2.0\n"
    "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[call_number]\n"
    "      To: <sip:200@[remote_ip]:[remote_port]>\n"
    "      Call-ID: [call_id]\n"
    "      CSeq: 1 INVITE\n"
    "      Contact: <sip:sipp@[local_ip]:[local_port]>\n"
    "      Max-Forwards: 70\n"
    "      Content-Length: 0\n\n"
    "    ]]>\n  </send>\n"
    "  <recv response=\"100\" optional=\"true\"/>\n"
    "  <recv response=\"200\"/>\n"
    "  <recv request=\"BYE\"/>\n"
    "  <send>\n    <![CDATA[\n"
    "      SIP/2.0 200 OK\n"
    "      [last_Via:]\n      [last_From:]\n      [last_To:]\n      [last_Call-ID:]\n      [last_CSeq:]\n"
    "      Content-Length: 0\n\n"
    "    ]]>\n  </send>\n"
    "</scenario>\n";

}  // namespace

class CallPeerTest : public AgentFixture {
protected:
    // The status or request lines of the messages SIPp logged as received,
    // in order.
    std::vector<std::string> Received() {
        std::ifstream in(dir.File("messages.log"));
        std::vector<std::string> lines;
        bool next = false;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.find("message received") != std::string::npos) {
                next = true;
            } else if (next && !line.empty()) {
                lines.push_back(line);
                next = false;
            }
        }
        return lines;
    }
    size_t Count(const std::string& line) {
        size_t n = 0;
        for (const std::string& l : Received())
            n += l == line;
        return n;
    }

    TempDir dir;
};

TEST_F(CallPeerTest, ACallerThatWithholdsItsAckSeesThe200AtMostFourSecondsApartThenABye) {
    const std::string scenario = dir.File("noack.xml");
    std::ofstream(scenario) << kNoAckCaller;
    SIPpProcess sipp({"127.0.0.1:" + std::to_string(port), "-sf", scenario, "-m", "1", "-t", "u1", "-nostdin",
                      "-timeout", "120s", "-timeout_error", "-trace_msg", "-message_file", dir.File("messages.log"),
                      "-trace_err", "-error_file", dir.File("errors.log")});
    ASSERT_TRUE(sipp.Started()) << sipp.Output();
    const std::string ok = "SIP/2.0 200 OK";
    ASSERT_TRUE(WaitFor([&] { return Count(ok) == 1; })) << sipp.Output();

    // Resent after 0.5, 1, 2, then every 4 s: each copy has reached SIPp
    // before the clock moves on, so no two are further apart than the
    // advance between them.
    const uint32_t waits[] = {500, 1000, 2000, 4000, 4000, 4000, 4000, 4000, 4000, 4000};
    size_t copies = 1;
    for (uint32_t wait : waits) {
        OSClockSeam::Advance(wait);
        ++copies;
        ASSERT_TRUE(WaitFor([&] { return Count(ok) == copies; })) << "copy " << copies;
    }
    // 31.5 s after the first: the last wait ends at 32 s with the BYE.
    OSClockSeam::Advance(500);
    ASSERT_TRUE(WaitFor(
        [&] {
            std::vector<std::string> got = Received();
            return !got.empty() && got.back().rfind("BYE sip:sipp@", 0) == 0;
        }));
    EXPECT_EQ(Count(ok), copies);  // no copy after the give-up

    // SIPp answered the BYE and ended its call well.
    EXPECT_EQ(sipp.Wait(60000), 0) << sipp.Output();
    EXPECT_EQ(Events(), (std::vector<std::string>{"Release 1011", "Deleted"}));
}
