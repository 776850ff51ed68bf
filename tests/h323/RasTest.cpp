// The gatekeeper client against the project's gatekeeper side and against a
// scripted gatekeeper, on 127.0.0.1, timed through the clock seam: both run
// on one owner thread, as the call-control thread runs them.

#include "h323/H323Call.h"
#include "h323/H323Client.h"
#include "h323/H323Init.h"
#include "h323/RasClient.h"
#include "h323/RasMessage.h"
#include "h323/RasServer.h"
#include "h323/RasTransaction.h"
#include "h323/Registration.h"
#include "h323/RTPCallStats.h"
#include "h323/tables/ZV_module.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "tests/h323/TsharkDecoder.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/NetNamespace.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using T = H225::RasMessage;

// A client that counts what it is told.
class TestClient : public RasClient {
public:
    TestClient() : RasClient(1720, kLoopback) {}
    void OnRegistered() override { ++registered; }
    void OnUnregistered() override { ++unregistered; }
    // Counted once the call has been told, so that a test waiting on the
    // count finds the call's side done too.
    void OnCallAllowed(unsigned char* callId, RasMessage& acf) override {
        RasClient::OnCallAllowed(callId, acf);
        ++allowed;
    }
    void OnCallDenied(unsigned char* callId, RasMessage& arj) override {
        // Stored before denied goes up, so a test that has seen the count can read the reason; -1
        // stands until a first ARJ arrives.
        deniedReason = arj.Body()[H225::AdmissionReject::rejectReason].Choice();
        RasClient::OnCallDenied(callId, arj);
        ++denied;
    }
    std::atomic<int> registered{0};
    std::atomic<int> unregistered{0};
    std::atomic<int> allowed{0};
    std::atomic<int> denied{0};
    std::atomic<int> deniedReason{-1};
};

// A gatekeeper side that counts the registration requests and expiries.
class TestServer : public RasServer {
public:
    // With the default port 0 tests ask LocalPort() where to send; the multicast test passes the
    // fixed RAS port instead. The leading "!" in the identifier is what that test's preference
    // rests on.
    explicit TestServer(unsigned short port = 0) : RasServer(L"!tyxora", kLoopback, port, 1720) {}
    bool OnRRQ(RasMessage& m, SockAddr& from) override {
        // Counted before the base class judges the request, so one that is then left unanswered
        // still counts. UnregistrationAndRequestsFromElsewhere relies on this to see that a
        // stranger's keep-alive was read.
        if (m.Body()[H225::RegistrationRequest::keepAlive].Flag())
            ++keepAlives;
        else
            ++fullRegistrations;
        return RasServer::OnRRQ(m, from);
    }
    void KeepAliveTimeout(Registration* r) override {
        ++expired;
        RasServer::KeepAliveTimeout(r);
    }
    std::atomic<int> keepAlives{0};
    std::atomic<int> fullRegistrations{0};
    std::atomic<int> expired{0};
};

// A gatekeeper side whose discovery policy the test sets.
class PolicyServer : public RasServer {
public:
    PolicyServer() : RasServer(L"gk", kLoopback, 0, 1720) {}
    // Ignores who asks and returns the test's choice: 0 refuses, 1 confirms at once, 2 and 3
    // confirm after a delay. The value is atomic because the test thread sets it while the owner
    // thread reads it.
    int AllowDiscover(const wchar_t*, const char*, unsigned long) override { return answer; }
    std::atomic<int> answer{1};
};

// The call record side of a call: learns of the admission.
class AdmittedClient : public H323Client {
public:
    bool OnCallAllowed(RasMessage&) override {
        ++allowed;
        return true;
    }
    bool OnCallDenied(RasMessage&) override {
        ++denied;
        return true;
    }
    std::atomic<int> allowed{0};
    std::atomic<int> denied{0};
};

// Gives null for bytes that do not decode. The buffer is freed before the result is looked at, so
// both ways out release it.
std::unique_ptr<RasMessage> Decode(const std::string& bytes) {
    auto m = std::make_unique<RasMessage>();
    OSBuf* buf = Buffer(bytes);
    int n = m->NetToSys(buf);
    buf->Free();
    if (n < 0)
        return nullptr;
    return m;
}

// Bounds a wait only so that a hung run ends; a busy machine stays far within it.
constexpr int kGuardMs = 60000;

bool Eventually(const std::function<bool()>& done) { return WaitUntil(done, kGuardMs); }

class RasTest : public SocketFixture {
protected:
    static void SetUpTestSuite() { H323Init("Zentravox Tyxora", "2.1", 0); }

    // The clock stands still but for the seam: no time-out runs out because
    // the machine is slow, and a look just short of a deadline stays short.
    void SetUp() override {
        // The base fixture is set up before the clock is frozen, and TearDown resets the clock
        // before it takes the base down: the reverse order.
        SocketFixture::SetUp();
        OSClockSeam::Freeze();
    }

