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
#include "app/phone/BlfFeed.h"
#include "kernel/OSQueue.h"
#include "network/SockAddr.h"

#include "ldap/LDAPTable.h"

#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class BlfItem;
class CallRecordTask;
class CallSignalling;
class Controller;
class DirEntry;
class SpeedDialEntry;
class DirThread;
class GlobalCallMsg;
class HID;
class HIDEvent;
class LDAPSession;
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

    // The pages of the main window the phone application shows.
    enum PageId : int {
        PgNone = 0,
        PgIdle = 1,
        PgCallInfo = 2,
        PgOnCall = 3,
        PgMessages = 4,
        PgDirectory = 6,
        PgFavourites = 8,
        PgDial = 9,
        PgTones = 10,
        PgPickup = 11,
        PgLogin = 12,
        PgVoicemail = 13,
        PgRedial = 14,
        PgVoicemailForward = 16,
        PgVoicemailCall = 18,
    };
    // The audio channels' slots of the volume and microphone tables.
    enum AudioSlot : int { kHandsFree = 0, kHandset = 1, kHeadset = 2 };
    // A gatekeeper that answered discovery, as the gatekeeper client found it.
    struct DiscoveredGatekeeper {
        SockAddr address;
        std::wstring id;
        bool hasId = false;
    };
    // A directory failure on entering the logged-in state is read again
    // after this pause, doubled each time up to the most.
    static constexpr uint32_t kDirectoryRetryFirstMs = 2000;
    static constexpr uint32_t kDirectoryRetryMostMs = 60000;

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
    static const char* LoginStateName(int state);
    void PhoneLogin(UString& user, UString& password, bool allowAuto) override;
    void SetLoginState(LoginState state);
    void OnRasRegistered();
    void OnRasUnregistered();
    void OnRasUnregistered(const UString& reason);
    void Welcome(UString& gatekeeperId);
    void LoginCheckTimer();
    void PostCallThreadLogin();
    void PostCallThreadLogout();
    void PostCallThreadSendDiscover();
    // The gatekeepers the last discovery found, copied on the call-control
    // thread when it ended.
    std::vector<DiscoveredGatekeeper> Discovered();
    void SetDiscovered(std::vector<DiscoveredGatekeeper> found);
    // Call-control thread.
    void OnGlobalCallMsg(GlobalCallMsg& msg) override;
    void OnCallThreadLogin() override;
    void OnCallThreadLogout() override;
    void OnCallThreadSendDiscover() override;
    void OnSIPRegistered(UString name, int outcome);
    void OnSIPUnregistered(UString name, int outcome);
    void SIPRegisterOutcome(int outcome);
    // The phone's and the user's directory settings (CPhoneAppDirectory.cpp).
    static bool IsGuid(const char* text);
    // The name a bind with name sends: the mapping's when bind_dns has one.
    std::string BindName(const char* name) const;
    bool DbFetchPhoneInfo();
    bool DbFetchUserInfo();
    void DbCleanup();
    void OnUpdatePhone();
    void OnUpdateUser();
    UString PublicIPAddress(const char* privateAddress) override;
    bool FindHotDesk(UString& user, UString& code) override;
    void OnHotDeskFound(UString& userGuid, UString& proxy);
    bool DbFetchLumenoModule(LDAPSession& session);
    bool DbFetchDepartmentInfo(LDAPSession* session, int index);
    bool DbFetchHomeModule(LDAPSession* session, const char* moduleGuid, UString& address);
    // Directory search (CPhoneAppSearch.cpp): the page opens, a search is
    // asked for, one runs (on the search task), its list is taken, and the
    // row at an index of the list shown (null past its end).
    // Speed dials and presence (CPhoneAppSpeedDials.cpp): the user's speed
    // dials read again (false, with nothing changed, when the session
    // cannot be had), the old ones deleted; the name of a number among them.
    bool DbFetchUserSpeedDials(LDAPSession* session);
    void ReplaceSpeedDials(std::vector<std::unique_ptr<SpeedDialEntry>>& keys);
    bool MapLocalName(UString& name, UString& number) override;
    void DirInit();
    void DirFillList();
    void DirFetch();
    DirEntry* DirResult(int index);
    // Calls (CPhoneAppCalls.cpp).
    void SetCurrent(CallRecord* call, bool useHold, bool quiet);
    void OnSetCurrent(CallRecord* call, bool useHold, bool quiet) { SetCurrent(call, useHold, quiet); }
    void ValidateCurrentCall();
    int GlobalPosInList(OSListObj* record);
    void SetWrapUpMode(CallRecord* call);
    bool IsWrapUp();
    void OnWrapUpTimeout() { WrapUpDone(0, 0); }
    void PhoneIncoming();
    void PhoneOutgoing();
    void PhoneConnected();
    void CallWaiting(CallRecord* call);
    // A record went away: call is the record while it can still be read,
    // null once the core deleted it; address is what the phone knew it by.
    void CallLost(CallRecord* call);
    // CallLost of a record known only by its address (readable null) or
    // still readable.
    void LoseCall(CallRecord* readable, const void* address);
    void RestoreCall();
    void OnAccountCode(const char* code);
    // The record at that address is still held by the core (live, or ended
    // and not yet deleted), so that a pointer the phone keeps is followed
    // only then. Any thread.
    static bool Held(const CallRecord* call);
    // The first record of the call list, or null.
    CallRecord* FirstCall();
    // Writes current_call, under PALock.
    void TakeCurrent(CallRecord* call);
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
    void PhoneDial();
    void PhoneDial(UString& name, UString& number, UString& destination) override;
    void DialDigit(const char* digits);
    void OnDialDigit(UString& digits, bool flag);
    bool InterruptedDial() const;
    void PhonePickup(UString& name, UString& number);
    void PhonePickup(int slot);
    bool ParkOnFirstFreeSlot();
    void PhonePark(int slot, const char* label);
    void PhoneParkPickup(int n);
    bool ValidCall(CallRecord* call);
    // The PBX slot of park button n (1 to 4), and the busy-lamp identifier
    // of a PBX slot.
    int PbxParkSlot(int n) const;
    std::string ParkSlotId(int pbxSlot) const;
    // The slot is occupied: the busy-lamp store holds a park item for it.
    bool ParkSlotBusy(int pbxSlot) const;
    // Pages and templates (CPhoneAppPages.cpp).
    static constexpr int kPageStack = 32;
    void PageSelect(int page, int ifNot, int onlyIf);
    void PageNext(int page);
    void PagePrevious() override;
    void PageNextToggle(int page);
    void PageFlush() { page_depth = 0; }
    bool DisplayURL(int direction, int mode, UString& tmpl) override;
    // The pages that keep the page shown when a call starts dialling.
    static bool KeepPage(int page);
    void ParseURL(UString& out, UString& tmpl, bool fromMessage) override;
    // Audio (CPhoneAppAudio.cpp).
    void SetAudioState(CutState state);
    void SetAudioChannel(int channel);
    void SetAudioChannel(int mode, int channel);
    void SetVolume();
    void SetVolume(int level);
    void SetMicGain();
    void ResetMuteState();
    void OnMute();
    void OnSpeaker();
    void HidCallback(HIDEvent* event);
    static void _HidCallback(HIDEvent* event);
    // The name of a channel in traces.
    static const char* ChannelName(int channel);
    // What the last SetVolume and SetMicGain chose.
    int volume_applied = 0;
    int mic_gain_applied = 0;
    void SetSpeakerButton();
    void ResetSpeakerState();
    void OnHookChange();
    void OnFlashHook();
    void SetAudioChannel() override;
    void SetLEDState(int onMs, int offMs) override;
    void SetMuteButton() override;
    // The busy-lamp store's reports (CPhoneAppBlf.cpp).
    void PostUpdateBlf(BlfItem* item) override;
    // What the busy-lamp feed reads of the station (CPhoneAppFeed.cpp): the
    // feed copies the server's address and identifier under PALock, under
    // which the interface thread sets them.
    BlfFeed::Station FeedStation();
    void SetServerAddress(const char* address);
    // A copy of server_address, taken under PALock: any thread.
    UString ServerAddress();
    void SetServerIdText(const wchar_t* id);
    void OnUpdateBlf(BlfItem* item);
    // The parts of a report by the item's type, from the copy made under
    // the store's lock; item is only compared.
    void OnBusyLamp(const BlfItem& copy);
    void OnRingingGroup(const BlfItem* item, const BlfItem& copy);
    // The message counts of the user and the department mailboxes, added up.
    void CalcTotalMessages() override;
    // The message and call lists (CPhoneAppMessages.cpp). The fetch thread
    // runs MsgsThread, DbFetchAllMessages and DbFetchMessages; everything
    // else runs on the interface thread.
    static void* _MsgsThread(void* app);
    void MsgsThread();
    bool DbFetchAllMessages(LDAPSession* parent, LDAPTable& out, bool markOld);
    bool DbFetchMessages(LDAPSession* session, const char* guid, const char* mailbox, int& total, int& newMissed,
                         int& newMessages, LDAPTable& out, bool markOld);
    void CheckNuisanceContact();
    void MsgsInit();
    void RedialInit();
    // Waits for a running fetch to end and forgets it; shut-down runs it.
    void StopMsgsThread();
    // The voicemail page's message view (CPhoneAppVoicemail.cpp), on the
    // interface thread.
    enum VmMode : int { VmNone = 0, VmWebPage = 1, VmHidden = 2, VmMemo = 3, VmGreeting = 4 };
    void VmSetMode(VmMode mode);
    void VmInit();
    void VmUpdate();
    void VmAssertNotes();
    // A message row's action: a call record is called back, a voice
    // message collected, an SMS message's web page shown with the action;
    // without a row the web page shown last gets the action.
    void VmAction(LDAPRow* row, const char* action);
    // Releases the calls to voicemail services.
    void VmClearCalls();
    // The forward sheet: opening it empties its search field and asks for
    // a first (empty) search; each change of its text searches groups too,
    // whose mailboxes a message may be forwarded to.
    void VmForwardInit();
    void VmForwardFillList();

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

    // ---- directory search: the text typed, the rows the page shows and the
    // kinds of entry searched, written by the interface thread and copied
    // for each search when it is asked for; the results shown and those
    // being built, changed only under the search task's lock (the shown
    // ones only by the interface thread, which reads them without it).
    UString search_text;
    int search_size = 0;
    bool include_users = true;
    bool include_departments = true;
    bool include_contacts = true;
    bool include_companies = true;
    bool include_speed_dials = true;
    bool include_groups = false;
    OSIndirectList dir_results{1};
    // The selected directory entry's number while it is busy, else empty:
    // what the "RingBack" item calls.
    UString ringback_number;
    OSIndirectList dir_pending{1};

    // ---- presence: count each speed dial's messages (the user default
    // "SpeedDialMessages"); set by the interface thread, read by the poll.
    std::atomic<bool> showSpeedDialMessages{false};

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

    // ---- directory settings: the PBX's guest account, the partner code a
    // phone entry without its own gives, the home page a user without one
    // gets, and bind names the directory knows as other names (empty: every
    // name is sent as it is; tests with a directory server of their own map
    // the PBX's plain names to its entries).
    std::string guest_user = "GUEST";
    std::string guest_password = "guest";
    std::string default_partner_code;
    std::string default_home_page = "about:blank";
    std::map<std::string, std::string> bind_dns;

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

    // ---- the phone's directory settings
    UString phone_dn;
    UString phone_description;
    int phone_type = 0;
    UString phone_password;
    UString remote_pstn;
    bool remote_pstn_set = false;
    int screenSaverMode = 1;
    int screenSaverIdle = 600;
    int screenSaverStart = 2200;
    int screenSaverEnd = 700;

    // ---- the user's directory settings (those the call core reads are the
    // base's)
    UString user_description;
    UString syslocale;
    UString voicemailAccessCode;
    int callWaitingMode = 0;
    int contactMode = 0;
    int editMode = 0;
    int viewMode = 0;
    UString remoteWorkingCode;
    UString outOfOfficeMsg;
    int userClass = 0;
    int restrictGroups = 0;
    // The departments the login panel lists: the user's "Capability"
    // entries, one row each, in directory order (interface thread).
    LDAPTable department_table;
    int userDisplayPref = 0;
    int smsEnabled = 0;
    UString smsOriginator;
    bool systemLNR = false;
    UString user_home;
    UString company_suffix;
    UString department_home[kMailboxes];
    UString department_server[kMailboxes];
    UString hotdesk_guid;

    // ---- audio: the channels' listening levels (0 to 20) and microphone
    // gains, and whether a headset is in use
    int volumeLevel[3] = {12, 12, 12};
    int micGain[3] = {28672, 12288, 12288};
    bool headsetState = false;

    // ---- calls: when an idle pass was asked for (the kernel clock), 0 for
    // none; written by any thread that posts the request.
    std::atomic<uint32_t> idleRequestTime{0};
    // The waiting call and the call last sent to a park slot, followed only
    // while Held. Set on the interface thread; the call-control thread's
    // GlobalCallRemove compares the waiting call.
    std::atomic<CallRecord*> call_waiting{nullptr};
    CallRecord* parking_call = nullptr;
    UString wrapUpText;
    // The number as dialled on the dial pad.
    UString dialledNumber;
    // The voicemail page's mode (0 none, 1 message web page, 2 buttons
    // hidden, 3 memo, 4 greeting), and the name and number of the message
    // being viewed, which templates from a message use.
    int vmMode = 0;
    UString message_name;
    UString message_number;

    // ---- pages: the page shown, the page whose enter actions ran last and
    // the pages to return to (the oldest is dropped when a push finds the
    // stack full).
    int page_old = 0;
    int page_stack[kPageStack] = {};
    int page_depth = 0;

    // ---- audio channel (0 hands-free, 2 headset, 3 handset), the raw hook
    // device inputs, the USB handset with its last hook value and lamps
    int audioChannel = 0;
    bool rawHook = false;
    bool rawHeadset = false;
    HID* hid_device = nullptr;
    unsigned hidHookState = 0;
    unsigned offHookLamp = 0;
    unsigned ringLamp = 0;

    // ---- TLS: the station's certificate chain (also the authorities a peer
    // must chain to) and its private key, set by the window.
    std::string tls_certificate_file;
    std::string tls_key_file;

    // ---- audio devices made by Init: the tone player and the current input
    // and output; the input is the microphone whose gain the audio rules set.
    SpeakerDevice* wav_device = nullptr;
    SourceDevice* source_device = nullptr;
    SpeakerDevice* output_device = nullptr;

    // ---- message and call lists. msgs_fetched is written by the fetch
    // thread and read under msgs_lock; the other tables, the filter and the
    // nuisance route belong to the interface thread.
    LDAPTable msgs_fetched;
    LDAPTable msgs_messages;
    LDAPTable msgs_calllist;
    // Local outgoing-call rows, newest first, at most kMostLocalCalls.
    LDAPTable msgs_lnr;
    static constexpr int kMostLocalCalls = 20;
    std::mutex msgs_lock;
    // The running fetch thread; valid while msgs_fetching is set.
    pthread_t msgs_fetchthread{};
    bool msgs_fetching = false;
    // The running fetch marks call records seen.
    std::atomic<bool> msgs_init{false};
    // The call list shows only messages and missed incoming calls.
    bool msgs_missedonly = false;
    // The last fetch read a mailbox from a server other than ldap_server.
    std::atomic<bool> msgs_polltimer{false};
    UString nuisanceRoute;
    UString lastNumber;
    // ---- the voicemail page's message view (interface thread; its mode is
    // vmMode)
    UString vm_guid;
    UString vm_name;
    UString vm_number;
    UString vm_datetime;
    UString vm_url;
    UString vm_detail;
    UString vm_msgurl;

