#pragma once
// Controller: the phone controller as every interface shares it. Its virtual
// operations are the phone application's calls into whatever window or panel
// shows the phone; an interface derives from it, implements the pure ones
// and may override the rest. The base owns the interface thread's kernel
// triggers: the timers of login retries, alerts, floating messages, the
// message indicator, the speed-dial lamps, tones, local key tones, the
// message refresh and automatic redial, and the trigger that runs the phone
// application's message queue. It also carries the services that are not
// drawing: the public-address query, auto-configuration, web requests to
// the PBX maker's web server, "tel:" and "h323:" links, the speed-dial
// pages with their ringing and park lamps, and the message indicator.
//
// Threads: everything runs on the thread that called Init (the interface
// thread), inside Poll; a timer or queue callback anywhere else is fatal.
// Other threads reach the interface only through the phone application's
// message queue. The controller owns its triggers and its speed-dial pages;
// the entries the pages show belong to the phone application.

#include "common/UString.h"
#include "kernel/OSConsole.h"
#include "kernel/OSLink.h"

#include <pthread.h>

#include <atomic>

class BlfItem;
class CurlBuffer;
class CurlSession;
class OSObj;
class OSQTrigger;
class OSTimerTrigger;
class SpeedDialEntry;
class SpeedDialGroup;

class Controller {
public:
    // Timer periods, milliseconds.
    static constexpr unsigned long kLoginFirstMs = 500;
    static constexpr unsigned long kLoginRetryMs = 10000;
    static constexpr unsigned long kToneMs = 1000;
    static constexpr unsigned long kFlashMs = 1000;
    static constexpr unsigned long kFetchMessagesMs = 600000;
    static constexpr unsigned long kAlertMs = 10000;
    static constexpr unsigned long kFloatingMs = 5000;
    static constexpr unsigned long kRedialMs = 30000;
    static constexpr int kRedialTries = 3;
    // Key tones: first key, waiting for the audio, one tone, the gap after it.
    static constexpr unsigned long kKeyToneStartMs = 1;
    static constexpr unsigned long kKeyToneWaitMs = 5;
    static constexpr unsigned long kKeyToneMs = 100;
    static constexpr unsigned long kKeyToneGapMs = 20;
    // Audio states of the phone application in which key tones may sound.
    static constexpr int kAudioNone = 0;
    static constexpr int kAudioThrough = 3;

    Controller();
    virtual ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // ---- the virtual operations, in slot order
    // Once, on the interface thread: gives the thread its trigger list and
    // makes the timers and the message-queue trigger.
    virtual void Init();
    // Runs the thread's due triggers; called whenever its kernel event fires.
    virtual void Poll();
    // Applies start-up options from the configuration server.
    virtual void AutoConfig();
    virtual void InitUI(int argc, char** argv) = 0;
    virtual void PlayWav(const char* sound, bool repeat, bool ring);
    virtual void StopWav();
    virtual void SetWavDevice(int device);
    // Asks for the public address, then arms the login timer: 500 ms when
    // immediate and no login is pending yet, 10000 ms otherwise.
    virtual void StartLogin(bool immediate);
    virtual void StopLogin();
    // While a login is pending, the next try follows 10000 ms from now.
    virtual void ResetLoginTimer();
    virtual void LoggedIn();
    virtual void LoggedOut();
    virtual void OnUpdateUser();
    virtual void OnUpdatePhone();
    virtual void StartToneTimer();
    virtual void StopToneTimer();
    // Starts sounding the phone application's key tones unless it already is.
    virtual void StartDTMFTimer();
    virtual void StopDTMFTimer();
    virtual void StartFlash();
    virtual void StopFlash();
    virtual void StartSpeedDialFlash();
    virtual void StopSpeedDialFlash();
    virtual void StartFetchMessageTimer();
    virtual void StopFetchMessageTimer();
    // Shows an alert; the interface arms the alert timer for kAlertMs.
    virtual void StartAlert(int code, UString& text) = 0;
    // Removes the alert; with userAction the interface toggles automatic
    // redial (StartLNRTimer, StopLNRTimer).
    virtual void StopAlert(bool userAction) = 0;
    // Shows a floating message; the interface arms its timer for kFloatingMs.
    virtual void StartFloating(UString& text) = 0;
    virtual void StopFloating() = 0;
    virtual void StopFloatingNow();
    virtual void Recall(const char* text);
    virtual void IdleCleanup();
    virtual void ChangePage(int page, int oldPage) = 0;
    virtual void UpdatePage();
    // A park slot's lamp changed: the park key answering slot shows it.
    // item is a copy of the store's item (null for a free slot); the
    // store's lock is not held.
    virtual void UpdatePark(int slot, const BlfItem* item);
    // Rebuilds the speed-dial pages from the phone application's list.
    virtual void BuildSpeedDialGroups();
    // The first root element of that group, or null.
    virtual SpeedDialGroup* FindSpeedDialGroup(int number);
    // The entry at index of the selected group (the root page when none):
    // null past the end or when the group is gone; the "Back" entry for a
    // back key.
    virtual SpeedDialEntry* GetSpeedDial(int index);
    virtual int GetSpeedDialSize();
    // Flashes the speed-dial lamps while any entry rings; an interface
    // redraws its keys, then calls this.
    virtual void UpdateSpeedDials(bool fromFlashTimer);
    // The pickup list (copies of the ringing groups) changed: matching keys
    // ring. The store's lock is not held.
    virtual void UpdatePickups();
    virtual void UpdateMessages();
    virtual void UpdateTelephoneNumber(const char* number) = 0;
    virtual void UpdateDisplay(void* call) = 0;
    // Acts on an "h323:" or "tel:" link; anything else is ignored.
    virtual void OpenURI(const char* uri);
    virtual void SetSpeakerButton(signed char on) = 0;
    virtual void SetMuteButton(signed char on) = 0;
    // Shows the message indication; called on every flash.
    virtual void SetMessageButton();
    // The message LED and flashing from the message totals.
    virtual void SetMessageLED();
    virtual void SetIdleURL(UString& url, bool flag) = 0;
    virtual void SetInfoURL(UString& url) = 0;
    virtual void DirRedisplay() = 0;
    virtual void DirSetButtons() = 0;
    virtual void DirSetDetails(bool show) = 0;
    virtual void DirListDone() = 0;
    virtual void DirSetTypeAhead(const char* text) = 0;
    virtual int DirNumberOfRows() = 0;
    virtual void OnInputChange(const char* text) = 0;
    virtual void OnIncomingCall();
    virtual void OnOutgoingCall();
    virtual void OnNewNote();
    virtual void OnConnected();
    virtual void CallResetState();
    virtual void RedialRedisplay() = 0;
    virtual void MsgsRedisplay() = 0;
    virtual void VmOnSignal(const char* text) = 0;
    virtual void VmInfo(bool hidden, const char* text) = 0;
    virtual void VmDetail(bool hidden, const char* text) = 0;
    virtual void VmSetURL(bool hidden, UString& url) = 0;
    virtual void VmSetButtons() = 0;
    virtual void VmForwardRedisplay();
    virtual void VmForwardSetTypeAhead(const char* text);
    virtual int VmForwardNumberOfRows() = 0;
    virtual void OnAccountCode(bool required) = 0;
    virtual void WakeScreenSaver();
    virtual void SetScreenSaver(int mode);
    // The environment variable APP_HOME, or "".
    virtual UString GetAppHome();
    virtual bool DTMFFeedback();
    virtual bool Mobility();
    virtual bool USBHeadset();
    // A request to the maker's web server, "http://host/LumenoCC/" followed
    // by the formatted request; every conversion's text goes into the URL
    // percent-encoded. The answer is in out. 0 on success, -2 when only
    // "404 Not Found" came back from a server, -1 otherwise.
    virtual int LumenoCurl(CurlSession& session, CurlBuffer& out, const char* format, ...) OS_PRINTF(4, 5);

