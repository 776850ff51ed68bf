#pragma once
// H323Client: the protocol-independent client of one call, the object that
// hears every event of a call whatever protocol the call speaks. The call
// record derives from it and overrides the handlers it needs; each base
// handler does nothing or the minimum. A call (H323Call, SIPCall) is bound
// to it through H323CallInterface and reports either directly (RxMsg with a
// received signalling message, the named handlers) or through the client's
// queue of ClientMessages, which any thread of the kernel may fill and which
// is drained on the client's task. The client also runs H.245 mode requests
// through its call, and the supplementary services (H323ClientServices.cpp):
// it sends invokes and keeps the contexts of those awaiting an answer, and
// hands received invokes to the OnSS_ handlers strictly one at a time, in
// arrival order.
//
// Runs on the task that made it (the call-control thread); QueueMessage is
// the only way in from elsewhere. The client owns its queued messages and its
// triggers; it holds its call without owning it. Handlers that are handed a
// capability set or a stream address (OnCaps, the logical-channel handlers)
// own it: the base handlers delete what they are given. It owns the contexts
// of its sent invokes and the received invokes it holds, each with its
// context; an OnSS_ handler is lent the context and the decoded argument for
// the length of the call, and may keep the context of an invoke that expects
// an answer until it answers through it.

#include "h323/ClientMessage.h"
#include "h323/H450Service.h"
#include "h323/SService.h"
#include "kernel/CriticalSection.h"
#include "kernel/OSConsole.h"
#include "kernel/OSLink.h"
#include "kernel/OSQueue.h"

#include <atomic>
#include <cstdint>

class APDU;
class AccountCodingArg;
class Asn;
class AutoRecordArg;
class CTActiveArg;
class CTCompleteArg;
class CTIdentifyRes;
class CTInitiateArg;
class CTSetupArg;
class CTUpdateArg;
class CallClassArg;
class CallIdentityArg;
class CallMessage;
class CallPriorityArg;
class ConfigurationChangesArg;
class CpNotifyArg;
class CpRequestArg;
class CpRequestRes;
class CpSetupArg;
class CpSetupRes;
class CpickupNotifyArg;
class DivertingLegInformation2Arg;
class ExtendedServiceArg;
class GroupIndicationOffArg;
class GroupIndicationOnArg;
class HoldMusicArg;
class LoginArg;
class MWIActivateArg;
class MWIDeactivateArg;
class MWIInterrogateArg;
class MWIInterrogateRes;
class MessageNotifyArg;
class MuteArg;
class OutOfOfficeArg;
class PickExeArg;
class PickrequArg;
class PickrequRes;
class PickupArg;
class PushURLArg;
class RingTuneArg;
class SubaddressTransferArg;
class TransferStatusArg;
class WrapUpDoneArg;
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

class H323Client : public OSListObj, public SServiceClient {
public:
    // How long a sent mode request waits for its answer.
    static constexpr unsigned long kT109Ms = 2000;
    // How long a handler may keep a received invoke that expects an answer;
    // well past the invoking side's operation timers, so that an invoke
    // still unanswered then is lost and only holds up those behind it.
    static constexpr unsigned long kInvokeGuardMs = 60000;
    // Received invokes held at once (the one in hand and those waiting);
    // past this a received invoke is rejected with resourceLimitation.
    static constexpr unsigned kMaxInvokes = 32;

