// Two H.323 stacks on loopback, each on a call-control thread of its own,
// with recording call clients: calls both ways through their states to
// Release Complete, a Setup held until admission, refusals, lost
// connections, two calls on one connection, and the deferred deletion of
// calls and sessions. A raw far end plays the peer where a test needs
// messages our calls would not send.

#include "h323/H245Listener.h"
#include "h323/H245Message.h"
#include "h323/H245Session.h"
#include "h323/H323Call.h"
#include "h323/H323Init.h"
#include "h323/H323Listener.h"
#include "h323/H323Session.h"
#include "common/GUID.h"
#include "h323/BearerCapability.h"
#include "h323/H323Client.h"
#include "h323/InLCSE.h"
#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/OutLCSE.h"
#include "h323/tables/H225_module.h"
#include "kernel/OSClock.h"
#include "network/TPKTSocket.h"
#include "tests/h323/CallRecorder.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <cwchar>
#include <memory>

#include <string>
#include <vector>

namespace {

// Whether the socket sends small writes at once (TCP_NODELAY).
bool NoDelay(AsyncSocket* socket) {
    // A null socket and a failing getsockopt both give false, so an expectation on this helper
    // fails cleanly when the socket was not made. The null test comes first because the descriptor
    // is read through the pointer.
    int on = 0;
    socklen_t length = sizeof on;
    return socket != nullptr &&
           getsockopt(socket->descriptor.load(), IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0 && on != 0;
}

// The stacks a and b are members, so googletest builds a fresh pair for each test. TearDown runs
// before they are destroyed, which means calls and sessions can still finish on running stacks
// while it waits for them.
class H323CallTest : public testing::Test {
protected:
    // Runs once ahead of the first test, not per test. The clean-up test at the end of the suite
    // takes the stack down and has to start it again with the same arguments for what follows.
    static void SetUpTestSuite() { H323Init("Zentravox Tyxora", "2.1", 0); }

    // Calls and sessions are deleted some time after they are freed, so this waits for the lists
    // to empty instead of looking once. A test that leaves a call behind fails here, with the
    // numbers still alive in the message.
    void TearDown() override { EXPECT_TRUE(WaitForNoCalls()) << LiveCalls() << " calls, " << LiveSessions() << " sessions"; }

    // A call from caller to callee taken to Call Active; the callee's client.
    RecordingClient* ConnectedCall(CallStack& caller, CallStack& callee, RecordingClient** out) {
        // The checks here are EXPECT and not ASSERT because a fatal googletest assertion needs a
        // function that returns void. The missing client is therefore handled by hand: the method
        // returns null and leaves *out unset, so a caller must check the result before using
        // either client.
        H323Call* call = nullptr;
        RecordingClient* c = caller.Dial(callee.Port(), &call);
        EXPECT_TRUE(c->WaitFor("SessionConnected in Null"));
        // Work on a call goes through Run, which puts it on the thread of the stack that owns the
        // call. Run has finished the lambda when it returns, so locals captured by reference stay
        // valid and can be read straight afterwards.
        caller.Run([&] { call->Setup(L"Alice", "201", 0, L"Bob", "202", nullptr, nullptr); });
        RecordingClient* d = callee.listener.Client(0);
        EXPECT_NE(d, nullptr);
        if (d == nullptr)
            return nullptr;
        // Connect is held back until the callee's client has heard the Setup, since d->call is
        // used next and the callee must be in Call Present to answer.
        EXPECT_TRUE(d->WaitFor("Setup in Call Present"));
        callee.Run([&] { d->call->Connect(L"Bob", nullptr, L""); });
        EXPECT_TRUE(c->WaitFor("Connect in Call Active"));
        *out = c;
        return d;
    }

    // Counts by the start of the event text: "Release" matches "Release 16 in Call Active"
    // whatever the reason or state. An event shorter than the prefix compares unequal and adds
    // nothing.
    static int Count(RecordingClient* client, const std::string& prefix) {
        int n = 0;
        for (const auto& e : client->Events())
            n += e.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    CallStack a;
    CallStack b;
};

// One run of the two-way test. fromA chooses which stack dials, and callerReleases is relative to
// that choice: with fromA false and callerReleases true, stack b both dials and clears, and the
// client on a hears releaseSeen.
struct Scenario {
    const char* name;
    bool fromA;
    bool callerReleases;
    // Handed to H323Reason by the clearing side. The same number must come out in releaseSeen at
    // the far side, so the two fields of a row change together.
    int reason;
    const char* releaseSeen;  // what the other side's client hears
};

const Scenario kScenarios[] = {
    {"A calls B, A clears", true, true, 16, "Release 16 in Call Active"},
    {"A calls B, B clears", true, false, 17, "Release 17 in Call Active"},
    {"B calls A, B clears with a release reason", false, true, 1009, "Release 1009 in Call Active"},
    {"B calls A, A clears", false, false, 16, "Release 16 in Call Active"},
};

TEST_F(H323CallTest, CallsRunThroughTheirStatesToReleaseCompleteBothWays) {
    for (const Scenario& s : kScenarios) {
        SCOPED_TRACE(s.name);
        CallStack& caller = s.fromA ? a : b;
        CallStack& callee = s.fromA ? b : a;
        // The rounds share the two stacks, so the clients of an earlier round are dropped first.
        // Otherwise Client(0) below would give a client whose call has already ended.
        callee.Run([&] { callee.listener.Clear(); });
        H323Call* call = nullptr;
        RecordingClient* c = caller.Dial(callee.Port(), &call);
        // The Setup waits for the session to connect. The call is still in Null at that point,
        // which the event text confirms.
        ASSERT_TRUE(c->WaitFor("SessionConnected in Null"));
        caller.Run([&] { call->Setup(L"Alice", "+4930201", 0, L"Bob", "202;", nullptr, nullptr); });
        RecordingClient* d = callee.listener.Client(0);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(d->WaitFor("Setup in Call Present"));
        // The semicolon became the Sending complete element.
        EXPECT_EQ(d->calledNumber, "202");
        EXPECT_TRUE(d->sendingComplete);
        EXPECT_EQ(d->callingNumber, "+4930201");
        callee.Run([&] { d->call->Proceeding(nullptr, 0, 0); });
        // Each answer is awaited at the caller before the next one is sent, so the event list
        // compared below has one possible order.
        ASSERT_TRUE(c->WaitFor("Proceeding"));
        callee.Run([&] { d->call->Alerting(nullptr, 1, 8); });
        ASSERT_TRUE(c->WaitFor("Alerting"));
        callee.Run([&] { d->call->Connect(L"Bob", nullptr, L"bob"); });
        ASSERT_TRUE(c->WaitFor("Connect"));
        // The whole list is compared, so an extra event, a repeated one or a wrong state fails as
        // well as an absent one. Both clients share nothing here: this is what the caller's client
        // alone recorded.
        EXPECT_EQ(c->Events(), (std::vector<std::string>{"SessionConnected in Null",
                                                         "Proceeding in Outgoing Call Proceeding",
                                                         "Alerting in Call Delivered", "Connect in Call Active"}));
        // Worked for the second row: a dials and callerReleases is false, so releaser is d on
        // stack b, and c on stack a must hear "Release 17 in Call Active".
        RecordingClient* releaser = s.callerReleases ? c : d;
        RecordingClient* other = s.callerReleases ? d : c;
        CallStack& releasing = s.callerReleases ? caller : callee;
        releasing.Run([&] { releaser->call->Disconnect(H323Reason(s.reason)); });
        ASSERT_TRUE(other->WaitFor("Deleted"));
        // Both ends must reach Deleted before the events are judged. Until then a late Release
        // could still arrive at the clearing side and the count of 0 below would prove nothing.
        ASSERT_TRUE(releaser->WaitFor("Deleted"));
        // Both ends tunnel, so the release went through the end-session
        // exchange; the side that cleared hears no release of its own.
        EXPECT_TRUE(other->Has(s.releaseSeen)) << testing::PrintToString(other->Events());
        EXPECT_EQ(Count(releaser, "Release"), 0) << testing::PrintToString(releaser->Events());
        EXPECT_EQ(Count(other, "Deleted"), 1);
        // The next round begins with no call or session left over from this one, so a leak is
        // reported under the scenario that caused it.
        ASSERT_TRUE(WaitForNoCalls());
    }
}

TEST_F(H323CallTest, OnConnectTheH245ExchangeRunsTunnelledOrOnAConnectionOfItsOwnAndNoConnectionHoldsAWriteBack) {
    for (bool tunnel : {true, false}) {
        SCOPED_TRACE(tunnel ? "tunnelled" : "separate connection");
        b.Run([&] { b.listener.Clear(); });
        MSCaps caps;
        caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 20));
        H323Call* call = nullptr;
        RecordingClient* c = a.Dial(b.Port(), &call);
        ASSERT_TRUE(c->WaitFor("SessionConnected in Null"));
        a.Run([&] {
            // Set together with the capabilities before Setup, since the Setup is what carries the
            // offer to the other end. With false, the H.245 exchange has to come up on a second
            // connection, which the check of separate against !tunnel confirms.
            call->h245TunnelingOffered = tunnel;
            call->SetCaps(&caps);
            call->SetMSD(0, 0);
            call->Setup(L"Alice", "201", 0, L"Bob", "202", nullptr, nullptr);
        });
        RecordingClient* d = b.listener.Client(0);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(d->WaitFor("Setup in Call Present"));
        // The raw pointer is kept for use on b's thread during the rest of the round. It stays
        // good until the call is deleted, so nothing uses it after the Disconnect below.
        H323Call* answered = d->Call();
        // Capabilities go in before Connect, because the H.245 exchange starts on connecting and
        // needs them by then.
        b.Run([&] {
            answered->SetCaps(&caps);
            answered->SetMSD(0, 0);
            answered->Connect(L"Bob", nullptr, L"");
        });
        ASSERT_TRUE(c->WaitFor("Connect in Call Active"));
        // Both ends exchange capabilities and decide master and slave.
        auto done = [](CallStack& stack, H323Call* of) {
            // capsState belongs to the stack's thread, so it is read there and carried out in a
            // local.
            bool complete = false;
            stack.Run([&] { complete = of->h245Session->capsState == H245Session::kCapsDone; });
            return complete;
        };
        // Connect reaches the caller before the capability exchange is over, so both ends are
        // polled up to the guard time. The sockets and roles checked next are settled only once
        // this holds.
        ASSERT_TRUE(WaitFor([&] { return done(a, call) && done(b, answered); }, kGuardMs));
        // listening starts as true, the opposite of what is expected, so the check cannot pass on
        // a value that was never filled in.
        bool masters = false, separate = false, listening = true;
        a.Run([&] {
            masters = call->IsMaster();
            // Every connection, made or accepted, sends each write at once.
            EXPECT_TRUE(NoDelay(call->session->socket)) << "the call signalling we opened";
            if (!tunnel) {
                EXPECT_TRUE(NoDelay(call->h245Session->socket)) << "the H.245 connection we opened";
            }
        });
        b.Run([&] {
            // Combines the two roles into "exactly one is master". If a is master and b is not,
            // true != false gives true; two masters or two slaves both give false.
            masters = masters != answered->IsMaster();
            // A null socket and an unconnected one both count as no separate connection, which is
            // what the tunnelled round expects.
            separate = answered->h245Session->socket != nullptr && answered->h245Session->socket->Connected();
            // Expected false in both rounds: a call that tunnels needs no H.245 listener, and one
            // that used a separate connection must have stopped listening once the far end came
            // in.
            listening = answered->h245Listener != nullptr && answered->h245Listener->Listening();
            EXPECT_TRUE(NoDelay(answered->session->socket)) << "the call signalling we accepted";
            if (!tunnel) {
                EXPECT_TRUE(NoDelay(answered->h245Session->socket)) << "the H.245 connection we accepted";
            }
        });
        EXPECT_TRUE(masters) << "one master, one slave";
        EXPECT_EQ(separate, !tunnel);
        EXPECT_FALSE(listening);
        // The release goes through the end-session exchange either way.
        a.Run([&] { call->Disconnect(H323Reason(16)); });
        ASSERT_TRUE(d->WaitFor("Deleted"));
        ASSERT_TRUE(c->WaitFor("Deleted"));
        EXPECT_TRUE(d->Has("Release 16 in Call Active")) << testing::PrintToString(d->Events());
        EXPECT_EQ(Count(c, "Release"), 0) << testing::PrintToString(c->Events());
        ASSERT_TRUE(WaitForNoCalls());
    }
}

// The startH245 Facility of a far end of the test's own, naming its H.245
// address on 127.0.0.1 (none for port 0).
std::unique_ptr<H323Message> FarStartH245(int32_t ref, const unsigned char* callId, unsigned short port) {
    auto facility = std::make_unique<H323Message>(Q931Message::Facility);
    Asn& uuie = facility->BuildFacility(false, ref, callId, H323Message::startH245);
    // Port 0 leaves the h245Address component out altogether instead of sending an address with
    // port 0. One round below uses this to ask for H.245 without saying where.
    if (port != 0)
        H323Message::AddIPAddr(uuie.Add(H225::Facility_UUIE::h245Address), kLoopback, port);
    return facility;
}

// The order of the tests matters: the type is checked first and then the body's tag, so the reason
// is looked up only in a Facility body. Other messages on the connection simply give false.
bool IsStartH245(H323Message& message) {
    return message.type == Q931Message::Facility &&
           message.Body().Tag() == H225::H323_UU_PDU_h323_message_body::facility &&
           message.Body().Get(H225::Facility_UUIE::reason).Choice() == H225::FacilityReason::startH245;
}

// The H.245 address in the message's body component; 0.0.0.0:0 when none.
SockAddr NamedH245Address(H323Message& message, int component) {
    // The steps down to the octets are taken without a check on the way; the test for null bytes
    // or a length other than 4 decides whether an address was there. If not, the SockAddr is
    // returned as constructed.
    const Asn& ip = message.Body().Get(component).Get(H225::TransportAddress::ipAddress);
    const Asn& octets = ip.Get(H225::TransportAddress_ipAddress::ip);
    SockAddr named;
    if (octets.Bytes() != nullptr && octets.Length() == 4) {
        const unsigned char* b = octets.Bytes();
        // The first octet becomes the highest byte: 127, 0, 0, 1 gives 0x7F000001, the form in
        // which kLoopback is compared. The casts come before the shifts because an octet of 128 or
        // more shifted by 24 would not fit a signed int.
        named.Set(static_cast<unsigned long>(b[0]) << 24 | static_cast<unsigned long>(b[1]) << 16 |
                      static_cast<unsigned long>(b[2]) << 8 | b[3],
                  static_cast<unsigned short>(ip.Get(H225::TransportAddress_ipAddress::port).Unsigned()));
    }
    return named;
}

// Accepts null so that the result of ReceiveH245 can be passed in directly: when nothing arrives
// the expectation fails instead of crashing. The outer choice is checked before the request is
// opened.
bool IsCapabilitySet(const H245Message* message) {
    return message != nullptr && message->Choice() == H245Message::request &&
           message->Get(H245Message::request).Choice() == H245::RequestMessage::terminalCapabilitySet;
}

TEST_F(H323CallTest, WeCallAFarEndThatRefusesTunnellingAndH245ComesUpOnAConnectionOfItsOwnWhoeverNamesTheAddress) {
    // Exactly one of the three flags is true in each row, and it decides who opens the H.245
    // connection: in the first two rows our side connects to the far end's listener, in the third
    // the far end connects to ours.
    struct Case {
        const char* name;
        bool addressInConnect;  // its Connect names its H.245 address
        bool askedEarly;        // it sends startH245 with its address while the call proceeds
        bool weAsk;             // it names none: our Facility startH245 names ours
    };
    const Case cases[] = {
        {"its Connect names its address", true, false, false},
        {"it asks by startH245 before its Connect", false, true, false},
        {"it names none", false, false, true},
    };
    MSCaps caps;
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 20));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Both listeners exist before Dial, so our connection has somewhere to go before Accept is
        // called, and farH245 already has the port that the far end's messages name.
        PlainSocket signalling = PlainSocket::Listener();
        PlainSocket farH245 = PlainSocket::Listener();
        H323Call* call = nullptr;
        RecordingClient* c = a.Dial(signalling.Port(), &call);
        std::unique_ptr<RawPeer> far = RawPeer::Accept(signalling);
        ASSERT_NE(far, nullptr);
        ASSERT_TRUE(c->WaitFor("SessionConnected"));
        a.Run([&] {
            call->SetCaps(&caps);
            call->SetMSD(0, 0);
            call->Setup(L"Alice", "201", 0, L"Bob", "202", nullptr, nullptr);
        });
        std::unique_ptr<H323Message> setup = far->Receive();
        ASSERT_NE(setup, nullptr);
        ASSERT_EQ(setup->type, Q931Message::Setup);
        // In Q.931 the side that did not start the call sends its reference with the flag bit set.
        // The far end is the called side here, so its messages carry our reference with the flag
        // added.
        const int32_t ref = setup->callRef | Q931Message::kCallRefFlag;
        unsigned char id[16], conference[16];
        // The two identifiers are copied out because the far end's later messages must repeat
        // them. Each is a GUID of 16 octets, which is the size of the arrays and of the copies.
        std::memcpy(id, setup->Body().Get(H225::Setup_UUIE::callIdentifier).Get(H225::CallIdentifier::guid).Bytes(), 16);
        std::memcpy(conference, setup->Body().Get(H225::Setup_UUIE::conferenceID).Bytes(), 16);

        H323Message proceeding(Q931Message::CallProceeding);
        proceeding.BuildCallProceeding(false, ref, id);
        ASSERT_TRUE(far->Send(proceeding));
        std::unique_ptr<PlainSocket> h245;
        if (k.askedEarly) {
            ASSERT_TRUE(far->Send(*FarStartH245(ref, id, farH245.Port())));
            // No Connect has been sent: the call is still proceeding.
            h245 = AcceptConnection(farH245);
            ASSERT_NE(h245, nullptr);
            // No wait is needed: the Proceeding went ahead of the Facility on the same connection,
            // and the effect of the Facility has just been seen.
            EXPECT_TRUE(c->Has("Proceeding in Outgoing Call Proceeding")) << testing::PrintToString(c->Events());
        }
        H323Message connect(Q931Message::Connect);
        connect.BuildConnect(false, ref, id, conference, L"Bob");
        if (k.addressInConnect)
            connect.AddH245Address(kLoopback, farH245.Port());
        ASSERT_TRUE(far->Send(connect));
        ASSERT_TRUE(c->WaitFor("Connect in Call Active"));
        if (k.addressInConnect)
            h245 = AcceptConnection(farH245);
        // Our Facility has to be the next message the far end reads after the Setup. It must not
        // claim tunnelling, which the far end has refused, and must name a loopback address with a
        // port that can be connected to.
        if (k.weAsk) {
            std::unique_ptr<H323Message> facility = far->Receive();
            ASSERT_NE(facility, nullptr);
            ASSERT_TRUE(IsStartH245(*facility));
            EXPECT_FALSE(facility->GetUI()[H225::H323_UserInformation::h323_uu_pdu][H225::H323_UU_PDU::h245Tunneling].Flag());
            const SockAddr ours = NamedH245Address(*facility, H225::Facility_UUIE::h245Address);
            EXPECT_EQ(ours.Address(), kLoopback);
            h245 = std::make_unique<PlainSocket>(SOCK_STREAM);
            ASSERT_TRUE(h245->Connect(ours.Port()));
        }
        ASSERT_NE(h245, nullptr);
        // Our side of the exchange starts on that connection.
        EXPECT_TRUE(IsCapabilitySet(ReceiveH245(*h245).get()));

        // The far end clears with a plain Release Complete and takes no part in an end-session
        // exchange; the call must still go, whichever side opened H.245.
        H323Message release(Q931Message::ReleaseComp);
        release.BuildReleaseComp(false, ref, id);
        ASSERT_TRUE(far->Send(release));
        ASSERT_TRUE(c->WaitFor("Deleted"));
        // Whatever else went over the call signalling until it closed asked
        // for no H.245 connection (the one the last case had is read above).
        int asked = 0;
        // Reading until the connection closes also shows that our side does close it. A second
        // startH245 in any round would mean that H.245 was asked for although it was already up.
        for (const auto& message : far->ReceiveUntilClosed())
            asked += IsStartH245(*message);
        EXPECT_EQ(asked, 0);
        ASSERT_TRUE(WaitForNoCalls());
    }
}

