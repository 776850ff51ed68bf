#pragma once
// SIPNotifier: the stack's event notifier. It takes the SUBSCRIBEs the stack
// routes to it ("message-summary": the subscriber's mailbox; "dialog": a
// park orbit) and the park REFERs of phones (to the user "park": the call
// their Replaces names is parked, and the phone follows the park through an
// implicit "refer" subscription), keeps the subscriptions (SIPSubscription)
// and sends their NOTIFYs, each in a client transaction of its own. Its
// one-second cycle applies the pending message-waiting updates, sends the
// NOTIFYs that are due and counts the lifetimes down.
//
// A SUBSCRIBE or park REFER is taken only from where an agent registered
// with the registrar for the From's address of record, or from the PBX's
// subnet; any other is challenged against the registration's password (or
// refused when there is none to check). A subscriber's mailbox is the user
// of the address of record it proved, not a number it writes, so no one
// reads or replaces another's subscription. NOTIFYs go where the request
// came from. Lifetimes are at most kMaxLifetime; at most kMaxSubscriptions
// subscriptions and kMaxNotifications pending updates are kept (a request
// beyond is dropped with a trace, the oldest update goes).
//
// Made by the stack object and owned by it; owns its subscriptions and
// pending notifications. Call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPTables.h"
#include "sip/siptransaction/SIPTransactionUser.h"

#include <cstdint>

class OSObj;
class OSTimerTrigger;
class SIPEvent;
class SIPMessage;
class SIPMessageTemplate;
class SIPMsgHdr;
class SIPNotification;
class SIPSubscription;
class SIPTransaction;
class SIPTransactionServices;

class SIPNotifier : public SIPTransactionUser {
public:
    static constexpr uint32_t kCycleMs = 1000;
    // The lifetime of a SUBSCRIBE without Expires, and the most granted.
    static constexpr int32_t kDefaultLifetime = 3600;
    static constexpr int32_t kMaxLifetime = 3600;
    // The lifetime of the implicit subscription of a park REFER.
    static constexpr int32_t kReferLifetime = 60;
    static constexpr uint32_t kMaxSubscriptions = 256;
    static constexpr uint32_t kMaxNotifications = 256;
    // H.450.5 cpRequest, raised on the call a park REFER names.
    static constexpr int kParkOpcode = 106;

    explicit SIPNotifier(SIPTransactionServices* sip);
    // Ends its client transactions, then deletes its lists.
    ~SIPNotifier() override;

    // SIPTransactionUser. A SUBSCRIBE, a park REFER, or a NOTIFY of its own
    // (or of a call) to be sent on; the notifier owns the message.
    void ReceiveRequest(SIPMessage* request) override;
    // The answer to a NOTIFY: traced unless 200; nothing else follows.
    void ReceiveResponse(SIPMessage* response) override;
    void TransactionTerminated(SIPTransaction* t) override;

    // A message-waiting update for a mailbox number.
    void NotifyMessageSummary(unsigned long address, unsigned short port, const char* name, const char* number,
                              int c0, int c1, int c2, int c3);
    // The result of the park that a REFER for orbit asked for.
    void NotifyRefer(SIPResponseCode code, const SIPData& orbit);

    // Compose and send one NOTIFY of the event's subscription; false when
    // the text did not form.
    bool SendMsgSummaryNotify(SIPEvent* event);
    bool SendReferNotify(SIPEvent* event);
    bool SendDialogNotify(SIPEvent* event);
    void FormCommonHdrs(SIPMessageTemplate& t, SIPSubscription* s);

    // Look-ups: the first exact match, or null.
    SIPSubscription* GetSubscriptionByNumber(const SIPData& number);
    SIPSubscription* GetSubscriptionByDialog(const SIPData& callId, const SIPData& notifierTag,
                                             const SIPData& subscriberTag);
    SIPSubscription* GetSubscriptionByOrbit(const SIPData& orbit);
    SIPSubscription* GetSubscriptionByName(const char* name);
    SIPNotification* GetNotificationByName(const char* name);
    SIPNotification* GetNotificationByNumber(const char* number);

    // The event at the end of its package's send queue (out of any other
    // first), and out of every queue.
    void Queue(SIPEvent* event);
    void Unqueue(SIPEvent* event);

    // The one-second cycle.
    void Cycle();

    OSIndirectList subscriptions{1};  // of SIPSubscription, oldest first
    OSIndirectList notifications{1};  // of SIPNotification
    OSIndirectList summaryQueue{0};   // of SIPEvent
    OSIndirectList referQueue{0};
    OSIndirectList dialogQueue{0};
    OSTimerTrigger* timer = nullptr;
    // Cycles run so far.
    uint32_t cycles = 0;

private:
    // Who sent a SUBSCRIBE or REFER, as far as it was proved.
    struct Sender {
        enum Kind { Registered, PBX, Challenged, Refused } kind = Refused;
        SIPData aor;     // the address of record proved (Registered)
        SIPData mailbox; // its user: the subscriber's number
    };

    static void _TimerCallback(OSObj* self, void*, unsigned long);
    void ProcessSubscribe(SIPMessage* subscribe);
    void ProcessRefer(SIPMessage* refer);
    // Whether the sender may subscribe; a challenge or refusal is answered
    // here (the request stays the caller's).
    Sender Admit(SIPMessage* request, const char* method);
    // Answers request with code through the stack and deletes it.
    void Fail(SIPMessage* request, SIPResponseCode code);
    // Ends the current server transaction unanswered, with a trace.
    void Drop(SIPMessage* request, const char* why);
    // The NOTIFY text formed and sent; false when it did not form.
    bool Send(SIPMessageTemplate& t, SIPSubscription* s);
    // A NOTIFY entered into a server transaction, sent on in a client one.
    void Forward(SIPMessage* notify);
    // A new subscription of the notifier's form filled from request (its To
    // tag already ours) for sender; an older one of the same number passes
    // its counts and goes. Null, the request dropped, when no room is left.
    SIPSubscription* NewSubscription(SIPMessage* request, const Sender& sender, const SIPData& contactUser);
    // The answer to request: code with the Via, To, From, Call-ID and CSeq
    // lines and the extra header (may be null), to where it came from,
    // handed to the current server transaction.
    void Answer(SIPMessage* request, SIPResponseCode code, SIPMsgHdr* extra, const char* trace);
};