    // How an invoke goes out: at once (in a Facility when the call can
    // carry one), or with the call's next signalling message.
    enum How : int { sendNow = 0, withNextMessage = 1 };
    // An H4507::BasicService value.
    using BasicService = int;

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
    // Sends an invoke of a local operation, or of one named by an object
    // identifier, with its argument (ownership passes), in a PDU of the
    // interpretation given. The invoke takes the next invoke id; an
    // operation that expects an answer keeps a context in services until
    // the answer comes. Without a bound call nothing is sent and the
    // argument is released. Returns the invoke id, -1 without call.
    int Invoke(How how, int code, OSBuf* argument, H450Service::InterpretationApdu interpretation);
    int Invoke(How how, const char* oid, OSBuf* argument, H450Service::InterpretationApdu interpretation);
    // False for the operations that expect no answer.
    static bool ResponseExpected(int code);
    static bool ResponseExpected(const char* oid);
    // The context of a sent invoke awaiting its answer, or null.
    virtual SService* FindService(int invokeId);
    // Takes the context out of services and deletes it.
    void ClearService(int invokeId);

    // Takes each service PDU out of the message, in order, hands it to
    // OnService and frees it.
    virtual bool ProcessServices(H323Message& message);
    // One received PDU: its invokes are queued for their handlers, answers
    // go to the contexts they answer; an answer to no context of this
    // client is rejected (problem 512 or 768).
    virtual bool OnService(H450Service& service);
    // A received invoke (ownership passes): waits behind those already held,
    // and is rejected with resourceLimitation past kMaxInvokes.
    void QueueInvoke(APDU* invoke);
    // Hands the first waiting invoke to OnInvoke when none is in hand.
    void NextInvoke();
    // The invoke in hand is finished; the next one starts through
    // invokeTrigger. Nothing happens when none is in hand, so a second
    // answer is harmless.
    void InvokeDone() override;
    // Decodes the invoke's argument and calls its handler: the handler's
    // result, false for an operation not handled here.
    virtual bool OnInvoke(APDU* invoke);
    // Answers to sent invokes: each ends the context it answers and calls
    // its operation's handler; false when no context has the invoke id.
    virtual bool OnReturnResult(APDU* result);
    virtual bool OnReturnError(APDU* error);
    // Treated as an error answer.
    virtual bool OnReject(APDU* reject);

