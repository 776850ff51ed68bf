#pragma once
// mController: the desktop program's controller, the one object through
// which the phone application reaches the main window. Most operations
// forward to the window (DesktopWindow); the controller itself starts the
// phone application with the window's settings (InitUI), plays sounds,
// keeps the alert and floating-text timers, mirrors the phone state into
// the user's chat-status script and runs the call script, raises the window
// as the user's defaults ask, and sets the Messages toolbar image and the
// task-bar badge.
//
// Threads: made by the window controller on the interface thread and used
// only there (the phone application calls it only there). Ownership: the
// window controller owns it; it does not own the window, the defaults, the
// phone application or the script hook. It owns its two sound players,
// which live until the process ends.

#include "app/call/Controller.h"

#include <string>
#include <vector>

class CPhoneApp;
class DesktopWindow;
class ScriptHook;
class SpeakerDevice;
class UserDefaults;
class WavePlayer;

class mController : public Controller {
public:
    // The volume given to the phone application at start.
    static constexpr int kStartVolume = 10;

    mController(DesktopWindow* window, UserDefaults& prefs, CPhoneApp& app, ScriptHook& scripts);
    ~mController() override;

    void InitUI(int argc, char** argv) override;
    void PlayWav(const char* name, bool repeat, bool ring) override;
    void StopWav() override;
    void LoggedIn() override;
    void LoggedOut() override;
    void OnUpdateUser() override;
    void OnUpdatePhone() override;
    void StartAlert(int code, UString& text) override;
    void StopAlert(bool toggleRedial) override;
    void StartFloating(UString& text) override;
    void StopFloating() override;
    void StopFloatingNow() override;
    void Recall(const char* text) override;
    void IdleCleanup() override;
    void ChangePage(int page, int oldPage) override;
    void UpdatePage() override {}
    void UpdateSpeedDials(bool flag) override;
    void UpdatePickups() override;
    void UpdateTelephoneNumber(const char* number) override;
    void UpdateDisplay(void* call) override;
    void SetSpeakerButton(signed char on) override;
    void SetMuteButton(signed char on) override;
    void SetMessageButton() override;
    void SetIdleURL(UString& url, bool flag) override;
    void SetInfoURL(UString& url) override;
    void DirRedisplay() override;
    void DirSetButtons() override;
    void DirSetDetails(bool show) override;
    void DirListDone() override;
    void DirSetTypeAhead(const char* text) override;
    int DirNumberOfRows() override;
    void OnInputChange(const char*) override {}
    void OnIncomingCall() override;
    void OnOutgoingCall() override;
    void OnNewNote() override;
    void OnConnected() override;
    void CallResetState() override {}
    void RedialRedisplay() override;
    void MsgsRedisplay() override;
    void VmOnSignal(const char* text) override;
    void VmInfo(bool hidden, const char* text) override;
    void VmDetail(bool hidden, const char* text) override;
    void VmSetURL(bool hidden, UString& url) override;
    void VmSetButtons() override;
    void VmForwardRedisplay() override;
    void VmForwardSetTypeAhead(const char* text) override;
    int VmForwardNumberOfRows() override;
    void OnAccountCode(bool required) override;
    bool DTMFFeedback() override;
    bool Mobility() override;
    bool USBHeadset() override;

    // Mirrors the phone state into the chat client's status.
    void OnSetOnThePhone(bool onThePhone);
    void OnVolumeUp(void*) {}
    void OnVolumeDown(void*) {}

    // The Messages image for the message totals and the flash phase:
    // "missed call", "record2" or "message".
    static const char* MessageImage(int newMessages, int missedCalls, bool flashPhase);

    int volume = kStartVolume;
    // The name last set on the Messages toolbar item.
    UString messageImage;

private:
    // Raises the window when the user default key is set.
    void RaiseFor(const char* key);
    // Runs a handler of the call script with the current call's texts.
    void RunCallScript(const char* handler, const std::vector<std::string>& arguments);
    std::vector<std::string> CurrentCallNameAndNumber();

    DesktopWindow* window_;
    UserDefaults& prefs_;
    CPhoneApp& app_;
    ScriptHook& scripts_;
    WavePlayer* tonePlayer_ = nullptr;
    WavePlayer* defaultPlayer_ = nullptr;
    SpeakerDevice* defaultSpeaker_ = nullptr;
};

// The priority (alert code) of the alert now shown; 0 for none.
extern int curpri;
