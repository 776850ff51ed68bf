#pragma once
// The call listener of a test station that stands in for the PBX's part in
// remote hold: the records it makes for incoming calls answer a received
// remoteHold or remoteRetrieve invoke with its return result (and an event
// line "remote hold answered 0x..." / "remote retrieve answered 0x..."),
// where a station's own records leave them unanswered and the stack rejects
// them. Everything else is the station's call listener: the records are
// taken through the gatekeeper's admission in the same way.
//
// Made, run and deleted on the call-control thread, like the listener it
// extends; its records belong to that thread like every other record.

#include "app/call/CallListener.h"

class HoldServingListener : public CallListener {
public:
    int IncomingCall(H323CallInterface* call, H323Message& setup) override;
};
