// Transfer, park and pickup as a SIP call asks for them: the transfer
// REFER on the dialog of the user's other call, whose Refer-To names the
// party of the transferred call (with Replaces for its dialog once it is
// confirmed); the park REFER to the PBX's park service "sip:park@" with the
// position as ";orbit=", whose Refer-To replaces the parked dialog; and the
// dialog SUBSCRIBE (Expires 0) that fetches the state of the call to pick
// up. Park and pickup run in user agents and dialogs of their own, which
// the far end's NOTIFYs reach. Every value written into a text loses its
// CR and LF; display names have quotes and backslashes escaped.

#include "h323/APDU.h"
#include "h323/CpRequestArg.h"
#include "h323/EndpointAddress.h"
#include "h323/H323Client.h"
#include "h323/H450Service.h"
#include "h323/PickrequArg.h"
#include "h323/tables/H4505_module.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMessageLine.h"
#include "sip/sipdata/SIPRequestLine.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPProxyServer.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"

#include <cctype>

namespace {

SIPData Clean(const SIPData& text) {
    SIPData out;
    for (char c : text.View())
        if (c != '\r' && c != '\n' && c != '\0')
            out += c;
    return out;
}

// A value inside a URI's header part: everything but the unreserved
// characters escaped (RFC 3261 section 25.1).
SIPData EscapeHeaderValue(const SIPData& text) {
    static const char kHex[] = "0123456789ABCDEF";
    SIPData out;
    // Each byte is widened as unsigned: a negative char would be outside what isalnum accepts and
    // would give a negative index into the digit table.
    for (char c : text.View()) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' ||
            c == '\'' || c == '(' || c == ')') {
            out += c;
        } else {
            out += '%';
            // The high half of the byte comes first: ";" is 0x3B, so 3 and B give "%3B", and "@"
            // is 0x40 and becomes "%40".
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        }
    }
    return out;
}

// '"' display '" ' or nothing.
SIPData Display(const SIPData& display) {
    return display.empty() ? SIPData() : SIPData("\"") + SIPMessageLine::EscapeQuoted(Clean(display)) + "\" ";
}

}  // namespace

// ---- Roles of the call's dialog ----------------------------------------------------------------------

namespace {

// The dialog's From and To seen as "ours" and "theirs", so that the request builders need not ask
// who started the call.
struct Roles {
    SIPData localURI, remoteURI, localTag, remoteTag;
    SIPTransportType transport = SIP_UDP;
};

// On an outgoing call the From side is local, on an incoming one the To side. Without a dialog the
// texts are empty and the transport is UDP; FormSubscribe recognises that case by the empty local
// URI.
Roles RolesOf(const SIPCall& call) {
    Roles r;
    SIPDialog* d = call.dialog;
    if (d == nullptr)
        return r;
    r.localURI = call.outgoing ? d->fromURI : d->toURI;
    r.remoteURI = call.outgoing ? d->toURI : d->fromURI;
    r.localTag = call.outgoing ? d->fromTag : d->toTag;
    r.remoteTag = call.outgoing ? d->toTag : d->fromTag;
    // The transport is the one our INVITE was sent over or theirs arrived on; without an initial
    // request the default stays.
    if (SIPMessage* invite = d->initialRequest.get())
        r.transport = call.outgoing ? invite->sendTransport : invite->receiveTransport;
    return r;
}

// The addressing of a BYE: ours go where the INVITE went, an incoming
// call's to where its INVITE came from (or was sent on).
void AddressLikeBye(SIPMessage* m, const SIPCall& call) {
    // Dereferenced without a test, so the dialog and its initial request must exist. FormRefer,
    // Park and FormSubscribe check both before this is reached.
    SIPMessage* invite = call.dialog->initialRequest.get();
    if (call.outgoing || !invite->sendAddress.empty())
        m->SetSendInfo(invite->sendAddress, invite->sendPort, invite->sendTransport);
    else
        m->SetSendInfo(invite->receiveAddress, invite->receivePort, invite->receiveTransport);
}

// Everything that is not UDP is written as TCP in the Via.
const char* ViaTransport(SIPTransportType t) { return t == SIP_UDP ? "UDP" : "TCP"; }

// The Route lines of a request in dialog d: its route set, in order.
SIPData RouteLines(SIPDialog& d) {
    // A route entry without a parsed URI adds no line, and an empty route set gives an empty text,
    // so the result can be appended to a request unconditionally.
    SIPData lines;
    OSListIterator it(&d.routeSet);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (auto* route = static_cast<SIPMsgHdr*>(o); route->uri)
            lines += SIPData("Route: <") + Clean(route->uri->text) + ">\r\n";
    return lines;
}

}  // namespace

