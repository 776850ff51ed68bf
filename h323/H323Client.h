#pragma once
// H323Client: the protocol-independent client of one call, the object that
// hears every event of a call whatever protocol the call speaks. The call
// record derives from it and overrides the handlers it needs; each base
// handler does nothing or the minimum. A call (H323Call, SIPCall) is bound
// to it through H323CallInterface and reports either directly (RxMsg with a
// received signalling message, the named handlers) or through the client's
// queue of ClientMessages, which any thread of the kernel may fill and which
// is drained on the client's task. The client also runs H.245 mode requests
// through its call.
//
// Runs on the task that made it (the call-control thread); QueueMessage is
// the only way in from elsewhere. The client owns its queued messages and its
// triggers; it holds its call without owning it. Handlers that are handed a
// capability set or a stream address (OnCaps, the logical-channel handlers)
// own it: the base handlers delete what they are given.

#include "h323/ClientMessage.h"
#include "kernel/CriticalSection.h"
#include "kernel/OSConsole.h"
#include "kernel/OSLink.h"
#include "kernel/OSQueue.h"

#include <atomic>
#include <cstdint>

class Asn;
class CallMessage;
class H245Message;
class H323CallInterface;
class H323Message;
class H450Service;
class MSA;
class MSCap;
class MSCaps;
class MSCapsGroup;
class OSObj;
class OSQTrigger;
class OSTimerTrigger;
class Q931Message;
class RasMessage;

class H323Client : public OSListObj {
public:
    // How long a sent mode request waits for its answer.
    static constexpr unsigned long kT109Ms = 2000;

    H323Client();
    ~H323Client() override;
    H323Client(const H323Client&) = delete;
    H323Client& operator=(const H323Client&) = delete;

    // Detaches a previously bound call, then binds both ways.
    void Bind(H323CallInterface* call);
    // Clears both pointers.
    void Unbind();

    // Each queues one event with its payload; ownership of a message, a
    // capability set and a service passes to the queue.
    void QueueMessage(ClientMessage::Type type);
    void QueueMessage(ClientMessage::Type type, H323Message* message);
    void QueueMessage(ClientMessage::Type type, MSCaps* caps);
    void QueueMessage(ClientMessage::Type type, unsigned a, unsigned b);
    void QueueMessage(ClientMessage::Type type, int c);
    void QueueMessage(ClientMessage::Type type, MSA* msa, int number);
    void QueueMessage(ClientMessage::Type type, H450Service& service);

    // Stops the queue (dropping what waits in it) and unbinds the call. The
    // client object stays; the derived class decides when it goes.
    virtual void Free();
    virtual void Trace(const char* format, ...) OS_PRINTF(2, 3);

    // ---- direct entry: true when the message was handled
    virtual bool RxMsg(CallMessage& message);
    virtual bool RxQ931Msg(Q931Message& message);
    virtual bool RxH323Msg(H323Message& message);
    virtual bool RxH245Msg(H245Message& message);

    // ---- call events
    virtual bool OnCallDeleted();
    virtual bool OnCallAllowed(RasMessage& message);
    virtual bool OnCallDenied(RasMessage& message);
    virtual bool OnSessionConnected();
    // caps: the call's own (GetCaps), which the call keeps, or null.
    virtual bool OnSetup(H323Message& message, MSCaps* caps);
    virtual bool OnSetupAck(H323Message& message);
    virtual bool OnProceeding(H323Message& message, MSCaps* caps);
    virtual bool OnProgress(H323Message& message, MSCaps* caps);
    virtual bool OnAlerting(H323Message& message, MSCaps* caps);
    virtual bool OnConnect(H323Message& message, MSCaps* caps);
    virtual bool OnRelease(H323Message& message);
    virtual bool OnFacility(H323Message& message);
    // The handler owns the set.
    virtual bool OnCaps(MSCaps* caps);
    virtual bool OnMSD(unsigned terminalType, unsigned determinationNumber);
    virtual bool OnMSDAck(unsigned decision);
    virtual bool OnMSDRej(unsigned cause);
    virtual bool OnMSDRel();
    virtual bool OnStartChannels();
    // The handlers own the stream address.
    virtual bool OnOpenLogicalChannel(MSA* msa);
    virtual bool OnOpenLogicalChannelAck(MSA* msa);
    virtual bool OnOpenLogicalChannelReject(MSA* msa, int cause);
    virtual bool OnCloseLogicalChannel(MSA* msa);
    virtual bool OnCloseLogicalChannelAck(MSA* msa);
    virtual bool OnSignal(char* digits, int duration);
    virtual bool OnChannelOpened(Asn& openLogicalChannelAck);
    virtual bool OnPause();
    virtual bool OnPauseDone();
    virtual bool OnResume();
    virtual bool OnResumeDone();
    virtual bool OnTransferIdDone();
    virtual bool OnTransferDone();
    virtual bool OnRemHoldDone();
    virtual bool OnRemRetrieveDone();
    virtual bool OnH245Message(H245Message& message);

