// CallRecord: the events of a call that another station owns, as the
// partner link to that station reports them. They move the mirrored record
// through the states of the station's own signalling events, ask for the
// same look-ups and show the same failure texts; with partner audio the
// record also cuts its audio through and tells its own desktop partners.
// Call-control thread.

#include "app/call/CallRecord.h"
#include "app/call/PALock.h"
#include "app/call/PartnerClientLink.h"
#include "app/call/PartnerServerLink.h"
#include "app/call/PhoneAppServices.h"
#include "app/call/TranslateString.h"
#include "kernel/OSConsole.h"
#include "h323/H323CallInterface.h"
#include "rtp/MediaStream.h"

#include <cstring>

namespace {

PhoneAppServices& App() { return *theApp; }

const char* Safe(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

void CallRecord::SendPendingDigitsRelayed() {
    if (pendingDigits.IsEmpty())
        return;
    UString digits = pendingDigits;
    SendPendingDigits();
    if (App().pots_partner != nullptr)
        App().pots_partner->DialDigits(this, digits);
}

void CallRecord::OnInSetup(char* cnText, char* number, char* localCn, char* localNumber, int tune, int ooo,
                           char* oooMessage, bool nochange) {
    incoming = true;
    {
        PALock lock("CallRecord::OnInSetup");
        cn = Safe(cnText);
        telephoneNumber = Safe(number);
        local_cn = Safe(localCn);
        local_telephoneNumber = Safe(localNumber);
        oooText = Safe(oooMessage);
    }
    ringTune = tune;
    oooCode = ooo;
    SetCutState(cutNone);
    if (!callIndependent && !autoConference && !autoListen) {
        PALock lock("CallRecord::OnInSetup");
        App().GlobalCallAdd(this);
    }
    NeedsLookup();
    os_print("OnInSetup - cr %p, autoanswer %d, is_paging %d, nochange %d, cpState==Pickup %d",
             static_cast<void*>(this), autoanswer ? 1 : 0, is_paging ? 1 : 0, nochange ? 1 : 0, cpState == 2 ? 1 : 0);
    if (global_audioPartner) {
        TellPartners([&](PartnerServerLink& link) {
            link.SendInSetup(this);
            link.SendCallOk(this);
        });
    }
    if (nochange)
        return;
    if (cpState == 2) {
        cpState = 0;
        App().PostSetCurrent(this, true, false);
        SetState(Presented, false, false);
        SendConnect(false);
        return;
    }
    if (!autoanswer && !is_paging) {
        SendAlerting();
        return;
    }
    showURL = true;
    SetState(Presented, false, false);
    SendConnect(autoanswer);
}

void CallRecord::OnOutSetup(char* cnText, char* number, char* localCn, char* localNumber, char* conferenceId) {
    incoming = false;
    {
        PALock lock("CallRecord::OnOutSetup");
        cn = Safe(cnText);
        telephoneNumber = Safe(number);
        local_cn = Safe(localCn);
        local_telephoneNumber = Safe(localNumber);
    }
    if (conferenceId != nullptr)
        confId = conferenceId;
    if (!global_audioPartner)
        SetCutState(cutNone);
    NeedsLookup();
    if (global_audioPartner)
        TellPartners([&](PartnerServerLink& link) { link.SendOutSetup(this); });
}

void CallRecord::RelayedDiallingCut() {
    bool dialled = false;
    {
        PALock lock("CallRecord::RelayedDiallingCut");
        dialled = !telephoneNumber.IsEmpty() || !destination.IsEmpty();
    }
    if (dialled && cutState != cutThru)
        SetCutState(cutNone);
}

void CallRecord::OnInSetupAck() {
    incoming = false;
    SetState(Overlap, false, false);
    if (global_audioPartner) {
        RelayedDiallingCut();
        TellPartners([&](PartnerServerLink& link) { link.SendInSetupAck(this); });
    }
    SendPendingDigitsRelayed();
}

void CallRecord::OnInCallOk() {}
void CallRecord::OnOutAlerting() {}
void CallRecord::OnOutSignal(char*) {}

void CallRecord::OnInProceeding() {
    incoming = false;
    SetState(Proceeding, false, false);
    if (global_audioPartner) {
        RelayedDiallingCut();
        TellPartners([&](PartnerServerLink& link) { link.SendInProceeding(this); });
    }
}

void CallRecord::OnInProgress(int reason, int description, int location) {
    TraceCR("OnInProgress reason=%d info=%d location=%d", reason, description, location);
    if (!global_audioPartner)
        return;
    if (description == 1 || description == 8)
        SetCutState(cutThru);
    TellPartners([&](PartnerServerLink& link) { link.SendInProgress(this, reason, description, location); });
}

void CallRecord::OnInAlerting() {
    incoming = false;
    showURL = true;
    SetState(Alerting, false, false);
    if (global_audioPartner)
        TellPartners([&](PartnerServerLink& link) { link.SendInAlerting(this); });
    if (transferPending) {
        Transfer(OtherCall());
        return;
    }
    SetCutState(cutAlerting);
    NeedsLookupAll();
}

void CallRecord::OnInConnect() {
    incoming = false;
    SetCutState(global_audioPartner ? cutThru : cutNone);
    SetState(Connected, false, false);
    if (transferPending) {
        Transfer(OtherCall());
    } else {
        bool unnamed = false;
        {
            PALock lock("CallRecord::OnInConnect");
            unnamed = cn.IsEmpty();
        }
        if (unnamed)
            NeedsLookupAll();
    }
    if (global_audioPartner)
        TellPartners([&](PartnerServerLink& link) { link.SendInConnect(this); });
    SendPendingDigitsRelayed();
}

void CallRecord::OnOutConnect() {
    // An answer tone that plays keeps the cut state until it ends.
    if (!(global_audioPartner && cutState == cutTone))
        SetCutState(global_audioPartner ? cutThru : cutNone);
    SetState(Connected, false, false);
    if (transferPending)
        Transfer(OtherCall());
    else
        NeedsLookupAll();
    SendPendingDigitsRelayed();
}

void CallRecord::ChooseRelayedReleaseText(int reason) {
    const char* first = nullptr;
    const char* second = nullptr;
    int code = 31;
    bool redial = true;
    switch (reason) {
    case 16:
    case 31:
        return;
    case 17:
    case 1010:
        first = "Destination Busy";
        break;
    case 3:
    case 41:
    case 1000:
    case 1002:
    case 1009:
        first = "Destination Unreachable";
        break;
    case 1005:
        first = "No Permission";
        code = 30;
        redial = false;
        break;
    case 88:
        first = "Incompatible";
        second = "Destination";
        code = 30;
        redial = false;
        break;
    default:
        first = "Destination is unable";
        second = "to take your call";
        break;
    }
    UString shown = TranslateString(first);
    if (second != nullptr) {
        shown += "\n";
        shown += TranslateString(second);
    }
    {
        PALock lock("CallRecord::OnInRelease");
        App().redialNumber = telephoneNumber;
    }
    if (redial && App().redialArmed) {
        App().redialPending = true;
        App().redialArmed = false;
    }
    SetCutState(cutBusy);
    App().PostDisplayMessage(code, shown);
}

void CallRecord::OnInRelease(int reason) {
    releaseReason = reason;
    if (global_audioPartner)
        TellPartners([&](PartnerServerLink& link) { link.SendInRelease(this, reason); });
    if (wasConnected || incoming || recordingLeg) {
        App().PostUpdateDisplay(nullptr);
        SetState(Released, false, false);
        return;
    }
    // The relayed call has no admission of its own to end.
    ChooseRelayedReleaseText(reason);
    App().PostUpdateDisplay(nullptr);
    SetState(Released, false, false);
}

void CallRecord::OnOutRelease(int) {
    SetState(Released, false, false);
    {
        PALock lock("CallRecord::OnOutRelease");
        App().wrapUpTime = wrapUpTime;
    }
    App().PostUpdateDisplay(nullptr);
}

void CallRecord::OnOutDigits(char* digits) {
    UString received(Safe(digits));
    if (state == New || state == OutgoingAdmission || state == Dialling || state == Overlap) {
        PALock lock("CallRecord::OnOutDigits");
        telephoneNumber += received;
    }
    App().PostDialDigit(received, false);
}
