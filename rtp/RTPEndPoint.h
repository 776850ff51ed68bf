#pragma once
// RTPEndPoint: carries one call's audio over RTP (RFC 3550, with the audio
// payload types of RFC 3551 and the telephone events of RFC 2833). Its media
// side (MediaInterface) takes 16 kHz frames from the call's transmit device
// and hands decoded far-end frames to its receive device; its network side
// (StreamInterface) is bound to the stream's RTP and RTCP sockets. Outgoing
// frames are encoded (G.711 through the 16/8 kHz filter, or G.722) and sent;
// received packets are checked, decoded back to 16 kHz and handed on; DTMF
// goes both ways as telephone events.
//
// Threads: made, configured and freed on the call-control thread (its timers
// run there); frames are sent on the thread of the device that delivers
// them; packets are received on the RTP socket's receive thread. The send
// lock guards the encoder, the transmit filter, the prebuilt header and the
// pending events; the receive lock guards the decoder, the receive filter,
// the remote sources, the receive-DTMF state and report building. Neither
// is held while the other is taken. Owned by its MediaStream, deleted only
// through Free.

#include "kernel/OSConsole.h"
#include "kernel/OSLink.h"
#include "media/FIR.h"
#include "media/RTPCallStats.h"
#include "network/SockAddr.h"
#include "rtp/MediaInterface.h"
#include "rtp/StreamInterface.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class G722State;
class OSBuf;
class OSObj;
class OSTimerTrigger;
class RTPSource;
struct RTPHeader;

// One telephone event waiting to be sent.
class RTPEvent : public OSListObj {
public:
    RTPEvent(uint32_t code, uint32_t duration) : code(code), duration(duration) {}

    uint32_t code;
    uint32_t duration;
};

// Switches the whole media engine, before any endpoint exists, to hardware
// whose driver carries the audio itself.
void RtpSetRealTimeAudio();
bool RtpGetRealTimeAudio();

// The media engine's trace: a text whose first 12 characters repeat those of
// the previous one within a second is dropped.
void rtpdebug(const char* fmt, ...) OS_PRINTF(1, 2);

// The desk-phone driver's DTMF entry: the digit goes to the endpoint that
// has the channel as its transmit or receive channel and is sending.
void RTPEndPointOnDTMFDigit(int channel, char key, int duration);

class RTPEndPoint : public OSListObj {
public:
    using DTMFCallback = void (*)(void* ctx, char digit, int duration);

    static constexpr int kMaxSources = 8;
    static constexpr uint32_t kEventDuration = 1440;
    static constexpr uint32_t kTrailingSilence = 1440;
    static constexpr int kEndPackets = 3;
    static constexpr int kDefaultEventPt = 101;
    static constexpr int kAlternateEventPt = 96;
    static constexpr int kMaxPendingEvents = 64;
    static constexpr int kMaxFrameBytes = 1920;     // 60 ms at 16 kHz
    static constexpr int kMaxReportBlocks = 31;
    static constexpr int kRtcpBufferBytes = 1472;   // one UDP datagram on Ethernet
    static constexpr unsigned char kByeDue = 0xFF;

    RTPEndPoint(SockAddr& localRtp, SockAddr& localRtcp, unsigned short session, bool directReceive);

    void Configure(unsigned short codec, unsigned long bytesPerPacket);
    void SetMSA(SockAddr& localRtp, SockAddr& localRtcp, SockAddr& remoteRtp, SockAddr& remoteRtcp, int codec,
                int frames, int telephoneEventPt);
    void ClearMSA();

    void BindStreamData(OSIO* socket);
    void BindStreamControl(OSIO* socket);
    void BindStreamBoth(OSIO* socket);

    void BindMediaSource(OSIO* device);
    void UnbindMediaSource(OSIO* device, bool forget);
    void BindMediaSink(OSIO* device);
    void UnbindMediaSink(OSIO* device, bool forget);
    void UnbindMediaBoth(OSIO* device, bool forget);

    // Queues a telephone event for the digit; only while sending.
    void DTMFDigit(char digit, int unused);
    void SetDTMFCallback(DTMFCallback callback, void* ctx);
    // Hands a digit detected elsewhere (the desk-phone driver) to the
    // receive-DTMF callback.
    void ReportDigit(char digit, int duration);
    void Mute(bool on);
    void CallState(int state);
    // Joins the other endpoint's media side to this one's conference mix
    // (this one becomes its master), or takes it out. Nothing is mixed in
    // real-time mode.
    void ConferenceAdd(RTPEndPoint* other);
    void ConferenceRemove(RTPEndPoint* other);
    // Zeroes the counters, then fills valid, dropped and sequence errors; 0.
    int GetStats(_rtp_callstats* stats);
    // The only way to delete an endpoint: clears it now and deletes it on the
    // call-control thread a little later, once no conference mixes it.
    void Free();

