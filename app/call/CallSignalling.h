#pragma once
// CallSignalling: makes and removes the signalling side that the
// call-control thread starts around the call records: the partner client
// and the local call-server search when the station is another station's
// partner; the call listener (which brings up the SIP stack when SIP is
// chosen), the gatekeeper client and the partner-link listener when it is a
// telephone of its own; and the busy-lamp-field store in both cases. The
// thread calls it in the order of its start-up and shut-down and keeps the
// H.323 stack's own start and end; what the calls make is owned by the
// implementation until the matching Remove.
//
// Every operation runs on the call-control thread, so that the objects
// made here deliver their triggers and socket callbacks on it. The thread
// owns its CallSignalling.

class PartnerClientLink;
class RasClient;

class CallSignalling {
public:
    virtual ~CallSignalling() = default;

    // ---- as the partner of another station
    virtual PartnerClientLink* MakePartnerClient() = 0;
    virtual void RemovePartnerClient(PartnerClientLink* link) = 0;
    // Starts looking for a call server on the local network by gatekeeper
    // discovery, under the given alias.
    virtual void StartCallServerSearch(const char* name) = 0;
    // Nothing when no search was started.
    virtual void RemoveCallServerSearch() = 0;

    // ---- as a telephone of its own
    // Returns the call listener's H.323 port.
    virtual unsigned short MakeCallListener() = 0;
    virtual void RemoveCallListener() = 0;
    // localAddress 0: the interface toward the gatekeeper.
    virtual RasClient* MakeGatekeeperClient(unsigned short callSignalPort, unsigned long localAddress) = 0;
    virtual void RemoveGatekeeperClient(RasClient* client) = 0;
    // Returns the listener's local port.
    virtual unsigned short MakePartnerListener(unsigned short port, bool secure) = 0;
    virtual void RemovePartnerListener() = 0;

    // ---- both
    virtual void MakeBlf() = 0;
    virtual void RemoveBlf() = 0;
};
