// Transfer, park and pickup asked for by the record, against SIPp, which no
// one here wrote, playing the PBX on 127.0.0.2 that answers the station's
// calls (one scenario instance per Call-ID). The record's transfer goes as a
// REFER on the dialog of the consultation call, naming the transferred
// party with Replaces for its dialog, and the PBX's NOTIFYs are answered,
// the final one's 200 ending that call with our BYE; a refused REFER leaves both calls up; the park REFER goes to "sip:park@"
// with ";orbit=" and replaces the parked dialog; the pickup SUBSCRIBE's
// NOTIFY has the call dial the party with Replaces; a call that carries a
// message-waiting indication is a message-summary NOTIFY. SIPp's regular
// expressions check what we send and its exit status says it matched.

#include "h323/APDU.h"
#include "h323/CTInitiateArg.h"
#include "h323/CpRequestArg.h"
#include "h323/H323Init.h"
#include "h323/H450Service.h"
#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/MWIActivateArg.h"
#include "h323/PickrequArg.h"
#include "kernel/OSBuf.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"
#include "tests/sip/sipcall/SIPCallRecorder.h"
#include "tests/support/SIPpProcess.h"
#include "tests/support/SeamClock.h"
#include "tests/support/TempDir.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kGuardMs = 60000;

std::string Answer(const std::string& status, const std::string& body = "") {
    std::string text = "      SIP/2.0 " + status +
                       "\n      [last_Via:]\n      [last_From:]\n      [last_To:];tag=[pid]pbx[call_number]\n"
                       "      [last_Call-ID:]\n      [last_CSeq:]\n      Contact: <sip:pbx@[local_ip]:[local_port]>\n";
    if (body.empty())
        return "  <send>\n    <![CDATA[\n" + text + "      Content-Length: 0\n\n    ]]>\n  </send>\n";
    return "  <send>\n    <![CDATA[\n" + text + "      Content-Type: application/sdp\n      Content-Length: [len]\n\n" +
           body + "    ]]>\n  </send>\n";
}

const char kAnswerSDP[] =
    "      v=0\n      o=pbx 1 1 IN IP4 127.0.0.2\n      s=-\n      c=IN IP4 127.0.0.2\n      t=0 0\n"
    "      m=audio 16000 RTP/AVP 8\n      a=rtpmap:8 PCMA/8000\n";

