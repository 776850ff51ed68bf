#pragma once
// H323Call: one H.225.0 call of this station, outgoing or incoming: the
// Q.931 call states of H.225.0, the messages it exchanges over its
// signalling connection (H323Session), fast start, its H.245 session
// (tunnelled or on a connection of its own), the supplementary
// services waiting for a message that can carry them, and the release with
// endSessionCommand. It is the H.323 form of H323CallInterface; its client
// (the call record) learns everything through the H323Client handlers.
//
// Runs on the call-control thread. A call is made by Alloc (outgoing) or by
// its session for a received Setup, lists itself in H323Call::calls, owns
// its H.245 session and listener, its remote capabilities, its pending
// services and a held Setup, and deletes itself 1 ms after Free. H323Call::cs guards the
// list of calls and the next call reference.

#include "h323/BearerCapability.h"
#include "h323/H323CallInterface.h"
#include "h323/H323Reason.h"
#include "kernel/CriticalSection.h"
#include "kernel/OSConsole.h"
#include "kernel/OSLink.h"
#include "network/SockAddr.h"

#include <cstdint>
#include <vector>

class FastStart;
class H245Listener;
class H245Message;
class MSCap;
class H245Session;
class H323ClientListener;
class H323Message;
class H323Session;
class OSObj;
class OSTimerTrigger;
class Q931Message;
class RasMessage;

class H323Call : public H323CallInterface {
public:
    enum State : int {
        Null = 0,
        CallInitiated = 1,
        OverlapSending = 2,
        OutgoingCallProceeding = 3,
        CallDelivered = 4,
        CallPresent = 6,
        CallReceived = 7,
        ConnectRequest = 8,
        IncomingCallProceeding = 9,
        CallActive = 10,
        DisconnectRequest = 11,
        DisconnectIndication = 12,
        ReleaseRequest = 19,
        OverlapReceiving = 25,
    };

    // End-session states: none, this side sent endSessionCommand and
    // waits, the far end sent it first and this side answered, done.
    enum EndSession : int { kEndNone = 0, kEndSent = 1, kEndAnswered = 2, kEndDone = 3 };

    static constexpr int kMaxName = 256;
    static constexpr int kMaxNumber = 128;
    static constexpr int kLastCallRef = 32767;
    // How long each side of the end-session exchange waits.
    static constexpr unsigned long kEndSessionMs = 2000;

    // A null identity is replaced by a new GUID.
    H323Call(H323Session* session, int callRef, const unsigned char* callId, const unsigned char* conferenceId);
    H323Call(const H323Call&) = delete;
    H323Call& operator=(const H323Call&) = delete;

    // An outgoing call with the next call reference and new identities; no
    // session yet.
    static H323Call* Alloc(BearerCapability& bearer, H323ClientListener* listener);
    // As Alloc, for call-independent signalling: no media, no tunnelling.
    static H323Call* AllocCallIndependent(H323ClientListener* listener);
    static H323Call* FindByCallId(const unsigned char* guid);

    // ---- reports from the signalling connection, the gatekeeper client and
    // the H.245 session
    // true when the message was taken.
    bool Receive(Q931Message& message);
    bool OnCallAllowed(RasMessage& message);
    bool OnCallDenied(RasMessage& message);
    void OnEndSessionCommand();
    bool OnSignal(char* text, int duration);
    bool OnPause();
    bool OnPauseDone();
    bool OnRequestMode(int seq, Asn& modes);
    bool OnRequestModeAck(int seq, int value);
    bool OnRequestModeReject(int seq, int cause);
    bool OnRequestModeRelease();
    // Ends the call; the call is deleted 1 ms later. Once only.
    void Free();
    // Deletes the call at once, without Free's 1 ms: the stack's shut-down.
    void Destroy() { delete this; }
    // The session goes: the call no longer refers to it.
    void Detach() { session = nullptr; }
    // Keeps an incoming Setup until the gatekeeper admits the call; the
    // message passes to the call.
    void HoldSetup(H323Message* setup);

