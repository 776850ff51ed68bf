// The registrar for other agents on a loopback stack with the clock frozen
// (its sweeps move through the clock seam), a UDP socket playing the agent,
// and a registration policy of the test's: the expiry it grants, the
// bindings a REGISTER adds, refreshes and removes, the digest challenge and
// what passes it (and what does not: a wrong password, a replay, a stale
// nonce, another realm, user or Request-URI), that nothing changes before the
// policy accepted, where the answers go, the bounds on what strangers fill,
// and the ageing of bindings.

#include "tests/sip/siptransaction/SIPRegistrarFixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using RegistrarTest = RegistrarFixture;

TEST_F(RegistrarTest, TheExpiryGrantedIsTheAskedOneUpToTenMinutes) {
    struct Case {
        const char* what;
        std::string expires;
        std::string params;
        std::string granted;  // the Contact of the 200, "" when it binds nothing
    };
    const unsigned short p = peer.Port();
    const std::string uri = "sip:carol@127.0.0.1:" + std::to_string(p);
    const std::vector<Case> cases = {
        {"no Expires", "", "", "<" + uri + ">;expires=600"},
        {"an hour asked", "3600", "", "<" + uri + ">;expires=600"},
        {"five minutes asked", "300", "", "<" + uri + ">;expires=300"},
        {"the contact's own expiry", "3600", ";expires=120", "<" + uri + ">;expires=120"},
        {"the contact's own beyond ten minutes", "", ";expires=7200", "<" + uri + ">;expires=600"},
        {"with a q value", "", ";q=0.5", "<" + uri + ">;q=0.5;expires=600"},
        {"the contact's expires=0 removes it", "", ";expires=0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Register r;
        r.user = "carol";
        r.expires = c.expires;
        r.contacts = {ContactAt(p, "carol", c.params)};
        std::string answer = Send(r);
        ASSERT_EQ(StatusOf(answer), "SIP/2.0 200 OK");
        EXPECT_EQ(HeaderOf(answer, "Contact"), c.granted);
        EXPECT_NE(HeaderOf(answer, "To").find(";tag="), std::string::npos);
        EXPECT_EQ(Bindings("carol@127.0.0.1").size(), c.granted.empty() ? 0u : 1u);
    }
}

TEST_F(RegistrarTest, BindingsAreAddedRefreshedAndRemoved) {
    const unsigned short p = peer.Port();
    Register r;
    r.user = "carol";
    r.contacts = {ContactAt(p, "carol")};
    r.expires = "300";
    ASSERT_EQ(StatusOf(Send(r)), "SIP/2.0 200 OK");
    // Another contact adds a binding; the first again refreshes its own.
    r.contacts = {ContactAt(p, "carol2"), ContactAt(p, "carol")};
    r.expires = "600";
    ++r.cseq;
    std::string answer = Send(r);
    ASSERT_EQ(StatusOf(answer), "SIP/2.0 200 OK");
    const std::string one = "sip:carol@127.0.0.1:" + std::to_string(p);
    const std::string two = "sip:carol2@127.0.0.1:" + std::to_string(p);
    EXPECT_EQ(Bindings("carol@127.0.0.1"), (std::vector<std::string>{one + " 600", two + " 600"}));
    EXPECT_EQ(HeaderOf(answer, "Contact"), "<" + one + ">;expires=600,<" + two + ">;expires=600");
    // A REGISTER without Contact asks for the bindings and changes none.
    r.contacts.clear();
    ++r.cseq;
    answer = Send(r);
    EXPECT_EQ(HeadersOf(answer, "Contact").size(), 1u);
    EXPECT_EQ(Bindings("carol@127.0.0.1").size(), 2u);
    // "*" removes them all, and the registration with them.
    r.contacts = {"*"};
    r.expires = "0";
    ++r.cseq;
    answer = Send(r);
    EXPECT_EQ(StatusOf(answer), "SIP/2.0 200 OK");
    EXPECT_EQ(HeaderOf(answer, "Contact"), "");
    EXPECT_EQ(Registrations(), 0);
    owner.Run([&] { EXPECT_EQ(stack->ended, (std::vector<std::string>{"carol"})); });
}

TEST_F(RegistrarTest, AnAddressOfRecordKeepsAtMostEightBindings) {
    Register r;
    r.user = "carol";
    for (int i = 0; i < 12; ++i)
        r.contacts.push_back(ContactAt(peer.Port(), "c" + std::to_string(i)));
    std::string answer = Send(r);
    ASSERT_EQ(StatusOf(answer), "SIP/2.0 200 OK");
    EXPECT_EQ(Bindings("carol@127.0.0.1").size(), 8u);
}

TEST_F(RegistrarTest, WhatThePolicyDoesNotAcceptIsAnsweredAsItSays) {
    // Nothing to bind and nothing bound: no policy needed.
    Register query;
    query.user = "nobody";
    std::string answer = Send(query);
    EXPECT_EQ(StatusOf(answer), "SIP/2.0 200 OK");
    EXPECT_EQ(HeaderOf(answer, "Contact"), "");
    EXPECT_EQ(Registrations(), 0);
    // A policy that neither accepts nor challenges: 408, nothing kept.
    owner.Run([&] { stack->verdictForStrangers = 1; });
    Register stranger;
    stranger.user = "mallory";
    stranger.contacts = {ContactAt(peer.Port(), "mallory")};
    EXPECT_EQ(StatusOf(Send(stranger)), "SIP/2.0 408 Request Timeout");
    EXPECT_EQ(Registrations(), 0);
    // A refusal (9) is not answered at all.
    owner.Run([&] { stack->verdictForStrangers = 9; });
    ASSERT_TRUE(peer.SendTo(Text(stranger), port));
    ExpectOnlyTheFenceAnswered();
    EXPECT_EQ(Registrations(), 0);
    // The stack's own policy refuses everyone with 408.
    owner.Run([&] { stack->registrationPolicy = nullptr; });
    Register alice;
    alice.contacts = {ContactAt(peer.Port())};
    EXPECT_EQ(StatusOf(Send(alice)), "SIP/2.0 408 Request Timeout");
    EXPECT_EQ(Registrations(), 0);
}

TEST_F(RegistrarTest, MalformedRegistersAreAnswered400OrDroppedUnanswered) {
    Register noUser;
    noUser.user = "";
    noUser.contacts = {ContactAt(peer.Port())};
    std::string text = Text(noUser);
    text.replace(text.find("To: <sip:@"), 10, "To: <sip:");
    ASSERT_TRUE(peer.SendTo(text, port));
    EXPECT_EQ(StatusOf(peer.Read(65536, 60000)), "SIP/2.0 400 Bad Request");
    Register badContact;
    badContact.user = "carol";
    badContact.contacts = {"<sip:127.0.0.1:5000>"};
    ASSERT_TRUE(peer.SendTo(Text(badContact), port));
    ExpectOnlyTheFenceAnswered();
    EXPECT_TRUE(Bindings("carol@127.0.0.1").empty());
}

TEST_F(RegistrarTest, TheRightPasswordRegistersAndNoOtherAnswerDoes) {
    Register r;
    r.contacts = {ContactAt(peer.Port())};
    std::string challenge = Send(r);
    ASSERT_EQ(StatusOf(challenge), "SIP/2.0 401 Unauthorized");
    const std::string www = HeaderOf(challenge, "WWW-Authenticate");
    EXPECT_NE(www.find("Digest realm=\"Zentravox\""), std::string::npos) << www;
    EXPECT_NE(www.find("qop=\"auth\""), std::string::npos) << www;
    EXPECT_TRUE(Bindings("alice@127.0.0.1").empty());

    struct Case {
        const char* what;
        std::string user;      // the user the credentials name
        std::string password;
        std::string uri;       // the digest URI
        std::string realm;     // the realm answered
    };
    const std::vector<Case> wrong = {
        {"a wrong password", "alice", "guess", "", ""},
        {"another user's credentials", "bob", "b0bpass", "", ""},
        {"another Request-URI", "alice", "s3cret", "sip:127.0.0.9", ""},
        {"another realm", "alice", "s3cret", "", "elsewhere"},
    };
    for (const Case& c : wrong) {
        SCOPED_TRACE(c.what);
        SIPDigest d;
        ASSERT_TRUE(d.TakeChallengeValue(SIPData(www.c_str()), HDR_Authorization));
        if (!c.realm.empty())
            d.realm = c.realm;
        Register attempt = r;
        attempt.authorization = "Digest " + d.Answer(SIPData("REGISTER"),
                                                     SIPData((c.uri.empty() ? RequestUri() : c.uri).c_str()),
                                                     SIPData(c.user.c_str()), SIPData(c.password.c_str()), nullptr,
                                                     nullptr)
                                                .str();
        attempt.cseq = ++r.cseq;
        std::string answer = Send(attempt);
        EXPECT_EQ(StatusOf(answer), "SIP/2.0 401 Unauthorized");
        EXPECT_TRUE(Bindings("alice@127.0.0.1").empty());
    }
    SIPDigest d;
    r.authorization = Answer(challenge, r, "s3cret", &d);
    r.cseq++;
    std::string ok = Send(r);
    ASSERT_EQ(StatusOf(ok), "SIP/2.0 200 OK");
    EXPECT_EQ(HeaderOf(ok, "Contact"), ContactAt(peer.Port()) + ";expires=600");
    EXPECT_EQ(Bindings("alice@127.0.0.1").size(), 1u);
    // The record's name says who proved the password, and never holds it.
    owner.Run([&] {
        ASSERT_FALSE(stack->names.empty());
        EXPECT_EQ(stack->names.back(), L"alice@");
        for (const std::wstring& name : stack->names)
            EXPECT_EQ(name.find(L"s3cret"), std::wstring::npos);
    });
    // The same nonce with the next count serves a refresh.
    Register refresh = r;
    refresh.authorization = "Digest " + d.Answer(SIPData("REGISTER"), SIPData(RequestUri().c_str()),
                                                 SIPData("alice"), SIPData("s3cret"), nullptr, nullptr)
                                            .str();
    refresh.cseq = ++r.cseq;
    EXPECT_EQ(StatusOf(Send(refresh)), "SIP/2.0 200 OK");
}

TEST_F(RegistrarTest, AReplayedAnswerIsRefused) {
    Register r;
    r.contacts = {ContactAt(peer.Port())};
    std::string challenge = Send(r);
    r.authorization = Answer(challenge, r, "s3cret");
    ++r.cseq;
    ASSERT_EQ(StatusOf(Send(r)), "SIP/2.0 200 OK");
    // The same credentials again, in a request of their own (new branch and
    // CSeq), after the binding was removed: someone who saw them cannot
    // bind, nor remove, what they gave.
    owner.Run([&] {
        SIPRegistration* reg = stack->Registrar()->FindRegistration(SIPData("alice@127.0.0.1"));
        ASSERT_NE(reg, nullptr);
        reg->contacts.Flush();
    });
    Register replay = r;
    replay.contacts = {ContactAt(peer.Port(), "alice", ";x=replayed")};
    ++replay.cseq;
    EXPECT_EQ(StatusOf(Send(replay)), "SIP/2.0 401 Unauthorized");
    EXPECT_TRUE(Bindings("alice@127.0.0.1").empty());
}

TEST_F(RegistrarTest, ANonceOlderThanFiveMinutesIsAnsweredStale) {
    Register r;
    r.contacts = {ContactAt(peer.Port())};
    std::string challenge = Send(r);
    r.authorization = Answer(challenge, r, "s3cret");
    ++r.cseq;
    // Just short of five minutes the answer still counts.
    OSClockSeam::Advance(299999);
    Register early = r;
    ASSERT_EQ(StatusOf(Send(early)), "SIP/2.0 200 OK");
    // The same nonce, its next count, a moment after five minutes.
    SIPDigest d;
    ASSERT_TRUE(d.TakeChallengeValue(SIPData(HeaderOf(challenge, "WWW-Authenticate").c_str()), HDR_Authorization));
    d.nonceCount = 1;
    OSClockSeam::Advance(2);
    Register late = r;
    late.authorization = "Digest " + d.Answer(SIPData("REGISTER"), SIPData(RequestUri().c_str()), SIPData("alice"),
                                              SIPData("s3cret"), nullptr, nullptr)
                                         .str();
    late.cseq = ++r.cseq;
    std::string answer = Send(late);
    EXPECT_EQ(StatusOf(answer), "SIP/2.0 401 Unauthorized");
    EXPECT_NE(HeaderOf(answer, "WWW-Authenticate").find("stale=true"), std::string::npos);
}

TEST_F(RegistrarTest, NothingChangesBeforeThePolicyAccepts) {
    Register r;
    r.contacts = {ContactAt(peer.Port())};
    ASSERT_EQ(StatusOf(RegisterWithPassword(r, "s3cret")), "SIP/2.0 200 OK");
    const std::vector<std::string> before = Bindings("alice@127.0.0.1");
    struct Case {
        const char* what;
        std::vector<std::string> contacts;
        std::string expires;
    };
    const std::vector<Case> cases = {
        {"removing every binding", {"*"}, "0"},
        {"removing the binding", {ContactAt(peer.Port(), "alice", ";expires=0")}, ""},
        {"adding one of its own", {"<sip:alice@127.0.0.66:5060>"}, ""},
    };
    PlainSocket stranger{SOCK_DGRAM};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Register attack;
        attack.callId = "attack";
        attack.contacts = c.contacts;
        attack.expires = c.expires;
        attack.via = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(stranger.Port());
        ASSERT_TRUE(stranger.SendTo(Text(attack), port));
        EXPECT_EQ(StatusOf(stranger.Read(65536, 60000)), "SIP/2.0 401 Unauthorized");
        EXPECT_EQ(Bindings("alice@127.0.0.1"), before);
    }
    // The agent is still where it registered from.
    owner.Run([&] {
        SIPRegistration* reg = stack->Registrar()->FindRegistration(SIPData("alice@127.0.0.1"));
        ASSERT_NE(reg, nullptr);
        EXPECT_EQ(reg->receivedPort.str(), std::to_string(peer.Port()));
    });
}

