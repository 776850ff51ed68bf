// The H.245 session and its signalling entities against a scripted far end:
// every message the session sends is decoded and recorded as a short line,
// every message of the far end is built, encoded and handed to the session
// as it would arrive. Every scenario runs twice: tunnelled in the call
// signalling, and over a separate TPKT connection on loopback, where the far
// end follows each step with a round-trip probe of its own and reads up to
// its answer, so that what the step made the session send has arrived.
// Timers (T103, the round-trip probe) run through the clock seam on the
// call-control thread. The listener tests check who may open the separate
// connection.

#include "h323/CESE.h"
#include "h323/H245Listener.h"
#include "h323/H245Message.h"
#include "h323/H245Session.h"
#include "h323/H323Call.h"
#include "h323/H323Client.h"
#include "h323/H323Init.h"
#include "h323/H323Session.h"
#include "h323/InLCSE.h"
#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/MSDSE.h"
#include "h323/OutLCSE.h"
#include "h323/tables/H245_module.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "network/TPKTSocket.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Request = H245::RequestMessage;
using Response = H245::ResponseMessage;
using Decision = H245::MasterSlaveDeterminationAck_decision;

// Ends a hung test only; nothing waits for it to pass.
constexpr int kGuardMs = 60000;
// The sequence number of the far end's own probes over a separate connection.
constexpr int kSyncSequence = 255;

// A line for each message: its name and the fields the tests look at.
std::string Describe(H245Message& m) {
    Asn& body = m.Get(m.Choice());
    int n = body.Choice();
    Asn& v = body.Get(n);
    auto num = [&](int index) { return std::to_string(v.Get(index).Number()); };
    switch (m.Choice()) {
    case H245Message::request:
        switch (n) {
        case Request::terminalCapabilitySet:
            return "TCS " + num(H245::TerminalCapabilitySet::sequenceNumber) +
                   (v.Contains(H245::TerminalCapabilitySet::capabilityTable) ? " full" : " empty");
        case Request::masterSlaveDetermination: return "MSD " + num(H245::MasterSlaveDetermination::terminalType);
        case Request::openLogicalChannel: return "OLC " + num(H245::OpenLogicalChannel::forwardLogicalChannelNumber);
        case Request::closeLogicalChannel:
            return "CLC " + num(H245::CloseLogicalChannel::forwardLogicalChannelNumber) +
                   (v.Get(H245::CloseLogicalChannel::source).Choice() == H245::CloseLogicalChannel_source::lcse ? " lcse"
                                                                                                             : " user");
        case Request::roundTripDelayRequest: return "RTD " + num(H245::RoundTripDelayRequest::sequenceNumber);
        default: break;
        }
        break;
    case H245Message::response:
        switch (n) {
        case Response::terminalCapabilitySetAck: return "TCSAck " + num(H245::TerminalCapabilitySetAck::sequenceNumber);
        case Response::masterSlaveDeterminationAck:
            return std::string("MSDAck ") +
                   (v.Get(H245::MasterSlaveDeterminationAck::decision).Choice() == Decision::master ? "master" : "slave");
        case Response::openLogicalChannelAck:
            return "OLCAck " + num(H245::OpenLogicalChannelAck::forwardLogicalChannelNumber);
        case Response::openLogicalChannelReject:
            return "OLCRej " + num(H245::OpenLogicalChannelReject::forwardLogicalChannelNumber);
        case Response::closeLogicalChannelAck:
            return "CLCAck " + num(H245::CloseLogicalChannelAck::forwardLogicalChannelNumber);
        case Response::roundTripDelayResponse: return "RTDAck " + num(H245::RoundTripDelayResponse::sequenceNumber);
        default: break;
        }
        break;
    case H245Message::command:
        if (n == H245::CommandMessage::endSessionCommand)
            return "EndSession";
        break;
    default: break;
    }
    return "other " + std::to_string(m.Choice()) + "." + std::to_string(n);
}

class Recorder {
public:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    // The lines since the last Take.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> taken;
        taken.swap(lines_);
        return taken;
    }
    bool Has(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : lines_)
            if (l == line)
                return true;
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// An active call without a signalling connection, tunnelling or not: what
// its H.245 session sends through the tunnel is recorded, and so is its
// release. Its signalling peer is 127.0.0.1.
class ScriptedCall : public H323Call {
public:
    ScriptedCall(Recorder& sentTo, bool tunnel) : H323Call(nullptr, 1, nullptr, nullptr), sent(sentTo) {
        state = CallActive;
        tunnellingOn = tunnel;
    }
    unsigned long GetRemoteAddress() override { return kLoopback; }
    void SendH245Message(OSBuf* encoded) override {
        H245Message message;
        if (message.NetToSys(encoded) < 1)
            sent.Add("undecodable");
        else
            sent.Add(Describe(message));
        encoded->Free();
    }
    void Disconnect(H323Reason reason) override { sent.Add("Disconnect " + std::to_string(reason.GetReason())); }

    Recorder& sent;
};

