// What the record hears of a far end's INVITE that a trunk's PBX sends
// (a socket on 127.0.0.1, the trunk's module address): the calling number
// read with the trunk's number texts, the called number from the
// Request-URI, the To or P-Called-Party-ID, a Diversion header as the
// second diverting-leg information, and an INVITE with Replaces as a
// pickup request in place of a set-up, refused once no record holds it.
// Before any record is made: a stranger, a fax offer, an offer of no audio
// we speak and a caller beyond the capacity are refused. The 200 OK
// carries nothing of the caller's but its dialog lines; a stale answer to
// our challenge gets a fresh one; a CANCEL that no transaction of ours
// holds is still answered.

#include "h323/H323ClientListener.h"
#include "h323/H323Init.h"
#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/Registration.h"
#include "kernel/OSClock.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPDigest.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPProxyServer.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/sip/sipcall/SIPCallRecorder.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kGuardMs = 60000;
const unsigned char kTrunk[16] = {'t', 'r', 'u', 'n', 'k', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// A record that lets go of its call when told the call is gone, as the
// call control's records do.
class LettingGoRecorder : public SIPCallRecorder {
public:
    bool OnCallDeleted() override {
        SIPCallRecorder::OnCallDeleted();
        Unbind();
        return true;
    }
};

// The call control: each offered call gets a recorder of its own.
class Listener : public H323ClientListener {
public:
    int IncomingCall(H323CallInterface* call, H323Message&) override {
        auto client = std::make_unique<LettingGoRecorder>();
        client->Bind(call);
        std::lock_guard<std::mutex> lock(mutex);
        clients.push_back(std::move(client));
        offered.push_back(static_cast<SIPCall*>(call));
        calls.store(static_cast<int>(clients.size()));
        return 1;
    }
    SIPCallRecorder* Client(int n) {
        std::lock_guard<std::mutex> lock(mutex);
        return n < static_cast<int>(clients.size()) ? clients[static_cast<size_t>(n)].get() : nullptr;
    }
    SIPCall* Call(int n) {
        std::lock_guard<std::mutex> lock(mutex);
        return n < static_cast<int>(offered.size()) ? offered[static_cast<size_t>(n)] : nullptr;
    }
    std::mutex mutex;
    std::vector<std::unique_ptr<LettingGoRecorder>> clients;
    std::vector<SIPCall*> offered;
    std::atomic<int> calls{0};
};

struct Invite {
    std::string requestUser = "200";
    std::string from = "\"Bob\" <sip:2001@127.0.0.1>";
    std::string to = "<sip:200@127.0.0.1>";
    std::string extra;  // header lines, each ending in CRLF
    std::string sdp;    // the offer; empty: none
};

// The value of the header name in a message text ("" without one).
std::string HeaderValue(const std::string& text, const std::string& name) {
    const size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    const size_t from = at + name.size() + 4;
    return text.substr(from, text.find("\r\n", from) - from);
}

const std::string kAudioOffer =
    "v=0\r\no=pbx 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 16000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";

// A UDP socket of another loopback address, where nothing of ours lives.
class Stranger {
public:
    explicit Stranger(const char* address) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Stranger() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool SendTo(const std::string& text, unsigned short port) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return bound_ && sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                             static_cast<ssize_t>(text.size());
    }
    // The next answer that is no 100 Trying (requests of ours, such as a
    // registrar's keep-alive, are passed over), as its status line; ""
    // when none comes within ms.
    std::string FinalAnswer(int ms) const {
        const std::string text = FinalText(ms);
        return text.substr(0, text.find("\r\n"));
    }
    // The same, whole.
    std::string FinalText(int ms) const {
        for (;;) {
            timeval wait{ms / 1000, (ms % 1000) * 1000};
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char buffer[65536];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return "";
            const std::string text(buffer, static_cast<size_t>(n));
            if (text.rfind("SIP/2.0 ", 0) == 0 && text.rfind("SIP/2.0 100", 0) != 0)
                return text;
        }
    }
    unsigned short Port() const {
        sockaddr_in a{};
        socklen_t size = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
        return ntohs(a.sin_port);
    }

private:
    int fd_;
    bool bound_ = false;
};

