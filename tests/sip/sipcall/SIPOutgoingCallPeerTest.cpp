// An outgoing SIP call against SIPp, which no one here wrote, playing the
// PBX on 127.0.0.2: one scenario per way a call can go (ringing and an
// answer with SDP, busy, unknown number, cancelled while ringing, redirected,
// challenged, out of service, answered without SDP). The call runs under the
// phone registration, as the call record places it, and a recording client
// stands in for the record; the table holds what the record hears, and
// SIPp's own exit status says that what we sent matched its scenario (for
// the challenge, that its verifyauth accepted our digest).

#include "h323/H323Init.h"
#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPProxyServer.h"
#include "sip/siptransaction/SIPTransaction.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/sip/sipcall/SIPCallRecorder.h"
#include "tests/support/SIPpProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kGuardMs = 60000;

// The headers of a response to the request SIPp received last.
std::string Answer(const std::string& status, const std::string& extra = "", const std::string& body = "") {
    std::string text = "      SIP/2.0 " + status +
                       "\n      [last_Via:]\n      [last_From:]\n      [last_To:];tag=[pid]pbx[call_number]\n"
                       "      [last_Call-ID:]\n      [last_CSeq:]\n" +
                       (extra.find("Contact:") == std::string::npos
                            ? std::string("      Contact: <sip:pbx@[local_ip]:[local_port]>\n")
                            : std::string()) +
                       extra;
    if (body.empty())
        return "  <send>\n    <![CDATA[\n" + text + "      Content-Length: 0\n\n    ]]>\n  </send>\n";
    return "  <send>\n    <![CDATA[\n" + text + "      Content-Type: application/sdp\n      Content-Length: [len]\n\n" +
           body + "    ]]>\n  </send>\n";
}

const char kAnswerSDP[] =
    "      v=0\n      o=pbx 1 1 IN IP4 127.0.0.2\n      s=-\n      c=IN IP4 127.0.0.2\n      t=0 0\n"
    "      m=audio 16000 RTP/AVP 8 101\n      a=rtpmap:8 PCMA/8000\n      a=rtpmap:101 telephone-event/8000\n";

// An answer that adds video, and one that adds V.150.1 modem relay.
const std::string kVideoAnswerSDP = std::string(kAnswerSDP) +
                                    "      m=video 16002 RTP/AVP 34 96\n      a=rtpmap:34 H263/90000\n"
                                    "      a=fmtp:34 QCIF=2\n      a=rtpmap:96 H264/90000\n";
const char kModemRelayAnswerSDP[] =
    "      v=0\n      o=pbx 1 1 IN IP4 127.0.0.2\n      s=-\n      c=IN IP4 127.0.0.2\n      t=0 0\n"
    "      m=audio 16000 RTP/AVP 8 101 104\n      a=rtpmap:8 PCMA/8000\n      a=rtpmap:101 telephone-event/8000\n"
    "      a=fmtp:101 0-15\n      a=rtpmap:104 v150fw/8000\n      m=audio 61000 udpsprt 106\n"
    "      a=sprtmap:106 v150mr/8000\n"
    "      a=fmtp:106 mr=1;mg=0;CDSCselect=1;mrmods=1-4,10-12;jmdelay=no;versn=1.1\n";

