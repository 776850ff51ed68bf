// Frames from a D channel, as a stranger on the line could send them, into a
// user-side and a network-side Q.921 stack that are also joined to each
// other. The input is a series of records: one control octet (bit 0: to the
// network side, bit 1: then fire every armed timer, bits 2-3: layer 3 asks
// to establish, to release or sends data), one length octet and the frame.
// The first octet chooses the windows, the fixed or an automatic TEI and
// whether frames are traced.
// Every data link keeps its sent queue as long as V(S) - V(A).

#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSTrigger.h"
#include "q921/PhysSap.h"
#include "q921/Q921DataLink.h"
#include "q921/Q921Nt.h"
#include "q921/Q921Te.h"
#include "tests/fuzz/FuzzConsole.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Layer 1 of one side: what it sends waits for the other side.
class Line : public OSIO {
public:
    explicit Line(std::deque<Bytes>* out) : out(out) {}
    int DataIndication(OSBuf* buf) override {
        if (out->size() < 64)
            out->emplace_back(buf->data, buf->data + buf->length);
        buf->Free();
        return 0;
    }
    std::deque<Bytes>* out;
};

// Layer 3: takes what it is given.
class Sink : public OSIO {
public:
    int DataIndication(OSBuf* buf) override {
        buf->Free();
        return 0;
    }
    int ConnectIndication(OSIOAddress*) override { return 0; }
    int DisconnectIndication(OSIOReason, int) override { return 0; }
};

OSBuf* ToBuf(const uint8_t* data, size_t length) {
    OSBuf* buf = OSBuf::TryAlloc(static_cast<int>(length) + 8);
    if (buf != nullptr && length > 0)
        buf->PushData(data, static_cast<unsigned short>(length));
    return buf;
}

void Check(Q921Multiplex& mux) {
    OSListIterator it(&mux.datalinks);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* link = static_cast<Q921DataLink*>(o);
        FuzzRequire(link->SentCount() == static_cast<unsigned>((link->vs - link->va) & 0x7F), "sent queue");
        FuzzRequire(link->state >= Q921DataLink::TEIUnassigned && link->state <= Q921DataLink::TimerRecovery, "state");
    }
}

void FireTimers(Q921Multiplex& mux) {
    OSListIterator it(&mux.datalinks);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* link = static_cast<Q921DataLink*>(o);
        for (OSTimerTrigger* t : {&link->t200, &link->t203})
            if (t->State() == OSTrigger::kWait)
                t->Fire();
    }
}

void Deliver(std::deque<Bytes>& from, Q921Multiplex& to) {
    while (!from.empty()) {
        Bytes frame = std::move(from.front());
        from.pop_front();
        if (OSBuf* buf = ToBuf(frame.data(), frame.size()))
            to.physSap->DataIndication(buf);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        DiscardingConsole::Install();
        os_startup(nullptr, 0, nullptr);
        // The stacks' triggers run here, when the input says so.
        OSTrigger::TLSInitialise();
        return true;
    }();
    (void)started;
    if (size < 1 || size > 8192)
        return 0;
    std::deque<Bytes> toNetwork, toUser;
    Line userLine(&toNetwork), networkLine(&toUser);
    Sink userL3, networkL3;
    {
        Q921Te user("user", &userLine, (data[0] & 1) != 0);
        Q921Nt network("network", &networkLine, (data[0] & 2) != 0);
        user.Bind(&userL3);
        network.Bind(&networkL3);
        user.InitialTEI((data[0] & 4) != 0 ? 127 : 0);
        // The frame trace reads every frame too.
        user.trace = network.trace = (data[0] & 8) != 0;
        userLine.Peer()->ConnectIndication(nullptr);
        networkLine.Peer()->ConnectIndication(nullptr);
        OSIOAddress address(nullptr);
        user.ConnectIndication(&address);
        for (size_t at = 1; at + 2 <= size;) {
            uint8_t control = data[at];
            size_t length = data[at + 1];
            at += 2;
            if (length > size - at)
                length = size - at;
            Q921Multiplex& target = (control & 1) != 0 ? static_cast<Q921Multiplex&>(network) : user;
            if (OSBuf* buf = ToBuf(data + at, length))
                target.physSap->DataIndication(buf);
            at += length;
            switch ((control >> 2) & 3) {
            case 1: target.ConnectIndication(&address); break;
            case 2: target.DisconnectIndication(OSIO::ReasonClosed, 0); break;
            case 3: {
                uint8_t message[] = {static_cast<uint8_t>(control >> 4), 0x08, 0x01, 0x01, 0x75};
                if (OSBuf* buf = ToBuf(message, sizeof message))
                    target.DataIndication(buf);
                break;
            }
            default: break;
            }
            if ((control & 2) != 0) {
                FireTimers(user);
                FireTimers(network);
                if (user.t202.State() == OSTrigger::kWait)
                    user.t202.Fire();
                if (network.t201.State() == OSTrigger::kWait)
                    network.t201.Fire();
            }
            for (int round = 0; round < 8 && (!toNetwork.empty() || !toUser.empty()); ++round) {
                OSTrigger::TLSPoll();
                Deliver(toNetwork, network);
                Deliver(toUser, user);
            }
            OSTrigger::TLSPoll();
            Check(user);
            Check(network);
        }
    }
    OSTrigger::TLSPoll();
    return 0;
}
