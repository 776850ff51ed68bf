/*
 * Sets up and tears down the state that the H.323 classes share: the endpoint description, the
 * GUID node, three critical sections and the C library's random generator. H323Init has to run
 * before a session, call or client takes one of those locks. H323Cleanup empties the session list,
 * then the call list, and deletes the locks last, because both loops still use them.
 */
#include "h323/H323Init.h"

#include "common/GUID.h"
#include "h323/H323Call.h"
#include "h323/H323Client.h"
#include "h323/H323Message.h"
#include "h323/H323Session.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "network/AsyncSocket.h"

#include <cstdlib>

namespace {

// The state of the C library's generator: 256 bytes, its richest form.
char random_state[256];

}  // namespace

void H323Init(const char* productId, const char* versionId, int kindFlags) {
    // A null text becomes an empty one, which AddDescription later leaves out of the vendor
    // identifier.
    H323Message::endpointInfo.productId = productId != nullptr ? productId : "";
    H323Message::endpointInfo.versionId = versionId != nullptr ? versionId : "";
    H323Message::endpointInfo.kind = static_cast<unsigned>(kindFlags);
    unsigned char mac[6];
    // Without a MAC the GUIDs keep their random node: a node of zeros would
    // be the same on every station that has none.
    if (AsyncSocket::LookupInterfaceMac(mac))
        GUIDSetMac(mac);
    else
        GUIDSetMac(nullptr);
    InitializeCriticalSection(&H323Session::cs);
    InitializeCriticalSection(&H323Call::cs);
    InitializeCriticalSection(&H323Client::cs);
    unsigned long seed = (static_cast<unsigned long>(mac[3]) * 65536 + static_cast<unsigned long>(mac[4]) * 256 +
                          mac[5]) ^
                         os_clock();
    initstate(static_cast<unsigned>(seed), random_state, sizeof random_state);
    unsigned long first = static_cast<unsigned long>(random());
    os_print("H323Init - First random number: %lu, Seed: %lu", first, seed);
}

void H323Cleanup() {
    for (;;) {
        H323Session* session;
        {
            // The lock covers only the lookup and is released before the delete, so the destructor
            // runs without it. The loop ends only on an empty list, so deleting a session has to
            // take it off the list.
            CriticalSectionLock lock(H323Session::cs);
            session = static_cast<H323Session*>(H323Session::sessions.FirstObject());
        }
        if (session == nullptr)
            break;
        delete session;
    }
    for (;;) {
        H323Call* call;
        {
            CriticalSectionLock lock(H323Call::cs);
            call = static_cast<H323Call*>(H323Call::calls.FirstObject());
        }
        if (call == nullptr)
            break;
        call->Destroy();
    }
    DeleteCriticalSection(&H323Session::cs);
    DeleteCriticalSection(&H323Call::cs);
    DeleteCriticalSection(&H323Client::cs);
}