    // ---- further operations
    // Fatal unless called on the interface thread.
    void ValidateThread() const;
    void StartLNRTimer();
    void StopLNRTimer();
    void OnMute(void* sender);
    // The directory keys; they do nothing.
    void DirOnABC(void*) {}
    void DirOnDEF(void*) {}
    void DirOnGHI(void*) {}
    void DirOnJKL(void*) {}
    void DirOnMNO(void*) {}
    void DirOnPQRS(void*) {}
    void DirOnTUV(void*) {}
    void DirOnWXYZ(void*) {}
    void DirOnPageUp(void*) {}
    void DirOnPageDown(void*) {}
    void DirOnToggleCompanyMode(void*) {}

    static void OnLoginTimer(OSObj* controller, void*, unsigned long);
    static void OnAlertTimer(OSObj* controller, void*, unsigned long);
    static void OnFloatingTimer(OSObj* controller, void*, unsigned long);
    static void OnFlashTimer(OSObj* controller, void*, unsigned long);
    static void OnSpeedDialFlashTimer(OSObj* controller, void*, unsigned long);
    static void OnToneTimer(OSObj* controller, void*, unsigned long);
    static void OnDTMFTimer(OSObj* controller, void*, unsigned long);
    static void OnMsgTimer(OSObj* controller, void*, unsigned long);
    static void OnPAMsgQueue(OSObj* controller, void*, unsigned long);
    static void OnLNRTimer(OSObj* controller, void*, unsigned long);

    // ---- settings
    // The configuration server's host name and port.
    static UString configServer;
    static unsigned short configPort;

    // A login is pending, for every controller of the process.
    static std::atomic<bool> loginPending;

    // The interface thread's kernel event; 0 before Init.
    int event = 0;
    bool flashPhase = false;
    bool speedDialFlashPhase = false;
    // A key tone plays and its timer has not stopped it yet.
    bool keyToneSounding = false;
    // Counted tries of the current automatic-redial cycle.
    int redialTries = 0;
    // Of SpeedDialGroup*, owned: the root page.
    OSIndirectList speedDialGroups{1};
    // The group whose keys are shown; 0 for the root page.
    int selectedGroup = 0;

    OSTimerTrigger* loginTimer = nullptr;
    OSTimerTrigger* alertTimer = nullptr;
    OSTimerTrigger* floatingTimer = nullptr;
    OSTimerTrigger* flashTimer = nullptr;
    OSTimerTrigger* speedDialFlashTimer = nullptr;
    OSTimerTrigger* messageTimer = nullptr;
    OSTimerTrigger* redialTimer = nullptr;
    OSTimerTrigger* toneTimer = nullptr;
    OSTimerTrigger* dtmfTimer = nullptr;
    OSQTrigger* msgQueueTrigger = nullptr;

private:
    OSTimerTrigger* MakeTimer(void (*callback)(OSObj*, void*, unsigned long));
    // The controller behind a callback's object, on the right thread.
    static Controller& Of(OSObj* controller);
    void KeyTone();
    void Redial();
    // One try of the web request against host; 0, -2 for "404 Not Found", -1.
    int WebRequest(CurlSession& session, CurlBuffer& out, const char* host, const char* format, va_list args)
        OS_PRINTF(5, 0);
    // Applies one "CONFIG=" line of the configuration server.
    void ApplyConfigLine(char* line, int length);

    pthread_t uiThread{};
    bool initialised = false;
};