TEST_F(H323CallTest, AStartH245BeforeOurConnectOpensH245TowardsTheCallersAddress) {
    enum Answer { None, Proceeding, Alerting };
    // The columns are what stack b has answered before the far end's Facility comes, whether the
    // Facility names an address, and the state the call must be in at that time.
    struct Case {
        const char* name;
        Answer before;     // what we answered before its Facility
        bool names;        // its Facility names its H.245 address
        const char* state;  // ours when its Facility came
    };
    const Case cases[] = {
        {"while the Setup is offered", None, true, "Call Present"},
        {"after our Proceeding", Proceeding, true, "Incoming Call Proceeding"},
        {"after our Alerting", Alerting, true, "Call Received"},
        {"naming no address", Alerting, false, "Call Received"},
    };
    MSCaps caps;
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 20));
    // Raised before each use, so the four rounds use references 21 to 24. The far end is the
    // caller here, so they go out without the flag bit.
    int32_t ref = 20;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        b.Run([&] { b.listener.Clear(); });
        RawPeer far(b.Port());
        ASSERT_TRUE(far.connected);
        PlainSocket farH245 = PlainSocket::Listener();
        unsigned char conference[16];
        BuildGUID(conference, nullptr);
        std::unique_ptr<H323Message> setup = FarSetup(++ref, conference, "202", H323Message::create, false);
        unsigned char id[16];
        std::memcpy(id, setup->Body().Get(H225::Setup_UUIE::callIdentifier).Get(H225::CallIdentifier::guid).Bytes(), 16);
        ASSERT_TRUE(far.Send(*setup));
        RecordingClient* d = b.listener.Client(0);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(d->WaitFor("Setup in Call Present"));
        // Capabilities and the answer go in one Run, so they are in place before the Facility can
        // be handled on the same thread.
        b.Run([&] {
            d->call->SetCaps(&caps);
            d->call->SetMSD(0, 0);
            if (k.before == Proceeding)
                d->call->Proceeding(nullptr, 0, 0);
            if (k.before == Alerting)
                d->call->Alerting(nullptr, 0, 0);
        });
        if (k.before != None) {
            // Takes our Proceeding or Alerting off the connection. Left unread, it would be what
            // the Receive after our Connect returns, and the type check there would fail.
            ASSERT_NE(far.Receive(), nullptr);
        }

        H323Session::msgTrace = 1;
        // Cleared after tracing is turned on and before the Facility is sent, so that a match
        // further down comes from this round.
        TestConsole().Clear();
        ASSERT_TRUE(far.Send(*FarStartH245(ref, id, k.names ? farH245.Port() : 0)));
        std::unique_ptr<PlainSocket> h245;
        if (k.names) {
            // The connection is accepted before our Connect is sent, so it can be due only to the
            // Facility.
            h245 = AcceptConnection(farH245);
            ASSERT_NE(h245, nullptr);
        } else {
            // A Facility without an address opens nothing the far end could see, so the console
            // line is the sign that it was handled. Without this wait our Connect could be sent
            // before the Facility was read.
            EXPECT_TRUE(WaitFor([] { return TestConsole().Contains("startH245 without an H.245 address"); }, kGuardMs));
        }
        H323Session::msgTrace = 0;
        std::string state;
        b.Run([&] {
            // The state is read in the same Run as the Connect, just before it, so no message can
            // be handled in between and change it.
            state = d->call->GetStateStr(-1);
            d->call->Connect(L"Bob", nullptr, L"");
        });
        EXPECT_EQ(state, k.state);
        std::unique_ptr<H323Message> connect = far.Receive();
        ASSERT_NE(connect, nullptr);
        ASSERT_EQ(connect->type, Q931Message::Connect);
        const SockAddr announced = NamedH245Address(*connect, H225::Connect_UUIE::h245Address);
        if (k.names) {
            // NamedH245Address gives port 0 when the Connect names none. Naming our listener as
            // well would invite a second H.245 connection beside the one already open.
            EXPECT_EQ(announced.Port(), 0) << "the H.245 connection is the caller's";
        } else {
            // Left for the Connect, which names our listener.
            EXPECT_EQ(announced.Address(), kLoopback);
            h245 = std::make_unique<PlainSocket>(SOCK_STREAM);
            ASSERT_TRUE(h245->Connect(announced.Port()));
        }
        EXPECT_TRUE(IsCapabilitySet(ReceiveH245(*h245).get()));

        H323Message release(Q931Message::ReleaseComp);
        release.BuildReleaseComp(false, ref, id);
        ASSERT_TRUE(far.Send(release));
        ASSERT_TRUE(d->WaitFor("Deleted"));
        ASSERT_TRUE(WaitForNoCalls());
    }
}

