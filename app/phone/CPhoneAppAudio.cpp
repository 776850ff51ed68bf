// The station's local audio: the tone of the current call's cut state, the
// speaker, mute and hook keys, the audio channel with its volume and
// microphone, and the lamps and keys of a USB handset. Interface thread
// only; the HID layer hands its events to the interface thread.

#include "app/call/CallRecord.h"
#include "app/call/Controller.h"
#include "app/call/SS_Pickup.h"
#include "app/partner/PCPartner.h"
#include "app/phone/CPhoneApp.h"
#include "hid/HID.h"
#include "hid/HIDEvent.h"
#include "kernel/OSConsole.h"
#include "media/SourceDevice.h"

#include <cstdio>

namespace {

// The USB handset's telephony usages.
constexpr uint32_t kHookSwitch = 0x20;
constexpr uint32_t kPhoneMute = 0x2F;
// The gain of a channel without a table entry.
constexpr int kDefaultGain = 28672;
// Applied in SetVolume in place of the channel's own level while the current call is a paging
// call. It is not written to the volume table.
constexpr int kPagingLevel = 20;

// Asked for the dial, ringing and hold tones. With a partner attached they stay silent here unless
// global_audioPartner is set. Busy, unobtainable, call-waiting and the ring tunes are played
// without asking.
bool LocalTones(const CPhoneApp& app) { return app.pots_partner == nullptr || global_audioPartner.load(); }

// Goes through the partner links and tells those that are desktop partners; a link of another type
// fails the cast and is passed over.
void TellHookState(bool offHook) {
    CallRecord::TellPartners([offHook](PartnerServerLink& link) {
        if (auto* partner = dynamic_cast<PCPartner*>(&link))
            partner->SendHookState(offHook);
    });
}

// The pickup service waits for the PBX's answer or its picked-up call.
bool PickupPending() {
    // The pointer is read once, so the null test and the state test look at the same service.
    SS_Pickup* pickup = CallRecord::ss_pickup;
    return pickup != nullptr && pickup->state != SS_Pickup::kIdle;
}

// The channel used when the handset is not: 2 with a headset plugged in, 0 without.
int HeadsetChannel(const CPhoneApp& app) { return app.headsetState ? 2 : 0; }

// The volume and gain tables' slot of a channel; -1 for none.
int Slot(int channel) {
    // Channel 1, the device used at rest, has no slot either. With -1 the readers fall back on a
    // fixed level or gain, and SetVolume(int) stores nothing.
    switch (channel) {
    case 0:
        return CPhoneApp::kHandsFree;
    case 2:
        return CPhoneApp::kHeadset;
    case 3:
        return CPhoneApp::kHandset;
    default:
        return -1;
    }
}

}  // namespace

// An unknown channel gives an empty string and not null, so the result can go straight into a %s
// trace.
const char* CPhoneApp::ChannelName(int channel) {
    switch (channel) {
    case 0:
        return "HANDSFREE";
    case 2:
        return "HEADSET";
    case 3:
        return "HANDSET";
    default:
        return "";
    }
}

// ---- the cut state and its tone ------------------------------------------------------------

