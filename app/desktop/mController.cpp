/*
 * Connects the phone application to the desktop: its notifications become calls on the window,
 * sounds on the audio devices and handlers run in user scripts. InitUI copies the saved settings
 * into the application, starts it with this object as its controller and then sets up the audio
 * devices. Most display methods simply pass on to the window, with null texts turned into empty
 * strings. The call events also raise the window if the user's settings ask for it, and
 * OnSetOnThePhone reports the user's status to a script. Alerts and floating texts are each paired
 * with a timer that has to be set and cancelled along with them.
 */
#include "app/desktop/mController.h"

#include "app/call/CallRecord.h"
#include "app/call/DiscoverMyIP.h"
#include "app/call/PALock.h"
#include "app/desktop/AppleParseURL.h"
#include "app/desktop/DesktopWindow.h"
#include "app/desktop/FindAudioDeviceByName.h"
#include "app/desktop/ScriptHook.h"
#include "app/desktop/UserDefaults.h"
#include "app/phone/CPhoneApp.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "media/SourceDevice.h"
#include "media/SpeakerDevice.h"
#include "media/WavePlayer.h"

#include <string>

int curpri = 0;

namespace {

constexpr const char* kCallScript = "newCall";
constexpr const char* kStatusScript = "OnThePhone";

// Constructing a std::string from a null pointer is undefined, so texts that may be null pass
// through here.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

mController::mController(DesktopWindow* window, UserDefaults& prefs, CPhoneApp& app, ScriptHook& scripts)
    : window_(window), prefs_(prefs), app_(app), scripts_(scripts) {}

// Playback stops before anything is deleted, and defaultPlayer_ goes before the speaker it plays
// on. The device behind tonePlayer_ belongs to app_ and is not deleted here.
mController::~mController() {
    StopWav();
    delete tonePlayer_;
    delete defaultPlayer_;
    delete defaultSpeaker_;
}

// ---- start --------------------------------------------------------------------------

void mController::InitUI(int argc, char** argv) {
    // The certificate and key of secure partner links are files the user
    // names; none is shipped with the program.
    const std::string certificate = prefs_.String("CertificateFile");
    // An empty setting leaves the application's own value in place. Both paths are set before Init
    // so that they are there when it runs.
    if (!certificate.empty())
        app_.tls_certificate_file = certificate;
    const std::string key = prefs_.String("PrivateKeyFile");
    if (!key.empty())
        app_.tls_key_file = key;

    app_.HandleArgs(argc, argv);
    app_.Init(this);

    // Tested after Init, and all three devices are needed: if one is missing, neither devices nor
    // volume are set. The second argument of the lookup is 0 for an output and 1 for an input.
    if (app_.wav_device != nullptr && app_.output_device != nullptr && app_.source_device != nullptr) {
        const int output = FindAudioDeviceByName(prefs_.String("AudioSpeechOutput"), 0);
        const int input = FindAudioDeviceByName(prefs_.String("AudioSpeechInput"), 1);
        // Sounds and speech share one output and one volume.
        app_.wav_device->SetOutput(output);
        app_.output_device->SetOutput(output);
        app_.source_device->SetInput(input);
        app_.wav_device->SetVolume(volume);
        app_.output_device->SetVolume(volume);
    }
    DiscoverMyIP();
}

// ---- sounds -------------------------------------------------------------------------

void mController::PlayWav(const char* name, bool repeat, bool ring) {
    // Only the exact text "Default" counts as the computer's own output.
    const bool toDefault = prefs_.String("AudioSpeechOutput") == "Default";
    // "ring" becomes "ring.wav"; a null or empty name stays empty instead of becoming ".wav".
    const std::string file = Text(name).empty() ? std::string() : Text(name) + ".wav";
    os_print("PlayWav %s", file.c_str());
    // The players are made on first use. While app_ has no wav_device this one stays null, and the
    // next call tries again.
    if (tonePlayer_ == nullptr && app_.wav_device != nullptr)
        tonePlayer_ = new WavePlayer(app_.wav_device);
    if (defaultPlayer_ == nullptr) {
        defaultSpeaker_ = new SpeakerDevice(-1);
        defaultPlayer_ = new WavePlayer(defaultSpeaker_);
    }
    // A ring is heard on the computer's own speakers as well when speech
    // goes to another device.
    if (!toDefault && ring)
        defaultPlayer_->PlayWav(file.c_str(), repeat);
    if (tonePlayer_ != nullptr)
        tonePlayer_->PlayWav(file.c_str(), repeat);
}

void mController::StopWav() {
    // Both are stopped because a ring may be sounding on both devices, and either may never have
    // been made.
    if (tonePlayer_ != nullptr)
        tonePlayer_->StopWav();
    if (defaultPlayer_ != nullptr)
        defaultPlayer_->StopWav();
}

// ---- login and settings -------------------------------------------------------------

void mController::LoggedIn() { window_->LoggedIn(); }
void mController::LoggedOut() { window_->LoggedOut(); }

// Without calls the status is sent again, since do-not-disturb may have changed with the user's
// record. During a call it is left alone.
void mController::OnUpdateUser() {
    window_->QuickSettingsUpdate();
    if (app_.GlobalGetNumCalls() == 0)
        OnSetOnThePhone(false);
}

void mController::OnUpdatePhone() { window_->QuickSettingsUpdate(); }

// ---- alerts and the floating text ---------------------------------------------------

void mController::StartAlert(int code, UString& text) {
    window_->StartAlert(code, Text(text));
    alertTimer->SetTimer(kAlertMs);
}

// With toggleRedial set, each call flips redialArmed and starts or stops the redial timer to
// match, so a second call undoes the first. Without it the redial state is untouched and only the
// alert ends.
void mController::StopAlert(bool toggleRedial) {
    window_->StopAlert();
    if (toggleRedial) {
        if (app_.redialArmed) {
            app_.redialArmed = false;
            StopLNRTimer();
        } else {
            app_.redialArmed = true;
            StartLNRTimer();
        }
    }
    alertTimer->Cancel();
    curpri = 0;
}

void mController::StartFloating(UString& text) {
    window_->StartFloating(0, Text(text));
    floatingTimer->SetTimer(kFloatingMs);
}

// Does not remove the text, only makes sure that a timer is set for it; StopFloatingNow removes it
// at once and cancels the timer.
void mController::StopFloating() {
    // A text already counting down is not given longer.
    if (floatingTimer->Period() != kFloatingMs)
        floatingTimer->SetTimer(kFloatingMs);
}

void mController::StopFloatingNow() {
    window_->StopFloating();
    floatingTimer->Cancel();
}

// ---- pages --------------------------------------------------------------------------

void mController::Recall(const char* text) { window_->SearchRecall(Text(text)); }

void mController::IdleCleanup() {
    window_->IdleCleanup(prefs_.Flag("SpeedDialExtra"));
    if (prefs_.Flag("AutoMinimise") && !window_->IsMinimised())
        window_->Minimise();
    // The phone is idle, so the status goes back to available, or to do-not-disturb if that is on.
    OnSetOnThePhone(false);
}

void mController::ChangePage(int page, int oldPage) { window_->ChangePage(page, oldPage); }

void mController::UpdateSpeedDials(bool flag) {
    // The base class gets false whatever the flag is; only the window receives the flag itself.
    Controller::UpdateSpeedDials(false);
    window_->UpdateSpeedDials(flag);
}

void mController::UpdatePickups() {
    Controller::UpdatePickups();
    window_->UpdatePickups();
}

void mController::UpdateTelephoneNumber(const char* number) { window_->UpdateTelephoneNumber(Text(number)); }
void mController::UpdateDisplay(void* call) { window_->UpdateDisplay(call); }
void mController::SetSpeakerButton(signed char on) { window_->SetSpeakerButton(on != 0); }
void mController::SetMuteButton(signed char on) { window_->SetMuteButton(on != 0); }

// New messages outrank missed calls: 2 new and 5 missed give "record2" or "message" depending on
// flashPhase, 0 and 5 give "missed call", and 0 and 0 give "message".
const char* mController::MessageImage(int newMessages, int missedCalls, bool flashPhase) {
    if (newMessages > 0)
        return flashPhase ? "record2" : "message";
    return missedCalls > 0 ? "missed call" : "message";
}

void mController::SetMessageButton() {
    ValidateThread();
    const int newMessages = app_.messageTotals[0];
    const int missedCalls = app_.messageTotals[2];
    // The badge is set on each call, and an empty text stands for no new messages.
    window_->SetBadge(newMessages != 0 ? std::to_string(newMessages) : std::string());
    const char* image = MessageImage(newMessages, missedCalls, flashPhase);
    // The toolbar is touched only when the image differs from the last one set. With new messages
    // waiting, a changed flashPhase is enough for that.
    if (messageImage == image)
        return;
    messageImage = image;
    window_->SetToolbarImage("Messages", image);
}

void mController::SetIdleURL(UString& url, bool) {
    // Unlike SetInfoURL, this also brings the window to the front.
    window_->Raise();
    window_->SetIdleURL(Text(AppleParseURL(url)));
}

void mController::SetInfoURL(UString& url) { window_->SetInfoURL(Text(AppleParseURL(url))); }

void mController::DirRedisplay() { window_->DirRedisplay(); }
void mController::DirSetButtons() { window_->DirSetButtons(); }
void mController::DirSetDetails(bool show) { window_->DirSetDetails(show); }
void mController::DirListDone() { window_->DirListDone(); }
void mController::DirSetTypeAhead(const char* text) { window_->DirSetTypeAhead(Text(text)); }
int mController::DirNumberOfRows() { return window_->DirNumberOfRows(); }
void mController::RedialRedisplay() { window_->RedialRedisplay(); }

void mController::MsgsRedisplay() {
    // The message state is brought up to date first, so that the window draws from current data.
    UpdateMessages();
    window_->MsgsRedisplay();
}

void mController::VmOnSignal(const char* text) { window_->VmOnSignal(Text(text)); }

// The hidden flag is only logged here, whereas VmDetail and VmSetURL hand theirs to the window.
void mController::VmInfo(bool hidden, const char* text) {
    window_->VmInfo(Text(text));
    os_print("VMInfo hidden=%d text=%s", hidden ? 1 : 0, Text(text).c_str());
}

void mController::VmDetail(bool hidden, const char* text) { window_->VmDetail(hidden, Text(text)); }
void mController::VmSetURL(bool hidden, UString& url) { window_->VmSetURL(hidden, Text(AppleParseURL(url))); }
void mController::VmSetButtons() { window_->VmSetButtons(); }
void mController::VmForwardRedisplay() { window_->VmForwardRedisplay(); }
void mController::VmForwardSetTypeAhead(const char* text) { window_->VmForwardSetTypeAhead(Text(text)); }
int mController::VmForwardNumberOfRows() { return window_->VmForwardNumberOfRows(); }
void mController::OnAccountCode(bool required) { window_->OnAccountCodeRequired(required); }

// These three ask prefs_ at each call and keep no copy here.
bool mController::DTMFFeedback() { return prefs_.Flag("dtmfFeedback"); }
bool mController::Mobility() { return prefs_.Flag("mobility"); }
bool mController::USBHeadset() { return prefs_.Flag("usbHeadset"); }

// ---- calls and the scripts ----------------------------------------------------------

void mController::RaiseFor(const char* key) {
    if (prefs_.Flag(key))
        window_->Raise();
}

// Copies the name and number while the lock is held, so the caller can use them after the call has
// changed or gone. Without a call the list is empty and the script gets no arguments; with one it
// always gets two, a null field becoming an empty text.
std::vector<std::string> mController::CurrentCallNameAndNumber() {
    PALock lock("mController::CurrentCall");
    CallRecord* call = app_.current_call;
    if (call == nullptr)
        return {};
    return {Text(call->cn), Text(call->telephoneNumber)};
}

void mController::RunCallScript(const char* handler, const std::vector<std::string>& arguments) {
    // Captured by value, so the callback does not depend on the handler pointer still being valid
    // when it runs.
    const std::string name = handler;
    scripts_.Run(kCallScript, handler, arguments, [name](const ScriptHook::Result& result) {
        if (!result.ran)
            os_print("Script execute command result %s (%s)", result.error.c_str(), name.c_str());
    });
}

void mController::OnIncomingCall() {
    RaiseFor("PopOnIncoming");
    RunCallScript("newcall", CurrentCallNameAndNumber());
}

void mController::OnOutgoingCall() { RaiseFor("PopOnOutgoing"); }

void mController::OnNewNote() {
    std::vector<std::string> arguments;
    {
        // The inner block releases the lock before the script is started. A call without notes
        // gives one empty argument, no call gives none.
        PALock lock("mController::OnNewNote");
        if (app_.current_call != nullptr)
            arguments.push_back(Text(app_.current_call->callNotes));
    }
    RunCallScript("newnote", arguments);
}

void mController::OnConnected() {
    RaiseFor("PopOnConnect");
    // The status is updated before the "connected" script is started, and the base class hears of
    // the connection last.
    OnSetOnThePhone(true);
    RunCallScript("connected", CurrentCallNameAndNumber());
    Controller::OnConnected();
}

void mController::OnSetOnThePhone(bool onThePhone) {
    if (!prefs_.Flag("ChangeiChatStatus"))
        return;
    std::string handler;
    std::vector<std::string> arguments;
    // Do-not-disturb wins over being on the phone: with both, the handler is "setdonotdisturb".
    // Only "setavailable" takes an argument.
    if (app_.doNotDisturb != 0) {
        handler = "setdonotdisturb";
    } else if (onThePhone) {
        handler = "setonthephone";
    } else {
        handler = "setavailable";
        arguments.push_back("Available");
    }
    // The callback captures nothing, so it can run after this method has returned.
    scripts_.Run(kStatusScript, handler, arguments, [](const ScriptHook::Result& result) {
        if (!result.ran) {
            os_print("Script execute command result %s", result.error.c_str());
            return;
        }
        os_print("setonthephone result %s", result.output.c_str());
        // The answers are compared whole, dashes included, and only choose a log line; no state
        // here changes.
        if (result.output == "-1")
            os_print("Set Back to Available");
        else if (result.output == "----4")
            os_print("Did nothing status message did not match");
        else if (result.output == "-----5")
            os_print("Did nothing status did not match");
    });
}
