#pragma once
// InLCSE: one logical channel the far end sends on: it takes the far end's
// openLogicalChannel, hands it to the call's client, which accepts it with
// this side's receive addresses or refuses it, and acknowledges its close.
//
// Owned by its session's list of incoming channels, on the call-control
// thread.

#include "h323/MSA.h"
#include "kernel/OSLink.h"

class Asn;
class H245Session;
class MSCap;
class SockAddr;

class InLCSE : public OSListObj {
public:
    enum State : int { Released = 0, AwaitingEstablishment = 1, Established = 2, AwaitingRelease = 3 };

    InLCSE(H245Session* session, int channel);

    void ReceiveOpen(Asn& olc);
    void ReceiveClose(Asn& clc);
    // The client accepts the channel with its receive addresses.
    void EstablishResponse(MSA* msa);
    // The client refuses the channel.
    void ReleaseRequest(int cause);
    void SendOpenLogicalChannelAck(MSA* msa);
    void SendOpenLogicalChannelReject(int cause);
    void SendCloseLogicalChannelAck();
    // The capability and addresses of an open: false for a data type that
    // is neither video, audio nor data.
    bool ProcessCapability(Asn& dataType, Asn& h2250Parameters, MSCap* cap, MSA* msa);
    // The IPv4 unicast or multicast address of an H.245 TransportAddress;
    // 0.0.0.0:0 for anything else.
    static SockAddr GetTransportAddress(Asn& address);
    void SetState(int newState);

    H245Session* session;
    MSA local;
    MSA remote;
    unsigned channel;
    int state = Released;
    bool openUnreported = false;

private:
    void Trace(const char* format, ...);
};