void CPhoneApp::SetAudioState(CutState state) {
    // A repeated report of the same state must not restart its tone or timer, or post ToneComplete
    // a second time.
    if (state == audioState)
        return;
    Controller* c = GetController();
    const int old = audioState;
    if (c != nullptr) {
        // What the old state started is stopped before the new state is stored. cutNone and
        // cutThru start no tone, so there is nothing to stop after them; after the others StopWav
        // is called even if the tone had been left out for a partner.
        if (old == cutTone)
            c->StopToneTimer();
        if (old != cutNone && old != cutThru)
            c->StopWav();
    }
    // Stored before SetAudioChannel runs below, because that method reads audioState to choose
    // between the resting device and the real channel.
    audioState = state;
    const char* name = state >= 0 && state < kCutStates ? cutStateStr[state] : "?";
    Trace("SetAudioState %s on channel %s", name, ChannelName(audioChannel));
    // A call that needs sound while the handset is down and the speaker is off would have nowhere
    // to play, so the speaker comes on. Only the fields are set here; the SetAudioChannel call
    // that follows applies them to the device, button, volume and microphone.
    if ((state == cutDial || state == cutAlerting || state == cutThru) && !hookState.load() && !speakerState.load()) {
        speakerState = true;
        audioChannel = HeadsetChannel(*this);
    }
    // Called even when the channel has not changed, since leaving or entering cutNone changes the
    // wave device. It has to come before PlayWav so that the tone starts on the right one.
    SetAudioChannel(audioChannel);

    const bool local = LocalTones(*this);
    const char* tone = nullptr;
    bool ring = false;
    // Declared outside the switch because tone points into it until PlayWav at the end of the
    // method.
    char ringTune[32];
    switch (state) {
    case cutNone:
        if (c != nullptr)
            c->SetMessageLED();
        break;
    case cutDial:
        tone = local ? (InterruptedDial() ? "SpecialProceed" : "Dial") : nullptr;
        SetLEDState(250, 0);
        break;
    case cutAlerting:
        tone = local ? "Ringing" : nullptr;
        SetLEDState(250, 250);
        break;
    case cutThru:
        SetLEDState(250, 0);
        break;
    case cutBusy:
        tone = "Busy";
        SetLEDState(500, 200);
        break;
    case cutPresenting:
        // The tune number is read only from a record the core still holds; otherwise tune 0 is
        // used. A call with ringTune 3 gives "Ring Tune 3".
        std::snprintf(ringTune, sizeof ringTune, "Ring Tune %d",
                      current_call != nullptr && Held(current_call) ? current_call->ringTune : 0);
        tone = ringTune;
        ring = true;
        SetLEDState(250, 250);
        break;
    case cutHold:
        tone = local ? "Hold" : nullptr;
        SetLEDState(250, 2000);
        break;
    case cutCallWaiting:
        tone = "CallWaiting";
        SetLEDState(250, 250);
        break;
    case cutTone:
        // With a partner attached no tone is played here, so the call is told at once that its
        // tone is complete. Without one the tone plays and the controller's tone timer is started.
        if (pots_partner != nullptr) {
            if (current_call != nullptr)
                CallRecord::PostCallMessage(current_call, CallMsg::ToneComplete, nullptr, nullptr, nullptr, nullptr,
                                            0);
        } else {
            tone = "Tone";
            if (c != nullptr)
                c->StartToneTimer();
        }
        break;
    case cutNU:
        tone = "Unobtainable";
        SetLEDState(500, 200);
        break;
    }

    if (hid_device != nullptr && c != nullptr && c->USBHeadset()) {
        // Writes to the handset only when the value differs from the one last sent, which lit
        // remembers. HidCallback also compares offHookLamp with the reported hook, so the two must
        // stay in step.
        auto lamp = [this](unsigned usage, unsigned& lit, unsigned value) {
            if (lit == value)
                return;
            hid_device->Usage(HID::kLedPage, usage, value);
            lit = value;
        };
        if (state == cutPresenting) {
            lamp(HID::kLedRing, ringLamp, 1);
        } else if (state == cutNone) {
            lamp(HID::kLedRing, ringLamp, 0);
            // At cutNone the off-hook lamp stays as it is while a current call exists that is not
            // yet Released, for example when the ring is silenced just before an answer.
            if (current_call == nullptr || current_call->state == CallRecord::Released)
                lamp(HID::kLedOffHook, offHookLamp, 0);
        } else {
            lamp(HID::kLedRing, ringLamp, 0);
            lamp(HID::kLedOffHook, offHookLamp, 1);
        }
    }
    if (tone != nullptr && c != nullptr)
        c->PlayWav(tone, true, ring);
}

// ---- channel, volume and microphone --------------------------------------------------------

void CPhoneApp::SetAudioChannel(int channel) {
    // Stored first: the button, volume and microphone steps below all read audioChannel.
    audioChannel = channel;
    // At rest the wave device is 1 whatever the channel, while audioChannel keeps the real one.
    // With channel 3 and cutNone the device is 1; when the state becomes cutThru, SetAudioState
    // comes back here and selects 3.
    if (RealTimeAudio)
        SetAudioChannel(1, audioState == cutNone ? 1 : channel);
    SetSpeakerButton();
    SetVolume();
    SetMicGain();
}

void CPhoneApp::SetAudioChannel() { SetAudioChannel(audioChannel); }

// Selects the wave device and nothing else. Unlike the one-argument form it leaves audioChannel,
// the button, the volume and the microphone alone.
void CPhoneApp::SetAudioChannel(int mode, int channel) {
    Trace("SetAudioChannel(%d, %d)", mode, channel);
    if (Controller* c = GetController())
        c->SetWavDevice(channel);
}

// Applies the stored level of the current channel, or 10 for a channel without a slot. The paging
// level replaces the result but not the table entry, so the next call after paging brings the
// user's level back.
void CPhoneApp::SetVolume() {
    const int slot = Slot(audioChannel);
    int level = slot >= 0 ? volumeLevel[slot] : 10;
    if (current_call != nullptr && Held(current_call) && current_call->is_paging) {
        Trace("SetVolume(%d) override for paging", level);
        level = kPagingLevel;
    }
    Trace("SetVolume(%d)", level);
    volume_applied = level;
}

// Stores the level for the current channel and then applies it. During a paging call a new level
// of 7 is stored, but 20 stays applied.
void CPhoneApp::SetVolume(int level) {
    const int slot = Slot(audioChannel);
    if (slot >= 0)
        volumeLevel[slot] = level;
    SetVolume();
}

