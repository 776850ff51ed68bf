/*
 * Runs the user agent side of a SIP call: it screens incoming requests, answers them or sends them
 * on, and builds the ACK, CANCEL and BYE of the call. ReceiveRequest is the entry for requests and
 * passes ownership of the message to one handler, which works on the agent's first dialog and the
 * call linked to it as aEnd. Answers go through the current server transaction, while our own
 * requests go out through client transactions or straight to the transport. The shared state is
 * the dialog list, the current transactions and a copy of the initial request. DialogTerminated
 * deletes the dialog and may report the agent itself as finished, so handlers do it last and touch
 * neither afterwards.
 */
#include "sip/siptransaction/SIPProxyServer.h"

#include "sip/sipdata/SIPCap.h"
#include "sip/sipdata/SIPMBMediaDesc.h"
#include "sip/sipdata/SIPMBParameter.h"
#include "sip/sipdata/SIPMsgBody.h"
#include "sip/sipdata/SIPRequestLine.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMessageTemplate.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/sipdata/SIPXMLDoc.h"
#include "sip/siptransaction/SIPCallServices.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPTransaction.h"
#include "sip/siptransaction/SIPTransactionServices.h"
#include "sip/siptransport/SIPTransMsg.h"
#include "sip/siptransport/SIPTransport.h"

#include <cctype>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace {

bool OneOf(SIPMessageHeader kind, std::initializer_list<SIPMessageHeader> kinds) {
    for (SIPMessageHeader k : kinds)
        if (k == kind)
            return true;
    return false;
}

// The scheme of a Request-URI text, before its first ':'.
SIPData SchemeOf(const SIPData& uriText) {
    // Without a colon the scheme is empty, which IsSchemeToken and SchemeAllowed both turn down.
    // For "sip:12@pbx" the colon is at 3 and the result is "sip".
    int colon = uriText.Find(":");
    return colon == SIPData::npos ? SIPData() : uriText.SubString(0, colon);
}

// A URI scheme: a letter, then letters, digits, "+", "-" and ".".
bool IsSchemeToken(const SIPData& scheme) {
    // The cast to unsigned char is needed because the cctype functions are undefined for negative
    // values, which a plain char can hold for bytes above 127.
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0])))
        return false;
    for (int i = 1; i < scheme.length(); i++) {
        char c = scheme[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

// Schemes compare without regard to case.
bool SchemeAllowed(const SIPData& scheme) {
    return scheme.CompareNoCase(SIPData("sip")) == 0 || scheme.CompareNoCase(SIPData("sips")) == 0 ||
           scheme.CompareNoCase(SIPData("tel")) == 0;
}

// Whether a refer NOTIFY's message/sipfrag body reports a 2xx: its status
// line "SIP/2.0 2xx".
bool SipfragSucceeded(SIPMessage& notify) {
    // The text is kept in a local so that the view taken from it on the next line has storage to
    // point at until the return.
    const SIPData body = notify.GetBodyText();
    const std::string_view text = body.View();
    constexpr std::string_view kVersion = "SIP/2.0 ";
    // The version prefix is 8 characters long, so at least 11 are needed before indexes 8 to 10
    // may be read. "SIP/2.0 200 OK" passes, while "SIP/2.0 100 Trying" fails at index 8. What
    // follows the three digits is not looked at.
    return text.size() >= kVersion.size() + 3 && text.substr(0, kVersion.size()) == kVersion &&
           text[kVersion.size()] == '2' && std::isdigit(static_cast<unsigned char>(text[kVersion.size() + 1])) &&
           std::isdigit(static_cast<unsigned char>(text[kVersion.size() + 2]));
}

// "<" + the URI text of a Record-Route header + ">" as a Route header.
SIPMsgHdr* RouteFrom(const SIPMsgHdr* recordRoute) {
    SIPData uri = recordRoute->uri ? recordRoute->uri->text : recordRoute->GetBodyBetween('<', '>', true, false);
    return new SIPMsgHdr(SIPData("Route"), SIPData("<") + uri + ">", HDR_Route);
}

// Where an answer to request goes: its send address when it has one, else
// where it came from.
void AnswerTo(SIPMessage* answer, const SIPMessage* request) {
    if (!request->sendAddress.empty())
        answer->SetSendInfo(request->sendAddress, request->sendPort, request->sendTransport);
    else
        answer->SetSendInfo(request->receiveAddress, request->receivePort, request->receiveTransport);
}

// Whether a request offers or asks for the session timer.
bool OffersTimer(const SIPMessage* m) {
    OSIndirectList lines(0);
    m->GetMsgHdrs(&lines, HDR_Supported);
    m->GetMsgHdrs(&lines, HDR_Require);
    bool offers = false;
    OSListIterator it(&lines);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (static_cast<SIPMsgHdr*>(o)->GetBody().Find("timer") != SIPData::npos)
            offers = true;
    lines.Flush();
    return offers;
}

// The dialog lines of request (Via, From, To, Call-ID, CSeq) for its
// answer; a To without tag gets toTag.
void CopyDialogLines(const SIPMessage* request, OSIndirectList* headers, const SIPData& toTag) {
    // The iterator wants a list it could change, hence the cast; the loop only reads. Going
    // through the request in its own order also keeps several Via lines in order, which the way
    // back of a response depends on.
    OSListIterator it(const_cast<OSIndirectList*>(&request->headers));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* h = static_cast<SIPMsgHdr*>(o);
        if (!OneOf(h->kind, {HDR_Via, HDR_From, HDR_To, HDR_Call_ID, HDR_CSeq}))
            continue;
        SIPMsgHdr* copy = h->Duplicate();
        if (copy == nullptr)
            continue;
        // A tag already in the To stays, since it names an existing dialog. With an empty toTag
        // the line is copied without one.
        if (h->kind == HDR_To && copy->GetParam("tag") == nullptr && !toTag.empty())
            copy->AddParam("tag", toTag);
        headers->Append(copy);
    }
}

// A DTMF digit as an INFO may carry it.
bool IsDtmf(char c) {
    return (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D') || (c >= 'a' && c <= 'd');
}

// A URI user part we dial: up to kMaxDialled characters of letters,
// digits and "+-_.*#".
constexpr int kMaxDialled = 96;
// Used both for the target of a pickup and for the user in a Refer-To, so a change here shifts
// what both will dial. An empty user, or one longer than kMaxDialled, is turned down before its
// characters are looked at.
bool DialableUser(const SIPData& user) {
    if (user.empty() || user.length() > kMaxDialled)
        return false;
    for (char c : user.View())
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '_' && c != '.' &&
            c != '*' && c != '#')
            return false;
    return true;
}

// A Call-ID or tag from a peer that goes into a Replaces value: printable,
// no separators or spaces, bounded.
bool ReplacesToken(const SIPData& text, int max) {
    if (text.empty() || text.length() > max)
        return false;
    // The two range tests together drop every byte outside printable ASCII whether char is signed
    // or not: a byte such as 0xE4 is negative and fails the first test, or is 228 and fails the
    // second.
    for (char c : text.View())
        if (c <= ' ' || c >= 127 || c == ';' || c == ',' || c == '"')
            return false;
    return true;
}

}  // namespace

// Reads whom to call, and which dialog to replace, from the dialog-info XML of a NOTIFY. On false
// the target may already have been written, so the caller must go by the result alone. True with
// an empty replaces means a plain call to the number.
bool SIPProxyServer::PickupTarget(SIPMessage* m, SIPData* target, SIPData* replaces) {
    SIPMsgBody* body = m->GetBody();
    SIPXMLDoc* doc = body != nullptr ? body->GetXMLDoc() : nullptr;
    if (doc == nullptr)
        return false;
    const SIPData callId = doc->GetInfo(SIPData("element:dialog-info,element:dialog,attr:call-id"), nullptr);
    const SIPData localTag = doc->GetInfo(SIPData("element:dialog-info,element:dialog,attr:local-tag"), nullptr);
    const SIPData remoteTag = doc->GetInfo(SIPData("element:dialog-info,element:dialog,attr:remote-tag"), nullptr);
    const SIPData uri =
        doc->GetInfo(SIPData("element:dialog-info,element:dialog,element:remote,element:target,attr:uri"), nullptr);
    const int colon = uri.Find(":");
    if (colon == SIPData::npos)
        return false;
    // The search starts behind the scheme's colon. For "sip:4711@pbx" the colon is at 3 and the
    // '@' at 8, so the target is characters 4 to 7, "4711".
    const int at = uri.Find("@", 0, colon + 1);
    // Without a host the party is the URI's number itself, with nothing to
    // replace.
    *target = at != SIPData::npos ? uri.SubString(colon + 1, at) : uri.SubString(colon + 1, uri.length());
    *replaces = SIPData();
    if (!DialableUser(*target)) {
        SIPStackServices::Trace(0, "SIPProxyServer::OnNotifyMethod pickup target %s is no number we dial\n",
                                target->c_str());
        return false;
    }
    if (at == SIPData::npos)
        return true;
    // The three values are joined with ';' into one Replaces value below, so a separator inside
    // any of them would shift where the parameters begin. An empty one fails as well, because a
    // dialog is identified by all three together.
    if (!ReplacesToken(callId, 256) || !ReplacesToken(localTag, 128) || !ReplacesToken(remoteTag, 128)) {
        SIPStackServices::Trace(0, "SIPProxyServer::OnNotifyMethod pickup dialog of unusable identity\n");
        return false;
    }
    *replaces = callId + ";from-tag=" + localTag + ";to-tag=" + remoteTag;
    return true;
}

// With a call given, the agent starts with one dialog, linked to the call in both directions.
// Without one it has no dialog until AddDialog brings it, and EndIfUnused treats an agent in that
// state as made for a single request.
SIPProxyServer::SIPProxyServer(SIPTransactionServices* s, SIPCallServices* call)
    : SIPUserAgent(s), localAddrText(s->localAddrText), sentBy(s->sentBy), localPort(s->localPort),
      destPort(s->localPort) {
    SIPStackServices::Trace(1, "SIPProxyServer::SIPProxyServer %p\n", static_cast<void*>(this));
    if (call == nullptr)
        return;
    // The identity is a placeholder: OnLocalInvite overwrites the Call-ID and both tags when the
    // dialog gets its first INVITE. Until then a lookup by real Call-ID and tags is not meant to
    // find this dialog.
    auto* d = new SIPDialog(this, SIPData("nodata"), SIPData("nodata"), SIPData("nodata"));
    call->dialog = d;
    d->SetAEnd(call);
    dialogs.Append(d);
}

