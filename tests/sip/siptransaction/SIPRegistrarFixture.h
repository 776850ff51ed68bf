#pragma once
// A loopback stack with the registrar and notifier it makes, run on a thread
// of its own with the clock frozen (their sweeps and cycles move through the
// clock seam), a registration policy of the test's, and a UDP socket that
// plays a registering agent: what the registrar and notifier tests share.

#include "h323/Registration.h"
#include "kernel/OSClock.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipdata/SIPDigest.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/siptransaction/SIPContact.h"
#include "sip/siptransaction/SIPRegistrar.h"
#include "sip/siptransaction/SIPRegistration.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The stack with a policy of the test's: users with a password are
// challenged until they prove it, open users are accepted at once, anyone
// else is refused. It notes the names the records carried and the
// registrations reported ended.
class RegistrarStack : public SIP {
public:
    using SIP::SIP;
    bool UnRegistered(Registration* r) override {
        ended.push_back(r->text1);
        return true;
    }
    int Decide(Registration* r) {
        names.push_back(r->alias);
        if (open.count(r->text1) != 0)
            return 200;
        auto account = passwords.find(r->text1);
        if (account == passwords.end())
            return verdictForStrangers;
        if (r->hasAlias)
            return 200;
        r->privateRef.assign(account->second.begin(), account->second.end());
        r->privateRef.push_back(0);
        r->privateRefLength = static_cast<int>(account->second.size());
        return 11;
    }
    std::map<std::string, std::string> passwords;
    std::set<std::string> open;
    int verdictForStrangers = 9;
    std::vector<std::wstring> names;
    std::vector<std::string> ended;
};

struct Register {
    std::string user = "alice";
    std::vector<std::string> contacts;  // Contact values
    std::string expires;                // none when empty
    std::string callId = "reg-call";
    int cseq = 1;
    std::string authorization;          // Authorization value
    std::string requestUri;             // the usual when empty
    std::string via;                    // the peer's own when empty
    std::string userAgent;
};

inline std::string StatusOf(const std::string& text) { return text.substr(0, text.find("\r\n")); }

inline std::string HeaderOf(const std::string& text, const std::string& name) {
    size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 4;
    return text.substr(at, text.find("\r\n", at) - at);
}

inline std::vector<std::string> HeadersOf(const std::string& text, const std::string& name) {
    std::vector<std::string> out;
    for (size_t at = text.find("\r\n" + name + ": "); at != std::string::npos;
         at = text.find("\r\n" + name + ": ", at + 2)) {
        size_t from = at + name.size() + 4;
        out.push_back(text.substr(from, text.find("\r\n", from) - from));
    }
    return out;
}

class RegistrarFixture : public testing::Test {
protected:
    void SetUp() override {
        OSClockSeam::Freeze();
        owner.Run([&] {
            stack = std::make_unique<RegistrarStack>(nullptr, L"registrartest", 0x7F000001, 0);
            port = stack->localPort;
            RegistrarStack* s = stack.get();
            stack->registrationPolicy = [s](Registration* r) { return s->Decide(r); };
            stack->passwords["alice"] = "s3cret";
            stack->passwords["bob"] = "b0bpass";
            stack->open.insert("carol");
        });
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        owner.Run([&] { stack.reset(); });
        OSClockSeam::Reset();
    }

