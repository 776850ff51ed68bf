#pragma once
// PhoneAppServices: the phone application as the call core sees it: the
// fields the core reads and writes (the current call, the partner lists, the
// registration objects, the user's texts and times) and the operations it
// calls. The posting operations queue work for the interface thread and
// return at once, from any thread; the OnCallThread operations run on the
// call-control thread when it takes a GlobalCallMsg. The one application
// object is reached through theApp.
//
// The phone application implements the operations; the core never owns
// the application.

#include "common/UString.h"
#include "kernel/OSLink.h"

#include <atomic>

class BlfItem;
class CallRecord;
class GlobalCallMsg;
class H323ClientListener;
class LDAPTable;
class OSIO;
class OSQueue;
class PartnerClientLink;
class RasClient;
class SearchRasEndpoint;

class PhoneAppServices {
public:
    // The phone application's login states; the traces give their numbers.
    enum LoginState : int {
        LgLoggedOut = 0,
        LgSendLogout = 1,
        LgSendLogoutLogin = 2,
        LgSendDiscover = 3,
        LgDiscovered = 4,
        LgSendLogin = 5,
        LgLoggedIn = 6,
    };

    virtual ~PhoneAppServices();

    // ---- call-control thread entries (GlobalCallMsg 3, 2 and 1)
    virtual void OnCallThreadLogin() = 0;
    virtual void OnCallThreadLogout() = 0;
    virtual void OnCallThreadSendDiscover() = 0;
    // One GlobalCallMsg, as the call-control thread takes it: the base runs
    // the three operations above for their kinds and drops any other kind;
    // an application whose messages carry copies of what the operations
    // read takes them from the message.
    virtual void OnGlobalCallMsg(GlobalCallMsg& msg);

    // ---- posting operations
    virtual void PostDisplayMessage(int code, UString& text) = 0;
    virtual void PostCallState(CallRecord* record) = 0;
    virtual void PostCallAudioState(CallRecord* record) = 0;
    virtual void PostWrapUpTimeout() = 0;
    virtual void PostPhoneIdle() = 0;
    // A call-history row: number, name, seven directory texts of the other
    // party, and whether the call connected.
    virtual void PostSetLNR(UString& number, UString& name, UString& telephone, UString& mobile, UString& home,
                            UString& spare1, UString& spare2, UString& objectClass, UString& guid,
                            bool connected) = 0;
    // The partner lists changed: the window shows the links in service.
    virtual void PostUpdatePartner() = 0;
    // Logs this station in with the user and PIN (empty: logs it out).
    virtual void PostPhoneLogin(UString& user, UString& pin, bool allowAuto) = 0;
    // The current call becomes record (null for none).
    virtual void PostSetCurrent(CallRecord* record, bool fromPartner, bool select) = 0;
    // Redraws the call (null: every call).
    virtual void PostUpdateDisplay(CallRecord* record) = 0;
    virtual void PostTransfer(CallRecord* first, CallRecord* second) = 0;
    virtual void PostWrapUpDone(int code, int seconds) = 0;
    // record joins the call list; call-control thread, PALock held.
    virtual void GlobalCallAdd(CallRecord* record) = 0;
    // The user dialled these digits on the record.
    virtual void PostCallDialled(CallRecord* record, UString& digits) = 0;
    // The record's signal text changed.
    virtual void PostCallSignal(CallRecord* record) = 0;
    // Digits dialled for the current call: the window adds them to the
    // number it shows (the flag is not used).
    virtual void PostDialDigit(UString& digits, bool flag) = 0;
    // record leaves the call list; call-control thread, PALock held.
    virtual void GlobalCallRemove(CallRecord* record) = 0;
    // The number of calls in the list; PALock held.
    virtual int GlobalGetNumCalls() = 0;
    // The call of the list that is not record, or null; PALock held.
    virtual CallRecord* GlobalOtherCall(CallRecord* record) = 0;
    // ---- the gatekeeper client's reports
    // The registration is confirmed: the login completes.
    virtual void PostRasRegistered() = 0;
    // The registration is lost or refused; reason, when given, is shown.
    virtual void PostRasUnregistered(UString* reason) = 0;
    // Discovery has ended; the found gatekeepers are the client's.
    virtual void PostRasDiscovered() = 0;
    // ---- what the PBX's services change
    // The message counts changed.
    virtual void PostUpdateMessages() = 0;
    // Shows the page as the idle page.
    virtual void PostURL(UString& url, bool show) = 0;
    // Appends the template to out with its %-codes replaced by fields of the
    // current call or of the application.
    virtual void ParseURL(UString& out, UString& tmpl, bool fromMessage) = 0;
    // The phone's or the user's directory record changed: read it again.
    virtual void PostUpdatePhone() = 0;
    virtual void PostUpdateUser() = 0;
    // The user is asked for an account code.
    virtual void PostRequireAccountCoding(bool required) = 0;