SIPProxyServer::~SIPProxyServer() {
    SIPStackServices::Trace(1, "SIPProxyServer::~SIPProxyServer %p\n", static_cast<void*>(this));
    // The transactions are gathered in a list of their own, because CTSRemove changes the agent's
    // list while the loop runs. Each is both taken off the agent and reported to the stack, so
    // that no transaction is left pointing at a deleted user.
    OSIndirectList cts(0);
    GetCTS(&cts);
    OSListIterator it(&cts);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        CTSRemove(static_cast<SIPTransaction*>(o));
        sip->TransactionTerminated(static_cast<SIPTransaction*>(o));
    }
    cts.Flush();
    // The dialogs first: each lets go of the copy of the initial request.
    while (OSListObj* o = dialogs.FirstObject()) {
        // Taken off the list before it is deleted, so the list holds no dangling entry and
        // FirstObject moves on to the next dialog.
        dialogs.Remove(o);
        delete o;
    }
    initialRequestCopy.reset();
}

// Keeps a duplicate, so the caller's message stays the caller's. Null drops the stored copy, which
// OnCancelMethod uses so that the INVITE gets its 487 once only.
void SIPProxyServer::SetPSInitialReqMsg(SIPMessage* m) {
    SIPStackServices::Trace(3, "SIPProxyServer::SetPSInitialReqMsg WAS %p NOW %p\n",
                            static_cast<void*>(initialRequestCopy.get()), static_cast<void*>(m));
    initialRequestCopy.reset(m != nullptr ? m->Duplicate() : nullptr);
}

// The pointer is only lent: the agent still owns the copy, and the next SetPSInitialReqMsg deletes
// it.
SIPMessage* SIPProxyServer::GetPSInitialReqMsg() const {
    SIPStackServices::Trace(3, "SIPProxyServer::GetPSInitialReqMsg %p\n", static_cast<void*>(initialRequestCopy.get()));
    return initialRequestCopy.get();
}

// ---- Dialogs --------------------------------------------------------------------------------------

SIPDialog* SIPProxyServer::GetDialog(const SIPData& callId, const SIPData& tag1, const SIPData& tag2,
                                     bool* reversed) const {
    OSListIterator it(const_cast<OSIndirectList*>(&dialogs));
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (static_cast<SIPDialog*>(o)->MatchesTags(callId, tag1, tag2, reversed))
            return static_cast<SIPDialog*>(o);
    return nullptr;
}

// Three strings without the reversed flag select this overload, where the second one is a Via
// branch and not a tag. Mixing the two up compiles and simply finds nothing or the wrong dialog,
// so keep an eye on the argument count.
SIPDialog* SIPProxyServer::GetDialog(const SIPData& callId, const SIPData& branch, const SIPData& tag) const {
    OSListIterator it(const_cast<OSIndirectList*>(&dialogs));
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (static_cast<SIPDialog*>(o)->MatchesBranch(callId, branch, tag))
            return static_cast<SIPDialog*>(o);
    return nullptr;
}

// Matches on the Call-ID and a single tag, for callers such as DialogTags that know only one side
// of the dialog. The first match in list order wins.
SIPDialog* SIPProxyServer::GetDialog(const SIPData& callId, const SIPData& tag) const {
    OSListIterator it(const_cast<OSIndirectList*>(&dialogs));
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (static_cast<SIPDialog*>(o)->MatchesTag(callId, tag))
            return static_cast<SIPDialog*>(o);
    return nullptr;
}

// Null when the agent has no dialog. The request handlers work on this dialog alone; further ones
// in the list are reached by the GetDialog lookups.
SIPDialog* SIPProxyServer::FirstDialog() const { return static_cast<SIPDialog*>(dialogs.FirstObject()); }

// From here on the list owns the dialog: it is deleted by DialogTerminated or by the destructor.
void SIPProxyServer::AddDialog(SIPDialog* d) {
    if (d != nullptr)
        dialogs.Append(d);
}

// Deletes the dialog, so no pointer to it may be used afterwards. The agent is reported finished
// only when this was the last dialog and neither a current server or client transaction nor any
// other client transaction is left; otherwise TransactionTerminated does so later.
void SIPProxyServer::DialogTerminated(SIPDialog* d) {
    if (d == nullptr)
        return;
    dialogs.Remove(d);
    delete d;
    if (dialogs.count == 0 && GetTransaction(GetCurrST(), "CURRST") == nullptr &&
        GetTransaction(GetCurrCT(), "CURRCT") == nullptr && GetCTSSize() == 0)
        sip->ProxyServerTerminated(this);
}

// Gives up a park or pickup that runs on a dialog of its own and tells the call that asked for it.
// Dialogs that serve neither are left alone.
void SIPProxyServer::EndService(SIPDialog* d, const char* why) {
    if (d == nullptr || !d->IsService())
        return;
    // Which service it was and whose call asked for it are read out first, since DialogTerminated
    // deletes the dialog before the call is told.
    const bool park = d->parkReferSent;
    SIPCallServices* call = park ? d->parkCall : d->pickupCall;
    SIPStackServices::Trace(1, "SIPProxyServer::EndService %s of call %p given up: %s\n", park ? "park" : "pickup",
                            static_cast<void*>(call), why);
    d->parkCall = nullptr;
    d->pickupCall = nullptr;
    DialogTerminated(d);
    if (call != nullptr)
        call->OnServiceFailed(park);
}

// A match with the tags in the given order always counts. One with the tags swapped counts only
// when the caller passes reversed as true.
bool SIPProxyServer::HasDialog(const SIPData& callId, const SIPData& toTag, const SIPData& fromTag, bool reversed) {
    bool wasReversed = false;
    return GetDialog(callId, toTag, fromTag, &wasReversed) != nullptr && (reversed || !wasReversed);
}

bool SIPProxyServer::HasDialogByBranch(const SIPData& callId, const SIPData& branch, const SIPData& tag) {
    return GetDialog(callId, branch, tag) != nullptr;
}

// Completes a dialog's identity from its Call-ID and one tag. The two results are written only on
// true; on false they keep what the caller had in them.
bool SIPProxyServer::DialogTags(const SIPData& callId, const SIPData& fromTag, SIPData* toTag,
                                SIPData* dialogFromTag) {
    SIPDialog* d = GetDialog(callId, fromTag);
    if (d == nullptr)
        return false;
    *toTag = d->toTag;
    *dialogFromTag = d->fromTag;
    return true;
}

// The far end repeats its 2xx when our ACK was lost, so the ACK is built anew. The remote target
// is updated first because SendAck takes its Request-URI from there. No capability is passed, so
// this ACK carries no SDP, and the response remains the caller's.
void SIPProxyServer::AckRetransmitted2xx(SIPMessage* ok) {
    SIPDialog* d = FirstDialog();
    if (d == nullptr)
        return;
    if (!ok->contactURIText.empty())
        d->remoteTarget = ok->contactURIText;
    SendAck(ok, nullptr);
}

// Ends a dialog that outlived its BYE. SendReferResponse sets terminated with a 202 and
// OnByeMethod sets byeed; OnByeMethod then keeps the dialog while the transfer's call exists. Once
// the call has no client any more, nothing needs the dialog.
void SIPProxyServer::EndDeadDialog() {
    SIPDialog* d = FirstDialog();
    if (d != nullptr && d->aEnd != nullptr && d->aEnd->client == nullptr && d->terminated && d->byeed) {
        SIPStackServices::Trace(1, "SIPProxyServer %p AEND TIME TO DIE\n", static_cast<void*>(this));
        DialogTerminated(d);
    }
}

// ---- Transactions --------------------------------------------------------------------------------

void SIPProxyServer::TransactionTerminated(SIPTransaction* t) {
    // Cleans up after transaction t and then decides whether dialog and agent are finished too.
    // The server transaction and the client transactions take separate branches, and both meet at
    // the check for remaining client transactions below.
    SIPTransaction* st = GetTransaction(GetCurrST(), "CURRST");
    SIPTransaction* ct = GetTransaction(GetCurrCT(), "CURRCT");
    auto describe = [](const char* what, SIPTransaction* x) {
        SIPStackServices::Trace(1, "SIPProxyServer::TransactionTerminated TRANS %s %p type %s state %s method %s\n",
                                what, static_cast<void*>(x), SIPTransaction::TypeName(x->type),
                                SIPTransaction::StateName(x->state), x->methodText.c_str());
    };
    if (st != nullptr)
        describe("CURRST", st);
    if (ct != nullptr)
        describe("CURRCT", ct);
    if (t != nullptr && t == st) {
        SIPStackServices::Trace(1, "SIPProxyServer::TransactionTerminated currst was %p now 0\n",
                                static_cast<void*>(st));
        SetCurrST(nullptr);
    } else {
        if (t != nullptr && t == ct) {
            SIPStackServices::Trace(1, "SIPProxyServer::TransactionTerminated currct was %p now 0\n",
                                    static_cast<void*>(ct));
            SetCurrCT(nullptr);
        }
        if (GetTransaction(t, "CTSREMOVE") != nullptr)
            CTSRemove(t);
        SIPStackServices::Trace(1, "SIPProxyServer::TransactionTerminated - REMOVED %p CTSSZ %d\n",
                                static_cast<void*>(t), GetCTSSize());
        // A server transaction still open keeps the agent alive, with one exception: a BYE still
        // in Trying is ended here as soon as the last client transaction is gone.
        if (st != nullptr) {
            if (GetCTSSize() != 0)
                return;
            if (st->methodText != "BYE" || st->state != SIPTransaction::Trying)
                return;
            sip->TransactionTerminated(st);
            SetCurrST(nullptr);
        }
    }
    if (GetTransaction(GetCurrCT(), "CURRCT") != nullptr || GetCTSSize() != 0)
        return;
    // No client transaction is left from here on. Without a dialog the agent ends, unless messages
    // still wait in msgQ.
    SIPDialog* d = FirstDialog();
    if (d == nullptr) {
        if (msgQ.count == 0)
            sip->ProxyServerTerminated(this);
        return;
    }
    // A dialog that has seen a response, or sent its final one, lives on without transactions, as
    // an established call does. Only one that never got that far is ended here.
    if (!d->responseReceived && !d->finalResponse && msgQ.count == 0) {
        if (d->IsService())
            return EndService(d, "never answered");
        if (d->aEnd != nullptr)
            d->aEnd->OnBye(H323Reason(H323Reason::undefinedReason));
        DialogTerminated(d);
    }
}

// ---- Failed transactions ---------------------------------------------------------------------------

namespace {

// The still allocated client transactions of user, in order.
std::vector<SIPTransaction*> OpenClientTransactions(SIPTransactionUser* user) {
    // Returns a snapshot, so callers may remove and terminate transactions while walking through
    // it. The pointers are borrowed and must not be used once their transaction has been
    // terminated.
    OSIndirectList cts(0);
    user->GetCTS(&cts);
    std::vector<SIPTransaction*> open;
    OSListIterator it(&cts);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        open.push_back(static_cast<SIPTransaction*>(o));
    cts.Flush();
    return open;
}

}  // namespace