    std::string RequestUri() const { return "sip:127.0.0.1:" + std::to_string(port); }
    std::string Text(const Register& r) {
        const std::string p = std::to_string(peer.Port());
        std::string text = "REGISTER " + (r.requestUri.empty() ? RequestUri() : r.requestUri) + " SIP/2.0\r\n";
        text += "Via: " + (r.via.empty() ? "SIP/2.0/UDP 127.0.0.1:" + p : r.via) + ";branch=z9hG4bK-reg" +
                std::to_string(++branches) + "\r\n";
        text += "From: <sip:" + r.user + "@127.0.0.1>;tag=from" + r.user + "\r\n";
        text += "To: <sip:" + r.user + "@127.0.0.1>\r\n";
        text += "Call-ID: " + r.callId + "\r\nCSeq: " + std::to_string(r.cseq) + " REGISTER\r\n";
        for (const std::string& c : r.contacts)
            text += "Contact: " + c + "\r\n";
        if (!r.expires.empty())
            text += "Expires: " + r.expires + "\r\n";
        if (!r.authorization.empty())
            text += "Authorization: " + r.authorization + "\r\n";
        if (!r.userAgent.empty())
            text += "User-Agent: " + r.userAgent + "\r\n";
        return text + "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    }
    // The answer to r, "" when none comes.
    std::string Send(const Register& r) {
        EXPECT_TRUE(peer.SendTo(Text(r), port));
        return peer.Read(65536, 60000);
    }
    // Digest credentials answering challenge for r (a 401's text).
    std::string Answer(const std::string& challenge, const Register& r, const std::string& password,
                       SIPDigest* digest = nullptr) {
        SIPDigest own;
        SIPDigest& d = digest != nullptr ? *digest : own;
        EXPECT_TRUE(d.TakeChallengeValue(SIPData(HeaderOf(challenge, "WWW-Authenticate").c_str()), HDR_Authorization));
        SIPData value = d.Answer(SIPData("REGISTER"), SIPData(r.requestUri.empty() ? RequestUri().c_str()
                                                                                    : r.requestUri.c_str()),
                                 SIPData(r.user.c_str()), SIPData(password.c_str()), nullptr, nullptr);
        return "Digest " + value.str();
    }
    // Registers r with the password the policy asks for; the 200's text.
    std::string RegisterWithPassword(Register r, const std::string& password) {
        std::string challenge = Send(r);
        EXPECT_EQ(StatusOf(challenge), "SIP/2.0 401 Unauthorized");
        r.authorization = Answer(challenge, r, password);
        ++r.cseq;
        return Send(r);
    }
    // A REGISTER that binds nothing for an address of record of none: its
    // 200 shows that what was sent before it got no answer of its own.
    void ExpectOnlyTheFenceAnswered() {
        Register fence;
        fence.user = "fence";
        fence.callId = "fence";
        std::string answer = Send(fence);
        EXPECT_EQ(StatusOf(answer), "SIP/2.0 200 OK");
        EXPECT_EQ(HeaderOf(answer, "Call-ID"), "fence");
    }
    // The bindings of an address of record: "uri exp", in order.
    std::vector<std::string> Bindings(const std::string& aor) {
        std::vector<std::string> out;
        owner.Run([&] {
            SIPRegistration* r = stack->Registrar()->FindRegistration(SIPData(aor.c_str()));
            if (r == nullptr)
                return;
            OSListIterator it(&r->contacts);
            for (OSListObj* o; (o = it.Next()) != nullptr;) {
                auto* c = static_cast<SIPContact*>(o);
                out.push_back(c->uribody.str() + " " + std::to_string(c->exp));
            }
        });
        return out;
    }
    int Registrations() {
        int n = 0;
        owner.Run([&] { n = static_cast<int>(stack->Registrar()->registrations.count); });
        return n;
    }
    // Moves the clock by one sweep period and waits for that sweep.
    void NextSweep() {
        uint32_t before = 0;
        owner.Run([&] { before = stack->Registrar()->sweeps; });
        OSClockSeam::Advance(SIPRegistrar::kSweepMs);
        ASSERT_TRUE(WaitUntil([&] {
            uint32_t now = 0;
            owner.Run([&] { now = stack->Registrar()->sweeps; });
            return now > before;
        }));
    }

    TriggerThread owner;
    std::unique_ptr<RegistrarStack> stack;
    PlainSocket peer{SOCK_DGRAM};
    unsigned short port = 0;
    int branches = 0;
};

inline std::string ContactAt(unsigned short port, const std::string& user = "alice", const std::string& params = "") {
    return "<sip:" + user + "@127.0.0.1:" + std::to_string(port) + ">" + params;
}