TEST_F(RegistrarTest, AnswersGoWhereTheRequestCameFrom) {
    struct Case {
        const char* what;
        std::string via;
        bool toViaPort;  // the answer goes to the source address at the Via's port
    };
    // A Via naming somewhere else: the answer comes back to the source
    // address all the same, over UDP to the Via's port unless rport asks for
    // the source port (RFC 3261 section 18.2.2, RFC 3581).
    PlainSocket decoy{SOCK_DGRAM};
    const std::string d = std::to_string(decoy.Port());
    const std::vector<Case> cases = {
        {"a Via host elsewhere with rport", "SIP/2.0/UDP 127.0.0.77:" + d + ";rport", false},
        {"a Via of another port with rport", "SIP/2.0/UDP 127.0.0.1:" + d + ";rport", false},
        {"a Via host elsewhere without rport", "SIP/2.0/UDP 127.0.0.77:" + d, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Register r;
        r.user = "carol";
        r.via = c.via;
        r.contacts = {ContactAt(peer.Port(), "carol")};
        ASSERT_TRUE(peer.SendTo(Text(r), port));
        PlainSocket& answered = c.toViaPort ? decoy : peer;
        EXPECT_EQ(StatusOf(answered.Read(65536, 60000)), "SIP/2.0 200 OK");
        const std::string expectedPort = c.toViaPort ? d : std::to_string(peer.Port());
        owner.Run([&] {
            SIPRegistration* reg = stack->Registrar()->FindRegistration(SIPData("carol@127.0.0.1"));
            ASSERT_NE(reg, nullptr);
            EXPECT_EQ(reg->viaHost.str(), "127.0.0.1");
            EXPECT_EQ(reg->viaPort.str(), expectedPort);
            // Found by where it is, not where it said it was.
            EXPECT_EQ(stack->Registrar()->GetRegistrationByAddr(SIPData("127.0.0.77"), SIPData()), nullptr);
            EXPECT_EQ(stack->Registrar()->GetRegistrationByAddr(SIPData("127.0.0.1"), SIPData("carol")), reg);
        });
    }
}

TEST_F(RegistrarTest, ABindingIsListedUntilItsExpiryAndAMinuteHavePassed) {
    Register r;
    r.user = "carol";
    r.contacts = {ContactAt(peer.Port(), "carol")};
    ASSERT_EQ(StatusOf(Send(r)), "SIP/2.0 200 OK");
    // 600 s granted and 60 s of grace: listed through the sweep at 650 s,
    // gone at the sweep between 660 and 670 s.
    for (int s = 10; s <= 650; s += 10) {
        NextSweep();
        ASSERT_EQ(Bindings("carol@127.0.0.1").size(), 1u) << "at " << s << " s";
    }
    owner.Run([&] { EXPECT_TRUE(stack->ended.empty()); });
    NextSweep();
    NextSweep();
    EXPECT_TRUE(Bindings("carol@127.0.0.1").empty());
    EXPECT_EQ(Registrations(), 0);
    // Its end is reported once.
    owner.Run([&] { EXPECT_EQ(stack->ended, (std::vector<std::string>{"carol"})); });
}

TEST_F(RegistrarTest, WhatStrangersFillIsBoundedAndExpires) {
    // 1,000 REGISTERs of new addresses of record, all challenged and none
    // answered, from one source; and as many accepted ones from another.
    uint32_t dropped = 0;
    auto inject = [&](const std::string& user, const std::string& from, bool open) {
        Register r;
        r.user = user;
        r.contacts = {"<sip:" + user + "@" + from + ":1>"};
        std::string text = Text(r);
        owner.Run([&] {
            if (open)
                stack->open.insert(user);
            else
                stack->passwords[user] = "pw";
            // Their answers go to a port where nothing listens.
            SIPMessage* m = SIPMessage::Parse(SIPData(text.c_str()), SIPData(from.c_str()), SIPData("1"), SIP_UDP);
            ASSERT_NE(m, nullptr);
            m->SetSendInfo(SIPData(from.c_str()), SIPData("1"), SIP_UDP);
            stack->ActionMessage(m);
        });
    };
    for (int i = 0; i < 1000; ++i)
        inject("w" + std::to_string(i), "127.0.0.50", false);
    owner.Run([&] {
        EXPECT_LE(stack->Registrar()->Pending(SIPData("127.0.0.50")), 16u);
        dropped = stack->Registrar()->dropped;
    });
    EXPECT_GE(dropped, 984u);
    for (int i = 0; i < 1000; ++i)
        inject("o" + std::to_string(i), "127.0.0." + std::to_string(60 + i % 100), true);
    EXPECT_LE(Registrations(), 512);
    EXPECT_GE(Registrations(), 500);
    // A registration still waiting for its challenge's answer goes after
    // five minutes; the accepted ones stay.
    const int accepted = Registrations() - 16;
    for (int s = 0; s < 300; s += 10)
        NextSweep();
    EXPECT_EQ(Registrations(), accepted);
    // Room again for a good agent.
    Register r;
    r.contacts = {ContactAt(peer.Port())};
    EXPECT_EQ(StatusOf(Send(r)), "SIP/2.0 401 Unauthorized");
}

TEST_F(RegistrarTest, APasswordIsWhatThePolicyWroteNeverWhatTheRequestCarried) {
    // A policy that challenges without naming a password: the request's
    // own texts (its User-Agent, its access network) are no password.
    owner.Run([&] { stack->registrationPolicy = [](Registration*) { return 11; }; });
    Register r;
    r.user = "dave";
    r.contacts = {ContactAt(peer.Port(), "dave")};
    r.userAgent = "guessable";
    EXPECT_EQ(StatusOf(Send(r)), "SIP/2.0 408 Request Timeout");
    EXPECT_EQ(Registrations(), 0);
}

TEST_F(RegistrarTest, AnOptionsRequestGoesToEveryContactOfARegister) {
    Register r;
    r.user = "carol";
    r.contacts = {ContactAt(peer.Port(), "carol")};
    ASSERT_EQ(StatusOf(Send(r)), "SIP/2.0 200 OK");
    const std::string text = Text(r);
    owner.Run([&] {
        SIPRegistrar* registrar = stack->Registrar();
        SIPRegistration* reg = registrar->FindRegistration(SIPData("carol@127.0.0.1"));
        SIPMessage* m = SIPMessage::Parse(SIPData(text.c_str()));
        registrar->SendOptionsRequest(reg, m);
        delete m;
    });
    std::string options = peer.Read(65536, 60000);
    EXPECT_EQ(StatusOf(options), "OPTIONS sip:carol@127.0.0.1:" + std::to_string(peer.Port()) + " SIP/2.0");
    EXPECT_EQ(HeaderOf(options, "Max-Forwards"), "70");
    EXPECT_EQ(HeaderOf(options, "Accept"), "application/sdp");
}

}  // namespace