    // ---- supplementary-service handlers: true when handled. An invoke
    // handled with true that expects an answer stays in hand until the
    // handler answers through its context (SService::ReturnResult or
    // ReturnError), at the latest until kInvokeGuardMs have passed.
    virtual bool OnSS_HoldNotific(SService* service);
    virtual bool OnSS_RetrieveNotific(SService* service);
    virtual bool OnSS_RemoteHold(SService* service);
    virtual bool OnSS_RemoteHoldRes(SService* service);
    virtual bool OnSS_RemoteHoldErr(SService* service);
    virtual bool OnSS_RemoteRetrieve(SService* service);
    virtual bool OnSS_RemoteRetrieveRes(SService* service);
    virtual bool OnSS_RemoteRetrieveErr(SService* service);
    virtual bool OnSS_DivertingLegInformation2(SService* service, DivertingLegInformation2Arg& arg);
    virtual bool OnSS_CallTransferIdentify(SService* service);
    virtual bool OnSS_CallTransferIdentifyRes(SService* service, CTIdentifyRes& res);
    virtual bool OnSS_CallTransferIdentifyErr(SService* service);
    virtual bool OnSS_CallTransferAbandon(SService* service);
    virtual bool OnSS_CallTransferInitiate(SService* service, CTInitiateArg& arg);
    virtual bool OnSS_CallTransferInitiate(SService* service, const char* callIdentity);
    virtual bool OnSS_CallTransferInitiateRes(SService* service);
    virtual bool OnSS_CallTransferInitiateErr(SService* service);
    virtual bool OnSS_CallTransferSetup(SService* service, CTSetupArg& arg);
    virtual bool OnSS_CallTransferSetupRes(SService* service);
    virtual bool OnSS_CallTransferSetupErr(SService* service);
    virtual bool OnSS_CallTransferActive(SService* service, CTActiveArg& arg);
    virtual bool OnSS_CallTransferComplete(SService* service, CTCompleteArg& arg);
    virtual bool OnSS_CallTransferUpdate(SService* service, CTUpdateArg& arg);
    virtual bool OnSS_SubaddressTransfer(SService* service, SubaddressTransferArg& arg);
    virtual bool OnSS_CpRequest(SService* service, CpRequestArg& arg);
    virtual bool OnSS_CpRequestRes(SService* service, CpRequestRes& res);
    virtual bool OnSS_CpRequestErr(SService* service);
    virtual bool OnSS_CpSetup(SService* service, CpSetupArg& arg);
    virtual bool OnSS_CpSetupRes(SService* service, CpSetupRes& res);
    virtual bool OnSS_CpSetupErr(SService* service);
    virtual bool OnSS_GroupIndicationOn(SService* service, GroupIndicationOnArg& arg);
    virtual bool OnSS_GroupIndicationOnRes(SService* service);
    virtual bool OnSS_GroupIndicationOnErr(SService* service);
    virtual bool OnSS_GroupIndicationOff(SService* service, GroupIndicationOffArg& arg);
    virtual bool OnSS_GroupIndicationOffRes(SService* service);
    virtual bool OnSS_GroupIndicationOffErr(SService* service);
    virtual bool OnSS_Pickrequ(SService* service, PickrequArg& arg);
    virtual bool OnSS_PickrequRes(SService* service, PickrequRes& res);
    virtual bool OnSS_PickrequErr(SService* service);
    virtual bool OnSS_Pickup(SService* service, PickupArg& arg);
    virtual bool OnSS_PickupRes(SService* service);
    virtual bool OnSS_PickupErr(SService* service);
    virtual bool OnSS_PickExe(SService* service, PickExeArg& arg);
    virtual bool OnSS_PickExeRes(SService* service);
    virtual bool OnSS_PickExeErr(SService* service);
    virtual bool OnSS_CpNotify(SService* service, CpNotifyArg& arg);
    virtual bool OnSS_CpickupNotify(SService* service, CpickupNotifyArg& arg);
    // The base reads the served user, the basic service, the message centre
    // and the number of messages, and calls the flat form below; a text
    // that is absent is null.
    virtual bool OnSS_MWIActivate(SService* service, MWIActivateArg& arg);
    virtual bool OnSS_MWIActivate(SService* service, const wchar_t* servedName, const char* servedDigits,
                                  BasicService basicService, const wchar_t* centreName, const char* centreDigits,
                                  int messages);
    virtual bool OnSS_MWIActivateRes(SService* service);
    virtual bool OnSS_MWIActivateErr(SService* service);
    // As activation, without the number of messages.
    virtual bool OnSS_MWIDeactivate(SService* service, MWIDeactivateArg& arg);
    virtual bool OnSS_MWIDeactivate(SService* service, const wchar_t* servedName, const char* servedDigits,
                                    BasicService basicService, const wchar_t* centreName, const char* centreDigits);
    virtual bool OnSS_MWIDeactivateRes(SService* service);
    virtual bool OnSS_MWIDeactivateErr(SService* service);
    virtual bool OnSS_MWIInterrogate(SService* service, MWIInterrogateArg& arg);
    virtual bool OnSS_MWIInterrogateRes(SService* service, MWIInterrogateRes& res);
    virtual bool OnSS_MWIInterrogateErr(SService* service);
    virtual bool OnSS_OutOfOffice(SService* service, OutOfOfficeArg& arg);
    virtual bool OnSS_AccountCoding(SService* service, AccountCodingArg& arg);
    virtual bool OnSS_AutoConnectOnInbandSpeech(SService* service);
    virtual bool OnSS_RingTune(SService* service, RingTuneArg& arg);
    virtual bool OnSS_PushURL(SService* service, PushURLArg& arg);
    virtual bool OnSS_ConfigurationChanges(SService* service, ConfigurationChangesArg& arg);
    virtual bool OnSS_Login(SService* service, LoginArg& arg);
    virtual bool OnSS_AutoRecord(SService* service, AutoRecordArg& arg);
    virtual bool OnSS_AutoConference(SService* service);
    virtual bool OnSS_WrapUpDone(SService* service, WrapUpDoneArg& arg);
    virtual bool OnSS_AutoAnswer(SService* service);
    virtual bool OnSS_HoldMusic(SService* service, HoldMusicArg& arg);
    virtual bool OnSS_MessageNotify(SService* service, MessageNotifyArg& arg);
    virtual bool OnSS_DialRecall(SService* service);
    virtual bool OnSS_Mute(SService* service, MuteArg& arg);
    virtual bool OnSS_CallIdentity(SService* service, CallIdentityArg& arg);
    virtual bool OnSS_CallPriority(SService* service, CallPriorityArg& arg);
    virtual bool OnSS_AutoListen(SService* service);
    virtual bool OnSS_CallClass(SService* service, CallClassArg& arg);
    virtual bool OnSS_Conference(SService* service);
    virtual bool OnSS_CallTransparent(SService* service);
    virtual bool OnSS_TransferStatus(SService* service, TransferStatusArg& arg);
    virtual bool OnSS_MCIDRequest(SService* service);
    virtual bool OnSS_ForceCallWaiting(SService* service);
    virtual bool OnSS_ExtendedService(SService* service, ExtendedServiceArg& arg);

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
    // The invoke in hand went unanswered for kInvokeGuardMs: it is rejected
    // and the next one starts.
    void OnInvokeGuard();
    // Sends an answer PDU through the bound call (ownership passes); false,
    // the PDU still the caller's, without call.
    bool SendAnswer(H450Service* pdu) override;