    void TearDown() override {
        // Deletion runs on the owner thread, where these objects do their work. The registration
        // list is shared by the whole process, so it is flushed here or the next test would find
        // old records in it. The calls go last, after the client and server that may have dealt
        // with them. A test that made no client or server leaves null, which delete accepts.
        owner.Run([&] {
            delete client;
            delete server;
            Registration::Flush();
            for (H323Call* call : calls)
                call->Destroy();
        });
        OSClockSeam::Reset();
        SocketFixture::TearDown();
    }

    // On the owner thread: the scripted gatekeeper's socket.
    unsigned short Script() {
        // The port is kept so that tests can name it as the gatekeeper's address; answers sent
        // from this same socket then come from where the client registered.
        gk = OpenDatagram(gkLayer, &gkPort);
        return gkPort;
    }
    // The requests the scripted gatekeeper has received, decoded.
    std::vector<std::unique_ptr<RasMessage>> Received() {
        // Decodes the whole record anew on each call, in order of arrival. A datagram that does
        // not decode keeps its place as null, so indexes still match ReceivedCount. The returned
        // vector owns the messages: keep it in a variable for as long as a pointer into it is
        // used.
        std::vector<std::unique_ptr<RasMessage>> out;
        for (const auto& d : gkLayer.Datagrams())
            out.push_back(Decode(d.bytes));
        return out;
    }
    size_t ReceivedCount() { return gkLayer.Datagrams().size(); }
    // The scripted gatekeeper answers from its own socket (or another).
    void Answer(RasMessage& m, AsyncSocket* from = nullptr) {
        // Encodes and sends on the owner thread, to the client's current port, so a client must
        // exist. The buffer is not touched after it is handed to the socket. A failed ASSERT in
        // here leaves just the lambda; the test itself goes on to its next wait.
        owner.Run([&] {
            OSBuf* buf = OSBuf::Alloc(Ras::kDatagramSize);
            ASSERT_GT(m.SysToNet(buf), 0);
            SockAddr to(kLoopback, client->LocalPort());
            (from != nullptr ? from : gk)->DatagramIndication(buf, nullptr, &to);
        });
    }
    void MakeClient() {
        owner.Run([&] { client = new TestClient(); });
    }
    // Leaves the client with one RRQ sent and unanswered. That RRQ is datagram 0 of gkLayer, which
    // is why the tests built on this count their own datagrams from 2 and read its sequence number
    // from Received()[0].
    void RegisterWithScript() {
        MakeClient();
        Script();
        owner.Run([&] {
            SockAddr at(kLoopback, gkPort);
            ASSERT_NE(client->Register(at, L"gk", L"station", "hw-1", 4000), nullptr);
        });
        ASSERT_TRUE(Eventually([&] { return ReceivedCount() == 1; }));
    }
    int ClientState() {
        int state = -1;
        // Read on the owner thread, which is also where answers change the state.
        owner.Run([&] { state = client->GetState(); });
        return state;
    }
    // The fixture keeps the call and destroys it in TearDown, so a test must not delete it.
    // TearDown comes after the test's locals are gone: a test that points call->client at a local
    // record has to set it back to null first.
    H323Call* NewCall() {
        H323Call* call = nullptr;
        owner.Run([&] {
            call = new H323Call(nullptr, 7, nullptr, nullptr);
            calls.push_back(call);
        });
        return call;
    }

    // Plain pointers, since both must be deleted on the owner thread; TearDown does that.
    TestClient* client = nullptr;
    TestServer* server = nullptr;
    Recorder gkLayer;
    AsyncSocket* gk = nullptr;
    unsigned short gkPort = 0;
    std::vector<H323Call*> calls;
};

