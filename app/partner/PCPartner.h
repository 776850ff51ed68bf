#pragma once
// PCPartner: one partner link of this station's server side: a station that
// connected to port 5001, logs in with the phone's partner login code and
// then follows and drives this station's calls. It reads the client's lines
// (and, after BINARY, its frames), answers them and reports every change of
// a call to the client through its Send operations.
//
// Runs on the call-control thread, which made its socket: reception, its
// commands and its timers run there. The Send operations may be called from
// any thread: every line and frame goes through one protected transmit
// queue, whose trigger sends on the link's thread, so that nothing given
// after the switch to binary can overtake the BINARY line and lines keep the
// order they were given in.
//
// Made by PCPartnerListener for each accepted connection and deleted by it
// (at its own shut-down, or on the link's thread once the connection has
// ended and the link has left the phone application's lists). It owns its
// socket, its call references and its timers.

#include "app/call/PartnerServerLink.h"
#include "app/partner/PCPartnerFramer.h"
#include "app/partner/PCPartnerLine.h"
#include "app/partner/PartnerAudioLink.h"
#include "common/CommandLine.h"
#include "common/UString.h"
#include "kernel/OSIO.h"
#include "kernel/OSQueue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class AsyncSocket;
class PhoneAppServices;
class BlfItem;
class CallRecord;
class OSCallback;
class OSObj;
class OSQTrigger;
class OSTimerTrigger;
class PCPartnerAudioReceiver;
class PCPartnerAudioSender;
class PCPartnerListener;
class PartnerLoginGate;

// The client's identifier of one call of this station; at most one per
// record and link.
struct PCPartnerCallRef {
    CallRecord* record;
    std::string id;
};

class PCPartner : public OSIO, public PartnerServerLink, public PartnerAudioLink {
public:
    enum PartnerMsgType : int { kText = 0, kAudio = 1, kDirectory = 2 };
    // Failed logins after which the connection closes.
    static constexpr int kMaxFailedLogins = 3;
    // Keep-alive intervals without a received line after which the link is
    // dropped.
    static constexpr int kSilentIntervals = 4;
    static constexpr unsigned long kStatsMs = 3000;
    static constexpr int kLineBuffer = 2048;
    // Calls that one link may have made with NEWCALL and that are still in
    // the call list.
    static constexpr int kMaxCreatedCalls = 8;
    // Audio frames in flight each way above which a new one is dropped.
    static constexpr int kMaxAudioInFlight = 5;
    // Lines a link may send before it has logged in: the tries of a login
    // and one more; the next closes the connection.
    static constexpr int kMaxLinesBeforeLogin = kMaxFailedLogins + 1;
    // Settings: the bytes a link may have waiting for its peer (queued here
    // and not yet taken by the peer), before its login (where it only ever
    // answers "notAuthenticated") and after it (the state dump of a busy
    // station fits); past them the peer is not reading and the connection
    // closes. Also the bytes a link keeps from its peer while a login waits
    // for its delay.
    static size_t maxQueuedBeforeLogin;  // 2048
    static size_t maxQueued;             // 32768
    static size_t maxHeldInput;          // 4096

    PCPartner(PhoneAppServices* app, AsyncSocket* socket, PCPartnerListener* listener);
    ~PCPartner() override;

    // ---- from the socket, on the link's thread
    int DataIndication(OSBuf* buf) override;
    int ConnectIndication(OSIOAddress* addr) override;
    int DisconnectIndication(OSIOReason reason, int value) override;
    virtual void ProcessFrame(PartnerMsgType type, const unsigned char* data, size_t len);