class IncomingInviteTest : public testing::Test {
protected:
    static void SetUpTestSuite() { H323Init("Zentravox Tyxora", "2.1", 0); }
    static void TearDownTestSuite() { H323Cleanup(); }
    void SetUp() override {
        owner.Run([&] {
            stack = std::make_unique<SIP>(static_cast<H323ClientListener*>(&listener), L"invites", 0x7F000001, 0);
            port = stack->localPort;
        });
        Trunk(false);
    }
    void TearDown() override {
        owner.Run([&] {
            stack.reset();
            listener.clients.clear();
        });
    }
    // The trunk of the PBX on 127.0.0.1: international prefix 00, country
    // 44, national prefix 0, external prefix 9.
    void Trunk(bool ignoreCalledPartyId) {
        owner.Run([&] {
            const char* texts[7] = {"0", "00", "44", "9", "", "", ""};
            SIP::AddTrunk(kTrunk, "trunk1", "t-user", "127.0.0.1", "", "t-auth", "pw", 0, 0, false, false, false,
                          ignoreCalledPartyId, "", 0, 0, texts, false, 50);
        });
    }
    // The INVITE's text, sent from host:sourcePort.
    std::string Text(const Invite& invite, const std::string& host, unsigned short sourcePort) {
        const std::string p = std::to_string(sourcePort);
        const std::string n = std::to_string(++sent);
        std::string text = "INVITE sip:" + invite.requestUser + "@127.0.0.1:" + std::to_string(port) +
                           " SIP/2.0\r\nVia: SIP/2.0/UDP " + host + ":" + p + ";branch=z9hG4bK-" + n +
                           "\r\nFrom: " + invite.from + ";tag=far" + n + "\r\nTo: " + invite.to +
                           "\r\nCall-ID: call" + n + "\r\nCSeq: 1 INVITE\r\nContact: <sip:2001@" + host + ":" + p +
                           ">\r\nMax-Forwards: 70\r\n" + invite.extra;
        if (invite.sdp.empty())
            return text + "Content-Length: 0\r\n\r\n";
        return text + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(invite.sdp.size()) +
               "\r\n\r\n" + invite.sdp;
    }
    // Sends the INVITE and waits for the record it makes; null when none
    // came.
    SIPCallRecorder* Offer(const Invite& invite) {
        const int before = listener.calls.load();
        EXPECT_TRUE(peer.SendTo(Text(invite, "127.0.0.1", peer.Port()), port));
        if (!WaitFor([&] { return listener.calls.load() > before; }, kGuardMs))
            return nullptr;
        return listener.Client(before);
    }
    // The next answer that is no 100 Trying, as its status line.
    std::string FinalAnswer() {
        for (;;) {
            const std::string text = peer.Read(65536, kGuardMs);
            if (text.empty() || text.rfind("SIP/2.0 100", 0) != 0)
                return text.substr(0, text.find("\r\n"));
        }
    }

    TriggerThread owner;
    Listener listener;
    std::unique_ptr<SIP> stack;
    unsigned short port = 0;
    int sent = 0;
    PlainSocket peer{SOCK_DGRAM};
};

struct NumberCase {
    const char* name;
    Invite invite;
    bool ignoreCalledPartyId;
    std::string numbers;  // "calling>called" of the set-up
};