std::string Scenario(const std::string& steps) {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"pbx\">\n" + steps + "</scenario>\n";
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A header (or, without header, the whole message) of what SIPp receives
// checked by a regular expression.
std::string Check(const std::string& name, const std::string& regexp, const std::string& header = "") {
    return "      <ereg regexp=\"" + regexp + "\" search_in=\"" + (header.empty() ? "msg" : "hdr") + "\" " +
           (header.empty() ? "" : "header=\"" + header + "\" ") + "check_it=\"true\" assign_to=\"" + name + "\"/>\n";
}

// A request received, checked; names: the variables the checks set. With
// next, it is optional and leads there.
std::string Receive(const std::string& method, const std::string& checks, const std::string& names,
                    const std::string& next = "") {
    return "  <recv request=\"" + method + "\" rrs=\"true\"" +
           (next.empty() ? std::string() : " optional=\"true\" next=\"" + next + "\"") + ">\n    <action>\n" +
           checks + "    </action>\n  </recv>\n" +
           (next.empty() ? "  <Reference variables=\"" + names +
                               (checks.find("\"p0,") != std::string::npos ? ",p0" : "") + "\"/>\n"
                         : std::string());
}

// The request SIPp received last, its From kept for the NOTIFYs.
std::string KeepFrom() {
    return "      <ereg regexp=\"^ *(.*)$\" search_in=\"hdr\" header=\"From:\" check_it=\"true\" "
           "assign_to=\"p0,peer\"/>\n";
}

// A NOTIFY of the PBX in the dialog of the request whose From it kept;
// its body: content type and text.
std::string Notify(const std::string& cseq, const std::string& event, const std::string& state,
                   const std::string& type, const std::string& body) {
    return "  <send>\n    <![CDATA[\n      NOTIFY [next_url] SIP/2.0\n"
           "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "      From: <sip:pbx@[local_ip]:[local_port]>;tag=[pid]pbx[call_number]\n"
           "      To:[$peer]\n      Call-ID: [call_id]\n      CSeq: " + cseq + " NOTIFY\n"
           "      Contact: <sip:pbx@[local_ip]:[local_port]>\n      Max-Forwards: 70\n      Event: " + event +
           "\n      Subscription-State: " + state + "\n      Content-Type: " + type +
           "\n      Content-Length: [len]\n\n" + body + "    ]]>\n  </send>\n  <recv response=\"200\"/>\n";
}

std::string Sipfrag(const std::string& cseq, const std::string& state, const std::string& status) {
    return Notify(cseq, "refer", state, "message/sipfrag;version=2.0", "SIP/2.0 " + status + "\n");
}

// The call answered: INVITE, 200 OK with SDP, ACK.
const std::string kAnswered = "  <recv request=\"INVITE\"/>\n" + Answer("200 OK", kAnswerSDP) + "  <recv request=\"ACK\"/>\n";
// The station's BYE answered.
const std::string kByeAnswered = "  <recv request=\"BYE\"/>\n" + Answer("200 OK");
struct Case {
    const char* name;
    std::string steps;                   // every call's instance of SIPp runs these
    std::vector<std::string> numbers;    // the calls placed, in order
    // What the record asks of the first call once every call is up: a
    // transfer (named: the index of the consultation call it names, -1
    // for none), a park, a park with an argument that does not decode.
    // A pickup is asked for at once, on a call that has no number yet.
    // Message waiting: the record's activation (3 messages) or
    // deactivation comes before the set-up, which then only notifies.
    enum Ask { Transfer, Park, BadPark, Pickup, MessagesWaiting, NoMessagesWaiting } ask;
    int named = -1;
    // What each call's record hears; the test releases a call that SIPp
    // did not end.
    std::vector<std::vector<std::string>> events;
    // The park or pickup is never ended by the PBX: the test moves the
    // stack's clock to the limit its agent waits for.
    bool limit = false;
    // The phone registration's NAT: 1 fixed (natAddr), 2 STUN (mapped, the
    // address STUN told; none yet when empty).
    int natMode = 0;
    const char* natAddr = "";
    const char* mapped = "";
};

const std::vector<std::string> kUp = {"SetupAck", "Connect 127.0.0.2:16000", "Caps", "MSD"};

std::vector<std::string> Then(std::vector<std::string> events, const std::vector<std::string>& more) {
    events.insert(events.end(), more.begin(), more.end());
    return events;
}

// The REFER the transfer sends: in the consultation call's dialog (To 124),
// Referred-By us, its Refer-To the transferred party 123 replacing that
// call's dialog.
std::string TransferRefer(const std::string& next) {
    return Receive("REFER",
                   Check("line", "^REFER sip:pbx@127[.]0[.]0[.]2:[0-9]+ SIP/2[.]0") +
                       Check("to", "sip:124@", "To:") + Check("by", "sip:200@", "Referred-By:") +
                       Check("target", "^ *&lt;sip:123@127[.]0[.]0[.]2[^?]*[?]Replaces=[^%]+%40[^%]+"
                                       "%3Bto-tag%3D[^%]+%3Bfrom-tag%3D[^%&gt;]+&gt;$",
                             "Refer-To:") +
                       KeepFrom(),
                   "line,to,by,target", next);
}

std::vector<Case> Cases() {
    // Each instance answers its call; the one that gets the REFER carries
    // the transfer out, and once its NOTIFY reports 200 the station ends
    // that call; the others wait for our BYE too.
    const std::string referred = "  <label id=\"refer\"/>\n  <Reference variables=\"line,to,by,target,p0,peer\"/>\n";
    const std::string transfer = kAnswered + TransferRefer("refer") + kByeAnswered + "  <nop next=\"end\"/>\n" +
                                 referred + Answer("202 Accepted") +
                                 Sipfrag("1", "active;expires=60", "100 Trying") +
                                 Sipfrag("2", "terminated;reason=noresource", "200 OK") + kByeAnswered +
                                 "  <label id=\"end\"/>\n";
    const std::string refused = kAnswered + TransferRefer("refer") + kByeAnswered + "  <nop next=\"end\"/>\n" +
                                referred + Answer("603 Declined") + kByeAnswered + "  <label id=\"end\"/>\n";
    // The park REFER shares the parked call's Call-ID: it reaches its
    // instance, in a dialog of its own.
    const std::string park =
        kAnswered +
        Receive("REFER",
                Check("line", "^REFER sip:park@127[.]0[.]0[.]2 SIP/2[.]0") +
                    Check("to", "Park Server&quot; *&lt;sip:park@127[.]0[.]0[.]2;orbit=7&gt;", "To:") +
                    Check("fresh", ";tag=[0-9a-zA-Z]+$", "From:") +
                    Check("target", "^ *&lt;sip:123@127[.]0[.]0[.]2[^?]*[?]Replaces=[^%]+%40[^%]+"
                                    "%3Bfrom-tag%3D[^%]+%3Bto-tag%3D[^%&gt;]+&gt;$",
                          "Refer-To:") +
                    KeepFrom(),
                "line,to,fresh,target") +
        Answer("202 Accepted") + Sipfrag("1", "active;expires=60", "100 Trying") +
        Sipfrag("2", "terminated;reason=noresource", "200 OK") +
        // The PBX has taken the call over and ends ours.
        "  <send>\n    <![CDATA[\n      BYE [next_url] SIP/2.0\n"
        "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
        "      From: <sip:123@[local_ip]:[local_port]>;tag=[pid]pbx[call_number]\n"
        "      To: <sip:200@127.0.0.1>;tag=[$callTag]\n"
        "      Call-ID: [call_id]\n      CSeq: 9 BYE\n      Max-Forwards: 70\n      Content-Length: 0\n\n"
        "    ]]>\n  </send>\n  <recv response=\"200\"/>\n";
    const std::string keepTag =
        "  <recv request=\"INVITE\">\n    <action>\n"
        "      <ereg regexp=\"tag=(.*)$\" search_in=\"hdr\" header=\"From:\" assign_to=\"t0,callTag\"/>\n"
        "    </action>\n  </recv>\n  <Reference variables=\"t0\"/>\n" +
        Answer("200 OK", kAnswerSDP) + "  <recv request=\"ACK\"/>\n";
    std::string parkSteps = park;
    parkSteps.replace(0, kAnswered.size(), keepTag);
    // The PBX tells the state of the ringing call of 2001; the call dials
    // 2001, replacing that dialog (same Call-ID as the SUBSCRIBE: the same
    // instance).
    const std::string dialogInfo =
        "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"0\" "
        "state=\"full\" entity=\"sip:2001@127.0.0.2\">\n<dialog id=\"d1\" call-id=\"ring-1@pbx\" "
        "local-tag=\"lt1\" remote-tag=\"rt1\" direction=\"recipient\">\n<state>early</state>\n"
        "<remote><target uri=\"sip:2001@127.0.0.2\"/></remote>\n</dialog>\n</dialog-info>\n";
    const std::string pickup =
        Receive("SUBSCRIBE",
                Check("line", "^SUBSCRIBE sip:2001@127[.]0[.]0[.]2 SIP/2[.]0") + Check("event", "^ *dialog$", "Event:") +
                    Check("once", "^ *0$", "Expires:") + Check("accept", "dialog-info[+]xml", "Accept:") + KeepFrom(),
                "line,event,once,accept") +
        Answer("200 OK") +
        Notify("1", "dialog", "terminated;reason=noresource", "application/dialog-info+xml", dialogInfo) +
        Receive("INVITE",
                Check("dialled", "^INVITE sip:2001@") +
                    Check("replaces", "^ *ring-1@pbx;from-tag=lt1;to-tag=rt1$", "Replaces:"),
                "dialled,replaces") +
        Answer("200 OK", kAnswerSDP) + "  <recv request=\"ACK\"/>\n" + kByeAnswered + "  <Reference variables=\"peer\"/>\n";
    // The park REFER refused, or accepted and never ended by a NOTIFY.
    const std::string parkRefer =
        kAnswered + Receive("REFER", Check("line", "^REFER sip:park@127[.]0[.]0[.]2 SIP/2[.]0"), "line");
    const std::string parkRefused = parkRefer + Answer("403 Forbidden") + kByeAnswered;
    const std::string parkNeverEnded = parkRefer + Answer("202 Accepted") + kByeAnswered;
    // The pickup SUBSCRIBE never notified, or notified of no dialog.
    const std::string subscribed =
        Receive("SUBSCRIBE", Check("line", "^SUBSCRIBE sip:2001@127[.]0[.]0[.]2 SIP/2[.]0") + KeepFrom(), "line") +
        Answer("200 OK");
    const std::string noDialog =
        "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"0\" "
        "state=\"full\" entity=\"sip:2001@127.0.0.2\">\n</dialog-info>\n";
    const std::string pickupOfNothing =
        subscribed + Notify("1", "dialog", "terminated;reason=noresource", "application/dialog-info+xml", noDialog) +
        "  <Reference variables=\"peer\"/>\n";
    // A message-waiting NOTIFY behind NAT: Via and Contact carry the NAT
    // address and the port we listen on, the From too while
    // the registration is idle; the To is the PBX's.
    auto natNotify = [](const std::string& address) {
        return Receive("NOTIFY",
                       Check("line", "^NOTIFY sip:123@127[.]0[.]0[.]2:[0-9]+ SIP/2[.]0") +
                           Check("via", "^ *SIP/2[.]0/UDP " + address + ":[0-9]+;branch=", "Via:") +
                           Check("contact", "&lt;sip:200@" + address + ":[0-9]+;transport=udp&gt;", "Contact:") +
                           Check("from", "&lt;sip:200@" + address + ";user=phone&gt;;tag=", "From:") +
                           Check("to", "^ *&lt;sip:123@127[.]0[.]0[.]2;user=phone&gt;$", "To:") +
                           Check("count", "Voice-Message: 3/0"),
                       "line,via,contact,from,to,count") +
               Answer("200 OK");
    };
    Case fixedNat{"MessageWaitingBehindFixedNAT", natNotify("192[.]0[.]2[.]10"), {"123"}, Case::MessagesWaiting,
                  -1, {{"Connect"}}};
    fixedNat.natMode = 1;
    fixedNat.natAddr = "192.0.2.10";
    Case stun{"MessageWaitingBehindSTUN", natNotify("198[.]51[.]100[.]7"), {"123"}, Case::MessagesWaiting,
              -1, {{"Connect"}}};
    stun.natMode = 2;
    stun.natAddr = "127.0.0.2";
    stun.mapped = "198.51.100.7";
    // STUN has not told the mapping yet: our own address stands.
    Case unmapped{"MessageWaitingBeforeSTUNMaps", natNotify("127[.]0[.]0[.]1"), {"123"}, Case::MessagesWaiting,
                  -1, {{"Connect"}}};
    unmapped.natMode = 2;
    unmapped.natAddr = "127.0.0.2";
    Case parkNeverEndedCase{"ParkNeverEnded", parkNeverEnded, {"123"}, Case::Park, -1,
                            {Then(kUp, {"Error 1 2002", "Deleted"})}};
    parkNeverEndedCase.limit = true;
    Case pickupNeverNotified{"PickupNeverNotified", subscribed + "  <Reference variables=\"peer\"/>\n", {""},
                             Case::Pickup, -1, {{"SetupAck", "Error 1 2002"}}};
    pickupNeverNotified.limit = true;
    return {
        // Two calls: without a name the transfer goes on the other one.
        {"TransferToTheOtherCall", transfer, {"123", "124"}, Case::Transfer, -1,
         {Then(kUp, {"Deleted"}), Then(kUp, {"Release 1011", "Deleted"})}},
        // Three calls: the record names the consultation call, which is not
        // the last one placed.
        {"TransferToTheNamedCall", transfer, {"123", "124", "125"}, Case::Transfer, 1,
         {Then(kUp, {"Deleted"}), Then(kUp, {"Release 1011", "Deleted"}), Then(kUp, {"Deleted"})}},
        // The far end refuses the REFER: both calls stay up until we end
        // them.
        {"TransferRefused", refused, {"123", "124"}, Case::Transfer, -1,
         {Then(kUp, {"Deleted"}), Then(kUp, {"Deleted"})}},
        {"ParkToOrbit7", parkSteps, {"123"}, Case::Park, -1, {Then(kUp, {"Release 1011", "Deleted"})}},
        // An argument that does not decode is rejected (invoke problem 2:
        // mistyped argument) and nothing goes out.
        {"PickupOfARingingCall", pickup, {""}, Case::Pickup, -1, {Then(kUp, {"Deleted"})}},
        {"MessageWaitingNotify",
         Receive("NOTIFY",
                 Check("line", "^NOTIFY sip:123@127[.]0[.]0[.]2:[0-9]+ SIP/2[.]0") +
                     Check("event", "^ *message-summary$", "Event:") +
                     Check("state", "^ *active$", "Subscription-State:") +
                     Check("waiting", "Messages-Waiting: yes") + Check("count", "Voice-Message: 3/0"),
                 "line,event,state,waiting,count") +
             Answer("200 OK"),
         {"123"}, Case::MessagesWaiting, -1, {{"Connect"}}},
        {"NoMessageWaitingNotify",
         Receive("NOTIFY", Check("event", "^ *message-summary$", "Event:") + Check("none", "Messages-Waiting: no"),
                 "event,none") +
             Answer("200 OK"),
         {"123"}, Case::NoMessagesWaiting, -1, {{"Connect"}}},
        {"ParkArgumentUndecodable", kAnswered + kByeAnswered, {"123"}, Case::BadPark, -1,
         {Then(kUp, {"Reject 258", "Deleted"})}},
        // A park or pickup that fails: the record hears the error
        // (undefined) of its request, and the service's agent ends.
        {"ParkRefused", parkRefused, {"123"}, Case::Park, -1, {Then(kUp, {"Error 1 2002", "Deleted"})}},
        parkNeverEndedCase,
        {"PickupOfNothing", pickupOfNothing, {""}, Case::Pickup, -1, {{"SetupAck", "Error 1 2002"}}},
        pickupNeverNotified,
        fixedNat,
        stun,
        unmapped,
    };
}

class TransferPeerTest : public testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { H323Init("Zentravox Tyxora", "2.1", 0); }
    static void TearDownTestSuite() { H323Cleanup(); }
    void TearDown() override {
        owner.Run([&] {
            stack.reset();
            clients.clear();
        });
    }

    // The record's H.450 invoke of opcode with argument (taken over).
    static void RemoteInvoke(SIPCall* call, int opcode, OSBuf* argument) {
        H450Service* pdu = H450Service::Alloc(H450Service::InterpretationApdu(0));
        pdu->Add(APDU::Invoke(1, opcode, argument));
        call->SendService(*pdu, false);
    }

    // A call placed under the phone registration, as the record places it.
    // ask: what the record invokes before the set-up (message waiting).
    SIPCall* Place(const std::string& number, unsigned short pbxPort, Case::Ask ask) {
        auto client = std::make_unique<SIPCallRecorder>();
        SIPCall* call = SIPCall::Alloc();
        client->Bind(call);
        unsigned char name[] = "desk1";
        call->SetTrunkGUID(name);
        call->StartSession(SockAddr(0x7F000002, pbxPort));
        if (ask == Case::MessagesWaiting) {
            MWIActivateArg arg(1, nullptr, "201");
            arg.SetNumMessages(3);
            RemoteInvoke(call, APDU::MwiActivate, arg);
        } else if (ask == Case::NoMessagesWaiting) {
            RemoteInvoke(call, APDU::MwiDeactivate, MWIDeactivateArg(1, nullptr, "201"));
        }
        MSCaps offer;
        MSCapsGroup* audio = offer.AddGroup();
        offer.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 20), audio);
        audio->reverse = new MSA();
        audio->reverse->rtp.Set(0x7F000001, 7000);
        call->Setup(L"Ann", "200", 0, L"Bob", number.c_str(), &offer, nullptr);
        clients.push_back(std::move(client));
        return call;
    }

    // The park or pickup dialogs that live; with answered, those whose
    // request has been answered.
    int ServiceDialogs(bool answered = false) {
        int n = 0;
        owner.Run([&] {
            OSListIterator it(&SIPDialog::cdialogs());
            for (OSListObj* o; (o = it.Next()) != nullptr;) {
                auto* d = static_cast<SIPDialog*>(o);
                n += d->IsService() && (!answered || d->responseReceived) ? 1 : 0;
            }
        });
        return n;
    }

    // Once the PBX has answered the park REFER or pickup SUBSCRIBE, the
    // record hears nothing until the limit, then the error of its request.
    void ExpectTheLimit(SeamClock& clock, SIPCallRecorder& record, bool park, SIPpProcess& sipp) {
        ASSERT_TRUE(WaitFor([&] { return ServiceDialogs(true) == 1; }, kGuardMs)) << Diagnosis(sipp);
        clock.Elapse(SIPDialog::kServiceLimitMs - 1);
        EXPECT_EQ(ServiceDialogs(), 1) << (park ? "park" : "pickup");
        EXPECT_FALSE(record.WaitForPrefix("Error", 0));
        clock.Elapse(1);
        EXPECT_TRUE(record.WaitFor("Error 1 2002", kGuardMs)) << Diagnosis(sipp);
        EXPECT_EQ(ServiceDialogs(), 0);
    }

    std::string Diagnosis(SIPpProcess& sipp) {
        std::string text = sipp.Output() + ReadAll(dir.File("errors.log")) + ReadAll(dir.File("messages.log"));
        for (auto& c : clients)
            text += testing::PrintToString(c->Events());
        return text;
    }

    TriggerThread owner;
    std::unique_ptr<SIP> stack;
    std::vector<std::unique_ptr<SIPCallRecorder>> clients;
    TempDir dir;
};