    // The bound call, or null.
    H323CallInterface* call = nullptr;
    bool modeRequestPending = false;
    uint32_t modeRequestSeq = 0;
    bool receivedModePending = false;
    uint32_t receivedModeSeq = 0;

    // Contexts of the sent invokes awaiting an answer.
    OSIndirectList services{1};
    // Received invokes: while idle is false the first is in hand, the
    // others wait behind it.
    OSIndirectList invokes{1};
    bool idle = true;
    // Received invokes whose handler may still hold their context: those
    // held when the client was released and those the guard rejected. They
    // go with the client.
    OSIndirectList setAside{1};

    // Guards what clients of every call share (the invoke identifiers).
    static CRITICAL_SECTION& cs;
    // The id of the next invoke of any client, 0 to 65535; under cs.
    static int nextInvokeId;

private:
    static void _OnClientMessage(OSObj* self, void*, unsigned long);
    static void _OnT109Timeout(OSObj* self, void*, unsigned long);
    void Queue(ClientMessage* message);
    void Dispatch(ClientMessage& message);
    static void _InvokeTrigger(OSObj* self, void*, unsigned long);
    static void _OnInvokeGuard(OSObj* self, void*, unsigned long);
    // Sends a reject of the invoke through the call; false without call.
    bool SendReject(int invokeId, int problem);
    static int TakeInvokeId();
    // The answer to an invoke that no handler took, as its PDU asked.
    void Unhandled(APDU& invoke);
    // Ends a sent invoke's context with its operation's error handler.
    bool EndWithError(APDU& answer);
    // The invoke in hand leaves it for list; the next one starts through
    // invokeTrigger.
    void Finish(OSIndirectList& list);

    OSProtectedQueue queue;
    OSQTrigger* queueTrigger = nullptr;
    OSTimerTrigger* T109 = nullptr;
    std::atomic<bool> stopped{false};
    // Fired when an invoke is finished: deletes the finished ones and hands
    // the next to its handler, outside every handler and answer.
    OSTimerTrigger* invokeTrigger = nullptr;
    // Guards the invoke in hand while its handler keeps it.
    OSTimerTrigger* invokeGuard = nullptr;
    // Finished invokes, deleted on invokeTrigger.
    OSIndirectList finished{1};
    // Set while OnInvoke runs, so that nothing starts inside a handler.
    bool handling = false;
};
