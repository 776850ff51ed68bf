// The phone's registration at the stack against a registrar played by a
// loopback socket: the un-REGISTER and REGISTER of a login with its one
// outcome, challenges answered with fresh credentials, the granted expiry
// and the refresh, the retry rule when the registrar refuses or does not
// answer, logout, the registrations' lookups and STUN. Time moves only
// through the clock seam.

#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPDigest.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/sipdata/SIPStackServices.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"
#include "sip/siptransaction/SIPTransaction.h"
#include "sip/siptransport/SIPTransport.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TimerPass.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kGuardMs = 60000;

// The outcomes the phone application was given.
std::mutex outcomesMutex;
// Phone name and code of each report, in order of arrival. OnOutcome appends on whichever thread
// calls it while the test thread polls, hence the mutex.
std::vector<std::pair<std::string, int>> outcomes;

void OnOutcome(UString name, int code) {
    std::lock_guard<std::mutex> lock(outcomesMutex);
    // The name is copied into a std::string here, so the entry does not depend on the lifetime of
    // the UString.
    outcomes.emplace_back(static_cast<char*>(name), code);
}

std::vector<std::pair<std::string, int>> Outcomes() {
    std::lock_guard<std::mutex> lock(outcomesMutex);
    return outcomes;
}

// Connects the transport to the SIP object and counts the markers that Settle sends. Lookups use
// sip unchecked, so SetUp sets it before it gives the stack its transport.
class Services : public SIPStackServices {
public:
    void FormErrorResponse(SIPMessage*) override {}
    int SendMessage(const SIPData&, const SIPData&, const SIPData&, SIPTransportType) override { return 0; }
    SIPTransportReceiver* MatchTransaction(SIPMessage* message) override { return sip->MatchTransaction(message); }
    void ReceiveFromTransport(SIPMessage* message) override {
        // The Call-ID has to be compared before the message is deleted below. Counting happens on
        // delivery while the test thread polls, which is why the counter is atomic.
        if (message->callId == kMarkerCallId)
            ++markers;
        delete message;
    }
    SIPSTUNReceiver* FindSTUNRegistration(const unsigned char* id) override { return sip->FindSTUNRegistration(id); }
    SIPData TrunkName(const SIPData& address) override { return sip->TrunkName(address); }
    SIP* sip = nullptr;
    // The requests of no transaction that were the test's marker.
    std::atomic<int> markers{0};
    // Settle writes this same constant into its request; a registration's Call-ID must differ from
    // it or it would be counted as a marker.
    static constexpr const char* kMarkerCallId = "quiet-marker";
};

// One header line's value ("" when absent).
std::string Header(const std::string& message, const std::string& name) {
    // Takes the first line with exactly this name, upper and lower case distinguished. An absent
    // header and an empty one both give "", so a test that must tell them apart has to look at the
    // message itself.
    std::istringstream lines(message);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Comparing the name together with its colon keeps "To" from matching a longer name that
        // starts the same way. The size check guarantees that there is a character at the colon's
        // place.
        if (line.size() > name.size() && line.compare(0, name.size() + 1, name + ":") == 0) {
            size_t at = name.size() + 1;
            while (at < line.size() && line[at] == ' ')
                ++at;
            return line.substr(at);
        }
    }
    return "";
}

// The test thread plays the registrar on a plain socket while the stack lives on the owner thread.
// Registration state is therefore read inside owner.Run, and a reply is known to be handled only
// after waiting for its effect, such as an outcome, an armed timer or the next request.
class RegistrationTest : public testing::Test {
protected:
    void SetUp() override {
        {
            // The inner block releases the lock before the stack is built, since OnOutcome takes
            // the same mutex.
            std::lock_guard<std::mutex> lock(outcomesMutex);
            outcomes.clear();
        }
        owner.Run([&] {
            transport = std::make_unique<SIPTransport>(&services, 0, 0x7F000001);
            ASSERT_TRUE(transport->Start());
            port = transport->Port();
            stack = std::make_unique<SIP>(0x7F000001, port);
            // Set after the SIP object exists and before it gets its transport, so that a lookup
            // finds a stack to ask.
            services.sip = stack.get();
            stack->SetTransport(transport.get());
        });
    }

    void TearDown() override {
        owner.Run([&] {
            // The stack holds a pointer to the transport and so has to go first, on the thread it
            // was built on.
            stack.reset();
            transport.reset();
        });
    }