    // ---- sending, any thread
    void SendBuffer(const std::string& line);
    // False when the frame is too long or the link is closed.
    bool SendFrame(PartnerMsgType type, const unsigned char* data, size_t len);
    // A block of the call's audio for the client (binary mode only); counted
    // and dropped while too many are in flight.
    void SendAudioFrame(OSBuf* buf) override;
    void CountReceiveDiscard() override { ++rxDiscards; }
    PCPartnerAudioSender* AudioSender() { return audioSender.get(); }
    PCPartnerAudioReceiver* AudioReceiver() { return audioReceiver.get(); }
    void SendLoggedInAs();
    void SendNotLoggedIn();
    void SendHookState(bool offHook);
    // The busy-lamp item's line, once the partner asked for busy lamps and
    // unless the link is quiet; nothing when the line equals previous (the
    // line last sent for the item). item is a copy made under the store's
    // lock, which is not held here. Returns the line sent, "" for none: the
    // caller keeps it in the store's item.
    std::string SendBLFItem(const BlfItem& item, const char* previous);
    void SendNewCall(CallRecord* record);
    void SendRemoveCall(CallRecord* record);
    void SendCurrentCall(CallRecord* record);
    void SendCallOk(CallRecord* record) override;
    void SendConfUpdate(CallRecord* record) override;
    void SendOutRelease(CallRecord* record, int reason) override;
    void SendInSetup(CallRecord* record) override;
    void SendInSetupAck(CallRecord* record) override;
    void SendInProceeding(CallRecord* record) override;
    void SendInAlerting(CallRecord* record) override;
    void SendInConnect(CallRecord* record) override;
    void SendInProgress(CallRecord* record, int a, int b, int c) override;
    void SendInRelease(CallRecord* record, int reason) override;
    void SendInCallSignal(CallRecord* record, const char* text);
    void SendOutSetup(CallRecord* record) override;
    void SendOutAlerting(CallRecord* record) override;
    void SendOutConnect(CallRecord* record) override;
    void SendOutDigits(CallRecord* record, const char* digits) override;
    void SendBlank(CallRecord* record) override;
    void SendUnblank(CallRecord* record) override;
    // An event line: the word, the id pair, t1, t2 and, when given, t3;
    // null texts are written empty. Also for call-independent records; on a
    // quiet link only "UPDATE ALL INFO".
    void SendMWI(CallRecord* record, const char* event, const char* t1, const char* t2, const char* t3) override;
    // 3 picked up; 1, or 2 when paging, for a call the PBX asked to answer
    // automatically; else 0.
    static int AnswerMode(const CallRecord* record);

    // ---- the client's identifiers, link's thread
    void AddPartnerId(CallRecord* record, const char* id);
    void RemovePartnerId(CallRecord* record);
    UString GetPartnerId(CallRecord* record);
    // By this station's local id (hex text) among the calls of the call
    // list, then by the client's id among this link's references whose call
    // is still in the call list. Call-control thread.
    CallRecord* FindCallRecord(const char* localIdText, const char* clientId);

    bool LoggedIn() const { return loggedIn.load(); }
    bool Binary() const { return binary.load(); }
    bool Closed() const { return closed.load(); }
    bool Quiet() const { return quiet.load(); }
    // The listener forgets links it deletes itself.
    void ForgetListener() { listener = nullptr; }

private:
    void TextBytes(const unsigned char* data, size_t len);
    void Line();
    // Runs one received line; a LOGIN that the login gate holds back waits
    // (with what arrives behind it) until its delay has passed.
    void RunLine(const std::string& raw, bool resumed);
    static void _LoginDelayExpired(OSObj* self, void*, unsigned long);
    void ResumeLogin();
    PartnerLoginGate* Gate();
    void Command(int argc, char** argv);
    bool CheckLogin(int argc, char** argv);
    // The words that name a call, each run with the call found (null when
    // none) and the line's fields; fields the line lacks read as empty.
    void CallCommand(const char* word, int argc, char** argv);
    struct CallWord;
    static const CallWord kCallWords[];
    void NewCall(CallRecord* found, char** argv);
    void CurrentCall(CallRecord* call, char** argv);
    void DelCall(CallRecord* call, char** argv);
    void ReleaseCall(CallRecord* call, char** argv);
    void TransferCall(CallRecord* call, char** argv);
    void DialCall(CallRecord* call, char** argv);
    void DialDigits(CallRecord* call, char** argv);
    void ConnectCall(CallRecord* call, char** argv);
    void ConnectWithTone(CallRecord* call, char** argv);
    void MCIDRequest(CallRecord* call, char** argv);
    void ParkCall(CallRecord* call, char** argv);
    void PickupCall(CallRecord* call, char** argv);
    void SendToVoicemail(CallRecord* call, char** argv);
    void RecordCall(CallRecord* call, char** argv);
    void AccountCode(CallRecord* call, char** argv);
    void ConferenceCall(CallRecord* call, char** argv);
    void StartBlanking(CallRecord* call, char** argv);
    void StopBlanking(CallRecord* call, char** argv);
    // Blanking on or off for the call's conference master (the call when
    // it has none) and every member, told to this link for the master.
    void Blanking(CallRecord* call, bool start);
    void GetOrSet(int argc, char** argv);
    // Ends the connection from this side; the socket's disconnected event
    // follows.
    void Drop(const char* why);
    // Ends it at once, dropping what waits for the peer.
    void Abort(const char* why);
    // What the link may have waiting for its peer now.
    size_t QueueCap() const { return loggedIn.load() ? maxQueued : maxQueuedBeforeLogin; }
    // Under the queue's lock: mode decision and queueing are one step.
    // A release callback given goes with the frame's last buffer; false
    // (the callback not used) when nothing was queued.
    bool Queue(int kind, const unsigned char* data, size_t len, OSCallback* onRelease = nullptr);
    void Transmit();
    std::string Id(CallRecord* record);
    // The word and the id pair of a call.
    PCPartnerLine Pair(const char* word, CallRecord* record);
    // A line of only the word and the id pair; nothing for call-independent
    // records.
    void SendPair(const char* word, CallRecord* record);
    const char* Guid();
    bool InCallList(CallRecord* record);
    void ReceiveAudio(const unsigned char* data, size_t len);
    // The call's audio to and from the chosen link (this one when binary,
    // else the first binary link of the partner list); how names the
    // occasion in the log.
    void RouteAudio(const char* how);
    // Takes the station's speech devices off this link's audio paths, where
    // they are still on them.
    void ReleaseAudio();