// Handles a transaction that timed out or could not be sent. The arguments are not used: what to
// do follows from the dialog and the number and kind of client transactions still open. An agent
// without a dialog is handled by EndCancelledAgent.
void SIPProxyServer::ExceptionFromTransaction(SIPTransaction*, ExceptionType, int) {
    SIPDialog* d = FirstDialog();
    if (d == nullptr)
        return EndCancelledAgent();
    SIPCallServices* call = d->aEnd.get();
    if (call == nullptr)
        return;
    std::vector<SIPTransaction*> open = OpenClientTransactions(this);
    // Two or more open client transactions mean that another request, such as a CANCEL, runs
    // beside the INVITE. Waiting for either is pointless then, so all of them are dropped and the
    // call ends at once.
    if (open.size() >= 2) {
        SIPStackServices::Trace(
            1, "SIPTransactionUser::ExceptionFromTransaction MAYBE CANCEL of INVITE with single proxy ps %p\n",
            static_cast<void*>(this));
        for (SIPTransaction* t : open) {
            CTSRemove(t);
            sip->TransactionTerminated(t);
        }
        call->OnBye(H323Reason(H323Reason::undefinedReason));
        DialogTerminated(d);
        sip->ProxyServerTerminated(this);
        return;
    }
    SIPTransaction* ct = open.empty() ? nullptr : open.front();
    SIPStackServices::Trace(1, "SIPTransactionUser::ExceptionFromTransaction ps %p ct %p TM %s MM %d\n",
                            static_cast<void*>(this), static_cast<void*>(ct),
                            ct != nullptr ? ct->methodText.c_str() : "NONE",
                            ct != nullptr ? static_cast<int>(ct->method) : -1);
    // A BYE or CANCEL that fails gets no further request, since it was itself meant to end
    // something. With no open transaction there is nothing to act on either.
    if (ct == nullptr || ct->method == SIP_BYE || ct->method == SIP_CANCEL)
        return;
    // Recorded before the branches below, as the INVITE that got no answer passes this very reason
    // on to OnBye.
    call->releaseReason = H323Reason(H323Reason::adaptiveBusy);
    // An INVITE client transaction fails only before any answer (Timer B,
    // a send that failed) or after its final one (the ACK not sent): a
    // CANCEL is then of no use and must not go out.
    if (ct->method == SIP_INVITE && ct->state != SIPTransaction::Proceeding) {
        SIPStackServices::Trace(1, "SIPProxyServer::ExceptionFromTransaction ps %p INVITE %p not ringing: no CANCEL\n",
                                static_cast<void*>(this), static_cast<void*>(ct));
        // A call that no answer reached ends here; one that was answered
        // is left to the handling of its answer.
        if (!d->responseReceived && !d->finalResponse) {
            call->OnBye(call->releaseReason);
            DialogTerminated(d);
        }
        return;
    }
    // An INVITE in Proceeding has had a provisional answer, and that is the state in which RFC
    // 3261 permits a CANCEL. When FormCancel returns null nothing is sent.
    if (SIPMessage* cancel = FormCancel(d, call))
        sip->OnOutgoingCancel(call, cancel);
}

// Covers a CANCEL that was sent by an agent of its own, apart from the one holding the INVITE.
// When that CANCEL fails, the INVITE's agent would wait on, so it is found and ended from here.
void SIPProxyServer::EndCancelledAgent() {
    std::vector<SIPTransaction*> open = OpenClientTransactions(this);
    SIPTransaction* cancel = open.empty() ? nullptr : open.front();
    if (cancel == nullptr || cancel->method != SIP_CANCEL)
        return;
    // A CANCEL carries the branch of the INVITE it cancels, as FormCancel writes it, so the branch
    // leads to the agent with the INVITE. Finding this agent itself means there is no second one
    // to end.
    SIPUserAgent* found = sip->GetProxyServerByBranch(cancel->callId, cancel->branch, cancel->fromTag);
    if (found == nullptr || found == this)
        return;
    SIPStackServices::Trace(
        1, "SIPTransactionUser::ExceptionFromTransaction CANCEL of INVITE with two proxys ps %p ct %p TM %s MM %d\n",
        static_cast<void*>(found), static_cast<void*>(cancel), cancel->methodText.c_str(),
        static_cast<int>(cancel->method));
    std::vector<SIPTransaction*> theirs = OpenClientTransactions(found);
    if (!theirs.empty()) {
        // Taken off its agent and reported to the stack before the dialog goes, so that
        // DialogTerminated does not find it still open.
        found->CTSRemove(theirs.front());
        sip->TransactionTerminated(theirs.front());
    }
    if (auto* other = dynamic_cast<SIPProxyServer*>(found)) {
        if (SIPDialog* od = other->FirstDialog()) {
            if (od->aEnd != nullptr)
                od->aEnd->OnBye(H323Reason(H323Reason::undefinedReason));
            other->DialogTerminated(od);
        }
    }
    sip->ProxyServerTerminated(found);
}

// Writes the CANCEL as text and parses it, so the result has its fields filled like any parsed
// message. The caller owns the message. Null is returned when the dialog holds no INVITE with a
// request line or when the text does not parse.
SIPMessage* SIPProxyServer::FormCancel(SIPDialog* d, SIPCallServices* call) {
    SIPMessage* invite = d->initialRequest.get();
    if (invite == nullptr || invite->GetReqLine() == nullptr) {
        SIPStackServices::Trace(1, "SIPProxyServer::FormCancel dialog %p has no INVITE to cancel\n",
                                static_cast<void*>(d));
        return nullptr;
    }
    // The dialog stores its From and To as the INVITE had them. On an outgoing call the From is
    // ours, on an incoming one the To is, so the pairs are swapped here once and the lines below
    // need no further case.
    const SIPData& ourUri = call->outgoing ? d->fromURI : d->toURI;
    const SIPData& ourTag = call->outgoing ? d->fromTag : d->toTag;
    const SIPData& theirUri = call->outgoing ? d->toURI : d->fromURI;
    const SIPData& theirTag = call->outgoing ? d->toTag : d->fromTag;
    SIPData target = d->acked && !d->remoteTarget.empty() ? d->remoteTarget : invite->GetReqLine()->uriText;
    SIPTransportType transport = call->outgoing ? invite->sendTransport : invite->receiveTransport;
    SIPData text = SIPData("CANCEL ") + target + " SIP/2.0\r\n";
    // The branch has to be the INVITE's own, because the far end finds the transaction to cancel
    // by it. A fresh branch, as FormBye uses, would match nothing.
    text += SIPData("Via: SIP/2.0/") + (transport == SIP_UDP ? "UDP " : "TCP ") + sentBy + ";branch=" + invite->branch +
            "\r\n";
    text += SIPData("From: <") + ourUri + ">" + (ourTag.empty() ? SIPData() : SIPData(";tag=") + ourTag) + "\r\n";
    // Before the dialog is acknowledged the To goes out without a tag, as it did in the first
    // INVITE, even if a provisional answer has already brought one.
    text += SIPData("To: <") + theirUri + ">" +
            (d->acked && !theirTag.empty() ? SIPData(";tag=") + theirTag : SIPData()) + "\r\n";
    text += SIPData("Call-ID: ") + invite->callId + "\r\n";
    // Same number as the INVITE, only the method differs: an INVITE with "CSeq: 5 INVITE" is
    // cancelled by "CSeq: 5 CANCEL". The call's own counter is therefore not advanced.
    text += SIPData("CSeq: ") + SIPData(static_cast<int>(invite->cseqNumber)) + " CANCEL\r\n";
    OSIndirectList routes(0);
    // The INVITE's Route lines are repeated so that the CANCEL passes the same proxies; each of
    // them has to match it to the INVITE it forwarded.
    invite->GetMsgHdrs(&routes, HDR_Route);
    OSListIterator it(&routes);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        static_cast<SIPMsgHdr*>(o)->Render(&text, true);
        text += "\r\n";
    }
    routes.Flush();
    text += SIPData("Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    SIPMessage* cancel = SIPMessage::Parse(text);
    if (cancel == nullptr) {
        SIPStackServices::Trace(0, "SIPProxyServer::FormCancel of dialog %p does not parse\n", static_cast<void*>(d));
        return nullptr;
    }
    if (call->outgoing || !invite->sendAddress.empty())
        cancel->SetSendInfo(invite->sendAddress, invite->sendPort, invite->sendTransport);
    else
        cancel->SetSendInfo(invite->receiveAddress, invite->receivePort, invite->receiveTransport);
    return cancel;
}

// ---- Requests ------------------------------------------------------------------------------------

