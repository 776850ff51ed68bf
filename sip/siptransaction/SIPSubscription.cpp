/*
 * Keeps the state of one subscription and turns changes of it into queued events. The Update
 * methods store the new values first and then call QueueAll, which marks the matching events
 * pending and puts them on the notifier's queues. Those queues hold plain pointers to events that
 * this object owns, so the destructor and CheckExpire unqueue an event before deleting it. In the
 * subscriber's form notifier is null and the queue steps are skipped.
 */
#include "sip/siptransaction/SIPSubscription.h"

#include "sip/siptransaction/SIPEvent.h"
#include "sip/siptransaction/SIPNotification.h"
#include "sip/siptransaction/SIPNotifier.h"

#include <cstdio>
#include <vector>

// This side is the notifier here, so our tag becomes notifierTag and the remote party's becomes
// subscriberTag.
SIPSubscription::SIPSubscription(SIPNotifier* owner, const SIPData& id, const SIPData& ourTag,
                                 const SIPData& theirTag)
    : notifier(owner), callId(id), notifierTag(ourTag), subscriberTag(theirTag) {}

// Call-ID, tags and addresses start empty; the owner fills them in.
SIPSubscription::SIPSubscription(SIPSubscriber* owner) : subscriber(owner) {}

SIPSubscription::~SIPSubscription() {
    // Takes the first event until none is left, so no iterator stands on an event that is being
    // deleted.
    while (auto* e = static_cast<SIPEvent*>(events.FirstObject())) {
        events.Remove(e);
        if (notifier != nullptr)
            notifier->Unqueue(e);
        delete e;
    }
}

void SIPSubscription::SetReceiveInfo(const SIPData& addr, const SIPData& port, SIPTransportType transport) {
    recvAddr = addr;
    recvPort = port;
    recvTransport = transport;
}

void SIPSubscription::SetSendInfo(const SIPData& addr, const SIPData& port, SIPTransportType transport) {
    sendAddr = addr;
    sendPort = port;
    sendTransport = transport;
}

// Cuts to 99 characters plus the terminator: of a 120-character name the first 99 stay. Null gives
// an empty name.
void SIPSubscription::SetName(const char* text) { std::snprintf(name, sizeof name, "%s", text != nullptr ? text : ""); }

SIPEvent* SIPSubscription::GetEvent(const SIPData& package, const SIPData& id) const {
    // The iterator wants a non-const list; the cast is only for that, as the loop just reads.
    OSListIterator it(const_cast<OSIndirectList*>(&events));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* e = static_cast<SIPEvent*>(o);
        if (e->package == package && e->id == id)
            return e;
    }
    return nullptr;
}

// Ignores the id, so with several events of one package the first in the list is returned.
SIPEvent* SIPSubscription::GetEvent(const char* package) const {
    OSListIterator it(const_cast<OSIndirectList*>(&events));
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (static_cast<SIPEvent*>(o)->package == package)
            return static_cast<SIPEvent*>(o);
    return nullptr;
}

// The returned pointer is the list's, and is valid only until CheckExpire or the destructor
// deletes the event.
SIPEvent* SIPSubscription::AddEvent(const SIPData& package, const SIPData& id, long seconds) {
    auto* e = new SIPEvent(this, package, id, seconds);
    events.Append(e);
    return e;
}

void SIPSubscription::QueueAll(const char* package) {
    OSListIterator it(&events);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* e = static_cast<SIPEvent*>(o);
        if (e->package != package)
            continue;
        // Set in both forms, even when there is no notifier to queue on.
        e->pending = true;
        if (notifier != nullptr)
            notifier->Queue(e);
    }
}

// Queues even when the counts are unchanged, unlike the overload that takes a SIPNotification.
void SIPSubscription::Update(int c0, int c1, int c2, int c3) {
    counts[0] = c0;
    counts[1] = c1;
    counts[2] = c2;
    counts[3] = c3;
    QueueAll("message-summary");
}

void SIPSubscription::Update(SIPResponseCode code, const SIPData& text) {
    referStatus = code;
    referText = text;
    QueueAll("refer");
}

void SIPSubscription::Update(SIPNotification* n) {
    if (n == nullptr)
        return;
    // Compared before storing, so a notification that repeats the stored values queues nothing.
    // With counts 2,0,0,0 stored, one bringing 3,0,0,0 and the same refer progress queues only the
    // "message-summary" events. The notification stays the caller's.
    const bool countsChanged = counts[0] != n->counts[0] || counts[1] != n->counts[1] ||
                               counts[2] != n->counts[2] || counts[3] != n->counts[3];
    if (countsChanged)
        for (int i = 0; i < 4; ++i)
            counts[i] = n->counts[i];
    const bool referChanged = referStatus != n->referStatus || referText != n->referText;
    if (referChanged) {
        referStatus = n->referStatus;
        referText = n->referText;
    }
    if (countsChanged)
        QueueAll("message-summary");
    if (referChanged)
        QueueAll("refer");
}

void SIPSubscription::CheckExpire() {
    std::vector<SIPEvent*> gone;
    OSListIterator it(&events);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* e = static_cast<SIPEvent*>(o);
        // The test sees the value before the decrement: 2 becomes 1 and the event stays, and the
        // next call finds 1 and drops it. An event given 3600 seconds therefore goes on the 3600th
        // call.
        if (e->secondsLeft-- < 2)
            gone.push_back(e);
    }
    // Deleted in a second pass, so the walk above never has its list changed under it.
    for (SIPEvent* e : gone) {
        events.Remove(e);
        if (notifier != nullptr)
            notifier->Unqueue(e);
        delete e;
    }
}
