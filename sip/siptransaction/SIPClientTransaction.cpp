/*
 * Runs the client side of a SIP transaction as a state machine: one handler per state takes an
 * event, sends or repeats tuRequest, sets timers and moves on. An INVITE starts in Calling, other
 * requests in Trying; a provisional response leads to Proceeding and a final one to Completed,
 * except that a 2xx to an INVITE ends the transaction at once. The response being handled waits in
 * peerResponse; TakeResponse passes it to the user and clears it, so SendACK, which reads it, has
 * to run first.
 */
#include "sip/siptransaction/SIPClientTransaction.h"

#include "sip/sipdata/SIPMessage.h"
#include "sip/siptransaction/SIPTransactionServices.h"
#include "sip/siptransaction/SIPTransactionUser.h"
#include "sip/siptransport/SIPTransMsg.h"
#include "sip/siptransport/SIPTransport.h"

SIPClientTransaction::SIPClientTransaction(SIPTransactionServices* stack, SIPTransportType via,
                                           SIPTransactionUser* user, SIPMessage* first)
    : SIPTransaction(stack, Client, via, user, first) {
    SIPStackServices::Trace(1, "SIPClientTransaction::SIPClientTransaction CONSTR %p TS %s TB %s TM %s\n",
                            static_cast<void*>(this), sentBy.c_str(), branch.c_str(), methodText.c_str());
}

SIPClientTransaction::~SIPClientTransaction() {
    SIPStackServices::Trace(1, "SIPClientTransaction::~SIPClientTransaction DESTR %p TS %s TB %s TM %s\n",
                            static_cast<void*>(this), sentBy.c_str(), branch.c_str(), methodText.c_str());
}

void SIPClientTransaction::TakeResponse(bool withTransaction) {
    // Cleared before the hand-over, so the transaction keeps no pointer to a response it has given
    // away. Without a user the response is deleted here. A 2xx to an INVITE is reported with a
    // null transaction, as the callers end it right after.
    SIPMessage* response = peerResponse;
    peerResponse = nullptr;
    if (response == nullptr)
        return;
    if (tu == nullptr) {
        delete response;
        return;
    }
    tu->ActionMessage(withTransaction ? this : nullptr, response);
}

void SIPClientTransaction::ProcessInitialStateEvent(SIPTransEvent event) {
    if (event == InviteReceived) {
        SIPStackServices::Trace(2, "SIPClientTransaction::ProcessInitialStateEvent InviteReceived MyUser %p\n",
                                static_cast<void*>(tu));
        Queue(tuRequest, "SIPClientTransaction::ProcessInitialStateEvent InviteReceived");
        // Only an unreliable transport needs repeats; timer B bounds the wait on both kinds.
        if (!Reliable()) {
            intervalA = kT1;
            SetTimer(A, kT1);
        }
        SetTimer(B, kTimerB);
        NewState(Calling);
    } else if (event == RequestReceived) {
        SIPStackServices::Trace(2, "SIPClientTransaction::ProcessInitialStateEvent RequestReceived MyUser %p\n",
                                static_cast<void*>(tu));
        Queue(tuRequest, "SIPClientTransaction::ProcessInitialStateEvent RequestReceived");
        if (!Reliable()) {
            intervalE = kT1;
            SetTimer(E, kT1);
        }
        SetTimer(F, kLong);
        NewState(Trying);
    }
}

void SIPClientTransaction::CompleteInvite() {
    // The ACK is built from peerResponse, so it precedes TakeResponse. The state is also set
    // before that call, so the user is told with the transaction already in Completed. Timer D
    // keeps it there to acknowledge repeated finals.
    SendACK();
    SetTimer(D, Reliable() ? kShort : kLong);
    NewState(Completed);
    TakeResponse(true);
}

void SIPClientTransaction::ProcessCallingStateEvent(SIPTransEvent event) {
    switch (event) {
    case TimerAFires:
        Queue(tuRequest, "SIPClientTransaction::ProcessCallingStateEvent TimerAfires");
        if (!Reliable()) {
            // The gap doubles without a cap: repeats go out T1, 3 T1 and 7 T1 after the first
            // sending, and so on until a response or timer B.
            intervalA *= 2;
            SetTimer(A, static_cast<uint32_t>(intervalA));
        }
        break;
    case TimerBFires:
        Report(event);
        End(event);
        break;
    case Recvd1xx:
        // Proceeding ignores timers A and B for an INVITE, so a provisional response stops both
        // the repeats and the timeout.
        NewState(Proceeding);
        TakeResponse(true);
        break;
    case Recvd2xx:
        TakeResponse(false);
        End(event);
        break;
    case Recvd300To699:
        CompleteInvite();
        break;
    case TransportError:
        Report(event);
        End(event);
        break;
    default:
        break;
    }
}