void SIPProxyServer::ReceiveRequest(SIPMessage* m) {
    // Checks each request in a fixed order, 416, 400, 483, 420, and only then hands it to the
    // handler of its method. A refused request reaches no handler, and Refuse may end an agent
    // made just for it.
    if (m == nullptr)
        return;
    // Deleted on every way out, unless a dialog keeps it.
    std::unique_ptr<SIPMessage> owned(m);
    SIPMethod method = m->GetMethod();
    SIPRequestLine* line = m->GetReqLine();
    // 416 is meant for a well-formed scheme we do not serve: "http:" gets it. Text with no proper
    // scheme, such as "1x:", passes this test and is left to the URI check below, which answers
    // 400 when there is no parsed URI.
    if (line != nullptr && IsSchemeToken(SchemeOf(line->uriText)) && !SchemeAllowed(SchemeOf(line->uriText))) {
        SIPStackServices::Trace(0, "SIPProxyServer::ReceiveRequest reqline scheme error\n");
        return Refuse(std::move(owned), RC_416);
    }
    if (line == nullptr || line->GetURI() == nullptr) {
        SIPStackServices::Trace(0, "SIPProxyServer::ReceiveRequest reqline error, %p, uri %p\n",
                                static_cast<void*>(line),
                                line != nullptr ? static_cast<void*>(line->GetURI()) : nullptr);
        return Refuse(std::move(owned), RC_400);
    }
    // Only a Max-Forwards that is present and reads as 0 is refused; a request without the header
    // goes on.
    if (SIPMsgHdr* mf = m->GetMsgHdr(HDR_Max_Forwards); mf != nullptr && mf->GetBodyAsNumeric(10) == 0)
        return Refuse(std::move(owned), RC_483);
    OSIndirectList required(0);
    m->GetMsgHdrs(&required, HDR_Proxy_Require);
    // Every option named in Proxy-Require is refused, whatever it is. The values are joined, so
    // "foo" and "bar" on two lines become "foo,bar". The Unsupported line has to be on the request
    // before Refuse, which passes only that message on to form the answer.
    if (required.count != 0) {
        SIPData options;
        OSListIterator it(&required);
        for (OSListObj* o; (o = it.Next()) != nullptr;)
            options += (options.empty() ? SIPData() : SIPData(",")) + static_cast<SIPMsgHdr*>(o)->GetBody();
        required.Flush();
        m->AddMsgHdr(new SIPMsgHdr(SIPData("Unsupported"), options, HDR_Unsupported));
        return Refuse(std::move(owned), RC_420);
    }
    // A Route that names this host has done its work once the request is here, so it is taken off.
    // Only the first Route is looked at; those behind it stay for the next hops.
    if (SIPMsgHdr* route = m->GetMsgHdr(HDR_Route); route != nullptr && route->uri &&
                                                    (route->uri->address == localAddrText || route->uri->host == localAddrText)) {
        m->headers.Remove(route);
        delete route;
    }
    switch (method) {
    case SIP_ACK:
        return OnAckMethod(std::move(owned));
    case SIP_INVITE: {
        // Copied: the message may be gone before the users are.
        const SIPData contactUser = m->contactUser;
        return OnInviteMethod(std::move(owned), contactUser, line->GetURI()->user.ConvertEscaped());
    }
    case SIP_BYE:
        // fromNetwork tells the two directions apart: a BYE from the far end is answered here, one
        // of our own goes out through a client transaction. CANCEL, REFER and NOTIFY follow the
        // same pattern.
        return m->fromNetwork ? OnByeMethod(std::move(owned)) : Forward(std::move(owned));
    case SIP_CANCEL:
        return m->fromNetwork ? OnCancelMethod(std::move(owned)) : Forward(std::move(owned));
    case SIP_REFER:
        return m->fromNetwork ? OnReferMethod(std::move(owned)) : Forward(std::move(owned));
    case SIP_NOTIFY:
        return m->fromNetwork ? OnNotifyMethod(std::move(owned)) : Forward(std::move(owned));
    case SIP_INFO:
        return OnInfoMethod(std::move(owned));
    case SIP_OPTIONS:
        return OnOptionsMethod(std::move(owned));
    default:
        SIPStackServices::Trace(1, "SIPProxyServer::ReceiveRequest %s deleted unanswered\n", m->methodText.c_str());
        return;
    }
}

// Sends the error answer for a request and deletes it. The agent may have been reported finished
// on return, so callers leave at once without touching its members.
void SIPProxyServer::Refuse(std::unique_ptr<SIPMessage> m, SIPResponseCode code) {
    m->errorCode = code;
    sip->FormErrorResponse(m.get());
    m.reset();
    EndIfUnused();
}

void SIPProxyServer::EndIfUnused() {
    // An agent with no dialog was made for this request alone.
    if (dialogs.count == 0)
        sip->ProxyServerTerminated(this);
}

// One setting for all agents, read for each REFER that reaches the checks in OnReferMethod. It is
// atomic so that it can be switched while other threads read it. While it is false the sender's
// address is not checked.
std::atomic<bool> SIPProxyServer::referOnlyFromPBX{false};

namespace {

// The user part of a URI text: after the scheme's ':' up to '@' (sip,
// sips) or up to the first ';' (tel), unescaped.
SIPData UriUser(const SIPData& uri) {
    const int colon = uri.Find(":");
    if (colon == SIPData::npos)
        return SIPData();
    // The '@' decides: "sip:12@pbx;transport=udp" gives "12", while "tel:+4930;phone-context=x"
    // has none and gives "+4930". Without '@' all text up to the first ';', or '?' if there is no
    // ';', counts as the user.
    const int at = uri.Find("@", 0, colon + 1);
    if (at != SIPData::npos)
        return uri.SubString(colon + 1, at).ConvertEscaped();
    int end = uri.Find(";", 0, colon + 1);
    if (end == SIPData::npos)
        end = uri.Find("?", 0, colon + 1);
    return uri.SubString(colon + 1, end == SIPData::npos ? uri.length() : end).ConvertEscaped();
}

}  // namespace

bool SIPProxyServer::ParseReferTo(const SIPMsgHdr* header, ReferTarget* out) {
    // The URI as written, else the value's text.
    SIPData text = !header->uriText.empty() ? header->uriText : header->GetBody();
    // Inside angle brackets parameters belong to the URI and are kept. Without brackets the text
    // is cut at its first ';'. An opening bracket that is never closed makes the header unusable.
    if (int open = text.Find("<"); open != SIPData::npos) {
        const int close = text.Find(">", 0, open + 1);
        if (close == SIPData::npos)
            return false;
        text = text.SubString(open + 1, close);
    } else if (int semi = text.Find(";"); semi != SIPData::npos) {
        text = text.SubString(0, semi);
    }
    while (!text.empty() && text[0] == ' ')
        text = text.SubString(1, text.length());
    if (text.empty() || text.length() > kMaxReferTo)
        return false;
    out->uri = text;
    const SIPData scheme = SchemeOf(text);
    out->schemeAllowed = SchemeAllowed(scheme);
    // Everything behind '?' is headers for the new request. They are split off first, so that user
    // and method are looked for in the address alone.
    const int question = text.Find("?");
    const SIPData address = question == SIPData::npos ? text : text.SubString(0, question);
    out->user = UriUser(address);
    // A method other than INVITE is not ours to carry out.
    int method = address.Findi(";method=");
    // The name with its separators is 8 characters long. In "sip:12@pbx;method=BYE" it is found at
    // 10, the value starts at 18, and the result is "BYE".
    if (method != SIPData::npos) {
        method += 8;
        int end = address.Find(";", 0, method);
        out->method = address.SubString(method, end == SIPData::npos ? address.length() : end);
    }
    // Fallback to the parsed URI, since the parameter may have been cut from the text together
    // with everything behind the first ';'.
    if (out->method.empty() && header->uri && header->uri->GetParam("method") != nullptr)
        out->method = header->uri->GetParamValue("method");
    if (question == SIPData::npos)
        return true;
    SIPData headers = text.SubString(question + 1, text.length());
    // Takes one "name=value" at a time off the front, separated by '&'. Unescaping waits until a
    // value has been cut out, since an escaped '&' or '=' inside it would otherwise look like a
    // separator.
    while (!headers.empty()) {
        int amp = headers.Find("&");
        SIPData one = amp == SIPData::npos ? headers : headers.SubString(0, amp);
        headers = amp == SIPData::npos ? SIPData() : headers.SubString(amp + 1, headers.length());
        const int eq = one.Find("=");
        if (eq == SIPData::npos || one.SubString(0, eq).CompareNoCase(SIPData("Replaces")) != 0)
            continue;
        // Replaces: Call-ID, then ";to-tag=" and ";from-tag=" in any order.
        SIPData value = one.SubString(eq + 1, one.length()).ConvertEscaped();
        out->hasReplaces = true;
        // The value "abc;to-tag=t1;from-tag=f1" gives callId "abc", toTag "t1" and fromTag "f1".
        // Parameters of other names are passed over, and a missing tag stays empty, which
        // OnReferMethod takes as naming no dialog.
        int semi = value.Find(";");
        out->callId = semi == SIPData::npos ? value : value.SubString(0, semi);
        while (semi != SIPData::npos) {
            int next = value.Find(";", 0, semi + 1);
            SIPData param = value.SubString(semi + 1, next == SIPData::npos ? value.length() : next);
            if (param.Findi("to-tag=") == 0)
                out->toTag = param.SubString(7, param.length());
            else if (param.Findi("from-tag=") == 0)
                out->fromTag = param.SubString(9, param.length());
            semi = next;
        }
    }
    return true;
}

