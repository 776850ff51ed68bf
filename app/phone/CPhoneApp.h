#pragma once
// CPhoneApp: the phone application, the one object between the window and
// the call-control core. It takes the command line and chooses where the log
// goes, starts the core (console, locks, sockets, TLS, the directory and
// presence tasks, the station's identity, the audio devices and the
// call-control thread) and stops it again, and runs on the interface thread
// every piece of work that other threads post to it as a PAMsg.
//
// Threads: Init, UnInit, ProcessMsgs and every handler run on the interface
// thread (the thread that ran Init); the Post operations may be called from
// any thread; the OnCallThread operations run on the call-control thread.
// Other threads never call the window: they post.
//
// Ownership: the program has one, reached through theApp. It owns its
// console, the directory and presence tasks, the audio devices, the
// login-check timer and the call-control thread; the call records and the
// signalling objects belong to the call-control thread, the controller to
// the window.

#include "app/call/CallRecord.h"
#include "app/call/PhoneAppServices.h"
#include "kernel/OSQueue.h"
#include "network/SockAddr.h"

#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class BlfItem;
class CallRecordTask;
class CallSignalling;
class Controller;
class DirThread;
class InfoThread;
class OSConsole;
class OSObj;
class OSTimerTrigger;
class PAMsg;
class PCConsole;
class SourceDevice;
class SpeakerDevice;

// The station runs on the maker's own desk-phone hardware.
extern bool RealTimeAudio;

class CPhoneApp : public PhoneAppServices {
public:
    // The text of a gatekeeper identifier, and the identifier buffer.
    static constexpr int kGatekeeperIdLength = 128;
    // A -gk option without its port, and the first attempt's port.
    static constexpr unsigned short kGatekeeperPort = 1719;
    static constexpr unsigned short kDiscoveryPort = 1718;
    // The port of an audio partner whose option names none.
    static constexpr unsigned short kAudioPartnerPort = 5000;
    // Start-up waits this long between two looks for a network address.
    static constexpr uint32_t kAddressWaitMs = 2000;
    // Shut-down gives the logout this long to leave.
    static constexpr int kLogoutGraceMs = 200;
    // CallRecordAlloc waits this long for the call-control thread's record
    // before it gives up with a warning.
    static constexpr uint32_t kAllocWaitMs = 5000;

    CPhoneApp();
    ~CPhoneApp() override;
    CPhoneApp(const CPhoneApp&) = delete;
    CPhoneApp& operator=(const CPhoneApp&) = delete;

    // The program's one phone application, built before main runs; theApp
    // points at it.
    static CPhoneApp& Program();

    // ---- start-up and shut-down (CPhoneApp.cpp)
    // Once, on the interface thread, after HandleArgs.
    void Init(Controller* ui);
    // On the interface thread; a second call does nothing.
    void UnInit();
    // Init's first step: the calling thread becomes the interface thread and
    // ui the controller. Tests that run the messages without the core call
    // it alone.
    void BindInterfaceThread(Controller* ui);
    // The controller given to Init; fatal on any thread but the interface
    // thread.
    Controller* GetController();
    void ValidateThread();
    bool OnInterfaceThread() const;
    // A new record made on the call-control thread; null, with a warning,
    // when the thread does not answer within kAllocWaitMs.
    CallRecord* CallRecordAlloc();
    // Copies of the directory defaults, taken under their lock.
    UString GetDefaultLDAPServer();
    UString GetDefaultLDAPUserName();
    UString GetDefaultLDAPPassword();
    // Sets the directory defaults every session falls back to.
    void SetDirectoryDefaults(const char* server, const char* user, const char* password);
    // The phone's serial ("%02x-" pairs of the MAC address) and its
    // hardware id ("ZentraPhone " and the same pairs).
    static void FormatIdentity(const unsigned char mac[6], UString& serial, UString& hardwareId);
    void PhoneInit() {}
    void ShowSIP(bool) {}
    void HideSIP(bool) {}

    // ---- command line and log output (CPhoneAppArgs.cpp)
    void HandleArgs(int argc, char** argv) override;
    // The phone application's trace line, naming the current call.
    void Trace(const char* fmt, ...) OS_PRINTF(2, 3);
    // The text as one asterisk per character, for every secret in a trace.
    static std::string Masked(const char* secret);
    // Where a secret option's value is read from: "file:" and a path, the
    // first line of that file (a plain file of the running user that no one
    // else may read or write, not a link); "keyring:" and a label, that
    // entry of the credential store; "text:" and the secret itself;
    // anything else is the secret as it stands. False, with why set, when
    // the source cannot be read.
    static bool ReadSecret(const char* value, UString& secret, std::string& why);

