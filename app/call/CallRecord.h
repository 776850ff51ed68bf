#pragma once
// CallRecord: the station's protocol-independent call, one per call the
// user sees (and a few the user does not: call-independent signalling
// records, recording legs). It is the client of one bound call (H.323 or
// SIP), owns the call's media stream and capability offer, keeps the texts
// that the display and the partner links show, and carries the state, cut
// state, hold, transfer and park/pickup sub-states that the phone
// application reads.
//
// Lives on the call-control thread, which makes, runs and deletes every
// record; other threads reach a record only through PostCallMessage and by
// reading its fields for display. A record owns its media stream, its
// capability sets, its queue of call messages with the queue trigger and
// its timers. Free ends a record; it is deleted 60 s later (or at shut-down)
// by its deletion timer. The record lists and the message pool are shared
// by every thread under PALock.

#include "app/call/CallMsg.h"
#include "common/UString.h"
#include "h323/H323Client.h"
#include "kernel/OSLink.h"
#include "kernel/OSQueue.h"

#include <atomic>
#include <cstdint>
#include <functional>

class MediaStream;
class MSA;
class MSCaps;
class OSObj;
class OSQTrigger;
class OSTimerTrigger;
class PartnerServerLink;
class OSBuf;
class OSIO;
class RasTransaction;
class SS_Pickup;

enum CutState : int {
    cutNone = 0,
    cutDial = 1,
    cutAlerting = 2,
    cutThru = 3,
    cutBusy = 4,
    cutPresenting = 5,
    cutHold = 6,
    cutCallWaiting = 7,
    cutTone = 8,
    cutNU = 9,
};
constexpr int kCutStates = 10;
extern const char* const cutStateStr[kCutStates];

// Appends to number each character of digits that is "#", "*" or a decimal
// digit; a "+" appends "00"; every other character is dropped.
void AddToTelephoneNumber(UString& number, UString& digits);

class CallRecord : public H323Client {
public:
    // The states have no names: the partner links send the number.
    enum State : int {
        New = 0,
        OutgoingAdmission = 1,
        IncomingAdmission = 2,
        Dialling = 3,
        Overlap = 4,
        Proceeding = 5,
        Alerting = 6,
        Connected = 7,
        Released = 8,
        Presented = 9,
        SIPSession = 10,
        DelayedForRemoteWorking = 11,
        AuthorisationWait = 12,
        AuthorisationWait2 = 13,
        AuthorisationGranted = 14,
    };

    // How many call messages exist; the pool never grows.
    static constexpr int kMessages = 20;
    // A freed record stays this long, so that late reports still find it.
    static constexpr unsigned long kDeleteDelayMs = 60000;
    // The release reason the record gives its call and the partner links.
    static constexpr int kReleaseReason = 1011;
    // The steps of the walk a call-less record in state 3 makes by itself.
    static constexpr unsigned long kWalkAlertingMs = 1000;
    static constexpr unsigned long kWalkConnectMs = 2000;

    // partner may be null (no partner call identifier).
    CallRecord(bool incoming, bool callIndependent, const char* partner, bool fromPartner);
    // Only once deleteAllowed is set; anything else is fatal.
    ~CallRecord() override;

    // Ends the record; a second Free is fatal.
    void Free() override;
    void SetState(State s, bool freeAtRelease, bool quiet);
    void SetCutState(CutState c);
    void TraceCR(const char* fmt, ...) OS_PRINTF(2, 3);
    // Logs the RTP statistics, reports the end to the gatekeeper and
    // unbinds the call.
    void CallFinished(int reason);
    // With includeSpecial false, recording legs and automatic conference or
    // listen members do not count.
    bool IsConferenced(bool includeSpecial);
    bool IsRecording();
    bool IsBlanking();
    // out = the translated prefix of the out-of-office code and the text;
    // code 0 leaves out unchanged.
    void FormatOOO(UString& out);
    // A line not in use: nothing dialled yet, or nothing begun.
    bool IsCallIdle();
    // The destination is a PBX service ("!..."); with any false, leaving a
    // voicemail does not count.
    bool IsCallVM(bool any);