    // The login of user with password to the registrar socket.
    void Login(const char* user = "alice", const char* password = "s3cret", const char* natAddr = "",
               unsigned short natPort = 0, int natMode = 0) {
        // The registrar socket's own port is passed as the registrar's, which brings the requests
        // to this test. By default there is no NAT server and mode 0.
        owner.Run([&] {
            SIP::AddPhone(UString("desk1"), "desk1", user, "127.0.0.1", "127.0.0.1", user, password,
                          registrar.Port(), 0, false, false, false, false, natAddr, natPort, natMode, OnOutcome);
        });
    }

    // The registration still belongs to the stack: the pointer may be fetched here, but its fields
    // are to be read inside owner.Run.
    SIPRemoteRegistration* Phone() {
        SIPRemoteRegistration* r = nullptr;
        owner.Run([&] { r = stack->GetRemoteRegistration(SIP_PHONE, nullptr, UString("desk1")); });
        return r;
    }

    // The next request the registrar gets ("" when none comes), keep-alive
    // datagrams skipped.
    std::string Next() {
        // The bound of 16 keeps a stream of keep-alives from holding the test for good.
        for (int i = 0; i < 16; ++i) {
            std::string m = registrar.Read(65536, kGuardMs);
            if (m != "\r\n\r\n")
                return m;
        }
        return "";
    }

    // Whether a datagram waits to be read.
    static bool Waiting(int fd) {
        // A timeout of 0 makes poll return at once. The datagram is not consumed, so a later Next
        // still reads it.
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

    // Once the stack has handled every datagram that reached it so far and
    // run every timer due by now: a marker request of no transaction sent
    // after them has reached the stack, then a timer pass on its thread.
    // Its sends are done by then, and on loopback a datagram sent is there.
    void Settle() {
        // Read before sending, so that the wait below cannot miss the increment. The count also
        // goes into the branch (marker0, marker1 and so on), which gives each marker a transaction
        // of its own.
        const int before = services.markers.load();
        const std::string marker = std::string("OPTIONS sip:desk1@127.0.0.1 SIP/2.0\r\n") +
                                   "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(registrar.Port()) +
                                   ";branch=z9hG4bK-marker" + std::to_string(before) +
                                   "\r\nFrom: <sip:pbx@127.0.0.1>;tag=m\r\nTo: <sip:desk1@127.0.0.1>\r\n"
                                   "Call-ID: " + Services::kMarkerCallId + "\r\nCSeq: 1 OPTIONS\r\n"
                                   "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        // Sent from the socket that also sends the replies, so on loopback it queues behind them
        // at the stack's port.
        ASSERT_TRUE(registrar.SendTo(marker, port));
        ASSERT_TRUE(WaitFor([&] { return services.markers.load() > before; }));
        ASSERT_TRUE(PassTimers([&](const std::function<void()>& f) { owner.Run(f); }, 0));
    }

    // The stack has sent the registrar nothing more.
    bool Quiet() {
        Settle();
        // Settle's ASSERTs return from Settle alone; without the HasFatalFailure check an
        // unfinished wait would pass as silence.
        return !HasFatalFailure() && !Waiting(registrar.fd());
    }

    void Reply(const std::string& request, int code, const std::string& reason, const std::string& extra = "") {
        // Builds the response from the request's own Via, From, To, Call-ID and CSeq, since Via
        // branch and CSeq are what ties it to the stack's open transaction. The extra text must
        // consist of whole header lines, each with its CRLF, because Content-Length is appended
        // directly to it.
        std::string out = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
        for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq"}) {
            std::string value = Header(request, name);
            // A final response carries a tag on To; the requests answered here come without one.
            if (std::string(name) == "To")
                value += ";tag=reg1";
            out += std::string(name) + ": " + value + "\r\n";
        }
        out += extra + "Content-Length: 0\r\n\r\n";
        ASSERT_TRUE(registrar.SendTo(out, port));
    }

    // The refresh timer's period (ms) once registered, else 0.
    unsigned long RefreshPeriod() {
        unsigned long period = 0;
        owner.Run([&] {
            SIPRemoteRegistration* r = stack->GetRemoteRegistration(SIP_PHONE, nullptr, UString("desk1"));
            // A timer that waits in another state, such as a retry while Registering, is not
            // reported. Tests wait for the value before Elapse, because time moved on before the
            // timer is armed would not count towards it.
            if (r != nullptr && r->state == SIPRemoteRegistration::Registered &&
                r->exTimer->State() == OSTrigger::kWait)
                period = r->exTimer->Period();
        });
        return period;
    }

    // Moves the clock on by the refresh timer's period.
    void Elapse(unsigned long ms) { OSClockSeam::Advance(static_cast<uint32_t>(ms)); }

