#pragma once
// Q931ClientListener: what the application gives a Q.931 access to be told
// of every new incoming call; it usually binds a Q931Client to the call.
// Called on the access's thread; the access does not own the listener.

class Q931Call;
class Q931Message;

class Q931ClientListener {
public:
    virtual ~Q931ClientListener() = default;
    // A SETUP made the call; the call receives the SETUP after this returns.
    // The listener does not keep the message.
    virtual int IncomingCall(Q931Call* call, Q931Message& setup) = 0;
    // Not called by the stack.
    virtual int CallReleased(Q931Call*) { return 0; }
};