TEST_F(IncomingInviteTest, TheSetUpCarriesTheNumbersAsTheTrunkReadsThem) {
    auto from = [](const std::string& user) { return "\"Bob\" <sip:" + user + "@127.0.0.1>"; };
    auto called = [](const std::string& value) { return "P-Called-Party-ID: " + value + "\r\n"; };
    const NumberCase cases[] = {
        // Our own country's international form becomes the national one.
        {"international of our country", {"200", from("+44(20)79")}, true, "02079>200"},
        {"international of another", {"200", from("+1-555-0100")}, true, "0015550100>200"},
        {"without +: the external prefix", {"200", from("123")}, true, "9123>200"},
        {"a letter: no number", {"200", from("20x1")}, true, ">200"},
        {"no To user: the Request-URI's", {"201", from("2001"), "<sip:127.0.0.1>"}, true, "92001>201"},
        {"escapes dropped", {"200", from("2001"), "<sip:%23907@127.0.0.1>"}, true, "92001>907"},
        {"P-Called-Party-ID ignored by the trunk",
         {"200", from("2001"), "<sip:200@127.0.0.1>", called("<sip:3001@pbx>")}, true, "92001>200"},
        {"P-Called-Party-ID", {"200", from("2001"), "<sip:200@127.0.0.1>", called("<sip:3001@pbx>")}, false,
         "92001>3001"},
        {"P-Called-Party-ID without brackets",
         {"200", from("2001"), "<sip:200@127.0.0.1>", called("sip:3002@pbx;user=phone")}, false, "92001>3002"},
        {"P-Called-Party-ID that is no URI", {"200", from("2001"), "<sip:200@127.0.0.1>", called("3003")}, false,
         "92001>200"},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.name);
        Trunk(c.ignoreCalledPartyId);
        SIPCallRecorder* record = Offer(c.invite);
        ASSERT_NE(record, nullptr);
        ASSERT_TRUE(record->WaitForPrefix("Setup", kGuardMs));
        EXPECT_EQ(record->Numbers(), c.numbers);
    }
}

