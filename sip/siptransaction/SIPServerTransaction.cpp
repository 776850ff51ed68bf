/*
 * Runs the state machines that answer one incoming request, one for INVITE and one for other
 * methods, with Invite() choosing between them inside the handlers. The first event gives the
 * request to the transaction user through HandOver, and the user's answers come back as FromTU
 * events with the message in tuResponse. Handlers send through Queue, set timers, and move on with
 * NewState or finish with End. Because tuResponse is kept between states, a repeated request gets
 * the same answer again. A 2xx to an INVITE leaves this path: it goes straight to the transport
 * and the transaction ends.
 */
#include "sip/siptransaction/SIPServerTransaction.h"

#include "sip/sipdata/SIPMessage.h"
#include "sip/siptransaction/SIPTransactionServices.h"
#include "sip/siptransaction/SIPTransactionUser.h"
#include "sip/siptransport/SIPTransMsg.h"
#include "sip/siptransport/SIPTransport.h"

SIPServerTransaction::SIPServerTransaction(SIPTransactionServices* stack, SIPTransportType via,
                                           SIPTransactionUser* user, SIPMessage* first)
    : SIPTransaction(stack, Server, via, user, first) {
    SIPStackServices::Trace(1, "SIPServerTransaction::SIPServerTransaction CONSTR %p TS %s TB %s TM %s\n",
                            static_cast<void*>(this), sentBy.c_str(), branch.c_str(), methodText.c_str());
}

SIPServerTransaction::~SIPServerTransaction() {
    SIPStackServices::Trace(1, "SIPServerTransaction::~SIPServerTransaction DESTR %p TS %s TB %s TM %s\n",
                            static_cast<void*>(this), sentBy.c_str(), branch.c_str(), methodText.c_str());
}

// State and timer are set before the user is called, so an answer given from inside ActionMessage
// already meets the new state. peerRequest is cleared first because the request leaves this
// transaction: the user receives it, or it is deleted when there is no user. In that last case
// Timer F still ends the transaction.
void SIPServerTransaction::HandOver(SIPTransState next) {
    SIPMessage* request = peerRequest;
    peerRequest = nullptr;
    NewState(next);
    // Nobody may leave the request unanswered for ever: without any answer
    // of the user the transaction ends after 32 s (Timer F is no server's).
    SetTimer(F, kUnansweredMs);
    if (request == nullptr)
        return;
    if (tu == nullptr) {
        delete request;
        return;
    }
    tu->ActionMessage(this, request);
}

// An INVITE skips Trying and starts in Proceeding, which is why the Trying handler ignores INVITE
// transactions.
void SIPServerTransaction::ProcessInitialStateEvent(SIPTransEvent event) {
    if (event == InviteReceived)
        HandOver(Proceeding);
    else if (event == RequestReceived)
        HandOver(Trying);
}

// Final step shared by Trying and Proceeding. tuResponse must stay in place afterwards, since
// Completed repeats it for each retransmitted request until Timer J fires. Over an unreliable
// transport J runs for kLong, as such repeats can still arrive.
void SIPServerTransaction::CompleteNonInvite(const char* where) {
    SetTimer(F, 0);
    Queue(tuResponse, where);
    SetTimer(J, Reliable() ? kShort : kLong);
    NewState(Completed);
}

// A retransmitted request is dropped here because there is no response yet to repeat.
void SIPServerTransaction::ProcessTryingStateEvent(SIPTransEvent event) {
    if (Invite())
        return;
    switch (event) {
    case Recvd1xxFromTU:
        SetTimer(F, 0);
        Queue(tuResponse, "SIPServerTransaction::ProcessTryingStateEvent Recvd1XXFromTU");
        NewState(Proceeding);
        break;
    case Recvd2xxFromTU:
    case Recvd300To699FromTU:
    case Recvd200To699FromTU:
        CompleteNonInvite("SIPServerTransaction::ProcessTryingStateEvent RecvdFinalFromTU");
        break;
    case TimerFFires:
        if (tuResponseCode == RC_NoCode) {
            SIPStackServices::Trace(1, "SIPServerTransaction %p %s unanswered for %u ms; ended\n",
                                    static_cast<void*>(this), methodText.c_str(), kUnansweredMs);
            End(event);
        }
        break;
    default:
        break;
    }
}

