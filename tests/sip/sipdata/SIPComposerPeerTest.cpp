// The composer's requests checked by programs no one here wrote: each is sent
// through the transport to kamailio, whose route runs its sanity checks on
// it (request and header URIs parsed, CSeq, Content-Length, Expires, digest
// credentials, tags) and answers 200, or answers the reason it refused the
// request. dumpcap records the loopback of the test's own network namespace
// meanwhile, and tshark must read from every SDP we sent the codecs, port
// and direction that were offered, and from every request the headers that
// were composed, no more.

#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPCap.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMessageTemplate.h"
#include "sip/sipdata/SIPXMLDoc.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/sipdata/SIPMessageWaiting.h"
#include "sip/siptransport/SIPTransMsg.h"
#include "sip/siptransport/SIPTransport.h"
#include "sip/siptransport/SIPTransportReceiver.h"
#include "tests/sip/sipdata/SIPDialogInfoSamples.h"
#include "tests/sip/siptransport/StubUserAgent.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Bounds of the waits for the outside programs, never an ordering.
constexpr int kGuardMs = 60000;
constexpr const char* kPeer = "127.0.0.2";
// A datagram to this port, where nothing listens, marks the end of the
// requests in the capture: once tshark finds it, every frame before it is
// in the file.
constexpr unsigned short kMarkerPort = 2731;

// Every request that passes the sanity checks is answered 200; the module
// answers the others itself with the reason.
const char kConfig[] =
    "#!KAMAILIO\n"
    "debug=2\n"
    "log_stderror=yes\n"
    "children=1\n"
    "tcp_children=1\n"
    "auto_aliases=no\n"
    "listen=udp:127.0.0.2:5060\n"
    "listen=tcp:127.0.0.2:5060\n"
    "loadmodule \"pv.so\"\n"
    "loadmodule \"xlog.so\"\n"
    "loadmodule \"sl.so\"\n"
    "loadmodule \"sanity.so\"\n"
    // Every check the module has; the URIs of the request line, From, To
    // and Contact.
    "modparam(\"sanity\", \"default_checks\", 32743)\n"
    "modparam(\"sanity\", \"uri_checks\", 15)\n"
    "event_route[core:worker-one-init] {\n"
    "    xlog(\"L_INFO\", \"kamailio ready\\n\");\n"
    "}\n"
    "request_route {\n"
    "    xlog(\"L_INFO\", \"request $rm $ci $cs\\n\");\n"
    "    if (!sanity_check()) {\n"
    "        xlog(\"L_ERR\", \"insane $rm $ci\\n\");\n"
    "        exit;\n"
    "    }\n"
    "    sl_send_reply(\"200\", \"OK\");\n"
    "}\n";

void SendMarker() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMarkerPort);
    to.sin_addr.s_addr = htonl(0x7F000001);
    sendto(fd, "end", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
}

bool MarkerCaptured(const std::string& capture) {
    ProgramResult seen = RunProgram({"tshark", "-n", "-r", capture, "-Y", "udp.port==" + std::to_string(kMarkerPort)});
    return seen.status == 0 && !seen.out.empty();
}

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, sep);)
        parts.push_back(part);
    return parts;
}

// The answers kamailio sends, in order: Call-ID, CSeq number and method,
// and the status.
class Answers : public SIPTransportReceiver {
public:
    void ErrorFromTransport(int result) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(result);
        ++count_;
    }
    void ReceiveFromTransport(SIPMessage* message) override {
        std::unique_ptr<SIPMessage> owned(message);
        SIPStatusLine* status = message->GetStatusLine();
        std::lock_guard<std::mutex> lock(mutex_);
        codes_[Key(*message)] = status != nullptr ? status->codeText.str() + " " + status->reason.str() : "?";
        ++count_;
    }
    static std::string Key(const SIPMessage& m) {
        return m.callId.str() + " " + m.cseqNumberText.str() + " " + m.methodText.str();
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    std::map<std::string, std::string> Codes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return codes_;
    }
    std::vector<int> Errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

private:
    std::mutex mutex_;
    size_t count_ = 0;
    std::map<std::string, std::string> codes_;
    std::vector<int> errors_;
};