    // ---- interface-thread messages (CPhoneAppMsgs.cpp)
    void PostPAMsg(PAMsg* msg);
    void PostGlobalCallMsg(class GlobalCallMsg* msg);
    void ProcessMsgs() override;
    void OnUpdatePartner();

    void PostDisplayMessage(int code, UString& text) override;
    void PostDialDigit(UString& digits, bool flag) override;
    void PostHookChange();
    void PostNewInput(const char* text);
    void PostFlashHook();
    void PostUpdateDisplay(CallRecord* record) override;
    void PostUpdateMessages() override;
    void PostUpdateAllMessages(bool init) override;
    void PostUpdateAllMessagesDone();
    void PostDirListDone();
    void PostInfoListDone();
    void PostResetSpeakerState() override;
    void PostURL(UString& url, bool flag) override;
    void PostBrowserInfo(UString& url);
    void PostSetCurrent(CallRecord* record, bool holdOld, bool quiet) override;
    void PostCallAudioState(CallRecord* record) override;
    void PostCallState(CallRecord* record) override;
    void PostCallSignal(CallRecord* record) override;
    void PostCallDialled(CallRecord* record, UString& digits) override;
    void PostWrapUpTimeout() override;
    void PostWrapUpDone(int code, int seconds) override;
    void PostUpdatePhone() override;
    void PostUpdateUser() override;
    void PostPhoneLogin(UString& user, UString& password, bool allowAuto) override;
    void PostPhoneIdle() override;
    void PostRequireAccountCoding(bool required) override;
    void PostSetLNR(UString& number, UString& name, UString& telephone, UString& mobile, UString& home,
                    UString& spare1, UString& spare2, UString& objectClass, UString& guid, bool connected) override;
    void PostRasUnregistered(UString* reason) override;
    void PostRasRegistered() override;
    void PostRasDiscovered() override;
    void PostUpdatePartner() override;
    void PostActionSpeedDial(const char* text);
    void PostRxWrapUpDone(int code, int seconds) override;
    void PostTransfer(CallRecord* first, CallRecord* second) override;

    // ---- the handlers of the messages, on the interface thread
    void OnDisplayMessage(int code, UString& text);
    void OnRequireAccountCoding(bool required);
    void OnUpdateMessages();
    void OnUpdateAllMessages(bool init);
    void OnUpdateAllMessagesDone();
    void OnDirListDone();
    void OnInfoListDone();
    void OnSetLNR(UString& number, UString& name, UString& telephone, UString& mobile, UString& home,
                  UString& spare1, UString& spare2, UString& objectClass, UString& guid, bool connected);
    // Login and registration (CPhoneAppLogin.cpp).
    void PhoneLogin(UString& user, UString& password, bool allowAuto) override;
    void SetLoginState(LoginState state);
    void OnRasRegistered();
    void OnRasUnregistered();
    void LoginCheckTimer();
    void PostCallThreadLogin();
    void PostCallThreadLogout();
    void PostCallThreadSendDiscover();
    void OnCallThreadLogin() override;
    void OnCallThreadLogout() override;
    void OnCallThreadSendDiscover() override;
    // The phone's and the user's directory settings (CPhoneAppDirectory.cpp).
    void OnUpdatePhone();
    void OnUpdateUser();
    // Calls (CPhoneAppCalls.cpp).
    void SetCurrent(CallRecord* call, bool useHold, bool quiet);
    void OnCallState(CallRecord* call);
    void OnCallAudioState(CallRecord* call);
    void OnCallSignal(CallRecord* call);
    void OnCallDialled(CallRecord* call, UString& digits);
    void OnUpdateDisplay(CallRecord* call);
    // A record the core deleted while a message about it waited: whatever
    // still points at that address lets go of it.
    void ForgetRecord(const void* address);
    void OnPhoneIdle();
    void PhoneIdle() override;
    void WrapUpDone(int code, int seconds);
    void RxWrapUpDone(int code, int seconds);
    void Transfer(CallRecord* a, CallRecord* b);
    void OnActionSpeedDial(UString& name);
    void GlobalCallAdd(CallRecord* record) override;
    void GlobalCallRemove(CallRecord* record) override;
    int GlobalGetNumCalls() override;
    CallRecord* GlobalOtherCall(CallRecord* record) override;
    // Dialling (CPhoneAppDial.cpp).
    void PhoneDial(UString& name, UString& number, UString& destination) override;
    void OnDialDigit(UString& digits, bool flag);
    // Pages and templates (CPhoneAppPages.cpp).
    void PagePrevious() override;
    void ParseURL(UString& out, UString& tmpl, bool fromMessage) override;
    // Audio (CPhoneAppAudio.cpp).
    void SetAudioState(CutState state);
    void ResetSpeakerState();
    void OnHookChange();
    void OnFlashHook();
    void SetAudioChannel() override;
    void SetLEDState(int onMs, int offMs) override;
    void SetMuteButton() override;
    // The busy-lamp store's reports.
    void OnUpdateBlf(BlfItem* item);
    // The message counts of the user and the department mailboxes, added up.
    void CalcTotalMessages() override;

