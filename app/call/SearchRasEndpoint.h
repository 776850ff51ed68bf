#pragma once
// SearchRasEndpoint: in partner mode, with neither a call server nor a
// partner configured, looks for a call server on the local network by
// gatekeeper discovery: a GRQ (to a known address or to the discovery
// group) with a short time-out, and, when no gatekeeper whose identifier
// begins with "!" answered, another attempt 3 s later, at most five in all.
// The first "!" gatekeeper found becomes the phone application's call
// server, whatever the order the answers came in.
//
// Made by the call-control thread at start-up, run and deleted on it; it
// owns its retry timer.

#include "common/UString.h"
#include "h323/RasClient.h"
#include "network/SockAddr.h"

class OSObj;
class OSTimerTrigger;

class SearchRasEndpoint : public RasClient {
public:
    enum SearchState : int { kSearchIdle = 0, kSearchRunning = 1, kSearchFound = 2 };
    static constexpr int kDiscoveryTimeoutMs = 500;
    static constexpr unsigned long kRetryMs = 3000;
    static constexpr int kMaxRounds = 5;

    SearchRasEndpoint();
    ~SearchRasEndpoint() override;

    // address null: by multicast.
    void Discover(const char* name, SockAddr* address);
    void Discover();
    void OnGRQ_Timeout(RasTransaction* transaction) override;
    // As RasClient::PreferredGk, the identifier into a text.
    bool PreferredGk(SockAddr& out, UString& id);

    UString name;
    SockAddr known;
    int searchState = kSearchIdle;
    int searchRounds = 0;

private:
    static void _RetryTimer(OSObj* self, void*, unsigned long);
    OSTimerTrigger* retry;
};