std::string Recv(const std::string& what, const std::string& more = "") {
    return "  <recv " + what + more + "/>\n";
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Scenario(const std::string& steps) {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"pbx\">\n" + steps + "</scenario>\n";
}

// The far end's BYE answered.
const std::string kByeAnswered = Recv("request=\"BYE\"") + Answer("200 OK");

struct Case {
    const char* name;
    std::string steps;  // SIPp's side
    // What the record hears; the test releases the call once it has heard
    // releaseAfter (empty: it never releases).
    std::vector<std::string> events;
    std::string releaseAfter;
    // Released in the same turn as the set-up, before any answer can come.
    bool releaseAtOnce = false;
    // Further digits dialled once the record has heard this.
    std::string digitsAfter = "";
    std::string digits = "";
};

// The top Via and the CSeq of the INVITE SIPp receives, kept for a late
// answer to it.
std::string KeepFirstInvite() {
    return "  <recv request=\"INVITE\">\n    <action>\n"
           "      <ereg regexp=\"^ *(.*)$\" search_in=\"hdr\" header=\"Via:\" check_it=\"true\" "
           "assign_to=\"v0,firstVia\"/>\n"
           "      <ereg regexp=\"^ *([0-9]+)\" search_in=\"hdr\" header=\"CSeq:\" check_it=\"true\" "
           "assign_to=\"c0,firstCSeq\"/>\n"
           "    </action>\n  </recv>\n  <Reference variables=\"v0,c0\"/>\n";
}

// A response to the INVITE while SIPp's last message was our CANCEL, which
// repeats the INVITE's Via, From, To and Call-ID.
std::string InviteAnswer(const std::string& status, const std::string& body = "") {
    std::string text = "      SIP/2.0 " + status +
                       "\n      [last_Via:]\n      [last_From:]\n      [last_To:];tag=[pid]pbx[call_number]\n"
                       "      [last_Call-ID:]\n      CSeq: [last_cseq_number] INVITE\n"
                       "      Contact: <sip:pbx@[local_ip]:[local_port]>\n";
    if (body.empty())
        return "  <send>\n    <![CDATA[\n" + text + "      Content-Length: 0\n\n    ]]>\n  </send>\n";
    return "  <send>\n    <![CDATA[\n" + text + "      Content-Type: application/sdp\n      Content-Length: [len]\n\n" +
           body + "    ]]>\n  </send>\n";
}

// The BYE checked by verifyauth: answered 200 when its credentials are
// right for the BYE itself (method and Request-URI), else 500, which the
// record hears as a release 1009.
std::string VerifiedBye() {
    return "  <recv request=\"BYE\">\n    <action>\n"
           "      <verifyauth assign_to=\"byeGood\" username=\"alice\" password=\"s3cret\"/>\n"
           "    </action>\n  </recv>\n  <nop test=\"byeGood\" next=\"byeGood\"/>\n" +
           Answer("500 Wrong Digest") + "  <nop next=\"byeEnd\"/>\n  <label id=\"byeGood\"/>\n" + Answer("200 OK") +
           "  <label id=\"byeEnd\"/>\n";
}

std::vector<Case> Cases() {
    const std::string invite = Recv("request=\"INVITE\"");
    const std::string ack = Recv("request=\"ACK\"");
    return {
        {"RingingEarlyMediaAndAnswer",
         invite + Answer("100 Trying") + Answer("180 Ringing") + Answer("183 Session Progress", "", kAnswerSDP) +
             Answer("200 OK", "", kAnswerSDP) + ack + kByeAnswered,
         {"SetupAck", "Proceeding", "Alerting", "Proceeding", "Progress media", "Connect 127.0.0.2:16000", "Caps",
          "MSD", "Deleted"},
         "MSD"},
        // The far end's video and modem relay reach the record with the
        // answer and in the capability exchange (audio, video; audio,
        // modem relay, v150fw, telephone events).
        {"AnsweredWithVideo", invite + Answer("200 OK", "", kVideoAnswerSDP) + ack + kByeAnswered,
         {"SetupAck", "Connect 127.0.0.2:16000 video 127.0.0.2:16002", "Caps 2", "MSD", "Deleted"},
         "MSD"},
        {"AnsweredWithModemRelay", invite + Answer("200 OK", "", kModemRelayAnswerSDP) + ack + kByeAnswered,
         {"SetupAck", "Connect 127.0.0.2:16000 modem 127.0.0.2:61000", "Caps 4", "MSD", "Deleted"},
         "MSD"},
        {"Busy", invite + Answer("486 Busy Here") + ack, {"SetupAck", "Release 1010", "Deleted"}, ""},
        {"Declined", invite + Answer("603 Decline") + ack, {"SetupAck", "Release 1010", "Deleted"}, ""},
        {"UnknownNumber", invite + Answer("404 Not Found") + ack, {"SetupAck", "Release 1002", "Deleted"}, ""},
        {"CancelledWhileRinging",
         invite + Answer("180 Ringing") + Recv("request=\"CANCEL\"") + Answer("200 OK") +
             "  <send>\n    <![CDATA[\n      SIP/2.0 487 Request Terminated\n      [last_Via:]\n      [last_From:]\n"
             "      [last_To:];tag=[pid]pbx[call_number]\n      [last_Call-ID:]\n"
             "      CSeq: [last_cseq_number] INVITE\n      Content-Length: 0\n\n    ]]>\n  </send>\n" +
             ack,
         {"SetupAck", "Alerting", "Release 16", "Deleted"},
         "Alerting"},
        // Released before any answer: the CANCEL waits for the first
        // provisional one (the test checks that none is out before it).
        {"CancelWaitsForTheFirstAnswer",
         invite + Answer("100 Trying") + Recv("request=\"CANCEL\"") + Answer("200 OK") +
             InviteAnswer("487 Request Terminated") + ack,
         {"SetupAck", "Release 16", "Deleted"},
         "",
         true},
        // The far end answers while our CANCEL is on its way: its 200 OK is
        // acknowledged and the dialog ended with BYE; the record, which
        // released the call, hears no connect.
        {"AnswerCrossesTheCancel",
         invite + Answer("180 Ringing") + Recv("request=\"CANCEL\"") + Answer("200 OK") +
             InviteAnswer("200 OK", kAnswerSDP) + ack + kByeAnswered,
         {"SetupAck", "Alerting", "Release 16", "Deleted"},
         "Alerting"},
        // The BYE answers its own challenge with credentials for itself.
        {"ByeChallengeAnswered",
         invite + Answer("200 OK", "", kAnswerSDP) + ack + Recv("request=\"BYE\"") +
             Answer("401 Unauthorized",
                    "      WWW-Authenticate: Digest realm=\"pbx\", nonce=\"n0nce-b\", algorithm=MD5\n") +
             VerifiedBye(),
         {"SetupAck", "Connect 127.0.0.2:16000", "Caps", "MSD", "Deleted"},
         "MSD"},
        // After a challenged INVITE the BYE carries credentials computed
        // for the BYE from that challenge.
        {"ByeCarriesCredentialsOfTheCall",
         invite +
             Answer("401 Unauthorized",
                    "      WWW-Authenticate: Digest realm=\"pbx\", nonce=\"n0nce-1\", algorithm=MD5\n") +
             ack + invite + Answer("200 OK", "", kAnswerSDP) + ack + VerifiedBye(),
         {"SetupAck", "Connect 127.0.0.2:16000", "Caps", "MSD", "Deleted"},
         "MSD"},
        // Overlap dialling: the INVITE to 123 is cancelled for the INVITE
        // to 1234, which is answered; the cancelled one's 487 comes late,
        // after the answer, and ends nothing.
        {"OverlapDigitsAndALate487",
         KeepFirstInvite() + Answer("100 Trying") + Recv("request=\"CANCEL\"") + Answer("200 OK") +
             "  <recv request=\"INVITE\">\n    <action>\n"
             "      <ereg regexp=\"^INVITE sip:1234@\" search_in=\"msg\" check_it=\"true\" assign_to=\"longer\"/>\n"
             "    </action>\n  </recv>\n  <Reference variables=\"longer\"/>\n" +
             Answer("180 Ringing") + Answer("200 OK", "", kAnswerSDP) + ack +
             "  <send>\n    <![CDATA[\n      SIP/2.0 487 Request Terminated\n      Via: [$firstVia]\n"
             "      [last_From:]\n      [last_To:];tag=[pid]pbx[call_number]-old\n      [last_Call-ID:]\n"
             "      CSeq: [$firstCSeq] INVITE\n      Content-Length: 0\n\n    ]]>\n  </send>\n" +
             Recv("request=\"ACK\"", " optional=\"true\"") + kByeAnswered,
         {"SetupAck", "Proceeding", "Alerting", "Connect 127.0.0.2:16000", "Caps", "MSD", "Deleted"},
         "MSD", false, "Proceeding", "4"},
        {"RedirectedToDigits", invite + Answer("302 Moved Temporarily", "      Contact: <sip:2001@127.0.0.2>\n") + ack,
         {"SetupAck", "Reroute digits 2001"}, ""},
        {"RedirectedToName", invite + Answer("302 Moved Temporarily", "      Contact: <sip:alice@127.0.0.2>\n") + ack,
         {"SetupAck", "Reroute id alice"}, ""},
        // One answer to the challenge, which verifyauth must accept; the
        // second challenge releases the call. Were our digest wrong, SIPp
        // would send 500 instead, and the call would end with 1009.
        // (verifyauth reads Authorization: the challenge is a 401.)
        {"UnauthorizedTwice",
         invite +
             Answer("401 Unauthorized",
                    "      WWW-Authenticate: Digest realm=\"pbx\", nonce=\"n0nce-1\", algorithm=MD5\n") +
             ack +
             "  <recv request=\"INVITE\">\n    <action>\n"
             "      <verifyauth assign_to=\"good\" username=\"alice\" password=\"s3cret\"/>\n"
             "    </action>\n  </recv>\n  <nop test=\"good\" next=\"good\"/>\n" +
             Answer("500 Wrong Digest") + ack + "  <nop next=\"end\"/>\n  <label id=\"good\"/>\n" +
             Answer("401 Unauthorized",
                    "      WWW-Authenticate: Digest realm=\"pbx\", nonce=\"n0nce-2\", algorithm=MD5\n") +
             ack + "  <label id=\"end\"/>\n",
         {"SetupAck", "Release 1002", "Deleted"},
         ""},
        // A proxy's challenge is answered in Proxy-Authorization, for the
        // INVITE's own Request-URI; SIPp fails the scenario when the header
        // does not read so. A second challenge that is not stale releases.
        {"ProxyChallengedTwice",
         invite +
             Answer("407 Proxy Authentication Required",
                    "      Proxy-Authenticate: Digest realm=\"pbx\", nonce=\"n0nce-1\", algorithm=MD5\n") +
             ack +
             "  <recv request=\"INVITE\">\n    <action>\n"
             "      <ereg regexp=\"^ *Digest username=&quot;alice&quot;,realm=&quot;pbx&quot;,"
             "nonce=&quot;n0nce-1&quot;,uri=&quot;sip:123@127[.]0[.]0[.]2:[0-9]+&quot;,"
             "response=&quot;[0-9a-f]{32}&quot;\" search_in=\"hdr\" header=\"Proxy-Authorization:\" "
             "check_it=\"true\" assign_to=\"credentials\"/>\n"
             "    </action>\n  </recv>\n  <Reference variables=\"credentials\"/>\n" +
             Answer("407 Proxy Authentication Required",
                    "      Proxy-Authenticate: Digest realm=\"pbx\", nonce=\"n0nce-2\", algorithm=MD5\n") +
             ack,
         {"SetupAck", "Release 1002", "Deleted"},
         ""},
        // The INVITE that answers a challenge is a new request: the To tag
        // of the ringing that came before names no dialog of it.
        {"ChallengedAfterRinging",
         invite + Answer("180 Ringing") +
             Answer("407 Proxy Authentication Required",
                    "      Proxy-Authenticate: Digest realm=\"pbx\", nonce=\"n0nce-1\", algorithm=MD5\n") +
             ack +
             "  <recv request=\"INVITE\">\n    <action>\n"
             "      <ereg regexp=\"^[^;]*$\" search_in=\"hdr\" header=\"To:\" check_it=\"true\" "
             "assign_to=\"untagged\"/>\n    </action>\n  </recv>\n  <Reference variables=\"untagged\"/>\n" +
             Answer("486 Busy Here") + ack,
         {"SetupAck", "Alerting", "Release 1010", "Deleted"},
         ""},
        {"OutOfOrder",
         invite + Answer("503 Service Unavailable", "      Reason: Q.850;cause=38;text=\"Network out of order\"\n") +
             ack,
         {"SetupAck", "Release 1009", "Deleted"},
         ""},
        {"AnsweredWithoutSDP", invite + Answer("200 OK") + ack + kByeAnswered,
         {"SetupAck", "Release 1003", "Deleted"},
         ""},
    };
}

class OutgoingCallPeerTest : public testing::TestWithParam<Case> {
protected:
    // The call-control thread starts the H.323 stack before SIP: its lock
    // guards the invoke identifiers that SIP calls share.
    static void SetUpTestSuite() { H323Init("Zentravox Tyxora", "2.1", 0); }
    static void TearDownTestSuite() { H323Cleanup(); }
    void TearDown() override {
        owner.Run([&] {
            stack.reset();
            client.reset();
        });
    }

    TriggerThread owner;
    std::unique_ptr<SIP> stack;
    std::unique_ptr<SIPCallRecorder> client;
    TempDir dir;
};

TEST_P(OutgoingCallPeerTest, TheRecordHearsWhatTheTableSays) {
    const Case& c = GetParam();
    const std::string scenario = dir.File("pbx.xml");
    std::ofstream(scenario) << Scenario(c.steps);
    // Started, SIPp listens on its port.
    SIPpProcess sipp({"-sf", scenario, "-m", "1", "-t", "u1", "-nostdin", "-timeout", "60s", "-timeout_error",
                      "-trace_err", "-error_file", dir.File("errors.log"), "-trace_msg", "-message_file",
                      dir.File("messages.log")},
                     "127.0.0.2");
    ASSERT_TRUE(sipp.Started()) << sipp.Output();
    const unsigned short pbxPort = sipp.Port();

    SIPCall* call = nullptr;
    std::vector<std::string> methodsOut;  // the client transactions after an early release
    owner.Run([&] {
        stack = std::make_unique<SIP>(nullptr, L"outgoing", 0x7F000001, 0);
        client = std::make_unique<SIPCallRecorder>();
        // The phone's registration as the login makes it, without a
        // registrar to register with: the PBX is its module address.
        SIP::AddPhone(UString("desk1"), "desk1", "alice", "127.0.0.2", "", "alice", "s3cret", pbxPort, 0, false,
                      false, false, false, "", 0, 0, nullptr);
        call = SIPCall::Alloc();
        client->Bind(call);
        unsigned char name[] = "desk1";
        call->SetTrunkGUID(name);
        call->StartSession(SockAddr(0x7F000002, pbxPort));
        // The record's offer: A-law, received at 127.0.0.1:7000.
        MSCaps offer;
        MSCapsGroup* audio = offer.AddGroup();
        offer.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 20), audio);
        audio->reverse = new MSA();
        audio->reverse->rtp.Set(0x7F000001, 7000);
        call->Setup(L"Ann", "200", 0, L"Bob", "123", &offer, nullptr);
        if (c.releaseAtOnce) {
            call->Disconnect(H323Reason(static_cast<H323Reason::ReleaseReason>(16)));
            OSIndirectList open(0);
            call->dialog->proxyServer->GetCTS(&open);
            OSListIterator it(&open);
            for (OSListObj* o; (o = it.Next()) != nullptr;)
                methodsOut.push_back(static_cast<SIPTransaction*>(o)->methodText.c_str());
            open.Flush();
        }
    });
    if (c.releaseAtOnce)
        EXPECT_EQ(methodsOut, std::vector<std::string>{"INVITE"});

    if (!c.digitsAfter.empty()) {
        ASSERT_TRUE(client->WaitFor(c.digitsAfter, kGuardMs)) << sipp.Output();
        owner.Run([&] { call->Signal(c.digits.c_str(), 0); });
    }
    if (!c.releaseAfter.empty()) {
        ASSERT_TRUE(client->WaitFor(c.releaseAfter, kGuardMs))
            << testing::PrintToString(client->Events()) << sipp.Output() << ReadAll(dir.File("errors.log"))
            << ReadAll(dir.File("messages.log"));
        owner.Run([&] { call->Disconnect(H323Reason(static_cast<H323Reason::ReleaseReason>(16))); });
    }
    const std::string last = c.events.back();
    ASSERT_TRUE(client->WaitFor(last, kGuardMs)) << testing::PrintToString(client->Events());
    EXPECT_EQ(sipp.Wait(kGuardMs), 0) << sipp.Output();
    owner.Run([] {});
    EXPECT_EQ(client->Events(), c.events);
}

INSTANTIATE_TEST_SUITE_P(Table, OutgoingCallPeerTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
