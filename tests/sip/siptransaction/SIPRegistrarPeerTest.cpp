// The registrar and the notifier against SIPp, which no one here wrote, over
// loopback: a REGISTER answering our challenge with the right password is
// bound for at most ten minutes, one with a wrong password is not, and its
// Authorization sent again as it stood is refused; a flood of
// REGISTERs for new addresses of record over TCP leaves no more than the
// bound of waiting registrations; a registered agent's message-summary
// SUBSCRIBE gets its 200 and a NOTIFY of its mailbox's counts, and its
// unsubscription a final NOTIFY; a NOTIFY of no subscription gets 481.

#include "h323/Registration.h"
#include "sip/sipcall/SIP.h"
#include "sip/siptransaction/SIPNotifier.h"
#include "sip/siptransaction/SIPRegistrar.h"
#include "sip/siptransaction/SIPRegistration.h"
#include "tests/support/SIPpProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const kHead = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n";

std::string Register(int cseq, const std::string& user, const std::string& auth) {
    return "  <send retrans=\"500\">\n    <![CDATA[\n"
           "      REGISTER sip:[remote_ip]:[remote_port] SIP/2.0\n"
           "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "      From: <sip:" + user + "@[local_ip]>;tag=[call_number]\n"
           "      To: <sip:" + user + "@[local_ip]>\n"
           "      Call-ID: [call_id]\n"
           "      CSeq: " + std::to_string(cseq) + " REGISTER\n"
           "      Contact: <sip:" + user + "@[local_ip]:[local_port];transport=[transport]>\n"
           "      Expires: 3600\n" + (auth.empty() ? "" : "      " + auth + "\n") +
           "      Max-Forwards: 70\n"
           "      Content-Length: 0\n\n    ]]>\n  </send>\n";
}

// Registers alice with password; a right one must bring a binding of at
// most 600 s, a wrong one a second challenge.
std::string Registering(const std::string& password, bool right) {
    std::string text = std::string(kHead) + Register(1, "alice", "") + "  <recv response=\"401\" auth=\"true\"/>\n" +
                       Register(2, "alice", "[authentication username=alice password=" + password + "]");
    if (right)
        text += "  <recv response=\"200\">\n    <action>\n"
                "      <ereg regexp=\"expires=(600|[1-5][0-9][0-9]|[1-9][0-9]|[1-9])([^0-9]|$)\" search_in=\"hdr\"\n"
                "            header=\"Contact:\" check_it=\"true\" assign_to=\"granted,end\"/>\n"
                "    </action>\n  </recv>\n";
    else
        text += "  <recv response=\"401\"/>\n";
    // The regexp's captures count as used.
    return text + (right ? "  <Reference variables=\"granted,end\"/>\n" : "") + "</scenario>\n";
}

// A REGISTER whose Authorization line is the first field of the injection
// file: one that SIPp sent before, replayed as it stood. It must bring a new
// challenge, not a binding.
std::string Replaying() {
    return std::string(kHead) + Register(3, "alice", "[field0]") + "  <recv response=\"401\"/>\n</scenario>\n";
}

// A REGISTER for an address of record of its own per call; a challenge may
// come, or nothing when the registrar has no room for the caller.
std::string Flood() {
    return std::string(kHead) + Register(1, "flood[call_number]", "") +
           "  <recv response=\"401\" timeout=\"1000\" ontimeout=\"done\"/>\n  <label id=\"done\"/>\n</scenario>\n";
}

std::string Answer200() {
    return "  <send>\n    <![CDATA[\n      SIP/2.0 200 OK\n      [last_Via:]\n      [last_From:]\n      [last_To:]\n"
           "      [last_Call-ID:]\n      [last_CSeq:]\n      Content-Length: 0\n\n    ]]>\n  </send>\n";
}