// The header names of a message text, in order.
std::vector<std::string> HeaderNames(const std::string& text, const std::string& lineEnd) {
    std::vector<std::string> names;
    size_t at = text.find(lineEnd);  // past the start line, when there is one
    at = text.compare(0, 4, "SIP/") == 0 || text.find(" SIP/2.0" + lineEnd) < at ? at + lineEnd.size() : 0;
    for (size_t end; (end = text.find(lineEnd, at)) != std::string::npos && end > at; at = end + lineEnd.size())
        names.push_back(text.substr(at, text.find(':', at) - at));
    return names;
}

// What tshark must read from an SDP we sent: the media port, the codecs by
// their rtpmap names and the direction attribute.
struct Offered {
    std::string port;
    std::string codecs;  // comma-separated, in order
    std::string direction;
};

// The lines every request of a call shares, filled as the SIP call and the
// registration fill them.
class Request {
public:
    Request(SIPTransportType transport, unsigned short port, SIPMethod method, const std::string& requestUri,
            const std::string& callId, int cseq)
        : t(SIP_REQUEST, transport) {
        t.AddLine(method)->SetURI(requestUri);
        SIPMessageLine* via = t.AddLine(HDR_Via);
        via->SetURI("127.0.0.1:" + std::to_string(port));
        via->SetRandStr(";rport");
        t.AddLine(HDR_Max_Forwards)->SetValue(70);
        from = t.AddLine(HDR_From);
        from->SetURI("sip:201@127.0.0.2");
        from->SetDisplayName("Anna Berg");
        from->SetBoolVal(true);
        from->SetRandStr("from" + callId);
        to = t.AddLine(HDR_To);
        to->SetURI("sip:305@127.0.0.2");
        t.AddLine(HDR_Call_ID)->SetRandStr(callId);
        t.AddLine(HDR_CSeq)->SetValue(cseq);
        contact = t.AddLine(HDR_Contact);
        contact->SetURI("sip:201@127.0.0.1:" + std::to_string(port));
        t.AddLine(HDR_User_Agent);
    }
    SIPMessageLine* Add(SIPMessageHeader header) { return t.AddLine(header); }
    void Add(SIPMessageHeader header, const std::string& text) { t.AddLine(header)->SetRandStr(text); }
    // Content-Type when there is a body, then Content-Length; the message.
    SIPMessage* Form(const std::string& contentType = "") {
        if (!contentType.empty())
            Add(HDR_Content_Type, contentType);
        t.AddLine(HDR_Content_Length)->SetValue(t.body.length());
        return t.FormSIPMessage();
    }

    SIPMessageTemplate t;
    SIPMessageLine* from;
    SIPMessageLine* to;
    SIPMessageLine* contact;
};

class ComposerPeerTest : public testing::Test {
protected:
    void SetUp() override {
        dialog.SetAEnd(new SIPCall());
        dialog.aEnd->mediaAddr = "127.0.0.1";
    }
    void TearDown() override {
        owner.Run([&] { transport.reset(); });
    }