// The digest user is what the PBX knows this side by, so it is shown in preference to the calling
// name. The text is returned as stored; Display cleans and quotes it.
SIPData SIPCall::ReferDisplay() const {
    SIPRemoteRegistration* r = Registration();
    if (r != nullptr && !r->authUser.empty())
        return r->authUser;
    return callingName;
}

// May come back empty when there is neither a registrar address nor a remote host. FormParkRefer
// and FormSubscribe then form no request.
SIPData SIPCall::ParkServiceHost() const {
    SIPRemoteRegistration* r = Registration();
    if (r != nullptr && !r->registrarAddr.empty())
        return Clean(r->registrarAddr);
    return remoteHost;
}

// Gives a call without a registration the first one of the stack, and the choice stays with the
// call, because Registration() reads the same two members afterwards. False means that there is no
// stack or no registration; Park relies on a true result for sip being set.
bool SIPCall::TakeFirstRegistration() {
    auto* first = sip != nullptr ? static_cast<SIPRemoteRegistration*>(sip->remoteRegistrations.FirstObject())
                                 : nullptr;
    if (first == nullptr)
        return false;
    // A call that runs under a registration keeps it.
    if (Registration() == nullptr) {
        phoneName = first->name;
        phoneSet = true;
    }
    return true;
}

// ---- Transfer --------------------------------------------------------------------------------------

SIPCall* SIPCall::TransferTarget(SIPCall* named) const {
    // Expects sip to be set, which Refer has checked. Agents of another kind, those without a
    // dialog and those whose dialog has no call are passed over, and so is this call itself.
    SIPCall* candidate = nullptr;
    OSListIterator it(&sip->proxyServers);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* agent = dynamic_cast<SIPProxyServer*>(static_cast<SIPUserAgent*>(o));
        SIPDialog* d = agent != nullptr ? agent->FirstDialog() : nullptr;
        auto* call = d != nullptr ? static_cast<SIPCall*>(d->aEnd.get()) : nullptr;
        if (call == nullptr || call == this)
            continue;
        SIPStackServices::Trace(3, "PS %p DIALOG %p CALL %p snum %s dnum %s", static_cast<void*>(agent),
                                static_cast<void*>(d), static_cast<void*>(call), call->callingNumber.c_str(),
                                call->destUser.c_str());
        // The call the record names is the one; without a name the last.
        if (named != nullptr && call == named)
            return call;
        candidate = call;
    }
    // A named call that is not in the list gives null instead of some other call, so that a
    // transfer cannot reach the wrong party. With calls A, B and C in the list and A asking
    // without a name, the result is C.
    return named != nullptr ? nullptr : candidate;
}

// Compares with the bare identity text, without the "@" and host that the Call-ID line adds.
// Unlike TransferTarget it may return this very call.
SIPCall* SIPCall::CallOfIdentity(const SIPData& identity) const {
    if (sip == nullptr || identity.empty())
        return nullptr;
    OSListIterator it(&sip->proxyServers);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* agent = dynamic_cast<SIPProxyServer*>(static_cast<SIPUserAgent*>(o));
        SIPDialog* d = agent != nullptr ? agent->FirstDialog() : nullptr;
        auto* call = d != nullptr ? static_cast<SIPCall*>(d->aEnd.get()) : nullptr;
        if (call != nullptr && identity == call->callIdText)
            return call;
    }
    return nullptr;
}