void CPhoneApp::SetMicGain() {
    const int slot = Slot(audioChannel);
    int gain = slot >= 0 ? micGain[slot] : kDefaultGain;
    // Muting overrides the gain without touching the table, so unmuting finds the channel's own
    // gain again.
    if (muteState)
        gain = 0;
    Trace("SetMicGain gain=%d", gain);
    mic_gain_applied = gain;
    if (source_device != nullptr)
        source_device->SetMuteState(muteState);
}

void CPhoneApp::SetSpeakerButton() {
    // The flag is inverted: it is false, and the button gets 0, when the speaker is on and the
    // audio runs on channel 0 or 2. On the handset channel the button gets 1 even if speakerState
    // is still set.
    const bool flag = !((audioChannel == 0 || audioChannel == 2) && speakerState.load());
    Trace("SetSpeakerButton - spkr %s", flag ? "true" : "false");
    if (Controller* c = GetController())
        c->SetSpeakerButton(flag ? 1 : 0);
}

// Clears the flag and updates the button only; the channel, the tone and the calls are left as
// they are.
void CPhoneApp::ResetSpeakerState() {
    speakerState = false;
    SetSpeakerButton();
}

void CPhoneApp::SetMuteButton() {
    SetMicGain();
    if (Controller* c = GetController())
        c->SetMuteButton(muteState ? 1 : 0);
}

void CPhoneApp::ResetMuteState() {
    muteState = false;
    SetMuteButton();
}

void CPhoneApp::OnMute() {
    muteState = !muteState;
    SetMuteButton();
}

void CPhoneApp::SetLEDState(int a, int b) {
    // The desk phone's lamp driver is not part of this program: the pattern
    // is only traced.
    Trace("SetLEDState(%d, %d)", a, b);
}

// ---- keys ------------------------------------------------------------------------------------

void CPhoneApp::OnSpeaker() {
    Trace("OnSpeaker %d %d", speakerState.load() ? 1 : 0, hookState.load() ? 1 : 0);
    if (login_state.load() != LgLoggedIn)
        return;
    // Flipped before anything else, so the rest of the method reads the new state. HidCallback
    // relies on this when it sets the flag to the opposite of what it wants.
    speakerState = !speakerState.load();
    CallRecord::ResetIdleTimer(false);
    Controller* c = GetController();
    const bool usb = hid_device != nullptr && c != nullptr && c->USBHeadset();
    auto lamp = [this, usb](unsigned usage, unsigned& lit, unsigned value) {
        if (!usb || lit == value)
            return;
        hid_device->Usage(HID::kLedPage, usage, value);
        lit = value;
    };
    // May clear current_call, so it has to run before the tests below follow that pointer.
    ValidateCurrentCall();
    const bool offHook = hookState.load();
    if (!speakerState.load()) {
        lamp(HID::kLedRing, ringLamp, 0);
        lamp(HID::kLedOffHook, offHookLamp, 0);
        // Speaker off with the handset up and no partner: the call goes on over the handset.
        // Otherwise the phone goes to rest, unless calls are listed and none is current; then
        // RestoreCall takes one of them.
        if (offHook && pots_partner == nullptr)
            SetAudioChannel(3);
        else if (current_call != nullptr || GlobalGetNumCalls() == 0)
            PhoneIdle();
        else
            RestoreCall();
        return;
    }
    lamp(HID::kLedRing, ringLamp, 0);
    lamp(HID::kLedOffHook, offHookLamp, 1);
    if (offHook && pots_partner == nullptr)
        SetAudioChannel(HeadsetChannel(*this));
    if (current_call == nullptr) {
        if (c != nullptr)
            c->StopLNRTimer();
        PhoneDial();
    } else if (current_call->state == CallRecord::Presented) {
        // The ring is stopped here at once, before the answer is posted to the call.
        SetAudioState(cutNone);
        CallRecord::PostCallMessage(current_call, CallMsg::Answer, nullptr, nullptr, nullptr, nullptr, 0);
    }
}

