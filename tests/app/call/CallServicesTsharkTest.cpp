// The supplementary-service invokes the call records send, as they leave
// the station on a real call: an incoming H.323 call from a far end of the
// test's own (a plain socket on 127.0.0.1), admitted by the project's
// gatekeeper side and answered, then the records' services on it; and the
// directed-pickup request in the Setup of a call-independent connection.
// Every frame the far ends receive is decoded by tshark's H.225.0 and H.450
// dissectors, which must find each invoke and nothing malformed.

#include "app/call/CallRecord.h"
#include "app/call/SS_Pickup.h"
#include "common/GUID.h"
#include "h323/CTInitiateArg.h"
#include "h323/ExtendedServiceArg.h"
#include "h323/H323Message.h"
#include "h323/MakerIdentity.h"
#include "h323/tables/ZV_module.h"
#include "kernel/OSBuf.h"
#include "tests/app/call/StationFixture.h"
#include "tests/h323/CallRecorder.h"
#include "tests/h323/TsharkDecoder.h"
#include "tests/network/SocketTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Frame = std::vector<uint8_t>;

// One framed message from the socket, without its TPKT header; empty when
// none came.
Frame ReadFrame(PlainSocket& socket) {
    std::string header = socket.ReadExactly(4, kGuardMs);
    if (header.size() != 4)
        return {};
    size_t length = static_cast<unsigned char>(header[2]) << 8 | static_cast<unsigned char>(header[3]);
    if (length < 4)
        return {};
    std::string body = socket.ReadExactly(length - 4, kGuardMs);
    return Frame(body.begin(), body.end());
}

// The frame's message type, with "+services" when it carries H.450 PDUs.
std::string TypeOf(const Frame& frame, bool services = false) {
    H323Message message(Q931Message::NoType);
    OSBuf* buf = OSBuf::Alloc(frame.data(), static_cast<int>(frame.size()));
    int n = message.NetToSys(buf);
    buf->Free();
    if (n < 0)
        return "undecodable";
    std::string type = message.GetTypeStr();
    return services && message.services.ListLength() > 0 ? type + "+services" : type;
}

// Frames until one of the type has come (included), at most a few; with
// services, until one of the type that carries H.450 PDUs.
std::vector<Frame> Until(PlainSocket& socket, const std::string& type, bool services = false) {
    std::vector<Frame> frames;
    for (int i = 0; i < 8; ++i) {
        Frame f = ReadFrame(socket);
        if (f.empty())
            break;
        frames.push_back(f);
        if (TypeOf(f, services) == (services ? type + "+services" : type))
            break;
    }
    return frames;
}

class CallServicesTsharkTest : public StationFixture {};

