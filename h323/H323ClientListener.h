#pragma once
// H323ClientListener: the hook through which a stack offers the calls that
// arrive from the network to the call control, and tells it when one has
// left its signalling connection. The call listener implements it; the
// stacks hold it without owning it. Called on the call-control thread.

class H323CallInterface;
class H323Message;

class H323ClientListener {
public:
    virtual ~H323ClientListener();
    // Whether to take a new incoming call: greater than 0 accept now, less
    // than 0 hold the Setup until the gatekeeper admits the call, 0 refuse.
    virtual int IncomingCall(H323CallInterface* call, H323Message& setup) = 0;
    virtual bool CallReleased(H323CallInterface* call);
};