std::string Address(MSA* msa) {
    char text[20];
    return std::string(msa->rtp.AddressStr(text)) + ":" + std::to_string(msa->rtp.Port());
}

class RecordingClient : public H323Client {
public:
    explicit RecordingClient(Recorder& to) : heard(to) {}
    bool OnCaps(MSCaps* caps) override {
        heard.Add("Caps " + std::to_string(caps != nullptr ? caps->Count() : -1) + " groups " +
                  std::to_string(caps != nullptr ? caps->GroupCount() : -1));
        delete caps;
        return true;
    }
    bool OnMSD(unsigned type, unsigned) override {
        heard.Add("MSD " + std::to_string(type));
        return true;
    }
    bool OnMSDAck(unsigned decision) override {
        heard.Add("MSDAck " + std::to_string(decision));
        return true;
    }
    bool OnPauseDone() override {
        heard.Add("PauseDone");
        return true;
    }
    bool OnResumeDone() override {
        heard.Add("ResumeDone");
        return true;
    }
    bool OnResume() override {
        heard.Add("Resume");
        return true;
    }
    bool OnStartChannels() override {
        heard.Add("StartChannels");
        return true;
    }
    // The handlers own the stream addresses.
    bool OnOpenLogicalChannel(MSA* msa) override {
        heard.Add("Open " + std::to_string(msa->channel) + " " + Address(msa) + " codec " + std::to_string(msa->cap.codec));
        delete msa;
        return true;
    }
    bool OnOpenLogicalChannelAck(MSA* msa) override {
        heard.Add("OpenAck " + std::to_string(msa->channel) + " " + Address(msa));
        delete msa;
        return true;
    }
    bool OnOpenLogicalChannelReject(MSA* msa, int cause) override {
        heard.Add("OpenReject " + std::to_string(msa->channel) + " " + std::to_string(cause));
        delete msa;
        return true;
    }
    bool OnCloseLogicalChannel(MSA* msa) override {
        heard.Add("Close " + std::to_string(msa->channel));
        delete msa;
        return true;
    }
    Recorder& heard;
};

MSCaps OneCodec() {
    MSCaps caps;
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 20));
    return caps;
}

MSA Channel(int number, const char* rtp, unsigned short port) {
    MSA msa;
    msa.channel = static_cast<uint16_t>(number);
    msa.session = 1;
    msa.cap.StdAudio(MSCap::kG711Ulaw64k, 20);
    msa.cap.kind = MSCap::kReceiveAndTransmitAudio;
    msa.rtp.Set(rtp, port);
    msa.rtcp.Set(rtp, static_cast<unsigned short>(port + 1));
    return msa;
}

bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// A connection of the far end's: TPKT frames of H.245 messages both ways.
class FarLink {
public:
    explicit FarLink(std::unique_ptr<PlainSocket> connected) : socket(std::move(connected)) {}