void CPhoneApp::OnHookChange() {
    if (Controller* c = GetController())
        c->WakeScreenSaver();
    // Leaves before hookState and headsetState take the raw values, so a change made before login
    // still counts as a change when this is called again after it.
    if (login_state.load() != LgLoggedIn)
        return;
    const bool offHook = hookState.load();
    Trace("OnHookChange - hook %s (was %s), headset %s (was %s)", rawHook ? "off" : "on", offHook ? "off" : "on",
          rawHeadset ? "yes" : "no", headsetState ? "yes" : "no");
    CallRecord::ResetIdleTimer(false);
    if (rawHeadset != headsetState) {
        headsetState = rawHeadset;
        const char* channel = audioChannel == 0   ? "handsfree"
                              : audioChannel == 3 ? "handset"
                              : audioChannel == 2 ? "headset"
                                                  : "unknown";
        Trace("headsetPreset %s, audioChannel %s", headsetState ? "yes" : "no", channel);
        // Plugging or unplugging the headset moves the audio only between channels 0 and 2; a call
        // on the handset, channel 3, stays there.
        if (headsetState && audioChannel == 0)
            SetAudioChannel(2);
        else if (!headsetState && audioChannel == 2)
            SetAudioChannel(0);
    }
    ValidateCurrentCall();
    // Handset put down. If the speaker is on, the call goes on over it and nothing more happens.
    if (!rawHook && offHook) {
        hookState = false;
        TellHookState(false);
        if (!speakerState.load()) {
            if (current_call == nullptr && GlobalGetNumCalls() > 0)
                RestoreCall();
            else
                PhoneIdle();
        }
    } else if (rawHook && !offHook) {
        hookState = true;
        TellHookState(true);
        SetAudioChannel(3);
        const bool offered = current_call != nullptr && current_call->state == CallRecord::Presented;
        // With the speaker on, lifting the handset just takes the audio over. PhoneDial runs only
        // when there was no speaker, no current call and no pickup in progress, since a picked-up
        // call is about to need the phone.
        if (speakerState.load())
            speakerState = false;
        else if (current_call == nullptr && !PickupPending())
            PhoneDial();
        else if (current_call == nullptr)
            Trace("OnHookChange - a pickup is in progress");
        if (offered) {
            SetAudioState(cutNone);
            CallRecord::PostCallMessage(current_call, CallMsg::Answer, nullptr, nullptr, nullptr, nullptr, 0);
        }
    }
}

void CPhoneApp::OnFlashHook() {
    if (login_state.load() != LgLoggedIn)
        return;
    ValidateCurrentCall();
    CallRecord* waiting = call_waiting.load();
    // The cases are tried in order: a waiting call is taken and the current one held; an offered
    // call is answered if the handset is up; a single call leads to PhoneDial, or becomes current
    // if it was not; with several calls the current one is deleted.
    if (waiting != nullptr && Held(waiting)) {
        SetCurrent(waiting, true, false);
        if (waiting->state == CallRecord::Presented)
            CallRecord::PostCallMessage(waiting, CallMsg::Answer, nullptr, nullptr, nullptr, nullptr, 0);
    } else if (current_call != nullptr && current_call->state == CallRecord::Presented && hookState.load()) {
        SetAudioState(cutNone);
        CallRecord::PostCallMessage(current_call, CallMsg::Answer, nullptr, nullptr, nullptr, nullptr, 0);
    } else if (GlobalGetNumCalls() == 1) {
        if (current_call != nullptr)
            PhoneDial();
        else
            SetCurrent(FirstCall(), false, false);
    } else if (current_call != nullptr) {
        CallRecord::PostCallMessage(current_call, CallMsg::Delete, nullptr, nullptr, nullptr, nullptr, 0);
    }
}

// ---- the USB handset -----------------------------------------------------------------------

void CPhoneApp::_HidCallback(HIDEvent* event) {
    // The cast gives null when there is no application object or it is of another type, and the
    // event is then dropped.
    if (auto* app = dynamic_cast<CPhoneApp*>(theApp))
        app->HidCallback(event);
}

void CPhoneApp::HidCallback(HIDEvent* event) {
    Controller* c = GetController();
    if (event == nullptr || c == nullptr || !c->USBHeadset() || event->page != HIDEvent::kTelephonyPage)
        return;
    if (event->usage == kPhoneMute) {
        os_print("HidCallback - Telephony:PhoneMute %u (state %u)", event->value, muteState ? 1U : 0U);
        // Only a non-zero value toggles the mute; the zero that reports the key's release does
        // nothing.
        if (event->value != 0) {
            muteState = !muteState;
            SetMicGain();
            c->SetMuteButton(muteState ? 1 : 0);
        }
        return;
    }
    if (event->usage != kHookSwitch)
        return;
    os_print("HidCallback - Telephony:HookSwitch %u (state %u)", event->value, hidHookState);
    // A report that repeats the last hook value is ignored, so one movement of the handset acts
    // once.
    if (event->value == hidHookState)
        return;
    if (ringLamp != 0 && hid_device != nullptr) {
        hid_device->Usage(HID::kLedPage, HID::kLedRing, 0);
        ringLamp = 0;
    }
    hidHookState = event->value;
    // If the lamp already matches the hook, the phone is in that state and nothing is toggled.
    // Otherwise speakerState is set to the opposite of the goal and OnSpeaker flips it: value 1
    // sets false, which becomes true; value 0 sets true, which becomes false.
    if (offHookLamp != event->value) {
        speakerState = event->value == 0;
        OnSpeaker();
    }
}