// An audio group of G.711 µ-law: a channel the owner sends on (forward,
// its RTCP only) and one it receives on (reverse, at rtpPort).
MSCaps* AudioOffer(int forwardChannel, int reverseChannel, unsigned short rtpPort) {
    // The returned caps belong to the caller, which holds them in a unique_ptr. AudioOffer(1, 2,
    // 5000) gives a forward channel 1 with RTCP on 5001 and a reverse channel 2 with RTP on 5000
    // and RTCP on 5001.
    auto* caps = new MSCaps();
    MSCapsGroup* group = caps->AddGroup();
    caps->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 20), group);
    group->forward = new MSA();
    group->forward->channel = static_cast<uint16_t>(forwardChannel);
    // RTCP takes the port after RTP, for both channels. The RTP address of the forward channel
    // stays open because it is the other side's to give, in its answer.
    group->forward->rtcp.Set(kLoopback, static_cast<unsigned short>(rtpPort + 1));
    group->reverse = new MSA();
    group->reverse->channel = static_cast<uint16_t>(reverseChannel);
    group->reverse->rtp.Set(kLoopback, rtpPort);
    group->reverse->rtcp.Set(kLoopback, static_cast<unsigned short>(rtpPort + 1));
    return caps;
}

TEST_F(H323CallTest, FastStartChannelsStayWhenBothSidesUseItAndGiveWayToH245Otherwise) {
    struct Case {
        const char* name;
        bool offer, answer;
    } cases[] = {
        {"fast start", true, true},
        {"fast start refused", true, false},
        {"only the callee proposes", false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        b.Run([&] { b.listener.Clear(); });
        // A null offer makes the Setup go out without fast start. The pointer lives to the end of
        // the round, past the Run that uses it.
        std::unique_ptr<MSCaps> offer(k.offer ? AudioOffer(1, 2, 5000) : nullptr);
        MSCaps caps;
        caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 20));
        H323Call* call = nullptr;
        RecordingClient* c = a.Dial(b.Port(), &call);
        ASSERT_TRUE(c->WaitFor("SessionConnected in Null"));
        a.Run([&] {
            call->SetCaps(&caps);
            call->SetMSD(0, 0);
            call->Setup(L"Alice", "201", 0, L"Bob", "202", offer.get(), nullptr);
        });
        RecordingClient* d = b.listener.Client(0);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(d->WaitFor("Setup in Call Present"));
        H323Call* answered = d->Call();
        b.Run([&] {
            std::unique_ptr<MSCaps> answer;
            // An answer to an offer is built from the caps the call holds at this point, which is
            // why it comes before the SetCaps below. Its ports 6000 and 6001 are what the caller
            // must later find as the remote address.
            if (k.answer && k.offer) {
                MSA audio;
                audio.cap.StdAudio(MSCap::kG711Ulaw64k, 20);
                audio.rtp.Set(kLoopback, 6000);
                audio.rtcp.Set(kLoopback, 6001);
                answer.reset(H323Client::BuildFastStartResponse(answered->GetCaps(), &audio, nullptr, nullptr));
            } else if (k.answer) {
                // Here the callee proposes channels although the Setup offered none. The caller
                // still records that fast start was received, but no channel may stay, as the
                // count of 0 requires.
                answer.reset(AudioOffer(1, 1, 6000));
            }
            answered->SetCaps(&caps);
            answered->SetMSD(0, 0);
            answered->Connect(L"Bob", answer.get(), L"");
        });
        ASSERT_TRUE(c->WaitFor("Connect in Call Active"));
        auto done = [](CallStack& stack, H323Call* of) {
            bool complete = false;
            stack.Run([&] { complete = of->h245Session->capsState == H245Session::kCapsDone; });
            return complete;
        };
        ASSERT_TRUE(WaitFor([&] { return done(a, call) && done(b, answered); }, kGuardMs));
        // Fast-start channels stay only where both sides used fast start.
        bool both = k.offer && k.answer;
        // One channel each way makes 2 at either end. Incoming and outgoing are added up, so the
        // expected number is the same for caller and callee: 2 in the first row and 0 in the other
        // two.
        size_t channels = both ? 2 : 0;
        a.Run([&] {
            // What one end sent is what the other received, so k.offer and k.answer change places
            // in the checks on the callee below.
            EXPECT_EQ(call->fastStartSent, k.offer);
            EXPECT_EQ(call->fastStartReceived, k.answer);
            EXPECT_EQ(call->h245Session->incoming.count + call->h245Session->outgoing.count, channels);
            if (both) {
                // The null check guards the next line. A failed ASSERT leaves this lambda and not
                // the test, which then goes on to the checks on b.
                ASSERT_NE(call->h245Session->FindOutgoingLCSE(1), nullptr);
                EXPECT_EQ(call->h245Session->FindOutgoingLCSE(1)->remote.rtp.Port(), 6000) << "the callee's address";
                ASSERT_NE(call->GetCaps(), nullptr);
                EXPECT_EQ(call->GetCaps()->GetGroup(0)->GetCap(0)->codec, MSCap::kG711Ulaw64k);
            }
        });
        b.Run([&] {
            EXPECT_EQ(answered->fastStartSent, k.answer);
            EXPECT_EQ(answered->fastStartReceived, k.offer);
            EXPECT_EQ(answered->h245Session->incoming.count + answered->h245Session->outgoing.count, channels);
            if (both) {
                ASSERT_NE(answered->h245Session->FindIncomingLCSE(1), nullptr);
                ASSERT_NE(answered->GetCaps()->GetGroup(0)->reverse, nullptr);
                // The callee sends to the address the caller listens on, port 5000 from
                // AudioOffer; the caller's outgoing channel above points at 6000 from the callee's
                // answer. A mix-up of directions would swap them.
                EXPECT_EQ(answered->GetCaps()->GetGroup(0)->reverse->rtp.Port(), 5000) << "the caller's address";
            }
        });
        a.Run([&] { call->Disconnect(H323Reason(16)); });
        ASSERT_TRUE(d->WaitFor("Deleted"));
        ASSERT_TRUE(c->WaitFor("Deleted"));
        ASSERT_TRUE(WaitForNoCalls());
    }
}