void SIPServerTransaction::ProcessProceedingStateEvent(SIPTransEvent event) {
    if (!Invite()) {
        switch (event) {
        case Recvd1xxFromTU:
            Queue(tuResponse, "SIPServerTransaction::ProcessProceedingStateEvent Recvd1XXFromTU");
            break;
        case Recvd2xxFromTU:
        case Recvd300To699FromTU:
        case Recvd200To699FromTU:
            CompleteNonInvite("SIPServerTransaction::ProcessProceedingStateEvent RecvdFinalFromTU");
            break;
        // The provisional response last given by the user is repeated, not the request handed over
        // again.
        case RequestReceived:
            Queue(tuResponse, "SIPServerTransaction::ProcessProceedingStateEvent RequestReceived");
            break;
        case TransportError:
            Report(event);
            End(event);
            break;
        default:
            break;
        }
        return;
    }
    switch (event) {
    case Recvd1xxFromTU:
        SetTimer(F, 0);
        Queue(tuResponse, "SIPServerTransaction::ProcessProceedingStateEvent Recvd1XXFromTU");
        break;
    case Recvd300To699FromTU:
        SetTimer(F, 0);
        Queue(tuResponse, "SIPServerTransaction::ProcessProceedingStateEvent Recvd300To699FromTU");
        // Only an unreliable transport needs the response repeated, so Timer G is left off
        // otherwise. Timer H runs in both cases, because the ACK can fail to come on any
        // transport.
        if (!Reliable()) {
            intervalG = kT1;
            SetTimer(G, kT1);
        }
        SetTimer(H, kLong);
        NewState(Completed);
        break;
    case Recvd2xxFromTU: {
        SetTimer(F, 0);
        // The 2xx and its retransmissions belong to the dialog: the
        // transport sends it once and deletes it.
        SIPMessage* response = tuResponse;
        // Clearing the member leaves the transaction no pointer to a message the transport will
        // delete.
        tuResponse = nullptr;
        SIPStackServices::Trace(
            2, "SIPServerTransaction::ProcessProceedingStateEvent Recvd2xxFromTU QMsgFromTransaction msg %p\n",
            static_cast<void*>(response));
        // The null stands where Send100Trying passes this: the transaction ends just below, so the
        // queued message must not refer to it.
        if (sip != nullptr && sip->GetTransport() != nullptr)
            sip->GetTransport()->QMsgFromTransaction(new SIPTransMsg(response, nullptr, true));
        else
            delete response;
        End(event);
        break;
    }
    case InviteReceived:
        // The user's last response takes precedence; a 100 is built only while none exists and a
        // request is held in peerRequest.
        if (tuResponse != nullptr) {
            Queue(tuResponse, "SIPServerTransaction::ProcessProceedingStateEvent InviteReceived");
        } else if (peerRequest != nullptr) {
            SIPStackServices::Trace(2,
                                    "SIPServerTransaction::ProcessProceedingStateEvent InviteReceived Send100Trying\n");
            Send100Trying(peerRequest);
        }
        break;
    case TimerFFires:
        // A provisional answer leaves the state at Proceeding, so the code is checked to keep a
        // late Timer F from ending an answered INVITE.
        if (tuResponseCode == RC_NoCode) {
            SIPStackServices::Trace(1, "SIPServerTransaction %p %s unanswered for %u ms; ended\n",
                                    static_cast<void*>(this), methodText.c_str(), kUnansweredMs);
            End(event);
        }
        break;
    case TransportError:
        Report(event);
        End(event);
        break;
    default:
        break;
    }
}

// Answers from the user have no case here, so the first final response stands.
void SIPServerTransaction::ProcessCompletedStateEvent(SIPTransEvent event) {
    if (!Invite()) {
        if (event == RequestReceived)
            Queue(tuResponse, "SIPServerTransaction::ProcessCompletedStateEvent RequestReceived");
        else if (event == TimerJFires)
            End(event);
        else if (event == TransportError) {
            Report(event);
            End(event);
        }
        return;
    }
    switch (event) {
    case TimerGFires:
        Queue(tuResponse, "SIPServerTransaction::ProcessCompletedStateEvent TimerGFires");
        if (!Reliable()) {
            // The wait doubles up to kT2. If kT1 were 500 and kT2 4000, the waits would be 500,
            // 1000, 2000, 4000, 4000. The second test matters when doubling overshoots: from 2400
            // it gives 4800, cut to 4000.
            intervalG = intervalG < static_cast<int32_t>(kT2) ? intervalG * 2 : static_cast<int32_t>(kT2);
            if (intervalG > static_cast<int32_t>(kT2))
                intervalG = kT2;
            SetTimer(G, static_cast<uint32_t>(intervalG));
        }
        break;
    case TimerHFires:
        Report(event);
        End(event);
        break;
    case InviteReceived:
        Queue(tuResponse, "SIPServerTransaction::ProcessCompletedStateEvent InviteReceived");
        break;
    case ACKReceived:
        SetTimer(G, 0);
        SetTimer(I, kShort);
        NewState(Confirmed);
        break;
    case TransportError:
        Report(event);
        End(event);
        break;
    default:
        break;
    }
}

void SIPServerTransaction::ProcessConfirmedStateEvent(SIPTransEvent event) {
    if (event == TimerIFires)
        End(event);
}

void SIPServerTransaction::ProcessTerminatedStateEvent(SIPTransEvent) { Terminate(); }

// Goes to the transport directly and leaves tuResponse untouched, so a later answer from the user
// is handled as the first one.
void SIPServerTransaction::Send100Trying(SIPMessage* request) {
    if (request == nullptr)
        return;
    OSIndirectList headers(0);
    OSListIterator it(&request->headers);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* h = static_cast<SIPMsgHdr*>(o);
        // These headers are copied in the order of the request, which keeps several Via or
        // Record-Route entries in sequence. They are duplicates because the request keeps its own.
        switch (h->kind) {
        case HDR_Via:
        case HDR_To:
        case HDR_From:
        case HDR_Call_ID:
        case HDR_CSeq:
        case HDR_Record_Route:
            headers.Append(h->Duplicate());
            break;
        default:
            break;
        }
    }
    headers.Append(new SIPMsgHdr(SIPData("Allow"), SIPStackServices::GetAllow(), HDR_Allow));
    headers.Append(new SIPMsgHdr(SIPData("Content-Length"), SIPData("0"), HDR_Content_Length));
    SIPMessage* response = SIPStackServices::FormResponseMessage(RC_100, request->errorText, &headers);
    // Address, port and transport are taken as one set: the send values if the request has a send
    // address, else the receive values.
    if (!request->sendAddress.empty())
        response->SetSendInfo(request->sendAddress, request->sendPort, request->sendTransport);
    else
        response->SetSendInfo(request->receiveAddress, request->receivePort, request->receiveTransport);
    SIPStackServices::Trace(2, "SIPServerTransaction::Send100Trying ActionMessage msg %p\n",
                            static_cast<void*>(response));
    if (sip == nullptr || sip->GetTransport() == nullptr) {
        delete response;
        return;
    }
    sip->GetTransport()->ActionMessage(new SIPTransMsg(response, this, true));
}