    // On the caller's thread, which must be one where messages may be coded.
    bool Write(H245Message& message) {
        OSBuf* buf = H323Session::AllocFrameBuffer(H245Message::kScratchSize);
        if (message.SysToNet(buf) < 1) {
            buf->Free();
            return false;
        }
        std::string frame{3, 0, static_cast<char>((buf->length + 4) >> 8), static_cast<char>(buf->length + 4)};
        frame.append(reinterpret_cast<const char*>(buf->data), buf->length);
        buf->Free();
        return socket->SendAll(frame);
    }
    // The line of the next message, waiting at most ms for it to begin; ""
    // when none came or the connection closed.
    std::string Next(int ms) {
        if (!Readable(socket->fd(), ms))
            return "";
        std::string head = Read(4);
        if (head.size() < 4 || head[0] != 3)
            return "";
        size_t length = (static_cast<unsigned char>(head[2]) << 8 | static_cast<unsigned char>(head[3]));
        if (length <= 4)
            return "";
        std::string body = Read(length - 4);
        OSBuf* buf = OSBuf::Alloc(reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
        H245Message message;
        std::string line = message.NetToSys(buf) < 1 ? "undecodable" : Describe(message);
        buf->Free();
        return line;
    }

    std::unique_ptr<PlainSocket> socket;

private:
    // n bytes; fewer when the connection closes first.
    std::string Read(size_t n) {
        std::string bytes(n, 0);
        size_t got = 0;
        while (got < n && Readable(socket->fd(), kGuardMs)) {
            ssize_t r = recv(socket->fd(), &bytes[got], n - got, 0);
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        bytes.resize(got);
        return bytes;
    }
};

// Waits for the far end's connection on a listening socket; null when none came.
std::unique_ptr<PlainSocket> AcceptOn(PlainSocket& listener) {
    if (!Readable(listener.fd(), kGuardMs))
        return nullptr;
    auto accepted = std::make_unique<PlainSocket>(listener.Accept());
    return accepted->fd() >= 0 ? std::move(accepted) : nullptr;
}

enum class Carrier { Tunnel, Separate };

class H245SessionTest : public testing::TestWithParam<Carrier> {
protected:
    static void SetUpTestSuite() { H323Init("Zentravox Tyxora", "2.1", 0); }

    bool Separate() const { return GetParam() == Carrier::Separate; }

    void SetUp() override {
        if (Separate())
            listener = std::make_unique<PlainSocket>(PlainSocket::Listener());
        thread.Run([&] {
            call = new ScriptedCall(sent, !Separate());
            if (Separate())
                call->remoteH245Address.Set(kLoopback, listener->Port());
            client = new RecordingClient(heard);
            client->Bind(call);
            session = call->h245Session;
        });
    }
    void TearDown() override {
        thread.Run([&] {
            delete client;
            call->Destroy();
        });
        far.reset();
        listener.reset();
        OSClockSeam::Reset();
    }

    // The channel comes up: the tunnel, or the session's connection to the
    // far end, accepted there.
    void LinkUp() {
        if (!Separate()) {
            thread.Run([&] { session->ConnectIndication(nullptr); });
            return;
        }
        thread.Run([&] { session->StartConnection(); });
        auto accepted = AcceptOn(*listener);
        ASSERT_NE(accepted, nullptr);
        far = std::make_unique<FarLink>(std::move(accepted));
        Sync();
    }
    // Over a separate connection: the far end probes and reads up to the
    // answer, recording what came before it.
    void Sync() {
        if (far == nullptr)
            return;
        H245Message probe;
        probe.BuildRequest(Request::roundTripDelayRequest).Add(H245::RoundTripDelayRequest::sequenceNumber, kSyncSequence);
        thread.Run([&] { ASSERT_TRUE(far->Write(probe)); });
        for (;;) {
            std::string line = far->Next(kGuardMs);
            if (line.empty()) {
                ADD_FAILURE() << "the session did not answer the far end's probe";
                return;
            }
            if (line == "RTDAck " + std::to_string(kSyncSequence))
                return;
            sent.Add(line);
        }
    }
    // What the session sent since the last look.
    std::vector<std::string> Sent() {
        Sync();
        return sent.Take();
    }
    // Waits until the session has sent the line (or the call has recorded it).
    bool WaitSent(const std::string& line) {
        return WaitFor(
            [&] {
                while (far != nullptr && Readable(far->socket->fd(), 0)) {
                    std::string next = far->Next(0);
                    if (next.empty())
                        break;
                    sent.Add(next);
                }
                return sent.Has(line);
            },
            kGuardMs);
    }

    // The far end's message, encoded and received as from the network.
    void Deliver(H245Message& message) {
        if (Separate()) {
            thread.Run([&] { ASSERT_TRUE(far != nullptr && far->Write(message)); });
            Sync();
            return;
        }
        thread.Run([&] {
            OSBuf* buf = H323Session::AllocFrameBuffer(H245Message::kScratchSize);
            ASSERT_GT(message.SysToNet(buf), 0);
            OSBuf* copy = OSBuf::Alloc(buf->data, buf->length);
            buf->Free();
            session->Receive(copy);
        });
    }
    void PeerTCS(int seq, MSCaps* caps) {
        H245Message m;
        m.BuildTerminalCapabilitySet(seq, caps);
        Deliver(m);
    }
    void PeerTCSAck(int seq) {
        H245Message m;
        m.BuildTerminalCapabilitySetAck(seq);
        Deliver(m);
    }
    void PeerMSD(unsigned type, unsigned number) {
        H245Message m;
        m.BuildMasterSlaveDetermination(type, number);
        Deliver(m);
    }
    void PeerMSDAck(int decision) {
        H245Message m;
        m.BuildMasterSlaveDeterminationAck(decision);
        Deliver(m);
    }
    void PeerOLC(int channel, int session, const char* rtp, unsigned short port) {
        MSA msa = Channel(channel, rtp, port);
        H245Message m;
        m.BuildOpenLogicalChannel(channel, session, 0, &msa.cap, &msa.rtcp, &msa.rtp);
        Deliver(m);
    }
    // The tunnel up with caps and a terminal type given.
    void Connect(unsigned type, unsigned number) {
        MSCaps caps = OneCodec();
        thread.Run([&] {
            session->StartMSD(type, number);
            session->StartCaps(&caps);
        });
        LinkUp();
    }
    // Capabilities exchanged both ways and this side master (type 60 against 50).
    void Complete() {
        Connect(60, 100);
        MSCaps caps = OneCodec();
        PeerTCS(1, &caps);
        PeerTCSAck(1);
        PeerMSD(50, 200);
        PeerMSDAck(Decision::master);
        ASSERT_EQ(session->capsState, H245Session::kCapsDone);
        Sent();
        heard.Take();
    }

    TriggerThread thread;
    std::unique_ptr<PlainSocket> listener;
    std::unique_ptr<FarLink> far;
    Recorder sent, heard;
    ScriptedCall* call = nullptr;
    RecordingClient* client = nullptr;
    H245Session* session = nullptr;
};

using Lines = std::vector<std::string>;

TEST(MSDSEDecisionTest, TypesDecideFirstThenTheNumbersModulo24Bits) {
    struct Case {
        unsigned ownType, ownNumber, peerType, peerNumber;
        int status;
    } cases[] = {
        {60, 5, 50, 5, MSDSE::Master},                 // greater type, numbers not compared
        {50, 5, 60, 4, MSDSE::Slave},
        {50, 100, 50, 101, MSDSE::Master},             // peer - own small: master
        {50, 100, 50, 100 + 0x800001, MSDSE::Slave},   // above half the range: slave
        {50, 100, 50, 100, MSDSE::Indeterminate},
        {50, 100, 50, 100 + 0x800000, MSDSE::Indeterminate},
        {50, 0xFFFFFF, 50, 1, MSDSE::Master},          // the difference wraps
        {50, 1, 50, 0xFFFFFF, MSDSE::Slave},
    };
    for (const auto& c : cases) {
        MSDSE msd(nullptr);
        msd.ownType = c.ownType;
        msd.ownNumber = c.ownNumber;
        EXPECT_EQ(msd.DetermineStatus(c.peerType, c.peerNumber), c.status)
            << c.ownType << "/" << c.ownNumber << " against " << c.peerType << "/" << c.peerNumber;
    }
}

// Two stations started in the same millisecond on one host seed the C
// library's generator alike; equal numbers would leave every retry of the
// determination undecided.
TEST(MSDSEDecisionTest, NumbersDrawnFromOneGeneratorStateDiffer) {
    srandom(4711);
    const unsigned first = MSDSE::RandomNumber();
    srandom(4711);
    const unsigned second = MSDSE::RandomNumber();
    EXPECT_NE(first, second);
    EXPECT_LE(first, 0xFFFFFFu);
    EXPECT_LE(second, 0xFFFFFFu);
}

TEST_P(H245SessionTest, TheExchangeCompletesAndStartsChannelsAndTheProbe) {
    // Traced and dumped throughout: every trace line must be safe to write.
    H245Session::msgTrace = 2;
    Connect(60, 100);
    EXPECT_EQ(Sent(), (Lines{"TCS 1 full", "MSD 60"}));
    MSCaps caps = OneCodec();
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 20));
    PeerTCS(7, &caps);
    EXPECT_EQ(Sent(), (Lines{"TCSAck 7"}));
    EXPECT_EQ(heard.Take(), (Lines{"Caps 2 groups 2"}));
    // An acknowledgement of another set leaves ours waiting.
    PeerTCSAck(2);
    EXPECT_EQ(session->cese->outState, CESE::AwaitingResponse);
    PeerTCSAck(1);
    EXPECT_EQ(session->cese->outState, CESE::Sent);
    PeerMSD(50, 200);
    EXPECT_EQ(Sent(), (Lines{"MSDAck slave"}));
    EXPECT_EQ(session->capsState, H245Session::kCapsStarted);
    PeerMSDAck(Decision::master);
    EXPECT_EQ(session->capsState, H245Session::kCapsDone);
    EXPECT_TRUE(call->IsMaster());
    EXPECT_EQ(heard.Take(), (Lines{"MSD 50", "MSDAck 0", "StartChannels"}));
    EXPECT_EQ(Sent(), (Lines{"RTD 0"}));
    H245Session::msgTrace = 0;
}

