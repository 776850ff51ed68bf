/*
 * Drives the timed work of the interface thread: login retries, flashing lamps, key tones, message
 * fetching and automatic redial. Init binds the controller to the calling thread and makes one
 * timer per job, plus a trigger on the phone application's message queue; Poll then runs whatever
 * is due. The callbacks get the controller back through Of, which checks the thread, and act on
 * theApp, whose redial and key-tone fields they share with the rest of the application. Init has
 * to come before the timer methods, since most of them use their timer unchecked.
 */
#include "app/call/Controller.h"

#include "app/call/CallMsg.h"
#include "app/call/CallRecord.h"
#include "app/call/DiscoverMyIP.h"
#include "app/call/PartnerClientLink.h"
#include "app/call/PhoneAppServices.h"
#include "app/call/SpeedDialGroup.h"
#include "kernel/OSQueue.h"
#include "kernel/OSTrigger.h"

#include <cstdlib>
#include <exception>

UString Controller::configServer("autoconfig");
unsigned short Controller::configPort = 4999;
// Doubles as the switch for the retry chain: ResetLoginTimer re-arms only while it is true.
std::atomic<bool> Controller::loginPending{false};

namespace {

void Delete(OSTrigger*& trigger) {
    if (trigger == nullptr)
        return;
    trigger->Cancel();
    delete trigger;
    trigger = nullptr;
}

// Running: armed and waiting, or due and not yet dispatched.
bool Running(const OSTrigger* trigger) {
    return trigger->State() == OSTrigger::kWait || trigger->State() == OSTrigger::kReady;
}

}  // namespace

Controller::Controller() = default;

Controller::~Controller() {
    // Delete takes a reference to an OSTrigger pointer, to which a member of a derived pointer
    // type cannot bind. Each member therefore goes through a local copy and is nulled by hand.
    OSTrigger* queue = msgQueueTrigger;
    Delete(queue);
    msgQueueTrigger = nullptr;
    for (OSTimerTrigger** timer : {&loginTimer, &alertTimer, &floatingTimer, &flashTimer, &speedDialFlashTimer,
                                   &toneTimer, &dtmfTimer, &messageTimer, &redialTimer}) {
        OSTrigger* t = *timer;
        Delete(t);
        *timer = nullptr;
    }
    // Follows the deletion of the triggers, and is skipped when Init never ran, to keep the two
    // TLS calls paired.
    if (initialised)
        OSTrigger::TLSUninitialise();
    speedDialGroups.Flush();
}

OSTimerTrigger* Controller::MakeTimer(void (*callback)(OSObj*, void*, unsigned long)) {
    auto* timer = new OSTimerTrigger(0, 1);
    timer->SetCallback(callback, reinterpret_cast<OSObj*>(this), nullptr, 0);
    return timer;
}

// The calling thread becomes the interface thread for good; a second call returns at once,
// whichever thread makes it.
void Controller::Init() {
    if (initialised)
        return;
    uiThread = pthread_self();
    OSTrigger::TLSInitialise();
    event = OSTrigger::TLSGetEvent();
    initialised = true;
    loginTimer = MakeTimer(OnLoginTimer);
    alertTimer = MakeTimer(OnAlertTimer);
    floatingTimer = MakeTimer(OnFloatingTimer);
    flashTimer = MakeTimer(OnFlashTimer);
    speedDialFlashTimer = MakeTimer(OnSpeedDialFlashTimer);
    toneTimer = MakeTimer(OnToneTimer);
    dtmfTimer = MakeTimer(OnDTMFTimer);
    // StartDTMFTimer leaves a running timer alone, so this one must start out idle or the first
    // key would not arm it.
    dtmfTimer->Cancel();
    messageTimer = MakeTimer(OnMsgTimer);
    // The queue must exist by now: without it msgQueueTrigger stays null, and a later Init will
    // not try again.
    if (theApp != nullptr && theApp->pamsg_queue != nullptr) {
        msgQueueTrigger = new OSQTrigger(theApp->pamsg_queue, 1, 0, 0);
        msgQueueTrigger->SetCallback(OnPAMsgQueue, reinterpret_cast<OSObj*>(this), nullptr, 0);
    } else {
        os_print("Controller::Init - the phone application has no message queue");
    }
    redialTimer = MakeTimer(OnLNRTimer);
}