    // Answers the un-REGISTER of a login and returns the REGISTER after it.
    std::string PastUnregister() {
        // A fresh login first clears the registrar's bindings with Contact "*", which SIP permits
        // only together with Expires 0. The REGISTER proper follows once that request is answered.
        std::string un = Next();
        EXPECT_EQ(Header(un, "Contact"), "*") << un;
        EXPECT_EQ(Header(un, "Expires"), "0");
        Reply(un, 200, "OK");
        return Next();
    }

    // One challenge, then three requests on the same nonce: the answer to it and two refreshes. A
    // third refresh is taken off the socket after the loop and left unanswered when the logout
    // starts.
    void Challenge(int code, const char* challengeHeader, const char* credentialsHeader) {
        Login();
        std::string reg = PastUnregister();
        // Offers auth and auth-int; the check below expects the stack to pick auth.
        Reply(reg, code, "Challenge",
              std::string(challengeHeader) + ": Digest realm=\"pbx\", nonce=\"n1\", qop=\"auth,auth-int\"\r\n");
        std::set<std::string> cnonces;
        std::vector<std::string> secrets;  // responses and client nonces sent
        const std::string contact = "sip:desk1@127.0.0.1:" + std::to_string(port);
        for (int i = 1; i <= 3; ++i) {
            std::string answered = Next();
            std::string value = Header(answered, credentialsHeader);
            ASSERT_EQ(value.rfind("Digest ", 0), 0u) << "[" << answered << "]";
            std::string scheme;
            std::vector<SIPDigest::Param> params;
            // Credentials have the same form as a challenge, a scheme followed by name=value
            // pairs, so the challenge parser reads them too.
            ASSERT_TRUE(SIPDigest::ParseChallenge(SIPData(value), &scheme, &params));
            std::map<std::string, std::string> f(params.begin(), params.end());
            EXPECT_EQ(f["username"], "alice");
            EXPECT_EQ(f["uri"], "sip:127.0.0.1:" + std::to_string(registrar.Port()));
            EXPECT_EQ(f["qop"], "auth");
            // The nonce count is eight hex digits: 00000001 answers the challenge, 00000002 and
            // 00000003 are the refreshes. The fixed seven zeros hold for i up to 9.
            EXPECT_EQ(f["nc"], "0000000" + std::to_string(i));
            cnonces.insert(f["cnonce"]);
            secrets.push_back(f["response"]);
            secrets.push_back(f["cnonce"]);
            // 32 hex digits of MD5 and the terminating zero.
            char ha1[33];
            char response[33];
            SIP::DigestCalcHA1("MD5", "alice", "pbx", "s3cret", "", "", ha1);
            // Recomputed from the header's own nc, cnonce and uri, so the response has to agree
            // with the fields sent beside it.
            SIP::DigestCalcResponse(ha1, "n1", f["nc"].c_str(), f["cnonce"].c_str(), "auth", "REGISTER",
                                    f["uri"].c_str(), "", response);
            EXPECT_EQ(f["response"], response);
            Reply(answered, 200, "OK", "Contact: <" + contact + ";transport=udp>;expires=60\r\n");
            ASSERT_TRUE(WaitFor([&] { return RefreshPeriod() == 30000; }, kGuardMs));
            // Sets off the next refresh, which the following turn reads.
            Elapse(30000);
        }
        // A set drops duplicates, so three entries mean that no client nonce was used twice.
        EXPECT_EQ(cnonces.size(), 3u);
        // The requests were traced as they went out, their credentials not.
        const std::string traced = TestConsole().Text();
        EXPECT_NE(traced.find(std::string(credentialsHeader) + ": *"), std::string::npos);
        // Neither a response nor a client nonce may appear anywhere in the trace, not just not in
        // its header line.
        for (const std::string& secret : secrets)
            EXPECT_EQ(traced.find(secret), std::string::npos) << secret;
        ASSERT_TRUE(OutcomeCount(1));
        EXPECT_EQ(Outcomes()[0].second, RC_200);
        // Logout after the refreshes is reported too, and carries the credentials.
        EXPECT_FALSE(Next().empty());
        owner.Run([&] { SIP::RemovePhone(UString("desk1"), OnOutcome); });
        std::string un = Next();
        EXPECT_EQ(Header(un, "Contact"), "*");
        EXPECT_NE(Header(un, credentialsHeader), "");
        Reply(un, 200, "OK");
        ASSERT_TRUE(OutcomeCount(2));
        EXPECT_EQ(Outcomes()[1].second, RC_200);
    }

    // Waits for at least n and then demands exactly n. A report that comes later is not seen here,
    // so tests that go on check the size again.
    bool OutcomeCount(size_t n) {
        return WaitFor([&] { return Outcomes().size() >= n; }, kGuardMs) && Outcomes().size() == n;
    }

