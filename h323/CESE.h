#pragma once
// CESE: the capability exchange of one H.245 session. The outgoing side
// sends this station's terminal capability set and waits for its answer;
// the incoming side takes the far end's set, always acknowledges it and
// hands it to the session. No response timer runs (T101 is 0): a set waits
// until it is acknowledged, rejected or released.
//
// Owned by its session, on the call-control thread.

class Asn;
class H245Session;
class MSCaps;

class CESE {
public:
    enum State : int { Idle = 0, AwaitingResponse = 1, Sent = 2, Received = 3 };
    static constexpr unsigned long kT101Ms = 0;

    explicit CESE(H245Session* session);

    // Sends the next set (null: the empty set of a pause) from Idle or Sent.
    void Transfer(MSCaps* caps);
    void ReceiveCaps(Asn& set);
    void ReceiveAck(Asn& ack);
    void ReceiveReject(Asn& reject);
    void ReceiveRelease(Asn& release);
    void SendTerminalCapabilitySet(int sequence, MSCaps* caps);
    void SendTerminalCapabilitySetAck();
    void SendTerminalCapabilitySetRelease();

    static const char* StateName(int state);
    // The far end's set as capabilities and groups; null for the empty set.
    static MSCaps* ReadCaps(Asn& set);

    H245Session* session;
    unsigned long t101 = kT101Ms;
    int outSequence = 0;
    int inSequence = 0;
    int outState = Idle;
    int inState = Idle;

private:
    void Trace(const char* format, ...);
    void SetOutState(int state);
    void SetInState(int state);
};