    // Everything composed for one transport, in the order it is sent.
    void Compose(SIPTransportType transport, unsigned short port) {
        const std::string tp = transport == SIP_UDP ? "udp" : "tcp";
        SIPCall& call = static_cast<SIPCall&>(*dialog.aEnd);
        auto add = [&](const std::string& name, SIPMessage* message) {
            ASSERT_NE(message, nullptr) << name;
            message->SetSendInfo(SIPData(kPeer), SIPData("5060"), transport);
            sent.emplace_back(name, message);
        };

        Request reg(transport, port, SIP_REGISTER, "sip:127.0.0.2", "reg-" + tp, 1);
        reg.to->SetURI("sip:201@127.0.0.2");
        reg.contact->SetRandStr(";expires=3600\r\n");
        reg.Add(HDR_Expires)->SetValue(3600);
        reg.Add(HDR_Authorization,
                "username=\"201\", realm=\"pbx\", nonce=\"5f1e2d3c\", uri=\"sip:127.0.0.2\", "
                "response=\"0123456789abcdef0123456789abcdef\", algorithm=MD5");
        reg.Add(HDR_Allow);
        reg.Add(HDR_Supported);
        add("REGISTER", reg.Form());

        const std::string callId = "call-" + tp;
        call.mediaPort = "6600";
        call.sendRecv = true;
        OSIndirectList offer(1);
        offer.Append(new SIPCap(8, 1, 20));
        offer.Append(new SIPCap(0, 3, 20));
        offer.Append(new SIPCap(9, 5, 20));
        offer.Append(new SIPCap(18, 11, 20));
        Request invite(transport, port, SIP_INVITE, "sip:305@127.0.0.2", callId, 1);
        invite.Add(HDR_Allow);
        invite.Add(HDR_Supported);
        invite.Add(HDR_P_Asserted_Identity)->SetURI("sip:201@127.0.0.2");
        ASSERT_TRUE(invite.t.FormSDPMsgBody(&dialog, nullptr, &offer, 0, false));
        add("INVITE", invite.Form("application/sdp"));
        offered[callId + " 1"] = {"6600", "PCMA,PCMU,G722,G729,telephone-event", "sendrecv"};

        // The far end put us on hold: its sendonly mirrored as recvonly.
        call.mediaPort = "6602";
        call.sendRecv = false;
        call.recvOnly = true;
        OSIndirectList held(1);
        held.Append(new SIPCap(0, 3, 30));
        Request reinvite(transport, port, SIP_INVITE, "sip:305@127.0.0.2", callId, 2);
        reinvite.to->SetBoolVal(true);
        reinvite.to->SetRandStr("kamailio-tag");
        ASSERT_TRUE(reinvite.t.FormSDPMsgBody(&dialog, nullptr, &held, 0, false));
        add("re-INVITE", reinvite.Form("application/sdp"));
        offered[callId + " 2"] = {"6602", "PCMU,telephone-event", "recvonly"};
        call.recvOnly = false;

        Request refer(transport, port, SIP_REFER, "sip:305@127.0.0.2", callId, 3);
        refer.to->SetBoolVal(true);
        refer.to->SetRandStr("kamailio-tag");
        SIPMessageLine* referTo = refer.Add(HDR_Refer_To);
        referTo->SetURI("sip:306@127.0.0.2");
        referTo->SetURIParamStr("?Replaces=other%40127.0.0.1%3Bto-tag%3D1%3Bfrom-tag%3D2");
        refer.Add(HDR_Referred_By)->SetURI("sip:201@127.0.0.2");
        add("REFER", refer.Form());

        Request fragment(transport, port, SIP_NOTIFY, "sip:305@127.0.0.2", callId, 4);
        fragment.to->SetBoolVal(true);
        fragment.to->SetRandStr("kamailio-tag");
        fragment.Add(HDR_Event, "refer");
        fragment.Add(HDR_Subscription_State, "terminated;reason=noresource");
        fragment.t.FormSIPFragMsgBody("SIP/2.0 200 OK\r\n");
        add("NOTIFY sipfrag", fragment.Form("message/sipfrag"));

        Request bye(transport, port, SIP_BYE, "sip:305@127.0.0.2", callId, 5);
        bye.to->SetBoolVal(true);
        bye.to->SetRandStr("kamailio-tag");
        add("BYE", bye.Form());

        Request cancel(transport, port, SIP_CANCEL, "sip:306@127.0.0.2", "cancel-" + tp, 1);
        add("CANCEL", cancel.Form());

        Request subscribe(transport, port, SIP_SUBSCRIBE, "sip:201@127.0.0.2", "sub-" + tp, 1);
        subscribe.to->SetURI("sip:201@127.0.0.2");
        subscribe.Add(HDR_Event, "message-summary");
        subscribe.Add(HDR_Accept, "application/simple-message-summary");
        subscribe.Add(HDR_Expires)->SetValue(3600);
        add("SUBSCRIBE", subscribe.Form());

        SIPMessageWaiting counts;
        counts.counts[0] = 5;
        counts.counts[1] = 2;
        counts.counts[3] = 1;
        Request summary(transport, port, SIP_NOTIFY, "sip:201@127.0.0.1", "sub-" + tp, 2);
        summary.Add(HDR_Event, "message-summary");
        summary.Add(HDR_Subscription_State, "active;expires=3600");
        summary.t.FormSMSMsgBody(&counts);
        add("NOTIFY message-summary", summary.Form("application/simple-message-summary"));

        SIPXMLDoc doc(XD_DIALOG_INFO);
        BuildParkDocument(doc);
        Request dialogInfo(transport, port, SIP_NOTIFY, "sip:201@127.0.0.1", "park-" + tp, 1);
        dialogInfo.Add(HDR_Event, "dialog");
        dialogInfo.Add(HDR_Subscription_State, "active;expires=60");
        doc.Render();
        dialogInfo.t.FormXMLMsgBody(doc.text);
        add("NOTIFY dialog-info", dialogInfo.Form("application/dialog-info+xml"));

        // Values from outside: quotes and backslashes in names and free
        // texts, numbers with the characters a URI must escape.
        Request odd(transport, port, SIP_INVITE, "sip:3#0 5\"@127.0.0.2", "odd-" + tp, 1);
        odd.from->SetDisplayName("Anna \"Al\" \\ Berg, <sip:evil@x>");
        odd.to->SetURI("sip:3#0 5\"<x>;tag=evil@127.0.0.2");
        odd.to->SetDisplayName("\\\"");
        odd.Add(HDR_P_Access_Network_Info, "node \"7\" \\");
        SIPMessageLine* asserted = odd.Add(HDR_P_Asserted_Identity);
        asserted->SetURI("sip:2 0@127.0.0.2");
        asserted->SetDisplayName("A\\\"");
        call.mediaPort = "6604";
        call.sendOnly = true;
        OSIndirectList one(1);
        one.Append(new SIPCap(9, 5, 20));
        ASSERT_TRUE(odd.t.FormSDPMsgBody(&dialog, nullptr, &one, 0, false));
        add("INVITE with odd values", odd.Form("application/sdp"));
        offered["odd-" + tp + " 1"] = {"6604", "G722,telephone-event", "sendonly"};
        call.sendOnly = false;
    }

