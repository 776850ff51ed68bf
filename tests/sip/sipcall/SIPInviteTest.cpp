// The INVITE an outgoing SIP call sends, read off the wire by a socket
// playing the far end: its request line, identity lines and offer for the
// calls a record places, and what becomes of texts that would break out of
// their header (line ends, quotes, backslashes).

#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/sip/sipcall/SIPCallRecorder.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct InviteCase {
    const char* name;
    const wchar_t* callingName;
    const char* callingNumber;
    int presentation;
    const wchar_t* remoteExt;
    bool withOffer;
    // Lines the INVITE holds ("$" stands for the far end's port), and texts
    // it must not hold anywhere.
    std::vector<std::string> lines;
    std::vector<std::string> absent;
};

std::vector<InviteCase> Cases() {
    return {
        {"Plain", L"Ann", "200", 0, nullptr, true,
         {"INVITE sip:123@127.0.0.1:$ SIP/2.0", "P-Asserted-Identity: \"Ann\" <sip:200@127.0.0.1>",
          "Remote-Party-ID: \"Ann\" <sip:200@127.0.0.1>;party=calling;screen=yes;privacy=off",
          "m=audio 7000 RTP/AVP 8 101", "a=ptime:20", "Max-Forwards: 70", "Content-Type: application/sdp"},
         {"Privacy:"}},
        {"Restricted", L"Ann", "200", 1, nullptr, true,
         {"Privacy: id", "Remote-Party-ID: \"Ann\" <sip:200@127.0.0.1>;party=calling;screen=yes;privacy=full"},
         {"privacy=off"}},
        {"NoCallingNumber", nullptr, "", 0, nullptr, true,
         {"Remote-Party-ID: <sip:000@127.0.0.1>;party=calling;screen=yes;privacy=off"}, {"sip:@"}},
        {"DigitsOnlyExtension", L"Ann", "200", 0, L"4711", true, {"INVITE sip:4711@127.0.0.1:$ SIP/2.0"}, {"sip:123@"}},
        {"ExtensionWithALetter", L"Ann", "200", 0, L"47a1", true, {"INVITE sip:123@127.0.0.1:$ SIP/2.0"}, {"4711"}},
        // A name and number as a hostile directory entry could hold them.
        {"TextsThatWouldBreakOut", L"Ann\r\nX-Injected: 1\"\\", "20\r\n0", 0, nullptr, true,
         {"Remote-Party-ID: \"AnnX-Injected: 1\\\"\\\\\" <sip:200@127.0.0.1>;party=calling;screen=yes;privacy=off"},
         {"\r\nX-Injected"}},
        // Without the record's offer: both G.711 laws on the placeholder
        // port, which nothing listens on.
        {"NoOffer", L"Ann", "200", 0, nullptr, false, {"m=audio 5556 RTP/AVP 8 0 101", "a=ptime:30"}, {}},
    };
}

bool HasLine(const std::string& text, const std::string& line) {
    return text.rfind(line + "\r\n", 0) == 0 || text.find("\r\n" + line + "\r\n") != std::string::npos;
}

bool Bindable(uint32_t address, unsigned short port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(address);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    close(fd);
    return free;
}

class InviteTest : public testing::TestWithParam<InviteCase> {
protected:
    void TearDown() override {
        owner.Run([&] {
            stack.reset();
            client.reset();
        });
    }

    TriggerThread owner;
    std::unique_ptr<SIP> stack;
    std::unique_ptr<SIPCallRecorder> client;
    PlainSocket far{SOCK_DGRAM};
};

TEST_P(InviteTest, TheInviteReadsAsTheCaseSays) {
    const InviteCase& c = GetParam();
    const std::string port = std::to_string(far.Port());
    owner.Run([&] {
        stack = std::make_unique<SIP>(nullptr, L"invite", 0x7F000001, 0);
        client = std::make_unique<SIPCallRecorder>();
        SIPCall* call = SIPCall::Alloc();
        client->Bind(call);
        call->StartSession(SockAddr(0x7F000001, far.Port()));
        MSCaps offer;
        MSCapsGroup* audio = offer.AddGroup();
        offer.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 20), audio);
        audio->reverse = new MSA();
        audio->reverse->rtp.Set(0x7F000001, 7000);
        audio->reverse->cap = MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 20);
        call->Setup(c.callingName, c.callingNumber, c.presentation, L"Bob", "123", c.withOffer ? &offer : nullptr,
                    c.remoteExt);
    });
    const std::string invite = far.Read(65536, 60000);
    ASSERT_FALSE(invite.empty());
    for (std::string line : c.lines) {
        for (size_t at; (at = line.find('$')) != std::string::npos;)
            line.replace(at, 1, port);
        EXPECT_TRUE(HasLine(invite, line)) << line << "\n" << invite;
    }
    for (const std::string& text : c.absent)
        EXPECT_EQ(invite.find(text), std::string::npos) << text << "\n" << invite;
    // Every header line is a header, and the body is what Content-Length says.
    size_t end = invite.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    size_t length = invite.find("Content-Length: ");
    ASSERT_NE(length, std::string::npos);
    EXPECT_EQ(std::to_string(invite.size() - end - 4), invite.substr(length + 16, invite.find("\r\n", length) - length - 16));
    if (!c.withOffer) {
        EXPECT_TRUE(Bindable(0x7F000001, 5556));
        EXPECT_TRUE(Bindable(0, 5556));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, InviteTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<InviteCase>& info) { return std::string(info.param.name); });

}  // namespace
