/*
 * Starts an event with its NOTIFY due; a refresh replaces the remaining seconds and makes a NOTIFY
 * due again.
 */
#include "sip/siptransaction/SIPEvent.h"

SIPEvent::SIPEvent(SIPSubscription* owner, const SIPData& packageIn, const SIPData& idIn, long seconds)
    : subscription(owner), package(packageIn), id(idIn), secondsLeft(static_cast<int32_t>(seconds)) {}

bool SIPEvent::Update(const SIPData&, const SIPData&, long seconds) {
    secondsLeft = static_cast<int32_t>(seconds);
    pending = true;
    return true;
}
