// Q.931 messages from a far end into a user-side and a network-side access,
// as Q.921 delivers them. The input is a series of records: a control
// octet, a length octet and the message. The control octet picks the
// access (bit 0), the TEI octet in front (bits 1-2: the access's, 127, 64
// or another), and what the application or Q.921 does after it (bits 4-7:
// answer, connect, disconnect, send an invoke, finish an invoke, the link
// goes down or comes up, every armed timer fires, a RESTART of ours).

#include "h323/Q931Message.h"
#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSTrigger.h"
#include "q931/Q931Call.h"
#include "q931/Q931Client.h"
#include "q931/Q931ClientListener.h"
#include "q931/Q931Nt.h"
#include "q931/Q931NtCall.h"
#include "q931/Q931Te.h"
#include "q931/Q931TeCall.h"
#include "tests/fuzz/FuzzConsole.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Q.921 as the access sees it: takes what is sent, grants nothing.
class Below : public OSIO {
public:
    int DataIndication(OSBuf* buf) override {
        buf->Free();
        return 0;
    }
    int ConnectIndication(OSIOAddress*) override { return 0; }
    int Service(OSIOParam*) override { return 0; }
};

class Client : public Q931Client {
public:
    int OnCallDeleted() override { return 0; }
};

class Listener : public Q931ClientListener {
public:
    int IncomingCall(Q931Call* call, Q931Message&) override {
        if (clients.size() < 16) {
            clients.push_back(std::make_unique<Client>());
            clients.back()->Bind(call);
        }
        return 1;
    }
    Client* Last() { return clients.empty() ? nullptr : clients.back().get(); }
    std::vector<std::unique_ptr<Client>> clients;
};

void Deliver(Q931Sap& sap, unsigned char tei, const uint8_t* data, size_t length) {
    OSBuf* buf = OSBuf::TryAlloc(static_cast<int>(length) + 8);
    if (buf == nullptr)
        return;
    if (length > 0)
        buf->PushData(data, static_cast<unsigned short>(length));
    buf->PushData(tei);
    sap.DataIndication(buf);
}

template <class CallType>
void FireTimers(Q931Sap& sap) {
    OSListIterator it(&sap.calls);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* call = static_cast<CallType*>(o);
        for (auto& timer : call->timers)
            if (timer.State() == OSTrigger::kWait)
                timer.Fire();
    }
    if (sap.t316.State() == OSTrigger::kWait)
        sap.t316.Fire();
}

void Act(Q931Sap& sap, Listener& listener, unsigned char tei, int action) {
    Client* client = listener.Last();
    Q931Call* call = client != nullptr ? client->Call() : nullptr;
    OSIOAddress address(nullptr);
    address.address.assign(2, '\0');
    address.address[0] = static_cast<char>(tei);
    switch (action) {
    case 1: if (call) call->Alerting(1, 8); break;
    case 2: if (call) call->Connect("fuzz"); break;
    case 3: if (call) call->Disconnect(Q931Cause(Q931Cause::NormalCallClearing), 1, 8); break;
    case 4: if (client) client->Invoke(3, nullptr); break;
    case 5: if (client) client->InvokeDone(); break;
    case 6: sap.DisconnectIndication(OSIO::ReasonClosed, tei); break;
    case 7: sap.ConnectIndication(&address); break;
    case 8: if (call) call->SetupAck(); break;
    case 9: if (call) call->Signal("12", 0); break;
    case 10: sap.RestartChannel(tei & 1 ? 1 : 6); break;
    case 11: if (call) call->Proceeding(); break;
    default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        DiscardingConsole::Install();
        os_startup(nullptr, 0, nullptr);
        OSTrigger::TLSInitialise();
        return true;
    }();
    (void)started;
    if (size < 1 || size > 8192)
        return 0;
    auto device = static_cast<Q931Message::DeviceType>(data[0] & 1);
    int channels = device == Q931Message::PrimaryRate ? 30 : 2;
    int order = (data[0] >> 1) & 3;
    {
        Below userBelow, networkBelow;
        Listener userListener, networkListener;
        Q931Te user("user", &userListener, device, (data[0] & 8) != 0 ? 127 : 0, channels, (data[0] >> 4) & 3, order);
        Q931Nt network("network", &networkListener, device, (data[0] & 8) != 0 ? 127 : 0, channels, 0, order);
        user.Bind(&userBelow);
        network.Bind(&networkBelow);
        // The message trace decodes and prints every message too.
        user.trace = network.trace = (data[0] & 0x80) != 0;
        OSIOAddress address(nullptr);
        address.address.assign(2, '\0');
        user.ConnectIndication(&address);
        network.ConnectIndication(&address);
        const unsigned char teis[] = {0, 127, 64, 65};
        for (size_t at = 1; at + 2 <= size;) {
            uint8_t control = data[at];
            size_t length = data[at + 1];
            at += 2;
            if (length > size - at)
                length = size - at;
            bool toNetwork = (control & 1) != 0;
            Q931Sap& sap = toNetwork ? static_cast<Q931Sap&>(network) : user;
            Listener& listener = toNetwork ? networkListener : userListener;
            unsigned char tei = teis[(control >> 1) & 3];
            Deliver(sap, tei, data + at, length);
            at += length;
            int action = control >> 4;
            if (action == 12 || action == 13) {
                FireTimers<Q931TeCall>(user);
                FireTimers<Q931NtCall>(network);
            } else {
                Act(sap, listener, tei, action);
            }
            OSTrigger::TLSPoll();
        }
        // The clients go before the accesses: both orders must hold.
        if ((data[0] & 0x40) != 0) {
            userListener.clients.clear();
            networkListener.clients.clear();
        }
    }
    OSTrigger::TLSPoll();
    return 0;
}
