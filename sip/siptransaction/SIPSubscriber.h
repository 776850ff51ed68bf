#pragma once
// SIPSubscriber: the stack's subscribing side. It can subscribe the phone
// to its mailbox's message-waiting state at its registrar (AddSubscription
// sends a "message-summary" SUBSCRIBE), and it answers the NOTIFYs that
// belong to no call: 200 for one of its subscriptions (which it does not
// read further), 481 for any other, the answer going where the NOTIFY came
// from. Nothing in the program subscribes yet, so in practice it answers
// every such NOTIFY with 481.
//
// Made by the stack object and owned by it; owns its subscriptions (of the
// subscriber's form). Call-control thread.

#include "kernel/OSLink.h"
#include "sip/siptransaction/SIPTransactionUser.h"

class SIPMessage;
class SIPRemoteRegistration;
class SIPSubscription;
class SIPTransactionServices;

class SIPSubscriber : public SIPTransactionUser {
public:
    // The lifetime of a subscription and of the Expires it asks for.
    static constexpr int kLifetime = 3600;

    explicit SIPSubscriber(SIPTransactionServices* sip);
    // Ends its client transactions, then deletes its subscriptions.
    ~SIPSubscriber() override;

    // A subscription of the phone registration to package at its registrar,
    // and its first SUBSCRIBE.
    SIPSubscription* AddSubscription(const char* package, SIPRemoteRegistration* registration);
    // One SUBSCRIBE of the subscription; false when it did not form.
    bool SendSubscribeRequest(SIPSubscription* subscription);
    // The subscription a NOTIFY or an answer belongs to, or null; the first
    // message of the notifier's side gives an empty notifierTag its value.
    SIPSubscription* GetSubscription(SIPMessage* message);

    // Both delete the message.
    void ReceiveRequest(SIPMessage* request) override;
    void ReceiveResponse(SIPMessage* response) override;

    OSIndirectList subscriptions{1};  // of SIPSubscription
};