    // ---- H323CallInterface
    const char* Type() override;
    char* GetCallId() override;
    char* GetConferenceId() override;
    void SetConferenceId(char* text) override;
    void SetTrunkGUID(unsigned char* text) override;
    void SetNat(DbSystem::NATMode mode, unsigned long address, unsigned short port) override;
    unsigned long GetLocalAddress() override;
    unsigned short GetLocalPort() override;
    unsigned long GetRemoteAddress() override;
    unsigned short GetRemotePort() override;
    MSCaps* GetCaps() override;
    MSA* GetForwardMsa() override;
    MSA* GetReverseMsa() override;
    bool StartSession(SockAddr remote) override;
    void Setup(const wchar_t* callingName, const char* callingNumber, int presentation, const wchar_t* calledName,
               const char* calledNumber, MSCaps* offer, const wchar_t* remoteExtension) override;
    void SetupAck() override;
    void Proceeding(MSCaps* answer, int location, int description) override;
    void Alerting(MSCaps* answer, int location, int description) override;
    void Connect(const wchar_t* name, MSCaps* answer, const wchar_t* alias) override;
    void Progress(int location, int description, H323Reason cause, MSCaps* answer, char* display) override;
    void Disconnect(H323Reason reason) override;
    void Signal(const char* digits, int duration) override;
    void SendH245Message(OSBuf* encoded) override;
    const char* GetStateStr(int state) override;
    void SendH245Message(H245Message& message) override;
    void SetCaps(MSCaps* local) override;
    void SetMSD(unsigned terminalType, unsigned number) override;
    void SendMSD(unsigned terminalType, unsigned number) override;
    void SendMSDAck(unsigned decision) override;
    void SendMSDRej(unsigned cause) override;
    void SendMSDRel() override;
    bool IsMaster() override;
    void OpenLogicalChannel(MSA* local) override;
    void OpenLogicalChannelAck(MSA* local) override;
    void OpenLogicalChannelReject(MSA* msa, int cause) override;
    void CloseLogicalChannel(MSA* msa) override;
    void Pause(bool closeChannels) override;
    void Resume(MSCaps* local) override;
    void SendService(H450Service& pdu, bool queue) override;
    void RequestMode(int sequence, Asn& modes) override;
    void RequestModeAck(int sequence, int response) override;
    void RequestModeReject(int sequence, int cause) override;
    void RequestModeRelease() override;

    // ---- state handlers: true when the message was taken
    virtual void Trace(const char* format, ...) OS_PRINTF(2, 3);
    // Writes a trace line, the call's identity and parties after it.
    void TraceHeader(const char* head);
    virtual bool NullReceive(Q931Message& message);
    virtual bool CallInitiatedReceive(Q931Message& message);
    virtual bool OverlapSendingReceive(Q931Message& message);
    virtual bool OutgoingProceedingReceive(Q931Message& message);
    virtual bool CallDeliveredReceive(Q931Message& message);
    virtual bool CallPresentReceive(Q931Message& message);
    virtual bool CallReceivedReceive(Q931Message& message);
    virtual bool IncomingProceedingReceive(Q931Message& message);
    virtual bool CallActiveReceive(Q931Message& message);
    virtual bool OverlapReceivingReceive(Q931Message& message);

    static const char* StateName(int state);

    // ---- fast start
    // One encoded fastStart element; empty when it could not be built.
    using FastStartEntry = std::vector<unsigned char>;
    // The largest encoding of one element.
    static constexpr int kFastStartEntrySize = 256;
    // The entries of a proposal (answer false) or an answer built from caps:
    // none for null or no capability. Every logical-channel entity of the
    // H.245 session goes first; an answer makes the established entities of
    // the channels it accepts.
    std::vector<FastStartEntry> BuildFastStart(MSCaps* caps, bool answer);
    // A forward entry (a channel the builder sends on) and a reverse one (a
    // channel the builder receives on); rtp may be null.
    static FastStartEntry BuildFLC(int channel, int session, int associatedSession, MSCap* cap, SockAddr* rtcp,
                                   SockAddr* rtp);
    static FastStartEntry BuildRLC(int channel, int session, int associatedSession, MSCap* cap, SockAddr* rtcp,
                                   SockAddr* rtp);
    // Reads a received Setup's proposal into the remote capabilities, once.
    void ProcessFastStart(Asn& fastStart);
    // Reads an answer: it replaces the remote capabilities and the
    // logical-channel entities of any earlier answer.
    void ProcessFastStartResponse(Asn& fastStart);
    // The capability and the addresses of one entry, with its payload type
    // (that of telephone events among them): false for a data type that is
    // neither video, audio, data nor multiple payloads.
    static bool ProcessCapability(Asn& dataType, Asn& h2250Parameters, MSCap* cap, MSA* msa);

