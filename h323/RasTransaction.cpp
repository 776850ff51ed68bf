/*
 * Carries one client request from numbering to its answer or final time-out. The constructor takes
 * a sequence number and joins the client's list, the owner fills in message, and Send starts the
 * cycle in which Transmit arms the timer and Timeout either resends or passes the transaction to
 * the client. Construction, time-outs and deletion must share one thread.
 */
#include "h323/RasTransaction.h"

#include "h323/RasClient.h"
#include "h323/RasMessage.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"

#include <cstring>

RasTransaction::RasTransaction(RasClient* client, int kind, const unsigned char* id)
    : client(client), kind(kind), thread(pthread_self()) {
    int taken = static_cast<int>(client->nextSeq++);
    // Number 63355 is still used by this transaction; the next one gets 1, so 0 is not produced by
    // the wrap.
    if (taken >= kLastSequence)
        client->nextSeq = 1;
    seq = static_cast<uint32_t>(taken);
    if (id != nullptr)
        std::memcpy(callId, id, kGuidSize);
    else
        std::memset(callId, 0, kGuidSize);
    message = RasMessage::Alloc();
    timer = new OSTimerTrigger(0, 1);
    timer->SetCallback(_Timeout, reinterpret_cast<OSObj*>(this), nullptr, 0);
    client->transactions.push_back(this);
}

RasTransaction::~RasTransaction() {
    if (!pthread_equal(thread, pthread_self()))
        os_fatal("RasTransaction::~RasTransaction Deleted from wrong thread %lx %lx",
                 static_cast<unsigned long>(pthread_self()), static_cast<unsigned long>(thread));
    // Leaves the client's list first, so the client cannot find a transaction whose timer and
    // message are already gone.
    client->Forget(this);
    delete timer;
    message->Free();
}

void RasTransaction::Send(int retries, unsigned long ms, bool toGroup) {
    tries = 0;
    maxTries = retries;
    timeout = static_cast<uint32_t>(ms);
    multicast = toGroup;
    Transmit();
}

void RasTransaction::Transmit() {
    sentTime = os_clock();
    timer->SetTimer(timeout);
    if (multicast)
        client->McMsg(*message);
    else
        client->TxMsg(*message, client->gatekeeperAddress);
}

void RasTransaction::_Timeout(OSObj* self, void*, unsigned long) { reinterpret_cast<RasTransaction*>(self)->Timeout(); }

void RasTransaction::Timeout() {
    if (!pthread_equal(thread, pthread_self()))
        os_fatal("RasTransaction::_Timeout from wrong thread %lx %lx", static_cast<unsigned long>(pthread_self()),
                 static_cast<unsigned long>(thread));
    // Counts resends, not sends: with maxTries 2 the message goes out three times, and the third
    // expiry reaches the switch.
    if (tries < maxTries) {
        ++tries;
        client->Trace("RasTransaction::Timeout - %s, retrying %u/%u, timeout %u", RasMessage::Name(kind),
                      static_cast<unsigned>(tries), static_cast<unsigned>(maxTries), timeout);
        // Resends go to gatekeeperAddress, even when the first send went to the group.
        multicast = false;
        Transmit();
        return;
    }
    using T = H225::RasMessage;
    // The default case deletes this object, so no member may be touched after the switch.
    switch (kind) {
        case T::gatekeeperRequest: client->OnGRQ_Timeout(this); break;
        case T::registrationRequest: client->OnRRQ_Timeout(this); break;
        case T::unregistrationRequest: client->OnURQ_Timeout(this); break;
        case T::admissionRequest: client->OnARQ_Timeout(this); break;
        case T::disengageRequest: client->OnDRQ_Timeout(this); break;
        default: delete this; break;
    }
}