    // From the media side: one frame with its 4-byte timestamp in front.
    void SendMedia(OSBuf* frame);
    // From the media side: a far-end frame dropped because its receive
    // queue was full.
    void CountDropped() { droppedFull.fetch_add(1); }
    // From the network side: one datagram and the local port it came in on.
    void ReceiveFromStream(OSBuf* buf, unsigned short port);
    // Builds and sends one compound RTCP packet and re-arms the report timer.
    void SendRTCPReport();
    // From the RTCP socket: reads one received compound packet and frees it.
    void ParseRTCPPkt(OSBuf* buf);
    // The next report interval in milliseconds.
    uint32_t RTCPInterval(bool weSent, bool initial);
    // The report timer's callback.
    static void RTPTimer(OSObj* self, void*, unsigned long);

    // The payload type sent and the packet size for a codec (an H.245
    // audio-capability index) at that many frames.
    static int PayloadTypeOf(int codec);
    static unsigned long BytesPerPacket(int codec, int frames);
    // Whether frames of the codec are encoded and sent.
    static bool CodecImplemented(int codec);
    // The telephone-event code of a digit, -1 for none; the digit of a code,
    // 0 for none.
    static int EventCode(char digit);
    static char EventDigit(int code);

    // Endpoints made and not yet deleted.
    static int LiveCount();

    uint32_t SSRC() const { return ssrc.load(); }
    uint16_t NextSequence() const { return sequence.load(); }
    uint32_t Members() const { return members.load(); }
    int SourceCount();
    // Copies of a remote source's reception state, false when the SSRC is
    // not followed.
    struct SourceState {
        uint32_t lsr;
        uint32_t notHeard;
        bool active;
        std::string cname;
        std::string name;
    };
    bool Source(uint32_t ssrc, SourceState* state);
    uint32_t CurrentInterval() const { return interval.load(); }
    uint32_t PacketCount() const { return packetCount.load(); }
    uint32_t OctetCount() const { return octetCount.load(); }
    MediaInterface& Media() { return media; }
    StreamInterface& Network() { return network; }

    int sessid = -1;

private:
    ~RTPEndPoint() override;
    static void DeleteTrigger(OSObj* self, void*, unsigned long);

    // Sending, under the send lock: the payload for one frame of n sample
    // bytes at timestamp ts; false when nothing is to be sent.
    bool EventPayload(uint32_t ts, int n, uint8_t* payload, int* length, uint8_t* second, uint32_t* packetTs);
    int SilencePayload(int n, uint8_t* payload);
    int EncodeAudio(const short* samples, int count, uint8_t* payload);
    void DropEvents();

    // Receiving, under the receive lock.
    void ReceiveEvent(const RTPHeader& header);
    bool AcceptSource(const RTPHeader& header, uint32_t arrival);
    void SsrcCollision();
    OSBuf* Decode(const RTPHeader& header);
    RTPSource* FindRemSrc(unsigned long ssrc);
    void DeleteSources();
    void DeleteInactiveSources();
    void ParseSdes(const uint8_t* packet, int length);
    void ParseBye(const uint8_t* packet, int length);
    void SendRTCPReportLocked();
    int ReportBlocks(uint8_t* out, int room, int* count);
    int SdesPacket(uint8_t* out, int room);
    int ByePacket(uint8_t* out, int room);

    void RecordChannel(OSIO* device, std::atomic<uint16_t>& channel);

    MediaInterface media;
    StreamInterface network;

    std::mutex receiveLock;
    OSIndirectList sources;            // RTPSource, owned; receive lock
    std::atomic<uint32_t> members{1};
    std::atomic<uint32_t> senders{0};
    uint32_t lastRtcpSize = 0;         // receive lock
    uint32_t bandwidth = 65536;
    uint32_t averageRtcpSize = 0;      // receive lock
    std::atomic<uint32_t> interval{0};
    OSTimerTrigger* rtcpTimer = nullptr;   // from the first Configure; call-control thread
    std::atomic<unsigned char> reportFlags{0};
    std::atomic<uint32_t> packetCount{0};
    std::atomic<uint32_t> octetCount{0};
    std::string cname;
    std::string name = "zentravox";
    std::string byeReason;             // receive lock
    std::array<uint8_t, kRtcpBufferBytes> rtcpBuffer{};   // receive lock

    // The prebuilt header: the send lock guards the payload type and the
    // marker; sequence and SSRC are read by reports as well.
    std::atomic<uint16_t> sequence;
    std::atomic<uint32_t> ssrc;
    uint8_t payloadType = 8;

    DTMFCallback dtmfCallback = nullptr;   // receive lock
    void* dtmfContext = nullptr;
    uint32_t lastEventTimestamp = 0;
    bool eventReported = false;
    unsigned char lastEventCode = 0xFF;

    std::mutex sendLock;
    OSIndirectList events;             // RTPEvent, owned; send lock
    uint32_t eventStart = 0;
    bool eventStarted = false;
    uint32_t eventDurationSent = 0;
    int endPackets = 0;
    uint32_t silenceSent = 0;
    uint16_t codec = 1;                // send lock

    OSTimerTrigger* deleteTimer;
    std::atomic<uint32_t> droppedFull{0};
    std::atomic<uint32_t> sequenceErrors{0};
    std::atomic<int> callState{0};

    std::unique_ptr<G722State> encoder;    // send lock
    std::unique_ptr<G722State> decoder;    // receive lock
    FIR decimator;                         // send lock
    FIR interpolator;                      // receive lock
};