    static void _Transmit(OSObj* self, void*, unsigned long);
    static void _StatsTimerExpired(OSObj* self, void*, unsigned long);
    static void _KeepAliveTimerExpired(OSObj* self, void*, unsigned long);
    static void _Delete(OSObj* self, void*, unsigned long);

    PhoneAppServices* app;
    AsyncSocket* socket;
    PCPartnerListener* listener;
    std::string peerText;
    std::atomic<bool> loggedIn{false};
    std::atomic<bool> closed{false};
    // Set by Drop: what is queued goes out, then the connection ends, and
    // nothing more is read.
    std::atomic<bool> dropping{false};
    // Written by the link's reads, read by whoever sends a busy-lamp item.
    std::atomic<bool> blfSubscription{false};
    CommandLine line{kLineBuffer, 1000};
    int lineLength = 0;
    bool lineOverlong = false;
    std::atomic<bool> binary{false};
    PCPartnerFramer framer;
    std::atomic<bool> quiet{false};
    int failedLogins = 0;
    int linesBeforeLogin = 0;
    // A LOGIN waiting for the gate's delay and the bytes received after it.
    bool holding = false;
    std::string heldLine;
    std::string heldInput;
    OSTimerTrigger* loginTimer = nullptr;
    // Bytes in the transmit queue.
    std::atomic<size_t> queuedBytes{0};
    int silentIntervals = 0;
    std::atomic<uint32_t> txCount{0};
    std::atomic<uint32_t> rxCount{0};
    std::atomic<uint32_t> rxDiscards{0};
    std::atomic<uint32_t> txDiscards{0};
    // Lowered by the release of the buffers, on whichever thread frees
    // them; shared with those buffers, which may outlive the link.
    InFlightCount txInFlight = std::make_shared<std::atomic<int>>(0);
    InFlightCount rxInFlight = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<PCPartnerAudioSender> audioSender;
    std::unique_ptr<PCPartnerAudioReceiver> audioReceiver;
    OSProtectedQueue txQueue;
    OSQTrigger* txTrigger = nullptr;
    OSTimerTrigger* statsTimer = nullptr;
    OSTimerTrigger* keepAliveTimer = nullptr;
    OSTimerTrigger* deleteTimer = nullptr;
    // Read by the senders on any thread.
    std::mutex refsLock;
    std::vector<PCPartnerCallRef> refs;
    // The records NEWCALL made for this link; link's thread.
    std::vector<CallRecord*> createdCalls;
};
