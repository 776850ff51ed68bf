#pragma once
// OutLCSE: one logical channel this station sends on: it opens the channel
// with openLogicalChannel, learns the far end's addresses from the
// acknowledgement and closes it again. An open or a close not answered
// within T103 is given up.
//
// Owned by its session's list of outgoing channels, on the call-control
// thread; its T103 timer runs on that thread.

#include "h323/MSA.h"
#include "kernel/OSLink.h"

class Asn;
class H245Session;
class OSObj;
class OSTimerTrigger;

class OutLCSE : public OSListObj {
public:
    enum State : int { Released = 0, AwaitingEstablishment = 1, Established = 2, AwaitingRelease = 3 };
    static constexpr unsigned long kT103Ms = 5000;

    explicit OutLCSE(H245Session* session);
    ~OutLCSE() override;
    OutLCSE(const OutLCSE&) = delete;
    OutLCSE& operator=(const OutLCSE&) = delete;

    void Establish(MSA* msa);
    void Release();
    void ReceiveOpenAck(Asn& ack);
    void ReceiveOpenReject(Asn& reject);
    void ReceiveCloseAck(Asn& ack);
    void SendOpenLogicalChannel();
    // Source 0 user, 1 lcse; reason 0 unknown.
    void SendCloseLogicalChannel(int source, int reason);
    void SetState(int newState);

    static const char* StateName(int state);

    H245Session* session;
    MSA local;
    MSA remote;
    unsigned long t103 = kT103Ms;
    OSTimerTrigger* timer = nullptr;
    unsigned channel = 0;
    int state = Released;

private:
    static void _OnTimer(OSObj* self, void*, unsigned long);
    void T103Expired();
    void Trace(const char* format, ...);
};
