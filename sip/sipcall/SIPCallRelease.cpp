// The end of a SIP call as the record asks for it: CANCEL for our INVITE
// that has no final answer, an error response by the release cause for an
// incoming INVITE that was never answered, BYE for a confirmed dialog; and
// the BYE, CANCEL and response texts themselves. The texts are written here
// line by line: every value in them loses its CR and LF, and a display name
// has its quotes and backslashes escaped.

#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMessageLine.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/sipdata/SIPRequestLine.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPProxyServer.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"
#include "sip/siptransaction/SIPTransaction.h"

#include <vector>

namespace {

// Picks the one message that ends a call from the state of its dialog, then writes it. Disconnect
// reads acked, outgoing and finalResponse and hands over to CancelInvite, SendResponse or
// SendRequest; a transfer in progress goes to SendNotify and DissolveTransfer instead. When the
// moment for a message has not come, a flag on the dialog (byeOnAck, cancelOnProvisional) records
// what is owed and nothing is sent. Several of these paths end the dialog or queue the call for
// deletion, so the code returns right after them and does not touch either again.
SIPData Clean(const SIPData& text) {
    SIPData out;
    for (char c : text.View())
        if (c != '\r' && c != '\n' && c != '\0')
            out += c;
    return out;
}

// One response code and the release causes that are answered with it.
struct CauseRow {
    SIPResponseCode code;
    std::vector<int> causes;
};

// Each cause stands in one row only, so the order of the rows does not matter; a cause added twice
// would be answered by the earlier row. Causes left out, 16 and 17 among them, get the 486 that
// MapCauseToResponse falls back to.
const CauseRow kCauses[] = {
    {RC_403, {21, 57}},
    {RC_404, {1, 2, 3, 26, 82, 83, 91, 95}},
    {RC_408, {18}},
    {RC_410, {22}},
    {RC_480, {19, 20, 31}},
    {RC_484, {28}},
    {RC_488, {65, 70, 81, 84, 85, 96, 97, 98, 99, 100, 101}},
    {RC_500, {111, 127}},
    {RC_501, {29, 79}},
    {RC_502, {27}},
    {RC_503, {34, 38, 41, 42, 43, 44, 47, 49, 50, 58, 63, 66, 69, 88}},
    {RC_504, {102}},
};

}  // namespace

// Scans the table row by row: cause 34 is found in the RC_503 row, cause 16 in none and so gives
// RC_486. Values outside 1 to 127, such as a 0 for no cause, skip the scan and give RC_486 too.
SIPResponseCode SIPCall::MapCauseToResponse(int cause) {
    if (cause < 1 || cause > 127)
        return RC_486;
    for (const CauseRow& row : kCauses)
        for (int c : row.causes)
            if (c == cause)
                return row.code;
    return RC_486;
}

