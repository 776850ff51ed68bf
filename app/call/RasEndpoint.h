#pragma once
// RasEndpoint: the station's gatekeeper client as the phone application
// sees it: registration, its loss or refusal (with the text to show for a
// security denial) and the end of discovery are posted to the phone
// application; an unanswered disengage leads at once to the keep-alive
// step, so that the station finds out whether it is still registered.
//
// Made by the call-control thread at start-up, run and deleted on it.

#include "h323/RasClient.h"

class RasEndpoint : public RasClient {
public:
    // The keep-alive step follows an unanswered DRQ after this long.
    static constexpr unsigned long kAfterDRQTimeoutMs = 10;

    RasEndpoint(unsigned short callSignalPort, unsigned long localAddress);

    void OnRegistered() override;
    void OnUnregistered() override;
    bool OnRRJ(RasMessage& rrj, SockAddr& from) override;
    void OnGRQ_Timeout(RasTransaction* transaction) override;
    void OnDRQ_Timeout(RasTransaction* transaction) override;
    // As PreferredGk.
    bool PrefferedGk(SockAddr& out, wchar_t* idOut, int idSize);

private:
    // While a refusal that was reported drops the registration.
    bool refusalReported = false;
};
