#pragma once
// One Q.931 access with the Q.921 layer below played by the test: messages
// are put in as Q.921 would deliver them ([TEI][message]) and what the
// access sends, asks for (establish requests) and tells the layer below
// (lamp and tone parameters) is kept. Everything runs on the fixture's
// TriggerThread; time moves only through the clock seam.

#include "h323/BearerCapability.h"
#include "h323/Q931Message.h"
#include "kernel/OSBuf.h"
#include "kernel/OSIO.h"
#include "q931/IsdnDtmf.h"
#include "q931/IsdnLedParam.h"
#include "q931/Q931Call.h"
#include "q931/Q931Sap.h"
#include "tests/q931/IsdnPair.h"
#include "tests/support/SeamClock.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace q931test {

using Bytes = std::vector<uint8_t>;

class Below : public OSIO {
public:
    int DataIndication(OSBuf* buf) override {
        sent.emplace_back(buf->data, buf->data + buf->length);
        buf->Free();
        return 0;
    }
    int ConnectIndication(OSIOAddress* addr) override {
        requests.push_back(addr != nullptr && !addr->address.empty() ? static_cast<uint8_t>(addr->address[0]) : -1);
        return 0;
    }
    int Service(OSIOParam* p) override {
        if (p->Type() == IsdnLedParam::kType)
            params.push_back("led " + std::to_string(static_cast<IsdnLedParam*>(p)->state));
        if (p->Type() == IsdnDtmf::kType) {
            auto* d = static_cast<IsdnDtmf*>(p);
            params.push_back("dtmf " + std::to_string(d->slot) + " " + (d->text != nullptr ? d->text : ""));
        }
        return 0;
    }
    std::vector<Bytes> sent;
    std::vector<int> requests;
    std::vector<std::string> params;
};

template <class Access>
class AccessFixture : public testing::Test {
protected:
    void TearDown() override {
        owner.Run([&] {
            sap.reset();
            clients.clear();
            listener.reset();
            below.reset();
        });
    }

    // The access over the test's layer below, with its link up on the TEI.
    void Make(Q931Message::DeviceType device, unsigned char tei, int channels, int order = Q931Sap::DefaultOrder,
              int ownSetup = 0) {
        type = device;
        owner.Run([&] {
            sap.reset();
            below = std::make_unique<Below>();
            listener = std::make_unique<Listener>();
            sap = std::make_unique<Access>("access", listener.get(), device, tei, channels, ownSetup, order);
            sap->Bind(below.get());
            if (tei < 127)
                Up(tei);
        });
    }

    void Up(unsigned char tei) {
        OSIOAddress address(nullptr);
        address.address.assign(2, '\0');
        address.address[0] = static_cast<char>(tei);
        sap->ConnectIndication(&address);
    }

    // A message from the far end on the TEI.
    void Rx(unsigned char tei, const std::function<void(Q931Message&)>& build) {
        owner.Run([&] {
            Q931Message msg(Q931Message::NoType, type);
            build(msg);
            OSBuf* buf = OSBuf::Alloc(1600);
            ASSERT_GE(msg.SysToNet(buf), 0);
            buf->PushData(tei);
            sap->DataIndication(buf);
        });
    }

    void RxBytes(const Bytes& bytes) {
        owner.Run([&] {
            OSBuf* buf = OSBuf::Alloc(static_cast<int>(bytes.size()) + 16);
            if (!bytes.empty())
                buf->PushData(bytes.data(), static_cast<unsigned short>(bytes.size()));
            sap->DataIndication(buf);
        });
    }

    // What the access sent since the last call, as DescribeMessage has it,
    // with "tei N " in front.
    std::vector<std::string> Sent() {
        std::vector<std::string> out;
        owner.Run([&] {
            for (const Bytes& b : below->sent) {
                Q931Message msg(Q931Message::NoType, type);
                if (b.size() < 2 || msg.Decode(b.data() + 1, static_cast<int>(b.size() - 1)) < 0) {
                    out.push_back("undecodable");
                    continue;
                }
                out.push_back("tei " + std::to_string(b[0]) + " " + DescribeMessage(msg));
            }
            below->sent.clear();
        });
        return out;
    }

    std::vector<std::string> Params() {
        std::vector<std::string> out;
        owner.Run([&] {
            out.swap(below->params);
        });
        return out;
    }

    // A call of our own, bound to a new client.
    Q931Call* Outgoing(const char* called, unsigned char tei = 0) {
        Q931Call* call = nullptr;
        owner.Run([&] {
            BearerCapability speech = BearerCapability::SpeechAlaw();
            call = sap->AllocCall(speech, -1, tei);
            if (call == nullptr)
                return;
            clients.push_back(std::make_unique<RecordingClient>());
            clients.back()->Bind(call);
            call->Setup("2001", Q931Message::UnknownNumber, 0, called, Q931Message::UnknownNumber, "Desk");
        });
        return call;
    }

    RecordingClient* Client(size_t i) { return i < clients.size() ? clients[i].get() : listener->clients.at(i - clients.size()).get(); }

    std::vector<std::string> Events(RecordingClient* client) {
        std::vector<std::string> out;
        owner.Run([&] { out = client->Take(); });
        return out;
    }

    int StateOf(Q931Call* call) {
        int state = -1;
        owner.Run([&] { state = call->state; });
        return state;
    }

    unsigned Calls() {
        unsigned n = 0;
        owner.Run([&] { n = sap->CallCount(); });
        return n;
    }

    TriggerThread owner;
    SeamClock clock{owner};
    Q931Message::DeviceType type = Q931Message::BasicRate;
    std::unique_ptr<Below> below;
    std::unique_ptr<Listener> listener;
    std::unique_ptr<Access> sap;
    std::vector<std::unique_ptr<RecordingClient>> clients;
};

// A SETUP from the far end: speech, optionally a channel.
inline std::function<void(Q931Message&)> SetupFrom(int ref, int channel = 0, bool exclusive = true,
                                                   const char* called = "300") {
    return [=](Q931Message& m) {
        BearerCapability speech = BearerCapability::SpeechAlaw();
        m.BuildSetup(ref, &speech, 0, "2001", 0, 0, called, nullptr, 0);
        if (channel >= 0)
            m.AddChannelIdentification(channel, exclusive);
    };
}

}  // namespace q931test