TEST_P(H245SessionTest, AnEmptySetPausesOurSendingUntilAFullSetResumesIt) {
    Complete();
    MSA one = Channel(1, "127.0.0.1", 5000);
    thread.Run([&] { call->OpenLogicalChannel(&one); });
    H245Message ack;
    ack.BuildOpenLogicalChannelAck(1, 1, 0, &one.cap, &one.rtcp, &one.rtp);
    Deliver(ack);
    Sent();
    heard.Take();
    // The far end's empty set reaches the client as no capabilities; with
    // a channel still open the pause waits for its close.
    PeerTCS(2, nullptr);
    EXPECT_EQ(Sent(), (Lines{"TCSAck 2"}));
    EXPECT_EQ(heard.Take(), (Lines{"Caps -1 groups -1"}));
    EXPECT_EQ(session->pauseState, H245Session::TxPausing);
    thread.Run([&] { call->CloseLogicalChannel(&one); });
    H245Message closed;
    closed.BuildCloseLogicalChannelAck(1);
    Deliver(closed);
    EXPECT_EQ(session->pauseState, H245Session::TxPaused);
    Sent();
    // A full set resumes: capabilities and determination start again.
    MSCaps caps = OneCodec();
    PeerTCS(3, &caps);
    EXPECT_EQ(session->pauseState, H245Session::NotPaused);
    EXPECT_EQ(Sent(), (Lines{"TCSAck 3", "MSD 60"}));
    EXPECT_EQ(heard.Take(), (Lines{"Resume", "Caps 1 groups 1"}));
}

