#pragma once
// POTSPartner: the partner link of a station that works as the partner of
// another station (the partner server there). It connects (directly, or
// through a relay that is given the server's address first and answers
// CONNECTED), logs in with the partner login code, keeps the link alive,
// turns the server's lines into events of the call records that mirror the
// server's calls and into phone-application updates, and sends the user's
// call operations to the server. After the switch to binary frames it also
// carries the frames held back until then. With partner audio it also
// carries the calls' audio (its sender and receiver, routed to the
// station's speech devices while a call is through) and the station's
// directory connections (its relay listener).
//
// Runs on the call-control thread, which makes it, its socket and its
// timers: reception, commands and timers run there. The sending operations
// may be called from any thread: every line and frame goes through one
// protected transmit queue whose trigger sends on the call-control thread.
//
// One link exists per process; the call-control thread makes and deletes
// it and the phone application keeps it as its partner client. It owns its
// socket, its timers, the frames it holds back, its audio paths and its
// relay listener.

#include "app/call/PartnerClientLink.h"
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
#include <string>
#include <vector>

class AsyncSocket;
class PhoneAppServices;
class CallRecord;
class LDAPRelayServer;
class OSCallback;
class OSObj;
class OSQTrigger;
class OSTimerTrigger;
class POTSPartnerAudioReceiver;
class POTSPartnerAudioSender;

class POTSPartner : public OSIO, public PartnerClientLink, public PartnerAudioLink {
public:
    enum PartnerMsgType : int { kText = 0, kAudio = 1, kDirectory = 2 };
    // The block that collects a received text-mode line, its LF included.
    static constexpr int kLineBlock = 1024;
    static constexpr int kCommandBuffer = 2048;
    static constexpr int kMaxFields = 1000;
    static constexpr unsigned long kRetryMs = 10000;
    static constexpr unsigned long kHotDeskFirstMs = 1000;
    static constexpr unsigned long kStatsMs = 3000;
    // Keep-alive intervals without a received line after which the link
    // drops itself.
    static constexpr int kSilentIntervals = 4;
    // Audio frames in flight each way above which a new one is dropped.
    static constexpr int kMaxAudioInFlight = 5;

    explicit POTSPartner(PhoneAppServices* app);
    ~POTSPartner() override;

    // ---- from the socket, call-control thread
    int DataIndication(OSBuf* buf) override;
    int ConnectIndication(OSIOAddress* addr) override;
    int DisconnectIndication(OSIOReason reason, int value) override;
    virtual void ProcessFrame(PartnerMsgType type, const unsigned char* data, size_t len);

    // ---- sending, any thread
    // Queues one text line (cut to the line bound); LOGIN's secrets are
    // left out of its trace.
    void SendBuffer(const std::string& line);
    // Queues a frame; before the switch to binary it is held back and sent
    // right after it. False when it is too long.
    bool SendFrame(PartnerMsgType type, const unsigned char* data, size_t len);
    // A block of the microphone's audio for the server (binary mode only);
    // counted, and dropped while too many are in flight.
    void SendAudioFrame(OSBuf* buf) override;
    void CountReceiveDiscard() override { ++rxDiscards; }

    void SetKeepAliveTime(int seconds) override;
    void Login(const char* user, const char* pin);
    void Login(UString& user, UString& pin) override;
    void Logout();
    void NewCall(CallRecord* record) override;
    void DelCall(CallRecord* record) override;
    void Release(CallRecord* record, int reason) override;
    void MCIDRequest(CallRecord* record) override;
    void Dial(CallRecord* record, UString& name, UString& number, UString& destination) override;
    void DialName(CallRecord* record, UString& name) override;
    void DialDigits(CallRecord* record, UString& digits) override;
    void Signal(CallRecord* record, UString& text);
    void Connect(CallRecord* record) override;
    void Transfer(CallRecord* record, CallRecord* target) override;
    void SendConference(CallRecord* record) override;
    void SendRecord(CallRecord* record, UString& name, UString& number) override;
    void Park(CallRecord* record, UString& parkedTo, char* text, int position) override;
    void Pickup(CallRecord* record, UString& name, UString& number, int position) override;
    void WrapUpDone(CallRecord* record, int code, int seconds);
    void SendToVoicemail(CallRecord* record) override;
    void SendAccountCode(CallRecord* record, UString& code) override;
    void SendBlank(CallRecord* record) override;
    void SendUnblank(CallRecord* record) override;
    void SendCurrentCall(CallRecord* record);