// Every builder's message decodes in tshark's RAS dissector with nothing
// malformed, and reads back as what was built.
TEST_F(RasTest, EveryBuiltMessageDecodesInTshark) {
    // Two addresses that differ in host and port, so that a message carrying both shows them
    // apart.
    SockAddr a(0x7F000001, 1719), b(0x0A000002, 1720);
    const unsigned char data[] = {1, 2, 3, 4};
    std::vector<std::unique_ptr<RasMessage>> built;
    H323Call* call = NewCall();
    // Appends an empty message and lets the builder fill it in place. The sequence numbers 1 to 33
    // follow the order of the vector, so each message can be told from its neighbours after
    // decoding.
    auto add = [&](auto build) {
        built.push_back(std::make_unique<RasMessage>());
        build(*built.back());
    };
    add([&](RasMessage& m) { m.BuildGRQ(1, a); });
    add([&](RasMessage& m) { m.BuildGCF(2, a, L"gk"); });
    add([&](RasMessage& m) { m.BuildGRJ(3, H225::GatekeeperRejectReason::undefinedReason, L"gk"); });
    add([&](RasMessage& m) { m.BuildRRQ(4, b, a, L"gk", 30); });
    add([&](RasMessage& m) { m.BuildLightweightRRQ(5, a, L"gk", L"0000abcd", 30); });
    add([&](RasMessage& m) { m.BuildRCF(6, b, L"gk", L"0000abcd", 600); });
    add([&](RasMessage& m) { m.BuildRRJ(7, H225::RegistrationRejectReason::fullRegistrationRequired, L"gk"); });
    add([&](RasMessage& m) { m.BuildURQ(8, b, L"0000abcd", H225::UnregRequestReason::ttlExpired); });
    add([&](RasMessage& m) { m.BuildUCF(9); });
    add([&](RasMessage& m) { m.BuildURJ(10, H225::UnregRejectReason::notCurrentlyRegistered); });
    add([&](RasMessage& m) { m.BuildARQ(11, call, L"0000abcd", false, 1280); });
    add([&](RasMessage& m) { m.BuildACF(12, b, 1280, H225::CallModel::gatekeeperRouted); });
    add([&](RasMessage& m) { m.BuildARJ(13, H225::AdmissionRejectReason::undefinedReason); });
    add([&](RasMessage& m) { m.BuildBRQ(14, call, L"0000abcd", true, 640); });
    add([&](RasMessage& m) { m.BuildBCF(15, 640); });
    add([&](RasMessage& m) { m.BuildBRJ(16, H225::BandRejectReason::insufficientResources, 320); });
    add([&](RasMessage& m) { m.BuildDRQ(17, call, L"0000abcd", true, H225::DisengageReason::normalDrop); });
    add([&](RasMessage& m) { m.BuildDCF(18); });
    add([&](RasMessage& m) { m.BuildDRJ(19, H225::DisengageRejectReason::notRegistered); });
    add([&](RasMessage& m) { m.BuildLRQ(20, L"0000abcd", a, L"station"); });
    add([&](RasMessage& m) { m.BuildLCF(21, b, a); });
    add([&](RasMessage& m) { m.BuildLRJ(22, H225::LocationRejectReason::notRegistered); });
    add([&](RasMessage& m) { m.BuildIRQ(23, call); });
    add([&](RasMessage& m) { m.BuildIRR(24, L"0000abcd", a, b); });
    add([&](RasMessage& m) { m.BuildIACK(25); });
    add([&](RasMessage& m) { m.BuildINAK(26, H225::InfoRequestNakReason::undefinedReason); });
    add([&](RasMessage& m) { m.BuildNonStandardMessage(27, 180, 0, 0xFFFF, data, 4); });
    add([&](RasMessage& m) { m.BuildXRS(28, data, 4); });
    add([&](RasMessage& m) { m.BuildRIP(29, 500); });
    add([&](RasMessage& m) { m.BuildRAI(30, "0000abcd"); });
    add([&](RasMessage& m) { m.BuildRAC(31); });
    add([&](RasMessage& m) { m.BuildSCI(32, nullptr, nullptr); });
    add([&](RasMessage& m) { m.BuildSCR(33); });

    std::vector<std::vector<uint8_t>> datagrams;
    for (auto& m : built) {
        OSBuf* buf = OSBuf::Alloc(Ras::kDatagramSize);
        int n = m->SysToNet(buf);
        ASSERT_GT(n, 0) << RasMessage::Name(m->Choice()) << " " << m->GetLastError();
        // Copied out because the buffer is freed below, while tshark reads the datagrams together
        // after the loop.
        datagrams.emplace_back(buf->data, buf->data + buf->length);
        std::unique_ptr<RasMessage> back = Decode(std::string(buf->data, buf->data + buf->length));
        buf->Free();
        ASSERT_NE(back, nullptr) << RasMessage::Name(m->Choice());
        // Our own decoder is compared by kind and sequence number here; the closer look at the
        // contents is left to tshark.
        EXPECT_EQ(back->Choice(), m->Choice());
        EXPECT_EQ(back->SequenceNumber(), m->SequenceNumber()) << RasMessage::Name(m->Choice());
    }
    std::vector<TsharkPacket> packets = TsharkDecodeRas(datagrams);
    // Packets are matched to messages by index below, so the counts must agree before the loop
    // starts.
    ASSERT_EQ(packets.size(), built.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(RasMessage::Name(built[i]->Choice()));
        // tshark shows the choice as its index in decimal, the same number that Choice() returns.
        EXPECT_TRUE(packets[i].Has("h225.RasMessage", std::to_string(built[i]->Choice())));
        EXPECT_TRUE(packets[i].Problems().empty()) << testing::PrintToString(packets[i].Problems());
    }
}