TEST_F(IncomingInviteTest, ADiversionReachesTheRecordAfterTheSetUp) {
    const struct {
        const char* header;
        std::string heard;
    } cases[] = {
        {"<sip:2001@pbx>;reason=user-busy;counter=3", "Diversion 3 2 2001"},
        {"<sip:2001@pbx>", "Diversion 1 0 2001"},
        {"<sip:2001@pbx>;reason=\"no-answer\"", "Diversion 1 3 2001"},
        // H.450.3 counts at most 15 diversions.
        {"<sip:2001@pbx>;counter=40;reason=unconditional", "Diversion 15 1 2001"},
        // The user part is no parameter, and a user that is no number is
        // left out.
        {"<sip:reason=user-busy@pbx>;reason=deflection", "Diversion 1 0 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        Invite invite;
        invite.extra = std::string("Diversion: ") + c.header + "\r\n";
        SIPCallRecorder* record = Offer(invite);
        ASSERT_NE(record, nullptr);
        ASSERT_TRUE(record->WaitForPrefix("Diversion", kGuardMs));
        const std::vector<std::string> events = record->Events();
        ASSERT_EQ(events.size(), 2u) << testing::PrintToString(events);
        EXPECT_EQ(events[0].rfind("Setup", 0), 0u);
        EXPECT_EQ(events[1], c.heard);
    }
}

TEST_F(IncomingInviteTest, AnInviteWithReplacesIsAPickupRequestRefusedWhenNoRecordTakesIt) {
    const std::string none = "00000000-0000-0000-0000-000000000000";
    const struct {
        const char* requestUser;
        std::string heard;
    } cases[] = {
        {"parkorbit7", "Pickup 2001 Bob  " + none + " 7"},
        {"parkextn201", "Pickup 2001 Bob 201 201 -1"},
        {"200", "Pickup 2001 Bob   -1"},
        // A park position runs from 0 to 65535.
        {"parkorbit65535", "Pickup 2001 Bob  " + none + " 65535"},
        {"parkorbit65536", "Pickup 2001 Bob  " + none + " -1"},
        {"parkorbit7x", "Pickup 2001 Bob  " + none + " -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requestUser);
        Invite invite;
        invite.requestUser = c.requestUser;
        invite.to = std::string("<sip:") + c.requestUser + "@127.0.0.1>";
        invite.extra = "Replaces: held1@pbx;to-tag=a;from-tag=b\r\n";
        SIPCallRecorder* record = Offer(invite);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(FinalAnswer(), "SIP/2.0 481 Call Leg/Transaction Does Not Exist");
        ASSERT_TRUE(record->WaitForPrefix("Pickup", kGuardMs));
        // No set-up: the record carried the request only.
        EXPECT_EQ(record->Events(), (std::vector<std::string>{"Deleted", c.heard}));
    }
}

TEST_F(IncomingInviteTest, CallersAndOffersThatCannotBeTakenAreRefusedBeforeAnyRecordIsMade) {
    Invite fax;
    fax.sdp = "v=0\r\no=pbx 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
              "m=image 16000 udptl t38\r\n";
    Invite gsm;
    gsm.sdp = "v=0\r\no=pbx 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
              "m=audio 16000 RTP/AVP 3\r\na=rtpmap:3 GSM/8000\r\n";
    Invite trunkUser;
    trunkUser.requestUser = "t-user";
    const struct {
        const char* name;
        const char* source;
        Invite invite;
        std::string answer;
    } cases[] = {
        {"a fax offer", "127.0.0.1", fax, "SIP/2.0 488 Not Acceptable Here"},
        {"no audio we speak", "127.0.0.1", gsm, "SIP/2.0 488 Not Acceptable Here"},
        // Naming the trunk's user is not enough: the PBX calls from its
        // module address.
        {"a stranger naming the trunk", "127.0.0.9", trunkUser, "SIP/2.0 403 Forbidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stranger caller(c.source);
        ASSERT_TRUE(caller.SendTo(Text(c.invite, c.source, caller.Port()), port));
        EXPECT_EQ(caller.FinalAnswer(kGuardMs), c.answer);
    }
    owner.Run([] {});
    EXPECT_EQ(listener.calls.load(), 0);
}

TEST_F(IncomingInviteTest, ATrunkTakesNoMoreCallsThanItsCapacity) {
    owner.Run([&] {
        const char* texts[7] = {"", "", "", "", "", "", ""};
        SIP::AddTrunk(kTrunk, "trunk1", "t-user", "127.0.0.1", "", "t-auth", "pw", 0, 0, false, false, false, true,
                      "", 0, 0, texts, false, 2);
    });
    ASSERT_NE(Offer(Invite()), nullptr);
    ASSERT_NE(Offer(Invite()), nullptr);
    ASSERT_TRUE(peer.SendTo(Text(Invite(), "127.0.0.1", peer.Port()), port));
    std::string answer;
    for (;;) {
        answer = peer.Read(65536, kGuardMs);
        if (answer.empty() || answer.rfind("SIP/2.0 100", 0) != 0)
            break;
    }
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "SIP/2.0 403 Forbidden: Capacity Exceeded");
    EXPECT_EQ(listener.calls.load(), 2);
}

TEST_F(IncomingInviteTest, ACallerWithoutTrunkFindsAtMostTwentyCalls) {
    // A phone of our registrar, registered without password from a
    // loopback address of its own.
    owner.Run([&] { stack->registrationPolicy = [](Registration*) { return 200; }; });
    Stranger phone("127.0.0.5");
    const std::string p = std::to_string(phone.Port());
    ASSERT_TRUE(phone.SendTo("REGISTER sip:127.0.0.1:" + std::to_string(port) +
                                 " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.5:" + p +
                                 ";branch=z9hG4bK-r1\r\nFrom: <sip:desk@127.0.0.5>;tag=r1\r\nTo: "
                                 "<sip:desk@127.0.0.5>\r\nCall-ID: reg1\r\nCSeq: 1 REGISTER\r\nContact: <sip:desk@127.0.0.5:" +
                                 p + ">\r\nExpires: 300\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
                             port));
    ASSERT_EQ(phone.FinalAnswer(kGuardMs), "SIP/2.0 200 OK");
    Invite invite;
    invite.from = "<sip:desk@127.0.0.5>";
    for (int n = 1; n <= 20; ++n) {
        ASSERT_TRUE(phone.SendTo(Text(invite, "127.0.0.5", phone.Port()), port));
        ASSERT_TRUE(WaitFor([&] { return listener.calls.load() == n; }, kGuardMs)) << n;
    }
    ASSERT_TRUE(phone.SendTo(Text(invite, "127.0.0.5", phone.Port()), port));
    EXPECT_EQ(phone.FinalAnswer(kGuardMs), "SIP/2.0 403 Forbidden: Capacity Exceeded");
    EXPECT_EQ(listener.calls.load(), 20);
}

TEST_F(IncomingInviteTest, The200OkCarriesOnlyTheDialogLinesOfTheInviteAndOurOwn) {
    // No To user: our Contact names the trunk's user.
    Invite invite;
    invite.to = "<sip:127.0.0.1>";
    invite.sdp = kAudioOffer;
    // A session interval without timer support: Session-Expires comes
    // back, Require does not.
    invite.extra = "Route: <sip:proxy.example;lr>\r\nProxy-Authorization: Digest username=\"far\"\r\n"
                   "Require: 100rel\r\nSupported: 100rel\r\nRecord-Route: <sip:10.1.1.1;lr>\r\n"
                   "Session-Expires: 1800;refresher=uac\r\n";
    SIPCallRecorder* record = Offer(invite);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(record->WaitForPrefix("Setup", kGuardMs));
    owner.Run([&] {
        MSCaps answer;
        MSCapsGroup* audio = answer.AddGroup();
        answer.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 20), audio);
        audio->forward = new MSA();
        audio->forward->rtp.Set(0x7F000001, 7000);
        audio->forward->cap = MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 20);
        listener.Call(0)->Connect(nullptr, &answer, nullptr);
    });
    std::string ok;
    for (;;) {
        ok = peer.Read(65536, kGuardMs);
        if (ok.empty() || ok.rfind("SIP/2.0 200", 0) == 0)
            break;
    }
    ASSERT_FALSE(ok.empty());
    for (const char* line : {"\r\nRoute:", "\r\nProxy-Authorization:", "\r\nRequire:", "100rel"})
        EXPECT_EQ(ok.find(line), std::string::npos) << line << "\n" << ok;
    for (const char* line : {"\r\nRecord-Route: <sip:10.1.1.1;lr>", "\r\nFrom: \"Bob\" <sip:2001@127.0.0.1>;tag=far",
                             "\r\nTo: <sip:127.0.0.1>;tag=", "\r\nContact: <sip:t-user@127.0.0.1:",
                             "\r\nSession-Expires: 180;refresher=uac"})
        EXPECT_NE(ok.find(line), std::string::npos) << line << "\n" << ok;

    // An INFO of the dialog is answered without the session interval.
    const size_t tagAt = ok.find(";tag=", ok.find("\r\nTo: "));
    ASSERT_NE(tagAt, std::string::npos);
    const std::string tag = ok.substr(tagAt + 5, ok.find_first_of(";\r", tagAt + 5) - tagAt - 5);
    const std::string p = std::to_string(peer.Port());
    auto inDialog = [&](const std::string& method, int cseq) {
        return method + " sip:t-user@127.0.0.1:" + std::to_string(port) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
               p + ";branch=z9hG4bK-" + method + "\r\nFrom: \"Bob\" <sip:2001@127.0.0.1>;tag=far1\r\nTo: "
               "<sip:127.0.0.1>;tag=" + tag + "\r\nCall-ID: call1\r\nCSeq: " + std::to_string(cseq) + " " + method +
               "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    };
    ASSERT_TRUE(peer.SendTo(inDialog("ACK", 1), port));
    ASSERT_TRUE(peer.SendTo(inDialog("INFO", 2), port));
    std::string info;
    for (;;) {
        info = peer.Read(65536, kGuardMs);
        if (info.empty() || (info.rfind("SIP/2.0 200", 0) == 0 && info.find(" INFO\r\n") != std::string::npos))
            break;
    }
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.find("Session-Expires"), std::string::npos) << info;
    EXPECT_EQ(info.find("\r\nRequire:"), std::string::npos) << info;
}

