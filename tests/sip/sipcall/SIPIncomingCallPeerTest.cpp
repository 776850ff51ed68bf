// Incoming SIP calls against SIPp, which no one here wrote, playing the PBX
// on 127.0.0.2 that calls the phone: a call with an SDP offer that rings,
// is answered and ended by the far end's BYE; one without offer, answered
// with our offer that the ACK answers; and INVITEs from 127.0.0.9, where
// nothing of ours lives, which are refused. A listener stands in for the
// call control and binds a recording client to each call it is offered;
// the table holds what the record hears, and SIPp's exit status says that
// what we sent matched its scenario (the 200 OK's body and headers checked
// by its regular expressions).

#include "h323/APDU.h"
#include "h323/H323ClientListener.h"
#include "h323/H450Service.h"
#include "h323/Registration.h"
#include "h323/H323Init.h"
#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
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
#include <string>
#include <vector>

namespace {

constexpr int kGuardMs = 20000;

const char kOfferSDP[] =
    "      v=0\n      o=pbx 1 1 IN IP4 127.0.0.2\n      s=-\n      c=IN IP4 127.0.0.2\n      t=0 0\n"
    "      m=audio 16000 RTP/AVP 8 0\n      a=rtpmap:8 PCMA/8000\n      a=rtpmap:0 PCMU/8000\n";

// Offers with video (H.263 on 16002) and with V.150.1 modem relay (the
// v150fw and NoAudio payloads on the audio line, v150mr on udpsprt 16004).
const char kVideoOfferSDP[] =
    "      v=0\n      o=pbx 1 1 IN IP4 127.0.0.2\n      s=-\n      c=IN IP4 127.0.0.2\n      t=0 0\n"
    "      m=audio 16000 RTP/AVP 8 0\n      a=rtpmap:8 PCMA/8000\n      a=rtpmap:0 PCMU/8000\n"
    "      m=video 16002 RTP/AVP 34\n      a=rtpmap:34 H263/90000\n      a=fmtp:34 QCIF=2\n";
const char kModemRelayOfferSDP[] =
    "      v=0\n      o=pbx 1 1 IN IP4 127.0.0.2\n      s=-\n      c=IN IP4 127.0.0.2\n      t=0 0\n"
    "      m=audio 16000 RTP/AVP 8 101 104 105\n      a=rtpmap:8 PCMA/8000\n"
    "      a=rtpmap:101 telephone-event/8000\n      a=fmtp:101 0-16\n      a=rtpmap:104 v150fw/8000\n"
    "      a=rtpmap:105 NoAudio/8000\n      m=audio 16004 udpsprt 100\n      a=sprtmap:100 v150mr/8000\n"
    "      a=fmtp:100 mr=1;mg=0;CDSCselect=1;mrmods=1-4;jmdelay=no;versn=1.1\n";

const std::string kTo = "<sip:alice@[remote_ip]:[remote_port]>";
const std::string kDialogTo = kTo + "[peer_tag_param]";

// A request of SIPp's; body empty: none.
std::string Request(const std::string& firstLine, const std::string& cseq, const std::string& to,
                    const std::string& body = "", const std::string& extra = "",
                    const std::string& branch = "[branch]") {
    std::string text = "      " + firstLine +
                       "\n      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=" + branch + "\n"
                       "      From: \"Bob\" <sip:2001@[local_ip]:[local_port]>;tag=[pid]pbx[call_number]\n"
                       "      To: " + to + "\n      Call-ID: [call_id]\n      CSeq: " + cseq +
                       "\n      Contact: <sip:2001@[local_ip]:[local_port]>\n      Max-Forwards: 70\n" + extra;
    if (body.empty())
        return "  <send>\n    <![CDATA[\n" + text + "      Content-Length: 0\n\n    ]]>\n  </send>\n";
    return "  <send>\n    <![CDATA[\n" + text + "      Content-Type: application/sdp\n      Content-Length: [len]\n\n" +
           body + "    ]]>\n  </send>\n";
}


// The INVITE's branch, which its CANCEL and the ACK of a failure repeat.
const std::string kInviteBranch = "z9hG4bK-[pid]-[call_number]-invite";

std::string Invite(const std::string& body, const std::string& extra = "") {
    return Request("INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0", "1 INVITE", kTo, body, extra, kInviteBranch);
}

const char kHoldSDP[] =
    "      v=0\n      o=pbx 1 2 IN IP4 127.0.0.2\n      s=-\n      c=IN IP4 127.0.0.2\n      t=0 0\n"
    "      m=audio 16000 RTP/AVP 8\n      a=rtpmap:8 PCMA/8000\n      a=sendonly\n";

std::string Info(const std::string& cseq, const std::string& body) {
    return "  <send>\n    <![CDATA[\n      INFO [next_url] SIP/2.0\n"
           "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "      From: \"Bob\" <sip:2001@[local_ip]:[local_port]>;tag=[pid]pbx[call_number]\n"
           "      To: " + kDialogTo + "\n      Call-ID: [call_id]\n      CSeq: " + cseq + " INFO\n"
           "      Max-Forwards: 70\n      Content-Type: application/dtmf-relay\n      Content-Length: [len]\n\n" +
           body + "    ]]>\n  </send>\n  <recv response=\"200\"/>\n";
}

// A header or the body of the message SIPp receives checked by a regular
// expression (SIPp fails the scenario when it does not match).
std::string Check(const std::string& name, const std::string& regexp, const std::string& header = "") {
    return "      <ereg regexp=\"" + regexp + "\" search_in=\"" + (header.empty() ? "body" : "hdr") + "\" " +
           (header.empty() ? "" : "header=\"" + header + "\" ") + "check_it=\"true\" assign_to=\"" + name + "\"/>\n";
}

std::string RecvOk(const std::string& checks, const std::string& names) {
    return "  <recv response=\"200\" rrs=\"true\">\n    <action>\n" + checks + "    </action>\n  </recv>\n"
           "  <Reference variables=\"" + names + "\"/>\n";
}

std::string Scenario(const std::string& steps) {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"pbx\">\n" + steps + "</scenario>\n";
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Our own Contact and User-Agent in an answer, never the caller's.
std::string OwnChecks() {
    return Check("ownContact", "&lt;sip:alice@127[.]0[.]0[.]1:[0-9]+;transport=udp&gt;", "Contact:") +
           Check("ownAgent", "^ *[^ ]", "User-Agent:");
}
std::string OwnLines() { return "    <action>\n" + OwnChecks() + "    </action>\n"; }
const std::string kOwnLinesUsed = "  <Reference variables=\"ownContact,ownAgent\"/>\n";

// The error answer to the INVITE, with our Contact and User-Agent, and its
// ACK.
std::string RefusedWith(const std::string& code) {
    return "  <recv response=\"" + code + "\">\n" + OwnLines() + "  </recv>\n" + kOwnLinesUsed +
           Request("ACK sip:alice@[remote_ip]:[remote_port] SIP/2.0", "1 ACK", kDialogTo, "", "", kInviteBranch);
}

// A re-INVITE of ours, its body checked.
std::string Reinvite(const std::string& checks, const std::string& names) {
    return "  <recv request=\"INVITE\">\n    <action>\n" + checks + "    </action>\n  </recv>\n"
           "  <Reference variables=\"" + names + "\"/>\n";
}

// An answer to the request SIPp received last; body empty: none.
std::string AnswerLast(const std::string& status, const std::string& body = "") {
    std::string text = "      SIP/2.0 " + status +
                       "\n      [last_Via:]\n      [last_From:]\n      [last_To:]\n      [last_Call-ID:]\n"
                       "      [last_CSeq:]\n      Contact: <sip:2001@[local_ip]:[local_port]>\n";
    if (body.empty())
        return "  <send>\n    <![CDATA[\n" + text + "      Content-Length: 0\n\n    ]]>\n  </send>\n";
    return "  <send>\n    <![CDATA[\n" + text + "      Content-Type: application/sdp\n      Content-Length: [len]\n\n" +
           body + "    ]]>\n  </send>\n";
}

const char kHeldAnswerSDP[] =
    "      v=0\n      o=pbx 1 3 IN IP4 127.0.0.2\n      s=-\n      c=IN IP4 127.0.0.2\n      t=0 0\n"
    "      m=audio 16000 RTP/AVP 8\n      a=rtpmap:8 PCMA/8000\n      a=recvonly\n";

struct Case {
    const char* name;
    std::string source;  // where SIPp calls from
    std::string steps;   // SIPp's side
    // What the record does with the set-up: alert and answer with its
    // media (A-law at 127.0.0.1:7000), alert and answer without (the INVITE
    // made no offer), or only alert.
    // Release: after alerting, the record releases with releaseCause
    // (ReleaseBeforeAck: right after answering).
    // HoldAndRetrieve: answer, then hold and retrieve by the record's
    // H.450.4 invokes, then release.
    // HoldThenRetrieve: both in one turn, the retrieve waiting for the
    // hold's answer.
    // ProgressThenAnswer: progress with the record's media, then answer.
    enum Record {
        Answer,
        AnswerOfferless,
        Alert,
        Release,
        ReleaseBeforeAck,
        HoldAndRetrieve,
        HoldThenRetrieve,
        ProgressThenAnswer
    } record;
    std::vector<std::string> events;  // what the record hears
    int releaseCause = 16;
    // The record's answer to the far end's further media (Answer only):
    // its video accepted at 127.0.0.1:7002 or refused, its modem relay
    // accepted at 127.0.0.1:7004.
    enum Further { None, Video, VideoRefused, ModemRelay } further = None;
    std::string setupMedia;  // the set-up's groups beyond audio
};

std::vector<Case> Cases() {
    const std::string ack = Request("ACK [next_url] SIP/2.0", "1 ACK", kDialogTo);
    const std::string bye = Request("BYE [next_url] SIP/2.0", "2 BYE", kDialogTo) + "  <recv response=\"200\"/>\n";
    const std::string ringing = "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"180\"/>\n";
    // The 200 OK copies nothing of the caller's but its dialog lines: no
    // Supported of its own, and Require only when the caller offered timers.
    const std::string answerChecks =
        Check("answer", "m=audio 7000 RTP/AVP 8") + Check("contact", "sip:alice@127[.]0[.]0[.]1:[0-9]+;transport=udp&gt;", "Contact:") +
        Check("allow", "INVITE", "Allow:");
    return {
        {"OfferAnswerAndFarEndBye", "127.0.0.2",
         Invite(kOfferSDP) + ringing + RecvOk(answerChecks, "answer,contact,allow") + ack + bye, Case::Answer,
         {"Setup 127.0.0.2:16000", "Caps", "MSD", "Release 1011", "Deleted"}},
        // The 200 OK makes the offer: A-law at our address, port 5556; the
        // ACK carries the answer.
        {"WithoutOfferTheAckAnswers", "127.0.0.2",
         Invite("") + ringing + RecvOk(Check("offer", "m=audio 5556 RTP/AVP 8"), "offer") +
             Request("ACK [next_url] SIP/2.0", "1 ACK", kDialogTo, kOfferSDP) + bye,
         Case::AnswerOfferless, {"Setup 127.0.0.1:5556", "Caps", "MSD", "Release 1011", "Deleted"}},
        {"SessionTimerEchoed", "127.0.0.2",
         Invite(kOfferSDP, "      Supported: timer\n      Session-Expires: 1800;refresher=uas\n") + ringing +
             RecvOk(Check("expires", "^ *180;refresher=uas", "Session-Expires:") + Check("require", "timer", "Require:"),
                    "expires,require") +
             ack + bye,
         Case::Answer, {"Setup 127.0.0.2:16000", "Caps", "MSD", "Release 1011", "Deleted"}},
        // Digits in INFO (spaces after "Signal=", no Duration: 100 ms; a
        // signal that is no digit is answered and dropped), then a hold
        // re-INVITE answered 200 with our media receive-only, and the
        // caller's retrieve.
        {"InfoDigitsAndHold", "127.0.0.2",
         Invite(kOfferSDP) + ringing + RecvOk(answerChecks, "answer,contact,allow") + ack +
             Info("2", "Signal=5\nDuration=160\n") + Info("3", "Signal=  #\n") + Info("4", "Signal=x\nDuration=90") +
             Request("INVITE [next_url] SIP/2.0", "5 INVITE", kDialogTo, kHoldSDP) +
             RecvOk(Check("held", "a=recvonly"), "held") + Request("ACK [next_url] SIP/2.0", "5 ACK", kDialogTo) +
             Request("INVITE [next_url] SIP/2.0", "6 INVITE", kDialogTo, kOfferSDP) +
             RecvOk(Check("resumed", "m=audio 7000 RTP/AVP 8"), "resumed") +
             Request("ACK [next_url] SIP/2.0", "6 ACK", kDialogTo) +
             Request("BYE [next_url] SIP/2.0", "7 BYE", kDialogTo) + "  <recv response=\"200\"/>\n",
         Case::Answer,
         {"Setup 127.0.0.2:16000", "Caps", "MSD", "Signal 5 160", "Signal # 100", "Caps", "Caps", "Release 1011",
          "Deleted"}},
        // The caller gives up while it rings: 200 to the CANCEL, 487 to the
        // INVITE, whose ACK ends the exchange.
        {"CancelAfterRinging", "127.0.0.2",
         Invite(kOfferSDP) + ringing +
             Request("CANCEL sip:alice@[remote_ip]:[remote_port] SIP/2.0", "1 CANCEL", kTo, "", "", kInviteBranch) +
             "  <recv response=\"200\"/>\n  <recv response=\"487\">\n" + OwnLines() + "  </recv>\n" +
             kOwnLinesUsed +
             Request("ACK sip:alice@[remote_ip]:[remote_port] SIP/2.0", "1 ACK", kDialogTo, "", "", kInviteBranch),
         Case::Alert, {"Setup 127.0.0.2:16000", "Release 1011", "Deleted"}},
        // The record refuses while it rings: the error response of the
        // release cause (user busy 486, no answer 408, unavailable 480).
        {"ReleasedUserBusy", "127.0.0.2", Invite(kOfferSDP) + ringing + RefusedWith("486"), Case::Release,
         {"Setup 127.0.0.2:16000", "Deleted"}, 17},
        {"ReleasedNoAnswer", "127.0.0.2", Invite(kOfferSDP) + ringing + RefusedWith("408"), Case::Release,
         {"Setup 127.0.0.2:16000", "Deleted"}, 18},
        {"ReleasedUnavailable", "127.0.0.2", Invite(kOfferSDP) + ringing + RefusedWith("480"), Case::Release,
         {"Setup 127.0.0.2:16000", "Deleted"}, 20},
        // Released after our 200 OK went out: BYE follows the ACK.
        {"ReleasedBeforeTheAck", "127.0.0.2",
         Invite(kOfferSDP) + ringing + RecvOk(answerChecks, "answer,contact,allow") + ack +
             "  <recv request=\"BYE\"/>\n  <send>\n    <![CDATA[\n      SIP/2.0 200 OK\n      [last_Via:]\n"
             "      [last_From:]\n      [last_To:]\n      [last_Call-ID:]\n      [last_CSeq:]\n"
             "      Content-Length: 0\n\n    ]]>\n  </send>\n",
         Case::ReleaseBeforeAck, {"Setup 127.0.0.2:16000", "Deleted"}},
        // (After the retrieve the record hears the far end's media close
        // and open again, as after a retrieve of the far end.)
        // The record holds: the re-INVITE offers 0.0.0.0 and sendonly;
        // SIPp's 491 (its own re-INVITE crossed ours) has it sent again
        // after a while; then the retrieve offers our media again, and the
        // record hangs up.
        {"HoldAgainAfter491AndRetrieve", "127.0.0.2",
         Invite(kOfferSDP) + ringing + RecvOk(answerChecks, "answer,contact,allow") + ack +
             Reinvite(Check("holdAddress", "c=IN IP4 0[.]0[.]0[.]0") + Check("holdSendonly", "a=sendonly"),
                      "holdAddress,holdSendonly") +
             AnswerLast("491 Request Pending") + "  <recv request=\"ACK\"/>\n" +
             Reinvite(Check("againAddress", "c=IN IP4 0[.]0[.]0[.]0") + Check("againSendonly", "a=sendonly"),
                      "againAddress,againSendonly") +
             AnswerLast("200 OK", kHeldAnswerSDP) + "  <recv request=\"ACK\"/>\n" +
             Reinvite(Check("backAddress", "c=IN IP4 127[.]0[.]0[.]1") + Check("backPort", "m=audio 7000 "),
                      "backAddress,backPort") +
             AnswerLast("200 OK", kOfferSDP) + "  <recv request=\"ACK\"/>\n" + "  <recv request=\"BYE\"/>\n" +
             AnswerLast("200 OK"),
         Case::HoldAndRetrieve,
         {"Setup 127.0.0.2:16000", "Caps", "MSD", "RemHoldDone", "MSD", "RemRetrieveDone", "Caps", "Caps", "Deleted"}},
        // A retrieve asked for while the hold's re-INVITE is unanswered
        // waits for its answer.
        {"RetrieveWaitsForTheHoldAnswer", "127.0.0.2",
         Invite(kOfferSDP) + ringing + RecvOk(answerChecks, "answer,contact,allow") + ack +
             Reinvite(Check("holdAddress", "c=IN IP4 0[.]0[.]0[.]0"), "holdAddress") +
             AnswerLast("200 OK", kHeldAnswerSDP) + "  <recv request=\"ACK\"/>\n" +
             Reinvite(Check("backAddress", "c=IN IP4 127[.]0[.]0[.]1"), "backAddress") +
             AnswerLast("200 OK", kOfferSDP) + "  <recv request=\"ACK\"/>\n" + "  <recv request=\"BYE\"/>\n" +
             AnswerLast("200 OK"),
         Case::HoldThenRetrieve,
         {"Setup 127.0.0.2:16000", "Caps", "MSD", "MSD", "RemHoldDone", "RemRetrieveDone", "Caps", "Caps", "Deleted"}},
        // The far end's REFER is declined; a NOTIFY of no subscription of
        // ours is answered 481; the call goes on until its BYE.
        {"ReferDeclinedAndStrayNotifyRefused", "127.0.0.2",
         Invite(kOfferSDP) + ringing + RecvOk(answerChecks, "answer,contact,allow") + ack +
             Request("REFER [next_url] SIP/2.0", "2 REFER", kDialogTo, "",
                     "      Refer-To: <sip:3001@127.0.0.2>\n      Referred-By: <sip:2001@127.0.0.2>\n") +
             "  <recv response=\"603\"/>\n" +
             Request("NOTIFY [next_url] SIP/2.0", "3 NOTIFY", kDialogTo, "",
                     "      Event: refer\n      Subscription-State: active;expires=60\n") +
             "  <recv response=\"481\"/>\n" + Request("BYE [next_url] SIP/2.0", "4 BYE", kDialogTo) +
             "  <recv response=\"200\"/>\n",
         Case::Answer, {"Setup 127.0.0.2:16000", "Caps", "MSD", "Release 1011", "Deleted"}},
        // A REFER of no call of ours is answered 481.
        {"ReferOutsideADialogRefused", "127.0.0.2",
         Request("REFER sip:alice@[remote_ip]:[remote_port] SIP/2.0", "1 REFER", kTo, "",
                 "      Refer-To: <sip:3001@127.0.0.2>\n") +
             "  <recv response=\"481\"/>\n",
         Case::Answer, {}},
        // Progress with the record's media: 183 with our SDP and our own
        // Contact and User-Agent; a second progress sends nothing more.
        {"SessionProgressThenAnswer", "127.0.0.2",
         Invite(kOfferSDP) + "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"183\">\n" +
             "    <action>\n" + OwnChecks() + Check("early", "m=audio 7000 RTP/AVP 8") + "    </action>\n  </recv>\n" +
             "  <Reference variables=\"ownContact,ownAgent,early\"/>\n" +
             RecvOk(answerChecks, "answer,contact,allow") + ack + bye,
         Case::ProgressThenAnswer, {"Setup 127.0.0.2:16000", "Caps", "MSD", "Release 1011", "Deleted"}},
        // The far end's video reaches the record with the set-up, and the
        // record's video comes back in the 200 OK; refused, the line comes
        // back with port 0.
        {"VideoOfferedAndAnswered", "127.0.0.2",
         Invite(kVideoOfferSDP) + ringing +
             RecvOk(Check("audio", "m=audio 7000 RTP/AVP 8") + Check("video", "m=video 7002 RTP/AVP 34"),
                    "audio,video") +
             ack + bye,
         Case::Answer, {"Setup 127.0.0.2:16000", "Caps 2", "MSD", "Release 1011", "Deleted"}, 16, Case::Video,
         "video 16002"},
        {"VideoOfferedAndRefused", "127.0.0.2",
         Invite(kVideoOfferSDP) + ringing +
             RecvOk(Check("audio", "m=audio 7000 RTP/AVP 8") + Check("video", "m=video 0 RTP/AVP 34"), "audio,video") +
             ack + bye,
         Case::Answer, {"Setup 127.0.0.2:16000", "Caps", "MSD", "Release 1011", "Deleted"}, 16,
         Case::VideoRefused, "video 16002"},
        // Modem relay: the record hears the far end's udpsprt port, and the
        // 200 OK offers ours with the v150fw payload on the audio line.
        {"ModemRelayOfferedAndAnswered", "127.0.0.2",
         Invite(kModemRelayOfferSDP) + ringing +
             RecvOk(Check("firmware", "a=rtpmap:[0-9]+ v150fw/8000") + Check("relay", "m=audio 7004 udpsprt"),
                    "firmware,relay") +
             ack + bye,
         Case::Answer, {"Setup 127.0.0.2:16000", "Caps 3", "MSD", "Release 1011", "Deleted"}, 16,
         Case::ModemRelay, "modem 16004"},
        // OPTIONS is answered with what we take.
        {"OptionsAnswered", "127.0.0.2",
         Request("OPTIONS sip:alice@[remote_ip]:[remote_port] SIP/2.0", "1 OPTIONS", kTo) +
             "  <recv response=\"200\">\n    <action>\n" +
             Check("accept", "application/sdp", "Accept:") + Check("methods", "INFO", "Allow:") +
             Check("tagged", "tag=", "To:") + "    </action>\n  </recv>\n  <Reference variables=\"accept,methods,tagged\"/>\n",
         Case::Answer, {}},
        // Nothing of ours lives at 127.0.0.9: refused before any call.
        {"StrangerRefused", "127.0.0.9",
         Invite(kOfferSDP) + "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"403\"/>\n" +
             "  <send>\n    <![CDATA[\n      ACK sip:alice@[remote_ip]:[remote_port] SIP/2.0\n      [last_Via:]\n"
             "      [last_From:]\n      [last_To:]\n      [last_Call-ID:]\n      CSeq: 1 ACK\n"
             "      Max-Forwards: 70\n      Content-Length: 0\n\n    ]]>\n  </send>\n",
         Case::Answer, {}},
    };
}

// How an event reaches the record: digits as direct calls, the
// capability exchange and service results through its queue, the rest
// (set-up, release, deletion) as direct calls of the stack's thread.
enum class Path { Digit, Queued, Direct };

Path PathOf(const std::string& e) {
    if (e.rfind("Signal ", 0) == 0)
        return Path::Digit;
    for (const char* queued : {"Caps", "MSD", "RemHoldDone", "RemRetrieveDone", "PauseDone"})
        if (e.rfind(queued, 0) == 0)
            return Path::Queued;
    return Path::Direct;
}

// The events of events that come by path, in their order.
std::vector<std::string> Along(const std::vector<std::string>& events, Path path) {
    std::vector<std::string> out;
    for (const std::string& e : events)
        if (PathOf(e) == path)
            out.push_back(e);
    return out;
}

// The call control: each offered call gets a recording client.
class Listener : public H323ClientListener {
public:
    int IncomingCall(H323CallInterface* call, H323Message&) override {
        client = std::make_unique<SIPCallRecorder>();
        client->Bind(call);
        offered = static_cast<SIPCall*>(call);
        ++calls;
        return 1;
    }
    std::unique_ptr<SIPCallRecorder> client;
    SIPCall* offered = nullptr;
    std::atomic<int> calls{0};
};

class IncomingCallPeerTest : public testing::TestWithParam<Case> {
protected:
    // The record releases the call; it hears of the call's deletion.
    static void Release(SIPCall* call, int cause) {
        call->Disconnect(H323Reason(static_cast<H323Reason::ReleaseReason>(cause)));
    }
    // The record's H.450 invoke of opcode, as its call takes it.
    static void RemoteInvoke(SIPCall* call, int opcode) {
        H450Service* pdu = H450Service::Alloc(H450Service::InterpretationApdu(0));
        pdu->Add(APDU::Invoke(1, opcode, nullptr));
        call->SendService(*pdu, false);
    }
    // The record answers the far end's video (group 1) and modem relay
    // (group 2) with the capabilities the call gave it with the set-up.
    static void AnswerFurtherMedia(SIPCall* call, Case::Further further, MSCaps* answer) {
        if (further == Case::None)
            return;
        MSCaps* offered = call->GetCaps();
        MSCapsGroup* video = answer->AddGroup();
        MSCapsGroup* data = answer->AddGroup();
        for (int g = 1; offered != nullptr && g < offered->GroupCount(); ++g) {
            MSCapsGroup* group = offered->GetGroup(g);
            const MSCap* first = group->GetCap(0);
            const bool isVideo = first != nullptr && first->videoTag != -1;
            if (isVideo != (further != Case::ModemRelay))
                continue;
            MSCapsGroup* to = isVideo ? video : data;
            for (int i = 0; i < group->Count(); ++i)
                answer->Add(new MSCap(*group->GetCap(i)), to);
            if (further == Case::VideoRefused)
                continue;
            to->forward = new MSA();
            to->forward->rtp.Set(0x7F000001, isVideo ? 7002 : 7004);
        }
        if (further != Case::ModemRelay || offered == nullptr)
            return;
        // The v150fw payload rides with the audio: the offer's first
        // multiple-payload capability.
        MSCapsGroup* audio = answer->GetGroup(0);
        answer->Add(new MSCap(*offered->GetGroup(0)->GetCap(0)), audio);
    }
    static void SetUpTestSuite() { H323Init("Zentravox Tyxora", "2.1", 0); }
    static void TearDownTestSuite() { H323Cleanup(); }
    void TearDown() override {
        owner.Run([&] {
            stack.reset();
            listener.client.reset();
        });
    }

    TriggerThread owner;
    Listener listener;
    std::unique_ptr<SIP> stack;
    TempDir dir;
};

TEST_P(IncomingCallPeerTest, TheRecordHearsWhatTheTableSays) {
    const Case& c = GetParam();
    unsigned short ourPort = 0;
    owner.Run([&] {
        stack = std::make_unique<SIP>(static_cast<H323ClientListener*>(&listener), L"incoming", 0x7F000001, 0);
        ourPort = stack->localPort;
        // The phone's registration as the login makes it: the PBX on
        // 127.0.0.2 is its module address.
        SIP::AddPhone(UString("desk1"), "desk1", "alice", "127.0.0.2", "", "alice", "s3cret", 5060, 0, false, false,
                      false, false, "", 0, 0, nullptr);
    });
    const unsigned short pbxPort = UnusedPort();
    const std::string scenario = dir.File("pbx.xml");
    std::ofstream(scenario) << Scenario(c.steps);
    ChildProcess sipp({"sipp", "127.0.0.1:" + std::to_string(ourPort), "-sf", scenario, "-i", c.source, "-p",
                       std::to_string(pbxPort), "-m", "1", "-t", "u1", "-nostdin", "-timeout", "60s",
                       "-timeout_error", "-trace_err", "-error_file", dir.File("errors.log"), "-trace_msg",
                       "-message_file", dir.File("messages.log")});
    ASSERT_TRUE(sipp.Started());

    if (!c.events.empty()) {
        ASSERT_TRUE(WaitFor([&] { return listener.calls.load() == 1; }, kGuardMs)) << sipp.Output();
        SIPCallRecorder* client = listener.client.get();
        ASSERT_TRUE(client->WaitForPrefix("Setup", kGuardMs)) << sipp.Output();
        EXPECT_EQ(client->SetupMedia(), c.setupMedia);
        owner.Run([&] {
            SIPCall* call = listener.offered;
            if (c.record == Case::Alert || c.record == Case::Release) {
                call->Alerting(nullptr, 0, 0);
                if (c.record == Case::Release)
                    Release(call, c.releaseCause);
                return;
            }
            if (c.record == Case::AnswerOfferless) {
                call->Alerting(nullptr, 0, 0);
                call->Connect(nullptr, nullptr, nullptr);
                return;
            }
            MSCaps answer;
            MSCapsGroup* audio = answer.AddGroup();
            answer.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 20), audio);
            audio->forward = new MSA();
            audio->forward->rtp.Set(0x7F000001, 7000);
            audio->forward->cap = MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 20);
            AnswerFurtherMedia(call, c.further, &answer);
            if (c.record == Case::ProgressThenAnswer) {
                call->Progress(0, 0, H323Reason(H323Reason::undefinedReason), &answer, nullptr);
                call->Progress(0, 0, H323Reason(H323Reason::undefinedReason), &answer, nullptr);
            } else {
                call->Alerting(nullptr, 0, 0);
            }
            call->Connect(nullptr, &answer, nullptr);
            if (c.record == Case::ReleaseBeforeAck)
                Release(call, c.releaseCause);
        });
        if (c.record == Case::HoldAndRetrieve) {
            ASSERT_TRUE(client->WaitFor("MSD", kGuardMs)) << sipp.Output();
            owner.Run([&] { RemoteInvoke(listener.offered, APDU::RemoteHold); });
            ASSERT_TRUE(client->WaitFor("RemHoldDone", kGuardMs)) << sipp.Output();
            owner.Run([&] { RemoteInvoke(listener.offered, APDU::RemoteRetrieve); });
            ASSERT_TRUE(client->WaitFor("RemRetrieveDone", kGuardMs)) << sipp.Output();
            owner.Run([&] { Release(listener.offered, 16); });
        }
        if (c.record == Case::HoldThenRetrieve) {
            ASSERT_TRUE(client->WaitFor("MSD", kGuardMs)) << sipp.Output();
            owner.Run([&] {
                RemoteInvoke(listener.offered, APDU::RemoteHold);
                RemoteInvoke(listener.offered, APDU::RemoteRetrieve);
            });
            ASSERT_TRUE(client->WaitFor("RemRetrieveDone", kGuardMs)) << sipp.Output();
            owner.Run([&] { Release(listener.offered, 16); });
        }
        ASSERT_TRUE(client->WaitFor(c.events.back(), kGuardMs))
            << testing::PrintToString(client->Events()) << ReadAll(dir.File("errors.log"));
    }
    EXPECT_EQ(sipp.Wait(kGuardMs), 0) << sipp.Output();
    owner.Run([] {});
    if (c.events.empty()) {
        EXPECT_EQ(listener.calls.load(), 0);
        return;
    }
    // Each path keeps its own order; a queued capability message may run
    // after a release that came straight on the stack's thread.
    const std::vector<std::string> heard = listener.client->Events();
    for (Path path : {Path::Digit, Path::Queued, Path::Direct})
        EXPECT_EQ(Along(heard, path), Along(c.events, path)) << testing::PrintToString(heard);
}