    // ---- what the partner client reports (the link to the station this one
    // is the partner of); an application without a window ignores them.
    // The other station ended or extended wrap-up; only seconds is used.
    virtual void PostRxWrapUpDone(int code, int seconds);
    // A busy-lamp item was made, changed or marked deleted.
    virtual void PostUpdateBlf(BlfItem* item);
    virtual void PostResetSpeakerState();
    // The public address of a PBX module's private address (the address
    // itself when the directory names none).
    virtual UString PublicIPAddress(const char* privateAddress);
    // Finds where the hot-desk user is registered: true, with partner_host,
    // partner_port and partner_code set, when found; an application that
    // cannot look users up finds none.
    virtual bool FindHotDesk(UString& user, UString& code);

    // ---- interface thread, for the directory look-ups
    // When number is one of the user's speed dials, name becomes that
    // entry's name and the result is true. An application that keeps no
    // speed dials maps nothing.
    virtual bool MapLocalName(UString& name, UString& number);
    // Applies a call's web-page rule (the directory's direction and mode
    // and the page) to the current call; true when it showed a page. An
    // application without a browser shows none.
    virtual bool DisplayURL(int direction, int mode, UString& url);

    // ---- interface-thread operations the controller calls
    // Starts the login state machine with these credentials.
    virtual void PhoneLogin(UString& user, UString& password, bool allowAuto) = 0;
    // Starts the message fetch unless one is running.
    virtual void PostUpdateAllMessages(bool init) = 0;
    // Runs the queued interface-thread messages; may throw a text.
    virtual void ProcessMsgs() = 0;
    // Places a call.
    virtual void PhoneDial(UString& name, UString& number, UString& destination) = 0;
    // Chooses the audio channel before a sound is played.
    virtual void SetAudioChannel() = 0;
    // Returns the phone to rest.
    virtual void PhoneIdle() = 0;
    // Shows the previous page.
    virtual void PagePrevious() = 0;
    // Totals the message counts into messageTotals.
    virtual void CalcTotalMessages() = 0;
    // The message LED's cadence.
    virtual void SetLEDState(int onMs, int offMs) = 0;
    // Applies the mute flag to the microphone and shows it.
    virtual void SetMuteButton() = 0;
    // Applies command-line options; argv[0] stands for the program name.
    virtual void HandleArgs(int argc, char** argv) = 0;

    // ---- calls (the call list belongs to the phone application)
    CallRecord* current_call = nullptr;
    // Written by the allocate-call timer on the call-control thread for the
    // interface thread, which waits for it (CPhoneApp::CallRecordAlloc).
    std::atomic<CallRecord*> allocated_call{nullptr};
    // Idle requests that leave the calls alone; the call-control thread
    // counts one at start-up.
    int idleKeepCount = 0;
    // Seconds; 0 for none.
    int wrapUpTime = 0;
    int loginIdleTime = 0;
    // Last-number redial: the number, and whether a failed call arms a retry.
    UString redialNumber;
    bool redialArmed = false;
    bool redialPending = false;
    // Wake the screen saver when the call connects.
    bool wakeScreen = false;

    // ---- speech devices of the current call; the application owns them
    OSIO* microphone = nullptr;
    OSIO* speaker = nullptr;

    // The calls the user sees, of CallRecord*, under PALock.
    OSIndirectList call_list;
    // The call that was current before the one shown now; cleared when
    // taken. Under PALock.
    CallRecord* previousCall = nullptr;

    // ---- messages: the user's three counts and up to eight group
    // mailboxes, each known by its name and GUID text (names and GUIDs under
    // PALock). The counts are written by the message fetch thread and the
    // call-control thread and read by the interface thread: each is atomic.
    // They stand in this order: new messages, all rows, new missed calls.
    enum MailboxCount : int { kNewMessages = 0, kTotal = 1, kNewMissed = 2 };
    struct Mailbox {
        UString name;
        UString guid;
        std::atomic<int> messages[3]{};
    };
    static constexpr int kMailboxes = 8;
    std::atomic<int> messages[3]{};
    Mailbox mailboxes[kMailboxes];
    // The page a pushed web page without address stands for.
    UString homePage;

