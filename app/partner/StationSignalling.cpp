/*
 * Makes and destroys the station's signalling objects, holding all but the gatekeeper client in
 * owning pointers. The search and the call listener are also published in the phone application,
 * and their removal clears that pointer before the object is destroyed.
 */
#include "app/partner/StationSignalling.h"

#include "app/call/CallListener.h"
#include "app/call/PhoneAppServices.h"
#include "app/call/RasEndpoint.h"
#include "app/call/SearchRasEndpoint.h"
#include "app/partner/PCPartnerListener.h"
#include "app/partner/POTSPartner.h"
#include "kernel/OSConsole.h"

namespace {

PhoneAppServices& App() {
    if (theApp == nullptr)
        os_fatal("StationSignalling - no phone application");
    return *theApp;
}

}  // namespace

// Defined here, where the owned types are complete, because the header only declares them and
// unique_ptr needs the full type to delete.
StationSignalling::StationSignalling() = default;
StationSignalling::~StationSignalling() = default;

PartnerClientLink* StationSignalling::MakePartnerClient() {
    partnerClient = std::make_unique<POTSPartner>(&App());
    return partnerClient.get();
}

void StationSignalling::RemovePartnerClient(PartnerClientLink* link) {
    // A pointer that is not the current client is ignored, so a stale removal cannot destroy a
    // newer link.
    if (link == partnerClient.get())
        partnerClient.reset();
}

void StationSignalling::StartCallServerSearch(const char* name) {
    search = std::make_unique<SearchRasEndpoint>();
    // Published before Discover starts, so code reaching the search through the phone application
    // finds it from the beginning.
    App().search_ras = search.get();
    search->Discover(name, nullptr);
}

void StationSignalling::RemoveCallServerSearch() {
    // The application may already be gone at removal, hence no App() here, which would be fatal.
    // The comparison leaves a pointer to some other search alone.
    if (theApp != nullptr && theApp->search_ras == search.get())
        theApp->search_ras = nullptr;
    search.reset();
}

unsigned short StationSignalling::MakeCallListener() {
    listener = std::make_unique<CallListener>();
    App().call_listener = listener.get();
    return listener->GetPort();
}

void StationSignalling::RemoveCallListener() {
    if (theApp != nullptr && theApp->call_listener == listener.get())
        theApp->call_listener = nullptr;
    listener.reset();
}

RasClient* StationSignalling::MakeGatekeeperClient(unsigned short callSignalPort, unsigned long localAddress) {
    // Not kept in a member: the caller holds the client and must hand it back to
    // RemoveGatekeeperClient, which deletes it.
    return new RasEndpoint(callSignalPort, localAddress);
}

void StationSignalling::RemoveGatekeeperClient(RasClient* client) { delete client; }

unsigned short StationSignalling::MakePartnerListener(unsigned short port, bool secure) {
    partnerListener = std::make_unique<PCPartnerListener>(&App(), port, secure);
    return partnerListener->LocalPort();
}

void StationSignalling::RemovePartnerListener() { partnerListener.reset(); }
