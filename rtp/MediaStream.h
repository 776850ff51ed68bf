#pragma once
// MediaStream: one call's media session. It allocates the RTP and RTCP port
// pair, creates the call's RTPEndPoint on it, applies the far end's media
// address, binds and unbinds the call's devices, sends DTMF and hands
// received DTMF and the RTP statistics back to the call record.
//
// Threads: everything runs on the call-control thread, which owns the
// stream, except BindTx, BindRx, UnbindTx and UnbindRx, which the phone
// application also calls from the interface thread; the stream's lock
// guards the endpoint's creation and the remembered devices. Received DTMF
// comes from the RTP receive thread through a queue (under the class-wide
// lock) and is delivered on the call-control thread by a queue trigger.
// The stream owns its sockets and its endpoint (freed through
// RTPEndPoint::Free); the devices belong to the phone application.

#include "h323/MSA.h"
#include "kernel/CriticalSection.h"
#include "kernel/OSLink.h"
#include "kernel/OSQueue.h"
#include "media/RTPCallStats.h"
#include "network/SockAddr.h"

class AsyncSocket;
class OSIO;
class OSObj;
class OSQTrigger;
class RTPEndPoint;

// One received digit on its way to the call-control thread.
class RtpDtmf : public OSLinkListObj {
public:
    RtpDtmf(char digit, int duration) : digit(digit), duration(duration) {}

    char digit;
    int duration;
};

class MediaStream {
public:
    using DTMFCallback = void (*)(void* ctx, char* digit, int duration);

    // The RTP port ranges (RTCP on the next odd port), first port and limit.
    static constexpr unsigned short kFirstPort = 6600;
    static constexpr unsigned short kPortLimit = 10600;
    static constexpr unsigned short kFirstRealTimePort = 6002;
    static constexpr unsigned short kRealTimePortLimit = 6300;
    static constexpr unsigned char kExpeditedForwarding = 0xB8;

    MediaStream(int session, bool directReceive);
    ~MediaStream();
    MediaStream(const MediaStream&) = delete;
    MediaStream& operator=(const MediaStream&) = delete;

    // Before the first GetMSA; a multicast group makes the stream a listener.
    void SetLocalMediaAddr(SockAddr& address);
    // The local media address. The first call makes the sockets (with
    // createSockets) and the endpoint; null when no port pair could be had,
    // and from then on: the call cannot have audio and is released.
    MSA* GetMSA(bool createSockets);
    // The far end's media address: the stream starts and the remembered
    // devices are bound.
    void SetMSA(MSA* remoteMsa);
    // Forgets the far end (hold, a change of capabilities).
    void ClearMSA();

    void BindTx(OSIO* source);
    void BindRx(OSIO* sink);
    void BindTxRx(OSIO* device);
    void UnbindTx(bool forget);
    void UnbindRx(bool forget);
    void UnbindTxRx(bool forget);

    void CallState(int state);
    void Mute(bool on);
    // When both streams have endpoints, the other stream's call is mixed
    // into this one's conference (this stream's endpoint is the master),
    // or taken out of it.
    void ConferenceAdd(MediaStream* other);
    void ConferenceRemove(MediaStream* other);
    // Sends each character of the text as a telephone event.
    void DTMFDigit(char* digits, int unused);
    void SetDTMFCallback(DTMFCallback callback, void* ctx);
    // Zeroes the counters; -1 without an endpoint, else 0 with them filled.
    int GetRtpStats(_rtp_callstats* stats);

    // True once the socket pair could not be allocated.
    bool Failed() const { return failed; }
    RTPEndPoint* EndPoint() const { return endpoint; }
    AsyncSocket* RtpSocket() const { return rtpSocket; }
    AsyncSocket* RtcpSocket() const { return rtcpSocket; }

    // The RTP port the next stream tries first in the range in use.
    static unsigned short NextPort();
    // Narrows or moves a range; the next stream starts at its first port.
    // For installations whose firewall opens other ports, and for tests.
    static void SetPortRange(bool realTime, unsigned short first, unsigned short limit);
    // The name of an H.245 audio-capability index, null when it has none.
    static const char* CodecName(int codec);

private:
    bool AllocateSockets();
    bool AllocateUnicast();
    void AllocateMulticast();
    // One RTCP (and with rtp, RTP) port try at the counter; false when a
    // bind failed and the sockets were released.
    bool TryPorts(unsigned short port, bool withRtp);
    void Start();
    static void ReceiveDTMF(void* ctx, char digit, int duration);
    static void DeliverDTMF(OSObj* self, void*, unsigned long);
    void DeliverDigits();

    CRITICAL_SECTION cs;
    AsyncSocket* rtpSocket = nullptr;
    AsyncSocket* rtcpSocket = nullptr;
    RTPEndPoint* endpoint = nullptr;
    const bool directReceive;
    const int session;
    MSA local;
    MSA remote;
    OSIO* source = nullptr;   // the stream's lock
    OSIO* sink = nullptr;     // the stream's lock
    OSQueue dtmfQueue{1};
    OSQTrigger* dtmfTrigger;
    DTMFCallback dtmfCallback = nullptr;
    void* dtmfContext = nullptr;
    bool made = false;
    bool failed = false;
};
