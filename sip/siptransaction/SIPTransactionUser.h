#pragma once
// SIPTransactionUser: the base of every object that sends and receives SIP
// requests through transactions (per-call user agents, the registrar, the
// client registrations, the notifier, the subscriber). It receives requests
// and responses from its transactions, remembers which server transaction
// delivered the last request (and the last CANCEL) and which client
// transaction the last response, and keeps the set of its own client
// transactions. None of these transaction pointers is owned; a transaction
// may have ended since it was stored, so every read checks that it is still
// allocated.
//
// Made and deleted on the call-control thread, which is the only thread
// that uses it.

#include "kernel/OSLink.h"
#include "kernel/OSQueue.h"
#include "sip/sipdata/SIPData.h"

#include <cstdint>
#include <vector>

class OSObj;
class OSQTrigger;
class SIPMessage;
class SIPTransaction;
class SIPTransactionServices;

class SIPTransactionUser : public OSListObj {
public:
    enum ExceptionType { TimedOut = 0, TransportFailed = 1 };

    explicit SIPTransactionUser(SIPTransactionServices* sip);
    SIPTransactionUser(const SIPTransactionUser&) = delete;
    SIPTransactionUser& operator=(const SIPTransactionUser&) = delete;
    ~SIPTransactionUser() override;

    // A transaction of this user reached Terminated (before the stack frees it).
    virtual void TransactionTerminated(SIPTransaction*) {}
    // A request from a server transaction (or an ACK straight from the
    // stack); the receiver owns the message. The base deletes it.
    virtual void ReceiveRequest(SIPMessage* message);
    // A response from a client transaction; the receiver owns it.
    virtual void ReceiveResponse(SIPMessage* message);
    // A transaction of this user timed out or could not send, just before it
    // ends. The base reacts to nothing; the users that must (registrations,
    // call agents) override it.
    virtual void ExceptionFromTransaction(SIPTransaction* t, ExceptionType type, int value);

    // t when it is still allocated, else null (a level-1 trace names label).
    SIPTransaction* GetTransaction(SIPTransaction* t, const char* label);
    void CTSAppend(SIPTransaction* t);
    void CTSRemove(SIPTransaction* t);
    // Appends the still allocated client transactions to out, in order,
    // dropping the others from the set.
    void GetCTS(OSIndirectList* out);
    int GetCTSSize() const { return static_cast<int>(CTS.size()); }
    SIPTransaction* GetCurrST();
    SIPTransaction* GetCurrCT();
    SIPTransaction* GetCancelST();
    void SetCurrST(SIPTransaction* t) { CurrST = t; }
    void SetCurrCT(SIPTransaction* t) { CurrCT = t; }
    void SetCancelST(SIPTransaction* t) { CancelST = t; }

    // A message from transaction t (null: from no transaction): remembers t
    // as the current server, cancel or client transaction, then hands the
    // message to ReceiveRequest or ReceiveResponse.
    void ActionMessage(SIPTransaction* t, SIPMessage* m);
    void ReceiveFromTransaction(SIPTransaction* t, SIPMessage* m) { ActionMessage(t, m); }

    SIPData created;
    OSQueue msgQ{0};
    OSQTrigger* msgQTrigger = nullptr;
    uint32_t terminatedAt = 0;
    SIPTransactionServices* sip;
    // The client transactions in order. Held as plain pointers, never read
    // through: one may have been deleted since, and only its address is
    // compared with the stack's allocated transactions.
    std::vector<SIPTransaction*> CTS;

private:
    static void MessageQCallback(OSObj* self, void*, unsigned long);
    SIPTransaction* Checked(SIPTransaction*& field, const char* label);

    SIPTransaction* CurrST = nullptr;
    SIPTransaction* CurrCT = nullptr;
    SIPTransaction* CancelST = nullptr;
};
