// The far end's REFER carried out, against SIPp, which no one here wrote,
// playing the PBX on 127.0.0.2 that calls the phone and then asks it to
// transfer: a blind transfer makes a new call for the Refer-To number,
// holds the transferring call and reports progress in NOTIFYs (100, then
// 200 once the records have identified and carried out the transfer); an
// attended transfer, from a second SIPp, names the first call's dialog in
// Replaces and links the two calls without a new one; a transfer the call
// control refuses, one of a REFER that the setting keeps to the PBX, and
// one to a Refer-To that is no number get final answers and change nothing.
// A listener stands in for the call control with a recording client for
// each call it is offered; the test plays the records' H.450 answers.

#include "h323/APDU.h"
#include "h323/CTInitiateArg.h"
#include "h323/H323ClientListener.h"
#include "h323/H323Init.h"
#include "h323/H450Service.h"
#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/SService.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPProxyServer.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/sip/sipcall/SIPCallRecorder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kGuardMs = 30000;

const char kOfferSDP[] =
    "      v=0\n      o=pbx 1 1 IN IP4 127.0.0.2\n      s=-\n      c=IN IP4 127.0.0.2\n      t=0 0\n"
    "      m=audio 16000 RTP/AVP 8 0\n      a=rtpmap:8 PCMA/8000\n      a=rtpmap:0 PCMU/8000\n";

const std::string kTo = "<sip:alice@[remote_ip]:[remote_port]>";
const std::string kDialogTo = kTo + "[peer_tag_param]";

std::string Request(const std::string& firstLine, const std::string& cseq, const std::string& to,
                    const std::string& body = "", const std::string& extra = "") {
    std::string text = "      " + firstLine +
                       "\n      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                       "      From: \"Bob\" <sip:2001@[local_ip]:[local_port]>;tag=[pid]pbx[call_number]\n"
                       "      To: " + to + "\n      Call-ID: [call_id]\n      CSeq: " + cseq +
                       "\n      Contact: <sip:2001@[local_ip]:[local_port]>\n      Max-Forwards: 70\n" + extra;
    if (body.empty())
        return "  <send>\n    <![CDATA[\n" + text + "      Content-Length: 0\n\n    ]]>\n  </send>\n";
    return "  <send>\n    <![CDATA[\n" + text + "      Content-Type: application/sdp\n      Content-Length: [len]\n\n" +
           body + "    ]]>\n  </send>\n";
}

std::string Check(const std::string& name, const std::string& regexp, const std::string& header = "") {
    return "      <ereg regexp=\"" + regexp + "\" search_in=\"" + (header.empty() ? "body" : "hdr") + "\" " +
           (header.empty() ? "" : "header=\"" + header + "\" ") + "check_it=\"true\" assign_to=\"" + name + "\"/>\n";
}

// Our answer to SIPp's request, our request answered 200 by SIPp.
std::string AnswerLast(const std::string& status) {
    return "  <send>\n    <![CDATA[\n      SIP/2.0 " + status +
           "\n      [last_Via:]\n      [last_From:]\n      [last_To:]\n      [last_Call-ID:]\n      [last_CSeq:]\n"
           "      Contact: <sip:2001@[local_ip]:[local_port]>\n      Content-Length: 0\n\n    ]]>\n  </send>\n";
}

// The refer NOTIFY we send: its Event, Subscription-State and sipfrag
// status line checked; answered 200.
std::string ReferNotify(const std::string& id, const std::string& state, const std::string& status) {
    return "  <recv request=\"NOTIFY\">\n    <action>\n" + Check(id + "event", "^ *refer$", "Event:") +
           Check(id + "state", "^ *" + state, "Subscription-State:") + Check(id + "frag", "^SIP/2[.]0 " + status) +
           "    </action>\n  </recv>\n  <Reference variables=\"" + id + "event," + id + "state," + id + "frag\"/>\n" +
           AnswerLast("200 OK");
}

