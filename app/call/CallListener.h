#pragma once
// CallListener: the station's listener of incoming calls. It owns the H.323
// listener (on a port the system chooses, the call-signalling port given
// to the gatekeeper), starts the SIP stack when the station uses SIP, and
// turns every call that arrives into a CallRecord: an H.323 call is held
// until the gatekeeper admits it, a SIP call is taken at once.
//
// Made, run and deleted on the call-control thread; it owns the H.323
// listener and the SIP stack object it made. The records it makes belong
// to the call-control thread like every other record.

#include "h323/H323ClientListener.h"

#include <memory>

class H323Listener;
class SIP;

class CallListener : public H323ClientListener {
public:
    // The SIP start looks for a network interface this often.
    static constexpr unsigned long kInterfaceRetryMs = 2000;

    CallListener();
    ~CallListener() override;
    CallListener(const CallListener&) = delete;
    CallListener& operator=(const CallListener&) = delete;

    // The H.323 listener's TCP port; 0 until it listens.
    unsigned short GetPort() const;
    // 1 for a SIP call (taken now), -1 for an H.323 call (held until admitted).
    int IncomingCall(H323CallInterface* call, H323Message& setup) override;
    bool CallReleased(H323CallInterface* call) override;

    // The SIP stack object made at start, or null.
    SIP* Sip() const { return sip.get(); }

private:
    void StartSIP();

    std::unique_ptr<H323Listener> listener;
    std::unique_ptr<SIP> sip;
};