TEST_F(H323CallTest, AHeldSetupReachesTheClientOnlyOnceTheCallIsAdmitted) {
    // -1 makes the listener hold the Setup, where 0 in the next test refuses it. It is set before
    // the call is dialled, so the Setup cannot get in ahead of it.
    b.listener.decision = -1;
    H323Call* call = nullptr;
    RecordingClient* c = a.Dial(b.Port(), &call);
    ASSERT_TRUE(c->WaitFor("SessionConnected"));
    a.Run([&] { call->Setup(L"Alice", "201", 0, L"Bob", "202", nullptr, nullptr); });
    RecordingClient* d = b.listener.Client(0);
    ASSERT_NE(d, nullptr);
    RasMessage admission;
    // Stands in for the admission that a gatekeeper would give. The call is still in Null when
    // this arrives, and the held Setup is handed over from here.
    b.Run([&] { d->Call()->OnCallAllowed(admission); });
    ASSERT_TRUE(d->WaitFor("Setup"));
    // The exact list shows that nothing reached the client during the hold, and that the call
    // moved to Call Present only after it was allowed.
    EXPECT_EQ(d->Events(), (std::vector<std::string>{"Allowed in Null", "Setup in Call Present"}));
    b.Run([&] { d->call->Alerting(nullptr, 0, 0); });
    ASSERT_TRUE(c->WaitFor("Alerting in Call Delivered"));
    a.Run([&] { c->call->Disconnect(H323Reason(H323Reason::NormalCallClearing)); });
    ASSERT_TRUE(d->WaitFor("Deleted"));
    EXPECT_TRUE(d->Has("Release 16"));
    ASSERT_TRUE(c->WaitFor("Deleted"));
}