void Controller::Poll() { OSTrigger::TLSPoll(); }

void Controller::ValidateThread() const {
    // The flag is tested first because uiThread holds a thread only once Init has run.
    if (!initialised || !pthread_equal(pthread_self(), uiThread))
        os_fatal("Executing in wrong thread");
}

// Undoes the cast made when the callback was set. Callbacks go through here even when they need
// only the thread check.
Controller& Controller::Of(OSObj* controller) {
    Controller& c = *reinterpret_cast<Controller*>(controller);
    c.ValidateThread();
    return c;
}

// ---- sounds, pages and notices the interface draws (the base does nothing) ----------

void Controller::PlayWav(const char*, bool, bool) {}
void Controller::StopWav() {}
void Controller::SetWavDevice(int) {}
void Controller::LoggedIn() {}
void Controller::LoggedOut() {}
void Controller::OnUpdateUser() {}
void Controller::OnUpdatePhone() {}
void Controller::StopFloatingNow() { StopFloating(); }
void Controller::Recall(const char*) {}
void Controller::IdleCleanup() {}
void Controller::UpdatePage() {}
void Controller::SetMessageButton() {}
void Controller::OnIncomingCall() {}
void Controller::OnOutgoingCall() {}
void Controller::OnNewNote() {}
void Controller::OnConnected() {}
void Controller::CallResetState() {}
void Controller::VmForwardRedisplay() {}
void Controller::VmForwardSetTypeAhead(const char*) {}
void Controller::WakeScreenSaver() {}
void Controller::SetScreenSaver(int) {}

UString Controller::GetAppHome() {
    const char* home = std::getenv("APP_HOME");
    return UString(home != nullptr ? home : "");
}

bool Controller::DTMFFeedback() { return true; }
bool Controller::Mobility() { return false; }
bool Controller::USBHeadset() { return false; }

void Controller::OnMute(void*) {
    if (theApp == nullptr)
        return;
    theApp->muteState = !theApp->muteState;
    theApp->SetMuteButton();
}

// ---- login -------------------------------------------------------------------------

void Controller::StartLogin(bool immediate) {
    DiscoverMyIP();
    unsigned long period = kLoginRetryMs;
    // The exchange must stay on the left of the && so that it runs, and marks the login pending,
    // even when immediate is false. The short first period needs both an immediate start and no
    // login already pending; a retry finds the flag set and waits kLoginRetryMs.
    if (!loginPending.exchange(true) && immediate)
        period = kLoginFirstMs;
    os_print("Controller::StartLogin %lu", period);
    if (loginTimer != nullptr)
        loginTimer->SetTimer(period);
}

void Controller::StopLogin() {
    // Clearing the flag also keeps a login callback that is under way from re-arming the timer
    // when it ends.
    loginPending = false;
    if (loginTimer != nullptr)
        loginTimer->Cancel();
}

void Controller::ResetLoginTimer() {
    if (!loginPending)
        return;
    if (loginTimer != nullptr)
        loginTimer->Cancel();
    StartLogin(false);
}

void Controller::OnLoginTimer(OSObj* controller, void*, unsigned long) {
    Controller& c = Of(controller);
    if (theApp == nullptr)
        return;
    UString user;
    UString pin;
    // An audio partner takes the other branch even without a gatekeeper client.
    if (theApp->ras_client == nullptr && !global_audioPartner) {
        // A plain partner client: the other station registers, this one
        // only logs in over the link.
        if (theApp->pots_partner != nullptr)
            theApp->pots_partner->Login(user, pin);
        else
            os_print("Controller::OnLoginTimer no ras or partner");
    } else {
        theApp->PhoneLogin(user, pin, true);
    }
    // Each attempt schedules the next, whatever its outcome, until StopLogin is called.
    c.ResetLoginTimer();
}

