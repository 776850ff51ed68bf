/*
 * Repeats gatekeeper discovery until a suitable call server turns up or the rounds run out. Each
 * discovery ends in OnGRQ_Timeout, which looks through the answers gathered and either stores the
 * server's address or arms the retry timer. The timer starts the next round with the name and
 * address kept from the first call.
 */
#include "app/call/SearchRasEndpoint.h"

#include "app/call/PALock.h"
#include "app/call/PhoneAppServices.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"

#include <string>

namespace {

PhoneAppServices& App() {
    if (theApp == nullptr)
        os_fatal("SearchRasEndpoint - no phone application");
    return *theApp;
}

// The call-server address text: the address, with the port when it is not
// the RAS default.
UString ServerText(const SockAddr& ras) {
    // Port 0 or the RAS default gives the bare address; another port, say 5000, adds ":5000".
    SockAddr address = ras;
    std::string text = address.AddressStr();
    if (address.Port() != 0 && address.Port() != Ras::kRasPort)
        text += ":" + std::to_string(address.Port());
    return UString(text.c_str());
}

}  // namespace

SearchRasEndpoint::SearchRasEndpoint() : RasClient(0, 0), retry(new OSTimerTrigger(0, 1)) {
    retry->SetCallback(_RetryTimer, reinterpret_cast<OSObj*>(this), nullptr, 0);
}

SearchRasEndpoint::~SearchRasEndpoint() {
    retry->Cancel();
    delete retry;
}

void SearchRasEndpoint::Discover(const char* alias, SockAddr* address) {
    name = alias != nullptr ? alias : "";
    known = address != nullptr ? *address : SockAddr();
    Discover();
}

void SearchRasEndpoint::Discover() {
    SockAddr* to = known.Address() != 0 ? &known : nullptr;
    // A discovery that could not be started counts as no round and leaves the state as it was.
    if (!FindGatekeeper(static_cast<wchar_t*>(name), kDiscoveryTimeoutMs, to))
        return;
    searchState = kSearchRunning;
    ++searchRounds;
}

void SearchRasEndpoint::OnGRQ_Timeout(RasTransaction* transaction) {
    RasClient::OnGRQ_Timeout(transaction);
    for (const auto& gk : Found()) {
        if (!gk->hasId || gk->id.empty() || gk->id[0] != L'!')
            continue;
        UString text = ServerText(gk->address);
        {
            // The text is built beforehand, so the lock covers just the assignment of the shared
            // address.
            PALock lock("SearchRasEndpoint::OnGRQ_Timeout");
            App().server_address = text;
        }
        os_print("SearchRasEndpoint::OnGRQ_Timeout - Found CallServer on %s", static_cast<const char*>(text));
        searchState = kSearchFound;
        return;
    }
    searchState = kSearchIdle;
    // With a limit of 5, rounds 1 to 4 arm the timer and the fifth does not.
    if (searchRounds < kMaxRounds)
        retry->SetTimer(kRetryMs);
}

bool SearchRasEndpoint::PreferredGk(SockAddr& out, UString& id) {
    // A gatekeeper identifier has at most 128 characters.
    wchar_t text[129];
    // The size is a count of characters, not bytes: 129 leaves room for the terminator after 128.
    if (!RasClient::PreferredGk(out, text, static_cast<int>(sizeof text / sizeof text[0])))
        return false;
    id = text;
    return true;
}

void SearchRasEndpoint::_RetryTimer(OSObj* self, void*, unsigned long) {
    auto* search = reinterpret_cast<SearchRasEndpoint*>(self);
    search->retry->Cancel();
    if (search->searchState != kSearchFound)
        search->Discover();
}