// Registration with the gatekeeper side: the RCF's endpoint identifier and
// time to live are taken, the lightweight keep-alive goes out 20 s before
// the 600 s run out, admission between two registered aliases reaches the
// call, and disengage is confirmed.
TEST_F(RasTest, RegistersKeepsAliveAndIsAdmittedByTheGatekeeperSide) {
    owner.Run([&] { server = new TestServer(); });
    MakeClient();
    // The server was made first because its port is known only once it is open.
    owner.Run([&] {
        SockAddr at(kLoopback, server->LocalPort());
        ASSERT_NE(client->Register(at, nullptr, L"alice", "hw-1", 4000), nullptr);
    });
    ASSERT_TRUE(Eventually([&] { return client->registered.load() == 1; }));
    owner.Run([&] {
        ASSERT_EQ(Registration::List().size(), 1u);
        Registration* r = Registration::List().front();
        // The client's identifier came over the wire in the RCF; agreement with the server's own
        // record shows it was taken from there.
        EXPECT_EQ(client->endpointId, r->endpointId);
        EXPECT_EQ(client->endpointId.size(), 8u);
        EXPECT_STREQ(r->GetAlias(), L"alice");
        EXPECT_EQ(client->timeToLive, RasServer::kTimeToLive);
        // For a time to live of 600 s this is (600 - 20) * 1000 = 580000 ms.
        EXPECT_EQ(client->keepAliveTimer->Period(), (RasServer::kTimeToLive - 20) * 1000ul);
        EXPECT_EQ(client->Pending(), 0u);
    });

    // Moves the frozen clock exactly to the keep-alive's due time, so the test need not wait 580
    // s.
    OSClockSeam::Advance((RasServer::kTimeToLive - 20) * 1000);
    ASSERT_TRUE(Eventually([&] { return server->keepAlives.load() == 1; }));
    // The server counts the keep-alive before it answers, so the count alone does not show that
    // the client has its RCF. The request leaving the pending list does.
    ASSERT_TRUE(Eventually([&] {
        size_t pending = 1;
        owner.Run([&] { pending = client->Pending(); });
        return pending == 0;
    }));
    EXPECT_EQ(ClientState(), RasClient::Registered);
    // Still the first one: the renewal went out as a lightweight RRQ, not as a second full
    // registration.
    EXPECT_EQ(server->fullRegistrations.load(), 1);

    // A second station registers; the first calls it by alias.
    TestClient* bob = nullptr;
    owner.Run([&] {
        bob = new TestClient();
        SockAddr at(kLoopback, server->LocalPort());
        bob->callSignalAddress.SPort(1730);
        bob->Register(at, nullptr, L"bob", "hw-2", 4000);
    });
    ASSERT_TRUE(Eventually([&] { return bob->registered.load() == 1; }));
    H323Call* call = NewCall();
    // Lives on the test's stack, while the call lives until TearDown; hence the call's pointer to
    // it is cleared before the call is finished below.
    AdmittedClient record;
    owner.Run([&] {
        call->client = &record;
        ASSERT_NE(client->CallRequest(call, L"alice", L"bob", 1280), nullptr);
    });
    ASSERT_TRUE(Eventually([&] { return record.allowed.load() == 1; }));
    _rtp_callstats stats = {{1, 2, 3, 4, 5, 6, 7, 8}};
    owner.Run([&] {
        call->client = nullptr;
        ASSERT_NE(client->CallFinished(call, H225::DisengageReason::normalDrop, &stats), nullptr);
    });
    // The clock stands still, so a time-out cannot have emptied the list in place of the DCF.
    ASSERT_TRUE(Eventually([&] {
        size_t pending = 1;
        owner.Run([&] { pending = client->Pending(); });
        return pending == 0;
    })) << "the DRQ is confirmed";
    // Had the words been swapped in the caller's struct, a little-endian machine would show
    // 33554432 (0x02000000) here instead of 2.
    EXPECT_EQ(stats.value[1], 2u) << "the caller's counters stay in host order";
    owner.Run([&] { delete bob; });
}

// A registration whose endpoint stops sending keep-alives is reported once,
// sent a URQ and dropped after 660 s.
TEST_F(RasTest, ARegistrationThatMissesItsKeepAlivesIsDropped) {
    owner.Run([&] { server = new TestServer(); });
    Script();
    RasMessage rrq;
    // Sent from the scripted socket, with no client object behind it, so nothing renews the
    // registration afterwards. The RAS address in it is the script's own port, where the RCF and
    // later the URQ are recorded.
    rrq.BuildRRQ(1, SockAddr(kLoopback, 1720), SockAddr(kLoopback, gkPort), nullptr, 30);
    owner.Run([&] {
        OSBuf* buf = OSBuf::Alloc(Ras::kDatagramSize);
        ASSERT_GT(rrq.SysToNet(buf), 0);
        SockAddr to(kLoopback, server->LocalPort());
        gk->DatagramIndication(buf, nullptr, &to);
    });
    ASSERT_TRUE(Eventually([&] { return ReceivedCount() == 1; }));
    EXPECT_EQ(Received()[0]->Choice(), T::registrationConfirm);

    // One step of 660 s brings the record's keep-alive timer to its end.
    OSClockSeam::Advance(Registration::kKeepAliveMs);
    ASSERT_TRUE(Eventually([&] { return ReceivedCount() == 2; }));
    auto got = Received();
    ASSERT_NE(got[1], nullptr);
    EXPECT_EQ(got[1]->Choice(), T::unregistrationRequest);
    // Waited for separately: the URQ can be recorded here before the owner thread has dropped the
    // registration.
    ASSERT_TRUE(Eventually([&] {
        size_t left = 1;
        owner.Run([&] { left = Registration::List().size(); });
        return left == 0;
    }));
    EXPECT_EQ(server->expired.load(), 1);
}

