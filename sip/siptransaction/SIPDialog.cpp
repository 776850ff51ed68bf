/*
 * Holds the state of one call's dialog, answers whether a message belongs to it, and runs the
 * three timers that can end it. Each timer calls a static function that gets the dialog back from
 * its first argument. The 2xx and session timers re-arm themselves step by step and finish in
 * EndCall, whereas the service timer goes straight to the agent's EndService. Since ending a call
 * may delete the dialog, these paths touch no member afterwards.
 */
#include "sip/siptransaction/SIPDialog.h"

#include "kernel/OSClock.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/siptransaction/SIPNotifier.h"
#include "sip/siptransaction/SIPProxyServer.h"
#include "sip/siptransaction/SIPTransactionServices.h"
#include "sip/siptransport/SIPTransMsg.h"
#include "sip/siptransport/SIPTransport.h"

#include <algorithm>

uint32_t SIPDialog::createddialogs = 0;
uint32_t SIPDialog::destroyeddialogs = 0;

namespace {

// tag matches the dialog's tag: "*" matches any, two empty tags match, else
// both are set and equal.
bool TagMatches(const SIPData& tag, const SIPData& own) {
    return tag == "*" || (tag.empty() && own.empty()) || (!tag.empty() && !own.empty() && tag == own);
}

bool SetAndEqual(const SIPData& a, const SIPData& b) { return !a.empty() && !b.empty() && a == b; }

}  // namespace

// A call that belongs to another dialog, or one not made for the REFER, is left alone here.
SIPInterimReqMsg::~SIPInterimReqMsg() {
    if (!aEndNotOwned && aEnd != nullptr && aEnd->referKept)
        delete aEnd;
}

// A function-local static is built at first use, so the list exists whenever the first dialog is
// made.
OSIndirectList& SIPDialog::cdialogs() {
    static OSIndirectList list(0);
    return list;
}

