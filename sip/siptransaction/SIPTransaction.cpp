/*
 * Feeds messages and timer expiries into a state machine whose per-state handlers the client and
 * server classes supply. A message from the transport, the stack or the user is stored in one of
 * four slots, by request or response and by side, and then becomes an event; OnTimer raises timer
 * events directly. Event calls the handler for the current state, and the shared steps Queue, End,
 * Report and Terminate carry the results to the transport, the user and the stack. Other queues
 * may point at a stored message, so DropStored clears them before deleting it. Once Free has run,
 * events have no effect.
 */
#include "sip/siptransaction/SIPTransaction.h"

#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/siptransaction/SIPClientTransaction.h"
#include "sip/siptransaction/SIPServerTransaction.h"
#include "sip/siptransaction/SIPTransactionServices.h"
#include "sip/siptransaction/SIPTransactionUser.h"
#include "sip/siptransport/SIPTransMsg.h"
#include "sip/siptransport/SIPTransport.h"

#include <cstdint>
#include <vector>

namespace {

// The state of a trigger that waits for its expiry.
constexpr int kTimerWaiting = 1;

// These three tables are indexed by the enum values in the header, so their order must follow the
// enums exactly.
const char* const kTypeNames[] = {"Client", "Server"};
const char* const kStateNames[] = {"Initial", "Calling", "Proceeding", "Completed", "Terminated", "Trying",
                                   "Confirmed"};
const char* const kEventNames[] = {
    "TimerAFires", "TimerBFires", "TimerCFires", "TimerDFires", "TimerEFires", "TimerFFires",
    "TimerGFires", "TimerHFires", "TimerIFires", "TimerJFires", "TimerKFires", "Recvd1xx",
    "Recvd2xx", "Recvd300To699", "Recvd200To699", "Recvd101To199FromTU", "Recvd300To699FromTU",
    "Recvd2xxFromTU", "Recvd200To699FromTU", "Recvd1xxFromTU", "InviteReceived", "RequestReceived",
    "ACKReceived", "TransportError"};

// The ranges rely on the order of the enum, with RC_NoCode above the real codes. A code that falls
// in none of the three groups is stored by ReceiveResponse but raises no event.
bool Is1xx(SIPResponseCode c) { return c >= RC_100 && c <= RC_183; }
bool Is2xx(SIPResponseCode c) { return c == RC_200 || c == RC_202; }
bool Is300To699(SIPResponseCode c) { return c >= RC_300 && c < RC_NoCode; }

}  // namespace

const char* SIPTransaction::TypeName(SIPTransType t) { return kTypeNames[t == Client ? 0 : 1]; }
const char* SIPTransaction::StateName(SIPTransState s) {
    return s >= Initial && s <= Confirmed ? kStateNames[s] : "?";
}
const char* SIPTransaction::EventName(SIPTransEvent e) {
    return e >= TimerAFires && e <= TransportError ? kEventNames[e] : "?";
}

SIPTransaction* SIPTransaction::Alloc(SIPTransType type, SIPTransactionServices* sip, SIPTransportType transport,
                                      SIPTransactionUser* tu, SIPMessage* first) {
    if (type == Client)
        return new SIPClientTransaction(sip, transport, tu, first);
    return new SIPServerTransaction(sip, transport, tu, first);
}