    // The members below are destroyed before the ones above them. services is declared ahead of
    // transport and stack because the transport is given its address.
    TriggerThread owner;
    Services services;
    std::unique_ptr<SIPTransport> transport;
    std::unique_ptr<SIP> stack;
    PlainSocket registrar{SOCK_DGRAM};
    unsigned short port = 0;
};

TEST_F(RegistrationTest, ALoginClearsTheBindingsRegistersAndReportsOnceThroughTheRefreshes) {
    Login();
    std::string un = Next();
    EXPECT_EQ(un.rfind("REGISTER sip:127.0.0.1:" + std::to_string(registrar.Port()) + " SIP/2.0\r\n", 0), 0u) << un;
    Reply(un, 200, "OK");
    std::string reg = Next();
    ASSERT_FALSE(reg.empty());
    const std::string contact = "sip:desk1@127.0.0.1:" + std::to_string(port);
    // The Contact names the phone, desk1, at the stack's own port, while From and To name the
    // account, alice.
    EXPECT_EQ(Header(reg, "Contact"), "<" + contact + ";transport=udp>;q=1");
    EXPECT_EQ(Header(reg, "Expires"), "1200");
    EXPECT_EQ(Header(reg, "From").rfind("\"desk1\" <sip:alice@127.0.0.1>;tag=", 0), 0u) << reg;
    EXPECT_EQ(Header(reg, "To"), "<sip:alice@127.0.0.1>");
    EXPECT_EQ(Header(reg, "Call-ID"), Header(un, "Call-ID"));
    EXPECT_EQ(Header(reg, "P-Access-Network-Info"), "IEEE-802.11a; \"desk1\"");
    EXPECT_EQ(Header(reg, "Max-Forwards"), "70");
    EXPECT_EQ(Header(reg, "Authorization"), "");
    // The 200 to the un-REGISTER is not reported: the login has its outcome only when the REGISTER
    // is answered.
    EXPECT_TRUE(Outcomes().empty());

    Reply(reg, 200, "OK", "Contact: <" + contact + ";transport=udp>;expires=60\r\n");
    ASSERT_TRUE(OutcomeCount(1));
    EXPECT_EQ(Outcomes()[0], std::make_pair(std::string("desk1"), static_cast<int>(RC_200)));
    for (int refresh = 0; refresh < 3; ++refresh) {
        ASSERT_TRUE(WaitFor([&] { return RefreshPeriod() == 30000; }, kGuardMs)) << RefreshPeriod();
        Elapse(30000);
        std::string again = Next();
        EXPECT_EQ(Header(again, "Expires"), "1200");
        EXPECT_EQ(Header(again, "Call-ID"), Header(un, "Call-ID"));
        // The un-REGISTER has CSeq 1 and the REGISTER 2, so the refreshes go out with 3, 4 and 5.
        EXPECT_EQ(Header(again, "CSeq"), std::to_string(3 + refresh) + " REGISTER");
        Reply(again, 200, "OK", "Contact: <" + contact + ";transport=udp>;expires=60\r\n");
    }
    ASSERT_TRUE(WaitFor([&] { return RefreshPeriod() == 30000; }, kGuardMs));
    EXPECT_EQ(Outcomes().size(), 1u);
}

// The refresh interval for what the registrar's 200 says.
TEST_F(RegistrationTest, TheRefreshFollowsTheExpiryGrantedToTheContactSent) {
    struct Case {
        const char* name;
        std::string extra;  // of the 200; %C stands for our Contact URI
        unsigned long refreshMs;
    };
    // The refresh comes at half the grant: 3600 s gives 1800000 ms. Our own Contact's expires wins
    // over the header (90 s gives 45000), another Contact's is ignored (the header's 100 s gives
    // 50000). With nothing said, the 1200 s asked for count and give 600000. Half of 6 s would be
    // 3000, but the interval does not go below 5000.
    const std::vector<Case> cases = {
        {"Expires header", "Expires: 3600\r\n", 1800000},
        {"our contact", "Contact: <%C;transport=udp>;expires=600\r\n", 300000},
        {"our contact before the header", "Contact: <%C;transport=udp>;expires=90\r\nExpires: 3600\r\n", 45000},
        {"another contact", "Contact: <sip:desk9@10.0.0.9:5060>;expires=10\r\nExpires: 100\r\n", 50000},
        {"nothing granted said", "", 600000},
        {"a short grant", "Contact: <%C;transport=udp>;expires=6\r\n", 5000},
    };
    Login();
    std::string reg = PastUnregister();
    const std::string contact = "sip:desk1@127.0.0.1:" + std::to_string(port);
    // The cases share one login: the refresh set off by one case is the request that the next case
    // answers, so a failed turn affects those after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string extra = c.extra;
        if (size_t at = extra.find("%C"); at != std::string::npos)
            extra.replace(at, 2, contact);
        Reply(reg, 200, "OK", extra);
        ASSERT_TRUE(WaitFor([&] { return RefreshPeriod() == c.refreshMs; }, kGuardMs)) << RefreshPeriod();
        Elapse(c.refreshMs);
        reg = Next();
        ASSERT_EQ(Header(reg, "Expires"), "1200") << reg;
    }
    ASSERT_TRUE(OutcomeCount(1));
    EXPECT_EQ(Outcomes()[0].second, RC_200);
}