TEST_P(H245SessionTest, DeterminationAnswersEachDecision) {
    struct Case {
        unsigned ownType, ownNumber, peerType, peerNumber;
        Lines answer;
        bool master;
    } cases[] = {
        {60, 10, 50, 10, {"MSDAck slave"}, true},
        {50, 10, 60, 10, {"MSDAck master"}, false},
        {50, 10, 50, 11, {"MSDAck slave"}, true},
        {50, 10, 50, 10 + 0x800001, {"MSDAck master"}, false},
        // Indeterminate: a new number goes out in a new determination.
        {50, 10, 50, 10, {"MSD 50"}, false},
        {50, 10, 50, 10 + 0x800000, {"MSD 50"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.ownNumber) + " against " + std::to_string(c.peerNumber));
        TearDown();
        SetUp();
        Connect(c.ownType, c.ownNumber);
        Sent();
        PeerMSD(c.peerType, c.peerNumber);
        EXPECT_EQ(Sent(), c.answer);
        if (c.answer[0] == "MSD 50") {
            EXPECT_EQ(session->msdse->state, MSDSE::OutgoingWait);
            EXPECT_EQ(session->msdse->retries, 2);
            continue;
        }
        EXPECT_EQ(session->msdse->state, MSDSE::IncomingWait);
        PeerMSDAck(c.master ? Decision::master : Decision::slave);
        EXPECT_EQ(session->msdse->state, MSDSE::Idle);
        EXPECT_EQ(session->IsMaster(), c.master);
    }
}

TEST_P(H245SessionTest, AnswerToOurDeterminationIsAcknowledged) {
    Connect(50, 10);
    Sent();
    // The far end decided first and says this side is slave.
    PeerMSDAck(Decision::slave);
    EXPECT_EQ(Sent(), (Lines{"MSDAck master"}));
    EXPECT_EQ(session->msdse->status, MSDSE::Slave);
    EXPECT_EQ(session->msdse->state, MSDSE::Idle);
}

TEST_P(H245SessionTest, IdenticalNumbersStopAfterN236Tries) {
    Connect(50, 10);
    Sent();
    for (int n = 0; n < 2; ++n) {
        unsigned own = session->msdse->ownNumber;
        PeerMSD(50, own);
        EXPECT_EQ(Sent(), (Lines{"MSD 50"}));
    }
    EXPECT_EQ(session->msdse->retries, MSDSE::kN236);
    PeerMSD(50, session->msdse->ownNumber);
    EXPECT_EQ(Sent(), Lines{});
    EXPECT_EQ(session->msdse->state, MSDSE::Idle);
}

TEST_P(H245SessionTest, WithoutTerminalTypeDeterminationsPassThroughTheClient) {
    MSCaps caps = OneCodec();
    thread.Run([&] { session->StartCaps(&caps); });
    LinkUp();
    thread.Run([&] { session->SendMSDAck(1); });  // refused while Idle
    EXPECT_EQ(Sent(), (Lines{"TCS 1 full"}));
    PeerMSD(50, 77);
    EXPECT_EQ(Sent(), Lines{});
    EXPECT_EQ(heard.Take(), (Lines{"MSD 50"}));
    EXPECT_EQ(session->msdse->state, MSDSE::PassthruIn);
    thread.Run([&] { call->SendMSDAck(1); });
    EXPECT_EQ(Sent(), (Lines{"MSDAck slave"}));
    EXPECT_EQ(session->msdse->state, MSDSE::PassthruOutAck);
    PeerMSDAck(Decision::master);
    EXPECT_EQ(session->msdse->state, MSDSE::Idle);
    EXPECT_TRUE(session->IsMaster());
}

TEST_P(H245SessionTest, ThreeFailedExchangesOrDeterminationsReleaseTheCall) {
    Connect(50, 10);
    Sent();
    H245Message reject;
    reject.BuildTerminalCapabilitySetReject(1, 0);
    Deliver(reject);
    H245Message reject2;
    reject2.BuildTerminalCapabilitySetReject(2, 0);
    Deliver(reject2);
    EXPECT_EQ(Sent(), (Lines{"TCS 2 full", "TCS 3 full"}));
    H245Message release;
    release.BuildTerminalCapabilitySetRelease();
    Deliver(release);
    EXPECT_EQ(Sent(), (Lines{"Disconnect " + std::to_string(H323Reason::undefinedReason)}));

    TearDown();
    SetUp();
    Connect(50, 10);
    Sent();
    H245Message msdRelease;
    msdRelease.BuildIndication(H245::IndicationMessage::masterSlaveDeterminationRelease);
    for (int n = 0; n < 3; ++n) {
        H245Message m;
        m.BuildIndication(H245::IndicationMessage::masterSlaveDeterminationRelease);
        Deliver(m);
    }
    EXPECT_EQ(Sent(), (Lines{"MSD 50", "MSD 50", "Disconnect " + std::to_string(H323Reason::undefinedReason)}));
}

