#pragma once
// MSDSE: the master/slave determination of one H.245 session. With a
// terminal type of its own it decides by type and determination number and
// answers the far end itself; without one (type 0) it passes determinations
// through: the call's client hears them and sends the answers, so that they
// can be relayed to another party. No response timer runs (T106 is 0).
//
// Owned by its session, on the call-control thread.

class Asn;
class H245Session;

class MSDSE {
public:
    enum Status : int { Master = 0, Slave = 1, Indeterminate = 2 };
    enum State : int {
        Idle = 0,
        OutgoingWait = 1,
        IncomingWait = 2,
        PassthruIn = 3,
        PassthruInAck = 4,
        PassthruOut = 5,
        PassthruOutAck = 6,
    };
    // The retry count at which an indeterminate result is no longer
    // answered by a new determination.
    static constexpr int kN236 = 3;
    // Rejected determinations answered by a new number before giving up.
    static constexpr int kMaxRejects = 100;
    static constexpr unsigned long kT106Ms = 0;
    static constexpr unsigned kNumberMask = 0xFFFFFF;

    explicit MSDSE(H245Session* session);

    void Determine(unsigned type, unsigned number);
    // Master, Slave or Indeterminate for this side against the far end's values.
    int DetermineStatus(unsigned peerType, unsigned peerNumber);
    void SendMasterSlaveDetermination(unsigned type, unsigned number);
    // Decision 0 tells the far end it is master, 1 slave.
    void SendMasterSlaveDeterminationAck(int decision);
    void SendMasterSlaveDeterminationReject(int cause);
    void SendMasterSlaveDeterminationRelease();
    void ReceiveDetermination(Asn& msd);
    void ReceiveAck(Asn& ack);
    void ReceiveReject(Asn& reject);
    void ReceiveRelease(Asn& release);
    // Back to Idle with an indeterminate status.
    void Reset();

    static const char* StateName(int state);
    // A new random determination number of 24 bits.
    static unsigned RandomNumber();

    H245Session* session;
    int n236 = kN236;
    unsigned long t106 = kT106Ms;
    unsigned ownType = 0;
    unsigned ownNumber = 0;
    unsigned peerType = 0;
    unsigned peerNumber = 0;
    int status = Indeterminate;
    int retries = 0;
    int state = Idle;

private:
    void Trace(const char* format, ...);
    void SetState(int newState);
    void SendNewNumber();
};