    // ---- partners: walked under PALock "cr_partner_list"
    // Of PartnerServerLink*.
    OSIndirectList partners;
    // Links that have just logged in, moved to partners by the window.
    OSIndirectList partners_new;
    // The code a station must present to log in to this one over a partner
    // link (the phone's directory entry, else the default partner code
    // setting); empty accepts no login. Written and read under PALock.
    UString phone_partner_code;
    // The link to the station this one is the partner of; null otherwise.
    PartnerClientLink* pots_partner = nullptr;
    UString partner_host;
    // ---- the partner client's settings, set before the call-control thread
    // starts (the hot-desk look-up changes the address, port and code, on
    // the call-control thread)
    unsigned short partner_port = 5001;
    // A relay to connect through; empty for a direct link.
    UString relayAddress;
    unsigned short relayPort = 4010;
    // The login code to present to the other station.
    UString partner_code;
    UString hotdesk_user;
    UString hotdesk_code;
    // The configured user, password and alternative user; the partner
    // client empties the users once the other station answered for them.
    UString cmd_user;
    UString cmd_password;
    UString altUser;
    // The login under way: user, PIN and whether it may log in by itself.
    UString login_user;
    UString login_password;
    bool allow_auto = false;
    // Raised at every completed login over the partner link.
    std::atomic<int> loginGeneration{0};
    UString rawServerAddress;
    // ---- hook and speaker, as the other station reports them
    std::atomic<bool> hookState{false};
    std::atomic<bool> speakerState{false};

    // ---- registration
    // The gatekeeper client; set by the signalling side.
    RasClient* ras_client = nullptr;
    // The call server in use: written by the login (interface thread) and
    // by a partner's login or the call-server search (call-control thread);
    // read and written only under PALock.
    UString server_address;
    UString hardware_id;
    UString nat_address;
    unsigned short nat_port = 0;
    // The listener of the station's calls; set by the signalling side.
    H323ClientListener* call_listener = nullptr;
    // The local call-server search of partner mode; set by the signalling side.
    SearchRasEndpoint* search_ras = nullptr;
    bool use_sip = false;
    unsigned short sip_port = 5060;
    // How long the SIP start waits for a network interface before it takes
    // the loopback interface, in seconds (0: it does not wait).
    int sipInterfaceWait = 30;

    // ---- login: the state of the station's own login; LgLoggedIn once it
    // is complete. Written on the interface thread, read by every thread.
    std::atomic<LoginState> login_state{LgLoggedOut};

    // ---- user: written by the interface thread, read by the partner links
    // under PALock
    UString user_name;
    UString extension;
    UString user_guid;
    UString userPIN;
    UString phone_guid;
    UString stationText;
    UString user_company;
    UString mobileTelephoneNumber;
    UString homeTelephoneNumber;
    UString spare1TelephoneNumber;
    UString spare2TelephoneNumber;
    int doNotDisturb = 0;
    int followMe = 0;
    int outOfOffice = 0;

    // ---- interface thread: what the controller reads and writes
    // The queue of interface-thread messages, whose trigger the controller
    // owns; made by the phone application before the controller's Init.
    OSQueue* pamsg_queue = nullptr;
    // Keys waiting to sound as local key tones, oldest first.
    UString dtmfFeedback;
    // The audio state of the current call: 0 none, 3 through, others busy.
    int audioState = 0;
    // The page shown (1 idle).
    int page_displayed = 1;
    bool muteState = false;
    // The server that tells the station its public address, and the address.
    UString whoami_server;
    UString publicAddress;
    UString phone_serial;
    // The user's park-slot numbering: a park key "slot" n below
    // parkSlotOffset answers PBX slot n, any other slot n + parkSlotBase.
    int parkSlotOffset = 0;
    int parkSlotBase = 0;
    // Of SpeedDialEntry*, owned by the phone application.
    OSIndirectList speed_dials;
    // Of PickupEntry*, owned: the pickup groups ringing now, copies of their
    // busy-lamp items. Interface thread only.
    OSIndirectList pickups{1};
    // The user's and the department mailboxes' message totals.
    std::atomic<int> messageTotals[3]{};
    // The web server that answered last, and the PBX modules ("ipAddress").
    UString lumeno_host;
    LDAPTable* lumeno_modules = nullptr;
};

// The application; null until the phone application makes it.
extern PhoneAppServices* theApp;

// Settings the phone application makes from its options before the
// call-control thread starts. The partner links' threads read them while
// the interface thread may set them: each is atomic.
// The station is the partner of another station.
extern std::atomic<bool> IndirectPartner;
// As a partner, the station carries the call's audio itself.
extern std::atomic<bool> global_audioPartner;
// Partner links use TLS.
extern std::atomic<bool> global_securePartner;
// Keep-alive interval of partner links, seconds.
extern std::atomic<int> global_keepaliveTime;
// Secure partner links accept only stations whose certificate chains to the
// CA file.
extern std::atomic<bool> global_partnerClientCertificates;
// "SWMODULE: " and the application's version.
extern const char* product_version;