// Carries out a transfer the far end asks for. An attended one joins this call with another of our
// calls named by Replaces; a blind one creates a new call to the number given. Until the transfer
// is under way each way out sends an error answer; after that the REFER is kept in the dialog's
// interimRequest for a later answer.
void SIPProxyServer::OnReferMethod(std::unique_ptr<SIPMessage> m) {
    SIPDialog* d = FirstDialog();
    SIPCallServices* call = d != nullptr ? d->aEnd.get() : nullptr;
    SIPTransaction* st = GetTransaction(GetCurrST(), "CURRST");
    if (call == nullptr) {
        // A transfer of no call of ours: the agent was made for it alone.
        SIPStackServices::Trace(1, "SIPProxyServer::OnReferMethod REFER outside any dialog: 481\n");
        return Refuse(std::move(m), RC_481);
    }
    SIPMsgHdr* referToHeader = m->GetMsgHdr(HDR_Refer_To);
    if (referToHeader == nullptr) {
        SIPStackServices::Trace(1, "SIPProxyServer::OnReferMethod REFER without Refer-To: 400\n");
        return Refuse(std::move(m), RC_400);
    }
    // What a peer may ask: a transfer by INVITE to a number we dial, one
    // at a time in a dialog, from the PBX alone when the setting says so.
    ReferTarget target;
    if (!ParseReferTo(referToHeader, &target)) {
        SIPStackServices::Trace(0, "SIPProxyServer::OnReferMethod Refer-To does not parse: 400\n");
        return Refuse(std::move(m), RC_400);
    }
    const char* refusal = nullptr;
    // The first reason that applies is the one traced; each of them is answered with 603. The test
    // of the number is put off when a Replaces is present, because an attended transfer needs no
    // number.
    if (referOnlyFromPBX && !sip->InPBXSubnet(m->receiveAddress))
        refusal = "from a sender that is not the PBX";
    else if (!target.schemeAllowed)
        refusal = "to a URI of another scheme";
    else if (!target.method.empty() && target.method.CompareNoCase(SIPData("INVITE")) != 0)
        refusal = "for a method that is not INVITE";
    else if (!target.hasReplaces && !DialableUser(target.user))
        refusal = "to a user that is no number we dial";
    if (refusal != nullptr) {
        SIPStackServices::Trace(0, "SIPProxyServer::OnReferMethod transfer %s declined: 603\n", refusal);
        return AnswerDirect(RC_603, m.get(), d->toTag, st);
    }
    // interimRequest holds one REFER with its call, so a second one would overwrite a transfer
    // still running. 491 tells the far end that it may try again later.
    if (d->interimRequest != nullptr && d->interimRequest->aEnd != nullptr) {
        SIPStackServices::Trace(0, "SIPProxyServer::OnReferMethod a transfer runs already: 491\n");
        return AnswerDirect(RC_491, m.get(), d->toTag, st);
    }
    // The referrer: Referred-By's user, else Contact's.
    SIPData referrer;
    if (SIPMsgHdr* by = m->GetMsgHdr(HDR_Referred_By); by != nullptr && by->uri)
        referrer = by->uri->user;
    else if (SIPMsgHdr* contact = m->GetMsgHdr(HDR_Contact); contact != nullptr && contact->uri)
        referrer = contact->uri->user;
    SIPData requestUser;
    if (SIPRequestLine* line = m->GetReqLine(); line != nullptr && line->GetURI() != nullptr)
        requestUser = line->GetURI()->user.ConvertEscaped();

    // Identity and users are copied out of the REFER, as the NOTIFYs about the transfer have to
    // belong to the same dialog. Both CSeq values start from the REFER's number.
    auto held = std::make_unique<SIPInterimReqMsg>(d);
    held->callId = m->callId;
    held->toTag = m->toTag;
    held->fromTag = m->fromTag;
    held->cseq = held->notifyCSeq = m->cseqNumberText;
    held->toURI = m->toURIText;
    held->fromURI = m->fromURIText;
    held->contactURI = m->contactURIText;
    held->referToURI = target.uri;
    held->fromUser = m->fromUser;
    held->toUser = m->toUser;
    held->contactUser = m->contactUser;
    held->requestUser = requestUser;
    held->referToUser = target.user;
    // From here the message belongs to held, and later to the dialog's interimRequest. This plain
    // pointer stays good only as long as that record does.
    SIPMessage* refer = m.get();
    held->request = std::move(m);

    // Attended: the Replaces names a dialog of another call of ours.
    SIPProxyServer* other = nullptr;
    // A dialog is named only by Call-ID and both tags together, so an incomplete Replaces is not
    // looked up and falls through to the blind case.
    if (target.hasReplaces && !target.callId.empty() && !target.toTag.empty() && !target.fromTag.empty())
        other = dynamic_cast<SIPProxyServer*>(sip->GetProxyServer(target.callId, target.toTag, target.fromTag));
    SIPDialog* d2 = other != nullptr && other != this ? other->FirstDialog() : nullptr;
    SIPCallServices* c2 = d2 != nullptr ? d2->aEnd.get() : nullptr;
    // The named call must be another one than this and still have a client, or there would be
    // nobody to connect to.
    if (c2 != nullptr && c2 != call && c2->client != nullptr) {
        SIPStackServices::Trace(1, "SIPProxyServer::OnReferMethod attended transfer to call %p\n",
                                static_cast<void*>(c2));
        c2->SetReferral(requestUser, referrer, target.user);
        call->SetReferral(requestUser, referrer, target.user);
        held->aEnd = c2;
        // The call belongs to its own dialog and agent, so the record must not treat it as its
        // own. The call made for a blind transfer below does not get this mark.
        held->aEndNotOwned = true;
        d2->SetBEnd(call);
        d->interimRequest = std::move(held);
        call->OnRefer();
        return;
    }
    // The check skipped above for a Replaces is made up here, since from now on the number would
    // actually be dialled.
    if (!DialableUser(target.user)) {
        // A Replaces for a dialog that is not ours, without a number to call.
        SIPStackServices::Trace(0, "SIPProxyServer::OnReferMethod Replaces names no call of ours: 603\n");
        return AnswerDirect(RC_603, refer, d->toTag, st);
    }
    // Blind: a new call for the transfer, offered to the call control.
    SIPCallServices* placed = sip->NewIncomingCall(d);
    if (placed == nullptr)
        return AnswerDirect(RC_603, refer, d->toTag, st);
    placed->referKept = true;
    held->aEnd = placed;
    d->SetBEnd(call);
    placed->SetReferral(requestUser, referrer, target.user);
    call->SetReferral(requestUser, referrer, target.user);
    placed->TakeRefer(refer, target.user, refer->fromUser);
    d->interimRequest = std::move(held);
    // A result of 0 means that the call control did not take the call. The interim request is
    // stored before this, so it is in place if the offer leads back into this dialog.
    if (sip->OfferIncomingCall(placed) == 0) {
        // Refused: the far end hears so, and the call made for it goes.
        SIPStackServices::Trace(1, "SIPProxyServer::OnReferMethod the transfer was refused: 603\n");
        // The answer has to come first: refer lives in the interim request, and the reset two
        // lines down deletes it.
        AnswerDirect(RC_603, refer, d->toTag, st);
        d->SetBEnd(nullptr);
        d->interimRequest.reset();
        return;
    }
    // The party being transferred is put on hold while the new call is set up. The flag keeps the
    // call from being told twice when it is on hold already.
    if (!d->holding) {
        d->holding = true;
        call->OnHoldStateChange(true, 0, 0);
    }
    // Given a second time with the user the REFER was addressed to, in place of its From user,
    // which was used for the offer.
    placed->TakeRefer(refer, target.user, requestUser);
    call->OnRefer();
}

// Answers a REFER that OnReferMethod kept. The message stays with its owner. Without a dialog or
// the server transaction of the REFER nothing is sent.
void SIPProxyServer::SendReferResponse(SIPResponseCode code, SIPMessage* refer) {
    SIPDialog* d = FirstDialog();
    SIPTransaction* st = GetTransaction(GetCurrST(), "CURRST");
    if (d == nullptr || refer == nullptr || st == nullptr)
        return;
    SIPStackServices::Trace(2, "SIPProxyServer::Send202Accept ReceiveFromTU msg %p\n", static_cast<void*>(refer));
    // Marks that the far end's transfer was accepted. OnByeMethod relies on it to keep the dialog
    // beyond a BYE while the transfer's call still exists, so it is set for a 202 only.
    if (code == RC_202)
        d->terminated = true;
    AnswerDirect(code, refer, d->toTag, st);
}

// Sorts a NOTIFY by the subscription it belongs to: our park, our pickup or our transfer; any
// other gets 481. What is needed from the message is read before Send200OK, which deletes it.
void SIPProxyServer::OnNotifyMethod(std::unique_ptr<SIPMessage> m) {
    SIPDialog* d = FirstDialog();
    SIPCallServices* call = d != nullptr ? d->aEnd.get() : nullptr;
    SIPMsgHdr* state = m->GetMsgHdr(HDR_Subscription_State);
    // For "terminated;reason=noresource" only the part before ';' is compared. A NOTIFY without
    // the header counts as not ended.
    const bool ended = state != nullptr && state->GetBodyBefore(";", true, true) == "terminated";
    if (d != nullptr && d->parkReferSent) {
        // The progress of our park REFER.
        Send200OK(m.release());
        if (ended)
            DialogTerminated(d);
        else
            d->StartServiceLimit();
        return;
    }
    if (d != nullptr && d->pickupSubscribeSent) {
        // The state of the dialog we want to pick up.
        SIPData target, replaces;
        const bool named = PickupTarget(m.get(), &target, &replaces);
        Send200OK(m.release());
        if (SIPCallServices* picking = d->pickupCall) {
            // Cleared before the call is told, so a later NOTIFY or EndService on this dialog does
            // not report the same pickup again.
            d->pickupCall = nullptr;
            // Nothing (left) to pick up: the pickup failed.
            if (named)
                picking->DialPickedUp(target, replaces);
            else
                picking->OnServiceFailed(false);
        }
        if (ended)
            DialogTerminated(d);
        else
            d->StartServiceLimit();
        return;
    }
    // Our REFER went on this dialog. Its consultation call may be gone by
    // now (our CANCEL of it ends it): the NOTIFYs still report the transfer.
    if (call != nullptr && call->referPending &&
        (call->transferPartner == nullptr || call->transferPartner->referPending)) {
        // Our transfer proceeds: the consultation call still being set up
        // is given up.
        const bool succeeded = SipfragSucceeded(*m);
        Send200OK(m.release());
        SIPCallServices* partner = call->transferPartner;
        SIPDialog* pd = partner != nullptr ? partner->dialog : nullptr;
        SIPProxyServer* pa = pd != nullptr ? pd->proxyServer : nullptr;
        SIPTransaction* ct = pa != nullptr ? pa->GetTransaction(pa->GetCurrCT(), "CURRCT") : nullptr;
        // The current client transaction of the consultation call is still its INVITE, so that
        // call is being set up and can be given up with a CANCEL. Any other method there is left
        // alone.
        if (ct != nullptr && ct->method == SIP_INVITE) {
            pd->overlapCancel = false;
            if (SIPMessage* cancel = pa->FormCancel(pd, partner))
                sip->OnOutgoingCancel(partner, cancel);
        }
        if (ended) {
            // The far end's subscription to our transfer is over.
            call->referPending = false;
            if (partner != nullptr)
                partner->referPending = false;
            // Both must hold, the subscription over and a 2xx in the body. After a transfer that
            // ended with another status the call with the far end is kept.
            if (succeeded) {
                // The far end is connected to the party we named: our
                // part in the call is over (RFC 5589 section 6.1).
                SIPStackServices::Trace(1, "SIPProxyServer::OnNotifyMethod transfer of call %p done: ending it\n",
                                        static_cast<void*>(call));
                EndCall(d, H323Reason(H323Reason::undefinedReason));
            }
        }
        return;
    }
    // A NOTIFY of no subscription of ours.
    SIPStackServices::Trace(1, "SIPProxyServer::OnNotifyMethod NOTIFY of no subscription: 481\n");
    if (d == nullptr)
        return Refuse(std::move(m), RC_481);
    // With a dialog present only the error answer is sent. Refuse is not needed, as an agent with
    // a dialog is not ended over one stray NOTIFY.
    m->errorCode = RC_481;
    sip->FormErrorResponse(m.get());
}

// Sends one of our own requests through a new client transaction. The transaction gets a
// duplicate, so the original can be deleted here or stay with the dialog as its initial request.
void SIPProxyServer::Forward(std::unique_ptr<SIPMessage> m) {
    SIPMessage* copy = m->Duplicate();
    SIPDialog* d = FirstDialog();
    SIPMethod method = m->GetMethod();
    // The dialog's initial request is the dialog's to delete.
    if (d != nullptr && (method == SIP_INVITE || method == SIP_REFER) && m.get() == d->initialRequest.get())
        (void)m.release();
    else
        m.reset();
    // The request came in through this server transaction. It is dropped now, as the client
    // transaction below takes the request further.
    if (SIPTransaction* st = GetTransaction(GetCurrST(), "CURRST")) {
        sip->TransactionTerminated(st);
        SetCurrST(nullptr);
    }
    SIPTransaction* t = SIPTransaction::Alloc(SIPTransaction::Client, sip, copy->sendTransport, this, copy);
    // Registered with the agent before the request is handed over, so a failure while sending
    // already finds the transaction among the open ones.
    CTSAppend(t);
    t->sentBy = sentBy;
    t->SetBranch(copy->branch);
    // The table is read only for a method inside its range; one that is unknown keeps the name it
    // came with.
    t->methodText = method >= 0 && method < SIPMethodCount ? SIPData(SIPMethods[method]) : copy->methodText;
    t->SetTimer(SIPTransaction::C, SIPTransaction::kTimerC);
    SIPStackServices::Trace(2, "SIPProxyServer::ReceiveRequest %s ReceiveFromTU msg %p\n", t->methodText.c_str(),
                            static_cast<void*>(copy));
    t->ReceiveFromTU(copy);
}