TEST_F(H323CallTest, ASetupRefusedByTheListenerIsReleasedWithDestinationRejection) {
    b.listener.decision = 0;
    H323Call* call = nullptr;
    RecordingClient* c = a.Dial(b.Port(), &call);
    ASSERT_TRUE(c->WaitFor("SessionConnected"));
    a.Run([&] { call->Setup(L"Alice", "201", 0, L"Bob", "202", nullptr, nullptr); });
    ASSERT_TRUE(c->WaitFor("Deleted"));
    // From the state handler of Call Initiated, then once more through the
    // client's own dispatch; the call is freed once.
    EXPECT_EQ(c->Events(), (std::vector<std::string>{"SessionConnected in Null", "Release 1003 in Call Initiated",
                                                     "Release 1003 in Null", "Deleted"}));
}

TEST_F(H323CallTest, ASetupWithAnAllZeroConferenceIdIsRefusedWithInvalidCID) {
    RawPeer peer(b.Port());
    ASSERT_TRUE(peer.connected);
    // The null conference pointer gives the all-zero ID. The reply must carry reference 5 with the
    // flag bit, since our side is the called one.
    auto setup = FarSetup(5, nullptr, "202");
    ASSERT_TRUE(peer.Send(*setup));
    auto answer = peer.Receive();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->type, Q931Message::ReleaseComp);
    EXPECT_EQ(answer->callRef, 5 | Q931Message::kCallRefFlag);
    EXPECT_EQ(answer->GetReason().GetReason(), H323Reason::invalidCID);
    EXPECT_EQ(b.listener.Clients(), 0u) << "no call is made for it";
}

TEST_F(H323CallTest, AConnectionThatCannotBeMadeReleasesTheCallWithUnreachableDestination) {
    // Nobody listens on this port, so SessionConnected never comes and the release arrives while
    // the call is still in Null. The recording client outlives its call, which is why its events
    // can be read after Deleted.
    RecordingClient* c = a.Dial(UnusedPort());
    ASSERT_TRUE(c->WaitFor("Deleted"));
    EXPECT_EQ(c->Events(), (std::vector<std::string>{"Release 1002 in Null", "Deleted"}));
}

TEST_F(H323CallTest, AConnectionLostMidCallReleasesTheCallsOfBothEnds) {
    RecordingClient* c = nullptr;
    RecordingClient* d = ConnectedCall(a, b, &c);
    ASSERT_NE(d, nullptr);
    // A call record clears the call from its release handler.
    d->OnEachEvent([](RecordingClient& client, const std::string& event) {
        if (event.compare(0, 7, "Release") == 0 && client.call != nullptr)
            client.call->Disconnect(H323Reason(H323Reason::NormalCallClearing));
    });
    // The socket is shut down beneath the call, without a Release Complete, so both ends learn of
    // it as a lost connection and report 1011.
    b.Run([&] { d->Call()->session->socket->Shutdown(); });
    ASSERT_TRUE(c->WaitFor("Deleted"));
    ASSERT_TRUE(d->WaitFor("Deleted"));
    EXPECT_TRUE(c->Has("Release 1011")) << testing::PrintToString(c->Events());
    EXPECT_TRUE(d->Has("Release 1011")) << testing::PrintToString(d->Events());
    ASSERT_TRUE(WaitForNoCalls());
    EXPECT_EQ(b.listener.Released(), 1) << "the call left its session once";
}

TEST_F(H323CallTest, ACallClearedByItsClientWhenItsConnectionIsLostLeavesTheSessionOnce) {
    // Held by pointer so that the far end can be destroyed in the middle of the test, which closes
    // its connection.
    auto peer = std::make_unique<RawPeer>(b.Port());
    ASSERT_TRUE(peer->connected);
    unsigned char conference[16];
    BuildGUID(conference, nullptr);
    ASSERT_TRUE(peer->Send(*FarSetup(3, conference, "202")));
    RecordingClient* d = b.listener.Client(0);
    ASSERT_NE(d, nullptr);
    // Installed before the connection is dropped, so it is sure to be there when the release
    // comes.
    d->OnEachEvent([](RecordingClient& client, const std::string& event) {
        if (event.compare(0, 7, "Release") == 0 && client.call != nullptr)
            client.call->Disconnect(H323Reason(H323Reason::NormalCallClearing));
    });
    ASSERT_TRUE(d->WaitFor("Setup in Call Present"));
    // The call has been offered but not answered, so the loss is met in Call Present, a state the
    // test above does not cover.
    peer.reset();
    ASSERT_TRUE(d->WaitFor("Deleted"));
    EXPECT_TRUE(d->Has("Release 1011 in Call Present")) << testing::PrintToString(d->Events());
    ASSERT_TRUE(WaitForNoCalls());
    EXPECT_EQ(b.listener.Released(), 1);
}