    // ---- operations (call messages and the call steps they share)
    void Dial(UString& name, UString& number, UString& destination);
    // from: the desktop partner the digits came from, which is not told
    // them again; null for the station's own digits.
    void DialDigits(UString& digits, class PartnerServerLink* from);
    void DialName(UString& name);
    void Hold();
    void Retrieve();
    // tone: connect with an answer tone before speech.
    void SendConnect(bool tone);
    void Reject();
    void SendDisconnect();
    void Transfer(CallRecord* target);
    void Conference();
    // A toggle: starts a recording leg, or frees the running one.
    void StartRecording(UString& name, UString& number);
    void OnToneComplete();
    void CompleteCutThru();
    void AllocateCall();
    void SendARQ(bool incoming);
    void SendSetup();
    void SendAlerting();
    void ProceedWithCall();
    // Asks the PBX to trace a malicious caller.
    void MCIDRequest();
    void Park(wchar_t* parkedTo, char* text, int position);
    // Hands a directed pickup of the call ringing at number on (to the
    // partner station or the pickup object); the record then frees itself.
    void Pickup(wchar_t* name, char* number, int position);
    void SendToVoicemail();
    void AccountCode(UString& code);
    // A toggle on a recorded call: the recording skips what is said.
    void StartBlanking();

    // ---- events of the bound call, the gatekeeper client and the stream
    bool OnCallDeleted() override;
    bool OnCallAllowed(RasMessage& message) override;
    bool OnCallDenied(RasMessage& message) override;
    bool OnSessionConnected() override;
    bool OnSetup(H323Message& message, MSCaps* offer) override;
    bool OnSetupAck(H323Message& message) override;
    bool OnProceeding(H323Message& message, MSCaps* caps) override;
    bool OnProgress(H323Message& message, MSCaps* caps) override;
    bool OnAlerting(H323Message& message, MSCaps* caps) override;
    bool OnConnect(H323Message& message, MSCaps* caps) override;
    bool OnRelease(H323Message& message) override;
    bool OnCaps(MSCaps* caps) override;
    bool OnStartChannels() override;
    bool OnOpenLogicalChannel(MSA* msa) override;
    bool OnOpenLogicalChannelAck(MSA* msa) override;
    bool OnOpenLogicalChannelReject(MSA* msa, int cause) override;
    bool OnCloseLogicalChannel(MSA* msa) override;
    bool OnSignal(char* text, int n) override;
    bool OnRemHoldDone() override;
    bool OnRemRetrieveDone() override;
    bool OnTransferIdDone() override;
    bool OnTransferDone() override;
    // Telephone events received in RTP.
    virtual bool OnRtpDtmf(char* events, int n);

    // ---- events of a call that the other station owns, as its partner link
    // reports them (this station is its partner); call-control thread
    void OnInSetup(char* cn, char* number, char* localCn, char* localNumber, int ringTune, int oooCode,
                   char* oooText, bool nochange);
    void OnOutSetup(char* cn, char* number, char* localCn, char* localNumber, char* conferenceId);
    void OnInSetupAck();
    void OnInCallOk();
    void OnInProceeding();
    void OnInProgress(int reason, int description, int location);
    void OnInAlerting();
    void OnOutAlerting();
    void OnInConnect();
    void OnOutConnect();
    void OnInRelease(int reason);
    void OnOutRelease(int reason);
    void OnOutSignal(char* text);
    void OnOutDigits(char* digits);

    // ---- directory look-ups
    // Call-control thread: ask the interface thread's display update for a
    // look-up; each posts one display update unless its request is pending.
    // A second note request while one is pending asks for all notes instead.
    void NeedsLookup();
    void NeedsLookupAll();
    void NeedsLookupNotesAndHistory();
    void NeedsLookupNote(UString& key, bool isCallNote);
    // Interface thread: each opens a directory session of its own, searches
    // and writes what it found into the record while it still lives
    // (CallRecordLookup). Safe on a record that has ended meanwhile.
    void Lookup();
    void LookupAll();
    void LookupNotesAndHistory();
    void LookupNote(UString& key, bool isCallNote);