std::string Scenario(const std::string& steps) {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"pbx\">\n" + steps + "</scenario>\n";
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kRinging = "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"180\"/>\n";
std::string Call() {
    return Request("INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0", "1 INVITE", kTo, kOfferSDP) + kRinging +
           "  <recv response=\"200\" rrs=\"true\"/>\n" + Request("ACK [next_url] SIP/2.0", "1 ACK", kDialogTo);
}
std::string Refer(const std::string& referTo) {
    return Request("REFER [next_url] SIP/2.0", "2 REFER", kDialogTo, "",
                   "      Refer-To: " + referTo + "\n      Referred-By: <sip:2001@127.0.0.2>\n");
}
const std::string kBye = Request("BYE [next_url] SIP/2.0", "3 BYE", kDialogTo) + "  <recv response=\"200\"/>\n";
// The station ends the call.
const std::string kOurBye = "  <recv request=\"BYE\"/>\n" + AnswerLast("200 OK");
// A digit after the answers SIPp waited for: the record hears it when they
// are done.
const std::string kDigit =
    "  <send>\n    <![CDATA[\n      INFO [next_url] SIP/2.0\n"
    "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "      From: \"Bob\" <sip:2001@[local_ip]:[local_port]>;tag=[pid]pbx[call_number]\n"
    "      To: " + kDialogTo + "\n      Call-ID: [call_id]\n      CSeq: 8 INFO\n"
    "      Max-Forwards: 70\n      Content-Type: application/dtmf-relay\n      Content-Length: [len]\n\n"
    "Signal=5\n    ]]>\n  </send>\n  <recv response=\"200\"/>\n";

struct Case {
    const char* name;
    std::string steps;   // the caller's SIPp
    std::string second;  // a second caller's, after the first call is up (empty: none)
    // Blind: the record of the call made for the REFER alerts, is
    // identified, and the transferring call's record carries the transfer
    // out. Attended: the named call is identified, the same follows.
    // Refused: the call control refuses the call made for the REFER.
    // Nothing: the REFER makes no call (from outside the PBX under the
    // setting, or to no number); the station ends the call afterwards.
    // BlindFails: as Blind, but the transferring call's record fails the
    // transfer.
    // ReleasedDuring: the transferring call's record releases its call
    // while the call made for the REFER is still being set up.
    enum Drive { Blind, BlindFails, ReleasedDuring, Attended, Refused, Nothing } drive;
    bool pbxOnly = false;
    std::vector<std::vector<std::string>> events;  // of each call offered
};

std::vector<Case> Cases() {
    const std::string up = Call();
    return {
        {"BlindTransferNotifies100Then200",
         up + Refer("<sip:3001@127.0.0.2>") + "  <recv response=\"202\"/>\n" +
             ReferNotify("a", "active", "100 Trying") + ReferNotify("b", "terminated", "200 OK") + kBye,
         "", Case::Blind, false,
         {{"Setup 127.0.0.2:16000", "Caps", "MSD", "Caps", "Invoke 9", "Release 1011", "Deleted"},
          {"Setup 127.0.0.2:16000", "Invoke 7", "Deleted"}}},
        // A second REFER while the first runs is answered 491; the record
        // fails the transfer: NOTIFY 486, and the call goes on until the
        // far end's BYE.
        {"FailedTransferNotifies486",
         up + Refer("<sip:3001@127.0.0.2>") + "  <recv response=\"202\"/>\n" +
             ReferNotify("a", "active", "100 Trying") +
             Request("REFER [next_url] SIP/2.0", "3 REFER", kDialogTo, "", "      Refer-To: <sip:3002@127.0.0.2>\n") +
             "  <recv response=\"491\"/>\n" + kDigit + ReferNotify("b", "terminated", "486 Busy Here") + kBye,
         "", Case::BlindFails, false,
         {{"Setup 127.0.0.2:16000", "Caps", "MSD", "Caps", "Signal 5 100", "Invoke 9", "Release 1011", "Deleted"},
          {"Setup 127.0.0.2:16000", "Invoke 7", "Deleted"}}},
        // Released while the transfer runs: no BYE, but NOTIFY 486; the call
        // made for the REFER goes, and the far end's BYE ends the call.
        {"ReleaseDuringTheTransferNotifies486",
         up + Refer("<sip:3001@127.0.0.2>") + "  <recv response=\"202\"/>\n" +
             ReferNotify("a", "active", "100 Trying") + ReferNotify("b", "terminated", "486 Busy Here") + kBye,
         "", Case::ReleasedDuring, false,
         {{"Setup 127.0.0.2:16000", "Caps", "MSD", "Caps", "Release 1011", "Deleted"},
          {"Setup 127.0.0.2:16000", "Deleted"}}},
        // The call control refuses the transfer's call: 603, and the call
        // goes on.
        {"RefusedTransferDeclined", up + Refer("<sip:3001@127.0.0.2>") + "  <recv response=\"603\"/>\n" + kBye, "",
         Case::Refused, false, {{"Setup 127.0.0.2:16000", "Caps", "MSD", "Release 1011", "Deleted"}}},
        // A REFER from a sender outside the PBX's subnet, while the setting
        // keeps REFER to the PBX; then one to a Refer-To whose user is no
        // number and one for another method.
        {"ReferFromOutsideThePBXDeclined", up + Refer("<sip:3001@127.0.0.2>") + "  <recv response=\"603\"/>\n" + kDigit + kOurBye,
         "", Case::Nothing, true, {{"Setup 127.0.0.2:16000", "Caps", "MSD", "Signal 5 100", "Deleted"}}},
        {"ReferToNoNumberDeclined",
         up + Refer("<sip:3001%3Bx@127.0.0.2>") + "  <recv response=\"603\"/>\n" +
             Request("REFER [next_url] SIP/2.0", "3 REFER", kDialogTo, "",
                     "      Refer-To: <sip:3001@127.0.0.2;method=BYE>\n") +
             "  <recv response=\"603\"/>\n" + kDigit + kOurBye,
         "", Case::Nothing, false, {{"Setup 127.0.0.2:16000", "Caps", "MSD", "Signal 5 100", "Deleted"}}},
        // The second caller's REFER replaces the first call's dialog: the
        // two calls are linked, no new call is made.
        {"AttendedTransferLinksTheCalls", up + kOurBye,
         up + Refer("<sip:2001@127.0.0.2?Replaces=[callid]%3Bto-tag%3D[totag]%3Bfrom-tag%3D[fromtag]>") +
             "  <recv response=\"202\"/>\n" + ReferNotify("a", "active", "100 Trying") +
             ReferNotify("b", "terminated", "200 OK") + kBye,
         Case::Attended, false,
         {{"Setup 127.0.0.2:16000", "Caps", "MSD", "Invoke 7", "Deleted"},
          {"Setup 127.0.0.2:16000", "Caps", "MSD", "Invoke 9", "Release 1011", "Deleted"}}},
    };
}

// The call control: each offered call gets a recording client, up to
// accept calls; further ones are refused.
class Listener : public H323ClientListener {
public:
    int IncomingCall(H323CallInterface* call, H323Message&) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (static_cast<int>(calls.size()) >= accept)
            return 0;
        auto client = std::make_unique<SIPCallRecorder>();
        client->Bind(call);
        clients.push_back(std::move(client));
        calls.push_back(static_cast<SIPCall*>(call));
        offered = static_cast<int>(calls.size());
        return 1;
    }
    SIPCallRecorder* Client(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return i < clients.size() ? clients[i].get() : nullptr;
    }
    // The stack's thread adds calls while the test reads them.
    SIPCall* Call(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return i < calls.size() ? calls[i] : nullptr;
    }
    std::mutex mutex;
    int accept = 2;
    std::vector<std::unique_ptr<SIPCallRecorder>> clients;
    std::vector<SIPCall*> calls;
    std::atomic<int> offered{0};
};