TEST_F(RegistrationTest, AGrantOfNoTimeIsAFailure) {
    Login();
    std::string reg = PastUnregister();
    Reply(reg, 200, "OK", "Contact: <sip:desk1@127.0.0.1:" + std::to_string(port) + ";transport=udp>;expires=0\r\n");
    ASSERT_TRUE(OutcomeCount(1));
    EXPECT_NE(Outcomes()[0].second, RC_200);
    SIPRemoteRegistration* r = Phone();
    // The state stays Registering although a 200 came, so the registration is still being tried.
    owner.Run([&] { EXPECT_EQ(r->state, SIPRemoteRegistration::Registering); });
    // It is tried again after the retry interval.
    Elapse(20000);
    // Expires 1200 shows that the retry is the REGISTER itself and not another un-REGISTER.
    EXPECT_EQ(Header(Next(), "Expires"), "1200");
}

// A challenge is answered in its own kind of header, and every later
// request counts on for the nonce with a new client nonce.
TEST_F(RegistrationTest, A401IsAnsweredFreshlyForEveryRequestInAnAuthorization) {
    Challenge(401, "WWW-Authenticate", "Authorization");
}

TEST_F(RegistrationTest, A407IsAnsweredFreshlyForEveryRequestInAProxyAuthorization) {
    // The code decides the pair of headers: 407 with its Proxy- forms, where the test above has
    // 401 with WWW-Authenticate and Authorization.
    Challenge(407, "Proxy-Authenticate", "Proxy-Authorization");
}

TEST_F(RegistrationTest, AWrongPasswordGivesOneFailureWithinTheRetryRule) {
    Login("alice", "wrong");
    std::string reg = PastUnregister();
    int challenged = 0;
    // The 10 ends the loop should the stack go on answering.
    for (; challenged < 10 && !reg.empty(); ++challenged) {
        Reply(reg, 401, "Unauthorized", "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"n1\", qop=\"auth\"\r\n");
        // Either the failure is reported or the next request comes.
        ASSERT_TRUE(WaitFor([&] { return !Outcomes().empty() || Waiting(registrar.fd()); }));
        // The break skips the increment, so the reply that led to the report is not counted. Four
        // turns bring a new request and raise the counter to 4; the fifth 401 brings the outcome.
        if (!Outcomes().empty())
            break;
        reg = Next();
        EXPECT_NE(Header(reg, "Authorization"), "") << reg;
    }
    ASSERT_TRUE(OutcomeCount(1));
    EXPECT_EQ(Outcomes()[0], std::make_pair(std::string("desk1"), static_cast<int>(RC_401)));
    // The first challenge and four more to the credentials sent.
    EXPECT_EQ(challenged, 4);
    EXPECT_TRUE(Quiet());
}

TEST_F(RegistrationTest, WithNoUserLoggedInAChallengeIsAFailureAndNotAnswered) {
    // The name and password that stand for nobody logged in: the REGISTER still goes out, but a
    // challenge to it finds no credentials to answer with.
    Login(SIP::kNoUserName, SIP::placeholderPassword.c_str());
    std::string reg = PastUnregister();
    EXPECT_EQ(Header(reg, "To"), "<sip:noName@127.0.0.1>");
    Reply(reg, 401, "Unauthorized", "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"n1\"\r\n");
    ASSERT_TRUE(OutcomeCount(1));
    EXPECT_EQ(Outcomes()[0].second, RC_401);
    EXPECT_TRUE(Quiet());
    // A retry later carries no credentials either.
    Elapse(20000);
    EXPECT_EQ(Header(Next(), "Authorization"), "");
}