    // ---- supplementary services
    // A call-independent record frees itself once its invoke is answered.
    bool OnReturnResult(APDU* result) override;
    bool OnReturnError(APDU* error) override;
    bool OnSS_PickrequRes(SService* service, PickrequRes& result) override;
    bool OnSS_PickrequErr(SService* service) override;
    // Only a pickExe the pickup object accepted makes the next incoming
    // call of this record answer at once.
    bool OnSS_PickExe(SService* service, PickExeArg& argument) override;
    // A new record for signalling outside a call, bound to a new
    // call-independent H.323 call.
    static CallRecord* GetCallIndependentChannel();
    // What the PBX drives through its services (CallRecordServices.cpp).
    bool OnSS_MWIActivate(SService* service, const wchar_t* servedName, const char* servedDigits,
                          BasicService basicService, const wchar_t* centreName, const char* centreDigits,
                          int messages) override;
    bool OnSS_MWIActivateRes(SService* service) override;
    bool OnSS_MWIActivateErr(SService* service) override;
    bool OnSS_MWIDeactivate(SService* service, const wchar_t* servedName, const char* servedDigits,
                            BasicService basicService, const wchar_t* centreName, const char* centreDigits) override;
    // counts: three decimal numbers separated by commas, missing ones 0.
    void UpdateMessages(UString& mailboxName, UString& counts);
    bool OnSS_RemoteHoldRes(SService* service) override;
    bool OnSS_RemoteHoldErr(SService* service) override;
    bool OnSS_RemoteRetrieveRes(SService* service) override;
    bool OnSS_RemoteRetrieveErr(SService* service) override;
    bool OnSS_CallTransferIdentifyRes(SService* service, CTIdentifyRes& result) override;
    bool OnSS_CallTransferIdentifyErr(SService* service) override;
    bool OnSS_CallTransferComplete(SService* service, CTCompleteArg& argument) override;
    bool OnSS_CpRequestRes(SService* service, CpRequestRes& result) override;
    bool OnSS_CpRequestErr(SService* service) override;
    bool OnSS_AutoRecord(SService* service, AutoRecordArg& argument) override;
    bool OnSS_OutOfOffice(SService* service, OutOfOfficeArg& argument) override;
    bool OnSS_AccountCoding(SService* service, AccountCodingArg& argument) override;
    bool OnSS_AutoConnectOnInbandSpeech(SService* service) override;
    bool OnSS_RingTune(SService* service, RingTuneArg& argument) override;
    bool OnSS_PushURL(SService* service, PushURLArg& argument) override;
    bool OnSS_ConfigurationChanges(SService* service, ConfigurationChangesArg& argument) override;
    bool OnSS_Login(SService* service, LoginArg& argument) override;
    bool OnSS_AutoConference(SService* service) override;
    bool OnSS_AutoListen(SService* service) override;
    bool OnSS_AutoAnswer(SService* service) override;
    bool OnSS_ExtendedService(SService* service, ExtendedServiceArg& argument) override;
    // Conferences this record into other's conference (the automatic
    // conference and listen services).
    void AutoBondConf(CallRecord* other);
    // As a telephone of its own: every live record with the automatic
    // conference or listen set bonds with the current call.
    static void AutoBondConf();

    // ---- call messages, from any thread
    // False when nothing was posted: the record is null or no longer live
    // (both a warning), or the pool is empty (a warning: a partner link or
    // a busy interface must not stop the program).
    bool PostCallMessage(CallMsg::MsgId id, UString* a, UString* b, UString* c, CallRecord* other, int n);
    static bool PostGlobalCallMessage(CallMsg::MsgId id, UString* a, UString* b, UString* c, CallRecord* other,
                                      int n);
    static bool PostCallMessage(CallRecord* record, CallMsg::MsgId id, UString* a, UString* b, UString* c,
                                CallRecord* other, int n);
    static void _MsgQCallback(OSObj* record, void*, unsigned long);
    // Entered holding lock, which they leave while each operation runs.
    void MsgQCallback(class PALock& lock);
    static void GlobalMsgQCallback(class PALock& lock);