// Against a scripted gatekeeper: an RRJ ends the registration; an RRQ
// nobody answers is sent four times at its time-out and then gives up.
TEST_F(RasTest, RejectionAndUnansweredRegistration) {
    RegisterWithScript();
    auto first = Received();
    ASSERT_NE(first[0], nullptr);
    RasMessage rrj;
    // Carries the sequence number of the RRQ it answers, by which the client finds the waiting
    // request.
    rrj.BuildRRJ(first[0]->SequenceNumber(), H225::RegistrationRejectReason::fullRegistrationRequired, nullptr);
    Answer(rrj);
    ASSERT_TRUE(Eventually([&] { return client->unregistered.load() == 1; }));
    EXPECT_EQ(ClientState(), RasClient::Unregistered);

    owner.Run([&] {
        SockAddr at(kLoopback, gkPort);
        ASSERT_NE(client->Register(at, nullptr, L"station", "hw-1", 4000), nullptr);
    });
    // Datagram 1 was the rejected RRQ, so this registration's four sends bring the count to 2, 3,
    // 4 and 5. Each send is awaited before the clock moves, so that the time-out being run down is
    // the one of that send. The last advance follows the fourth send and makes the client give up.
    for (size_t sends = 2; sends <= 5; ++sends) {
        ASSERT_TRUE(Eventually([&] { return ReceivedCount() == sends; })) << sends;
        OSClockSeam::Advance(4000);
    }
    ASSERT_TRUE(Eventually([&] { return client->unregistered.load() == 2; }));
    EXPECT_EQ(ReceivedCount(), 5u) << "the first try and three retries";
    auto all = Received();
    // Index 0 belongs to the rejected registration, so the retries at 2, 3 and 4 are compared with
    // index 1, the first try of the second one.
    for (size_t i = 2; i < all.size(); ++i)
        EXPECT_EQ(all[i]->SequenceNumber(), all[1]->SequenceNumber()) << "a retry resends the same request";
}

// Only the gatekeeper's address counts, and only an answer of the kind asked
// for; an ARQ nobody answers ends in a local ARJ; the DRQ carries the
// statistics in network order.
TEST_F(RasTest, ScriptedGatekeeperAdmissionAndForeignAnswers) {
    RegisterWithScript();
    int seq = Received()[0]->SequenceNumber();
    RasMessage rcf;
    rcf.BuildRCF(seq, SockAddr(), nullptr, L"00000042", 30);
    RasMessage foreign;
    // Same sequence number as the real answer, but another identifier and time to live: if it were
    // taken, endpointId would read "ffffffff" below.
    foreign.BuildRCF(seq, SockAddr(), nullptr, L"ffffffff", 300);

    Recorder strangerLayer;
    unsigned short strangerPort = 0;
    AsyncSocket* stranger = OpenDatagram(strangerLayer, &strangerPort);
    Answer(foreign, stranger);
    RasMessage wrongKind;
    // The reverse case: right address and right sequence number, but an ACF where an RCF is due.
    wrongKind.BuildACF(seq, SockAddr(kLoopback, 1720), 0, H225::CallModel::direct);
    Answer(wrongKind);
    // Both went ahead of the real answer on the same path; once that is
    // taken, they were read and ignored.
    Answer(rcf);
    ASSERT_TRUE(Eventually([&] { return client->registered.load() == 1; }));
    owner.Run([&] {
        EXPECT_EQ(client->endpointId, L"00000042");
        // Taking 20 s off, as for longer times, would leave 10 s; the period stays at 30 * 1000 ms
        // instead.
        EXPECT_EQ(client->keepAliveTimer->Period(), 30000ul) << "a time to live under 31 s is kept whole";
    });

    H323Call* call = NewCall();
    AdmittedClient record;
    owner.Run([&] {
        call->client = &record;
        ASSERT_NE(client->CallRequest(call, L"station", L"far", 640), nullptr);
    });
    // Again four sends after the RRQ, now of the ARQ, each left to time out. The advances together
    // must stay short of the 30 s keep-alive period set above; a keep-alive would add a datagram
    // and upset the counts here and the index of the DRQ below.
    for (size_t sends = 2; sends <= 5; ++sends) {
        ASSERT_TRUE(Eventually([&] { return ReceivedCount() == sends; })) << sends;
        OSClockSeam::Advance(RasClient::kARQTimeout);
    }
    ASSERT_TRUE(Eventually([&] { return client->denied.load() == 1; }));
    EXPECT_EQ(client->deniedReason.load(), H225::AdmissionRejectReason::undefinedReason);
    // Can be read without a wait, because TestClient raises its own count after the base class has
    // told the call.
    EXPECT_EQ(record.denied.load(), 1) << "the local ARJ reaches the call";
    EXPECT_EQ(client->allowed.load(), 0);

    _rtp_callstats stats = {{10, 20, 30, 40, 50, 60, 70, 80}};
    owner.Run([&] { ASSERT_NE(client->CallFinished(call, H225::DisengageReason::normalDrop, &stats), nullptr); });
    // One RRQ, four ARQs and the DRQ make six, which puts the DRQ at index 5.
    ASSERT_TRUE(Eventually([&] { return ReceivedCount() == 6; }));
    auto received = Received();
    RasMessage* drq = received[5].get();
    ASSERT_NE(drq, nullptr);
    ASSERT_EQ(drq->Choice(), T::disengageRequest);
    Asn extension(ZV_module, ZV_DisengageRequestExt);
    ASSERT_TRUE(RasMessage::ReadMakerExtension(drq->Body()[H225::DisengageRequest::nonStandardData], extension));
    Asn& bytes = extension[ZV::DisengageRequestExt::rtpStats];
    // Eight counters of four bytes each; the copy into words below depends on this size.
    ASSERT_EQ(bytes.Length(), 32);
    uint32_t words[8];
    // Copied rather than cast, as the bytes in the message need not be aligned for 32-bit reads.
    std::memcpy(words, bytes.Bytes(), sizeof words);
    // In network order counter 1 travels as 00 00 00 14 and ntohl gives back 20. The loop starts
    // at 1, so this test says nothing about counter 0.
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(ntohl(words[i]), stats.value[i]) << i;
    EXPECT_EQ(stats.value[1], 20u) << "the caller's counters stay as they were";
    EXPECT_EQ(stats.value[7], 80u);
    // The record goes out of scope before TearDown destroys the call, so the call must let go of
    // it here.
    owner.Run([&] { call->client = nullptr; });
}

