#pragma once
// SIPSDPSession: a session the SDP composer writes offers and answers for
// (a dialog of the per-call user agent): the identity and version of its
// o= line and the media of the call it carries. The dialog implements it;
// the composer advances the version before each SDP it writes. Call-control
// thread; the composer keeps no pointer to it.

#include "sip/sipdata/SIPData.h"

class SIPCallMedia;

class SIPSDPSession {
public:
    virtual const SIPData& SDPSessionId() const = 0;
    virtual SIPData& SDPSessionVersion() = 0;
    // The media of the session's call, or null while it has none.
    virtual const SIPCallMedia* SDPMedia() const = 0;

protected:
    ~SIPSDPSession() = default;
};