TEST_F(H323CallTest, OneConnectionCarriesTwoCallsRoutedByCallReference) {
    RawPeer peer(b.Port());
    ASSERT_TRUE(peer.connected);
    unsigned char conference1[16], conference2[16];
    BuildGUID(conference1, nullptr);
    BuildGUID(conference2, nullptr);
    ASSERT_TRUE(peer.Send(*FarSetup(1, conference1, "201")));
    ASSERT_TRUE(peer.Send(*FarSetup(2, conference2, "202")));
    // The listener numbers its clients in the order of the Setups, so Client(0) belongs to
    // reference 1 and Client(1) to reference 2, as the called numbers confirm.
    RecordingClient* d1 = b.listener.Client(0);
    RecordingClient* d2 = b.listener.Client(1);
    ASSERT_NE(d1, nullptr);
    ASSERT_NE(d2, nullptr);
    ASSERT_TRUE(d1->WaitFor("Setup"));
    ASSERT_TRUE(d2->WaitFor("Setup"));
    EXPECT_EQ(d1->calledNumber, "201");
    EXPECT_EQ(d2->calledNumber, "202");
    b.Run([&] {
        // Both calls must share one session; with two, the routing below would prove nothing.
        EXPECT_EQ(d1->Call()->session, d2->Call()->session);
        // Answered in the opposite order to the Setups, and with different messages, so that a
        // reply sent on the wrong reference shows up in the checks that follow.
        d2->call->Alerting(nullptr, 0, 0);
        d1->call->Connect(L"One", nullptr, L"");
    });
    auto alerting = peer.Receive();
    auto connect = peer.Receive();
    ASSERT_NE(alerting, nullptr);
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(alerting->type, Q931Message::Alerting);
    EXPECT_EQ(alerting->callRef, 2 | Q931Message::kCallRefFlag);
    EXPECT_EQ(connect->type, Q931Message::Connect);
    EXPECT_EQ(connect->callRef, 1 | Q931Message::kCallRefFlag);

    H323Message release2(Q931Message::ReleaseComp);
    // No call identifier is given, so the reference alone picks the call. The second call is in
    // Call Received after its Alerting, while the first must hear nothing.
    release2.BuildReleaseComp(true, 2, nullptr);
    release2.AddReason(H323Reason(H323Reason::UserBusy), nullptr);
    ASSERT_TRUE(peer.Send(release2));
    ASSERT_TRUE(d2->WaitFor("Deleted"));
    EXPECT_TRUE(d2->Has("Release 17 in Call Received"));
    EXPECT_FALSE(d1->Has("Release"));

    H323Message release1(Q931Message::ReleaseComp);
    // No reason is added to this one, so the client hears it as reason 0. The first call had
    // already connected, hence Call Active.
    release1.BuildReleaseComp(true, 1, nullptr);
    ASSERT_TRUE(peer.Send(release1));
    ASSERT_TRUE(d1->WaitFor("Deleted"));
    EXPECT_TRUE(d1->Has("Release 0 in Call Active"));
    // Its last call gone, the connection is shut down and the session goes.
    ASSERT_TRUE(WaitForNoCalls());
    EXPECT_TRUE(peer.Closed());
    // One for each call: the first release must leave the shared session standing for the call
    // that remains.
    EXPECT_EQ(b.listener.Released(), 2);
}

TEST_F(H323CallTest, StrayMessagesAreDroppedAndACallIndependentSetupOffersNoTunnelling) {
    RawPeer peer(b.Port());
    ASSERT_TRUE(peer.connected);
    TestConsole().Clear();
    // Call reference 0, and a call this connection does not carry.
    H323Message zero(Q931Message::Facility);
    zero.BuildFacility(true, 0, nullptr, H323Message::transportedInformation);
    ASSERT_TRUE(peer.Send(zero));
    H323Message stray(Q931Message::Alerting);
    stray.BuildAlerting(true, 77, nullptr);
    ASSERT_TRUE(peer.Send(stray));
    unsigned char conference[16];
    BuildGUID(conference, nullptr);
    ASSERT_TRUE(peer.Send(*FarSetup(8, conference, "202", H323Message::callIndependentSupplementaryService)));
    RecordingClient* d = b.listener.Client(0);
    ASSERT_NE(d, nullptr);
    // The Setup came after the two strays on the same connection, so once it has been heard they
    // have been dealt with and the console can be read without a further wait.
    ASSERT_TRUE(d->WaitFor("Setup"));
    // The far end sends 77 and our side looks it up with the flag bit added, since it keeps an
    // incoming call under the form it uses for its own messages.
    EXPECT_TRUE(TestConsole().Contains("Receive - Can't find call " +
                                       std::to_string(77 | Q931Message::kCallRefFlag) + " for message"));
    EXPECT_EQ(b.listener.Clients(), 1u) << "neither stray message made a call";
    b.Run([&] {
        EXPECT_TRUE(d->Call()->callIndependent);
        d->call->Connect(L"Bob", nullptr, L"");
    });
    auto connect = peer.Receive();
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->type, Q931Message::Connect);
    EXPECT_FALSE(connect->GetUI()[H225::H323_UserInformation::h323_uu_pdu][H225::H323_UU_PDU::h245Tunneling].Flag());
    // Without H.245 the release is a Release Complete at once.
    b.Run([&] { d->call->Disconnect(H323Reason(H323Reason::NormalCallClearing)); });
    // The next message must be the Release Complete itself; a tunnelled end-session command would
    // show up here as a Facility.
    auto release = peer.Receive();
    ASSERT_NE(release, nullptr);
    EXPECT_EQ(release->type, Q931Message::ReleaseComp);
    ASSERT_TRUE(d->WaitFor("Deleted"));
}

TEST_F(H323CallTest, ASetupOnCallReferenceZeroMakesACallThatTheFarEndsLaterMessagesReach) {
    // Some endpoints number their calls from 0: the reference of a Setup
    // names its new call, whatever its value.
    RawPeer peer(b.Port());
    ASSERT_TRUE(peer.connected);
    unsigned char conference[16];
    BuildGUID(conference, nullptr);
    ASSERT_TRUE(peer.Send(*FarSetup(0, conference, "202")));
    RecordingClient* d = b.listener.Client(0);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->WaitFor("Setup in Call Present"));
    b.Run([&] { d->call->Connect(L"Bob", nullptr, L""); });
    auto connect = peer.Receive();
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->type, Q931Message::Connect);
    // Zero with the flag added is the flag alone. An incoming call is therefore kept under a
    // number other than 0.
    EXPECT_EQ(connect->callRef, 0 | Q931Message::kCallRefFlag);

    H323Message release(Q931Message::ReleaseComp);
    // Reference 0 now names a live call and the message must reach it, unlike the Facility on
    // reference 0 in the test above, which had no call to go to.
    release.BuildReleaseComp(true, 0, nullptr);
    release.AddReason(H323Reason(H323Reason::UserBusy), nullptr);
    ASSERT_TRUE(peer.Send(release));
    ASSERT_TRUE(d->WaitFor("Deleted"));
    EXPECT_TRUE(d->Has("Release 17 in Call Active")) << testing::PrintToString(d->Events());
    EXPECT_EQ(b.listener.Clients(), 1u);
    ASSERT_TRUE(WaitForNoCalls());
    EXPECT_TRUE(peer.Closed());
}