    int state = Null;
    int32_t callRef;
    unsigned char callId[16];
    unsigned char conferenceId[16];
    char callIdText[37];
    char conferenceIdText[37];
    int conferenceGoal = 0;
    bool fastStartSent = false;
    bool fastStartReceived = false;
    bool h245TunnelingOffered = true;
    bool tunnellingOn = false;
    H323Session* session;
    H245Session* h245Session;
    // Where the far end connects for H.245 when this side answered without
    // tunnelling, or asked it to (startH245) when it called a far end that
    // neither tunnels nor names an H.245 address; null otherwise.
    H245Listener* h245Listener = nullptr;
    SockAddr remoteH245Address;
    H323ClientListener* listener = nullptr;
    BearerCapability bearer;
    wchar_t callingName[kMaxName + 1] = {};
    char callingNumber[kMaxNumber + 1] = {};
    wchar_t calledName[kMaxName + 1] = {};
    char calledNumber[kMaxNumber + 1] = {};
    bool incoming = false;
    bool freed = false;
    int endSessionState = kEndNone;
    H323Reason releaseReason{H323Reason::undefinedReason};
    MSCaps* remoteCaps = nullptr;
    OSIndirectList pendingServices{1};  // owns its H450Service PDUs
    DbSystem::NATMode natMode = DbSystem::NATNone;
    unsigned long natAddress = 0;
    unsigned short natPort = 0;
    H323Message* heldSetup = nullptr;

    static OSIndirectList& calls;
    static CRITICAL_SECTION& cs;
    static int32_t nextCallRef;

protected:
    // Deleted by Free (1 ms later) or Destroy only.
    ~H323Call() override;

private:
    static void _OnTimer(OSObj* self, void*, unsigned long);
    static void _Delete(OSObj* self, void*, unsigned long);
    void TimerExpired();

    void SetState(int newState);
    // Traces (when tracing) and hands the message to the session; released
    // after sending. Without a session nothing is sent.
    void SendToNetwork(H323Message* message);
    void SendReleaseComp();
    void SendPendingServices(H323Message& message);
    void TraceMessage(H323Message& message, const char* direction);
    void TraceParties(H323Message& setup);
    // The h245Address and the vendor of an Alerting, CallProceeding,
    // Progress or Connect.
    void ReadResponse(H323Message& message);
    void ReadH245Address(const Asn& address);
    void OnConnected();
    // Fast start's building and reading steps.
    static FastStartEntry EncodeEntry(H245Message& message, Asn& olc, bool forward);
    void AddFastStartEntry(std::vector<FastStartEntry>& entries, bool forward, MSA& msa, MSCap& cap);
    void AddFastStartChannel(const char* operation, bool incomingChannel, const MSA* local, const MSA* remote);
    // Puts the entries built from caps into the message; fast start sent
    // once one is there.
    void AddFastStart(H323Message& message, MSCaps* caps, bool answer);
    static bool ReadEntry(FastStart& entry, bool reverse, MSCap& cap, MSA& msa, int& medium);
    void TraceEntry(const char* direction, const MSA& msa, const MSCap& cap, const SockAddr& rtp, const SockAddr& rtcp);
    void TraceRead(const char* operation, bool reverse, const MSA& msa);
    // Appends digits to the called number when they fit.
    void AppendCalled(const char* digits);
    void AddProgress(H323Message& message, int location, int description);
    // A new listener for the far end's H.245 connection on the local address
    // of the call signalling; false (logged) when it cannot listen. announced
    // is what the far end is told: the NAT address in place of the local
    // one in NAT mode, and the listener's port.
    bool ListenForH245(SockAddr& announced);
    bool ListeningForH245() const;
    // A listener for the far end's H.245 connection, its address in the Connect.
    void AnnounceH245Address(H323Message& connect);
    // A listener, and a Facility with reason startH245 that names it.
    void SendStartH245();
    // A Facility in any state that has a handler: startH245 brings the H.245
    // connection up (before the answer only towards an address it names).
    bool ReceiveFacility(const char* handler, H323Message& message);

    OSTimerTrigger* timer = nullptr;
    OSTimerTrigger* deleteTrigger = nullptr;
};
