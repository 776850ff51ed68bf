#pragma once
// StationSignalling: the signalling side that the call-control thread makes
// for the station: the call listener (with the SIP stack when SIP is
// chosen), the gatekeeper client and the partner-link listener as a
// telephone of its own; the partner client (the link to the other station,
// which connects from the phone application's partner settings at once)
// and the local call-server search as another station's partner. Each
// object made is also published in the phone application where the rest
// of the core looks for it, and withdrawn before it goes. The busy-lamp
// store is the program's: a program derives from this class and makes it.
//
// Every operation runs on the call-control thread (see CallSignalling); the
// objects made here are owned until their Remove.

#include "app/call/CallSignalling.h"

#include <memory>

class CallListener;
class PCPartnerListener;
class POTSPartner;
class SearchRasEndpoint;

class StationSignalling : public CallSignalling {
public:
    StationSignalling();
    ~StationSignalling() override;

    // A POTSPartner; the call-control thread publishes it as the phone
    // application's partner client.
    PartnerClientLink* MakePartnerClient() override;
    void RemovePartnerClient(PartnerClientLink* link) override;
    void StartCallServerSearch(const char* name) override;
    void RemoveCallServerSearch() override;
    unsigned short MakeCallListener() override;
    void RemoveCallListener() override;
    // A RasEndpoint.
    RasClient* MakeGatekeeperClient(unsigned short callSignalPort, unsigned long localAddress) override;
    void RemoveGatekeeperClient(RasClient* client) override;
    unsigned short MakePartnerListener(unsigned short port, bool secure) override;
    void RemovePartnerListener() override;

    CallListener* Listener() const { return listener.get(); }
    PCPartnerListener* PartnerListener() const { return partnerListener.get(); }

private:
    std::unique_ptr<POTSPartner> partnerClient;
    std::unique_ptr<CallListener> listener;
    std::unique_ptr<SearchRasEndpoint> search;
    std::unique_ptr<PCPartnerListener> partnerListener;
};