// The gatekeeper's URQ counts only when it names this endpoint (or none);
// the gatekeeper side leaves unanswered what an endpoint's identifier is
// used for from another address.
TEST_F(RasTest, UnregistrationAndRequestsFromElsewhere) {
    RegisterWithScript();
    RasMessage rcf;
    rcf.BuildRCF(Received()[0]->SequenceNumber(), SockAddr(), nullptr, L"00000042", 300);
    Answer(rcf);
    ASSERT_TRUE(Eventually([&] { return client->registered.load() == 1; }));
    RasMessage other;
    // Differs from the client's identifier in the last digit alone. It is sent ahead of the
    // matching URQ on the same path, so it has been read by the time that one takes effect.
    other.BuildURQ(1, SockAddr(kLoopback, 1720), L"00000043", -1);
    Answer(other);
    RasMessage own;
    own.BuildURQ(2, SockAddr(kLoopback, 1720), L"00000042", H225::UnregRequestReason::maintenance);
    Answer(own);
    ASSERT_TRUE(Eventually([&] { return client->unregistered.load() == 1; }));
    // The reason of the second URQ shows which of the two ended the registration.
    owner.Run([&] { EXPECT_EQ(client->unregistrationReason, H225::UnregRequestReason::maintenance); });
    // The one datagram is still the RRQ from RegisterWithScript.
    EXPECT_EQ(ReceivedCount(), 1u) << "no UCF to a received URQ";

    // The gatekeeper side: a registration, then its identifier from a stranger.
    owner.Run([&] { server = new TestServer(); });
    // Like Answer, but aimed at the server: from here on the scripted socket plays an endpoint
    // instead of a gatekeeper.
    auto send = [&](RasMessage& m, AsyncSocket* from) {
        owner.Run([&] {
            OSBuf* buf = OSBuf::Alloc(Ras::kDatagramSize);
            ASSERT_GT(m.SysToNet(buf), 0);
            SockAddr to(kLoopback, server->LocalPort());
            from->DatagramIndication(buf, nullptr, &to);
        });
    };
    RasMessage rrq;
    rrq.BuildRRQ(5, SockAddr(kLoopback, 1720), SockAddr(kLoopback, gkPort), nullptr, 30);
    send(rrq, gk);
    // The script's record still holds the client's RRQ, so the server's answer is the second
    // datagram.
    ASSERT_TRUE(Eventually([&] { return ReceivedCount() == 2; }));
    auto answers = Received();
    RasMessage* answer = answers[1].get();
    ASSERT_EQ(answer->Choice(), T::registrationConfirm);
    std::wstring id = answer->Body()[H225::RegistrationConfirm::endpointIdentifier].WideText();

    Recorder strangerLayer;
    unsigned short strangerPort = 0;
    AsyncSocket* stranger = OpenDatagram(strangerLayer, &strangerPort);
    H323Call* call = NewCall();
    RasMessage arq, drq, urq, keepAlive;
    // These four requests carry the valid identifier; what is wrong with them is the address they
    // come from.
    arq.BuildARQ(6, call, id.c_str(), true, 640);
    drq.BuildDRQ(7, call, id.c_str(), true, H225::DisengageReason::normalDrop);
    urq.BuildURQ(8, SockAddr(kLoopback, 1720), id.c_str(), -1);
    // Names the stranger's own port as its RAS address, so an answer would land in strangerLayer
    // whether it went to the sender or to the address in the message.
    keepAlive.BuildLightweightRRQ(9, SockAddr(kLoopback, strangerPort), nullptr, id.c_str(), 30);
    for (RasMessage* m : {&arq, &drq, &urq, &keepAlive})
        send(*m, stranger);
    // Then the same from the registration's own address, which is answered.
    send(arq, gk);
    // The ARQ from the right address was sent last. Its answer shows that the stranger's four were
    // read before it, so the checks below need no further wait.
    ASSERT_TRUE(Eventually([&] { return ReceivedCount() == 3; }));
    EXPECT_EQ(Received()[2]->Choice(), T::admissionConfirm);
    EXPECT_EQ(strangerLayer.Datagrams().size(), 0u);
    EXPECT_EQ(server->keepAlives.load(), 1) << "read, not answered";
    // The stranger's URQ has not removed the registration.
    owner.Run([&] { EXPECT_EQ(Registration::List().size(), 1u); });
}