TEST_F(IncomingInviteTest, ACancelWithoutATransactionOfItsOwnIsStillAnswered) {
    SIPCallRecorder* record = Offer(Invite());
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(record->WaitForPrefix("Setup", kGuardMs));
    // The CANCEL reaches the agent straight, as no CANCEL transaction of
    // the stack holds it.
    owner.Run([&] {
        const std::string p = std::to_string(peer.Port());
        const std::string text = "CANCEL sip:200@127.0.0.1:" + std::to_string(port) +
                                 " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + p +
                                 ";branch=z9hG4bK-1\r\nFrom: \"Bob\" <sip:2001@127.0.0.1>;tag=far1\r\n"
                                 "To: <sip:200@127.0.0.1>\r\nCall-ID: call1\r\nCSeq: 1 CANCEL\r\n"
                                 "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        SIPMessage* cancel = SIPMessage::Parse(SIPData(text.c_str()), SIPData("127.0.0.1"), SIPData(p.c_str()), SIP_UDP);
        ASSERT_NE(cancel, nullptr);
        cancel->fromNetwork = true;
        SIPProxyServer* agent = listener.Call(0)->dialog->proxyServer;
        ASSERT_EQ(agent->GetCancelST(), nullptr);
        agent->ReceiveRequest(cancel);
    });
    std::vector<std::string> answers;
    while (answers.size() < 2) {
        const std::string text = peer.Read(65536, kGuardMs);
        ASSERT_FALSE(text.empty()) << testing::PrintToString(answers);
        if (text.rfind("SIP/2.0 100", 0) != 0)
            answers.push_back(text.substr(0, text.find("\r\n")) + " / " + HeaderValue(text, "CSeq"));
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"SIP/2.0 200 OK / 1 CANCEL",
                                                 "SIP/2.0 487 Request Terminated / 1 INVITE"}));
    ASSERT_TRUE(record->WaitFor("Release 1011", kGuardMs));
}

