/*
 * Hands messages to a transaction user and guards the transaction pointers it holds without owning
 * them. A queued message arrives through MessageQCallback, a direct one through ActionMessage,
 * where both paths meet: the transaction is recorded first, then the virtual receive handler runs.
 * Stored pointers are read back through GetTransaction, which asks the stack whether they are
 * still allocated.
 */
#include "sip/siptransaction/SIPTransactionUser.h"

#include "kernel/OSTrigger.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/siptransaction/SIPTransaction.h"
#include "sip/siptransaction/SIPTransactionServices.h"
#include "sip/siptransport/SIPTransMsg.h"

#include <algorithm>
#include <vector>

SIPTransactionUser::SIPTransactionUser(SIPTransactionServices* stack)
    : created(SIPStackServices::DateString()), sip(stack) {
    // The callback gets this object cast to OSObj* and must cast it back to exactly
    // SIPTransactionUser*.
    msgQTrigger = new OSQTrigger(&msgQ, 1, 0, 0);
    msgQTrigger->SetCallback(MessageQCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
}

SIPTransactionUser::~SIPTransactionUser() {
    while (auto* entry = static_cast<SIPTransMsg*>(msgQ.FirstObject())) {
        msgQ.Remove(entry);
        SIPMessage* message = entry->GetSIPMsg();
        entry->SetSIPMsg(nullptr);
        auto* t = static_cast<SIPTransaction*>(entry->GetTransaction());
        // A queued pointer may be stale, so the stack is asked before t is dereferenced.
        if (t != nullptr && sip != nullptr && sip->IsAllocated(t)) {
            // Cleared before the transaction is ended: the derived part of this user is already
            // destroyed, so a call back through tu would reach only the base's handlers.
            t->tu = nullptr;
            sip->TransactionTerminated(t);
        }
        delete message;
        delete entry;
    }
    // No transaction may go on naming a deleted user.
    if (sip != nullptr)
        sip->UserDeleted(this);
    delete msgQTrigger;
}

void SIPTransactionUser::ReceiveRequest(SIPMessage* message) { delete message; }

void SIPTransactionUser::ReceiveResponse(SIPMessage* message) { delete message; }

void SIPTransactionUser::ExceptionFromTransaction(SIPTransaction*, ExceptionType, int) {}

SIPTransaction* SIPTransactionUser::GetTransaction(SIPTransaction* t, const char* label) {
    if (t == nullptr)
        return nullptr;
    // Passes only the address to the stack. Without a stack, every non-null t counts as ended.
    if (sip != nullptr && sip->IsAllocated(t))
        return t;
    SIPStackServices::Trace(1, "SIPTransactionUser::GetTransaction THET %s TRANS %p TU %p NOT IN ALLOCTRANS LIST\n",
                            label, static_cast<void*>(t), static_cast<void*>(this));
    if (sip != nullptr && sip->IsFreed(t))
        SIPStackServices::Trace(1, "SIPTransactionUser::GetTransaction THET %s TRANS %p TU %p IS IN FREETRANS LIST\n",
                                label, static_cast<void*>(t), static_cast<void*>(this));
    else
        SIPStackServices::Trace(1, "SIPTransactionUser::GetTransaction THET %s TRANS %p TU %p NOT IN FREETRANS LIST\n",
                                label, static_cast<void*>(t), static_cast<void*>(this));
    return nullptr;
}

void SIPTransactionUser::CTSAppend(SIPTransaction* t) {
    if (GetTransaction(t, "CTSAPPEND") != nullptr)
        CTS.push_back(t);
}

void SIPTransactionUser::CTSRemove(SIPTransaction* t) {
    // Removes every entry equal to t, as CTSAppend does not look for duplicates.
    CTS.erase(std::remove(CTS.begin(), CTS.end(), t), CTS.end());
}

void SIPTransactionUser::GetCTS(OSIndirectList* out) {
    // Loops over a copy because CTSRemove erases from CTS on the way. With a null out the call
    // only prunes the set.
    const std::vector<SIPTransaction*> all = CTS;
    for (SIPTransaction* t : all) {
        if (GetTransaction(t, "GETCTS") != nullptr) {
            if (out != nullptr)
                out->Append(t);
        } else {
            CTSRemove(t);
        }
    }
}

SIPTransaction* SIPTransactionUser::Checked(SIPTransaction*& field, const char* label) {
    // The field is a reference, so an ended transaction is replaced by null in the member itself
    // and the next read returns null without tracing again.
    field = GetTransaction(field, label);
    return field;
}

SIPTransaction* SIPTransactionUser::GetCurrST() { return Checked(CurrST, "CURRST"); }
SIPTransaction* SIPTransactionUser::GetCurrCT() { return Checked(CurrCT, "CURRCT"); }
SIPTransaction* SIPTransactionUser::GetCancelST() { return Checked(CancelST, "CANCELST"); }

void SIPTransactionUser::ActionMessage(SIPTransaction* t, SIPMessage* m) {
    if (m == nullptr)
        return;
    if (m->GetMsgType() == SIP_REQUEST) {
        if (t != nullptr) {
            // Only a CANCEL from the network goes to CancelST, which leaves CurrST on the request
            // being cancelled. A CANCEL of our own becomes CurrST like other requests.
            if (m->GetMethod() == SIP_CANCEL && m->fromNetwork)
                CancelST = t;
            else
                CurrST = t;
        }
        // The handler takes ownership and may already have deleted m, so m must not be used after
        // this call.
        ReceiveRequest(m);
    } else {
        if (t != nullptr)
            CurrCT = t;
        ReceiveResponse(m);
    }
}

void SIPTransactionUser::MessageQCallback(OSObj* self, void*, unsigned long) {
    auto* user = reinterpret_cast<SIPTransactionUser*>(self);
    user->msgQTrigger->Clear();
    auto* entry = static_cast<SIPTransMsg*>(user->msgQ.FirstObject());
    if (entry == nullptr)
        return;
    user->msgQ.Remove(entry);
    SIPMessage* message = entry->GetSIPMsg();
    entry->SetSIPMsg(nullptr);
    SIPStackServices::Trace(1, "SIPTransMsg::SetSIPMsg No SIPMessage\n");
    auto* t = static_cast<SIPTransaction*>(entry->GetTransaction());
    // The entry is finished with before the handler runs, and nothing here touches the user after
    // ActionMessage.
    delete entry;
    user->ActionMessage(t, message);
}
