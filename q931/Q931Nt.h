#pragma once
// Q931Nt: the network-side Q.931 access. Beside the base it serves its
// terminals on a fixed TEI, or on every TEI at once (127, point to
// multipoint: nothing is held while a link is down and Q.921's set-ups are
// the calls' business only), assigns the B channel of every call and sends
// what a call without a TEI yet has to send on the access's TEI.
//
// Runs on the thread of its Q.921 layer and owns its calls (Q931NtCall).

#include "q931/Q931Sap.h"

class Q931Nt : public Q931Sap {
public:
    // A TEI below 64 is fixed, 127 serves every terminal, any other is
    // learned from Q.921.
    Q931Nt(const char* name, Q931ClientListener* listener, Q931Message::DeviceType type, unsigned char tei,
           int channels, int ownSetupChannel, int order);

    int ConnectIndication(OSIOAddress* addr) override;
    // Null while a RESTART of ours is outstanding; the call runs on the TEI
    // given (0xFF: none yet).
    Q931Call* AllocCall(BearerCapability& bc, int callRef, unsigned char tei) override;
    unsigned char AllocBChan(unsigned char preferred, bool exclusive) override;
    bool QueueBuffer(OSBuf* buf) override;
    bool Block(OSBuf* buf) override;
    int SendToNetwork(OSBuf* buf) override;
    int SendToNetwork(Q931Message& msg, unsigned char tei) override;
};
