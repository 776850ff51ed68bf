#pragma once
// Q931Sap: the Q.931 layer of one ISDN access, as one OSIO layer bound on
// top of a Q.921 multiplexer. It owns the calls of the access, keyed by call
// reference and TEI; decodes received messages, checks them, answers what
// no call can take and hands the rest to the call; encodes and sends what
// the calls build; holds messages while the data link is down and asks
// Q.921 to set it up; runs RESTART on the global call reference; keeps the
// B channels of the access; and exchanges the IsdnLedParam and IsdnDtmf
// service parameters with the layers below. The user side (Q931Te) and the
// network side (Q931Nt) derive from it.
//
// Runs on the thread of its Q.921 layer: indications from below, the
// application's calls and every timer. A buffer between Q.921 and Q.931
// starts with one octet holding the TEI.

#include "h323/BearerCapability.h"
#include "h323/Q931Message.h"
#include "kernel/OSConsole.h"
#include "kernel/OSIO.h"
#include "kernel/OSLink.h"
#include "kernel/OSTrigger.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>

class OSBuf;
class Q931Call;
class Q931ClientListener;

class Q931Sap : public OSIO {
public:
    static constexpr unsigned char kNoTEI = 0xFF;
    static constexpr unsigned char kBroadcastTEI = 127;
    static constexpr unsigned kQueueLimit = 20;          // held buffers each way
    static constexpr unsigned long kT316 = 120000;
    static constexpr int kRestartTries = 2;
    static constexpr int kBufferSize = 1600;
    static constexpr int kNameLength = 11;
    static constexpr int kMaxChannels = 30;              // B channels a mask holds
    enum GlobalState : int32_t { GlobalNull = 0, GlobalRestartRequest = 61 };
    // Allocation order of B channels.
    enum Order : int32_t { DefaultOrder = 0, HighestFirst = 1, LowestFirst = 2 };

    Q931Sap(const char* name, Q931ClientListener* listener, Q931Message::DeviceType type, int channels,
            int ownSetupChannel, int order);
    // Frees the held buffers, frees every call and deletes it at once, with
    // those already freed and waiting for their delete trigger.
    ~Q931Sap() override;

    // ---- from Q.921
    int DataIndication(OSBuf* buf) override;
    int ConnectIndication(OSIOAddress* addr) override;
    int DisconnectIndication(OSIOReason reason, int value) override;
    // Digits detected on a B channel (IsdnDtmf) go to the call on it.
    int Service(OSIOParam* p) override;

    virtual void Trace(const char* fmt, ...) OS_PRINTF(2, 3);
    virtual Q931Call* AllocCall(BearerCapability& bc, int callRef, unsigned char tei);
    virtual void RemoveCall(Q931Call* call);
    virtual unsigned char AllocBChan(unsigned char preferred, bool exclusive);
    virtual void FreeBChan(unsigned char channel);
    // True when the received buffer is held (or dropped) while the link is down.
    virtual bool QueueBuffer(OSBuf* buf);
    // True when the buffer to send is held (or dropped) while the link is down.
    virtual bool Block(OSBuf* buf);
    // The cause a received message fails its checks with, 0 when it passes.
    virtual int CheckMessage(Q931Message& msg);
    virtual void Receive(OSBuf* buf);
    virtual void Receive(Q931Message& msg, unsigned char tei);
    virtual void DummyReceive(Q931Message& msg, unsigned char tei);
    virtual void GlobalReceive(Q931Message& msg, unsigned char tei);
    virtual int SendToNetwork(OSBuf* buf);
    virtual int SendToNetwork(Q931Message& msg, unsigned char tei);

    // The first call with the reference whose TEI is tei or none yet; a tei
    // of 127 matches any.
    Q931Call* FindCall(int callRef, unsigned char tei);
    // A RESTART of our own: mask bit 0 the whole interface, else the
    // channels of bits 1 to 31.
    void RestartChannel(int mask);
    void TraceMessage(OSBuf* buf, bool transmit);
    void TraceMessage(Q931Message& msg, bool transmit);
    bool Tracing() const;

    // A channel number a far end may name: 1 to the number of B channels,
    // 16 skipped on primary rate.
    bool ValidChannel(int channel) const;
    bool ChannelBusy(int channel) const;
    // Marks a valid channel busy.
    void TakeChannel(int channel);
    bool CallHoldsChannel(int channel) const;
    // Sends a service parameter to the layers below.
    int SendDown(OSIOParam* p);
    // Asks Q.921 to set up the data link of the TEI (127: the access's).
    void RequestEstablish(unsigned char tei);
    // The next free call reference: 1 up to the maximum, then 1 again,
    // passing over those in use.
    int NextCallRef();
    // The delete trigger of a freed call has fired.
    void DeleteCall(Q931Call* call);
    // A freed call waits for its delete trigger.
    void Forget(Q931Call* call);
    unsigned CallCount() const { return calls.count; }

    // The message trace of every access; off, and set by nothing.
    static std::atomic<bool> msgTrace;

    char name[kNameLength + 1];
    Q931ClientListener* listener;
    unsigned char tei = kNoTEI;
    Q931Message::DeviceType deviceType;
    int32_t globalState = GlobalNull;
    int32_t nextCallRef = 1;
    int32_t maxCallRef;
    int32_t linkUp = 0;
    OSIndirectList calls{0};
    OSIndirectList rxQueue{0};
    OSIndirectList txQueue{0};
    std::atomic<bool> trace{false};
    int32_t restartChannels = 0;
    int32_t restartCount = 0;
    OSTimerTrigger t316{kT316, 1};
    int32_t channels;
    uint32_t busy = 0;
    int32_t ownSetupChannel;
    int32_t order;

protected:
    void TraceV(const char* fmt, va_list args) OS_PRINTF(2, 0);
    // The lowest (or highest) free channel, or the preferred one.
    unsigned char PickBChan(unsigned char preferred, bool exclusive, bool ascending);
    bool Hold(OSIndirectList& queue, OSBuf* buf, const char* full);
    // Frees every call on the channel (every call for channel 0 is never
    // meant: it frees none).
    void FreeCallsOn(int channel);
    void FreeAllCalls();
    // Frees the calls on every channel the Channel identification elements
    // of a RESTART (or its acknowledgement) name; the acknowledgement to
    // send, when given, names the same channels.
    void FreeNamedChannels(Q931Message& msg, bool acknowledgement, Q931Message* ack);
    // The reference a new call takes (a callRef of -1: the next free one);
    // -1 while no call may be made: a RESTART of ours runs, or every
    // reference is in use.
    int ReferenceForNewCall(int callRef);
    // Lists a new call; the access's first call lights its lamp.
    Q931Call* ListCall(Q931Call* call);
    void SendAnswer(Q931Message& msg, unsigned char tei);
    void TraceDiversion(const unsigned char* bytes, int length);
    static int ChannelBit(int channel);

private:
    static void _T316Expiry(OSObj* obj, void*, unsigned long);
    void T316Expiry();
    OSIndirectList freed{0};  // waiting for their delete trigger
};
