#include "app/call/RasEndpoint.h"

#include "app/call/PhoneAppServices.h"
#include "app/call/TranslateString.h"
#include "h323/RasMessage.h"
#include "h323/tables/H225_module.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"

namespace {

PhoneAppServices& App() {
    if (theApp == nullptr)
        os_fatal("RasEndpoint - no phone application");
    return *theApp;
}

}  // namespace

RasEndpoint::RasEndpoint(unsigned short callSignalPort, unsigned long localAddress)
    : RasClient(callSignalPort, localAddress) {}

void RasEndpoint::OnRegistered() { App().PostRasRegistered(); }

void RasEndpoint::OnUnregistered() {
    // A refusal has been reported with its text already.
    if (!refusalReported)
        App().PostRasUnregistered(nullptr);
}

// Only a rejection of our own pending registration, from the gatekeeper we
// registered with, is shown; the base handling then drops the registration,
// and that loss is the same event: it is reported once, with the text.
bool RasEndpoint::OnRRJ(RasMessage& rrj, SockAddr& from) {
    bool ours = from == gatekeeperAddress &&
                Find(rrj.SequenceNumber(), H225::RasMessage::registrationRequest) != nullptr;
    if (ours && (RegistrationState == Registering || RegistrationState == Registered)) {
        bool denied = rrj.Body()[H225::RegistrationReject::rejectReason].Choice() ==
                      H225::RegistrationRejectReason::securityDenial;
        UString text = denied ? TranslateString("Security Access Denial") : "";
        App().PostRasUnregistered(&text);
        refusalReported = true;
    }
    const bool handled = RasClient::OnRRJ(rrj, from);
    refusalReported = false;
    return handled;
}

void RasEndpoint::OnGRQ_Timeout(RasTransaction* transaction) {
    RasClient::OnGRQ_Timeout(transaction);
    App().PostRasDiscovered();
}

void RasEndpoint::OnDRQ_Timeout(RasTransaction* transaction) {
    RasClient::OnDRQ_Timeout(transaction);
    keepAliveTimer->SetTimer(kAfterDRQTimeoutMs);
}

bool RasEndpoint::PrefferedGk(SockAddr& out, wchar_t* idOut, int idSize) { return PreferredGk(out, idOut, idSize); }
