#pragma once
// Q931Te: the user-side (terminal) Q.931 access. Beside the base it keeps a
// fixed TEI or learns one from the first data link set up with an automatic
// TEI, makes user-side calls, chooses their B channels and checks that a
// received SETUP names a channel in the form a terminal can take.
//
// Runs on the thread of its Q.921 layer and owns its calls (Q931TeCall).

#include "q931/Q931Sap.h"

class Q931Te : public Q931Sap {
public:
    // A TEI below 64 is fixed; any other is learned from Q.921.
    Q931Te(const char* name, Q931ClientListener* listener, Q931Message::DeviceType type, unsigned char tei,
           int channels, int ownSetupChannel, int order);

    // Null while a RESTART of ours is outstanding. A callRef of -1 takes the
    // next free reference; a tei of 127 marks a SETUP that came broadcast.
    Q931Call* AllocCall(BearerCapability& bc, int callRef, unsigned char tei) override;
    unsigned char AllocBChan(unsigned char preferred, bool exclusive) override;
    int CheckMessage(Q931Message& msg) override;
};