// The version is copied from the session id, which works because sdpSessionId is declared before
// it; the increment below then parts them, for example id 7000 and version 7001.
SIPDialog::SIPDialog(SIPProxyServer* ps, const SIPData& id, const SIPData& to, const SIPData& from)
    : created(SIPStackServices::DateString()), proxyServer(ps), callId(id), toTag(to), fromTag(from),
      sdpSessionId(static_cast<unsigned long>(os_clock())), sdpVersion(sdpSessionId) {
    ++createddialogs;
    cdialogs().Append(this);
    // This only registers the callbacks; no timer runs yet. The casts to OSObj* must be undone to
    // exactly SIPDialog*, as the callbacks do.
    retransmitTimer.SetCallback(_TimerCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
    sessionTimer.SetCallback(_ExTimerCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
    serviceTimer.SetCallback(_ServiceTimerCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
    sdpVersion++;
    SIPStackServices::Trace(1, "SIPDialog::SIPDialog %p callid %s totag %s fromtag %s\n", static_cast<void*>(this),
                            callId.c_str(), toTag.c_str(), fromTag.c_str());
}

SIPDialog::~SIPDialog() {
    // The timers go first, so that none can fire into a dialog being torn down.
    retransmitTimer.Cancel();
    sessionTimer.Cancel();
    serviceTimer.Cancel();
    ++destroyeddialogs;
    cdialogs().Remove(this);
    // The agent's initial request is set to null before the request itself is deleted below.
    if (initialRequest != nullptr && proxyServer != nullptr)
        proxyServer->SetPSInitialReqMsg(nullptr);
    initialRequest.reset();
    reinviteCopy.reset();
    interimRequest.reset();
    stored2xx.reset();
    aEnd.reset();
    SIPStackServices::Trace(1, "SIPDialog::~SIPDialog %p callid %s totag %s fromtag %s\n", static_cast<void*>(this),
                            callId.c_str(), toTag.c_str(), fromTag.c_str());
}

void SIPDialog::SetDialogInitialReqMsg(SIPMessage* m) {
    SIPStackServices::Trace(3, "SIPDialog::SetDialogInitialReqMsg WAS %p NOW %p\n",
                            static_cast<void*>(initialRequest.get()), static_cast<void*>(m));
    // The request held before is deleted at this point, so m must not be the one already held.
    initialRequest.reset(m);
}

SIPMessage* SIPDialog::GetDialogInitialReqMsg() const {
    SIPStackServices::Trace(3, "SIPDialog::GetDialogInitialReqMsg %p\n", static_cast<void*>(initialRequest.get()));
    return initialRequest.get();
}

// Only tag1 may be a wildcard or empty; tag2 must be set and equal. While the dialog has no To tag
// and its From tag is a1, an empty tag1 with a tag2 of a1 matches forward. Forward is tried first,
// and without a match *reversed is left as it was.
bool SIPDialog::MatchesTags(const SIPData& id, const SIPData& tag1, const SIPData& tag2, bool* reversed) const {
    if (id.empty() || callId.empty() || id != callId)
        return false;
    if (TagMatches(tag1, toTag) && SetAndEqual(tag2, fromTag)) {
        *reversed = false;
        return true;
    }
    if (TagMatches(tag1, fromTag) && SetAndEqual(tag2, toTag)) {
        *reversed = true;
        return true;
    }
    return false;
}

// Without an initial request there is no branch to compare, so nothing matches. The tags are
// compared plainly, with no wildcard.
bool SIPDialog::MatchesBranch(const SIPData& id, const SIPData& branch, const SIPData& tag) const {
    return id == callId && initialRequest != nullptr && initialRequest->branch == branch &&
           (fromTag == tag || toTag == tag);
}

bool SIPDialog::MatchesTag(const SIPData& id, const SIPData& tag) const {
    return id == callId && (fromTag == tag || toTag == tag);
}

// ---- 2xx retransmission --------------------------------------------------------------------------

void SIPDialog::Store2xx(SIPMessage* ok) {
    // Nothing is sent from here: the first repeat goes out when the timer fires 500 ms later.
    stored2xx.reset(ok);
    retransmitInterval = kRetransmitFirstMs;
    retransmitElapsed = 0;
    retransmitTimer.SetTimer(kRetransmitFirstMs);
}

void SIPDialog::StopRetransmission() {
    stored2xx.reset();
    retransmitInterval = kRetransmitFirstMs;
    retransmitElapsed = 0;
    retransmitTimer.Cancel();
}

void SIPDialog::Acknowledged() {
    StopRetransmission();
    acked = true;
}

void SIPDialog::_TimerCallback(OSObj* self, void*, unsigned long) { reinterpret_cast<SIPDialog*>(self)->Retransmit(); }

void SIPDialog::Retransmit() {
    // With no 2xx held the timer is not set again, which ends the cycle.
    if (stored2xx == nullptr)
        return;
    // Adds the wait that has just ended, so retransmitInterval must keep the value the timer was
    // set with until it fires.
    retransmitElapsed += retransmitInterval;
    if (retransmitElapsed >= kRetransmitGiveUpMs) {
        // Dropped before the call is ended, because EndCall may delete this dialog.
        stored2xx.reset();
        return EndCall("2xx NOT ACKNOWLEDGED");
    }
    // A duplicate is sent, so the stored 2xx stays for the next round. Without a transport this
    // round sends nothing, but the time still counts.
    if (proxyServer != nullptr && proxyServer->sip->GetTransport() != nullptr)
        proxyServer->sip->GetTransport()->QMsgFromTransaction(new SIPTransMsg(stored2xx->Duplicate(), nullptr, true));
    // Doubling up to 4 s, and the last wait ends where the 32 s end.
    retransmitInterval = std::min(retransmitInterval * 2, kRetransmitMaxMs);
    // Repeats go out at 0.5, 1.5, 3.5 and 7.5 s and then every 4 s up to 31.5 s. There the next
    // wait is cut from 4000 to 500 ms, so that the dialog gives up at 32 s exactly.
    retransmitInterval = std::min(retransmitInterval, kRetransmitGiveUpMs - retransmitElapsed);
    retransmitTimer.SetTimer(retransmitInterval);
}

// ---- Session timer --------------------------------------------------------------------------------

void SIPDialog::StartSessionTimer() {
    if (sessionSecs != -1)
        sessionTimer.SetTimer(kSessionStepMs);
}

void SIPDialog::StopSessionTimer() { sessionTimer.Cancel(); }

void SIPDialog::_ExTimerCallback(OSObj* self, void*, unsigned long) {
    reinterpret_cast<SIPDialog*>(self)->SessionStep();
}

void SIPDialog::SessionStep() {
    // The value before the step decides, so the time is rounded up to whole steps: 12 goes to 7,
    // then 2, and the third step ends the call after 15 s, while 10 ends it after two steps.
    int32_t left = sessionSecs;
    sessionSecs -= kSessionStepSecs;
    if (left > kSessionStepSecs) {
        SIPStackServices::Trace(1, "SIPDialog::_ExTimerCallback CallID: %s SESSION EXPIRES IN %lu SECS\n",
                                callId.c_str(), static_cast<unsigned long>(sessionSecs));
        sessionTimer.SetTimer(kSessionStepMs);
        return;
    }
    SIPStackServices::Trace(0, "SIPDialog::_ExTimerCallback CallID: %s SESSION EXPIRED\n", callId.c_str());
    EndCall("SESSION EXPIRED");
}

// ---- Park and pickup ------------------------------------------------------------------------------

static_assert(SIPDialog::kServiceLimitMs == static_cast<uint32_t>(SIPNotifier::kReferLifetime) * 1000,
              "a park dialog waits as long as a park REFER's subscription lasts");

void SIPDialog::StartServiceLimit() { serviceTimer.SetTimer(kServiceLimitMs); }

void SIPDialog::_ServiceTimerCallback(OSObj* self, void*, unsigned long) {
    auto* d = reinterpret_cast<SIPDialog*>(self);
    // EndService is the last use of d here, as the agent owns the dialog and may delete it.
    if (d->proxyServer != nullptr)
        d->proxyServer->EndService(d, "no NOTIFY ended it in time");
}

void SIPDialog::EndCall(const char* why) {
    SIPStackServices::Trace(0, "SIPDialog %p CallID: %s %s: BYE\n", static_cast<void*>(this), callId.c_str(), why);
    // Without an agent or an A-end call only the trace is written.
    if (proxyServer != nullptr && aEnd != nullptr)
        proxyServer->EndCall(this, H323Reason(H323Reason::undefinedReason));
}