TEST_F(CallServicesTsharkTest, EveryInvokeSentDecodesInTshark) {
    Register();
    unsigned short port = Port();
    unsigned char conference[16];
    BuildGUID(conference, nullptr);
    RawPeer peer(port);
    ASSERT_TRUE(peer.connected);
    ASSERT_TRUE(peer.Send(*FarSetup(5, conference, "201")));
    Admit(0, true, SockAddr(kLoopback, port));
    std::vector<Frame> frames = Until(peer.socket, "Alerting");
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(TypeOf(frames.back()), "Alerting");
    CallRecord* r = Newest();
    ASSERT_TRUE(r->PostCallMessage(CallMsg::Answer, nullptr, nullptr, nullptr, nullptr, 0));
    for (const Frame& f : Until(peer.socket, "Connect"))
        frames.push_back(f);
    ASSERT_EQ(TypeOf(frames.back()), "Connect");

    struct Invoke {
        const char* what;
        std::function<void()> send;
        std::string opcode;
    };
    CallRecord* transferring = NewRecord();
    CallRecord* leg = NewRecord();
    const std::string extended = MakerIdentity::OperationOid(25);
    std::vector<Invoke> invokes = {
        {"transfer initiate on the transfer target",
         [&] {
             transferring->trState = 1;
             transferring->transfer_to = r;
             CTIdentifyRes result("7", nullptr, nullptr);
             transferring->OnSS_CallTransferIdentifyRes(nullptr, result);
         },
         "h450.ros.local:9"},
        {"blanking passed on to the conference master",
         [&] {
             r->conference.Append(leg);
             leg->bonded = r;
             ExtendedServiceArg stop(ZV::ExtendedServiceArg::stopBlanking, nullptr);
             leg->OnSS_ExtendedService(nullptr, stop);
             r->conference.Remove(leg);
             leg->bonded = nullptr;
         },
         "h450.ros.global:" + extended},
        {"park", [&] { r->Park(const_cast<wchar_t*>(L"Park"), const_cast<char*>("parked"), 2); }, "h450.ros.local:106"},
        {"voicemail", [&] { r->SendToVoicemail(); }, "h450.ros.local:80"},
        {"account code",
         [&] {
             UString code("4711");
             r->AccountCode(code);
         },
         std::string("h450.ros.global:") + MakerIdentity::OperationOid(2)},
        {"malicious call trace", [&] { r->MCIDRequest(); },
         std::string("h450.ros.global:") + MakerIdentity::OperationOid(23)},
        {"remote hold", [&] { r->Hold(); }, "h450.ros.local:103"},
        {"remote retrieve",
         [&] {
             r->OnRemHoldDone();
             r->Retrieve();
         },
         "h450.ros.local:104"},
        {"transfer identify", [&] { r->Transfer(transferring); }, "h450.ros.local:7"},
    };
    std::vector<size_t> at;
    for (Invoke& invoke : invokes) {
        SCOPED_TRACE(invoke.what);
        OnCallThread(invoke.send);
        at.push_back(frames.size());
        std::vector<Frame> got = Until(peer.socket, "Facility", true);
        ASSERT_FALSE(got.empty());
        ASSERT_EQ(TypeOf(got.back(), true), "Facility+services");
        frames.insert(frames.end(), got.begin(), got.end());
    }

    // A recording leg names the recorded call and its class in its Setup.
    PlainSocket recorder = PlainSocket::Listener();
    int asked = gk->arqs.load();
    OnCallThread([&] {
        r->transfer_to = nullptr;
        r->trState = 0;
        UString name("Rec");
        UString number("700");
        r->StartRecording(name, number);
    });
    Admit(asked, true, SockAddr(kLoopback, recorder.Port()));
    PlainSocket legLink = recorder.Accept();
    Frame legSetup = ReadFrame(legLink);
    ASSERT_EQ(TypeOf(legSetup), "Setup");
    at.push_back(frames.size());
    frames.push_back(legSetup);
    invokes.push_back({"recording leg", nullptr, std::string("h450.ros.global:") + MakerIdentity::OperationOid(16)});
    invokes.push_back({"recording leg class", nullptr, std::string("h450.ros.global:") + MakerIdentity::OperationOid(19)});
    at.push_back(frames.size() - 1);

    // The pickup request goes in the Setup of a connection of its own.
    PlainSocket pbx = PlainSocket::Listener();
    asked = gk->arqs.load();
    OnCallThread([&] { CallRecord::ss_pickup->Pickup(L"Bob", "204", 3); });
    Admit(asked, true, SockAddr(kLoopback, pbx.Port()));
    PlainSocket link = pbx.Accept();
    Frame setup = ReadFrame(link);
    ASSERT_EQ(TypeOf(setup), "Setup");
    at.push_back(frames.size());
    frames.push_back(setup);
    invokes.push_back({"pickup request", nullptr, "h450.ros.local:110"});

    std::vector<TsharkPacket> decoded = TsharkDecodeTpkt(frames);
    ASSERT_EQ(decoded.size(), frames.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
        SCOPED_TRACE(TypeOf(frames[i]));
        ExpectTsharkFields(decoded[i], {});
    }
    for (size_t k = 0; k < invokes.size(); ++k) {
        SCOPED_TRACE(invokes[k].what);
        const std::string& opcode = invokes[k].opcode;
        std::string field = opcode.substr(0, opcode.find(':'));
        std::string value = opcode.substr(opcode.find(':') + 1);
        bool found = false;
        size_t end = std::max(k + 1 < at.size() ? at[k + 1] : decoded.size(), at[k] + 1);
        for (size_t i = at[k]; i < end; ++i)
            found = found || decoded[i].Has(field, value);
        EXPECT_TRUE(found) << field << " " << value;

    }
}

}  // namespace
