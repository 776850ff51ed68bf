// The phone's registration checked by programs no one here wrote: kamailio
// on 127.0.0.2 as the registrar (registrar and usrloc, digest accounts of
// auth_db over db_text, qop auth with the nonce count checked), in a 60 s
// max_expires form, a 407 form and one whose nonces live one second; the
// bindings are read back with kamcmd ul.dump. coturn answers the STUN
// Binding Request. Our side's time moves through the clock seam; the
// outside programs run in real time, which only guards the waits.

#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPStackServices.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"
#include "sip/siptransaction/SIPTransaction.h"
#include "sip/siptransport/SIPTransport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kGuardMs = 60000;

std::mutex outcomesMutex;
// Result codes in order of arrival: the login's at index 0, a logout's at index 1. They live at
// file scope because OnOutcome is a plain function with no argument for a fixture.
std::vector<int> outcomes;

void OnOutcome(UString, int code) {
    std::lock_guard<std::mutex> lock(outcomesMutex);
    outcomes.push_back(code);
}

std::vector<int> Outcomes() {
    std::lock_guard<std::mutex> lock(outcomesMutex);
    return outcomes;
}

// Lookups are passed on to the SIP object without a null check, so sip has to be set before a
// message comes in.
class Services : public SIPStackServices {
public:
    void FormErrorResponse(SIPMessage*) override {}
    int SendMessage(const SIPData&, const SIPData&, const SIPData&, SIPTransportType) override { return 0; }
    SIPTransportReceiver* MatchTransaction(SIPMessage* message) override { return sip->MatchTransaction(message); }
    void ReceiveFromTransport(SIPMessage* message) override { delete message; }
    SIPSTUNReceiver* FindSTUNRegistration(const unsigned char* id) override { return sip->FindSTUNRegistration(id); }
    SIPData TrunkName(const SIPData& address) override { return sip->TrunkName(address); }
    SIP* sip = nullptr;
};

// One kamailio setup. In the parameterized suite the name becomes the test's suffix, which has to
// be unique and free of spaces.
struct Variant {
    const char* name;
    bool proxy;        // 407 and Proxy-Authorization
    // Counted on kamailio's real clock: moving the seam's clock on by three minutes does not age a
    // nonce.
    int nonceExpire;   // seconds
};

std::string Config(const TempDir& dir, const Variant& v) {
    // $fd and $td are the domains of the From and To addresses. The check and the challenge must
    // take the same one, or credentials built for the challenged realm would fail the check.
    const std::string check = v.proxy ? "proxy_authorize(\"$fd\", \"subscriber\")" : "www_authorize(\"$td\", \"subscriber\")";
    const std::string challenge = v.proxy ? "proxy_challenge(\"$fd\", \"1\")" : "www_challenge(\"$td\", \"1\")";
    // The tests count the log texts "challenge ", " rc -N" and "accepted ", so a change here has
    // to be made there too. $rc is copied first because later calls in the route overwrite it. The
    // stack asks for 1200 s and max_expires cuts that to 60. With db_mode 0 the bindings stay in
    // memory, so each start begins without any. calculate_ha1 has auth_db hash the plain password
    // column, which is why the ha1 columns of the account hold just "-".
    return "#!KAMAILIO\n"
           "debug=2\n"
           "log_stderror=yes\n"
           "children=1\n"
           "auto_aliases=no\n"
           "listen=udp:127.0.0.2:5060\n"
           "loadmodule \"pv.so\"\n"
           "loadmodule \"xlog.so\"\n"
           "loadmodule \"sl.so\"\n"
           "loadmodule \"tm.so\"\n"
           "loadmodule \"ctl.so\"\n"
           "loadmodule \"kex.so\"\n"
           "loadmodule \"textops.so\"\n"
           "loadmodule \"usrloc.so\"\n"
           "loadmodule \"registrar.so\"\n"
           "loadmodule \"db_text.so\"\n"
           "loadmodule \"auth.so\"\n"
           "loadmodule \"auth_db.so\"\n"
           "modparam(\"ctl\", \"binrpc\", \"unix:" + dir.File("ctl") + "\")\n"
           "modparam(\"usrloc\", \"db_mode\", 0)\n"
           "modparam(\"registrar\", \"max_expires\", 60)\n"
           "modparam(\"registrar\", \"min_expires\", 0)\n"
           "modparam(\"auth\", \"qop\", \"auth\")\n"
           "modparam(\"auth\", \"nonce_count\", 1)\n"
           "modparam(\"auth\", \"nonce_expire\", " + std::to_string(v.nonceExpire) + ")\n"
           "modparam(\"auth_db\", \"db_url\", \"text://" + dir.File("db") + "\")\n"
           "modparam(\"auth_db\", \"calculate_ha1\", 1)\n"
           "modparam(\"auth_db\", \"password_column\", \"password\")\n"
           "modparam(\"auth_db\", \"load_credentials\", \"\")\n"
           "event_route[core:worker-one-init] {\n"
           "    xlog(\"L_INFO\", \"kamailio ready\\n\");\n"
           "}\n"
           "request_route {\n"
           "    if (!is_method(\"REGISTER\")) {\n"
           "        sl_send_reply(\"405\", \"Method Not Allowed\");\n"
           "        exit;\n"
           "    }\n"
           "    " + check + ";\n"
           "    $var(rc) = $rc;\n"
           "    if ($var(rc) < 0) {\n"
           "        xlog(\"L_INFO\", \"challenge $cs rc $var(rc)\\n\");\n"
           "        " + challenge + ";\n"
           "        exit;\n"
           "    }\n"
           "    xlog(\"L_INFO\", \"accepted $cs\\n\");\n"
           "    if (!save(\"location\")) {\n"
           "        sl_reply_error();\n"
           "    }\n"
           "}\n";
}