TEST_F(RegistrationTest, ALoginThatNoRegistrarAnswersTimesOutOnce) {
    Login();
    // The un-REGISTER is read and left unanswered, so the login does not get as far as its
    // REGISTER.
    ASSERT_FALSE(Next().empty());
    Elapse(20000);
    ASSERT_TRUE(OutcomeCount(1));
    EXPECT_EQ(Outcomes()[0], std::make_pair(std::string("desk1"), static_cast<int>(RC_408)));
    // Retries and back-off go on, unreported.
    int sent = 0;
    for (int i = 0; i < 12; ++i) {
        // Timers due after the last step have to run before the socket is looked at, or their
        // requests would be counted a turn late.
        Settle();
        while (Waiting(registrar.fd()) && !registrar.Read(65536, 0).empty())
            ++sent;
        Elapse(20000);
    }
    // Twelve steps of 20 s make 240 s of the stack's time. Because the retries back off, just a
    // lower bound is checked.
    EXPECT_GE(sent, 3);
    EXPECT_EQ(Outcomes().size(), 1u);
}

TEST_F(RegistrationTest, LogoutRemovesTheBindingsAndKeepsTheRegistration) {
    Login();
    std::string reg = PastUnregister();
    Reply(reg, 200, "OK", "Expires: 60\r\n");
    ASSERT_TRUE(OutcomeCount(1));
    owner.Run([&] { SIP::RemovePhone(UString("desk1"), OnOutcome); });
    std::string un = Next();
    EXPECT_EQ(Header(un, "Contact"), "*");
    EXPECT_EQ(Header(un, "Expires"), "0");
    // The logout is not reported until its un-REGISTER has been answered.
    EXPECT_TRUE(Outcomes().size() == 1);
    Reply(un, 200, "OK");
    ASSERT_TRUE(OutcomeCount(2));
    EXPECT_EQ(Outcomes()[1].second, RC_200);
    SIPRemoteRegistration* r = Phone();
    ASSERT_NE(r, nullptr);
    // The object stays in the stack's list after logout, just in another state; a later login
    // finds and updates it.
    owner.Run([&] { EXPECT_EQ(r->state, SIPRemoteRegistration::Unregistered); });

    // Unregistered already: reported at once, nothing sent.
    owner.Run([&] { SIP::RemovePhone(UString("desk1"), OnOutcome); });
    // With no binding to remove there is no answer to wait for, so the report comes from the call
    // itself.
    ASSERT_TRUE(OutcomeCount(3));
    EXPECT_EQ(Outcomes()[2].second, RC_200);
    EXPECT_TRUE(Quiet());

    // A second login updates it and registers at once.
    Login();
    // The first request is already the REGISTER: unlike a first login, an update sends no
    // un-REGISTER before it.
    EXPECT_EQ(Header(Next(), "Expires"), "1200");
    owner.Run([&] { EXPECT_EQ(stack->remoteRegistrations.count, 1u); });
}

TEST_F(RegistrationTest, ModuleAddressesGiveTheSubnetTheirPrefixSays) {
    struct Case {
        const char* moduleAddr;
        const char* stored;
        uint32_t mask;  // host order
        const char* inside;
        const char* outside;
    };
    const std::vector<Case> cases = {
        {"10.1.2.3/24", "10.1.2.3", 0xFFFFFF00u, "10.1.2.200", "10.1.3.3"},
        {"10.1.2.3/32", "10.1.2.3", 0xFFFFFFFFu, "10.1.2.3", "10.1.2.4"},
        {"10.1.2.3/1", "10.1.2.3", 0x80000000u, "127.0.0.1", "192.168.0.1"},
        {"10.1.2.3/0", "10.1.2.3", 0xFFFFFFFFu, "10.1.2.3", "10.1.2.4"},
        {"10.1.2.3/33", "10.1.2.3", 0xFFFFFFFFu, "10.1.2.3", "10.1.2.4"},
        {"10.1.2.3/99999999999", "10.1.2.3", 0xFFFFFFFFu, "10.1.2.3", "10.1.2.4"},
        {"10.1.2.3/x8", "10.1.2.3", 0xFFFFFFFFu, "10.1.2.3", "10.1.2.4"},
        {"10.1.2.3", "10.1.2.3", 0xFFFFFFFFu, "10.1.2.3", "10.1.2.4"},
    };
    owner.Run([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.moduleAddr);
            SIPRemoteRegistration::Settings s;
            s.phoneName = "trunk";
            s.moduleAddr = c.moduleAddr;
            const unsigned char guid[16] = {7};
            // Built directly rather than through SIP::AddTrunk, so each case has its own object,
            // gone at the end of the turn.
            SIPRemoteRegistration r(stack.get(), SIP_TRUNK, guid, UString(""), s);
            EXPECT_EQ(r.moduleAddr, c.stored);
            // ipMask is kept in network order, hence the conversion before comparing with the
            // table.
            EXPECT_EQ(ntohl(r.ipMask), c.mask);
            EXPECT_TRUE(r.ModuleAddrMatches(c.inside));
            EXPECT_FALSE(r.ModuleAddrMatches(c.outside));
            // The prefix is cut off for the URI, and with no port in the settings the stack's own
            // is used.
            EXPECT_EQ(r.requestUri, SIPData("sip:10.1.2.3:") + SIPData(static_cast<int>(port)));
        }
    });
}