class ReferPeerTest : public testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { H323Init("Zentravox Tyxora", "2.1", 0); }
    static void TearDownTestSuite() { H323Cleanup(); }
    void TearDown() override {
        owner.Run([&] {
            SIPProxyServer::referOnlyFromPBX = false;
            stack.reset();
            listener.clients.clear();
        });
    }

    // The record answers the invoke its call raised last with result.
    static void AnswerInvoke(SIPCall* call, OSBuf* result) {
        auto* entry = static_cast<SService*>(call->services.FirstObject());
        ASSERT_NE(entry, nullptr);
        H450Service* pdu = H450Service::Alloc(H450Service::InterpretationApdu(0));
        pdu->Add(result != nullptr ? APDU::ReturnResult(entry->invokeId, entry->code, result)
                                   : APDU::ReturnResult(entry->invokeId));
        call->SendService(*pdu, false);
    }

    // The record answers the invoke its call raised last with an error.
    static void FailInvoke(SIPCall* call) {
        auto* entry = static_cast<SService*>(call->services.FirstObject());
        ASSERT_NE(entry, nullptr);
        H450Service* pdu = H450Service::Alloc(H450Service::InterpretationApdu(0));
        pdu->Add(APDU::ReturnError(entry->invokeId, 1, nullptr));
        call->SendService(*pdu, false);
    }

    // A SIPp caller from 127.0.0.2; keys: -key pairs for its scenario.
    std::unique_ptr<ChildProcess> Caller(const std::string& name, const std::string& steps, unsigned short ourPort,
                                         const std::vector<std::string>& keys = {}) {
        const std::string scenario = dir.File(name + ".xml");
        std::ofstream(scenario) << Scenario(steps);
        std::vector<std::string> args = {"sipp", "127.0.0.1:" + std::to_string(ourPort), "-sf", scenario, "-i",
                                         "127.0.0.2", "-p", std::to_string(UnusedPort()), "-m", "1", "-t", "u1",
                                         "-nostdin", "-timeout", "60s", "-timeout_error", "-trace_err",
                                         "-error_file", dir.File(name + "-errors.log"), "-trace_msg",
                                         "-message_file", dir.File(name + "-messages.log")};
        args.insert(args.end(), keys.begin(), keys.end());
        auto sipp = std::make_unique<ChildProcess>(args);
        return sipp;
    }

    std::string Diagnosis(ChildProcess& sipp, const std::string& name) {
        std::string text = sipp.Output() + ReadAll(dir.File(name + "-errors.log")) +
                           ReadAll(dir.File(name + "-messages.log"));
        for (size_t i = 0; listener.Client(i) != nullptr; ++i)
            text += testing::PrintToString(listener.Client(i)->Events());
        return text;
    }

    // The record answers an offered call with its media.
    void Answer(size_t i) {
        owner.Run([&] {
            SIPCall* call = listener.Call(i);
            MSCaps answer;
            MSCapsGroup* audio = answer.AddGroup();
            answer.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 20), audio);
            audio->forward = new MSA();
            audio->forward->rtp.Set(0x7F000001, 7000);
            audio->forward->cap = MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 20);
            call->Alerting(nullptr, 0, 0);
            call->Connect(nullptr, &answer, nullptr);
        });
    }

    TriggerThread owner;
    Listener listener;
    std::unique_ptr<SIP> stack;
    TempDir dir;
};