    // The record is in the live list (under PALock); false for a freed or
    // deleted record, whose pointer is never followed.
    static bool IsLive(const CallRecord* record);
    // Walks the station's desktop partners under their lock.
    static void TellPartners(const std::function<void(PartnerServerLink&)>& tell);
    static bool IsFreed(const CallRecord* record);
    // The record at that address is still held (live, call-independent, or
    // ended and not yet deleted) and is the record of that local id, so that
    // a pointer carried across threads is followed only while it names the
    // record it was given for.
    static bool Exists(const CallRecord* record, uint32_t id);
    static int FreeMessages();
    static int LiveRecords();
    static int FreedRecords();

    // ---- shared state, made on the call-control thread at start-up
    static void Initialise();
    static void Uninitialise();
    static void ValidateThread();

    // ---- timers
    static void StartIdleTimer();
    static void ResetIdleTimer(bool force);
    static void StopIdleTimer();
    static void StartWrapUpTimer();
    static void StopWrapUpTimer();
    static void _OnIdleTimeout(OSObj*, void*, unsigned long);
    static void _OnWrapUpTimeout(OSObj*, void*, unsigned long);
    static void _OnAllocateCallTimeout(OSObj*, void*, unsigned long);
    static void _TimerCallback(OSObj* record, void*, unsigned long);
    static void _DeleteCallback(OSObj* record, void*, unsigned long);
    void TimerCallback();

    // ---- identity, ownership and lists
    int isSIP = 0;
    uint32_t created = 0;
    OSQueue msgq{0};
    OSQTrigger* msgTrigger = nullptr;
    OSTimerTrigger* deleteTimer = nullptr;
    bool deleteAllowed = false;
    // Read by the interface thread to skip records that have ended.
    std::atomic<bool> freed{false};
    bool callIndependent = false;
    bool wasConnected = false;
    bool is_paging = false;
    // Changed on the call-control thread, read by the window and the
    // partner links for display: atomic.
    std::atomic<State> state{New};
    int trState = 0;
    int holdState = 0;
    int cpState = 0;
    CutState cutState = cutDial;
    uint32_t cutThruTime = 0;
    int ringTune = 0;
    bool toneBeforeSpeech = false;
    MSA* cutThruMSA = nullptr;
    uint32_t channelsOpened = 0;
    uint32_t channelsAcked = 0;
    uint32_t channelsClosed = 0;
    bool transferPending = false;
    // The user asked for a blind transfer of this call: set by the window
    // on the interface thread under PALock.
    bool blindTransfer = false;
    bool incoming = false;
    bool recordingLeg = false;
    bool blanking = false;
    bool autoanswer = false;
    bool autoConference = false;
    bool autoListen = false;
    bool pickedUp = false;
    // The user ended the call (disconnect, reject or delete): its last tone
    // is not kept after it.
    bool clearedLocally = false;
    // Set by whichever thread shows the notice first.
    std::atomic<bool> oooShown{false};
    CallRecord* transfer_to = nullptr;
    // The records conferenced into this one.
    OSIndirectList conference;
    // The record this one is conferenced into.
    CallRecord* bonded = nullptr;
    UString confId;
    UString guid;
    UString partner;
    uint32_t localId = 0;
    MediaStream* media = nullptr;
    OSIO* recorder = nullptr;
    MSCaps* caps = nullptr;
    MSCaps* remote_caps = nullptr;
    MSCaps* txFastStart = nullptr;
    UString signal;
    UString cn;
    UString telephoneNumber;
    UString destination;
    UString pendingDigits;

    // ---- the other party's and this side's directory details
    UString remoteGUID;
    UString remoteObjectClass;
    UString remoteCompany;
    UString remote_company;
    UString description;
    UString remoteTelephone;
    UString remoteHome;
    UString fax;
    UString remoteMobile;
    UString remoteSpare1;
    UString remoteSpare2;
    UString mail;
    UString title;
    UString department;
    UString address;
    UString accounts;
    UString remoteURL;
    int remoteAutoURL = 0;
    int remoteDirAutoURL = 0;
    UString contactGUID;
    UString contactNotes;
    UString callerDetails;
    UString localCompany;
    UString local_company;
    UString localObjectClass;
    UString localURL;
    int localAutoURL = 0;
    int localDirAutoURL = 0;
    int distributionMode = 0;
    int wrapUpTime = 0;
    UString calledDetails;
    // The party texts and the directory details above and below (the
    // notes included) are also written by the interface thread's look-ups:
    // both threads change them, and read them once a look-up may run,
    // under PALock.
    UString local_cn;
    UString local_telephoneNumber;