void SIPProxyServer::OnLocalInvite(std::unique_ptr<SIPMessage> m) {
    SIPDialog* d = FirstDialog();
    if (d == nullptr)
        return Forward(std::move(m));
    SIPData requestUser;
    if (SIPRequestLine* line = m->GetReqLine(); line != nullptr && line->GetURI() != nullptr)
        requestUser = line->GetURI()->user;
    // Only the first INVITE sets the dialog's identity and CSeq; a later one leaves them as they
    // are. Until Forward releases it, both m and the dialog hold this message, so no return may be
    // put between here and Forward, or it would be deleted twice.
    if (d->initialRequest == nullptr) {
        // The dialog keeps the call's INVITE; Forward leaves it to the dialog.
        d->SetDialogInitialReqMsg(m.get());
        d->stored2xx.reset();
        if (initialRequestCopy == nullptr)
            SetPSInitialReqMsg(m.get());
        d->callId = m->callId;
        d->toTag = m->toTag;
        d->fromTag = m->fromTag;
        d->initialCSeq = m->cseqNumberText;
        d->remoteCSeq = m->cseqNumberText;
        d->fromURI = m->fromURIText;
        d->toURI = m->toURIText;
    }
    // The users and the media address below follow each INVITE, not only the first, because a
    // later one may move the media.
    d->remoteUser = requestUser;
    d->localUser = m->contactUser;
    if (SIPMsgBody* body = m->GetBody())
        if (SIPMBMediaDesc* audio = body->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, "audio"))
            d->localMediaAddress = audio->remAddrText;
    Forward(std::move(m));
}

void SIPProxyServer::OnByeMethod(std::unique_ptr<SIPMessage> m) {
    SIPDialog* d = FirstDialog();
    SIPCallServices* call = d != nullptr ? d->aEnd.get() : nullptr;
    if (call == nullptr) {
        SIPStackServices::Trace(1, "SIPProxyServer::OnByeMethod BYE of no call: deleted\n");
        return;
    }
    // Answered before anything is ended, since Send200OK needs the dialog to build the answer. It
    // also takes the message, so m is empty from here on.
    Send200OK(m.release());
    d->byeed = true;
    // After an accepted transfer the dialog has to stay although its BYE has come, because the
    // transfer's call hangs on it. EndDeadDialog removes it later.
    if (d->terminated && d->interimRequest != nullptr && d->interimRequest->aEnd != nullptr)
        return;  // the far end's transfer ends the call
    d->StopRetransmission();
    d->StopSessionTimer();
    call->OnBye(H323Reason(H323Reason::undefinedReason));
    DialogTerminated(d);
}

// The ACK ends the repetition of our 2xx and completes the media negotiation. Its SDP matters when
// our 200 carried the offer; when the INVITE had the offer, the ACK usually brings none.
void SIPProxyServer::OnAckMethod(std::unique_ptr<SIPMessage> m) {
    SIPDialog* d = FirstDialog();
    SIPCallServices* call = d != nullptr ? d->aEnd.get() : nullptr;
    if (call == nullptr) {
        // With no call left, the ACK only serves to stop the 2xx from being sent again.
        if (d != nullptr && d->Retransmitting())
            d->Acknowledged();
        return;
    }
    const bool ackBody = !m->GetBodyText().empty();
    const bool inviteBody = d->initialRequest != nullptr && !d->initialRequest->GetBodyText().empty();
    d->StopRetransmission();
    // SDP in neither the INVITE nor the ACK means that the far end never said where its media
    // goes. Such a session cannot be used, so it is ended with a BYE.
    if (!ackBody && !inviteBody) {
        SIPStackServices::Trace(0, "SIPProxyServer::OnAckMethod NO INVITE OR ACK MESSAGE BODY CallID: %s END SESSION\n",
                                d->callId.c_str());
        m.reset();
        return EndCall(d, H323Reason(H323Reason::undefinedReason));
    }
    SIPCap* cap = nullptr;
    unsigned long address = 0;
    unsigned short port = 0;
    unsigned short controlPort = 0;
    if (ackBody) {
        SIPMsgBody* body = m->GetBody();
        SIPCallServices::SetTheCaps(&call->remoteCaps, &call->remotePayloadType, body, "audio");
        cap = static_cast<SIPCap*>(call->remoteCaps.FirstObject());
        // The answer to our offer may bring modem relay and video too.
        if (body != nullptr && body->GetMBMediaDesc(SIPMBMediaDesc::TP_UDPSPRT, "audio") != nullptr)
            call->ProcessInUDPSPRT(body, "audio");
        if (body != nullptr && body->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, "video") != nullptr)
            call->ProcessInRTPAVPVideo(body);
        if (SIPMBMediaDesc* audio = body != nullptr ? body->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, "audio")
                                                    : nullptr) {
            address = audio->remAddr;
            port = audio->mediaPort;
            controlPort = audio->controlPort;
            // The four direction flags start afresh for this answer. At most one is set below, by
            // the first direction attribute found, and none if the lines hold no such attribute.
            call->sendRecv = call->sendOnly = call->recvOnly = call->inactive = false;
            OSListIterator it(&audio->lines);
            for (OSListObj* o; (o = it.Next()) != nullptr;) {
                auto* line = static_cast<SIPMBParameter*>(o);
                const SIPData& attr = line->Field(SIPMBParameter::A_NAME);
                if (line->Type() != 'a')
                    continue;
                // The attribute is written from the far end's view and turned round for ours: its
                // "sendonly" means that we only receive, its "recvonly" that we only send. For
                // "sendonly" and "inactive" the address is set to 0, which the hold check below
                // takes as being put on hold.
                if (attr == "sendonly" || attr == "inactive") {
                    (attr == "sendonly" ? call->recvOnly : call->inactive) = true;
                    address = 0;
                } else if (attr == "recvonly" || attr == "sendrecv") {
                    (attr == "recvonly" ? call->sendOnly : call->sendRecv) = true;
                } else {
                    continue;
                }
                break;
            }
        }
        // Reports changes only: an address while on hold takes the call back, and no address while
        // not on hold puts it on hold. Updating the flag before the call is told keeps a repeated
        // state from being reported again.
        if (address != 0 && d->holding) {
            d->holding = false;
            call->OnHoldStateChange(false, address, port);
        } else if (address == 0 && !d->holding) {
            d->holding = true;
            call->OnHoldStateChange(true, 0, port);
        }
    }
    if (d->byeOnAck) {
        // Released while the ACK was on its way: the record has gone.
        d->acked = true;
        d->byeOnAck = false;
        m.reset();
        // The called side must not send a BYE before it has the ACK, which is why this one was put
        // off until now. The dialog is not ended here, only marked as disconnecting.
        if (SIPMessage* bye = FormBye(d, call)) {
            d->disconnecting = true;
            sip->OnOutgoingRequest(this, bye);
        }
        return;
    }
    // Media and control ports share one address, hence it is passed twice. When only the INVITE
    // had SDP, the capability is null and address and ports are 0 here.
    call->OnInviteAck(cap, address, port, address, controlPort);
    // The call may have ended with its report.
    if (SIPDialog* still = FirstDialog(); still == d)
        d->acked = true;
}

// ---- CANCEL, INFO, OPTIONS ---------------------------------------------------------------------------

SIPMsgHdr* SIPProxyServer::OwnContact(const SIPMessage* request) const {
    // Returns a new header for the caller to append. With a call its own contact line is used;
    // without one, as for an OPTIONS outside a call, the agent's address is given together with
    // the transport the request came by.
    SIPDialog* d = FirstDialog();
    SIPCallServices* call = d != nullptr ? d->aEnd.get() : nullptr;
    if (call != nullptr)
        return new SIPMsgHdr(SIPData("Contact"), call->ContactLine(request->receiveTransport), HDR_Contact);
    return new SIPMsgHdr(SIPData("Contact"),
                         SIPData("<sip:") + sentBy +
                             (request->receiveTransport == SIP_TCP ? ";transport=tcp>" : ";transport=udp>"),
                         HDR_Contact);
}

// Builds a complete answer without SDP to any request and sends it. Unlike Send200OK it only reads
// the request, so it also works on stored messages such as the copy of the INVITE that
// OnCancelMethod answers.
void SIPProxyServer::AnswerDirect(SIPResponseCode code, const SIPMessage* request, const SIPData& toTag,
                                  SIPTransaction* t) {
    OSIndirectList headers(0);
    CopyDialogLines(request, &headers, toTag);
    headers.Append(OwnContact(request));
    headers.Append(new SIPMsgHdr(SIPData("User-Agent"), SIPStackServices::GetUserAgent(), HDR_User_Agent));
    headers.Append(new SIPMsgHdr("Content-Length", 0, HDR_Content_Length));
    std::unique_ptr<SIPMessage> response(SIPStackServices::FormResponseMessage(code, SIPData(), &headers));
    // The response was made from header lines alone, so the fields by which it is matched to its
    // transaction are copied over one by one. The tag follows the rule of CopyDialogLines: the
    // request's own first, toTag only when it has none.
    response->methodText = request->methodText;
    response->callId = request->callId;
    response->fromTag = request->fromTag;
    response->toTag = request->toTag.empty() ? toTag : request->toTag;
    response->branch = request->branch;
    response->sentBy = request->sentBy;
    response->cseqNumber = request->cseqNumber;
    response->cseqNumberText = request->cseqNumberText;
    AnswerTo(response.get(), request);
    if (t != nullptr) {
        // The response passes to the transaction, which sends it and can repeat it. The function
        // ends here, so that it does not go out a second time by the transport below.
        t->ReceiveFromTU(response.release());
        return;
    }
    // Without a transaction of its own the answer goes out as it stands.
    if (sip->GetTransport() == nullptr)
        return;
    sip->GetTransport()->QMsgFromTransaction(new SIPTransMsg(response.release(), nullptr, true));
}