    // ---- what tests observe
    // Called on the interface thread before each handler runs, with the
    // message; for tests that check the order and the locks held.
    std::function<void(const PAMsg&)> msg_observer;
    // Makes the signalling side that the call-control thread starts; the
    // station's own (PhoneSignalling) unless set before Init.
    std::function<std::unique_ptr<CallSignalling>()> make_signalling;
    // UnInit stops the socket layer, which Init started on the interface
    // thread; tests whose socket layer belongs to their own environment
    // (started on another thread) clear it.
    bool socket_layer_owned = true;
    // The console Init installs: a PCConsole of its own unless one is given.
    OSConsole* use_console = nullptr;
    // The wall clock the daily return and the log names read; time() unless
    // set.
    std::function<time_t()> wall_clock;

    // ---- threads and hand-over
    pthread_t ui_thread{};
    bool ui_thread_set = false;
    Controller* controller = nullptr;
    CallRecordTask* call_task = nullptr;
    DirThread* dir_thread = nullptr;
    InfoThread* info_thread = nullptr;

    // ---- directory access
    UString ldap_server;
    UString ldap_user;
    UString ldap_password;
    UString home_server;

    // ---- settings from the preferences and the command line
    std::vector<SockAddr> servers;
    UString gk_host;
    unsigned short gk_port = kDiscoveryPort;
    uint32_t gktime = 0;
    UString proxy_server;
    bool trace_file = false;
    // The file the console writes with -trace.
    std::string trace_file_name = "PhoneApp.log";
    bool blf_tcp = false;
    bool audio_partner = false;
    UString alt_host;
    bool dedicated_mode = false;

    // ---- login and registration
    int server_index = 0;
    time_t tmove = 0;
    OSTimerTrigger* loginCheckTimer = nullptr;
    int gk_index = 0;
    SockAddr gk_address;
    wchar_t gk_id[kGatekeeperIdLength + 1] = {};
    UString gk_id_text;
    UString user_dn;
    UString user_locale;

    // ---- phone identity
    uint32_t local_address = 0;

    // ---- calls: when an idle pass was asked for (the kernel clock), 0 for
    // none; written by any thread that posts the request.
    std::atomic<uint32_t> idleRequestTime{0};

    // ---- TLS: the station's certificate chain (also the authorities a peer
    // must chain to) and its private key, set by the window.
    std::string tls_certificate_file;
    std::string tls_key_file;

    // ---- audio devices made by Init: the tone player and the current input
    // and output; the input is the microphone whose gain the audio rules set.
    SpeakerDevice* wav_device = nullptr;
    SourceDevice* source_device = nullptr;
    SpeakerDevice* output_device = nullptr;

protected:
    // The record a message word names, null when it has gone.
    static CallRecord* RecordOf(const PAMsg& msg, int word);

private:
    // Runs one message's handler; a handler's thrown text is caught, logged
    // and dropped by the caller.
    void RunHandler(PAMsg& msg);
    void Post(PAMsg* msg);
    void WaitForAddress();
    void TakeIdentity();
    void MakeAudioDevices();
    void StartCallThread();
    static void _LoginCheckTimer(OSObj*, void*, unsigned long);

    OSQueue queue_{0};
    std::unique_ptr<PCConsole> console_;
    bool uninitialised_ = false;
    bool initialised_ = false;
};