// The tests run from the least established dialog to the most: no dialog, a final answer without
// its ACK, no final answer, a transfer on a confirmed dialog, and last the plain BYE. Each branch
// returns, so one release takes one path; moving a test changes which message goes out.
void SIPCall::Disconnect(H323Reason reason) {
    if (sip != nullptr)
        sip->CallReleased(this);
    SIPDialog* d = dialog;
    // Without a dialog there is no far end to tell, so the call is only handed over for deletion.
    if (d == nullptr) {
        if (sip != nullptr)
            sip->DeleteUndialledCall(this);
        return;
    }
    SIPCallServices* aEnd = d->aEnd.get();
    const char* number = aEnd != nullptr && static_cast<SIPCall*>(aEnd)->calledNumberA[0] != '\0'
                             ? static_cast<SIPCall*>(aEnd)->calledNumberA
                             : "NONUMBER";
    SIPStackServices::Trace(1, "SIPCall::Disconnect for AEND %p destNumber %s bend %p\r\n", static_cast<void*>(aEnd),
                            number, static_cast<void*>(d->bEnd));
    releaseReason = reason;
    // This must come before the general test for a missing ACK below, which would answer an INVITE
    // that already has its final answer a second time.
    if (!d->acked && !outgoing && d->finalResponse) {
        // Our 200 is out: the dialog ends with BYE once its ACK has come.
        SIPStackServices::Trace(1, "SIPCall::Disconnect dialog %p waits for the ACK to send BYE\r\n",
                                static_cast<void*>(d));
        d->byeOnAck = true;
        return;
    }
    if (!d->acked) {
        if (outgoing) {
            // A release, not a re-dial: the 487 of this CANCEL ends the call.
            d->overlapCancel = false;
            CancelInvite();
        } else {
            // An incoming call still without a final answer: the cause picks the error, for
            // example 404 for cause 1.
            SendResponse(MapCauseToResponse(reason.GetCause()));
        }
        return;
    }
    // A transfer the far end runs on the dialog: no BYE; the far end hears
    // how the transfer stands, and the transfer is dissolved.
    auto* referCall = d->interimRequest != nullptr ? static_cast<SIPCall*>(d->interimRequest->aEnd) : nullptr;
    // The call being released can be the transferring call or the REFER's own call, as both hang
    // on this dialog. That is why the NOTIFYs below go out through the dialog's A end and not
    // through this object.
    if (referCall != nullptr && referCall->referred) {
        SIPStackServices::Trace(1, "SIPCall::Disconnect also for AEND %p destNumber %s\r\n",
                                static_cast<void*>(referCall),
                                referCall->calledNumberA[0] != '\0' ? referCall->calledNumberA : "NONUMBER");
        // The number this call was made to is the referrer itself: neither a NOTIFY nor a BYE is
        // sent.
        if (!referrerUser.empty() && referrerUser == calledNumberA)
            return;
        auto* aEndCall = static_cast<SIPCall*>(d->aEnd.get());
        if (aEndCall == nullptr)
            return;
        // The transfer names a call of ours and its record has been asked for the identification.
        // The far end hears 100, so its subscription stays active, and the REFER is kept for the
        // result or error that is still to come.
        if (referCall->identifyInvoked) {
            aEndCall->SendNotify(RC_100);
            return;
        }
        // Read before SendNotify, because a NOTIFY of 486 changes these fields: with both set it
        // ends the dialog, and with terminated alone it clears that flag. After the first case d
        // must not be used.
        const bool goneAlready = d->terminated && d->byeed;
        aEndCall->SendNotify(RC_486);
        if (goneAlready)
            return;
        // Passing this call tells DissolveTransfer who is releasing. If it is the call made for
        // the REFER, it is queued for deletion instead of being deleted while this method still
        // runs on it.
        aEndCall->DissolveTransfer(this);
        return;
    }
    SendRequest(SIP_BYE);
}

// Looks for our INVITE among the client transactions and takes one of three ways: no open INVITE
// ends the call locally, one in Calling postpones the CANCEL, one in Proceeding is cancelled now.
// Needs a dialog; Disconnect has checked it.
void SIPCall::CancelInvite() {
    SIPDialog* d = dialog;
    d->releasedUnanswered = true;
    SIPProxyServer* agent = d->proxyServer;
    SIPTransaction* invite = nullptr;
    if (agent != nullptr) {
        OSIndirectList cts(0);
        agent->GetCTS(&cts);
        OSListIterator it(&cts);
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            auto* t = static_cast<SIPTransaction*>(o);
            // Only an INVITE without a final answer counts, since a CANCEL has no effect on a
            // completed one. With several open, the last in the list is taken.
            if (t->method == SIP_INVITE && (t->state == SIPTransaction::Calling || t->state == SIPTransaction::Proceeding))
                invite = t;
        }
        cts.Flush();
    }
    if (invite == nullptr) {
        // Nothing of the call is out there to cancel: it ends here. The
        // call leaves its dialog and is deleted once the record that
        // releases it has let go.
        SIPStackServices::Trace(1, "SIPCall::Disconnect dialog %p has no INVITE out: ended locally\r\n",
                                static_cast<void*>(d));
        // Call and dialog let go of each other before the dialog ends, so that its end does not
        // take this call along while the method is still running.
        d->ReleaseAEnd();
        dialog = nullptr;
        if (agent != nullptr)
            agent->DialogTerminated(d);
        else
            delete d;
        sip->DeleteUndialledCall(this);
        return;
    }
    if (invite->state == SIPTransaction::Calling) {
        // A CANCEL may only follow a provisional answer.
        SIPStackServices::Trace(1, "SIPCall::Disconnect dialog %p: CANCEL waits for a provisional answer\r\n",
                                static_cast<void*>(d));
        // Nothing is sent yet; the flag keeps the CANCEL owed to the dialog, and disconnecting
        // marks it as ending just as SendRequest does for a CANCEL that goes out at once.
        d->cancelOnProvisional = true;
        d->disconnecting = true;
        return;
    }
    SendRequest(SIP_CANCEL);
}