// A CANCEL leads to two answers: 200 for the CANCEL itself on its own server transaction, then 487
// for the INVITE on the INVITE's transaction. After that the call is told and the dialog ends.
void SIPProxyServer::OnCancelMethod(std::unique_ptr<SIPMessage> m) {
    SIPDialog* d = FirstDialog();
    SIPStackServices::Trace(2, "SIPProxyServer::ReceiveRequest CANCEL1 ReceiveFromTU msg %p\n",
                            static_cast<void*>(m.get()));
    AnswerDirect(RC_200, m.get(), d != nullptr ? d->toTag : SIPData(), GetTransaction(GetCancelST(), "CANCELST"));
    SetCancelST(nullptr);
    // A CANCEL that crosses our final answer changes nothing: the call
    // goes on, or ends with its own BYE.
    if (d == nullptr || d->finalResponse || (d->aEnd != nullptr && d->aEnd->outgoing)) {
        // The request is deleted before the check, which ends the agent if it has no dialog and so
        // was made for this CANCEL alone.
        m.reset();
        return EndIfUnused();
    }
    SIPTransaction* st = GetTransaction(GetCurrST(), "CURRST");
    if (st != nullptr && initialRequestCopy != nullptr) {
        // The final answer to an INVITE needs a To tag, so one is made if the dialog has none yet.
        // It is stored in the dialog to keep both in agreement.
        if (d->toTag.empty())
            d->toTag = SIPStackServices::Tag();
        SIPStackServices::Trace(2, "SIPProxyServer::ReceiveRequest CANCEL2 ReceiveFromTU msg %p\n",
                                static_cast<void*>(initialRequestCopy.get()));
        AnswerDirect(RC_487, initialRequestCopy.get(), d->toTag, st);
        // With the copy gone, the same INVITE cannot be answered 487 again.
        SetPSInitialReqMsg(nullptr);
    }
    d->finalResponse = true;
    m.reset();
    SIPCallServices* call = d->aEnd.get();
    // A call marked referKept was created by OnReferMethod for a blind transfer, and it is not
    // told of the end here.
    if (call != nullptr && !call->referKept)
        call->OnBye(H323Reason(H323Reason::undefinedReason));
    DialogTerminated(d);
}

// Takes a DTMF digit out of an INFO from the network and passes it to the call. An INFO of our
// own, or one without a call, is dropped without an answer.
void SIPProxyServer::OnInfoMethod(std::unique_ptr<SIPMessage> m) {
    SIPDialog* d = FirstDialog();
    SIPCallServices* call = d != nullptr ? d->aEnd.get() : nullptr;
    if (call == nullptr || !m->fromNetwork)
        return;
    char digit[2] = {0, 0};
    int duration = 100;
    SIPMsgHdr* type = m->GetMsgHdr(HDR_Content_Type);
    // This refers to text inside the message, so all reading has to be done before Send200OK
    // deletes it below.
    const SIPData& body = m->GetBodyText();
    if (type != nullptr && type->GetBody() == "application/dtmf-relay" && !body.empty()) {
        // A dtmf-relay body without a "Signal=" field counts as the digit 0. A field with nothing
        // behind it gives a zero character instead, which means no digit.
        digit[0] = '0';
        int at = body.Find("Signal=");
        if (at != SIPData::npos) {
            at += 7;
            while (at < body.length() && body[at] == ' ')
                ++at;
            digit[0] = at < body.length() ? body[at] : '\0';
        }
        at = body.Find("Duration=");
        // For "Signal=5" and "Duration=160" the result is digit '5' and duration 160. The default
        // of 100 stays when the field is missing or has no digits.
        if (at != SIPData::npos) {
            at += 9;
            while (at < body.length() && body[at] == ' ')
                ++at;
            long value = 0;
            int digits = 0;
            // Stopping after six digits keeps the value at 999999 or less, so the later conversion
            // to int cannot overflow.
            for (; at < body.length() && body[at] >= '0' && body[at] <= '9' && digits < 6; ++at, ++digits)
                value = value * 10 + (body[at] - '0');
            duration = digits > 0 ? static_cast<int>(value) : 100;
        }
    }
    // The INFO is answered 200 whether or not it holds a usable digit; the checks below only
    // decide if the call hears of it.
    Send200OK(m.release());
    if (digit[0] == 0)
        return;
    if (!IsDtmf(digit[0])) {
        SIPStackServices::Trace(1, "SIPProxyServer::OnInfoMethod signal that is no DTMF digit dropped\n");
        return;
    }
    call->OnInfo(digit, duration);
}

void SIPProxyServer::OnOptionsMethod(std::unique_ptr<SIPMessage> m) {
    // The answer has to repeat these fields so the sender can match it to its request. If one is
    // missing the request is refused with 400.
    if (m->topVia == nullptr || m->topVia->GetParam("branch") == nullptr || m->fromTag.empty() ||
        m->callId.empty() || m->cseqNumberText.empty())
        return Refuse(std::move(m), RC_400);
    SIPDialog* d = FirstDialog();
    // Chosen once and used for both the To line and the response's field, since Tag makes a new
    // value for a request outside a dialog and the two must agree.
    const SIPData tag = d != nullptr && !d->toTag.empty() ? d->toTag : SIPStackServices::Tag();
    OSIndirectList headers(0);
    CopyDialogLines(m.get(), &headers, tag);
    headers.Append(new SIPMsgHdr(SIPData("Allow"), SIPStackServices::GetAllow(), HDR_Allow));
    headers.Append(new SIPMsgHdr(SIPData("Accept"), SIPData("application/sdp"), HDR_Accept));
    headers.Append(new SIPMsgHdr(SIPData("Accept-Language"), SIPData("en"), HDR_Accept_Language));
    headers.Append(new SIPMsgHdr(SIPData("Supported"), SIPStackServices::GetSupported(), HDR_Supported));
    headers.Append(new SIPMsgHdr(SIPData("User-Agent"), SIPStackServices::GetUserAgent(), HDR_User_Agent));
    headers.Append(OwnContact(m.get()));
    headers.Append(new SIPMsgHdr("Content-Length", 0, HDR_Content_Length));
    std::unique_ptr<SIPMessage> response(SIPStackServices::FormResponseMessage(RC_200, SIPData(), &headers));
    response->methodText = m->methodText;
    response->callId = m->callId;
    response->fromTag = m->fromTag;
    response->toTag = m->toTag.empty() ? tag : m->toTag;
    response->branch = m->branch;
    response->sentBy = m->sentBy;
    response->cseqNumber = m->cseqNumber;
    response->cseqNumberText = m->cseqNumberText;
    AnswerTo(response.get(), m.get());
    m.reset();
    SIPStackServices::Trace(2, "SIPProxyServer::OnOptionsMethod ReceiveFromTU msg %p\n",
                            static_cast<void*>(response.get()));
    // Without a server transaction the response is not sent and is deleted on return.
    if (SIPTransaction* st = GetTransaction(GetCurrST(), "CURRST"))
        st->ReceiveFromTU(response.release());
    EndIfUnused();
}

// ---- 200 OK and ACK --------------------------------------------------------------------------------

void SIPProxyServer::Send200OK(SIPMessage* given) {
    // Takes over the request and deletes it on every way out, also when no dialog is left and
    // nothing is sent. Callers pass m.release() and must not use the message afterwards.
    std::unique_ptr<SIPMessage> owned(given);
    SIPMessage* request = owned.get();
    SIPDialog* d = FirstDialog();
    if (request == nullptr || d == nullptr)
        return;
    SIPCallServices* call = d->aEnd.get();
    bool hasBody = !request->GetBodyText().empty();
    OSIndirectList headers(0);
    OSListIterator it(&request->headers);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* h = static_cast<SIPMsgHdr*>(o);
        // Left out are lines that describe the sender or its body rather than the answer. Our own
        // Allow, Supported, User-Agent and Contact are added below, as are Session-Expires and
        // Content-Type where they apply.
        if (OneOf(h->kind, {HDR_Allow, HDR_Contact, HDR_Content_Type, HDR_Min_SE, HDR_Proxy_Authorization, HDR_Route,
                            HDR_Session_Expires, HDR_Supported, HDR_User_Agent}) ||
            (h->kind == HDR_Content_Length && hasBody))
            continue;
        SIPMsgHdr* copy = h->kind == HDR_Record_Route ? RouteFrom(h) : h->Duplicate();
        if (copy != nullptr)
            headers.Append(copy);
    }
    headers.Append(new SIPMsgHdr(SIPData("Allow"), SIPStackServices::GetAllow(), HDR_Allow));
    headers.Append(new SIPMsgHdr(SIPData("Supported"), SIPStackServices::GetSupported(), HDR_Supported));
    headers.Append(new SIPMsgHdr(SIPData("User-Agent"), SIPStackServices::GetUserAgent(), HDR_User_Agent));
    // The session interval answers an INVITE only, with the refresher it
    // named; Require only when it offered the timer.
    if (d->sessionSecs != -1 && request->GetMethod() == SIP_INVITE) {
        const SIPData refresher = d->refresher == "uas" ? SIPData("uas") : SIPData("uac");
        headers.Append(new SIPMsgHdr(SIPData("Session-Expires"),
                                     SIPData(static_cast<int>(d->sessionSecs)) + ";refresher=" + refresher,
                                     HDR_Session_Expires));
        if (OffersTimer(request))
            headers.Append(new SIPMsgHdr(SIPData("Require"), SIPData("timer"), HDR_Require));
    }
    headers.Append(OwnContact(request));
    SIPData sdp;
    SIPMethod method = request->GetMethod();
    // While no codec has been settled, the offer in this request decides it. This has to come
    // before the SDP is formed, which needs a payload type.
    if (call != nullptr && hasBody && call->localPayloadType == SIPCallServices::kNoPayload)
        SIPCallServices::SetTheCaps(&call->localCaps, &call->localPayloadType, request->GetBody(), "audio");
    if (call != nullptr && method != SIP_BYE && method != SIP_NOTIFY && method != SIP_INFO &&
        call->localPayloadType != SIPCallServices::kNoPayload) {
        // The SDP names just the one payload type that was settled, so the far end has nothing
        // more to choose from. The packet time comes from the first local capability, or is 30
        // when there is none.
        OSIndirectList caps(1);
        caps.Append(new SIPCap(call->localPayloadType, 0, 30));
        auto* first = static_cast<SIPCap*>(call->localCaps.FirstObject());
        SIPMessageTemplate composer(SIP_RESPONSE, request->receiveTransport);
        if (composer.FormSDPMsgBody(d, nullptr, &caps, first != nullptr ? first->ptime : 30, false))
            sdp = composer.body;
    }
    if (!sdp.empty()) {
        headers.Append(new SIPMsgHdr(SIPData("Content-Type"), SIPData("application/sdp"), HDR_Content_Type));
        headers.Append(new SIPMsgHdr("Content-Length", sdp.length(), HDR_Content_Length));
    }
    std::unique_ptr<SIPMessage> response(SIPStackServices::FormResponseMessage(RC_200, SIPData(), &headers));
    if (!sdp.empty())
        response->AttachBody(sdp);
    response->methodText = request->methodText;
    response->callId = request->callId;
    response->fromTag = request->fromTag;
    response->toTag = request->toTag;
    response->branch = request->branch;
    response->sentBy = request->sentBy;
    response->cseqNumber = request->cseqNumber;
    response->cseqNumberText = request->cseqNumberText;
    if (SIPMsgBody* body = response->GetBody())
        if (SIPMBMediaDesc* audio = body->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, "audio"))
            d->localMediaAddress = audio->remAddrText;
    AnswerTo(response.get(), request);
    // Repeating a 2xx until the ACK arrives is the dialog's job and not the transaction's, so the
    // dialog keeps a duplicate. With finalResponse set, a CANCEL that comes later no longer ends
    // the call.
    if (method == SIP_INVITE) {
        d->finalResponse = true;
        d->Store2xx(response->Duplicate());
    }
    owned.reset();
    SIPStackServices::Trace(2, "SIPProxyServer::Send200OK ReceiveFromTU msg %p\n", static_cast<void*>(response.get()));
    if (SIPTransaction* st = GetTransaction(GetCurrST(), "CURRST"))
        st->ReceiveFromTU(response.release());
}

