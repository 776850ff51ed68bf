#pragma once
// SIPUserAgent: what the stack asks of a per-call user agent when it routes
// a message that matches no transaction: whether one of the agent's dialogs
// is the message's dialog, its first dialog, the tags of a dialog that a request without To
// tag names, the ACK of a 2xx that came again after the INVITE transaction
// ended, and the ending of a dialog whose call has gone. The per-call user
// agent derives from it. The stack keeps the live agents on proxyServers and
// owns them, on its delete list once they have ended.
// Call-control thread.

#include "sip/sipdata/SIPData.h"
#include "sip/siptransaction/SIPTransactionUser.h"

class SIPDialog;
class SIPMessage;
class SIPTransactionServices;

class SIPUserAgent : public SIPTransactionUser {
public:
    explicit SIPUserAgent(SIPTransactionServices* sip) : SIPTransactionUser(sip) {}

    // Holds the dialog of callId with these tags; reversed: the agent's own
    // tag may stand in either place.
    virtual bool HasDialog(const SIPData& callId, const SIPData& toTag, const SIPData& fromTag, bool reversed) = 0;
    // Holds the dialog of callId whose initial request carried branch and
    // whose From or To tag is tag.
    virtual bool HasDialogByBranch(const SIPData& callId, const SIPData& branch, const SIPData& tag) = 0;
    // Holds a dialog of callId with fromTag as one of its tags: its To and
    // From tags.
    virtual bool DialogTags(const SIPData& callId, const SIPData& fromTag, SIPData* toTag, SIPData* dialogFromTag) = 0;
    // A 2xx of the agent's INVITE that came again after its transaction
    // ended: the Contact becomes the dialog's remote target and the ACK goes
    // out. The caller keeps the message.
    virtual void AckRetransmitted2xx(SIPMessage* ok) = 0;
    // The dialog every handler of the agent works on, or null.
    virtual SIPDialog* FirstDialog() const = 0;
    // The sent-by text of the agent's own requests.
    virtual SIPData SentBy() const = 0;
    // Run by every statistics pass: ends the agent's first dialog when its
    // call has lost its client and the dialog is ended and BYE'd.
    virtual void EndDeadDialog() = 0;
};
