#pragma once
// SIPEvent: one event package of a subscription ("message-summary",
// "refer" or "dialog") with the "id" of the Event header that made it, its
// remaining lifetime in seconds (counted down by the notifier's one-second
// cycle through its subscription) and whether a NOTIFY for it is due.
// Owned by its subscription's events; a notifier's send queue may refer to
// it as well. Call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPData.h"

#include <cstdint>

class SIPSubscription;

class SIPEvent : public OSListObj {
public:
    // The creator appends it to the subscription's events.
    SIPEvent(SIPSubscription* subscription, const SIPData& package, const SIPData& id, long seconds);
    // A refresh: the lifetime anew, a NOTIFY due. The texts are not used.
    bool Update(const SIPData&, const SIPData&, long seconds);

    SIPSubscription* subscription;
    SIPData package;
    SIPData id;
    int32_t secondsLeft;
    bool pending = true;
};