// Acknowledges a 2xx. Such an ACK is a request of its own outside the INVITE transaction, so it
// gets a new branch and goes straight to the transport. The response is only read, and cap, when
// given, adds SDP to the ACK.
void SIPProxyServer::SendAck(SIPMessage* response, SIPCap* cap) {
    SIPDialog* d = FirstDialog();
    if (d == nullptr || d->initialRequest == nullptr)
        return;
    SIPCallServices* call = d->aEnd.get();
    bool outgoing = call != nullptr && call->outgoing;
    // The far end's Contact, else the URI its dialog began with.
    SIPData target = !d->remoteTarget.empty() ? d->remoteTarget : (outgoing ? d->toURI : d->fromURI);
    SIPData remembered;
    auto* first = static_cast<SIPMsgHdr*>(d->routeSet.FirstObject());
    // A first route without "lr" is a strict router: it expects its own URI in the request line,
    // and the real target goes last among the routes. With routes p1 (no lr) and p2 and target
    // bob, the ACK is addressed to p1 with the routes p2, bob.
    if (first != nullptr && first->uri && first->uri->GetParam("lr") == nullptr) {
        remembered = target;
        target = first->uri->text;
    }
    auto line = std::make_unique<SIPRequestLine>(SIPData("ACK ") + target + " SIP/2.0");
    // Checked before any header is built, so that nothing is left to clean up on this way out. The
    // contact comes from the far end and may not parse.
    if (!line->Parse() || line->GetURI() == nullptr) {
        SIPStackServices::Trace(0, "SIPProxyServer::SendAck target %s does not parse: no ACK\n", target.c_str());
        return;
    }
    OSIndirectList headers(0);
    OSListIterator routes(&d->routeSet);
    for (OSListObj* o; (o = routes.Next()) != nullptr;) {
        auto* r = static_cast<SIPMsgHdr*>(o);
        // Skips the route that has become the request line, so it is not visited twice.
        if (r->uri && r->uri->text != target)
            headers.Append(new SIPMsgHdr(SIPData("Route"), SIPData("<") + r->uri->text + ">", HDR_Route));
    }
    if (!remembered.empty())
        headers.Append(new SIPMsgHdr(SIPData("Route"), SIPData("<") + remembered + ">", HDR_Route));
    bool firstVia = true;
    OSListIterator it(&response->headers);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* h = static_cast<SIPMsgHdr*>(o);
        if (OneOf(h->kind, {HDR_Allow, HDR_Contact, HDR_Content_Length, HDR_Content_Type, HDR_CSeq, HDR_Max_Forwards,
                            HDR_Record_Route, HDR_Server, HDR_Supported, HDR_User_Agent}))
            continue;
        SIPMsgHdr* copy = h->Duplicate();
        if (copy == nullptr)
            continue;
        // The Via comes back with what the far end noted in it. The received address is removed
        // and rport emptied again, as in a fresh request. Only the first Via gets a new branch,
        // since that one names this transaction.
        if (h->kind == HDR_Via) {
            copy->RemoveParam(SIPData("received"));
            if (copy->GetParam("rport") != nullptr) {
                copy->RemoveParam(SIPData("rport"));
                copy->AddParam(SIPData("rport"), SIPData());
            }
            if (firstVia) {
                copy->RemoveParam(SIPData("branch"));
                copy->AddParam(SIPData("branch"), SIPStackServices::Branch());
                firstVia = false;
            }
        }
        headers.Append(copy);
    }
    headers.Append(new SIPMsgHdr(SIPData("Allow"), SIPStackServices::GetAllow(), HDR_Allow));
    // An ACK carries the number of the INVITE it acknowledges: the call's counter when there is a
    // call, otherwise the number in the response.
    uint32_t cseq = call != nullptr ? call->cseq : static_cast<uint32_t>(response->cseqNumber);
    headers.Append(new SIPMsgHdr(SIPData("CSeq"), SIPData(static_cast<unsigned long>(cseq)) + " ACK", HDR_CSeq));
    headers.Append(new SIPMsgHdr("Max-Forwards", 70, HDR_Max_Forwards));
    SIPData sdp;
    if (cap != nullptr) {
        OSIndirectList caps(0);
        caps.Append(cap);
        SIPMessageTemplate composer(SIP_REQUEST, d->initialRequest->sendTransport);
        if (composer.FormSDPMsgBody(d, nullptr, &caps, cap->ptime, true))
            sdp = composer.body;
        // The capability belongs to the caller, so it is taken off the list again before the list
        // goes out of scope.
        caps.Remove(cap);
    }
    if (!sdp.empty()) {
        headers.Append(new SIPMsgHdr(SIPData("Content-Type"), SIPData("application/sdp"), HDR_Content_Type));
        headers.Append(new SIPMsgHdr("Content-Length", sdp.length(), HDR_Content_Length));
    } else {
        headers.Append(new SIPMsgHdr("Content-Length", 0, HDR_Content_Length));
    }
    std::unique_ptr<SIPMessage> ack(SIPStackServices::FormRequestMessage(line.release(), &headers));
    if (!sdp.empty())
        ack->AttachBody(sdp);
    SIPMessage* invite = d->initialRequest.get();
    if (outgoing)
        ack->SetSendInfo(invite->sendAddress, invite->sendPort, invite->sendTransport);
    else
        AnswerTo(ack.get(), invite);
    if (sip->GetTransport() == nullptr)
        return;
    sip->GetTransport()->QMsgFromTransaction(new SIPTransMsg(ack.release(), nullptr, true));
}

// ---- Ending a call -----------------------------------------------------------------------------------

SIPMessage* SIPProxyServer::FormBye(SIPDialog* d, SIPCallServices* call) {
    // Every BYE is built from the dialog's stored identity; the INVITE is needed only for its
    // transport and addresses. The caller owns the result, and null means there is no INVITE or
    // the text did not parse.
    SIPMessage* invite = d->initialRequest.get();
    if (invite == nullptr)
        return nullptr;
    // Our tag and URI stand in the From, the far end's in the To.
    const SIPData& ourUri = call->outgoing ? d->fromURI : d->toURI;
    const SIPData& ourTag = call->outgoing ? d->fromTag : d->toTag;
    const SIPData& theirUri = call->outgoing ? d->toURI : d->fromURI;
    const SIPData& theirTag = call->outgoing ? d->toTag : d->fromTag;
    SIPData target = !d->remoteTarget.empty() ? d->remoteTarget : theirUri;
    SIPData via = SIPData(invite->sendTransport == SIP_TCP || invite->receiveTransport == SIP_TCP ? "TCP" : "UDP");
    SIPData text = SIPData("BYE ") + target + " SIP/2.0\r\n";
    // A BYE is a new transaction, hence the fresh branch here, in contrast to FormCancel, which
    // has to reuse the INVITE's.
    text += SIPData("Via: SIP/2.0/") + via + " " + sentBy + ";branch=" + SIPStackServices::Branch() + ";rport\r\n";
    OSListIterator routes(&d->routeSet);
    for (OSListObj* o; (o = routes.Next()) != nullptr;)
        if (auto* r = static_cast<SIPMsgHdr*>(o); r->uri)
            text += SIPData("Route: <") + r->uri->text + ">\r\n";
    text += SIPData("From: <") + ourUri + ">;tag=" + ourTag + "\r\n";
    text += SIPData("To: <") + theirUri + ">" + (theirTag.empty() ? SIPData() : SIPData(";tag=") + theirTag) + "\r\n";
    text += SIPData("Call-ID: ") + d->callId + "\r\n";
    // The counter is raised before use, because each new request in a dialog needs a higher number
    // than the last: after 5 the BYE goes out with 6. The number counts as used even if the
    // message then fails to parse.
    text += SIPData("CSeq: ") + SIPData(static_cast<unsigned long>(++call->cseq)) + " BYE\r\n";
    // Given the same target as the request line, since digest credentials cover both method and
    // URI. No line end is added here, so the returned text must be empty or bring its own.
    text += call->CredentialsLine(SIPData("BYE"), target);
    text += SIPData("Max-Forwards: 70\r\n");
    text += SIPData("User-Agent: ") + SIPStackServices::GetUserAgent() + "\r\n";
    text += SIPData("Content-Length: 0\r\n\r\n");
    SIPMessage* bye = SIPMessage::Parse(text);
    if (bye == nullptr) {
        SIPStackServices::Trace(0, "SIPProxyServer::FormBye of dialog %p does not parse\n", static_cast<void*>(d));
        return nullptr;
    }
    if (call->outgoing)
        bye->SetSendInfo(invite->sendAddress, invite->sendPort, invite->sendTransport);
    else
        AnswerTo(bye, invite);
    return bye;
}

// Ends a call from our side. The BYE is formed first because it needs dialog and call, then the
// call is told, and the dialog is deleted last. If no BYE can be formed the call ends locally all
// the same.
void SIPProxyServer::EndCall(SIPDialog* d, H323Reason reason) {
    SIPCallServices* call = d->aEnd.get();
    if (call == nullptr)
        return DialogTerminated(d);
    // Marked before the BYE is handed over, so whatever runs during sending already sees the
    // dialog as disconnecting. Stopping both timers keeps a repeated 2xx or a session refresh from
    // following the BYE.
    d->disconnecting = true;
    d->StopRetransmission();
    d->StopSessionTimer();
    if (SIPMessage* bye = FormBye(d, call))
        sip->OnOutgoingRequest(this, bye);
    call->OnBye(reason);
    DialogTerminated(d);
}