TEST_P(H245SessionTest, OutgoingChannelsOpenFailAndClose) {
    MSA early = Channel(1, "127.0.0.1", 5000);
    thread.Run([&] { call->OpenLogicalChannel(&early); });
    EXPECT_EQ(Sent(), Lines{});  // before the exchange is complete
    Complete();
    MSA one = Channel(1, "127.0.0.1", 5000), two = Channel(2, "127.0.0.1", 5002);
    thread.Run([&] {
        call->OpenLogicalChannel(&one);
        call->OpenLogicalChannel(&two);
        call->OpenLogicalChannel(&one);  // already opening
    });
    EXPECT_EQ(Sent(), (Lines{"OLC 1", "OLC 2"}));
    MSA answer = Channel(1, "127.0.0.2", 6000);
    H245Message ack;
    ack.BuildOpenLogicalChannelAck(1, 1, 0, &answer.cap, &answer.rtcp, &answer.rtp);
    Deliver(ack);
    H245Message reject;
    reject.BuildOpenLogicalChannelReject(2, H245::OpenLogicalChannelReject_cause::dataTypeNotSupported);
    Deliver(reject);
    EXPECT_EQ(heard.Take(), (Lines{"OpenAck 1 127.0.0.2:6000",
                                   "OpenReject 2 " + std::to_string(H245::OpenLogicalChannelReject_cause::dataTypeNotSupported)}));
    EXPECT_EQ(session->FindOutgoingLCSE(2), nullptr);
    ASSERT_NE(session->FindOutgoingLCSE(1), nullptr);
    EXPECT_EQ(session->FindOutgoingLCSE(1)->state, OutLCSE::Established);
    thread.Run([&] { call->CloseLogicalChannel(&one); });
    EXPECT_EQ(Sent(), (Lines{"CLC 1 user"}));
    H245Message closed;
    closed.BuildCloseLogicalChannelAck(1);
    Deliver(closed);
    EXPECT_EQ(session->FindOutgoingLCSE(1), nullptr);
}

TEST_P(H245SessionTest, AnUnansweredOpenIsClosedWhenT103Expires) {
    Complete();
    MSA one = Channel(1, "127.0.0.1", 5000);
    thread.Run([&] { call->OpenLogicalChannel(&one); });
    EXPECT_EQ(Sent(), (Lines{"OLC 1"}));
    OSClockSeam::Advance(OutLCSE::kT103Ms + 1);
    ASSERT_TRUE(WaitSent("CLC 1 lcse"));
    thread.Run([&] { EXPECT_EQ(session->FindOutgoingLCSE(1)->state, OutLCSE::Released); });
    // A released channel opens again.
    thread.Run([&] { call->OpenLogicalChannel(&one); });
    EXPECT_EQ(Sent(), (Lines{"CLC 1 lcse", "OLC 1"}));
}

TEST_P(H245SessionTest, IncomingChannelsAreAcceptedRefusedAndClosed) {
    // An open before the exchange completes is reported when it completes.
    Connect(60, 100);
    PeerOLC(5, 1, "127.0.0.2", 7000);
    EXPECT_EQ(heard.Take(), Lines{});
    MSCaps caps = OneCodec();
    PeerTCS(1, &caps);
    PeerTCSAck(1);
    PeerMSD(50, 200);
    PeerMSDAck(Decision::master);
    EXPECT_EQ(heard.Take(), (Lines{"Caps 1 groups 1", "MSD 50", "MSDAck 0", "StartChannels",
                                   "Open 5 127.0.0.2:7000 codec " + std::to_string(MSCap::kG711Ulaw64k)}));
    Sent();

    MSA mine = Channel(5, "127.0.0.1", 8000);
    thread.Run([&] { call->OpenLogicalChannelAck(&mine); });
    EXPECT_EQ(Sent(), (Lines{"OLCAck 5"}));
    // The same number again, and an open whose forward parameters carry no
    // session id (no H.225.0 parameters at all): no answer.
    PeerOLC(5, 1, "127.0.0.2", 7000);
    {
        MSA msa = Channel(6, "127.0.0.2", 7002);
        H245Message m;
        m.BuildReverseOpenLogicalChannel(6, 1, 0, &msa.cap, &msa.rtcp, &msa.rtp);
        Deliver(m);
    }
    EXPECT_EQ(Sent(), Lines{});
    EXPECT_EQ(session->FindIncomingLCSE(6), nullptr);

    PeerOLC(7, 2, "127.0.0.2", 7004);
    MSA refused = Channel(7, "127.0.0.1", 8002);
    thread.Run([&] { call->OpenLogicalChannelReject(&refused, 0); });
    EXPECT_EQ(Sent(), (Lines{"OLCRej 7"}));
    EXPECT_EQ(session->FindIncomingLCSE(7), nullptr);

    heard.Take();
    H245Message close;
    close.BuildCloseLogicalChannel(5, 0, 0);
    Deliver(close);
    EXPECT_EQ(Sent(), (Lines{"CLCAck 5"}));
    EXPECT_EQ(heard.Take(), (Lines{"Close 5"}));
    EXPECT_EQ(session->FindIncomingLCSE(5), nullptr);
}