TEST_F(H323CallTest, OverlapDigitsAreReadWithinTheirElement) {
    RawPeer peer(b.Port());
    ASSERT_TRUE(peer.connected);
    unsigned char conference[16];
    BuildGUID(conference, nullptr);
    ASSERT_TRUE(peer.Send(*FarSetup(9, conference, "20")));
    RecordingClient* d = b.listener.Client(0);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->WaitFor("Setup"));
    b.Run([&] { d->call->SetupAck(); });
    auto ack = peer.Receive();
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->type, Q931Message::SetupAck);
    // Elements of no octet, of a type octet alone, and of a type octet whose
    // bit 8 promises an octet 3a that is missing: none holds digits.
    const std::vector<std::string> elements = {std::string(), std::string("\x80", 1), std::string("\x00", 1),
                                               std::string("\x81", 1) + "5"};
    for (const std::string& element : elements) {
        H323Message info(Q931Message::Information);
        info.BuildInformation(true, 9, nullptr, "");
        // The element that BuildInformation made is taken out and freed, and the raw octets go in
        // under the same identifier, so the message carries just the one called number under test.
        info.Remove(Q931Message::CalledPartyNumberIE).Free();
        info.Add(Q931Message::CalledPartyNumberIE, reinterpret_cast<const unsigned char*>(element.data()),
                 static_cast<int>(element.size()));
        ASSERT_TRUE(peer.Send(info));
    }
    // The messages are handled in order, so when the last element's digit is signalled the three
    // before it have been read too. The exact list then shows that they caused no event.
    ASSERT_TRUE(d->WaitFor("Signal"));
    std::string called;
    b.Run([&] { called = d->Call()->calledNumber; });
    EXPECT_EQ(d->Events(), (std::vector<std::string>{"Setup in Call Present", "Signal 5 0"}));
    // The call holds the digits of the latest message: 5, and not the 20 of the Setup with 5
    // added.
    EXPECT_EQ(called, "5");
    b.Run([&] { d->call->Disconnect(H323Reason(H323Reason::NormalCallClearing)); });
    auto release = peer.Receive();
    ASSERT_NE(release, nullptr);
    EXPECT_EQ(release->type, Q931Message::ReleaseComp);
    ASSERT_TRUE(d->WaitFor("Deleted"));
}

TEST_F(H323CallTest, CallsAndSessionsAreDeletedOnlyAfterTheyAreFreed) {
    H323Call* call = nullptr;
    RecordingClient* c = a.Dial(b.Port(), &call);
    ASSERT_TRUE(c->WaitFor("SessionConnected"));
    a.Run([&] { call->Setup(L"Alice", "201", 0, L"Bob", "202", nullptr, nullptr); });
    RecordingClient* d = b.listener.Client(0);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->WaitFor("Setup"));
    H323Call* incoming = nullptr;
    // Each flag starts at the opposite of what is expected, so a step that did not run fails the
    // test.
    bool listedAfterFree = false, deletedAtOnce = true, sessionLeft = false;
    b.Run([&] {
        incoming = d->Call();
        // Taken before the Disconnect, because the call leaves its session when it is released and
        // the pointer is needed again below.
        H323Session* session = incoming->session;
        // The three observations are made in the same Run as the Disconnect. Deletion runs from a
        // timer on this thread, so it cannot happen between them.
        incoming->Disconnect(H323Reason(H323Reason::destinationRejection));
        listedAfterFree = IsLive(incoming);
        deletedAtOnce = d->Has("Deleted");
        // The connection stays until the far end's side of it goes.
        sessionLeft = H323Session::FindByAddr(session->socket->Remote()) == session;
    });
    EXPECT_TRUE(listedAfterFree);
    EXPECT_FALSE(deletedAtOnce);
    EXPECT_TRUE(sessionLeft);
    ASSERT_TRUE(d->WaitFor("Deleted"));
    // The client hears of the deletion just before the call goes.
    EXPECT_TRUE(WaitFor([&] { return !IsLive(incoming); }, kGuardMs));
    ASSERT_TRUE(c->WaitFor("Deleted"));
    EXPECT_TRUE(c->Has("Release 1003 in Call Initiated"));
}

TEST_F(H323CallTest, AnUnansweredEndSessionCommandEndsInReleaseCompleteAfterItsTimer) {
    RawPeer peer(b.Port());
    ASSERT_TRUE(peer.connected);
    unsigned char conference[16];
    BuildGUID(conference, nullptr);
    ASSERT_TRUE(peer.Send(*FarSetup(4, conference, "202")));
    RecordingClient* d = b.listener.Client(0);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->WaitFor("Setup"));
    // The far end tunnels: a connected call clears through endSessionCommand.
    b.Run([&] { d->call->Connect(L"Bob", nullptr, L""); });
    auto connect = peer.Receive();
    ASSERT_NE(connect, nullptr);
    // Both calls are made in one Run, so the second finds the first still waiting for the far
    // end's answer. It must neither send a message nor replace the reason.
    b.Run([&] {
        d->call->Disconnect(H323Reason(H323Reason::NormalCallClearing));
        d->call->Disconnect(H323Reason(H323Reason::UserBusy));
    });
    auto endSession = peer.Receive();
    ASSERT_NE(endSession, nullptr);
    EXPECT_EQ(endSession->type, Q931Message::Facility);
    // The Facility carries a single tunnelled H.245 message. The far end does not answer it, which
    // leaves the call waiting on its timer.
    EXPECT_EQ(endSession->GetUI()[H225::H323_UserInformation::h323_uu_pdu][H225::H323_UU_PDU::h245Control].Count(), 1);
    EXPECT_FALSE(d->Has("Deleted"));
    // Moves the clock one millisecond past the limit, so the timer runs out without the test
    // having to wait for it.
    OSClockSeam::Advance(H323Call::kEndSessionMs + 1);
    auto release = peer.Receive();
    ASSERT_NE(release, nullptr);
    EXPECT_EQ(release->type, Q931Message::ReleaseComp);
    EXPECT_EQ(release->GetReason().GetReason(), H323Reason::NormalCallClearing) << "the first Disconnect's reason";
    ASSERT_TRUE(d->WaitFor("Deleted"));
    // The second Disconnect sent nothing of its own: after the Release
    // Complete the connection closes with nothing more in it.
    ASSERT_TRUE(WaitForNoCalls());
    EXPECT_TRUE(peer.Closed());
    OSClockSeam::Reset();
}

TEST_F(H323CallTest, FarEndTextsOfTheLargestSizeFitTheirFields) {
    H323Session::msgTrace = 1;
    RawPeer peer(b.Port());
    ASSERT_TRUE(peer.connected);
    unsigned char conference[16];
    BuildGUID(conference, nullptr);
    // The sizes are the largest H.225 allows: 128 dialled digits, 256 octets for product and
    // version, and 256 characters for the name. The temporary string lives until FarSetup returns.
    auto setup = FarSetup(6, conference, std::string(128, '7').c_str());
    const std::string product(256, 'p'), version(256, 'v');
    Asn& vendor = setup->Body()[H225::Setup_UUIE::sourceInfo][H225::EndpointType::vendor];
    vendor[H225::VendorIdentifier::productId].Set(reinterpret_cast<const unsigned char*>(product.data()), 256);
    vendor[H225::VendorIdentifier::versionId].Set(reinterpret_cast<const unsigned char*>(version.data()), 256);
    Asn& calling = setup->Body()[H225::Setup_UUIE::sourceAddress].Get(0u);
    const std::wstring name(256, L'n');
    calling[H225::AliasAddress::h323_ID].Set(name.c_str());
    ASSERT_TRUE(peer.Send(*setup));
    RecordingClient* d = b.listener.Client(0);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->WaitFor("Setup"));
    std::string farProduct, farVersion, calledNumber;
    size_t callingName = 0;
    // The texts are copied on b's thread and before the Disconnect, because the call and its
    // session are deleted soon afterwards.
    b.Run([&] {
        H323Call* call = d->Call();
        farProduct = call->session->farEndProduct;
        farVersion = call->session->farEndVersion;
        calledNumber = call->calledNumber;
        callingName = std::wcslen(call->callingName);
        call->Disconnect(H323Reason(H323Reason::NormalCallClearing));
    });
    H323Session::msgTrace = 0;
    EXPECT_EQ(farProduct, product);
    EXPECT_EQ(farVersion, version);
    EXPECT_EQ(calledNumber, std::string(128, '7'));
    // The length leaves out the terminator, so the field has to hold 257 wide characters for this
    // to come back whole.
    EXPECT_EQ(callingName, 256u);
    ASSERT_TRUE(d->WaitFor("Deleted"));
}