// A phone of our registrar: it registers with its password from
// 127.0.0.3; an INVITE in its name from 127.0.0.4 is challenged with a 407,
// refused 403 with a wrong answer and taken with the right one.
class RegisteredCallerTest : public testing::Test {
protected:
    static void SetUpTestSuite() { H323Init("Zentravox Tyxora", "2.1", 0); }
    static void TearDownTestSuite() { H323Cleanup(); }
    void SetUp() override {
        owner.Run([&] {
            stack = std::make_unique<SIP>(static_cast<H323ClientListener*>(&listener), L"incoming", 0x7F000001, 0);
            ourPort = stack->localPort;
            stack->registrationPolicy = [](Registration* r) {
                if (r->hasAlias)
                    return 200;  // the password was proved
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
        owner.Run([&] {
            stack.reset();
            listener.client.reset();
        });
    }
    // SIPp from source runs steps to the end.
    int Run(const std::string& source, const std::string& steps, const std::string& name) {
        const std::string scenario = dir.File(name + ".xml");
        std::ofstream(scenario) << Scenario(steps);
        ChildProcess sipp({"sipp", "127.0.0.1:" + std::to_string(ourPort), "-sf", scenario, "-i", source, "-p",
                           std::to_string(UnusedPort()), "-m", "1", "-t", "u1", "-nostdin", "-timeout", "60s",
                           "-timeout_error", "-trace_err", "-error_file", dir.File(name + ".log")});
        if (!sipp.Started())
            return -1;
        int status = sipp.Wait(kGuardMs);
        if (status != 0) {
            std::ifstream errors(dir.File(name + ".log"));
            ADD_FAILURE() << name << ": " << std::string(std::istreambuf_iterator<char>(errors), {});
        }
        return status;
    }
    // The 407 and its ACK.
    static std::string Challenged() {
        return "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"407\" auth=\"true\"/>\n" +
               Request("ACK sip:alice@[remote_ip]:[remote_port] SIP/2.0", "1 ACK", kDialogTo, "", "", kInviteBranch);
    }
    // SIPp answers a challenge for the Request-URI without user part: the
    // INVITE names none.
    static std::string InviteAs(const std::string& cseq, const std::string& extra) {
        return Request("INVITE sip:[remote_ip]:[remote_port] SIP/2.0", cseq + " INVITE", kTo, kOfferSDP, extra);
    }

    TriggerThread owner;
    Listener listener;
    std::unique_ptr<SIP> stack;
    unsigned short ourPort = 0;
    TempDir dir;
};

TEST_F(RegisteredCallerTest, FromElsewhereOnlyWithThePassword) {
    auto registering = [](int cseq, const std::string& auth) {
        return "  <send retrans=\"500\">\n    <![CDATA[\n      REGISTER sip:[remote_ip]:[remote_port] SIP/2.0\n"
               "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
               "      From: <sip:alice@[local_ip]>;tag=[call_number]\n      To: <sip:alice@[local_ip]>\n"
               "      Call-ID: [call_id]\n      CSeq: " + std::to_string(cseq) + " REGISTER\n"
               "      Contact: <sip:alice@[local_ip]:[local_port];transport=[transport]>\n      Expires: 300\n" +
               auth + "      Max-Forwards: 70\n      Content-Length: 0\n\n    ]]>\n  </send>\n";
    };
    const std::string registerAndCall =
        registering(1, "") + "  <recv response=\"401\" auth=\"true\"/>\n" +
        registering(2, "      [authentication username=alice password=s3cret]\n") + "  <recv response=\"200\"/>\n";
    // The registration and the calls are alice's of 127.0.0.3.
    auto asAlice = [](std::string steps) {
        const std::string caller = "\"Bob\" <sip:2001@[local_ip]:[local_port]>";
        for (size_t at; (at = steps.find(caller)) != std::string::npos;)
            steps.replace(at, caller.size(), "<sip:alice@127.0.0.3>");
        return steps;
    };
    ASSERT_EQ(Run("127.0.0.3", asAlice(registerAndCall), "register"), 0);
    // From elsewhere: a wrong answer to the challenge is refused.
    ASSERT_EQ(Run("127.0.0.4",
                  asAlice(InviteAs("1", "") + Challenged() +
                          InviteAs("2", "      [authentication username=alice password=wrong]\n") +
                          "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"403\"/>\n"),
                  "wrong"),
              0);
    EXPECT_EQ(listener.calls.load(), 0);
    // And the right one is taken.
    const std::string steps =
        asAlice(InviteAs("1", "") + Challenged() +
                InviteAs("2", "      [authentication username=alice password=s3cret]\n") +
                "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"180\"/>\n");
    const std::string scenario = dir.File("right.xml");
    std::ofstream(scenario) << Scenario(steps);
    ChildProcess sipp({"sipp", "127.0.0.1:" + std::to_string(ourPort), "-sf", scenario, "-i", "127.0.0.4", "-p",
                       std::to_string(UnusedPort()), "-m", "1", "-t", "u1", "-nostdin", "-timeout", "60s",
                       "-timeout_error"});
    ASSERT_TRUE(sipp.Started());
    ASSERT_TRUE(WaitFor([&] { return listener.calls.load() == 1; }, kGuardMs)) << sipp.Output();
    ASSERT_TRUE(listener.client->WaitForPrefix("Setup", kGuardMs));
    owner.Run([&] { listener.offered->Alerting(nullptr, 0, 0); });
    EXPECT_EQ(sipp.Wait(kGuardMs), 0) << sipp.Output();
    owner.Run([&] { listener.offered->Disconnect(H323Reason(static_cast<H323Reason::ReleaseReason>(16))); });
}

INSTANTIATE_TEST_SUITE_P(Table, IncomingCallPeerTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