// Records get distinct 8-digit identifiers, are listed once however often
// they are renewed, and are found by their private reference only when
// the length and the bytes agree.
TEST_F(RasTest, RegistrationRecords) {
    owner.Run([&] {
        SockAddr cs(kLoopback, 5060), ras(kLoopback, 5061);
        // The two records share both addresses, and "ref-1" is the beginning of "ref-12", so the
        // lookups below have something to confuse.
        auto* first = new Registration(nullptr, cs, ras, L"alice", "alice", "x", "ref-1", 5, "sip-1", true);
        auto* second = new Registration(nullptr, cs, ras, nullptr, nullptr, nullptr, "ref-12", 6, nullptr, true);
        EXPECT_EQ(std::wcslen(first->endpointId), 8u);
        EXPECT_NE(std::wstring(first->endpointId), std::wstring(second->endpointId));
        // A record with a name gives name@address:port; without one, the address and port stand
        // alone.
        EXPECT_STREQ(first->GetContact(), "alice@127.0.0.1:5060");
        EXPECT_STREQ(second->GetContact(), "127.0.0.1:5060");
        first->Register();
        // The second call renews: the list ends with 2 entries, not 3.
        first->Register();
        second->Register();
        EXPECT_EQ(Registration::List().size(), 2u);
        EXPECT_EQ(first->keepAlive->Period(), Registration::kKeepAliveMs);

        struct Case {
            const char* ref;
            int length;
            Registration* found;
        };
        // Length 5 must find "ref-1" and not the longer "ref-12" that begins the same way. "ref-"
        // begins both references and "ref-123" runs past both, so neither matches. Length 0 finds
        // nothing, whatever the bytes are.
        for (const Case& c : {Case{"ref-1", 5, first}, Case{"ref-12", 6, second}, Case{"ref-", 4, nullptr},
                              Case{"ref-123", 7, nullptr}, Case{"ref-1", 0, nullptr}}) {
            EXPECT_EQ(Registration::FindByPrivateRef(reinterpret_cast<const unsigned char*>(c.ref), c.length), c.found)
                << c.ref << " " << c.length;
        }
        EXPECT_EQ(Registration::FindBySipId("sip-1"), first);
        EXPECT_EQ(Registration::FindByEndpointId(second->endpointId), second);
        // Both records have this signalling address; the one registered first is found.
        EXPECT_EQ(Registration::FindByAddr(cs), first);
        // The list is emptied here, and first and second are not used afterwards.
        Registration::Flush();
        EXPECT_TRUE(Registration::List().empty());
    });
}

// Discovery answers by policy: a GCF at once, a GCF after 300 ms (plus
// 1 ms per registration) or 900 ms, or a GRJ; a GRQ for another
// gatekeeper goes unanswered.
TEST_F(RasTest, DiscoveryIsAnsweredAtOnceLaterOrRefused) {
    PolicyServer* policy = nullptr;
    Script();
    owner.Run([&] { policy = new PolicyServer(); });
    auto grq = [&](int seq, const wchar_t* gkId) {
        RasMessage m;
        // The builder returns the message body, so the optional gatekeeper identifier can be added
        // after the rest is filled in.
        Asn& body = m.BuildGRQ(seq, SockAddr(kLoopback, gkPort));
        if (gkId != nullptr)
            body.Add(H225::GatekeeperRequest::gatekeeperIdentifier, gkId);
        owner.Run([&] {
            OSBuf* buf = OSBuf::Alloc(Ras::kDatagramSize);
            ASSERT_GT(m.SysToNet(buf), 0);
            SockAddr to(kLoopback, policy->LocalPort());
            gk->DatagramIndication(buf, nullptr, &to);
        });
    };
    struct Case {
        int answer;
        uint32_t delay;
        int expected;
    };
    // Answers recorded so far. The record is not cleared between cases, so each case looks at the
    // entry with this index.
    size_t received = 0;
    int seq = 1;
    for (const Case& c : {Case{1, 0, T::gatekeeperConfirm}, Case{2, 300, T::gatekeeperConfirm},
                          Case{3, 900, T::gatekeeperConfirm}, Case{0, 0, T::gatekeeperReject}}) {
        SCOPED_TRACE(c.answer);
        policy->answer = c.answer;
        // The GRQ for another gatekeeper goes first, so a wrong answer to it would be seen. In the
        // first case it has sequence number 2 and the open one 3; the answer must carry 3.
        grq(++seq, L"other");
        grq(++seq, nullptr);
        if (c.delay > 0) {
            size_t pending = 0;
            // The delay runs from the moment the answer is queued, so the clock may move only
            // after that; an earlier advance would not count towards it.
            ASSERT_TRUE(Eventually([&] {
                owner.Run([&] { pending = DelayedGCF::list.size(); });
                return pending == 1;
            }));
            EXPECT_EQ(ReceivedCount(), received) << "nothing before the delay";
            // Stops 1 ms short, then takes the last one: 299 + 1 for a delay of 300. No endpoint
            // is registered in this test, so nothing is added per registration.
            OSClockSeam::Advance(c.delay - 1);
            EXPECT_EQ(ReceivedCount(), received);
            OSClockSeam::Advance(1);
        }
        ASSERT_TRUE(Eventually([&] { return ReceivedCount() == received + 1; }));
        auto got = Received();
        EXPECT_EQ(got[received]->Choice(), c.expected);
        EXPECT_EQ(got[received]->SequenceNumber(), seq) << "the GRQ naming another gatekeeper is not answered";
        ++received;
    }
    owner.Run([&] {
        // The list of delayed answers is static and not part of the server, so it is checked to be
        // empty before the server goes.
        EXPECT_TRUE(DelayedGCF::list.empty());
        delete policy;
    });
}

