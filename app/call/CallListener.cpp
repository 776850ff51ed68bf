#include "app/call/CallListener.h"

#include "app/call/CallRecord.h"
#include "app/call/PhoneAppServices.h"
#include "h323/DbSystem.h"
#include "h323/H323CallInterface.h"
#include "h323/H323Listener.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "network/AsyncSocket.h"
#include "network/SockAddr.h"
#include "sip/sipcall/SIP.h"

#include <cstring>

namespace {

PhoneAppServices& App() {
    if (theApp == nullptr)
        os_fatal("CallListener - no phone application");
    return *theApp;
}

constexpr unsigned long kAnyDestination = 0xFFFFFFFFul;
constexpr unsigned long kLoopbackAddress = 0x7F000001ul;

}  // namespace

CallListener::CallListener() : listener(std::make_unique<H323Listener>(this, 0)) {
    if (App().use_sip)
        StartSIP();
}

CallListener::~CallListener() = default;

// Waits for an interface toward the world, but only as long as the setting
// says: a machine (or namespace) with nothing but the loopback interface
// must not hold the call-control thread for ever. After the wait the stack
// starts on the loopback interface, where local peers can still reach it.
void CallListener::StartSIP() {
    const int waitSeconds = App().sipInterfaceWait > 0 ? App().sipInterfaceWait : 0;
    const uint32_t start = os_clock();
    unsigned long address = AsyncSocket::LookupIface(kAnyDestination);
    while (address == 0 && !os_expired(start, static_cast<unsigned long>(waitSeconds) * 1000ul)) {
        os_print("CallListener - waiting for a network interface");
        Sleep(static_cast<int>(kInterfaceRetryMs));
        address = AsyncSocket::LookupIface(kAnyDestination);
    }
    if (address == 0) {
        if (Console != nullptr)
            Console->Warning("CallListener - no network interface after %d s; SIP starts on the loopback interface",
                             waitSeconds);
        address = kLoopbackAddress;
    }
    sip = std::make_unique<SIP>(this, L"sipproxyserver", address, App().sip_port);
}

unsigned short CallListener::GetPort() const { return listener->GetPort(); }

int CallListener::IncomingCall(H323CallInterface* call, H323Message&) {
    if (call == nullptr)
        return 0;
    auto* record = new CallRecord(true, call->callIndependent, nullptr, false);
    record->Bind(call);
    if (record->confId.IsEmpty()) {
        const char* conference = call->GetConferenceId();
        record->confId = conference != nullptr ? conference : "";
    }
    const char* type = call->Type();
    record->isSIP = type != nullptr && std::strcmp(type, "SIP") == 0 ? 1 : 0;
    PhoneAppServices& app = App();
    unsigned long nat = 0;
    if (!app.nat_address.IsEmpty() && SockAddr::ParseDotted(app.nat_address, &nat))
        call->SetNat(DbSystem::NATPublicAddress, nat, app.nat_port);
    if (record->isSIP != 0)
        return 1;
    // The Setup reaches the record once the gatekeeper has admitted the call.
    record->SendARQ(true);
    if (record->admission != nullptr)
        return -1;
    // Nobody was asked (no gatekeeper, or not registered with it): a held
    // Setup would never be answered, so the call is refused now.
    record->TraceCR("IncomingCall - no admission could be asked; call refused");
    record->Unbind();
    record->Free();
    return 0;
}

bool CallListener::CallReleased(H323CallInterface*) { return true; }