// A phone of our registrar with a password, registered from 127.0.0.3,
// calls from 127.0.0.4: its answer to our challenge counts for five
// minutes; later the nonce is stale and a fresh challenge follows, whose
// answer is taken.
class StaleChallengeTest : public IncomingInviteTest {
protected:
    void SetUp() override {
        OSClockSeam::Freeze();
        IncomingInviteTest::SetUp();
        owner.Run([&] {
            stack->registrationPolicy = [](Registration* r) {
                if (r->hasAlias)
                    return 200;
                if (r->text1 != "alice")
                    return 9;
                const std::string password = "s3cret";
                r->privateRef.assign(password.begin(), password.end());
                r->privateRef.push_back(0);
                r->privateRefLength = static_cast<int>(password.size());
                return 11;
            };
        });
    }
    void TearDown() override {
        IncomingInviteTest::TearDown();
        OSClockSeam::Reset();
    }
    // The digest answer to the challenge in text for method to uri.
    static std::string Answer(const std::string& text, const char* header, SIPMessageHeader kind,
                              const char* method, const std::string& uri) {
        SIPDigest d;
        EXPECT_TRUE(d.TakeChallengeValue(SIPData(HeaderValue(text, header).c_str()), kind));
        return "Digest " + d.Answer(SIPData(method), SIPData(uri.c_str()), SIPData("alice"), SIPData("s3cret"),
                                    nullptr, nullptr)
                               .str();
    }
    // The ACK of a refused INVITE (its branch, our tag).
    std::string AckOf(const std::string& invite, const std::string& answer) {
        const std::string to = HeaderValue(answer, "To");
        std::string ack = invite.substr(0, invite.find("\r\nTo: ") + 2) + "To: " + to + "\r\n";
        const size_t callId = invite.find("Call-ID: ");
        ack += invite.substr(callId, invite.find("\r\nCSeq: ", callId) - callId) + "\r\nCSeq: 1 ACK\r\n" +
               "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        return "ACK" + ack.substr(ack.find(' '));
    }
};