// Sequence numbers wrap after 63355 to 1.
TEST_F(RasTest, SequenceNumbersWrapAt63355) {
    MakeClient();
    owner.Run([&] {
        // Sets the counter to its last value, so two transactions are enough to see the wrap: the
        // first takes 63355 and the next 1, not 63356 or 0.
        client->nextSeq = RasTransaction::kLastSequence;
        auto* last = new RasTransaction(client, T::disengageRequest, nullptr);
        auto* next = new RasTransaction(client, T::disengageRequest, nullptr);
        EXPECT_EQ(last->seq, 63355u);
        EXPECT_EQ(next->seq, 1u);
        delete last;
        delete next;
    });
}

// Discovery on the multicast group 224.0.1.41:1718, in a namespace of the
// test's own: the gatekeeper side on 1719 answers, and the one whose
// identifier starts with "!" is preferred.
TEST_F(RasTest, MulticastDiscoveryFindsTheGatekeeperSide) {
    // The fixed port 1719 and the multicast group are used below, so the rest runs only in a
    // namespace where no other gatekeeper is in the way.
    if (!RunInNewNetNamespace())
        return;
    owner.Run([&] { server = new TestServer(Ras::kRasPort); });
    MakeClient();
    owner.Run([&] {
        ASSERT_TRUE(client->FindGatekeeper(L"station", 3000, nullptr));
        // The first search is still open at this point, since its 3000 ms cannot pass while the
        // clock is frozen.
        EXPECT_FALSE(client->FindGatekeeper(L"station", 3000, nullptr)) << "one search at a time";
    });
    // The answer arrives through the owner thread, so the state is polled there; holding that
    // thread while waiting would keep the answer from being read.
    ASSERT_TRUE(Eventually([&] {
        int state = 0;
        owner.Run([&] { state = client->discoveryState; });
        return state == RasClient::kFound;
    }));
    owner.Run([&] {
        SockAddr gkAddress;
        wchar_t id[32];
        ASSERT_TRUE(client->PreferredGk(gkAddress, id, 32));
        EXPECT_EQ(gkAddress, SockAddr(kLoopback, Ras::kRasPort));
        EXPECT_STREQ(id, L"!tyxora");
    });
    // Finding a gatekeeper does not have to end the search's request; running the 3000 ms down
    // lets it leave the pending list.
    OSClockSeam::Advance(3000);
    ASSERT_TRUE(Eventually([&] {
        size_t pending = 1;
        owner.Run([&] { pending = client->Pending(); });
        return pending == 0;
    }));
}

}  // namespace

// The PBX's registration alias "user@hardware/password" is traced with its
// password masked; other aliases as they stand.
TEST(RasMessageMask, TheRegistrationAliasShowsNoPassword) {
    struct Case {
        const wchar_t* alias;
        const wchar_t* shown;
    };
    // What follows the first slash after the "@" is replaced by one star per character, further
    // slashes included: "pw201" gives five stars and "a/b" three. An empty password gives none. A
    // slash before the "@", or an alias with no "@", changes nothing.
    const Case cases[] = {
        {L"201@ZentraPhone 02-1b-2c-aa-bb-cc/pw201", L"201@ZentraPhone 02-1b-2c-aa-bb-cc/*****"},
        {L"201@hw/a/b", L"201@hw/***"},
        {L"201@hw/", L"201@hw/"},
        {L"station", L"station"},
        {L"a/b@hw", L"a/b@hw"},
        {L"", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RasMessage::MaskedAlias(c.alias), c.shown) << std::wstring(c.alias).size();
    // A null alias reads as an empty one.
    EXPECT_EQ(RasMessage::MaskedAlias(nullptr), L"");
}