// ---- timers the interface and the phone application start --------------------------

void Controller::StartToneTimer() { toneTimer->SetTimer(kToneMs); }
void Controller::StopToneTimer() { toneTimer->Cancel(); }

void Controller::StartDTMFTimer() {
    // While the timer runs, KeyTone works through dtmfFeedback by itself and picks up keys added
    // meanwhile; arming it again would disturb the tone and gap timing.
    if (theApp != nullptr && !Running(dtmfTimer) && !theApp->dtmfFeedback.IsEmpty())
        dtmfTimer->SetTimer(kKeyToneStartMs);
}

void Controller::StopDTMFTimer() {
    dtmfTimer->Cancel();
    // A key tone cut short (its call went on to ring or connect) stops
    // sounding as well: its sound device would otherwise stay open beside
    // the call's until the next sound.
    if (keyToneSounding) {
        keyToneSounding = false;
        StopWav();
    }
}
void Controller::StartFlash() { flashTimer->SetTimer(kFlashMs); }
void Controller::StopFlash() { flashTimer->Cancel(); }

void Controller::StartSpeedDialFlash() {
    // A repeated start must not push back the next change of phase.
    if (!Running(speedDialFlashTimer))
        speedDialFlashTimer->SetTimer(kFlashMs);
}

void Controller::StopSpeedDialFlash() { speedDialFlashTimer->Cancel(); }
void Controller::StartFetchMessageTimer() { messageTimer->SetTimer(kFetchMessagesMs); }
void Controller::StopFetchMessageTimer() { messageTimer->Cancel(); }

void Controller::StartLNRTimer() {
    redialTimer->Cancel();
    redialTimer->SetTimer(kRedialMs);
}

void Controller::StopLNRTimer() {
    redialTimer->Cancel();
    if (theApp != nullptr) {
        // Both flags are cleared so that a later timer start does not act on a redial from before
        // the stop.
        theApp->redialArmed = false;
        theApp->redialPending = false;
    }
}

void Controller::OnAlertTimer(OSObj* controller, void*, unsigned long) {
    Controller& c = Of(controller);
    c.alertTimer->Cancel();
    c.StopAlert(false);
}

void Controller::OnFloatingTimer(OSObj* controller, void*, unsigned long) {
    Controller& c = Of(controller);
    c.floatingTimer->Cancel();
    c.StopFloatingNow();
}

void Controller::OnFlashTimer(OSObj* controller, void*, unsigned long) {
    Controller& c = Of(controller);
    // Each expiry flips the phase once, so a full on-off cycle takes two kFlashMs periods.
    c.flashPhase = !c.flashPhase;
    c.SetMessageButton();
    c.flashTimer->SetTimer(kFlashMs);
}

void Controller::OnSpeedDialFlashTimer(OSObj* controller, void*, unsigned long) {
    Controller& c = Of(controller);
    c.speedDialFlashPhase = !c.speedDialFlashPhase;
    // Armed before the redraw, so that a redraw finding nothing ringing
    // any more stops the flashing for good.
    c.speedDialFlashTimer->SetTimer(kFlashMs);
    c.UpdateSpeedDials(true);
}

void Controller::OnToneTimer(OSObj* controller, void*, unsigned long) {
    Of(controller);
    if (theApp != nullptr && theApp->current_call != nullptr)
        CallRecord::PostCallMessage(theApp->current_call, CallMsg::ToneComplete, nullptr, nullptr, nullptr, nullptr,
                                    0);
}

void Controller::OnMsgTimer(OSObj* controller, void*, unsigned long) {
    Controller& c = Of(controller);
    if (theApp != nullptr)
        theApp->PostUpdateAllMessages(false);
    c.messageTimer->SetTimer(kFetchMessagesMs);
}