std::string Subscribe(int cseq, const std::string& toTag, int expires) {
    return "  <send retrans=\"500\">\n    <![CDATA[\n"
           "      SUBSCRIBE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
           "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "      From: <sip:alice@[local_ip]>;tag=[call_number]\n"
           "      To: <sip:alice@[local_ip]>" + toTag + "\n"
           "      Call-ID: [call_id]\n"
           "      CSeq: " + std::to_string(cseq) + " SUBSCRIBE\n"
           "      Contact: <sip:alice@[local_ip]:[local_port]>\n"
           "      Event: message-summary\n"
           "      Accept: application/simple-message-summary\n"
           "      Expires: " + std::to_string(expires) + "\n"
           "      Max-Forwards: 70\n"
           "      Content-Length: 0\n\n    ]]>\n  </send>\n";
}

// alice registers, subscribes to her mailbox (whose counts must come in the
// first NOTIFY), and unsubscribes (a final NOTIFY must say it is over).
std::string Subscribing() {
    return std::string(kHead) + Register(1, "alice", "") + "  <recv response=\"401\" auth=\"true\"/>\n" +
           Register(2, "alice", "[authentication username=alice password=s3cret]") +
           "  <recv response=\"200\"/>\n" + Subscribe(3, "", 600) +
           "  <recv response=\"200\">\n    <action>\n"
           "      <ereg regexp=\";tag=([^;>]+)\" search_in=\"hdr\" header=\"To:\" check_it=\"true\" assign_to=\"all,totag\"/>\n"
           "      <ereg regexp=\"^ *600\" search_in=\"hdr\" header=\"Expires:\" check_it=\"true\" assign_to=\"exp\"/>\n"
           "    </action>\n  </recv>\n"
           "  <recv request=\"NOTIFY\">\n    <action>\n"
           "      <ereg regexp=\"Messages-Waiting: yes\" search_in=\"body\" check_it=\"true\" assign_to=\"waiting\"/>\n"
           "      <ereg regexp=\"Voice-Message: 2/2\" search_in=\"body\" check_it=\"true\" assign_to=\"voice\"/>\n"
           "    </action>\n  </recv>\n" +
           Answer200() + Subscribe(4, ";tag=[$totag]", 0) + "  <recv response=\"200\"/>\n" +
           "  <recv request=\"NOTIFY\">\n    <action>\n"
           "      <ereg regexp=\"terminated\" search_in=\"hdr\" header=\"Subscription-State:\" check_it=\"true\"\n"
           "            assign_to=\"over\"/>\n"
           "    </action>\n  </recv>\n" +
           Answer200() + "  <Reference variables=\"all,exp,waiting,voice,over\"/>\n</scenario>\n";
}

std::string StrayNotify() {
    return std::string(kHead) +
           "  <send retrans=\"500\">\n    <![CDATA[\n"
           "      NOTIFY sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
           "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "      From: <sip:pbx@[local_ip]>;tag=[call_number]\n"
           "      To: <sip:alice@[remote_ip]>;tag=nothing-of-ours\n"
           "      Call-ID: [call_id]\n      CSeq: 1 NOTIFY\n      Event: message-summary\n"
           "      Subscription-State: active\n      Max-Forwards: 70\n      Content-Length: 0\n\n    ]]>\n  </send>\n"
           "  <recv response=\"481\"/>\n</scenario>\n";
}

