#pragma once
// SIPDialog: one SIP dialog of a call. Here only what the SDP composer reads
// and writes: the origin session id (the millisecond clock when the dialog
// was made) and version (one more at creation; the composer adds one before
// each SDP it writes), and the dialog's call. The dialog grows its
// identifiers, route set and timers with the SIP transactions. Owned by its
// user agent; owns its call. Call-control thread.

#include "kernel/OSClock.h"
#include "sip/SIPCall.h"
#include "sip/SIPData.h"

#include <memory>

class SIPDialog {
public:
    SIPDialog() : sdpSessionId(static_cast<unsigned long>(os_clock())), sdpVersion(sdpSessionId) { sdpVersion++; }

    // Takes the call over.
    void SetAEnd(SIPCall* call) { aEnd.reset(call); }

    SIPData sdpSessionId;
    SIPData sdpVersion;
    std::unique_ptr<SIPCall> aEnd;
};