// Builds the request as text from the dialog and its first INVITE, parses it back into a message
// and hands it to the stack. A BYE is a new request inside the dialog, while a CANCEL has to
// mirror the INVITE it cancels; most of the choices below follow from that difference.
void SIPCall::SendRequest(SIPMethod method) {
    SIPDialog* d = dialog;
    if (d == nullptr || d->proxyServer == nullptr || sip == nullptr || (method != SIP_BYE && method != SIP_CANCEL))
        return;
    // While the call made for a REFER is still kept, the dialog carries the transfer and gets no
    // BYE.
    if (method == SIP_BYE && d->interimRequest != nullptr && d->interimRequest->aEnd != nullptr &&
        d->interimRequest->aEnd->referKept)
        return;
    SIPProxyServer* agent = d->proxyServer;
    SIPMessage* invite = d->initialRequest.get();
    // Without the INVITE there are no addresses, transport or Call-ID to build from, so the dialog
    // is ended without a message.
    if (invite == nullptr) {
        SIPStackServices::Trace(1, "SIPCall::SendRequest No initialreqmsg SIPMethod %d\n", static_cast<int>(method));
        // Collected first and ended afterwards, so that the stack's list is not walked while its
        // transactions are being terminated.
        std::vector<SIPTransaction*> mine;
        OSListIterator it(&sip->transactions);
        for (OSListObj* o; (o = it.Next()) != nullptr;)
            if (static_cast<SIPTransaction*>(o)->tu == agent)
                mine.push_back(static_cast<SIPTransaction*>(o));
        for (SIPTransaction* t : mine) {
            // The agent's list and its three current pointers drop the transaction, and the
            // transaction drops the agent, before it is terminated; otherwise either side could be
            // left pointing at the other after its end.
            agent->CTSRemove(t);
            if (agent->GetCurrST() == t)
                agent->SetCurrST(nullptr);
            if (agent->GetCurrCT() == t)
                agent->SetCurrCT(nullptr);
            if (agent->GetCancelST() == t)
                agent->SetCancelST(nullptr);
            t->tu = nullptr;
            sip->TransactionTerminated(t);
        }
        agent->DialogTerminated(d);
        return;
    }
    const bool bye = method == SIP_BYE;
    // From and To are kept as the INVITE had them, so our side is From on an outgoing call and To
    // on an incoming one. A BYE on an incoming call therefore goes out with the two swapped, tags
    // included.
    const SIPData& localURI = outgoing ? d->fromURI : d->toURI;
    const SIPData& remoteURI = outgoing ? d->toURI : d->fromURI;
    const SIPData& localTag = outgoing ? d->fromTag : d->toTag;
    const SIPData& remoteTag = outgoing ? d->toTag : d->fromTag;
    const SIPTransportType transport = outgoing ? invite->sendTransport : invite->receiveTransport;

    SIPData target;
    // A BYE goes to the remote target, or to the remote URI if none is known. The CANCEL of an
    // unconfirmed INVITE repeats that INVITE's request URI, as the two must agree.
    if (bye)
        target = !d->remoteTarget.empty() ? d->remoteTarget : remoteURI;
    else
        target = d->acked && !d->remoteTarget.empty() ? d->remoteTarget
                                                      : (invite->GetReqLine() != nullptr ? invite->GetReqLine()->uriText
                                                                                         : remoteURI);
    SIPData lastRoute;
    auto* firstRoute = static_cast<SIPMsgHdr*>(d->routeSet.FirstObject());
    // A first route without lr is a strict router, which expects its own URI as the request
    // target; the real target then moves to the end of the routes. With routes p1 (no lr) and p2
    // and target bob, the BYE is addressed to p1 and carries Route p2, then Route bob.
    if (bye && firstRoute != nullptr && firstRoute->uri && firstRoute->uri->GetParam("lr") == nullptr) {
        lastRoute = target;
        target = firstRoute->uri->text;
    }
    SIPData text = SIPData(bye ? "BYE " : "CANCEL ") + Clean(target) + " SIP/2.0\r\n";
    if (bye) {
        OSListIterator routes(&d->routeSet);
        for (OSListObj* o; (o = routes.Next()) != nullptr;) {
            auto* route = static_cast<SIPMsgHdr*>(o);
            // Leaves out the strict router that has just become the request target.
            if (route->uri && route->uri->text != target)
                text += SIPData("Route: <") + Clean(route->uri->text) + ">\r\n";
        }
        if (!lastRoute.empty())
            text += SIPData("Route: <") + Clean(lastRoute) + ">\r\n";
    }
    // The far end matches a CANCEL to its INVITE by the branch, so that one is reused; a BYE opens
    // a transaction of its own and needs a fresh one.
    text += SIPData("Via: SIP/2.0/") + (transport == SIP_UDP ? "UDP " : "TCP ") + Clean(agent->sentBy) + ";branch=" +
            (bye ? SIPStackServices::Branch() : Clean(invite->branch)) + "\r\n";
    SIPRemoteRegistration* registration = Registration();
    SIPData display;
    // The first name present wins: the one set for an outgoing call, then the registration's user,
    // then the calling name. With none of them the From line has no quoted part.
    if (outgoing && !fromDisplay.empty())
        display = fromDisplay;
    else if (registration != nullptr && !registration->authUser.empty())
        display = registration->authUser;
    else if (!callingName.empty())
        display = callingName;
    display = Clean(display);
    text += SIPData("From: ") +
            (display.empty() ? SIPData() : SIPData("\"") + SIPMessageLine::EscapeQuoted(display) + "\" ") + "<" +
            Clean(localURI) + ">" + (localTag.empty() ? SIPData() : SIPData(";tag=") + Clean(localTag)) + "\r\n";
    // An INVITE that opens a dialog has no To tag, and its CANCEL must repeat that To as it was,
    // even if a provisional answer has since supplied a tag.
    const bool withTag = !remoteTag.empty() && (bye || d->acked);
    text += SIPData("To: <") + Clean(remoteURI) + ">" + (withTag ? SIPData(";tag=") + Clean(remoteTag) : SIPData()) +
            "\r\n";
    SIPData callIdValue = invite->callIdHdr != nullptr ? invite->callIdHdr->GetBody() : invite->callId;
    text += SIPData("Call-ID: ") + Clean(callIdValue) + "\r\n";
    // A BYE takes the next number of the counter that SendNotify also advances; a CANCEL keeps the
    // INVITE's. After an INVITE numbered 5 with the counter at 5, that gives 5 CANCEL or 6 BYE.
    const uint32_t number = bye ? ++cseq : static_cast<uint32_t>(invite->cseqNumber);
    text += SIPData("CSeq: ") + SIPData(static_cast<unsigned long>(number)) + (bye ? " BYE" : " CANCEL") + "\r\n";
    if (!bye) {
        // A CANCEL follows the INVITE's own Route lines and not the dialog's route set, so that it
        // passes the same proxies.
        OSIndirectList routes(0);
        invite->GetMsgHdrs(&routes, HDR_Route);
        OSListIterator it(&routes);
        for (OSListObj* o; (o = it.Next()) != nullptr;)
            text += SIPData("Route: ") + Clean(static_cast<SIPMsgHdr*>(o)->GetBody()) + "\r\n";
        routes.Flush();
    }
    // Credentials computed for this BYE from the challenge answered last,
    // never a copy of another request's.
    if (bye)
        text += CredentialsLine(SIPData("BYE"), Clean(target));
    text += SIPData("Max-Forwards: 70\r\nUser-Agent: ") + Clean(SIPStackServices::GetUserAgent()) +
            "\r\nContent-Length: 0\r\n\r\n";
    SIPMessage* request = SIPMessage::Parse(text);
    if (request == nullptr)
        return;
    // The request goes where the INVITE went; for an incoming INVITE without a send address, back
    // to where it came from.
    if (outgoing || !invite->sendAddress.empty())
        request->SetSendInfo(invite->sendAddress, invite->sendPort, invite->sendTransport);
    else
        request->SetSendInfo(invite->receiveAddress, invite->receivePort, invite->receiveTransport);
    d->disconnecting = true;
    if (bye)
        sip->OnOutgoingBye(this, request);
    else
        sip->OnOutgoingCancel(this, request);
}