class RegistrarPeerTest : public testing::Test {
protected:
    void SetUp() override {
        owner.Run([&] {
            stack = std::make_unique<SIP>(nullptr, L"registrarpeer", 0x7F000001, 0);
            port = stack->localPort;
            stack->registrationPolicy = [](Registration* r) {
                // alice has a password; everyone else is challenged with one
                // of their own, which no one answers.
                if (r->hasAlias)
                    return 200;
                const std::string password = r->text1 == "alice" ? "s3cret" : "unknown-" + r->text1;
                r->privateRef.assign(password.begin(), password.end());
                r->privateRef.push_back(0);
                r->privateRefLength = static_cast<int>(password.size());
                return 11;
            };
        });
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        owner.Run([&] { stack.reset(); });
    }
    // SIPp's exit status; with quiet, what it reports as errors is not
    // shown (the flood's unanswered calls).
    int RunSIPp(const std::string& name, const std::string& scenario, int calls, const std::string& transport,
                const std::vector<std::string>& extra = {}, bool quiet = false) {
        std::ofstream(dir.File(name)) << scenario;
        std::vector<std::string> argv = {"127.0.0.1:" + std::to_string(port), "-sf", dir.File(name), "-m",
                                         std::to_string(calls), "-t", transport, "-nostdin", "-timeout", "120s",
                                         "-timeout_error", "-trace_err", "-error_file", dir.File(name + ".errors")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        SIPpProcess sipp(argv);
        EXPECT_TRUE(sipp.Started()) << sipp.Output();
        const int status = sipp.Wait(180000);
        if (status != 0 && !quiet) {
            std::ifstream errors(dir.File(name + ".errors"));
            std::string line;
            for (int n = 0; n < 40 && std::getline(errors, line); ++n)
                ADD_FAILURE() << line;
        }
        return status;
    }
    TempDir dir;
    TriggerThread owner;
    std::unique_ptr<SIP> stack;
    unsigned short port = 0;
};

TEST_F(RegistrarPeerTest, TheRightPasswordBindsForAtMostTenMinutesAndAWrongOneDoesNot) {
    EXPECT_EQ(RunSIPp("wrong.xml", Registering("guessed", false), 1, "u1"), 0);
    owner.Run([&] {
        SIPRegistration* r = stack->Registrar()->FindRegistration(SIPData("alice@127.0.0.1"));
        EXPECT_TRUE(r == nullptr || !r->Admitted());
    });
    EXPECT_EQ(RunSIPp("right.xml", Registering("s3cret", true), 1, "u1"), 0);
    owner.Run([&] {
        SIPRegistration* r = stack->Registrar()->FindRegistration(SIPData("alice@127.0.0.1"));
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->Admitted());
    });
}

TEST_F(RegistrarPeerTest, AnAuthorizationSentAgainAsItStoodIsRefused) {
    EXPECT_EQ(RunSIPp("right.xml", Registering("s3cret", true), 1, "u1",
                      {"-trace_msg", "-message_file", dir.File("right.messages")}),
              0);
    // The answer to the challenge, as SIPp sent it.
    std::ifstream messages(dir.File("right.messages"));
    std::string line, authorization;
    while (std::getline(messages, line))
        if (line.rfind("Authorization:", 0) == 0)
            authorization = line;
    ASSERT_FALSE(authorization.empty());
    ASSERT_EQ(authorization.find(';'), std::string::npos);
    std::ofstream(dir.File("replay.csv")) << "SEQUENTIAL\n" << authorization << ";\n";
    EXPECT_EQ(RunSIPp("replay.xml", Replaying(), 1, "u1", {"-inf", dir.File("replay.csv")}), 0);
    owner.Run([&] {
        SIPRegistration* r = stack->Registrar()->FindRegistration(SIPData("alice@127.0.0.1"));
        ASSERT_NE(r, nullptr);
        // Only the binding that proved the password.
        EXPECT_EQ(r->contacts.count, 1u);
    });
}

TEST_F(RegistrarPeerTest, AFloodOfNewAddressesOfRecordStaysWithinTheBound) {
    // The calls that get no answer end on SIPp's time-out, which it counts
    // as failures: its status says nothing here.
    RunSIPp("flood.xml", Flood(), 1000, "t1", {"-r", "500", "-l", "600"}, true);
    owner.Run([&] {
        SIPRegistrar* registrar = stack->Registrar();
        // One source may hold 16 registrations waiting for their challenge's
        // answer; every further one was dropped.
        EXPECT_EQ(registrar->registrations.count, 16u);
        EXPECT_EQ(registrar->dropped, 984u);
    });
}

TEST_F(RegistrarPeerTest, ASubscriptionIsNotifiedOfItsMailboxAndEndsWithItsUnsubscription) {
    owner.Run([&] {
        stack->NotifyMessageSummary(0, 0, const_cast<char*>("alice"), const_cast<char*>("alice"), 5, 2, 0, 1);
    });
    EXPECT_EQ(RunSIPp("subscribe.xml", Subscribing(), 1, "u1"), 0);
    owner.Run([&] { EXPECT_EQ(stack->Notifier()->subscriptions.count, 0u); });
    EXPECT_EQ(RunSIPp("stray.xml", StrayNotify(), 1, "u1"), 0);
}

}  // namespace