// Writes the db_text tables: a line of column definitions, then colon-separated rows. The version
// table has to name the subscriber version that auth_db expects, or kamailio does not come up.
void WriteAccounts(const TempDir& dir) {
    RunProgram({"mkdir", "-p", dir.File("db")});
    std::ofstream(dir.File("db/version")) << "id(int,auto) table_name(string) table_version(int) \n"
                                             "0:version:1\n0:subscriber:7\n";
    std::ofstream(dir.File("db/subscriber"))
        << "id(int,auto) username(string) domain(string) password(string) ha1(string) ha1b(string) \n"
           "1:alice:127.0.0.2:s3cret:-:-\n";
}

// Counts over the whole output since the program started, not since the last call, so the expected
// numbers are totals for the test.
size_t Count(ChildProcess& program, const std::string& what) {
    program.Collect();
    const std::string& text = program.Output();
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class RegistrationPeerTest : public testing::Test {
protected:
    // A failed ASSERT leaves just this function, or just the lambda it stands in, so callers check
    // HasFatalFailure before going on.
    void Start(const Variant& v) {
        WriteAccounts(dir);
        std::ofstream(dir.File("kamailio.cfg")) << Config(dir, v);
        // -DD keeps kamailio in the foreground and -E sends its log to stderr, so the process held
        // here is the one that writes the lines waited for.
        kamailio = std::make_unique<ChildProcess>(std::vector<std::string>{
            "kamailio", "-f", dir.File("kamailio.cfg"), "-DD", "-E", "-m", "16", "-M", "4", "-Y", dir.Path(), "-w",
            dir.Path()});
        ASSERT_TRUE(kamailio->WaitForLine("kamailio ready", kGuardMs)) << Log();
        owner.Run([&] {
            transport = std::make_unique<SIPTransport>(&services, 0, 0x7F000001);
            ASSERT_TRUE(transport->Start());
            port = transport->Port();
            stack = std::make_unique<SIP>(0x7F000001, port);
            services.sip = stack.get();
            stack->SetTransport(transport.get());
        });
        std::lock_guard<std::mutex> lock(outcomesMutex);
        outcomes.clear();
    }

    // The stack goes first because it holds a pointer to the transport. In a test that returned
    // before Start both are empty and the resets do nothing.
    void TearDown() override {
        owner.Run([&] {
            stack.reset();
            transport.reset();
        });
    }

    // Does not wait for the registrar: the result comes through OnOutcome, so callers wait with
    // Outcome.
    void Login(const char* password) {
        owner.Run([&] {
            SIP::AddPhone(UString("desk1"), "desk1", "alice", "127.0.0.2", "127.0.0.2", "alice", password, 5060, 0,
                          false, false, false, false, "", 0, 0, OnOutcome);
        });
    }

    // What kamailio wrote so far.
    std::string Log() {
        kamailio->Collect();
        return kamailio->Output();
    }

    // kamailio's bindings of alice, as ul.dump lists them.
    std::string Bindings() {
        // kamailio stops when its log pipe is full: it is read first.
        kamailio->Collect();
        // A failed kamcmd gives an empty text, which BoundCSeq turns into 0; a wait for a higher
        // CSeq then simply asks again.
        ProgramResult r = RunProgram({"kamcmd", "-s", "unix:" + dir.File("ctl"), "ul.dump"});
        return r.status == 0 ? r.out : "";
    }

    // The CSeq of our binding (0 when there is none).
    int BoundCSeq() {
        const std::string dump = Bindings();
        const std::string contact = "sip:desk1@127.0.0.1:" + std::to_string(port);
        size_t at = dump.find("Address: " + contact);
        if (at == std::string::npos)
            return 0;
        // Searching on from the address found keeps the CSeq of another binding listed earlier
        // from being taken. The 6 below is the length of "CSeq: ", so "CSeq: 4" gives 4.
        at = dump.find("CSeq: ", at);
        return at == std::string::npos ? 0 : std::atoi(dump.c_str() + at + 6);
    }

    // The refresh timer's period (ms), 0 while not armed.
    unsigned long RefreshPeriod() {
        unsigned long period = 0;
        // Registration and timer are read on the stack's own thread. A nonzero result means that
        // the 200 was handled and the timer armed, which tests wait for before they move the
        // clock.
        owner.Run([&] {
            SIPRemoteRegistration* r = stack->GetRemoteRegistration(SIP_PHONE, nullptr, UString("desk1"));
            if (r != nullptr && r->state == SIPRemoteRegistration::Registered &&
                r->exTimer->State() == OSTrigger::kWait)
                period = r->exTimer->Period();
        });
        return period;
    }

    // True once at least n outcomes came; tests that need the exact number compare Outcomes() as
    // well.
    bool Outcome(size_t n) { return WaitFor([&] { return Outcomes().size() >= n; }, kGuardMs); }

    // Members are destroyed in reverse order, so the directory outlives the kamailio process that
    // works in it.
    TempDir dir;
    std::unique_ptr<ChildProcess> kamailio;
    TriggerThread owner;
    Services services;
    std::unique_ptr<SIPTransport> transport;
    std::unique_ptr<SIP> stack;
    unsigned short port = 0;
};

class RegistrationPeerVariantTest : public RegistrationPeerTest, public testing::WithParamInterface<Variant> {};

TEST_P(RegistrationPeerVariantTest, TheBindingLivesThroughItsRefreshesAndGoesAtLogout) {
    if (!RunInNewNetNamespace())
        return;
    Start(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    Login("s3cret");
    ASSERT_TRUE(Outcome(1)) << Log();
    EXPECT_EQ(Outcomes(), std::vector<int>{RC_200}) << Log();
    int cseq = BoundCSeq();
    ASSERT_GT(cseq, 0) << Bindings() << Log();
    // The 60 s granted: refreshes every 30 s, six of them in three minutes.
    for (int refresh = 0; refresh < 6; ++refresh) {
        ASSERT_TRUE(WaitFor([&] { return RefreshPeriod() == 30000; }, kGuardMs)) << RefreshPeriod();
        OSClockSeam::Advance(30000);
        // Each refresh raises the CSeq, so a higher one in kamailio's own table shows that this
        // refresh was accepted and stored, not just sent.
        ASSERT_TRUE(WaitFor([&] { return BoundCSeq() > cseq; }, kGuardMs))
            << "refresh " << refresh << "\n" << Bindings() << Log();
        cseq = BoundCSeq();
    }
    EXPECT_EQ(Outcomes().size(), 1u);
    // Only the two requests of the login that carried no credentials were
    // challenged; every refresh went with credentials kamailio took, its
    // nonce count checked.
    EXPECT_EQ(Count(*kamailio, "challenge "), 2u) << Log();
    // -5 is kamailio's code for a request without credentials. Two here and two challenges in
    // total leave none for a wrong or stale answer.
    EXPECT_EQ(Count(*kamailio, " rc -5"), 2u) << Log();

    owner.Run([&] { SIP::RemovePhone(UString("desk1"), OnOutcome); });
    ASSERT_TRUE(Outcome(2)) << Log();
    EXPECT_EQ(Outcomes()[1], RC_200);
    EXPECT_TRUE(WaitFor([&] { return BoundCSeq() == 0; }, kGuardMs)) << Bindings();
}

INSTANTIATE_TEST_SUITE_P(Kamailio, RegistrationPeerVariantTest,
                         testing::Values(Variant{"www", false, 300}, Variant{"proxy", true, 300}),
                         [](const testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

TEST_F(RegistrationPeerTest, AStaleNonceIsAnsweredAgainAndTheBindingStays) {
    if (!RunInNewNetNamespace())
        return;
    Start(Variant{"short nonce", false, 1});
    ASSERT_FALSE(HasFatalFailure());
    Login("s3cret");
    ASSERT_TRUE(Outcome(1)) << Log();
    EXPECT_EQ(Outcomes(), std::vector<int>{RC_200}) << Log();
    // Refreshes until one of them finds its nonce expired (a second has
    // passed for kamailio); each is answered, the stale one again.
    int cseq = BoundCSeq();
    ASSERT_GT(cseq, 0);
    bool stale = false;
    // kamailio's second passes in real time while the seam jumps 30 s per turn, so the number of
    // turns needed varies; 5000 is just a bound.
    for (int refresh = 0; refresh < 5000 && !stale; ++refresh) {
        ASSERT_TRUE(WaitFor([&] { return RefreshPeriod() == 30000; }, kGuardMs)) << Log();
        OSClockSeam::Advance(30000);
        // This holds for the stale refresh too: its first request is challenged, and the repeat
        // with the new nonce carries a higher CSeq and is stored.
        ASSERT_TRUE(WaitFor([&] { return BoundCSeq() > cseq; }, kGuardMs)) << Log();
        cseq = BoundCSeq();
        stale = Count(*kamailio, " rc -4") >= 1;
    }
    ASSERT_TRUE(stale) << Log();
    // The refresh after the new nonce goes through with it at once.
    ASSERT_TRUE(WaitFor([&] { return RefreshPeriod() == 30000; }, kGuardMs)) << Log();
    OSClockSeam::Advance(30000);
    ASSERT_TRUE(WaitFor([&] { return BoundCSeq() > cseq; }, kGuardMs)) << Log();
    // -6 would mean a nonce count used twice, -2 a wrong response.
    EXPECT_EQ(Count(*kamailio, " rc -6"), 0u) << Log();
    EXPECT_EQ(Count(*kamailio, " rc -2"), 0u) << Log();
    EXPECT_EQ(Outcomes().size(), 1u);
}

TEST_F(RegistrationPeerTest, AWrongPasswordGivesOneFailureAndNoBinding) {
    if (!RunInNewNetNamespace())
        return;
    Start(Variant{"www", false, 300});
    ASSERT_FALSE(HasFatalFailure());
    Login("wrong");
    ASSERT_TRUE(Outcome(1)) << Log();
    // The vector comparison also fixes the number: five challenges, one report.
    EXPECT_EQ(Outcomes(), std::vector<int>{RC_401});
    EXPECT_EQ(BoundCSeq(), 0);
    // The first REGISTER and four with credentials, all challenged.
    EXPECT_EQ(Count(*kamailio, "challenge "), 5u) << Log();
    // The fifth challenge went to the request without credentials, which logs -5 instead.
    EXPECT_EQ(Count(*kamailio, " rc -2"), 4u) << Log();
    EXPECT_EQ(Count(*kamailio, "accepted "), 0u);
}

TEST_F(RegistrationPeerTest, CoturnsAnswerGivesTheMappedAddressRegisteredWith) {
    if (!RunInNewNetNamespace())
        return;
    Start(Variant{"www", false, 300});
    ASSERT_FALSE(HasFatalFailure());
    ChildProcess coturn({"turnserver", "--stun-only", "-n", "-v", "--no-cli", "--no-tls", "--no-dtls", "--no-tcp", "-L",
                         "127.0.0.3", "--listening-port", "3478", "--log-file", "stdout", "--simple-log",
                         "--pidfile", dir.File("turnserver.pid")});
    ASSERT_TRUE(coturn.WaitForLine("UDP listener opened on: 127.0.0.3:3478", kGuardMs)) << coturn.Output();
    owner.Run([&] {
        SIP::AddPhone(UString("desk1"), "desk1", "alice", "127.0.0.2", "127.0.0.2", "alice", "s3cret", 5060, 0,
                      false, false, false, false, "127.0.0.3", 3478, SIPRemoteRegistration::NATSTUN, OnOutcome);
    });
    // The first attempt goes a second after the login.
    OSClockSeam::Advance(1000);
    std::string mapped;
    ASSERT_TRUE(WaitFor(
        [&] {
            owner.Run([&] {
                SIPRemoteRegistration* r = stack->GetRemoteRegistration(SIP_PHONE, nullptr, UString("desk1"));
                mapped = r != nullptr ? r->mappedAddr.str() + ":" + std::to_string(r->mappedPort) : "";
            });
            // ":0" is the text while no mapped address is known. A missing registration gives an
            // empty text, which ends the wait and fails the comparison below.
            return mapped != ":0";
        },
        kGuardMs))
        << coturn.Output();
    // coturn saw us come from our own socket.
    EXPECT_EQ(mapped, "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(Outcome(1)) << Log();
    EXPECT_EQ(Outcomes(), std::vector<int>{RC_200}) << Log();
    EXPECT_GT(BoundCSeq(), 0) << Bindings();
}

}  // namespace