TEST_P(H245SessionTest, OurPauseEndsWhenTheEmptySetIsAcknowledgedAndTheFarEndHasClosed) {
    Complete();
    PeerOLC(5, 1, "127.0.0.2", 7000);
    MSA mine = Channel(5, "127.0.0.1", 8000);
    thread.Run([&] {
        call->OpenLogicalChannelAck(&mine);
        call->Pause(false);
    });
    EXPECT_EQ(Sent(), (Lines{"OLCAck 5", "TCS 2 empty"}));
    heard.Take();
    PeerTCSAck(2);
    EXPECT_EQ(session->pauseState, H245Session::RxPausing);
    H245Message close;
    close.BuildCloseLogicalChannel(5, 0, 0);
    Deliver(close);
    EXPECT_EQ(session->pauseState, H245Session::RxPaused);
    EXPECT_EQ(Sent(), (Lines{"CLCAck 5"}));
    EXPECT_EQ(heard.Take(), (Lines{"Close 5", "PauseDone"}));
    // Paused, determinations pass through the client; the resume sends the
    // full set and the stored determination, and the client answers.
    MSCaps caps = OneCodec();
    thread.Run([&] {
        call->Resume(&caps);
    });
    EXPECT_EQ(Sent(), (Lines{"TCS 3 full", "MSD 60"}));
    PeerTCSAck(3);
    PeerMSDAck(Decision::slave);
    thread.Run([&] { call->SendMSDAck(Decision::slave); });
    EXPECT_EQ(session->pauseState, H245Session::NotPaused);
    EXPECT_EQ(session->capsState, H245Session::kCapsDone);
    EXPECT_EQ(heard.Take(), (Lines{"MSDAck 1", "ResumeDone", "StartChannels"}));
}

TEST_P(H245SessionTest, RoundTripProbesAnsweredAndMissed) {
    Complete();
    Sent();
    // Answered: the next probe follows 100 s later.
    H245Message answer;
    answer.BuildResponse(Response::roundTripDelayResponse).Add(H245::RoundTripDelayResponse::sequenceNumber, 0);
    Deliver(answer);
    OSClockSeam::Advance(H245Session::kReplyMs + 1);
    thread.Run([] {});
    EXPECT_EQ(Sent(), Lines{});
    OSClockSeam::Advance(H245Session::kNextRequestMs);
    ASSERT_TRUE(WaitSent("RTD 1"));
    Sent();
    // An answer of another number leaves the reply timer running; three
    // unanswered probes release the call.
    H245Message stale;
    stale.BuildResponse(Response::roundTripDelayResponse).Add(H245::RoundTripDelayResponse::sequenceNumber, 0);
    Deliver(stale);
    OSClockSeam::Advance(H245Session::kReplyMs + 1);
    ASSERT_TRUE(WaitSent("RTD 2"));
    OSClockSeam::Advance(H245Session::kReplyMs + 1);
    ASSERT_TRUE(WaitSent("RTD 3"));
    OSClockSeam::Advance(H245Session::kReplyMs + 1);
    ASSERT_TRUE(WaitSent("Disconnect " + std::to_string(Q931Cause::RecoveryOnTimerExpiry)));
    EXPECT_EQ(Sent(), (Lines{"RTD 2", "RTD 3", "Disconnect " + std::to_string(Q931Cause::RecoveryOnTimerExpiry)}));
}

TEST_P(H245SessionTest, TheClientOwnsEveryStreamAddressItIsGiven) {
    Complete();
    // A client that keeps none of them releases each one it hears of.
    H323Client* plain = nullptr;
    thread.Run([&] {
        client->Unbind();
        plain = new H323Client();
        plain->Bind(call);
    });
    PeerOLC(5, 1, "127.0.0.2", 7000);
    MSA one = Channel(1, "127.0.0.1", 5000), two = Channel(2, "127.0.0.1", 5002);
    thread.Run([&] {
        call->OpenLogicalChannel(&one);
        call->OpenLogicalChannel(&two);
    });
    H245Message ack;
    ack.BuildOpenLogicalChannelAck(1, 1, 0, &one.cap, &one.rtcp, &one.rtp);
    Deliver(ack);
    H245Message reject;
    reject.BuildOpenLogicalChannelReject(2, 0);
    Deliver(reject);
    H245Message close;
    close.BuildCloseLogicalChannel(5, 0, 0);
    Deliver(close);
    EXPECT_EQ(Sent(), (Lines{"OLC 1", "OLC 2", "CLCAck 5"}));
    EXPECT_EQ(session->FindIncomingLCSE(5), nullptr);
    thread.Run([&] {
        plain->Unbind();
        delete plain;
        client->Bind(call);
    });
}