void SIPClientTransaction::NonInviteEvent(SIPTransEvent event, const char* handler) {
    switch (event) {
    case TimerEFires:
        if (!Reliable()) {
            // Doubles up to T2: with a T1 of 500 and a T2 of 4000 the gaps would be 500, 1000,
            // 2000, 4000 and then 4000 each time.
            intervalE = intervalE < static_cast<int32_t>(kT2) ? intervalE * 2 : static_cast<int32_t>(kT2);
            if (intervalE > static_cast<int32_t>(kT2))
                intervalE = kT2;
            SetTimer(E, static_cast<uint32_t>(intervalE));
        }
        Queue(tuRequest, handler);
        break;
    case TimerFFires:
        SIPStackServices::Trace(2, "%s TimerFFires MyUser %p\n", handler, static_cast<void*>(tu));
        Report(event);
        End(event);
        break;
    case Recvd1xx:
        NewState(Proceeding);
        TakeResponse(true);
        break;
    case Recvd2xx:
    case Recvd300To699:
    case Recvd200To699:
        // For these requests Completed acts on timer K alone, so repeated finals are absorbed and
        // a late timer E or F does nothing.
        SetTimer(K, kShort);
        NewState(Completed);
        TakeResponse(true);
        break;
    case TransportError:
        Report(event);
        End(event);
        break;
    default:
        break;
    }
}

void SIPClientTransaction::ProcessTryingStateEvent(SIPTransEvent event) {
    if (!Invite())
        NonInviteEvent(event, "SIPClientTransaction::ProcessTryingStateEvent TimerEFires");
}

void SIPClientTransaction::ProcessProceedingStateEvent(SIPTransEvent event) {
    if (!Invite()) {
        NonInviteEvent(event, "SIPClientTransaction::ProcessProceedingStateEvent TimerEFires");
        return;
    }
    switch (event) {
    case Recvd1xx:
        TakeResponse(true);
        break;
    case Recvd2xx:
        TakeResponse(false);
        End(event);
        break;
    case Recvd300To699:
        CompleteInvite();
        break;
    default:
        break;
    }
}

void SIPClientTransaction::ProcessCompletedStateEvent(SIPTransEvent event) {
    if (Invite()) {
        // A repeated final suggests that the ACK was lost: it is acknowledged again but not passed
        // to the user a second time.
        if (event == Recvd300To699)
            SendACK();
        else if (event == TimerDFires)
            End(event);
        else if (event == TransportError) {
            Report(event);
            End(event);
        }
        return;
    }
    if (event == TimerKFires)
        End(event);
}

void SIPClientTransaction::ProcessTerminatedStateEvent(SIPTransEvent) { Terminate(); }

void SIPClientTransaction::SendACK() {
    SIPMessage* invite = tuRequest;
    SIPMessage* final = peerResponse;
    if (invite == nullptr || final == nullptr || invite->GetReqLine() == nullptr)
        return;
    if (final->GetResponseCode() == RC_481)
        return;
    SIPRequestLine* line = nullptr;
    // ackTarget, when set, replaces the INVITE's Request-URI, except for a 487. A target that does
    // not parse is dropped, so that an ACK can still be built from the INVITE's line.
    if (!ackTarget.empty() && final->GetResponseCode() != RC_487) {
        line = new SIPRequestLine(SIPData("ACK ") + ackTarget + " SIP/2.0");
        if (!line->Parse() || line->GetURI() == nullptr) {
            SIPStackServices::Trace(0,
                                    "SIPClientTransaction::SendACK target %s does not parse; the INVITE's is taken\n",
                                    ackTarget.c_str());
            delete line;
            line = nullptr;
        }
    }
    if (line == nullptr) {
        // The INVITE's Request-URI: the ACK of a non-2xx goes where the INVITE went.
        line = invite->GetReqLine()->Duplicate();
        // Method text, method number and line text all have to change, as the duplicate still says
        // INVITE: "INVITE sip:a SIP/2.0" has its first blank at 6 and becomes "ACK sip:a SIP/2.0".
        line->methodText = "ACK";
        line->method = SIP_ACK;
        int space = line->text.Find(" ");
        line->text = SIPData("ACK") + (space == SIPData::npos ? SIPData() : line->text.SubString(space, SIPData::npos));
    }
    OSIndirectList headers(0);
    auto copy = [&](SIPMsgHdr* h) {
        if (h != nullptr)
            headers.Append(h->Duplicate());
    };
    // The far end matches this ACK to its INVITE by the Via branch, so the top Via is the INVITE's
    // own. To comes from the response because that one carries the far end's tag.
    copy(invite->topVia);
    copy(invite->from);
    copy(final->to);
    copy(invite->callIdHdr);
    headers.Append(new SIPMsgHdr(SIPData("CSeq"), invite->cseqNumberText + " ACK", HDR_CSeq));
    OSIndirectList routes(0);
    invite->GetMsgHdrs(&routes, HDR_Route);
    OSListIterator it(&routes);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        copy(static_cast<SIPMsgHdr*>(o));
    routes.Flush();
    copy(invite->GetMsgHdr(HDR_User_Agent));
    headers.Append(new SIPMsgHdr(SIPData("Content-Length"), SIPData("0"), HDR_Content_Length));
    SIPMessage* ack = SIPStackServices::FormRequestMessage(line, &headers);
    ack->SetSendInfo(invite->sendAddress, invite->sendPort, invite->sendTransport);
    SIPStackServices::Trace(2, "SIPClientTransaction::SendACK QMsgFromTransaction msg %p\n", static_cast<void*>(ack));
    // With no transport to take it over, the ACK is freed here.
    if (sip == nullptr || sip->GetTransport() == nullptr) {
        delete ack;
        return;
    }
    sip->GetTransport()->QMsgFromTransaction(new SIPTransMsg(ack, this, true));
}