TEST_F(RegistrationTest, RegistrationsAreFoundByTheirKeysAndReleasedCallsLeaveEveryList) {
    // The whole body runs as one call on the stack's thread, so nothing else that runs there can
    // change the lists in between.
    owner.Run([&] {
        // The two keys differ in the third byte alone, so a lookup that compared less than the
        // whole key would find the trunk for both.
        const unsigned char guid[16] = {1, 2, 3};
        const unsigned char other[16] = {1, 2, 4};
        const char* texts[7] = {"", "", "", "", "", "", ""};
        SIP::AddTrunk(guid, "trunk1", "t-user", "10.9.0.1/16", "", "t-auth@pbx.example", "pw", 0, 0, false, false,
                      false, true, "", 0, 0, texts, false, 4);
        SIP::AddPhone(UString("desk1"), "desk1", "alice", "127.0.0.1", "", "alice", "pw", 5060, 0, false, false,
                      false, false, "", 0, 0, OnOutcome);
        SIPRemoteRegistration* trunk = stack->GetRemoteRegistration(SIP_TRUNK, guid, UString(""));
        SIPRemoteRegistration* phone = stack->GetRemoteRegistration(SIP_PHONE, nullptr, UString("desk1"));
        ASSERT_NE(trunk, nullptr);
        ASSERT_NE(phone, nullptr);
        EXPECT_EQ(trunk->method, SIP_OPTIONS);
        EXPECT_EQ(trunk->authUser, "t-auth");
        // The authentication name is split at the "@", and the domain part keeps it.
        EXPECT_EQ(trunk->authDomain, "@pbx.example");
        EXPECT_EQ(trunk->fromUri, "sip:t-auth@pbx.example");
        EXPECT_EQ(stack->GetRemoteRegistration(SIP_TRUNK, other, UString("")), nullptr);
        EXPECT_EQ(stack->GetRemoteRegistration(SIP_PHONE, nullptr, UString("desk2")), nullptr);
        // Both the user name and the user part of the authentication name lead to the trunk.
        EXPECT_EQ(stack->GetRemoteRegistrationByUser(SIP_TRUNK, "t-user"), trunk);
        EXPECT_EQ(stack->GetRemoteRegistrationByUser(SIP_TRUNK, "t-auth"), trunk);
        EXPECT_EQ(stack->GetRemoteRegistrationByUser(SIP_PHONE, "alice"), phone);
        EXPECT_EQ(stack->GetRemoteRegistrationByModuleAddr(SIP_TRUNK, "10.9.200.7"), trunk);
        EXPECT_EQ(stack->GetRemoteRegistrationByModuleAddr(SIP_TRUNK, "10.8.0.1"), nullptr);
        EXPECT_EQ(stack->GetRemoteRegistrationByUserAndModuleAddr(SIP_TRUNK, "t-user", "10.9.1.1"), trunk);
        // Address and user must both match; the right subnet alone is not enough.
        EXPECT_EQ(stack->GetRemoteRegistrationByUserAndModuleAddr(SIP_TRUNK, "x", "10.9.1.1"), nullptr);
        EXPECT_EQ(stack->TrunkName("10.9.3.3"), "trunk1");
        // Without registrar the phone was made but not started.
        EXPECT_EQ(phone->state, SIPRemoteRegistration::Idle);

        phone->contactOverride = "sip:alice@10.0.0.5:5060";
        EXPECT_EQ(stack->GetRemoteRegistrationByURI(SIP_PHONE, "sip:alice@10.0.0.5:5060"), phone);
        EXPECT_EQ(stack->GetRemoteRegistrationByURI(SIP_TRUNK, "sip:alice@10.0.0.5:5060"), nullptr);

        // Made-up addresses that serve as list entries: they are compared but must not be
        // dereferenced, so releasing a call may do no more than look for the pointer.
        auto* a = reinterpret_cast<SIPCall*>(0x1000);
        auto* b = reinterpret_cast<SIPCall*>(0x2000);
        trunk->inCalls = {a, b};
        phone->outCalls = {a};
        stack->CallReleased(a);
        EXPECT_EQ(trunk->inCalls, std::vector<SIPCallServices*>{b});
        EXPECT_TRUE(phone->outCalls.empty());
        // A call that is in no list leaves the lists as they were.
        stack->CallReleased(reinterpret_cast<SIPCall*>(0x3000));
        EXPECT_EQ(trunk->inCalls.size(), 1u);

        // A trunk that ends leaves the list; the phone stays.
        SIP::RemoveTrunk(guid);
        EXPECT_EQ(stack->GetRemoteRegistration(SIP_TRUNK, guid, UString("")), nullptr);
        SIP::RemovePhone(UString("desk1"), OnOutcome);
        EXPECT_EQ(stack->GetRemoteRegistration(SIP_PHONE, nullptr, UString("desk1")), phone);
    });
    // The phone was not registered, so its removal reports 200 without asking a registrar. The
    // trunk's removal adds no outcome.
    ASSERT_TRUE(OutcomeCount(1));
    EXPECT_EQ(Outcomes()[0].second, RC_200);
}