void Controller::OnPAMsgQueue(OSObj* controller, void*, unsigned long) {
    Controller& c = Of(controller);
    // Cleared before ProcessMsgs, so that a message arriving during the processing can signal
    // again.
    c.msgQueueTrigger->Clear();
    if (theApp == nullptr)
        return;
    // Keeps these two kinds of exception from unwinding into the trigger code that called back;
    // other types pass through.
    try {
        theApp->ProcessMsgs();
    } catch (const char* text) {
        os_print("ProcessMsgs::ERROR=%s", text != nullptr ? text : "");
    } catch (const std::exception& e) {
        os_print("ProcessMsgs::ERROR=%s", e.what());
    }
}

// ---- key tones ---------------------------------------------------------------------

void Controller::OnDTMFTimer(OSObj* controller, void*, unsigned long) { Of(controller).KeyTone(); }

// Plays one step of the key-tone sequence per expiry. For "12" the first expiry plays dtmf_1, the
// second stops it and starts the gap, the third plays dtmf_2, and the fourth finds the text empty,
// stops the sound and leaves the timer idle.
void Controller::KeyTone() {
    if (theApp == nullptr || theApp->dtmfFeedback.IsEmpty()) {
        keyToneSounding = false;
        StopWav();
        dtmfTimer->Cancel();
        return;
    }
    // Other audio is in use: the key stays in dtmfFeedback and is tried again after
    // kKeyToneWaitMs.
    if (theApp->audioState != kAudioNone && theApp->audioState != kAudioThrough) {
        dtmfTimer->SetTimer(kKeyToneWaitMs);
        return;
    }
    // The period last set is the only record of the step reached, so kKeyToneMs must differ from
    // the start, wait and gap periods.
    if (dtmfTimer->Period() == kKeyToneMs) {
        // A tone has just sounded: the gap before the next key.
        keyToneSounding = false;
        StopWav();
        dtmfTimer->SetTimer(kKeyToneGapMs);
        return;
    }
    const char key = theApp->dtmfFeedback[0];
    // Takes the key off the front: "#5" plays dtmf_hash now and leaves "5" for a later expiry.
    theApp->dtmfFeedback = theApp->dtmfFeedback.Mid(1);
    UString sound("dtmf_");
    if (key == '*')
        sound += "star";
    else if (key == '#')
        sound += "hash";
    else
        sound += key;
    theApp->SetAudioChannel();
    PlayWav(sound, false, false);
    // Tells StopDTMFTimer that the sound playing is a key tone and may be stopped with the timer.
    keyToneSounding = true;
    dtmfTimer->SetTimer(kKeyToneMs);
}

// ---- automatic redial --------------------------------------------------------------

void Controller::OnLNRTimer(OSObj* controller, void*, unsigned long) { Of(controller).Redial(); }

void Controller::Redial() {
    redialTimer->Cancel();
    if (theApp == nullptr)
        return;
    // Returns with the timer cancelled, so nothing more is dialled until StartLNRTimer is called
    // again.
    if (theApp->redialPending) {
        // The redial dialled last time is still under way.
        theApp->redialPending = false;
        return;
    }
    // Counts expiries, including those where nothing was armed to dial. With a limit of 3, the
    // first three go on and the fourth resets the count and ends the series.
    if (++redialTries > kRedialTries) {
        redialTries = 0;
        return;
    }
    if (theApp->redialArmed && !theApp->redialNumber.IsEmpty()) {
        UString name;
        UString number(theApp->redialNumber);
        UString destination;
        theApp->PhoneDial(name, number, destination);
        // Set after PhoneDial returns, so these values replace whatever the call left in the two
        // flags. Dialling again needs redialArmed to be set anew.
        theApp->redialPending = true;
        theApp->redialArmed = false;
    }
    // Re-armed even when nothing was dialled, to look again for an armed redial.
    redialTimer->SetTimer(kRedialMs);
}