TEST_F(StaleChallengeTest, AStaleAnswerToTheChallengeGetsAFreshOne) {
    Stranger phone("127.0.0.3");
    const std::string p = std::to_string(phone.Port());
    const std::string registrar = "sip:127.0.0.1:" + std::to_string(port);
    auto registering = [&](int cseq, const std::string& authorization) {
        return "REGISTER " + registrar + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.3:" + p + ";branch=z9hG4bK-r" +
               std::to_string(cseq) + "\r\nFrom: <sip:alice@127.0.0.3>;tag=r1\r\nTo: <sip:alice@127.0.0.3>\r\n"
               "Call-ID: reg1\r\nCSeq: " + std::to_string(cseq) + " REGISTER\r\nContact: <sip:alice@127.0.0.3:" + p +
               ">\r\nExpires: 600\r\n" + authorization + "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    };
    ASSERT_TRUE(phone.SendTo(registering(1, ""), port));
    const std::string challenge = phone.FinalText(kGuardMs);
    ASSERT_EQ(challenge.substr(0, challenge.find("\r\n")), "SIP/2.0 401 Unauthorized");
    ASSERT_TRUE(phone.SendTo(
        registering(2, "Authorization: " + Answer(challenge, "WWW-Authenticate", HDR_Authorization, "REGISTER", registrar) +
                           "\r\n"),
        port));
    ASSERT_EQ(phone.FinalAnswer(kGuardMs), "SIP/2.0 200 OK");

    Stranger elsewhere("127.0.0.4");
    Invite invite;
    invite.requestUser = "alice";
    invite.from = "<sip:alice@127.0.0.3>";
    invite.to = "<sip:alice@127.0.0.1>";
    invite.sdp = kAudioOffer;
    const std::string uri = "sip:alice@127.0.0.1:" + std::to_string(port);
    auto call = [&](const std::string& authorization) {
        Invite answered = invite;
        answered.extra = authorization.empty() ? "" : "Proxy-Authorization: " + authorization + "\r\n";
        const std::string text = Text(answered, "127.0.0.4", elsewhere.Port());
        EXPECT_TRUE(elsewhere.SendTo(text, port));
        const std::string answer = elsewhere.FinalText(kGuardMs);
        if (answer.rfind("SIP/2.0 407", 0) == 0)
            EXPECT_TRUE(elsewhere.SendTo(AckOf(text, answer), port));
        return answer;
    };
    const std::string first = call("");
    ASSERT_EQ(first.substr(0, first.find("\r\n")), "SIP/2.0 407 Proxy Authentication Required");
    OSClockSeam::Advance(5 * 60 * 1000 + 1);
    const std::string stale =
        call(Answer(first, "Proxy-Authenticate", HDR_Proxy_Authorization, "INVITE", uri));
    ASSERT_EQ(stale.substr(0, stale.find("\r\n")), "SIP/2.0 407 Proxy Authentication Required");
    EXPECT_NE(HeaderValue(stale, "Proxy-Authenticate").find("stale=true"), std::string::npos) << stale;
    EXPECT_EQ(listener.calls.load(), 0);
    // The fresh challenge's answer is taken.
    Invite answered = invite;
    answered.extra =
        "Proxy-Authorization: " + Answer(stale, "Proxy-Authenticate", HDR_Proxy_Authorization, "INVITE", uri) + "\r\n";
    ASSERT_TRUE(elsewhere.SendTo(Text(answered, "127.0.0.4", elsewhere.Port()), port));
    EXPECT_TRUE(WaitFor([&] { return listener.calls.load() == 1; }, kGuardMs));
}

}  // namespace