TEST_F(RegistrationTest, TwoLoginsLeaveOnePhoneRegistrationAndTheLaterCallback) {
    Login();
    std::string un = Next();
    // Comes while the first login's un-REGISTER is still unanswered, and takes over the same
    // registration since the phone name is the same.
    Login("bob", "pw2");
    // The update registers at once as bob.
    std::string reg = Next();
    EXPECT_EQ(Header(reg, "To"), "<sip:bob@127.0.0.1>");
    owner.Run([&] { EXPECT_EQ(stack->remoteRegistrations.count, 1u); });
    Reply(reg, 200, "OK", "Expires: 60\r\n");
    // Exactly one: the login that was overtaken gets no report of its own.
    ASSERT_TRUE(OutcomeCount(1));
    EXPECT_EQ(Outcomes()[0].second, RC_200);
}

// A STUN server played by a socket: the Binding Request, its random id, an
// answer from elsewhere ignored, the server's answer taken into Via and
// Contact.
TEST_F(RegistrationTest, TheSTUNServersAnswerGivesTheAddressRegisteredWith) {
    PlainSocket stun(SOCK_DGRAM);
    Login("alice", "s3cret", "127.0.0.1", stun.Port(), SIPRemoteRegistration::NATSTUN);
    Elapse(1000);
    std::set<std::string> ids;
    std::string request;
    for (int attempt = 0; attempt < 3; ++attempt) {
        request = stun.Read(512, kGuardMs);
        ASSERT_EQ(request.size(), 20u);
        // A STUN header without attributes is 20 bytes: type 1 (Binding Request), length 0, then
        // 16 bytes of id. The explicit length 4 is needed because the literal contains zero bytes.
        EXPECT_EQ(request.substr(0, 4), std::string("\x00\x01\x00\x00", 4));
        ids.insert(request.substr(4, 16));
        // The retry is armed once the stack's thread is past its send.
        owner.Run([] {});
        // The wait doubles with each attempt: 2000, 4000, then 8000 ms.
        Elapse(2000u << attempt);
    }
    EXPECT_EQ(ids.size(), 3u);
    // The fourth request is the one answered, and the answer has to repeat its id to be matched to
    // the registration.
    request = stun.Read(512, kGuardMs);
    ASSERT_EQ(request.size(), 20u);
    // A Binding Response with MAPPED-ADDRESS 198.51.100.7:40000.
    std::string answer = std::string("\x01\x01\x00\x0c", 4) + request.substr(4, 16) +
                         std::string("\x00\x01\x00\x08\x00\x01\x9c\x40\xc6\x33\x64\x07", 12);
    // Sends the correct bytes with the correct id from another port, so the sender's address is
    // the one thing that can make the stack ignore it.
    PlainSocket stranger(SOCK_DGRAM);
    ASSERT_TRUE(stranger.SendTo(answer, port));
    EXPECT_TRUE(Quiet());
    ASSERT_TRUE(stun.SendTo(answer, port));
    std::string un = Next();
    EXPECT_EQ(Header(un, "Contact"), "*");
    // The mapped address is already used for the un-REGISTER, which went out only after the
    // server's answer.
    EXPECT_EQ(Header(un, "Via").rfind("SIP/2.0/UDP 198.51.100.7:40000;", 0), 0u) << un;
    Reply(un, 200, "OK");
    std::string reg = Next();
    EXPECT_EQ(Header(reg, "Contact"), "<sip:desk1@198.51.100.7:40000;transport=udp>;q=1");
    // The same answer again asks for nothing.
    ASSERT_TRUE(stun.SendTo(answer, port));
    // The address is known by now, so a repeated answer must not start a second registration.
    EXPECT_TRUE(Quiet());
}

}  // namespace