// Answers the dialog's INVITE through the agent's current server transaction. A call that takes
// part in a transfer as the REFER's call sends nothing here.
void SIPCall::SendResponse(SIPResponseCode code) {
    SIPDialog* d = dialog;
    if (referred || d == nullptr || d->proxyServer == nullptr || d->initialRequest == nullptr)
        return;
    SIPMessage* invite = d->initialRequest.get();
    // Made once and kept in the dialog, because later answers and our own requests have to carry
    // the same tag.
    if (d->toTag.empty())
        d->toTag = SIPStackServices::Tag();
    OSIndirectList headers(0);
    OSListIterator it(&invite->headers);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* h = static_cast<SIPMsgHdr*>(o);
        // These are the headers an answer must echo. They are taken in the INVITE's order, which
        // keeps several Via lines in the sequence that leads the answer back.
        if (h->kind != HDR_Via && h->kind != HDR_From && h->kind != HDR_Call_ID && h->kind != HDR_CSeq &&
            h->kind != HDR_Record_Route && h->kind != HDR_To)
            continue;
        SIPMsgHdr* copy = h->Duplicate();
        if (copy == nullptr)
            continue;
        if (h->kind == HDR_To) {
            // Removing before adding leaves one tag, the dialog's, even when the INVITE's To
            // already had one.
            copy->RemoveParam(SIPData("tag"));
            copy->AddParam("tag", d->toTag);
        }
        headers.Append(copy);
    }
    // Our own Contact and User-Agent, never the caller's.
    headers.Append(new SIPMsgHdr(SIPData("Contact"), ContactLine(invite->receiveTransport), HDR_Contact));
    headers.Append(new SIPMsgHdr(SIPData("User-Agent"), SIPStackServices::GetUserAgent(), HDR_User_Agent));
    headers.Append(new SIPMsgHdr(SIPData("Allow"), SIPStackServices::GetAllow(), HDR_Allow));
    headers.Append(new SIPMsgHdr("Content-Length", 0, HDR_Content_Length));
    SIPMessage* response = SIPStackServices::FormResponseMessage(code, SIPData(), &headers);
    // The message's own fields are set to match the headers copied above; toTag comes from the
    // dialog, since the INVITE's may be empty.
    response->methodText = invite->methodText;
    response->callId = invite->callId;
    response->fromTag = invite->fromTag;
    response->toTag = d->toTag;
    response->branch = invite->branch;
    response->sentBy = invite->sentBy;
    response->cseqNumber = invite->cseqNumber;
    response->cseqNumberText = invite->cseqNumberText;
    // In effect the INVITE's send address is used when it has one, and otherwise the address it
    // was received from.
    if (!invite->receiveAddress.empty() && !invite->sendAddress.empty())
        response->SetSendInfo(invite->sendAddress, invite->sendPort, invite->sendTransport);
    else if (!invite->receiveAddress.empty())
        response->SetSendInfo(invite->receiveAddress, invite->receivePort, invite->receiveTransport);
    else
        response->SetSendInfo(invite->sendAddress, invite->sendPort, invite->sendTransport);
    SIPProxyServer* agent = d->proxyServer;
    SIPTransaction* st = agent->GetTransaction(agent->GetCurrST(), "CURRST");
    // No transaction takes the answer over, so it is deleted here, and finalResponse stays as it
    // was.
    if (st == nullptr) {
        delete response;
        return;
    }
    // The INVITE server transaction resends an error answer itself, until
    // its ACK. After an error answer the dialog can never be confirmed: it
    // ends here, and the record that released the call hears no release.
    const bool ends = code >= RC_300 && !d->finalResponse;
    if (code >= RC_200)
        d->finalResponse = true;
    st->ReceiveFromTU(response);
    // d is only compared as a pointer here: handing over the answer may already have ended the
    // dialog, and it is ended now only if the agent still holds it.
    if (ends && agent->FirstDialog() == d)
        agent->DialogTerminated(d);
}