    // ---- notes
    UString callNotes;
    UString callHistory;
    UString answeredBy;
    UString noteKey;
    bool noteIsCallNote = false;

    // ---- auto-record service
    UString autoRecordName;
    UString autoRecordNumber;
    // 5: the PBX records the call; the station makes no leg of its own.
    int autoRecordMode = 0;

    // ---- look-up requests: set on the call-control thread, cleared on the
    // interface thread. Each is atomic, so that either thread may look at
    // one alone; a request and its texts (noteKey, noteIsCallNote) change
    // together under PALock.
    std::atomic<bool> needsLookup{false};
    std::atomic<bool> needsLookupAll{false};
    std::atomic<bool> needsNotesAndHistory{false};
    std::atomic<bool> needsNote{false};
    std::atomic<bool> showURL{false};

    OSTimerTrigger* timer = nullptr;
    UString oooText;
    // 1 in a meeting, 2 at lunch, 3 on holiday, 4 off site.
    int oooCode = 0;
    // The registered gatekeeper admitted the call: the PBX's automatic
    // answer services are taken only then.
    bool admitted = false;
    // The pending admission request; the gatekeeper client owns it.
    RasTransaction* admission = nullptr;
    bool offerG722 = true;
    // The reason of the last release, in H323Reason form.
    int releaseReason = 0;
    // The far end's last opened logical channel (owned), the codec our
    // transmit channel was opened with and its companion word.
    MSA* rxChannel = nullptr;
    int txCodec = -1;
    int txCodecWord = 0;

    // ---- statics
    static OSIndirectList call_records;
    static OSIndirectList call_freed;
    // Call-independent records not yet freed; never shown or counted.
    static OSIndirectList call_independent;
    static SS_Pickup* ss_pickup;
    static OSQueue* msgq_free;
    static OSQueue* global_msgq;
    static OSQTrigger* global_queue;
    static OSTimerTrigger* login_idle_timer;
    static OSTimerTrigger* wrapup_timer;
    static OSTimerTrigger* allocate_call_timer;
    static uint32_t next_localid;

private:
    // The services' shared steps (CallRecordServices.cpp).
    void UpdateInfo(const char* newGuid, bool all, const char* remoteName, const char* remoteNumber);
    bool AnswersByItself(const char* service);
    void Acknowledge(SService* service);
    void BuildOffer();
    // The record's supplementary services: how 0 sends at once in a
    // Facility, 1 with the next message; false without a call.
    bool Invoke(int how, int opcode, OSBuf* argument);
    bool Invoke(int how, const char* oid, OSBuf* argument);
    // The capability to use of a received set: G.722 when offered, else
    // A-law, then mu-law; null when none fits.
    MSCap* ChooseAudioCap(MSCaps& from);
    // Takes the audio address of a fast-start answer; false without one.
    bool TakeFastStartMedia(MSCaps& answer);
    void SendPendingDigits();
    // As SendPendingDigits, and over the partner link too.
    void SendPendingDigitsRelayed();
    // The release text of a relayed call that never connected.
    void ChooseRelayedReleaseText(int reason);
    // The cut state of a relayed setup acknowledge or proceeding.
    void RelayedDiallingCut();
    void ReadParties(H323Message& setup);
    void BindSpeech(bool transmit);
    // Opens the transmit channel with the capability; false without media.
    bool OpenTransmitChannel(const MSCap& cap);
    void ChooseReleaseText(int reason);
    // The phone application's other call, for a transfer that was waiting.
    CallRecord* OtherCall();
    static void _OnRtpDtmf(void* ctx, char* digits, int duration);
    void LeaveConferences();
    // Under PALock: every message still queued goes back to the pool.
    void ReturnMessages();
    void PostHistoryRow();
    // Under PALock, as the look-ups may change the party texts meanwhile:
    // a number or a destination has been dialled; the name is not known;
    // digits join the number.
    bool Dialled();
    bool NameUnknown();
    void AddDialled(UString& digits);
    void ReleasePartners();
};