protected:
    // The record a message word names, null when it has gone.
    static CallRecord* RecordOf(const PAMsg& msg, int word);

private:
    struct UserEntry {
        void Take(const char* attribute, const char* value);
        std::map<std::string, std::string> fields;
        std::string departments[kMailboxes];
    };

    void EnterLoggedOut(LoginState old);
    void EnterDiscovered();
    void EnterLoggedIn();
    void DirectoryFailedAtLogin(const char* text);
    void CancelDirectoryRetry();
    void StartDailyReturn();
    GlobalCallMsg* MakeLoginMsg();
    void DiscoverOnCallThread(int serverIndex);
    void LoginOnCallThread(GlobalCallMsg& msg);
    void ReplaceStandingRegistration();
    void ForgetSIPContact();
    bool ReadPhoneEntries(LDAPSession& session);
    void ReadLineEntry(LDAPSession& session);
    void SetPhonePartnerCode(const UString& code);
    bool ReadUserEntry(LDAPSession& session);
    void ApplyUser(const std::string& dn, UserEntry& user);
    void ReadUserModules(LDAPSession& session);
    void UpdateSIPContact();
    static void _DirectoryRetry(OSObj*, void*, unsigned long);
    static void _OnSIPRegistered(UString name, int outcome);
    static void _OnSIPUnregistered(UString name, int outcome);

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
    OSTimerTrigger* directoryRetryTimer = nullptr;
    // The last registration was made without a user (interface thread).
    bool registered_without_user_ = false;
    // The call-control thread is taking down a registration its login
    // replaces; the loss it reports is not posted.
    std::atomic<bool> replacing_registration_{false};
    uint32_t directory_retry_ms = 0;
    std::mutex discovered_lock_;
    std::vector<DiscoveredGatekeeper> discovered_;
    // The public addresses of modules already looked up, private first.
    std::mutex public_addresses_lock_;
    std::vector<std::pair<std::string, std::string>> public_addresses_;
    LDAPTable own_modules_;
    std::unique_ptr<PCConsole> console_;
    bool uninitialised_ = false;
    bool initialised_ = false;

    // What a message fetch reads, copied on the interface thread before the
    // fetch thread starts, so that a re-read of the user meanwhile never
    // races with it.
    struct MsgsMailbox {
        int index = -1;  // -1 for the user's own mailbox
        std::string guid;
        std::string name;
        std::string server;
    };
    struct MsgsJob {
        std::string ldapServer;
        std::string bindUser;
        std::string password;
        MsgsMailbox user;
        std::vector<MsgsMailbox> departments;
    };
    void TakeMsgsJob();
    void ReadCaller(LDAPSession& session);
    void StoreCounts(int index, int newMessages, int total, int newMissed);
    MsgsJob msgs_job_;
    // Joins a fetch still running when the application goes.
    struct MsgsThreadJoin {
        CPhoneApp* app;
        ~MsgsThreadJoin() { app->StopMsgsThread(); }
    } msgs_thread_join_{this};
};