    // One request at a time, each once the one before it was answered, so
    // that every request has frames of its own in the capture.
    void Send() {
        for (size_t i = 0; i < sent.size(); ++i) {
            SIPMessage* message = sent[i].second.release();
            SIPData wire;
            ASSERT_TRUE(message->Render(wire));
            keys.push_back(Answers::Key(*message));
            headers[keys.back()] = HeaderNames(wire.str(), "\r\n");
            owner.Run([&] { transport->QMsgFromTransaction(new SIPTransMsg(message, &answers, true)); });
            ASSERT_TRUE(WaitFor([&] { return answers.Count() > i; }, kGuardMs)) << sent[i].first;
        }
    }

    TriggerThread owner;
    StubUserAgent stack;
    std::unique_ptr<SIPTransport> transport;
    Answers answers;
    SIPDialog dialog;
    std::vector<std::pair<std::string, std::unique_ptr<SIPMessage>>> sent;
    std::map<std::string, Offered> offered;  // by Call-ID and CSeq number
    std::vector<std::string> keys;           // Call-ID, CSeq number and method of each sent
    std::map<std::string, std::vector<std::string>> headers;  // by key
};

TEST_F(ComposerPeerTest, KamailioAnswersEveryComposedRequestAndTsharkReadsWhatWasOffered) {
    if (!RunInNewNetNamespace())
        return;
    TempDir dir;
    const std::string capture = dir.File("requests.pcapng");
    ChildProcess dumpcap({"dumpcap", "-q", "-i", "lo", "-f",
                          "port 5060 or udp port " + std::to_string(kMarkerPort), "-w", capture});
    ASSERT_TRUE(dumpcap.WaitForLine("File: ", kGuardMs)) << "dumpcap did not start: " << dumpcap.Output();
    std::ofstream(dir.File("kamailio.cfg")) << kConfig;
    ChildProcess kamailio({"kamailio", "-f", dir.File("kamailio.cfg"), "-DD", "-E", "-m", "16", "-M", "4", "-Y",
                           dir.Path(), "-w", dir.Path()});
    ASSERT_TRUE(kamailio.WaitForLine("kamailio ready", kGuardMs)) << kamailio.Output();

    unsigned short port = 0;
    owner.Run([&] {
        transport = std::make_unique<SIPTransport>(&stack, 0, 0);
        ASSERT_TRUE(transport->Start());
        stack.transport = transport.get();
        stack.responses = &answers;
        port = transport->Port();
    });
    ASSERT_NE(port, 0);
    Compose(SIP_UDP, port);
    Compose(SIP_TCP, port);
    ASSERT_FALSE(HasFatalFailure());
    Send();
    std::map<std::string, std::string> codes = answers.Codes();
    for (const std::string& key : keys)
        EXPECT_EQ(codes[key], "200 OK") << key << "\n" << kamailio.Output();
    EXPECT_EQ(answers.Errors(), std::vector<int>());
    ASSERT_FALSE(HasFatalFailure());

    SendMarker();
    ASSERT_TRUE(WaitFor([&] { return MarkerCaptured(capture); }, kGuardMs)) << dumpcap.Output();
    dumpcap.Stop();

    // Every SDP we sent, as tshark reads it.
    ProgramResult sdp = RunProgram({"tshark", "-n", "-r", capture, "-Y", "sdp && ip.dst==127.0.0.2", "-T", "fields",
                                    "-E", "separator=|", "-E", "aggregator=,", "-e", "sip.Call-ID", "-e",
                                    "sip.CSeq.seq", "-e", "sdp.media.port", "-e", "sdp.mime.type", "-e",
                                    "sdp.media_attr"});
    ASSERT_EQ(sdp.status, 0) << sdp.out;
    std::map<std::string, Offered> read;
    for (const std::string& row : Split(sdp.out, '\n')) {
        std::vector<std::string> f = Split(row, '|');
        ASSERT_EQ(f.size(), 5u) << row;
        std::string direction;
        for (const std::string& attribute : Split(f[4], ',')) {
            if (attribute == "sendrecv" || attribute == "sendonly" || attribute == "recvonly" ||
                attribute == "inactive")
                direction += attribute;
        }
        read[f[0] + " " + f[1]] = {f[2], f[3], direction};
    }
    ASSERT_EQ(read.size(), offered.size()) << sdp.out;
    for (const auto& [key, expected] : offered) {
        SCOPED_TRACE(key);
        EXPECT_EQ(read[key].port, expected.port);
        EXPECT_EQ(read[key].codecs, expected.codecs);
        EXPECT_EQ(read[key].direction, expected.direction);
    }

    // Every request as tshark reads it: the header lines we composed, and
    // no tag where a number tried to bring its own.
    ProgramResult requests = RunProgram({"tshark", "-n", "-r", capture, "-Y", "sip.Request-Line && ip.dst==127.0.0.2",
                                         "-T", "fields", "-E", "separator=|", "-e", "sip.Call-ID", "-e",
                                         "sip.CSeq.seq", "-e", "sip.CSeq.method", "-e", "sip.to.tag", "-e",
                                         "sip.msg_hdr"});
    ASSERT_EQ(requests.status, 0) << requests.out;
    std::vector<std::string> rows = Split(requests.out, '\n');
    ASSERT_EQ(rows.size(), keys.size()) << requests.out;
    for (const std::string& row : rows) {
        std::vector<std::string> f = Split(row, '|');
        ASSERT_EQ(f.size(), 5u) << row;
        const std::string key = f[0] + " " + f[1] + " " + f[2];
        SCOPED_TRACE(key);
        ASSERT_EQ(headers.count(key), 1u);
        // tshark writes the line ends of the header block as \r\n.
        EXPECT_GE(headers[key].size(), 8u);
        EXPECT_EQ(HeaderNames(f[4], "\\r\\n"), headers[key]);
        if (f[0].rfind("odd-", 0) == 0) {
            EXPECT_EQ(f[3], "");
        }
    }
}

}  // namespace