TEST_P(ReferPeerTest, TheTransferGoesAsTheTableSays) {
    const Case& c = GetParam();
    unsigned short ourPort = 0;
    listener.accept = c.drive == Case::Refused ? 1 : 2;
    owner.Run([&] {
        stack = std::make_unique<SIP>(static_cast<H323ClientListener*>(&listener), L"refer", 0x7F000001, 0);
        ourPort = stack->localPort;
        SIP::AddPhone(UString("desk1"), "desk1", "alice", "127.0.0.2", "", "alice", "s3cret", 5060, 0, false, false,
                      false, false, "", 0, 0, nullptr);
        SIPProxyServer::referOnlyFromPBX = c.pbxOnly;
    });
    std::unique_ptr<ChildProcess> first = Caller("first", c.steps, ourPort);
    ASSERT_TRUE(first->Started());
    ASSERT_TRUE(WaitFor([&] { return listener.offered.load() >= 1; }, kGuardMs)) << Diagnosis(*first, "first");
    ASSERT_TRUE(listener.Client(0)->WaitForPrefix("Setup", kGuardMs)) << Diagnosis(*first, "first");
    if (c.pbxOnly) {
        // From here on the caller lies outside the PBX's subnet.
        owner.Run([&] {
            auto* r = static_cast<SIPRemoteRegistration*>(stack->remoteRegistrations.FirstObject());
            r->moduleAddr = SIPData("127.0.0.9");
        });
    }
    Answer(0);
    ASSERT_TRUE(listener.Client(0)->WaitFor("MSD", kGuardMs)) << Diagnosis(*first, "first");

    std::unique_ptr<ChildProcess> second;
    SIPCall* transferring = listener.Call(0);
    SIPCall* referCall = nullptr;
    if (c.drive == Case::Attended) {
        // The second caller names the first call's dialog as seen from
        // its far end: our tag is its to-tag.
        std::vector<std::string> keys;
        owner.Run([&] {
            SIPDialog* d = listener.Call(0)->dialog;
            keys = {"-key", "callid", d->callId.c_str(), "-key", "totag", d->toTag.c_str(), "-key", "fromtag",
                    d->fromTag.c_str()};
        });
        second = Caller("second", c.second, ourPort, keys);
        ASSERT_TRUE(second->Started());
        ASSERT_TRUE(WaitFor([&] { return listener.offered.load() >= 2; }, kGuardMs)) << Diagnosis(*second, "second");
        ASSERT_TRUE(listener.Client(1)->WaitForPrefix("Setup", kGuardMs)) << Diagnosis(*second, "second");
        Answer(1);
        transferring = listener.Call(1);
        referCall = listener.Call(0);
        ASSERT_TRUE(listener.Client(0)->WaitFor("Invoke 7", kGuardMs)) << Diagnosis(*second, "second");
    }
    if (c.drive == Case::ReleasedDuring) {
        ASSERT_TRUE(WaitFor([&] { return listener.offered.load() >= 2; }, kGuardMs)) << Diagnosis(*first, "first");
        ASSERT_TRUE(listener.Client(1)->WaitForPrefix("Setup", kGuardMs)) << Diagnosis(*first, "first");
        owner.Run([&] { listener.Call(0)->Disconnect(H323Reason(static_cast<H323Reason::ReleaseReason>(16))); });
        ASSERT_TRUE(listener.Client(1)->WaitFor("Deleted", kGuardMs)) << Diagnosis(*first, "first");
    }
    if (c.drive == Case::Blind || c.drive == Case::BlindFails) {
        ASSERT_TRUE(WaitFor([&] { return listener.offered.load() >= 2; }, kGuardMs)) << Diagnosis(*first, "first");
        ASSERT_TRUE(listener.Client(1)->WaitForPrefix("Setup", kGuardMs)) << Diagnosis(*first, "first");
        referCall = listener.Call(1);
        std::string called;
        owner.Run([&] {
            called = referCall->calledNumberA;
            referCall->Alerting(nullptr, 0, 0);
        });
        EXPECT_EQ(called, "3001");
        ASSERT_TRUE(listener.Client(1)->WaitFor("Invoke 7", kGuardMs)) << Diagnosis(*first, "first");
    }
    if (referCall != nullptr) {
        // The records: the REFER's call identified, then the transfer
        // carried out by the transferring call's record.
        const size_t transferringIndex = c.drive == Case::Attended ? 1 : 0;
        if (c.drive == Case::BlindFails)
            ASSERT_TRUE(listener.Client(0)->WaitFor("Signal 5 100", kGuardMs)) << Diagnosis(*first, "first");
        owner.Run([&] { AnswerInvoke(referCall, CTIdentifyRes("12", nullptr, nullptr)); });
        ASSERT_TRUE(listener.Client(transferringIndex)->WaitFor("Invoke 9", kGuardMs));
        owner.Run([&] {
            if (c.drive == Case::BlindFails)
                FailInvoke(transferring);
            else
                AnswerInvoke(transferring, nullptr);
        });
        ASSERT_TRUE(listener.Client(transferringIndex)->WaitFor("Deleted", kGuardMs))
            << Diagnosis(c.drive == Case::Attended ? *second : *first, c.drive == Case::Attended ? "second" : "first");
    }
    if (c.drive == Case::Nothing || c.drive == Case::Attended) {
        // The station ends what is left once SIPp has had its answers.
        ChildProcess& last = c.drive == Case::Attended ? *second : *first;
        if (c.drive == Case::Nothing) {
            bool transferRuns = true;
            ASSERT_TRUE(listener.Client(0)->WaitFor("Signal 5 100", kGuardMs)) << Diagnosis(last, "first");
            owner.Run([&] { transferRuns = listener.Call(0)->dialog->interimRequest != nullptr; });
            EXPECT_FALSE(transferRuns);
        }
        owner.Run([&] { listener.Call(0)->Disconnect(H323Reason(static_cast<H323Reason::ReleaseReason>(16))); });
    }
    EXPECT_EQ(first->Wait(kGuardMs * 2), 0) << Diagnosis(*first, "first");
    if (second != nullptr)
        EXPECT_EQ(second->Wait(kGuardMs * 2), 0) << Diagnosis(*second, "second");
    for (size_t i = 0; i < c.events.size(); ++i) {
        ASSERT_NE(listener.Client(i), nullptr) << "call " << i;
        ASSERT_TRUE(listener.Client(i)->WaitFor("Deleted", kGuardMs)) << testing::PrintToString(listener.Client(i)->Events());
        owner.Run([] {});
        EXPECT_EQ(listener.Client(i)->Events(), c.events[i]) << "call " << i;
    }
    // No call was offered but those the table names.
    EXPECT_EQ(listener.offered.load(), static_cast<int>(c.events.size()));
}

INSTANTIATE_TEST_SUITE_P(Table, ReferPeerTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