    // ---- mode requests (H.245 requestMode through the bound call)
    // Sends a request for the modes of caps (kept by the caller) and guards
    // it with T109.
    virtual bool ModeRequest(MSCaps* caps);
    // Answer the far end's pending request.
    virtual bool ModeAck(int value);
    virtual bool ModeReject(int cause);
    // The far end asks for these modes; the set lives for the call only.
    virtual bool OnModeRequest(MSCaps* caps);
    virtual void OnModeAck(int value);
    virtual void OnModeReject(int cause);
    // From the call's H.245 session.
    virtual bool OnRequestMode(int seq, Asn& modes);
    virtual bool OnRequestModeAck(int seq, int value);
    virtual bool OnRequestModeReject(int seq, int cause);
    virtual bool OnRequestModeRelease();

    // ---- supplementary services
    // Takes each service PDU out of the message, in order, hands it to
    // OnService and frees it.
    virtual bool ProcessServices(H323Message& message);
    // One received PDU. The base handles no operation: it rejects the
    // invokes of a PDU that asks for it (problem 257) and the answers to
    // invokes it never sent (512, 768).
    virtual bool OnService(H450Service& service);

    // ---- capability operations
    // A new H.245 SequenceOf_ModeDescription the caller owns: one
    // description per group, one element per audio or generic-data
    // capability of the group.
    static Asn* BuildModes(MSCaps* caps);
    // Adds one group to caps with the G.711 and generic-data modes of the
    // first description, up to its first element of another type.
    static void ParseModes(Asn& modes, MSCaps* caps);
    // A new set the caller owns answering a fast-start offer whose groups 0,
    // 1 and 2 propose audio, video and data, with a group per medium given
    // that the offer proposes: a reverse channel where it proposes one it
    // receives, a forward channel where it proposes one it sends.
    static MSCaps* BuildFastStartResponse(MSCaps* offered, MSA* audio, MSA* video, MSA* data);
    // The G.711 capability of the group to use (A-law first, frames nearest
    // 30), or null.
    static MSCap* SelectAudioCap(MSCapsGroup* group);
    // The station's V.150.1 capability, PER-encoded: the result of the coding.
    static int BuildV150MoIPCapability(unsigned char* buffer, int size);

    // T109 expired.
    void OnT109Timeout();
    // Drains the queue; the queue trigger's work.
    void OnClientMessage();

    // The bound call, or null.
    H323CallInterface* call = nullptr;
    bool modeRequestPending = false;
    uint32_t modeRequestSeq = 0;
    bool receivedModePending = false;
    uint32_t receivedModeSeq = 0;

    // Guards what clients of every call share (the invoke identifiers).
    static CRITICAL_SECTION& cs;

private:
    static void _OnClientMessage(OSObj* self, void*, unsigned long);
    static void _OnT109Timeout(OSObj* self, void*, unsigned long);
    void Queue(ClientMessage* message);
    void Dispatch(ClientMessage& message);
    // Sends a reject of the invoke through the call; false without call.
    bool SendReject(int invokeId, int problem);

    OSProtectedQueue queue;
    OSQTrigger* queueTrigger = nullptr;
    OSTimerTrigger* T109 = nullptr;
    std::atomic<bool> stopped{false};
};