TEST_P(TransferPeerTest, ThePBXSeesWhatTheScenarioChecks) {
    const Case& c = GetParam();
    const std::string scenario = dir.File("pbx.xml");
    std::ofstream(scenario) << Scenario(c.steps);
    SIPpProcess sipp({"-sf", scenario, "-m", std::to_string(c.numbers.size()), "-t", "u1", "-nostdin", "-timeout",
                      "60s", "-timeout_error", "-trace_err", "-error_file", dir.File("errors.log"), "-trace_msg",
                      "-message_file", dir.File("messages.log")},
                     "127.0.0.2");
    ASSERT_TRUE(sipp.Started()) << sipp.Output();
    const unsigned short pbxPort = sipp.Port();

    std::vector<SIPCall*> calls;
    // Frozen from the start: only the test moves the clock to the limit.
    std::unique_ptr<SeamClock> clock = c.limit ? std::make_unique<SeamClock>(owner) : nullptr;
    owner.Run([&] {
        stack = std::make_unique<SIP>(nullptr, L"transfer", 0x7F000001, 0);
        SIP::AddPhone(UString("desk1"), "desk1", "alice", "127.0.0.2", "", "alice", "s3cret", pbxPort, 0, false,
                      false, false, false, c.natAddr, 3478, c.natMode, nullptr);
        if (*c.mapped != '\0') {
            SIPRemoteRegistration* phone = stack->GetRemoteRegistration(SIP_PHONE, nullptr, UString("desk1"));
            phone->mappedAddr = c.mapped;
            phone->mappedPort = 40000;
        }
        for (const std::string& number : c.numbers)
            calls.push_back(Place(number, pbxPort, c.ask));
        if (c.ask == Case::Pickup)
            RemoteInvoke(calls.front(), APDU::Pickrequ, PickrequArg("200", nullptr, "2001", nullptr, -1));
    });
    if (c.ask == Case::MessagesWaiting || c.ask == Case::NoMessagesWaiting) {
        // No call: the record hears it connected, SIPp has its NOTIFY.
        ASSERT_TRUE(clients[0]->WaitFor("Connect", kGuardMs)) << Diagnosis(sipp);
        EXPECT_EQ(sipp.Wait(kGuardMs), 0) << Diagnosis(sipp);
        owner.Run([&] {
            calls[0]->Disconnect(H323Reason(static_cast<H323Reason::ReleaseReason>(16)));
            clients[0]->Unbind();
        });
        EXPECT_EQ(clients[0]->Events(), c.events[0]);
        return;
    }
    if (c.ask == Case::Pickup && c.limit)
        ExpectTheLimit(*clock, *clients[0], false, sipp);
    // The calls that come up (a failed pickup never does).
    for (size_t i = 0; i < clients.size(); ++i)
        if (std::find(c.events[i].begin(), c.events[i].end(), "MSD") != c.events[i].end())
            ASSERT_TRUE(clients[i]->WaitFor("MSD", kGuardMs)) << Diagnosis(sipp);

    owner.Run([&] {
        SIPCall* first = calls.front();
        if (c.ask == Case::Transfer) {
            OSBuf* argument = nullptr;
            if (c.named >= 0) {
                const char* id = calls[static_cast<size_t>(c.named)]->GetCallId();
                const std::wstring wide(id, id + std::string(id).size());
                argument = CTInitiateArg("", nullptr, wide.c_str());
            }
            RemoteInvoke(first, APDU::CallTransferInitiate, argument);
        } else if (c.ask == Case::Park) {
            RemoteInvoke(first, APDU::CpRequest, CpRequestArg("200", nullptr, "123", nullptr, "", nullptr, 7));
        } else if (c.ask == Case::BadPark) {
            const unsigned char bytes[] = {0xFF};
            OSBuf* garbage = OSBuf::Alloc(bytes, sizeof bytes);
            RemoteInvoke(first, APDU::CpRequest, garbage);
        }
    });
    // The calls SIPp does not end are released by the record once the
    // others have ended.
    for (size_t i = 0; i < calls.size(); ++i) {
        const std::vector<std::string>& expected = c.events[i];
        if (std::find(expected.begin(), expected.end(), "Release 1011") == expected.end())
            continue;
        ASSERT_TRUE(clients[i]->WaitFor("Deleted", kGuardMs)) << Diagnosis(sipp);
    }
    if (c.ask == Case::BadPark)
        ASSERT_TRUE(clients[0]->WaitForPrefix("Reject", kGuardMs)) << Diagnosis(sipp);
    if (c.ask == Case::Park && c.limit)
        ExpectTheLimit(*clock, *clients[0], true, sipp);
    for (const std::vector<std::string>& expected : c.events)
        if (std::find(expected.begin(), expected.end(), "Error 1 2002") != expected.end())
            ASSERT_TRUE(clients[0]->WaitFor("Error 1 2002", kGuardMs)) << Diagnosis(sipp);
    if (c.name == std::string("TransferRefused")) {
        // Both calls are up after the refusal: the REFER is no longer
        // pending on either.
        ASSERT_TRUE(WaitFor(
            [&] {
                bool pending = true;
                owner.Run([&] { pending = calls[0]->referPending || calls[1]->referPending; });
                return !pending;
            },
            kGuardMs))
            << Diagnosis(sipp);
    }
    // A call that never went out ends once its record lets go.
    auto goesOut = [&](size_t i) {
        return std::find(c.events[i].begin(), c.events[i].end(), "Deleted") != c.events[i].end();
    };
    owner.Run([&] {
        for (size_t i = 0; i < calls.size(); ++i) {
            const std::vector<std::string>& expected = c.events[i];
            if (std::find(expected.begin(), expected.end(), "Release 1011") == expected.end())
                calls[i]->Disconnect(H323Reason(static_cast<H323Reason::ReleaseReason>(16)));
            if (!goesOut(i))
                clients[i]->Unbind();
        }
    });
    for (size_t i = 0; i < clients.size(); ++i)
        if (goesOut(i))
            ASSERT_TRUE(clients[i]->WaitFor("Deleted", kGuardMs)) << Diagnosis(sipp);
    EXPECT_EQ(sipp.Wait(kGuardMs), 0) << Diagnosis(sipp);
    owner.Run([] {});
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(clients[i]->Events(), c.events[i]) << "call " << i;
    // The PBX's terminated NOTIFY, its refusal or the limit has ended the
    // park or pickup dialog.
    EXPECT_EQ(ServiceDialogs(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, TransferPeerTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