// The REFER travels on the other call's dialog and asks the far end there to call this call's
// party. If no other call is found or no REFER can be formed, neither call is marked as being
// transferred.
void SIPCall::Refer(SIPCall* named) {
    if (client == nullptr || sip == nullptr)
        return;
    SIPStackServices::Trace(3, "SIPCall::Refer THISCALL %p \n", static_cast<void*>(this));
    SIPCall* other = TransferTarget(named);
    if (other == nullptr) {
        SIPStackServices::Trace(1, "SIPCall::Refer call %p: no other call to transfer to\n",
                                static_cast<void*>(this));
        return;
    }
    // The roles matter: the object the method is called on carries the request, and the argument
    // supplies the Refer-To.
    SIPMessage* refer = other->FormRefer(this);
    if (refer == nullptr)
        return;
    SIPStackServices::Trace(1, "SIPCall::Refer REFERRING AND SENDING REFER smsg %p \n", static_cast<void*>(refer));
    SIPStackServices::Trace(3, "SIPCall::Refer SREQMSG->SENDON %s\n", refer->sendAddress.c_str());
    SIPStackServices::Trace(3, "SIPCall::Refer SREQMSG->SPORT %s\n", refer->sendPort.c_str());
    SIPStackServices::Trace(3, "SIPCall::Refer SREQMSG->STTYPE %d\n", static_cast<int>(refer->sendTransport));
    sip->OnOutgoingRefer(other, refer);
    // Both calls are marked and point at each other, so that the outcome can be handled from
    // either side.
    referPending = true;
    other->referPending = true;
    transferPartner = other;
    other->transferPartner = this;
}

