#pragma once
// H245Session: the H.245 control channel of one H.323 call, on a TPKT
// connection of its own or carried inside the call signalling (tunnelled)
// once both ends tunnel. It dispatches the
// received messages to its signalling entities (capability exchange,
// master/slave determination, the incoming and outgoing logical channels),
// sends what they build, tells the call's client when the exchange is
// complete enough to open channels, probes the far end with round-trip
// delay requests and relays user input, mode requests and endSessionCommand
// to the call. Three failed capability exchanges, three failed
// determinations or three unanswered probes in a row release the call.
//
// Made and deleted by its call, on the call-control thread (its timers and
// its socket's callbacks run there too); it holds its call without owning
// it, and owns its entities and the socket of a separate connection.

#include "kernel/OSIO.h"
#include "kernel/OSLink.h"

#include <atomic>
#include <cstdarg>

class Asn;
class CESE;
class H245Message;
class H323Call;
class InLCSE;
class MSA;
class MSCaps;
class MSDSE;
class OSBuf;
class OSIOAddress;
class OSObj;
class OSTimerTrigger;
class OutLCSE;
class TPKTSocket;

class H245Session : public OSIO {
public:
    // The state of the channel that carries the messages.
    enum LinkState : int { kIdle = 0, kConnecting = 1, kConnected = 2 };
    // Capability exchange: not started, in progress, complete.
    enum CapsState : int { kCapsNone = 0, kCapsStarted = 1, kCapsDone = 2 };
    // Pause of the far end's sending (Rx) or of ours (Tx) by an empty set.
    enum PauseState : int { NotPaused = 0, RxPausing = 1, RxPaused = 2, RxResuming = 3, TxPausing = 4, TxPaused = 5 };
    static constexpr unsigned long kReplyMs = 10000;
    static constexpr unsigned long kNextRequestMs = 100000;
    // Failures in a row that release the call.
    static constexpr int kMaxFailures = 3;

    explicit H245Session(H323Call* call);
    ~H245Session() override;
    H245Session(const H245Session&) = delete;
    H245Session& operator=(const H245Session&) = delete;

    // Brings the channel up: the tunnel at once when the call tunnels, else
    // a connection to the far end's H.245 address when the call knows one,
    // else the wait for the far end to connect to the call's listener.
    void StartConnection();
    // Takes a connection the call's listener accepted as the channel; false
    // (the socket untouched) when a connection is already up.
    bool AttachSocket(TPKTSocket* accepted);
    // The channel is up (null stands for the tunnel); with the call active,
    // the capability exchange and a given determination start.
    int ConnectIndication(OSIOAddress* address) override;
    // The stored capabilities go out and the stored determination starts.
    void StartExchange();
    // One message from the separate connection.
    int DataIndication(OSBuf* buf) override;
    // The separate connection is gone or could not be made.
    int DisconnectIndication(OSIOReason reason, int value) override;
    // Ends the channel: a separate connection is closed; nothing more is sent.
    void CloseConnection();
    // One received message (its buffer passes here and is released).
    int Receive(OSBuf* buf);
    void Receive(H245Message& message);
    // Encodes the message and sends it over the channel: false (logged) when
    // there is no channel or it does not encode.
    bool Send(H245Message& message);
    // endSessionCommand, alternative disconnect.
    bool SendEndSession();
    // userInputIndication: alphanumeric, or extendedAlphanumeric when extended.
    bool SendUserInput(const char* digits, bool extended);

    // ---- capability exchange and master/slave determination
    void StartCaps(MSCaps* caps);
    void CapsFailed();
    // The far end's set (null: empty); the client takes it.
    void OnCaps(MSCaps* caps);
    // Type 0 takes the station's default, number 0 a random one.
    void StartMSD(unsigned terminalType, unsigned number);
    void SendMSD(unsigned terminalType, unsigned number);
    void SendMSDAck(unsigned decision);
    void SendMSDRej(unsigned cause);
    void SendMSDRel();
    void MSDFailed();
    bool IsMaster() const;
    // Called by the entities after each change: completes the exchange.
    void Update();

    // ---- logical channels
    void OpenChannel(MSA* msa);
    void OpenChannelAck(MSA* msa);
    void OpenChannelReject(MSA* msa, int cause);
    void CloseChannel(MSA* msa);
    // Deletes every incoming and outgoing entity (fast start replaces them).
    void DeleteChannels();
    InLCSE* FindIncomingLCSE(int channel) const;
    OutLCSE* FindOutgoingLCSE(int channel) const;
    void OnRxChannelsClosed();
    void OnTxChannelsClosed();

    // Pauses the far end's sending with an empty set; closeChannels
    // releases this side's channels too.
    void Pause(bool closeChannels);
    // From RxPaused: closes this side's channels, then announces caps again.
    void Resume(MSCaps* caps);
    static const char* PauseStateName(int state);

    void RoundTripDelayRequest();

    // Trace lines through the call; TraceError writes always.
    void Trace(const char* format, ...);
    void TraceError(const char* format, ...);
    // A line of an entity, written through the call when tracing.
    void TraceText(const char* text);
    // Formats one trace line behind prefix and writes it through TraceText.
    void TracePrefixed(const char* prefix, const char* format, va_list args);
    static bool Tracing() { return msgTrace.load() > 0; }

    LinkState linkState = kIdle;
    int capsState = kCapsNone;
    H323Call* call;
    TPKTSocket* socket = nullptr;
    MSCaps* localCaps = nullptr;
    int roundTripSequence = -1;
    int roundTripTries = 0;
    CESE* cese;
    MSDSE* msdse;
    bool noTerminalType = true;
    int capsRetries = 0;
    int msdRetries = 0;
    OSIndirectList incoming{1};  // owns its InLCSE
    OSIndirectList outgoing{1};  // owns its OutLCSE
    int pauseState = NotPaused;
    unsigned terminalType = 0;
    unsigned determinationNumber = 0;
    bool delayedTCS = false;

    // Above 0 traces; 2 and more also every message sent and received.
    static std::atomic<int> msgTrace;

private:
    static void _OnReplyTimer(OSObj* self, void*, unsigned long);
    static void _OnNextTimer(OSObj* self, void*, unsigned long);
    void ReplyTimerExpired();
    void OnRequest(H245Message& message, Asn& request);
    void OnResponse(Asn& response);
    bool OnCommand(H245Message& message, Asn& command);
    bool OnIndication(Asn& indication);
    void OnUserInput(Asn& input);
    void OnOpenLogicalChannel(Asn& olc);
    void OnCloseLogicalChannel(Asn& clc);
    void RemoveReleasedOutgoing(OutLCSE* lcse);
    // The call is released with a reason after repeated failures.
    void Release(int reason);

    OSTimerTrigger* replyTimer;
    OSTimerTrigger* nextTimer;
};
