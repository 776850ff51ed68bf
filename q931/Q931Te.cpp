/*
 * Gives the user side its calls, its channel order and a stricter check of a received SETUP. A new
 * call carries the TEI of the access, and the base then lists it.
 */
#include "q931/Q931Te.h"

#include "h323/Q931Cause.h"
#include "q931/Q931TeCall.h"

Q931Te::Q931Te(const char* text, Q931ClientListener* listener, Q931Message::DeviceType type, unsigned char value,
               int count, int ownSetup, int allocationOrder)
    : Q931Sap(text, listener, type, count, ownSetup, allocationOrder) {
    // 5 is kept, while 64 or 127 becomes kNoTEI.
    tei = value < 64 ? value : kNoTEI;
}

Q931Call* Q931Te::AllocCall(BearerCapability& bc, int callRef, unsigned char from) {
    int ref = ReferenceForNewCall(callRef);
    if (ref < 0)
        return nullptr;
    auto* call = new Q931TeCall(this, ref, tei);
    call->bc = bc;
    // The flag keeps Disconnect from answering a SETUP that other terminals received too.
    if (from == kBroadcastTEI)
        call->broadcast = 1;
    return ListCall(call);
}

unsigned char Q931Te::AllocBChan(unsigned char preferred, bool exclusive) {
    switch (order) {
    case LowestFirst: return PickBChan(preferred, exclusive, true);
    case DefaultOrder:
    case HighestFirst: return PickBChan(preferred, exclusive, false);
    default: return 0;
    }
}

int Q931Te::CheckMessage(Q931Message& msg) {
    int result = Q931Sap::CheckMessage(msg);
    if (result != 0 || msg.type != Q931Message::Setup)
        return result;
    const Asn& ie = msg[Q931Message::ChannelIdentificationIE];
    if (ie.IsNull())
        return Q931Cause::MandatoryElementMissing;
    const unsigned char* p = ie.Bytes();
    int length = p != nullptr ? ie.Length() : 0;
    if (length < 1)
        return Q931Cause::InvalidElementContents;
    // Primary rate needs three octets with their top bits set, so A9 83 81 passes; basic rate
    // needs exactly one, so 89 passes and 89 81 fails.
    if ((p[0] & 0x20) != 0) {
        bool good = length == 3 && (p[0] & 0xA0) == 0xA0 && (p[1] & 0x80) != 0 && (p[2] & 0x80) != 0;
        return good ? 0 : Q931Cause::InvalidElementContents;
    }
    return length == 1 && (p[0] & 0xA0) == 0x80 ? 0 : Q931Cause::InvalidElementContents;
}