// Builds the request as text and has it parsed, so the result is a complete message or null. Its
// sequence number is drawn from this call, whose dialog it runs in, and not from the transferred
// one.
SIPMessage* SIPCall::FormRefer(SIPCall* transferred) {
    SIPDialog* d = dialog;
    if (d == nullptr || d->proxyServer == nullptr || d->initialRequest == nullptr || transferred == nullptr ||
        transferred->dialog == nullptr)
        return nullptr;
    SIPMessage* invite = d->initialRequest.get();
    const Roles own = RolesOf(*this);
    const Roles theirs = RolesOf(*transferred);
    const SIPData& sentBy = d->proxyServer->sentBy;
    SIPRemoteRegistration* r = Registration();
    const SIPData port = r != nullptr ? SIPData(static_cast<int>(r->registrarPort)) : sip->localPortText;
    ++cseq;

    SIPData target;
    // An acknowledged outgoing call is addressed by the target its far end gave, an outgoing one
    // before that by the dialled number, and an incoming one by the Contact of its INVITE.
    if (outgoing && d->acked && !d->remoteTarget.empty())
        target = d->remoteTarget;
    else if (outgoing)
        target = SIPData("sip:") + destUser + "@" + remoteHost + ":" + port;
    else
        target = invite->contactURIText;
    if (target.empty())
        return nullptr;
    const SIPData branch = SIPStackServices::Branch();
    // The initial request keeps a branch it already has; only an empty one is filled.
    if (invite->branch.empty())
        invite->branch = branch;
    // The party of the transferred call; once its dialog is confirmed, the
    // far end's INVITE is to replace it (RFC 3891: to-tag is the tag of the
    // party that receives that INVITE, ours is the from-tag).
    SIPData referTo = Clean(theirs.remoteURI);
    SIPDialog* td = transferred->dialog;
    // Both tags are needed to identify a dialog, so with either missing the Refer-To names the
    // party alone. The value is escaped because it sits inside a URI: ";to-tag=a1" becomes
    // "%3Bto-tag%3Da1" and cannot be read as a parameter of the Refer-To itself.
    if (td->acked && !td->callId.empty() && !theirs.localTag.empty() && !theirs.remoteTag.empty())
        referTo += SIPData("?Replaces=") +
                   EscapeHeaderValue(td->callId + ";to-tag=" + theirs.remoteTag + ";from-tag=" + theirs.localTag);

    SIPData text = SIPData("REFER ") + Clean(target) + " SIP/2.0\r\n";
    text += SIPData("Via: SIP/2.0/") + ViaTransport(own.transport) + " " + sentBy + ";branch=" + branch + "\r\n";
    // A request in the dialog follows its route set: a proxy that
    // record-routed the call refuses one that does not.
    text += RouteLines(*d);
    // The tag is left out when empty, so that no bare ";tag=" is written.
    text += SIPData("From: ") + Display(ReferDisplay()) + "<" + Clean(own.localURI) + ">" +
            (own.localTag.empty() ? SIPData() : SIPData(";tag=") + own.localTag) + "\r\n";
    text += SIPData("To: <") + Clean(own.remoteURI) + ">" +
            (own.remoteTag.empty() ? SIPData() : SIPData(";tag=") + own.remoteTag) + "\r\n";
    text += SIPData("Call-ID: ") + invite->callId + "\r\n";
    text += SIPData("CSeq: ") + SIPData(static_cast<unsigned long>(cseq)) + " REFER\r\n";
    // Our number, else the registration's user: never an empty user.
    text += SIPData("Contact: ") + ContactLine(own.transport) + "\r\n";
    text += SIPData("Referred-By: <") + Clean(own.localURI) + ">\r\n";
    text += SIPData("Refer-To: <") + referTo + ">\r\n";
    text += SIPData("User-Agent: ") + SIPStackServices::GetUserAgent() + "\r\n";
    text += SIPData("Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    SIPMessage* refer = SIPMessage::Parse(text);
    if (refer == nullptr) {
        SIPStackServices::Trace(0, "SIPCall::FormRefer of call %p does not parse\n", static_cast<void*>(this));
        return nullptr;
    }
    // The text says nothing about where the message is to be sent, so address, port and transport
    // are added after parsing. Refer's traces read them from the message.
    AddressLikeBye(refer, *this);
    return refer;
}

// ---- Park ------------------------------------------------------------------------------------------

void SIPCall::Park(CpRequestArg& arg) {
    if (client == nullptr)
        return;
    const Asn& position = arg.Get(H4505::CpRequestArg::parkedToPosition);
    // A request without a position gives -1. FormParkRefer writes the number as an unsigned 32-bit
    // value, so -1 goes out as 4294967295, while a position of 7 is simply "7".
    const int orbit = position.IsNull() ? -1 : position.Number();
    SIPStackServices::Trace(3, "SIPCall::Park THISCALL %p \n", static_cast<void*>(this));
    // The registration is taken last, so a call without a dialog to park is left unchanged. These
    // tests are also the preconditions of FormParkRefer, which does not repeat them.
    if (dialog == nullptr || dialog->proxyServer == nullptr || dialog->initialRequest == nullptr ||
        !TakeFirstRegistration())
        return;
    SIPMessage* refer = FormParkRefer(orbit);
    if (refer == nullptr)
        return;
    SIPStackServices::Trace(1, "SIPCall::Park REFERRING AND SENDING REFER smsg %p \n", static_cast<void*>(refer));
    SIPStackServices::Trace(3, "SIPCall::Park SREQMSG->SENDON %s\n", refer->sendAddress.c_str());
    SIPStackServices::Trace(3, "SIPCall::Park SREQMSG->SPORT %s\n", refer->sendPort.c_str());
    SIPStackServices::Trace(3, "SIPCall::Park SREQMSG->STTYPE %d\n", static_cast<int>(refer->sendTransport));
    // The REFER does not run in the parked dialog but in one made for it, so its outcome is kept
    // apart from the call's own dialog.
    SIPDialog* pd = OwnServiceDialog(refer);
    // Mark and back pointer are set before the REFER leaves, so that an answer finds the call it
    // belongs to.
    pd->parkReferSent = true;
    pd->parkCall = this;
    sip->OnOutgoingRefer(pd->proxyServer, refer);
    referPending = true;
    // Unlike in Refer, no second call of ours takes part, so a partner left from an earlier
    // transfer is cleared.
    transferPartner = nullptr;
}

SIPMessage* SIPCall::FormParkRefer(int orbit) {
    // Used without a test: Park has already checked the dialog, its agent and its initial request.
    SIPDialog* d = dialog;
    SIPMessage* invite = d->initialRequest.get();
    const Roles own = RolesOf(*this);
    const SIPData& sentBy = d->proxyServer->sentBy;
    const SIPData host = ParkServiceHost();
    if (host.empty())
        return nullptr;
    // Counted only after the host is known, so giving up for want of one uses no sequence number.
    ++cseq;
    const SIPData service = SIPData("sip:park@") + host;
    const SIPData branch = SIPStackServices::Branch();
    // The parked dialog, as the PBX's INVITE is to replace it.
    const SIPData replaces =
        EscapeHeaderValue(invite->callId + ";from-tag=" + own.localTag + ";to-tag=" + own.remoteTag);
    SIPData text = SIPData("REFER ") + service + " SIP/2.0\r\n";
    text += SIPData("Via: SIP/2.0/") + ViaTransport(own.transport) + " " + sentBy + ";branch=" + branch + "\r\n";
    // A new tag here and no tag on the To line make this a request outside any dialog, although
    // its From URI is that of the parked call.
    text += SIPData("From: ") + Display(ReferDisplay()) + "<" + Clean(own.localURI) + ">;tag=" +
            SIPStackServices::Tag() + "\r\n";
    text += SIPData("To: \"Park Server\" <") + service + ";orbit=" +
            SIPData(static_cast<unsigned long>(static_cast<uint32_t>(orbit))) + ">\r\n";
    // Formed like the Call-ID in Setup, from the call's identity and the stack's local address. It
    // is the new From tag that sets the service dialog apart.
    text += SIPData("Call-ID: ") + callIdText + "@" + sip->localAddrText + "\r\n";
    text += SIPData("CSeq: ") + SIPData(static_cast<unsigned long>(cseq)) + " REFER\r\n";
    text += SIPData("Contact: <sip:") + Clean(callingNumber) + "@" + sentBy + ">\r\n";
    text += SIPData("Referred-By: <") + Clean(own.localURI) + ">\r\n";
    // Here replaces is the escaped text made above, which hides the member of that name used for
    // pickup. The Refer-To names the parked party and, through that text, the dialog to be taken
    // over.
    text += SIPData("Refer-To: <") + Clean(own.remoteURI) + "?Replaces=" + replaces + ">\r\n";
    text += SIPData("User-Agent: ") + SIPStackServices::GetUserAgent() + "\r\n";
    text += SIPData("Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    SIPMessage* refer = SIPMessage::Parse(text);
    if (refer == nullptr) {
        SIPStackServices::Trace(0, "SIPCall::FormParkRefer of call %p does not parse\n", static_cast<void*>(this));
        return nullptr;
    }
    // Done after parsing, so a REFER that could not be formed leaves the parked call's INVITE as
    // it was.
    if (invite->branch.empty())
        invite->branch = branch;
    AddressLikeBye(refer, *this);
    return refer;
}

// Sets up an agent that belongs to no call and a dialog described entirely by the request, which
// must therefore be parsed already. Park and Pickup then add their own mark and back pointer and
// send the request through this agent.
SIPDialog* SIPCall::OwnServiceDialog(SIPMessage* request) {
    auto* agent = new SIPProxyServer(sip, nullptr);
    sip->proxyServers.Append(agent);
    auto* d = new SIPDialog(agent, request->callId, request->toTag, request->fromTag);
    // The dialog keeps a duplicate, because the request itself is handed on for sending.
    d->SetDialogInitialReqMsg(request->Duplicate());
    // We send the request, so its From is the local side and its To the remote one.
    d->localUser = request->fromUser;
    d->remoteUser = request->toUser;
    // Both counters start from the number of this one request, since nothing has come from the far
    // end yet.
    d->initialCSeq = request->cseqNumberText;
    d->remoteCSeq = request->cseqNumberText;
    d->fromURI = request->fromURIText;
    d->toURI = request->toURIText;
    // Until the far end names a contact, the Request-URI is the address for anything further in
    // this dialog.
    if (SIPRequestLine* line = request->GetReqLine())
        d->remoteTarget = line->uriText;
    agent->AddDialog(d);
    // A PBX that never ends the service does not keep the agent for ever.
    d->StartServiceLimit();
    return d;
}

// ---- Pickup ----------------------------------------------------------------------------------------

void SIPCall::Pickup(PickrequArg& arg) {
    // A pickup needs no dialog of its own call, so only client and stack are tested, where Park
    // also wants the dialog and its INVITE.
    if (client == nullptr || sip == nullptr)
        return;
    SIPStackServices::Trace(3, "SIPCall::Pickup THISCALL %p \n", static_cast<void*>(this));
    if (!TakeFirstRegistration())
        return;
    SIPMessage* subscribe = FormSubscribe(arg);
    if (subscribe == nullptr)
        return;
    SIPStackServices::Trace(1, "SIPCall::Pickup SUBSCRIBING smsg %p \n", static_cast<void*>(subscribe));
    SIPStackServices::Trace(3, "SIPCall::Pickup SREQMSG->SENDON %s\n", subscribe->sendAddress.c_str());
    SIPStackServices::Trace(3, "SIPCall::Pickup SREQMSG->SPORT %s\n", subscribe->sendPort.c_str());
    SIPStackServices::Trace(3, "SIPCall::Pickup SREQMSG->STTYPE %d\n", static_cast<int>(subscribe->sendTransport));
    SIPDialog* pd = OwnServiceDialog(subscribe);
    // As with Park, the dialog is marked before the request goes out. The call's referPending is
    // not touched, because no transfer of this call is under way.
    pd->pickupSubscribeSent = true;
    // The call is not the dialog's: the dialog only points at it, and
    // the call's deletion clears that.
    pd->pickupCall = this;
    sip->OnOutgoingSubscribe(pd->proxyServer, subscribe);
}

SIPMessage* SIPCall::FormSubscribe(PickrequArg& arg) {
    Asn& retrieve = arg.Get(H4505::PickrequArg::retrieveAddress);
    const char* digits = retrieve.IsNull() ? nullptr : EndpointAddress(retrieve).DialedDigits(0);
    const SIPData party = Clean(SIPData(digits != nullptr ? digits : ""));
    const Asn& position = arg.Get(H4505::PickrequArg::parkPosition);
    // Used only when no party address is given. Without a position it is -1, and in the To line
    // below it is written with its sign.
    const int parkPosition = position.IsNull() ? -1 : position.Number();
    const SIPData host = ParkServiceHost();
    SIPRemoteRegistration* r = Registration();
    // A registration is required even if the host is known: user, port and transport may have to
    // come from it.
    if (host.empty() || r == nullptr)
        return nullptr;
    // Without a dialog of its own the call speaks as its registration.
    Roles own = RolesOf(*this);
    SIPData sentBy = dialog != nullptr && dialog->proxyServer != nullptr ? dialog->proxyServer->sentBy : sip->sentBy;
    if (own.localURI.empty())
        own.localURI = SIPData("sip:") + Clean(r->user) + "@" + host;
    // RolesOf can only offer its UDP default when there is no INVITE to read from, so the
    // registration's transport replaces it.
    if (dialog == nullptr || dialog->initialRequest == nullptr)
        own.transport = r->transport;
    const SIPData contactUser = Clean(!callingNumber.empty() ? callingNumber : r->user);
    ++cseq;
    // With a party address the dialog state of that extension is asked for, as in "sip:201@" and
    // the host. Without one the request goes to the park service, and the position appears only in
    // the To line, not in the Request-URI.
    const SIPData uri = !party.empty() ? SIPData("sip:") + party + "@" + host : SIPData("sip:park@") + host;
    const SIPData to = !party.empty() ? SIPData("<") + uri + ">"
                                      : SIPData("\"Park Server\" <") + uri + ";orbit=" +
                                            SIPData(static_cast<int>(parkPosition)) + ">";
    const SIPData branch = SIPStackServices::Branch();
    SIPData text = SIPData("SUBSCRIBE ") + uri + " SIP/2.0\r\n";
    text += SIPData("Via: SIP/2.0/") + ViaTransport(own.transport) + " " + sentBy + ";branch=" + branch + "\r\n";
    // The generated tag and a To line without one open a dialog of their own, even if the call
    // already has another.
    text += SIPData("From: ") + Display(ReferDisplay()) + "<" + Clean(own.localURI) + ">;tag=" +
            SIPStackServices::Tag() + "\r\n";
    text += SIPData("To: ") + to + "\r\n";
    text += SIPData("Call-ID: ") + callIdText + "@" + sip->localAddrText + "\r\n";
    text += SIPData("CSeq: ") + SIPData(static_cast<unsigned long>(cseq)) + " SUBSCRIBE\r\n";
    text += SIPData("Contact: <sip:") + contactUser + "@" + sentBy + ">\r\n";
    text += SIPData("Max-Forwards: 70\r\nEvent: dialog\r\nExpires: 0\r\n");
    text += SIPData("Accept: application/dialog-info+xml\r\nContent-Length: 0\r\n\r\n");
    SIPMessage* subscribe = SIPMessage::Parse(text);
    if (subscribe == nullptr) {
        SIPStackServices::Trace(0, "SIPCall::FormSubscribe of call %p does not parse\n", static_cast<void*>(this));
        return nullptr;
    }
    // With an INVITE to go by, the request takes the same way as a BYE of that call. Otherwise it
    // goes to the registration's host, on its port or on 5060, the standard SIP port, when that is
    // 0.
    if (dialog != nullptr && dialog->initialRequest != nullptr) {
        if (dialog->initialRequest->branch.empty())
            dialog->initialRequest->branch = branch;
        AddressLikeBye(subscribe, *this);
    } else {
        // To the PBX the registration names.
        subscribe->SetSendInfo(host, SIPData(static_cast<int>(r->registrarPort != 0 ? r->registrarPort : 5060)),
                               own.transport);
    }
    return subscribe;
}

// Reports the failure to the client as an H.450 return error under the invoke number of the
// request that started the service.
void SIPCall::OnServiceFailed(bool park) {
    // A reference, so the reset at the end clears the number of the service that failed and leaves
    // the other one waiting.
    int& invokeId = park ? parkInvokeId : pickupInvokeId;
    SIPStackServices::Trace(1, "SIPCall::OnServiceFailed call %p %s failed, invoke %d\n", static_cast<void*>(this),
                            park ? "park" : "pickup", invokeId);
    // Only Park sets this flag, so a failed pickup must not clear it: a transfer of the same call
    // may still be pending.
    if (park)
        referPending = false;
    // A negative number means that no request is waiting for a result, so a second report of the
    // same failure sends no second error.
    if (client != nullptr && invokeId >= 0) {
        H450Service* error = H450Service::Alloc(H450Service::InterpretationApdu(2));
        error->Add(APDU::ReturnError(invokeId, APDU::undefined, nullptr));
        client->QueueMessage(ClientMessage::H450SERVICE, *error);
    }
    // Done even without a client, so the number cannot be answered later.
    invokeId = -1;
}

// Dials the target as digits, so the conditions of Signal apply: the call must be outgoing, have a
// dialog and not have started its media. Digits dialled earlier stay in front of the target, and
// their INVITE is cancelled first.
void SIPCall::DialPickedUp(const SIPData& target, const SIPData& replacesText) {
    // Must be stored before Signal runs, because the INVITE formed there picks it up in
    // AddTrailingInviteLines.
    replaces = replacesText;
    SIPStackServices::Trace(1, "SIPCall::DialPickedUp call %p dials %s\n", static_cast<void*>(this), target.c_str());
    Signal(target.c_str(), 0);
}