TEST_F(H323CallTest, NumbersOutsideTheDigitsAreLeftOutAndTheCallReferenceWraps) {
    H323Call* call = nullptr;
    RecordingClient* c = a.Dial(b.Port(), &call);
    ASSERT_TRUE(c->WaitFor("SessionConnected"));
    TestConsole().Clear();
    a.Run([&] { call->Setup(L"Alice", "20x1", 0, L"Bob", "202;", nullptr, nullptr); });
    RecordingClient* d = b.listener.Client(0);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->WaitFor("Setup"));
    // One character outside the digits drops the whole number instead of being cut out: "20x1"
    // arrives as an empty string and not as "201". The call itself still goes through.
    EXPECT_EQ(d->callingNumber, "");
    EXPECT_TRUE(TestConsole().Contains("Setup - srcNum contains invalid chars!"));
    // Sending complete came with the number: no more digits are asked for.
    b.Run([&] { d->call->SetupAck(); });
    EXPECT_TRUE(TestConsole().Contains("SetupAck - Not sending SetupAck because sendingComplete"));
    b.Run([&] { d->call->Disconnect(H323Reason(H323Reason::NormalCallClearing)); });
    ASSERT_TRUE(c->WaitFor("Deleted"));
    // The caller has heard nothing before this release, since the SetupAck was held back, so it is
    // still in Call Initiated.
    EXPECT_TRUE(c->Has("Release 16 in Call Initiated")) << testing::PrintToString(c->Events());

    std::vector<int> refs;
    a.Run([&] {
        {
            // The next reference is shared by both stacks, so it is set under the lock. The braces
            // end the lock before Alloc is called.
            CriticalSectionLock lock(H323Call::cs);
            H323Call::nextCallRef = H323Call::kLastCallRef;
        }
        BearerCapability bearer = BearerCapability::SpeechAlaw();
        for (int i = 0; i < 2; ++i) {
            H323Call* made = H323Call::Alloc(bearer, nullptr);
            // Read before Free, which gives the call up. The first call gets kLastCallRef and the
            // second 1: the count wraps past 0.
            refs.push_back(made->callRef);
            made->Free();
        }
    });
    EXPECT_EQ(refs, (std::vector<int>{H323Call::kLastCallRef, 1}));
}

TEST_F(H323CallTest, SilentConnectionsKeepNoCallOutAndAreClosedAtTheirLimit) {
    const unsigned long stranger = 0x7F000009;
    // With the clock stopped, none of the connections can reach its time limit while the 500 are
    // being made, however slow the machine.
    OSClockSeam::Freeze();
    // The vector keeps the far ends open. A socket that was destroyed would close its connection,
    // and the listener would lose it for that reason and not for its limit.
    std::vector<std::unique_ptr<PlainSocket>> silent;
    for (int i = 0; i < 500; ++i) {
        silent.push_back(std::make_unique<PlainSocket>(SOCK_STREAM));
        ASSERT_TRUE(silent.back()->ConnectFrom(stranger, b.Port())) << i;
    }
    int pending = 0;
    auto pendingAtB = [&] {
        // The count is read on b's thread and kept in pending as well, so that a failed wait can
        // print the last value seen.
        b.Run([&] { pending = b.h323Listener->Pending(); });
        return pending;
    };
    // One address holds no more than its share; the rest were refused.
    EXPECT_TRUE(WaitFor([&] { return pendingAtB() == 8; }, 60000)) << pending;

    RecordingClient* caller = nullptr;
    RecordingClient* callee = ConnectedCall(a, b, &caller);
    ASSERT_NE(callee, nullptr);
    EXPECT_EQ(pendingAtB(), 8) << "the caller's connection settled with its Setup";

    // At ten seconds without a message the silent ones are closed; the call
    // stays.
    OSClockSeam::Advance(10000);
    EXPECT_TRUE(WaitFor([&] { return pendingAtB() == 0; }, 60000)) << pending;
    EXPECT_EQ(Count(caller, "Release"), 0);
    silent.clear();
    // Calls and sessions go on timers of 1 ms: the clock runs again.
    OSClockSeam::Reset();
    b.Run([&] { callee->call->Disconnect(H323Reason(16)); });
    EXPECT_TRUE(caller->WaitFor("Deleted"));
}

TEST_F(H323CallTest, AListenerThatCannotListenTriesAgainUntilItCan) {
    // Holds a port so that the listener below cannot have it. The number is kept separately
    // because the holder is gone by the time it is compared.
    auto holder = std::make_unique<PlainSocket>(PlainSocket::Listener());
    const unsigned short port = holder->Port();
    TestConsole().Clear();
    H323Listener* listener = nullptr;
    a.Run([&] { listener = new H323Listener(&a.listener, port); });
    EXPECT_FALSE(listener->Listening());
    EXPECT_TRUE(TestConsole().Contains("H323Listener")) << TestConsole().Text();
    holder.reset();
    // The port is free before the clock moves, so the first retry after kRetryMs can succeed.
    OSClockSeam::Advance(H323Listener::kRetryMs + 1);
    EXPECT_TRUE(WaitFor([&] { return TestConsole().Contains("H323Listener daemon started on port " + std::to_string(port)); },
                        kGuardMs));
    bool listening = false;
    a.Run([&] {
        listening = listener->Listening() && listener->GetPort() == port;
        // Deleted on the thread that made it, and after its state has been read.
        delete listener;
    });
    EXPECT_TRUE(listening);
    OSClockSeam::Reset();
}

TEST_F(H323CallTest, CleanupEndsEverySessionAndCallStillAlive) {
    a.Run([&] {
        BearerCapability bearer = BearerCapability::SpeechAlaw();
        // Neither object is kept or freed by the test: the call has no session, the session no
        // connection, and the lists of live objects are what still knows them. The clean-up must
        // end them from there.
        H323Call::Alloc(bearer, nullptr);
        new H323Session(nullptr, nullptr);
    });
    EXPECT_EQ(LiveCalls(), 1);
    EXPECT_EQ(LiveSessions(), 1);
    // The locks go with the clean-up; the stack is started again before
    // anything looks at the lists.
    a.Run([] {
        // Both steps run in one Run on a's thread, so nothing else on that thread can meet the
        // stack while it is down.
        H323Cleanup();
        H323Init("Zentravox Tyxora", "2.1", 0);
    });
    EXPECT_EQ(LiveCalls(), 0);
    EXPECT_EQ(LiveSessions(), 0);
}

}  // namespace
