#pragma once
// SIPSubscription: one event subscription with a remote party: what
// addresses its NOTIFYs (or, on the subscriber's side, its SUBSCRIBEs), the
// dialog identifiers, its events (SIPEvent), the message-waiting counts of
// the subscriber's mailbox (SIPMessageWaiting, which the composer writes the
// message-summary body from), the progress of a park REFER it holds, and
// the park orbit it describes.
//
// It has two forms: the notifier's (notifier set), whose updates queue its
// events on the notifier's send queues, and the subscriber's (subscriber
// set), whose updates only store the values. In the notifier's form, aor is
// the address of record the subscriber proved (empty for a request from the
// PBX's subnet): only requests proving the same one reach the subscription.
//
// Owned by its notifier's or subscriber's list; owns its events.
// Call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPMessageWaiting.h"
#include "sip/sipdata/SIPTables.h"

#include <cstdint>

class SIPEvent;
class SIPNotification;
class SIPNotifier;
class SIPSubscriber;

class SIPSubscription : public OSListObj, public SIPMessageWaiting {
public:
    // The longest name kept; a longer one is cut.
    static constexpr int kNameMax = 99;

    SIPSubscription(SIPNotifier* notifier, const SIPData& callId, const SIPData& notifierTag,
                    const SIPData& subscriberTag);
    explicit SIPSubscription(SIPSubscriber* subscriber);
    SIPSubscription(const SIPSubscription&) = delete;
    SIPSubscription& operator=(const SIPSubscription&) = delete;
    // Deletes the events, each first taken out of the notifier's queues.
    ~SIPSubscription() override;

    void SetReceiveInfo(const SIPData& addr, const SIPData& port, SIPTransportType transport);
    void SetSendInfo(const SIPData& addr, const SIPData& port, SIPTransportType transport);
    void SetName(const char* text);
    // The first event of that package and id (exact), or of that package.
    SIPEvent* GetEvent(const SIPData& package, const SIPData& id) const;
    SIPEvent* GetEvent(const char* package) const;
    // Appends an event of the package and queues it nowhere.
    SIPEvent* AddEvent(const SIPData& package, const SIPData& id, long seconds);
    // Stores the counts, then queues every "message-summary" event.
    void Update(int c0, int c1, int c2, int c3);
    // Stores the refer progress, then queues every "refer" event.
    void Update(SIPResponseCode code, const SIPData& text);
    // Applies a pending notification: what changed is stored and its
    // events queued.
    void Update(SIPNotification* notification);
    // One second of every event's lifetime: an event that had less than two
    // seconds left goes.
    void CheckExpire();

    SIPNotifier* notifier = nullptr;
    SIPSubscriber* subscriber = nullptr;
    SIPData recvAddr;
    SIPData recvPort;
    SIPTransportType recvTransport = SIP_UDP;
    SIPData sendAddr;
    SIPData sendPort;
    SIPTransportType sendTransport = SIP_UDP;
    char name[kNameMax + 1] = {};
    SIPData callId;
    SIPData notifierTag;
    SIPData subscriberTag;
    SIPData subscribeCSeq;
    SIPData notifierUri;
    SIPData subscriberUri;
    SIPData contactUri;
    SIPData viaUri;
    SIPData subscriberUser;
    SIPData notifierUser;
    SIPData number;
    SIPData requestUri;
    SIPData aor;
    uint32_t notifyCSeq = 0;
    OSIndirectList events{1};  // of SIPEvent
    SIPResponseCode referStatus = RC_NoCode;
    SIPData referText;
    SIPData orbit;
    SIPData parkExtension;

private:
    // Marks and queues every event of the package (in the notifier's form).
    void QueueAll(const char* package);
};
