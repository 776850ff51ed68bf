/*
 * Implements the network side of a Q.931 access: which TEI it uses, which B channel a call gets
 * and where messages go. With a TEI of its own it leaves link handling to Q931Sap. On the
 * broadcast TEI it holds and blocks nothing, and passes a link's return to the calls on that TEI.
 */
#include "q931/Q931Nt.h"

#include "kernel/OSConsole.h"
#include "q931/Q931NtCall.h"

#include <vector>

Q931Nt::Q931Nt(const char* text, Q931ClientListener* listener, Q931Message::DeviceType type, unsigned char value,
               int count, int ownSetup, int allocationOrder)
    : Q931Sap(text, listener, type, count, ownSetup, allocationOrder) {
    // Values 0 to 63 and 127 are kept; 64, for example, becomes kNoTEI until one is learned.
    tei = value < 64 || value == kBroadcastTEI ? value : kNoTEI;
}

int Q931Nt::ConnectIndication(OSIOAddress* addr) {
    if (tei != kBroadcastTEI)
        return Q931Sap::ConnectIndication(addr);
    // Serving every terminal, the access has no link of its own; the calls
    // on the terminal's link learn that it is back.
    if (addr == nullptr || addr->address.empty())
        return 0;
    auto indicated = static_cast<unsigned char>(addr->address[0]);
    Trace("ConnectIndication - tei %u", indicated);
    std::vector<Q931Call*> snapshot;
    OSListIterator it(&calls);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        snapshot.push_back(static_cast<Q931Call*>(o));
    for (Q931Call* call : snapshot) {
        // A call's handler may change the list, hence the snapshot. Membership is tested before
        // the call is touched, since it may be gone by then.
        if (calls.PosInList(call) >= 0 && call->tei == indicated)
            call->DLEstablishConfirmation();
    }
    return 0;
}

Q931Call* Q931Nt::AllocCall(BearerCapability& bc, int callRef, unsigned char from) {
    int ref = ReferenceForNewCall(callRef);
    if (ref < 0)
        return nullptr;
    auto* call = new Q931NtCall(this, ref, from);
    call->bc = bc;
    return ListCall(call);
}

unsigned char Q931Nt::AllocBChan(unsigned char preferred, bool exclusive) {
    switch (order) {
    case DefaultOrder:
    case LowestFirst: return PickBChan(preferred, exclusive, true);
    case HighestFirst: return PickBChan(preferred, exclusive, false);
    // Callers take 0 as no channel.
    default: return 0;
    }
}

bool Q931Nt::QueueBuffer(OSBuf* buf) { return tei == kBroadcastTEI ? false : Q931Sap::QueueBuffer(buf); }

bool Q931Nt::Block(OSBuf* buf) { return tei == kBroadcastTEI ? false : Q931Sap::Block(buf); }

int Q931Nt::SendToNetwork(OSBuf* buf) { return Q931Sap::SendToNetwork(buf); }

int Q931Nt::SendToNetwork(Q931Message& msg, unsigned char value) {
    if (value < kNoTEI)
        return Q931Sap::SendToNetwork(msg, value);
    // Only a SETUP may go out on the access's own TEI, because the terminal that will answer is
    // not known yet; on a broadcast access that TEI is 127.
    if (msg.type == Q931Message::Setup) {
        if (tei < kNoTEI)
            return Q931Sap::SendToNetwork(msg, tei);
        if (Console != nullptr)
            Console->Print("Q931Nt::SendToNetwork - unknown tei for %s message", msg.GetTypeStr());
        return 0;
    }
    if (Console != nullptr)
        Console->Print("Q931Nt::SendToNetwork - no tei for %s message", msg.GetTypeStr());
    return 0;
}