    // The record of a server call: by this station's handle (hex text),
    // then by the server's id, among the live records, then the freed ones;
    // with create set and nothing found, a new incoming record for the
    // server's id, announced to the server. Call-control thread.
    CallRecord* FindCallRecord(const char* handleText, const char* serverId, bool create);

    bool Connected() const { return connected.load(); }
    bool Binary() const { return binary.load(); }
    int KeepAliveTries() const { return keepAliveTries.load(); }
    bool KeepAliveRunning() const { return keepAliveRunning.load(); }
    // Null without partner audio.
    POTSPartnerAudioSender* AudioSender() { return audioSender.get(); }
    POTSPartnerAudioReceiver* AudioReceiver() { return audioReceiver.get(); }
    // The relay listener's port; 0 without partner audio or listener.
    unsigned short RelayPort() const { return relayPort; }

private:
    struct Held {
        int type;
        std::string payload;
    };
    void Open();
    void DoConnect();
    void TextBytes(const unsigned char* data, size_t len);
    void Line(const char* text, size_t len);
    void Command(int argc, char** argv);
    void LoggedInAs(int argc, char** argv);
    void NotLoggedIn();
    void CallInfo(int argc, char** argv);
    void CallEvent(const char* word, int argc, char** argv);
    void BusyLamp(const char* word, int argc, char** argv);
    void RelayEvent(CallRecord* record, const char* event, const char* t1, const char* t2, const char* t3);
    void ConfUpdate(char** argv);
    void CurrentCall(char** argv);
    void RemoveCall(char** argv);
    void ForcedWebPage(char** argv);
    void SwitchToBinary();
    void ClearLogin();
    // A fresh record for a server call, added to nothing; announced unless
    // quiet.
    CallRecord* MakeRecord(bool incoming, const char* serverId, bool quiet);
    void StartKeepAlive();
    void StopKeepAlive();
    // Under the queue's lock: the mode decision and the queueing are one step.
    // A release callback given goes with the frame's last buffer, and such
    // a frame is never held back: false (the callback not used) when it
    // was not queued.
    bool Queue(int type, const unsigned char* data, size_t len, OSCallback* onRelease = nullptr);
    void Transmit();
    // The word and the id pair of a call (an empty id and 0 for none).
    PCPartnerLine Pair(CallRecord* record, const char* word);
    void AddCall(PCPartnerLine& text, CallRecord* record);
    void SendPair(const char* word, CallRecord* record);
    void ReceiveAudio(const unsigned char* data, size_t len);
    // The call's audio to and from the server while a call is through
    // (binary mode only), and back.
    void AttachAudio();
    void DetachAudio();

    static void _Transmit(OSObj* self, void*, unsigned long);
    static void _RetryTimerExpired(OSObj* self, void*, unsigned long);
    static void _KeepAliveTimerExpired(OSObj* self, void*, unsigned long);
    static void _StatsTimerExpired(OSObj* self, void*, unsigned long);
    void RetryTimerExpired();
    void KeepAliveTimerExpired();

    PhoneAppServices* app;
    AsyncSocket* socket = nullptr;
    std::atomic<bool> connected{false};
    std::atomic<bool> binary{false};
    std::atomic<bool> viaRelay{false};
    // The socket's connection stands (set at its connected event).
    std::atomic<bool> linkOpen{false};
    CommandLine line{kCommandBuffer, kMaxFields};
    char block[kLineBlock] = {};
    int fill = 0;
    // Bytes of the line being collected beyond the block, dropped.
    bool overlong = false;
    PCPartnerFramer framer;
    OSProtectedQueue txQueue;
    OSQTrigger* txTrigger = nullptr;
    OSTimerTrigger* retryTimer = nullptr;
    OSTimerTrigger* keepAliveTimer = nullptr;
    OSTimerTrigger* statsTimer = nullptr;
    // Frames given before the switch, in order; under the queue's lock.
    std::vector<Held> held;
    std::atomic<int> keepAliveTime{60};
    std::atomic<int> keepAliveTries{0};
    std::atomic<bool> keepAliveRunning{false};
    std::unique_ptr<POTSPartnerAudioSender> audioSender;
    std::unique_ptr<POTSPartnerAudioReceiver> audioReceiver;
    std::unique_ptr<LDAPRelayServer> relayServer;
    unsigned short relayPort = 0;
    InFlightCount txInFlight = std::make_shared<std::atomic<int>>(0);
    InFlightCount rxInFlight = std::make_shared<std::atomic<int>>(0);
    std::atomic<uint32_t> txCount{0};
    std::atomic<uint32_t> txDiscards{0};
    std::atomic<uint32_t> rxCount{0};
    std::atomic<uint32_t> rxDiscards{0};
};