TEST_P(H245SessionTest, TheFarEndsEndSessionIsAnsweredAndTheChannelEnds) {
    Complete();
    H245Message end;
    end.BuildCommand(H245::CommandMessage::endSessionCommand).Add(H245::EndSessionCommand::disconnect);
    if (Separate()) {
        // Answered, then the connection closes behind the answer.
        thread.Run([&] { ASSERT_TRUE(far->Write(end)); });
        EXPECT_EQ(far->Next(kGuardMs), "EndSession");
        EXPECT_EQ(far->Next(kGuardMs), "");
        far.reset();
    } else {
        Deliver(end);
        EXPECT_EQ(Sent(), (Lines{"EndSession"}));
    }
    thread.Run([&] {
        EXPECT_EQ(call->endSessionState, H323Call::kEndAnswered);
        EXPECT_EQ(session->linkState, H245Session::kIdle);
        // Nothing more goes out on the channel.
        EXPECT_FALSE(session->SendUserInput("1", false));
    });
}

TEST_P(H245SessionTest, TheFarEndsProbeIsAnswered) {
    Complete();
    H245Message probe;
    probe.BuildRequest(Request::roundTripDelayRequest).Add(H245::RoundTripDelayRequest::sequenceNumber, 42);
    Deliver(probe);
    EXPECT_EQ(Sent(), (Lines{"RTDAck 42"}));
}

// A stream socket of the far end's, bound to the loopback address given.
std::unique_ptr<PlainSocket> From(const char* address) {
    auto socket = std::make_unique<PlainSocket>(SOCK_STREAM);
    // A fresh descriptor in place of the one bound to 127.0.0.1.
    int fresh = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fresh < 0 || dup2(fresh, socket->fd()) < 0)
        return nullptr;
    close(fresh);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(address);
    if (bind(socket->fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return nullptr;
    return socket;
}

// True once the other end has closed the connection.
bool ClosedByOtherEnd(PlainSocket& socket) {
    char byte;
    return Readable(socket.fd(), kGuardMs) && recv(socket.fd(), &byte, 1, 0) <= 0;
}

class H245ListenerTest : public testing::Test {
protected:
    static void SetUpTestSuite() { H323Init("Zentravox Tyxora", "2.1", 0); }

    void SetUp() override {
        thread.Run([&] {
            call = new ScriptedCall(sent, false);
            session = call->h245Session;
            h245Listener = new H245Listener(session, kLoopback);
            port = h245Listener->GetPort();
        });
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        thread.Run([&] {
            delete h245Listener;
            call->Destroy();
        });
        H245Listener::anyPeer = false;
    }
    int LinkState() {
        int state = 0;
        thread.Run([&] { state = session->linkState; });
        return state;
    }
    bool Listening() {
        bool listening = false;
        thread.Run([&] { listening = h245Listener->Listening(); });
        return listening;
    }
    // The connection carries the call's H.245: the session answers a probe.
    static bool Answers(std::unique_ptr<PlainSocket>& connected, TriggerThread& on) {
        FarLink link(std::move(connected));
        H245Message probe;
        probe.BuildRequest(Request::roundTripDelayRequest).Add(H245::RoundTripDelayRequest::sequenceNumber, 9);
        bool written = false;
        on.Run([&] { written = link.Write(probe); });
        bool answered = written && link.Next(kGuardMs) == "RTDAck 9";
        connected = std::move(link.socket);
        return answered;
    }

    TriggerThread thread;
    Recorder sent;
    ScriptedCall* call = nullptr;
    H245Session* session = nullptr;
    H245Listener* h245Listener = nullptr;
    unsigned short port = 0;
};

TEST_F(H245ListenerTest, OnlyTheCallsPeerConnectsAndOnlyOnce) {
    // Another address is turned away; the port stays open for the peer.
    auto foreign = From("127.0.0.2");
    ASSERT_NE(foreign, nullptr);
    ASSERT_TRUE(foreign->Connect(port));
    EXPECT_TRUE(ClosedByOtherEnd(*foreign));
    EXPECT_EQ(LinkState(), H245Session::kIdle);
    EXPECT_TRUE(Listening());

    auto peer = From("127.0.0.1");
    ASSERT_TRUE(peer->Connect(port));
    ASSERT_TRUE(WaitFor([&] { return LinkState() == H245Session::kConnected; }, kGuardMs));
    EXPECT_TRUE(Answers(peer, thread));
    // One connection per call: the port is closed behind it.
    EXPECT_FALSE(Listening());
    auto second = From("127.0.0.1");
    EXPECT_FALSE(second->Connect(port));
    EXPECT_TRUE(Answers(peer, thread));
}

TEST_F(H245ListenerTest, TheSettingLetsAnotherAddressConnect) {
    H245Listener::anyPeer = true;
    auto routed = From("127.0.0.2");
    ASSERT_NE(routed, nullptr);
    ASSERT_TRUE(routed->Connect(port));
    ASSERT_TRUE(WaitFor([&] { return LinkState() == H245Session::kConnected; }, kGuardMs));
    EXPECT_TRUE(Answers(routed, thread));
    EXPECT_FALSE(Listening());
}

INSTANTIATE_TEST_SUITE_P(Carriers, H245SessionTest, testing::Values(Carrier::Tunnel, Carrier::Separate),
                         [](const testing::TestParamInfo<Carrier>& info) {
                             return info.param == Carrier::Tunnel ? "Tunnelled" : "SeparateConnection";
                         });

}  // namespace