SIPTransaction::SIPTransaction(SIPTransactionServices* stack, SIPTransType kind, SIPTransportType via,
                               SIPTransactionUser* user, SIPMessage* first)
    : created(SIPStackServices::DateString()), type(kind), transport(via), tu(user), sip(stack) {
    SIPStackServices::Trace(1, "SIPTransaction::SIPTransaction CONSTR %p\n", static_cast<void*>(this));
    // Only the keys are copied; the message itself is not stored here. With a null first message
    // they stay empty, and ActionMessage takes sentBy, method text and branch from the first
    // request.
    if (first != nullptr) {
        sentBy = first->sentBy;
        branch = first->branch;
        methodText = first->methodText;
        if (first->GetMsgType() == SIP_REQUEST && first->GetReqLine() != nullptr)
            requestLine = first->GetReqLine()->text;
        toTag = first->toTag;
        fromTag = first->fromTag;
        callId = first->callId;
        cseqText = first->cseqNumberText;
        cseq = static_cast<uint32_t>(first->cseqNumber);
        if (first->topVia != nullptr)
            first->topVia->Render(&viaText, true);
    }
    msgQTrigger = new OSQTrigger(&msgQ, 1, 0, 0);
    // The callbacks are static, so the object travels as a cast pointer. MessageQCallback and
    // OnTimer cast it straight back to SIPTransaction, so it must be passed as exactly that type.
    msgQTrigger->SetCallback(MessageQCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
    for (int i = 0; i < kTimers; ++i) {
        timers_[i] = new OSTimerTrigger(0, 1);
        // The index goes along as the callback's argument, which lets one OnTimer serve all the
        // timers.
        timers_[i]->SetCallback(OnTimer, reinterpret_cast<OSObj*>(this), reinterpret_cast<void*>(i), 0);
    }
    // Announced last, with the keys, queue and timers in place. The derived part is not built yet,
    // so a virtual call made from here would reach only the base handlers.
    if (sip != nullptr)
        sip->TransactionAllocated(this);
}

SIPTransaction::~SIPTransaction() {
    SIPStackServices::Trace(1, "SIPTransaction::~SIPTransaction DESTR %p turesp %p nonturesp %p tureq %p nontureq %p\n",
                            static_cast<void*>(this), static_cast<void*>(tuResponse), static_cast<void*>(peerResponse),
                            static_cast<void*>(tuRequest), static_cast<void*>(peerRequest));
    // The stack is told first, while the keys and stored messages are still intact.
    if (sip != nullptr)
        sip->TransactionDestroyed(this);
    // The stored messages go before RemoveQdTrans, because that deletes the message of each entry
    // it finds. In the other order, a stored message waiting in the user's queue would be deleted
    // twice.
    DropStored(tuResponse);
    DropStored(peerResponse);
    DropStored(tuRequest);
    DropStored(peerRequest);
    RemoveQdTrans(this);
    for (OSTimerTrigger*& t : timers_) {
        delete t;
        t = nullptr;
    }
    // The trigger watches msgQ, so it goes before the queue is emptied.
    delete msgQTrigger;
    while (auto* entry = static_cast<SIPTransMsg*>(msgQ.FirstObject())) {
        msgQ.Remove(entry);
        // These messages never reached a slot, so they are deleted together with their entries.
        delete entry->GetSIPMsg();
        delete entry;
    }
}

// Does nothing for an empty slot, and leaves the slot null so that it can be called again. A
// message still waiting in the transport's queue is dropped unsent.
void SIPTransaction::DropStored(SIPMessage*& stored) {
    if (stored == nullptr)
        return;
    if (sip != nullptr && sip->GetTransport() != nullptr)
        sip->GetTransport()->RemoveQdTransMsg(stored);
    RemoveQdMsg(stored);
    delete stored;
    stored = nullptr;
}

// Handles one entry per call. The entry is only a wrapper and is deleted here; the message goes on
// to ActionMessage, which takes it over.
void SIPTransaction::MessageQCallback(OSObj* self, void*, unsigned long) {
    auto* t = reinterpret_cast<SIPTransaction*>(self);
    t->msgQTrigger->Clear();
    auto* entry = static_cast<SIPTransMsg*>(t->msgQ.FirstObject());
    if (entry == nullptr)
        return;
    t->msgQ.Remove(entry);
    SIPMessage* message = entry->GetSIPMsg();
    delete entry;
    if (message != nullptr)
        t->ActionMessage(message);
}

void SIPTransaction::OnTimer(OSObj* self, void* which, unsigned long) {
    auto* t = reinterpret_cast<SIPTransaction*>(self);
    auto timer = static_cast<Timer>(reinterpret_cast<intptr_t>(which));
    // Timer and the first eleven events run in parallel: timer E is 4, and TimerAFires + 4 is
    // TimerEFires. A change to one enum needs the same change in the other.
    t->Event(static_cast<SIPTransEvent>(TimerAFires + timer));
}

void SIPTransaction::SetTimer(Timer timer, uint32_t ms) { timers_[timer]->SetTimer(ms); }

bool SIPTransaction::TimerArmed(Timer timer) const {
    // A timer of period 0 waits for ever: it is disarmed.
    return timers_[timer]->State() == kTimerWaiting && TimerPeriod(timer) != 0;
}

// Both fields are read under one lock, so they belong to the same arming. The sum is unsigned and
// wraps: a start 1000 below 2^32 with a period of 4000 gives 3000.
uint32_t SIPTransaction::TimerExpiry(Timer timer) const {
    OSTriggerLock lock;
    return timers_[timer]->start + static_cast<uint32_t>(timers_[timer]->period);
}

uint32_t SIPTransaction::TimerPeriod(Timer timer) const {
    OSTriggerLock lock;
    return static_cast<uint32_t>(timers_[timer]->period);
}

void SIPTransaction::SetBranch(const SIPData& newBranch) {
    // The old value is kept because the stack needs it to find the entry it has to move. An
    // unchanged branch is not reported.
    SIPData old = branch;
    branch = newBranch;
    if (sip != nullptr && old != newBranch)
        sip->BranchChanged(this, old);
}

void SIPTransaction::ReceiveFromTransport(SIPMessage* message) { ActionMessage(message); }

void SIPTransaction::ReceiveFromSIP(SIPMessage* message) { ActionMessage(message); }

void SIPTransaction::ActionMessage(SIPMessage* message) {
    if (message == nullptr)
        return;
    if (message->GetMsgType() == SIP_REQUEST) {
        // Happens only when the transaction was made without a first message. The branch goes
        // through SetBranch so that the stack can find the transaction by it.
        if (methodText.empty()) {
            sentBy = message->sentBy;
            methodText = message->methodText;
            SetBranch(message->branch);
        }
        ReceiveRequest(message, false);
    } else {
        ReceiveResponse(message, false);
    }
}

void SIPTransaction::ReceiveFromTU(SIPMessage* message) {
    if (message == nullptr)
        return;
    if (message->GetMsgType() == SIP_RESPONSE) {
        // Read before the message is passed on, since ReceiveResponse deletes one with an
        // unrecognised code.
        if (message->to != nullptr)
            tuToTag = message->to->GetParamValue("tag");
        ReceiveResponse(message, true);
    } else {
        ReceiveRequest(message, true);
    }
}

// The result is only traced; the state handler sees just TransportError.
void SIPTransaction::ErrorFromTransport(int result) {
    SIPStackServices::Trace(1, "SIPTransaction::ErrorFromTransport TRANS %p result %d\n", static_cast<void*>(this),
                            result);
    Event(TransportError);
}

void SIPTransaction::ReceiveRequest(SIPMessage* message, bool fromTU) {
    // The first request fixes the method and later ones leave it, so an ACK that follows an INVITE
    // can be told from other requests below.
    if (method == SIP_NOMETHOD)
        method = message->GetMethod();
    SIPMessage*& stored = fromTU ? tuRequest : peerRequest;
    // The old request is deleted before the new one is stored, so the caller must not pass in the
    // message already held in this slot.
    DropStored(stored);
    stored = message;
    SIPMethod m = message->GetMethod();
    // The same events serve both sides: a request from the user also arrives as InviteReceived or
    // RequestReceived. An ACK in a transaction whose method is not INVITE counts as a plain
    // request.
    if (m == SIP_INVITE)
        Event(InviteReceived);
    else if (m == SIP_ACK && method == SIP_INVITE)
        Event(ACKReceived);
    else
        Event(RequestReceived);
}

void SIPTransaction::ReceiveResponse(SIPMessage* message, bool fromTU) {
    SIPResponseCode c = message->GetResponseCode();
    // Such a message is deleted and raises no event. A slot that already holds it is cleared
    // first, so no pointer to it stays behind.
    if (c == RC_NoCode || c < RC_100 || c > RC_NoCode) {
        SIPStackServices::Trace(
            1,
            "SIPTransaction::ReceiveResponse Unrecognised Response Code turespmsg %p nonturespmsg %p NEW "
            "MSG %p\n",
            static_cast<void*>(tuResponse), static_cast<void*>(peerResponse), static_cast<void*>(message));
        if (tuResponse == message) {
            SIPStackServices::Trace(1, "SIPTransaction::ReceiveResponse Set turespmsg to ZERO\n");
            tuResponse = nullptr;
        }
        if (peerResponse == message) {
            SIPStackServices::Trace(1, "SIPTransaction::ReceiveResponse Set nonturespmsg to ZERO\n");
            peerResponse = nullptr;
        }
        delete message;
        return;
    }
    if (fromTU) {
        tuResponseCode = c;
        SIPStackServices::Trace(1, "SIPTransaction::ReceiveResponse DELETING turespmsg %p NEW MSG %p\n",
                                static_cast<void*>(tuResponse), static_cast<void*>(message));
        // A response still waiting to be sent must not be lost when the next one replaces it. If
        // the user gives 180 and then 200 before the 180 has left, the 180 is queued again on its
        // own, without this transaction, and the 200 takes the slot.
        if (tuResponse != nullptr && tuResponse != message) {
            SIPTransMsg* waiting = nullptr;
            if (sip != nullptr && sip->GetTransport() != nullptr)
                waiting = sip->GetTransport()->GetQdTransMsg(tuResponse);
            if (waiting != nullptr) {
                // Still to be sent: the transport sends it and then deletes it.
                sip->GetTransport()->RemoveQdTransMsg(tuResponse);
                sip->GetTransport()->QMsgFromTransaction(new SIPTransMsg(tuResponse, nullptr, true));
            } else {
                RemoveQdMsg(tuResponse);
                delete tuResponse;
            }
        }
        tuResponse = message;
    } else {
        peerResponseCode = c;
        SIPStackServices::Trace(1, "SIPTransaction::ReceiveResponse DELETING nonturespmsg %p NEW MSG %p\n",
                                static_cast<void*>(peerResponse), static_cast<void*>(message));
        // The peer's response needs no such care and is simply dropped; the same message handed in
        // again is kept.
        if (peerResponse != message)
            DropStored(peerResponse);
        peerResponse = message;
    }
    // The event comes last, so the handler finds the code and the slot already set.
    if (Is1xx(c))
        Event(fromTU ? Recvd1xxFromTU : Recvd1xx);
    else if (Is2xx(c))
        Event(fromTU ? Recvd2xxFromTU : Recvd2xx);
    else if (Is300To699(c))
        Event(fromTU ? Recvd300To699FromTU : Recvd300To699);
}

void SIPTransaction::Event(SIPTransEvent event) {
    if (event == TimerCFires || freed)
        return;
    SIPStackServices::Trace(3, "SIPTransaction::Event %p %s %s %s\n", static_cast<void*>(this), TypeName(type),
                            StateName(state), EventName(event));
    // The state is read once, here. A handler that changes it affects only later events, including
    // the one End raises from inside a handler.
    switch (state) {
    case Initial: ProcessInitialStateEvent(event); break;
    case Calling: ProcessCallingStateEvent(event); break;
    case Proceeding: ProcessProceedingStateEvent(event); break;
    case Completed: ProcessCompletedStateEvent(event); break;
    case Terminated: ProcessTerminatedStateEvent(event); break;
    case Trying: ProcessTryingStateEvent(event); break;
    case Confirmed: ProcessConfirmedStateEvent(event); break;
    }
}

void SIPTransaction::Queue(SIPMessage* message, const char* where) {
    if (message == nullptr)
        return;
    SIPStackServices::Trace(2, "%s QMsgFromTransaction msg %p\n", where, static_cast<void*>(message));
    // Without a transport the message is not sent, but it stays in its slot and is still owned by
    // the transaction.
    if (sip == nullptr || sip->GetTransport() == nullptr) {
        SIPStackServices::Trace(0, "%s no transport to send msg %p\n", where, static_cast<void*>(message));
        return;
    }
    // One entry per stored message: a resend while the last send still
    // waits would only send it twice at once.
    if (sip->GetTransport()->GetQdTransMsg(message) != nullptr)
        return;
    sip->GetTransport()->QMsgFromTransaction(new SIPTransMsg(message, this, false));
}

// A client transaction can report more than once, at Completed, at Terminated and again in Free,
// so the stack's method has to bear repeated calls.
void SIPTransaction::NewState(SIPTransState next) {
    state = next;
    if (sip != nullptr && type == Client && (next == Completed || next == Terminated))
        sip->ClientTransactionAnswered(this);
}

// The state must change first, or Event would run the old state's handler again. End(TimerBFires),
// for example, reaches ProcessTerminatedStateEvent with TimerBFires, so that handler still knows
// the cause.
void SIPTransaction::End(SIPTransEvent event) {
    NewState(Terminated);
    Event(event);
}

// Every cause other than TransportError reaches the user as TimedOut.
void SIPTransaction::Report(SIPTransEvent cause) {
    if (tu != nullptr)
        tu->ExceptionFromTransaction(
            this, cause == TransportError ? SIPTransactionUser::TransportFailed : SIPTransactionUser::TimedOut, 0);
}

// The user is told before the stack, while tu is still set; Free clears it.
void SIPTransaction::Terminate() {
    if (tu != nullptr)
        tu->TransactionTerminated(this);
    if (sip != nullptr)
        sip->TransactionTerminated(this);
}

void SIPTransaction::Free(SIPTransaction* t) {
    if (t == nullptr)
        return;
    if (t->freed) {
        SIPStackServices::Trace(1, "SIPTransaction::Free ALREADY FREE TRANS %p TS %s TB %s TM %s \n",
                                static_cast<void*>(t), t->sentBy.c_str(), t->branch.c_str(), t->methodText.c_str());
        return;
    }
    // Set before the calls below, so an event they might raise is already ignored. A second Free
    // stops at the test above and leaves freedAt as it was.
    t->freed = true;
    if (t->sip != nullptr && t->type == Client)
        t->sip->ClientTransactionAnswered(t);
    // The object outlives its use by a while and the user may go sooner, so the pointer is
    // cleared; the methods that use tu test it for null.
    t->tu = nullptr;
    // Stamped before TransactionFreed, since the stack measures the wait until deletion from it.
    t->freedAt = os_clock();
    if (t->sip != nullptr)
        t->sip->TransactionFreed(t);
    SIPStackServices::Trace(3, "SIPTransaction::Free FREE %p TS %s TB %s TM %s \n", static_cast<void*>(t),
                            t->sentBy.c_str(), t->branch.c_str(), t->methodText.c_str());
}

// Removes the first entry for m and leaves m itself to the caller. The entry is emptied before it
// is deleted, and the return matters because the iterator stands on the removed entry.
void SIPTransaction::RemoveQdMsg(SIPMessage* m) {
    if (tu == nullptr || m == nullptr)
        return;
    OSListIterator it(&tu->msgQ);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* entry = static_cast<SIPTransMsg*>(o);
        if (entry->GetSIPMsg() == m) {
            entry->SetSIPMsg(nullptr);
            tu->msgQ.Remove(entry);
            delete entry;
            return;
        }
    }
}

// Unlike RemoveQdMsg, this deletes the messages along with their entries.
void SIPTransaction::RemoveQdTrans(SIPTransaction* t) {
    if (tu == nullptr)
        return;
    std::vector<SIPTransMsg*> mine;
    OSListIterator it(&tu->msgQ);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* entry = static_cast<SIPTransMsg*>(o);
        // An entry knows the transaction as its SIPTransportReceiver base, whose address can
        // differ from that of the whole object, so the comparison is made on that base.
        if (entry->GetTransaction() == static_cast<SIPTransportReceiver*>(t))
            mine.push_back(entry);
    }
    // Removal waits until the walk is over, so the iterator never stands on a deleted entry.
    for (SIPTransMsg* entry : mine) {
        tu->msgQ.Remove(entry);
        delete entry->GetSIPMsg();
        delete entry;
    }
}
