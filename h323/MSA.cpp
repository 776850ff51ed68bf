/*
 * Copies and resets stream addresses field by field; a new field must be added to the assignment
 * by hand.
 */
#include "h323/MSA.h"

// The list base is default-constructed, so the copy takes no list position from other.
MSA::MSA(const MSA& other) : OSListObj() { *this = other; }

MSA& MSA::operator=(const MSA& other) {
    if (this == &other)
        return *this;
    rtp = other.rtp;
    rtcp = other.rtcp;
    channel = other.channel;
    session = other.session;
    associatedSession = other.associatedSession;
    cap = other.cap;
    // A negotiated telephone-event payload type travels with the address.
    eventPayloadType = other.eventPayloadType;
    return *this;
}

void MSA::Default() {
    channel = 1;
    session = 1;
    associatedSession = 0;
    cap.UnSet();
    eventPayloadType = 101;
}
