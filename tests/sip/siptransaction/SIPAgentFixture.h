#pragma once
// A SIP stack on loopback whose new user agents are SIPProxyServers, run on
// a thread of its own with the clock frozen (timers move only through the
// clock seam), and a UDP socket that plays the far end. The agents' INVITE
// from the far end is answered the way the call's answering code does it: a
// dialog with our tag, a call bound to a recording client, and a 200 OK.

#include "h323/H323Client.h"
#include "h323/H323Message.h"
#include "kernel/OSClock.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPProxyServer.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// What the call record hears: "Release 1011", "Deleted".
class ReleaseRecorder : public H323Client {
public:
    bool OnRelease(H323Message& message) override {
        events.push_back("Release " + std::to_string(message.GetReason().GetReason()));
        return true;
    }
    bool OnCallDeleted() override {
        // The capability set is already gone when the record hears of it.
        capsAtDeletion = call != nullptr && call->GetCaps() != nullptr;
        events.push_back("Deleted");
        return true;
    }
    std::vector<std::string> events;
    bool capsAtDeletion = false;
};

class AnsweringAgent : public SIPProxyServer {
public:
    AnsweringAgent(SIP* sip, std::vector<AnsweringAgent*>* made, ReleaseRecorder* client)
        : SIPProxyServer(sip, nullptr), client_(client) {
        made->push_back(this);
    }
    void ReceiveRequest(SIPMessage* m) override {
        if (m->GetMethod() != SIP_INVITE || !m->fromNetwork || FirstDialog() != nullptr)
            return SIPProxyServer::ReceiveRequest(m);
        SIPData tag("ours");
        m->to->AddParam("tag", tag);
        m->toTag = tag;
        auto* d = new SIPDialog(this, m->callId, tag, m->fromTag);
        d->fromURI = m->fromURIText;
        d->toURI = m->toURIText;
        d->remoteTarget = m->contactURIText;
        d->sessionSecs = sessionSecs;
        d->SetDialogInitialReqMsg(m->Duplicate());
        SetPSInitialReqMsg(m);
        auto* call = new SIPCall(d);
        call->callingNumber = "200";
        d->SetAEnd(call);
        AddDialog(d);
        if (client_ != nullptr)
            client_->Bind(call);
        Send200OK(m);
        d->StartSessionTimer();
    }
    int32_t sessionSecs = -1;

private:
    ReleaseRecorder* client_;
};

class AgentFixture : public testing::Test {
protected:
    void SetUp() override {
        OSClockSeam::Freeze();
        owner.Run([&] {
            stack = std::make_unique<SIP>(nullptr, L"agenttest", 0x7F000001, 0);
            port = stack->localPort;
            client = std::make_unique<ReleaseRecorder>();
            stack->makeUserAgent = [this](SIPCall*) {
                auto* agent = new AnsweringAgent(stack.get(), &made, client.get());
                agent->sessionSecs = sessionSecs;
                return agent;
            };
        });
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        owner.Run([&] {
            stack.reset();
            client.reset();
        });
        OSClockSeam::Reset();
    }

    std::string Invite(const std::string& callId = "c1", const std::string& branch = "z9hG4bK-i1") {
        std::string p = std::to_string(peer.Port());
        return "INVITE sip:200@127.0.0.1:" + std::to_string(port) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + p +
               ";branch=" + branch + "\r\nFrom: <sip:far@127.0.0.1>;tag=far1\r\nTo: <sip:200@127.0.0.1>\r\nCall-ID: " +
               callId + "\r\nCSeq: 7 INVITE\r\nContact: <sip:far@127.0.0.1:" + p +
               ">\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    }
    // The INVITE made no offer: the ACK answers our 200's.
    std::string Ack(const std::string& callId = "c1") {
        std::string p = std::to_string(peer.Port());
        const std::string sdp = "v=0\r\no=far 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                "m=audio 16000 RTP/AVP 8\r\n";
        return "ACK sip:200@127.0.0.1:" + std::to_string(port) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + p +
               ";branch=z9hG4bK-a1\r\nFrom: <sip:far@127.0.0.1>;tag=far1\r\nTo: <sip:200@127.0.0.1>;tag=ours\r\nCall-ID: " +
               callId + "\r\nCSeq: 7 ACK\r\nMax-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
               std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    }
    void Send(const std::string& text) { ASSERT_TRUE(peer.SendTo(text, port)); }
    // The next datagram of the stack ("" when none comes).
    std::string Read() { return peer.Read(65536, 60000); }
    // A request of the far end as the transport hands it over.
    SIPMessage* FromPeer(const std::string& text) {
        return SIPMessage::Parse(SIPData(text.c_str()), SIPData("127.0.0.1"),
                                 SIPData(std::to_string(peer.Port()).c_str()), SIP_UDP);
    }
    AnsweringAgent* Agent() {
        AnsweringAgent* a = nullptr;
        owner.Run([&] { a = made.empty() ? nullptr : made.back(); });
        return a;
    }
    std::vector<std::string> Events() {
        std::vector<std::string> out;
        owner.Run([&] { out = client->events; });
        return out;
    }

    TriggerThread owner;
    std::unique_ptr<SIP> stack;
    std::unique_ptr<ReleaseRecorder> client;
    std::vector<AnsweringAgent*> made;
    int32_t sessionSecs = -1;
    PlainSocket peer{SOCK_DGRAM};
    unsigned short port = 0;
};

inline std::string StatusLineOf(const std::string& text) { return text.substr(0, text.find("\r\n")); }

inline std::string HeaderOf(const std::string& text, const std::string& name) {
    size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 4;
    return text.substr(at, text.find("\r\n", at) - at);
}
