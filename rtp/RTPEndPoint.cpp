/*
 * Carries one call's audio, digits and reports between the media side and the network as RTP and
 * RTCP. SendMedia encodes frames from the media side or puts queued telephone events in their
 * place, and passes packets to the network side. ReceiveFromStream sorts arriving packets into
 * RTCP, events and audio and passes decoded frames up. sendLock covers the codec choice and the
 * event queue, receiveLock the sources, the decoder and the DTMF callback; the two are taken one
 * after the other, not nested. Free ends an endpoint: a timer deletes it later, once no conference
 * holds it.
 */
#include "rtp/RTPEndPoint.h"

#include "kernel/NoDestructor.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "media/G711.h"
#include "media/PhoneDeviceId.h"
#include "network/AsyncSocket.h"
#include "platform/SystemRandom.h"
#include "rtp/G722State.h"
#include "rtp/RTPHeader.h"
#include "rtp/RTPSource.h"
#include "h323/MSCap.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Each frame begins with its timestamp in the machine's own byte order, ahead of the 16-bit
// samples.
constexpr int kTimestampBytes = 4;
constexpr int kDeleteDelayMs = 100;
constexpr unsigned char kAlawSilence = 0x55;
constexpr uint8_t kMarker = 0x80;
constexpr unsigned char kRtcpSR = 200;
constexpr unsigned char kRtcpRR = 201;
constexpr unsigned char kRtcpSDES = 202;
constexpr unsigned char kRtcpBYE = 203;
// Seconds from 1900, where NTP time starts, to 1970, where Unix time starts.
constexpr uint32_t kNtpUnixOffset = 2208988800u;
// The longest payload decoded: 50 ms at 64 kbit/s, whose 16 kHz frame still
// fits the largest message buffer.
constexpr int kMaxReceivedPayload = 400;

// Process-wide. While it is set, the bind methods below attach no audio device or RTP data socket
// and only record the devices' channel numbers.
std::atomic<bool> real_time_audio{false};

// Every live endpoint, for the driver's DTMF entry.
struct EndPointList {
    std::mutex lock;
    OSIndirectList list;
};
EndPointList& LiveEndPoints() {
    static NoDestructor<EndPointList> live;
    return live.value;
}

struct DebugState {
    std::mutex lock;
    char last[13] = {};
    uint32_t printed = 0;
};
DebugState& Debugged() {
    static NoDestructor<DebugState> state;
    return state.value;
}

// Network byte order, high byte first: 0x1234 is stored as 0x12, 0x34.
void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint32_t Get16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The SSRC and the first sequence number come from the system's random
// source, not the C library's generator: two stations started in the same
// millisecond on one host seed that generator alike and would otherwise
// send their first packets under one SSRC.
uint32_t Random32() { return platform::SystemRandom32(); }

// A buffer holding the bytes with room in front for the layers below.
OSBuf* PacketBuffer(const uint8_t* bytes, int length) {
    OSBuf* buf = OSBuf::TryAlloc(length + AsyncSocket::kReceiveRoom);
    if (buf == nullptr)
        return nullptr;
    buf->PushData(bytes, static_cast<unsigned short>(length));
    return buf;
}

}  // namespace

void RtpSetRealTimeAudio() { real_time_audio.store(true); }

bool RtpGetRealTimeAudio() { return real_time_audio.load(); }

// Holds a message back when its first 12 characters equal those of the last one printed less than
// a second ago, for all endpoints together. "RTPEndPoint:" is exactly 12 characters, so messages
// from different methods of the endpoint count as the same one; a message with another beginning
// is printed at once.
void rtpdebug(const char* fmt, ...) {
    char text[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    DebugState& state = Debugged();
    {
        std::lock_guard<std::mutex> lock(state.lock);
        const uint32_t now = os_clock();
        if (std::strncmp(text, state.last, 12) == 0 && now - state.printed < 1000)
            return;
        std::strncpy(state.last, text, 12);
        state.last[12] = 0;
        state.printed = now;
    }
    os_print("%s", text);
}

// The first live endpoint with the channel on either side and sending enabled takes the digit. The
// list lock is held across the report, so the endpoint cannot be destroyed meanwhile, and the
// callback must not create, delete or count endpoints, since each of those takes the same lock.
void RTPEndPointOnDTMFDigit(int channel, char key, int duration) {
    os_print("RTPEndPointOnDTMFDigit channel=%d, key=%d, duration=%d", channel, key, duration);
    EndPointList& live = LiveEndPoints();
    std::lock_guard<std::mutex> lock(live.lock);
    OSListIterator it(&live.list);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* endpoint = static_cast<RTPEndPoint*>(o);
        MediaInterface& media = endpoint->Media();
        const auto wanted = static_cast<uint16_t>(channel);
        if ((media.txChannel.load() == wanted || media.rxChannel.load() == wanted) && media.SendingEnabled()) {
            endpoint->ReportDigit(key, duration);
            return;
        }
    }
    os_print("RTPEndPointOnDTMFDigit No Stream found for channel=%d", channel);
}

// ---- Construction and configuration ---------------------------------------------------

RTPEndPoint::RTPEndPoint(SockAddr& localRtp, SockAddr& localRtcp, unsigned short session, bool directReceive)
    : media(this, directReceive),
      network(this, static_cast<uint32_t>(localRtp.Address()), localRtp.Port(),
              static_cast<uint32_t>(localRtcp.Address()), localRtcp.Port(), session),
      sequence(static_cast<uint16_t>(Random32())),
      ssrc(Random32()),
      deleteTimer(new OSTimerTrigger(0, 1)),
      encoder(g722_encode_init()),
      decoder(g722_decode_init()) {
    const unsigned long local = AsyncSocket::LookupIface(0xFFFFFFFFu);
    char text[40];
    std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", (local >> 24) & 0xFF, (local >> 16) & 0xFF,
                  (local >> 8) & 0xFF, local & 0xFF);
    cname = text;
    deleteTimer->SetCallback(DeleteTrigger, reinterpret_cast<OSObj*>(this), nullptr, 0);
    // Both filters are ready for a far end that sends G.711 whatever was
    // negotiated.
    decimator.Init(SampleRate16k8k);
    interpolator.Init(SampleRate16k8k);
    // G.711 A-law in packets of 240 bytes, 30 ms at 64 kbit/s, until SetMSA brings the negotiated
    // values. Configure also starts the RTCP timer, so with real-time audio neither the
    // constructor nor SetMSA starts it.
    if (!RtpGetRealTimeAudio())
        Configure(MSCap::kG711Alaw64k, 240);
    // Last, so that the driver's DTMF entry cannot find an endpoint that is still being built.
    EndPointList& live = LiveEndPoints();
    std::lock_guard<std::mutex> lock(live.lock);
    live.list.Append(this);
}

RTPEndPoint::~RTPEndPoint() {
    // No device may hand the media side a frame for sending while the
    // endpoint goes.
    media.ReleaseDevices();
    {
        // Off the list before anything is freed: a digit being reported holds this lock, so the
        // removal waits for it, and no later digit can find the endpoint.
        EndPointList& live = LiveEndPoints();
        std::lock_guard<std::mutex> lock(live.lock);
        live.list.Remove(this);
    }
    delete deleteTimer;
    delete rtcpTimer;
    {
        std::lock_guard<std::mutex> lock(receiveLock);
        DeleteSources();
    }
    std::lock_guard<std::mutex> lock(sendLock);
    DropEvents();
}

int RTPEndPoint::PayloadTypeOf(int codec) {
    // The static payload types of the RTP audio profile. Any other codec gets 127, under which no
    // audio is sent, because SendMedia first asks CodecImplemented.
    switch (codec) {
    case MSCap::kG711Alaw64k:
        return 8;
    case MSCap::kG711Ulaw64k:
        return 0;
    case MSCap::kG722_64k:
        return 9;
    case MSCap::kG7231:
        return 4;
    case MSCap::kG729AnnexA:
        return 18;
    default:
        return 127;
    }
}

// What frames counts depends on the codec. For G.711 it is milliseconds, capped at 30: 20 gives
// 160 bytes and 40 gives 240. G.722 takes 80 bytes a frame, so 2 gives 160; G.723.1 is 24 whatever
// the count. A negative count is taken as 0.
unsigned long RTPEndPoint::BytesPerPacket(int codec, int frames) {
    const unsigned long f = frames > 0 ? static_cast<unsigned long>(frames) : 0;
    switch (codec) {
    case MSCap::kG722_64k:
        return f * 80;
    case MSCap::kG7231:
        return 24;
    case MSCap::kG729AnnexA:
        return f * 10;
    default:
        return std::min(f, 30ul) * 8;
    }
}

bool RTPEndPoint::CodecImplemented(int codec) {
    return codec == MSCap::kG711Alaw64k || codec == MSCap::kG711Ulaw64k || codec == MSCap::kG722_64k;
}

// Lower-case letters use codes 32 to 57: 'a' is 97 - 65 = 32, and EventDigit adds the 65 back.
// Other characters, 'E' among them, give -1, and DTMFDigit ignores them.
int RTPEndPoint::EventCode(char digit) {
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'A' && digit <= 'D')
        return 12 + (digit - 'A');
    if (digit >= 'a' && digit <= 'z')
        return digit - 65;
    switch (digit) {
    case '*':
        return 10;
    case '#':
        return 11;
    case '!':
        return 16;
    default:
        return -1;
    }
}

// Returns 0 for a refused code, which cannot be mistaken for the digit '0', as that is character
// 48.
char RTPEndPoint::EventDigit(int code) {
    if (code >= 0 && code <= 9)
        return static_cast<char>('0' + code);
    if (code == 10)
        return '*';
    if (code == 11)
        return '#';
    if (code >= 12 && code <= 15)
        return static_cast<char>('A' + (code - 12));
    if (code >= 32 && code <= 57)
        return static_cast<char>(code + 65);
    // 16 (flash) and 17 to 31 are not taken from the far end, nor anything
    // above the letters.
    return 0;
}

// Each half of the codec state changes under the lock its users hold: codec, payload type and
// decimator under sendLock, interpolator and RTCP timer under receiveLock. A frame sent meanwhile
// therefore uses either the old codec with its payload type or the new pair, not a mix.
void RTPEndPoint::Configure(unsigned short newCodec, unsigned long bytesPerPacket) {
    network.bytesPerPacket.store(static_cast<uint32_t>(bytesPerPacket));
    const bool g711 = newCodec == MSCap::kG711Alaw64k || newCodec == MSCap::kG711Ulaw64k;
    // The codec library comes here, on the configuring thread, rather than
    // with the first frame on an audio thread.
    if (newCodec == MSCap::kG722_64k)
        g722_load();
    {
        std::lock_guard<std::mutex> lock(sendLock);
        codec = newCodec;
        payloadType = static_cast<uint8_t>(PayloadTypeOf(newCodec));
        if (g711)
            decimator.Init(SampleRate16k8k);
    }
    network.codec.store(newCodec);
    std::lock_guard<std::mutex> lock(receiveLock);
    if (g711)
        interpolator.Init(SampleRate16k8k);
    if (rtcpTimer == nullptr) {
        // Reports run from the first configuration until the endpoint is
        // deleted, on this (the call-control) thread.
        rtcpTimer = new OSTimerTrigger(0, 1);
        rtcpTimer->SetCallback(RTPTimer, reinterpret_cast<OSObj*>(this), nullptr, 0);
        interval.store(RTCPInterval(false, true));
        rtcpTimer->SetTimer(interval.load());
    }
}

void RTPEndPoint::SetMSA(SockAddr& localRtp, SockAddr& localRtcp, SockAddr& remoteRtp, SockAddr& remoteRtcp,
                         int newCodec, int frames, int telephoneEventPt) {
    network.localRtp.store(static_cast<uint32_t>(localRtp.Address()));
    if (localRtp.IsMulticast()) {
        // A multicast group is only listened to.
        network.localRtpPort.store(localRtp.Port());
        network.remoteRtp.store(0);
        network.remoteRtcp.store(0);
        network.remoteRtpPort.store(0);
        network.remoteRtcpPort.store(0);
        network.localRtcp.store(0);
        network.localRtcpPort.store(0);
    } else {
        network.localRtpPort.store(localRtp.Port());
        network.localRtcp.store(static_cast<uint32_t>(localRtcp.Address()));
        network.localRtcpPort.store(localRtcp.Port());
        network.remoteRtp.store(static_cast<uint32_t>(remoteRtp.Address()));
        network.remoteRtpPort.store(remoteRtp.Port());
        network.remoteRtcp.store(static_cast<uint32_t>(remoteRtcp.Address()));
        network.remoteRtcpPort.store(remoteRtcp.Port());
    }
    // A payload type outside the dynamic range was not negotiated.
    const int eventPt = telephoneEventPt >= 96 && telephoneEventPt <= 127 ? telephoneEventPt : kDefaultEventPt;
    // 101 is kept; 0 or 13 is replaced by kDefaultEventPt.
    network.telephoneEventPt.store(static_cast<uint16_t>(eventPt));
    const unsigned long bytes = BytesPerPacket(newCodec, frames);
    // Stored here as well as in Configure, which is not called with real-time audio.
    network.codec.store(static_cast<uint16_t>(newCodec));
    network.bytesPerPacket.store(static_cast<uint32_t>(bytes));
    if (!RtpGetRealTimeAudio())
        Configure(static_cast<unsigned short>(newCodec), bytes);
    // Last, once addresses, codec and event payload type are in place, because digits and RTCP
    // reports are held back until SendingEnabled is true.
    media.EnableSending(true);
}

// Undoes SetMSA but leaves sockets, devices and codec as they are. Sources and queued digits are
// dropped, so nothing learned from the old far end or meant for it reaches the next one.
void RTPEndPoint::ClearMSA() {
    network.remoteRtp.store(0);
    network.remoteRtpPort.store(0);
    network.remoteRtcp.store(0);
    network.remoteRtcpPort.store(0);
    {
        std::lock_guard<std::mutex> lock(receiveLock);
        DeleteSources();
    }
    {
        std::lock_guard<std::mutex> lock(sendLock);
        DropEvents();
    }
    media.EnableSending(false);
}

void RTPEndPoint::BindStreamData(OSIO* socket) {
    if (!RtpGetRealTimeAudio())
        network.BindData(socket);
}

void RTPEndPoint::BindStreamControl(OSIO* socket) { network.BindControl(socket); }

void RTPEndPoint::BindStreamBoth(OSIO* socket) {
    if (!RtpGetRealTimeAudio())
        network.BindBoth(socket);
}

// Keeps only the device's channel number, which RTPEndPointOnDTMFDigit later compares. A null
// device leaves the previous channel as it was.
void RTPEndPoint::RecordChannel(OSIO* device, std::atomic<uint16_t>& channel) {
    if (device == nullptr)
        return;
    PhoneDeviceId id;
    device->Service(&id);
    channel.store(id.channel);
}

void RTPEndPoint::BindMediaSource(OSIO* device) {
    if (RtpGetRealTimeAudio())
        RecordChannel(device, media.txChannel);
    else
        media.BindTx(device);
}

void RTPEndPoint::BindMediaSink(OSIO* device) {
    if (RtpGetRealTimeAudio())
        RecordChannel(device, media.rxChannel);
    else
        media.BindRx(device);
}

// With real-time audio there is nothing to unbind; the recorded channels survive unless forget is
// set, so the driver's digits can still find the endpoint.
void RTPEndPoint::UnbindMediaSource(OSIO* device, bool forget) {
    if (!RtpGetRealTimeAudio()) {
        media.UnbindTx(device);
    } else if (forget) {
        media.txChannel.store(MediaInterface::kNoChannel);
        media.rxChannel.store(MediaInterface::kNoChannel);
    }
}

void RTPEndPoint::UnbindMediaSink(OSIO* device, bool forget) {
    if (!RtpGetRealTimeAudio()) {
        media.UnbindRx(device);
    } else if (forget) {
        media.txChannel.store(MediaInterface::kNoChannel);
        media.rxChannel.store(MediaInterface::kNoChannel);
    }
}

void RTPEndPoint::UnbindMediaBoth(OSIO* device, bool forget) {
    if (!RtpGetRealTimeAudio()) {
        media.UnbindTxRx(device);
    } else if (forget) {
        media.txChannel.store(MediaInterface::kNoChannel);
        media.rxChannel.store(MediaInterface::kNoChannel);
    }
}

// Only queues the event. SendMedia takes it up in place of audio, so a digit goes out only while
// the media side delivers frames; the cap keeps the queue from growing when it does not.
void RTPEndPoint::DTMFDigit(char digit, int) {
    if (!media.SendingEnabled())
        return;
    const int code = EventCode(digit);
    if (code < 0)
        return;
    os_print("RTPEndPoint::DTMFDigit - adding event %d", code);
    std::lock_guard<std::mutex> lock(sendLock);
    if (static_cast<int>(events.count) >= kMaxPendingEvents) {
        rtpdebug("RTPEndPoint::DTMFDigit - %d events pending, event %d dropped", kMaxPendingEvents, code);
        return;
    }
    events.Append(new RTPEvent(static_cast<uint32_t>(code), kEventDuration));
}

// Once this returns, the old callback is neither running nor will be called again, since both
// places that call it hold receiveLock. For the same reason a callback must not call methods that
// take this lock, such as this one or ClearMSA.
void RTPEndPoint::SetDTMFCallback(DTMFCallback callback, void* ctx) {
    std::lock_guard<std::mutex> lock(receiveLock);
    dtmfCallback = callback;
    dtmfContext = ctx;
}

void RTPEndPoint::ReportDigit(char digit, int duration) {
    std::lock_guard<std::mutex> lock(receiveLock);
    if (dtmfCallback != nullptr)
        dtmfCallback(dtmfContext, digit, duration);
}

void RTPEndPoint::Mute(bool on) { media.SetMuted(on); }

void RTPEndPoint::CallState(int state) {
    callState.store(state);
    media.SetCallState(state);
}

int RTPEndPoint::GetStats(_rtp_callstats* stats) {
    if (stats == nullptr)
        return 0;
    *stats = _rtp_callstats{};
    stats->value[_rtp_callstats::kValid] = 1;
    stats->value[_rtp_callstats::kDropped] = droppedFull.load();
    stats->value[_rtp_callstats::kSequenceErrors] = sequenceErrors.load();
    return 0;
}

int RTPEndPoint::LiveCount() {
    EndPointList& live = LiveEndPoints();
    std::lock_guard<std::mutex> lock(live.lock);
    return static_cast<int>(live.list.count);
}

// Copies the state out under the lock, because the source itself may be deleted by the next timer
// run or a BYE. False when the SSRC is unknown or state is null.
bool RTPEndPoint::Source(uint32_t wanted, SourceState* state) {
    std::lock_guard<std::mutex> lock(receiveLock);
    const RTPSource* source = FindRemSrc(wanted);
    if (source == nullptr || state == nullptr)
        return false;
    state->lsr = source->lsr;
    state->notHeard = source->notHeard;
    state->active = source->active;
    state->cname = source->sdes[0];
    state->name = source->sdes[1];
    return true;
}

int RTPEndPoint::SourceCount() {
    std::lock_guard<std::mutex> lock(receiveLock);
    return static_cast<int>(sources.count);
}

void RTPEndPoint::ConferenceAdd(RTPEndPoint* other) {
    if (other == nullptr || RtpGetRealTimeAudio())
        return;
    os_print("RTPEndPoint : ConferenceAdd %p rtpe %p sessid %lu rtpe->sessid %lu mediaif %p\n",
             static_cast<void*>(this), static_cast<void*>(other), static_cast<unsigned long>(sessid),
             static_cast<unsigned long>(other->sessid), static_cast<void*>(&other->media));
    network.lastConferenceSessid.store(static_cast<unsigned long>(other->sessid));
    if (media.AddMember(&other->media))
        os_print("RTPEndPoint::ConferenceAdd - adding %p to conference %p", static_cast<void*>(&other->media),
                 static_cast<void*>(&media));
}

void RTPEndPoint::ConferenceRemove(RTPEndPoint* other) {
    if (other == nullptr)
        return;
    if (RtpGetRealTimeAudio()) {
        os_print("RTPEndPoint : ConferenceRemove %p rtpe %p sessid %lu rtpe->sessid %lu\n", static_cast<void*>(this),
                 static_cast<void*>(other), static_cast<unsigned long>(sessid),
                 static_cast<unsigned long>(other->sessid));
        return;
    }
    os_print("RTPEndPoint : ConferenceRemove %p rtpe %p sessid %lu rtpe->sessid %lu mediaif %p\n",
             static_cast<void*>(this), static_cast<void*>(other), static_cast<unsigned long>(sessid),
             static_cast<unsigned long>(other->sessid), static_cast<void*>(&other->media));
    network.lastConferenceSessid.store(static_cast<unsigned long>(other->sessid));
    if (media.RemoveMember(&other->media))
        os_print("RTPEndPoint::ConferenceRemove - removing %p from conference %p", static_cast<void*>(&other->media),
                 static_cast<void*>(&media));
}

// The caller must not use the endpoint after this. Clearing the far end stops sending, and
// clearing the callback ensures that the owner's context is no longer touched; the conference
// members are let go before the timer is set.
void RTPEndPoint::Free() {
    os_print("RTPEndPoint::Free - delaying deletion of RTPEndPoint %p", static_cast<void*>(this));
    ClearMSA();
    SetDTMFCallback(nullptr, nullptr);
    media.RemoveAllMembers(true);
    deleteTimer->SetTimer(kDeleteDelayMs);
}

void RTPEndPoint::DeleteTrigger(OSObj* self, void*, unsigned long) {
    auto* endpoint = reinterpret_cast<RTPEndPoint*>(self);
    MediaInterface& media = endpoint->media;
    // A master still mixes this endpoint's media side: it must outlive that.
    if (media.InConference()) {
        os_print("RTPEndPoint::DeleteTrigger - RTPEndPoint %p mediaif %p still in conference (inConf %d, "
                 "mediaConf.Size %d)",
                 static_cast<void*>(endpoint), static_cast<void*>(&media), media.Memberships(), media.MemberCount());
        // Tries again every 100 ms for as long as the membership lasts.
        endpoint->deleteTimer->SetTimer(kDeleteDelayMs);
        return;
    }
    media.RemoveAllMembers(false);
    os_print("RTPEndPoint::DeleteTrigger - deleting RTPEndPoint %p mediaif %p", static_cast<void*>(endpoint),
             static_cast<void*>(&media));
    // The trigger has finished with itself before its callback runs.
    delete endpoint;
}

// ---- Sending ------------------------------------------------------------------------

void RTPEndPoint::DropEvents() {
    while (auto* event = static_cast<RTPEvent*>(events.FirstObject())) {
        events.Remove(event);
        delete event;
    }
    // Must be cleared with the queue, or the next digit would carry on from the old one's
    // timestamp and duration.
    eventStarted = false;
    eventStart = eventDurationSent = silenceSent = 0;
    endPackets = 0;
}

// Fills the packet for the event at the head of the queue, which must not be empty; the caller
// holds sendLock. An event moves on by one step per media frame: first a growing duration, then
// End packets until kEndPackets have gone, then audio silence up to kTrailingSilence. The last
// silence frame deletes the event, so the next frame starts the next digit or returns to audio.
// False means that nothing is to be sent for this frame.
bool RTPEndPoint::EventPayload(uint32_t ts, int n, uint8_t* payload, int* length, uint8_t* second,
                               uint32_t* packetTs) {
    auto* event = static_cast<RTPEvent*>(events.FirstObject());
    const bool finished = eventStarted && eventDurationSent >= event->duration && endPackets >= kEndPackets;
    if (!finished) {
        const bool first = !eventStarted;
        if (first) {
            eventStarted = true;
            // All packets of the event repeat this start timestamp, by which a receiver tells that
            // they belong together.
            eventStart = ts;
            eventDurationSent = 0;
            endPackets = 0;
            silenceSent = 0;
        }
        uint8_t flags = 0x08;  // End clear, volume 8
        eventDurationSent += static_cast<uint32_t>(n);
        if (eventDurationSent >= event->duration) {
            // Held at the event's duration, so the repeated End packets are alike.
            eventDurationSent = event->duration;
            flags = 0x88;
            ++endPackets;
        }
        payload[0] = static_cast<uint8_t>(event->code);
        payload[1] = flags;
        Put16(payload + 2, eventDurationSent);
        *length = 4;
        *second = static_cast<uint8_t>((first ? kMarker : 0) | (network.telephoneEventPt.load() & 0x7F));
        *packetTs = eventStart;
        return true;
    }
    // After the End packets, silence on the audio payload type, so that a
    // far end that only plays audio hears the gap the event left.
    *length = SilencePayload(n, payload);
    *second = payloadType;
    *packetTs = ts;
    silenceSent += static_cast<uint32_t>(n);
    if (silenceSent >= kTrailingSilence) {
        events.Remove(event);
        delete event;
        eventStarted = false;
        eventStart = eventDurationSent = silenceSent = 0;
        endPackets = 0;
    }
    return *length > 0;
}

int RTPEndPoint::SilencePayload(int n, uint8_t* payload) {
    const int samples = n / 2;
    if (codec == MSCap::kG722_64k) {
        short zeros[kMaxFrameBytes / 2] = {};
        return std::max(0, g722_encode_frame(encoder.get(), zeros, payload, samples));
    }
    // One 8 kHz code per two 16 kHz samples: as long as the audio it stands for.
    const int codes = samples / 2;
    std::memset(payload, kAlawSilence, static_cast<size_t>(codes));
    if (codec == MSCap::kG711Ulaw64k)
        AlawToUlaw(payload, codes);
    return codes;
}

// G.711 is first brought from 16 kHz to 8 kHz, and µ-law is made from the A-law codes in place.
// Needs sendLock, since the encoder and the decimator carry state from one frame to the next.
int RTPEndPoint::EncodeAudio(const short* samples, int count, uint8_t* payload) {
    if (codec == MSCap::kG722_64k)
        return std::max(0, g722_encode_frame(encoder.get(), samples, payload, count));
    short narrow[kMaxFrameBytes / 4 + 1];
    const int codes = decimator.Decimate(samples, count, narrow);
    LinearToAlaw(narrow, payload, codes);
    if (codec == MSCap::kG711Ulaw64k)
        AlawToUlaw(payload, codes);
    return codes;
}

// Owns the frame from here and frees it on every path; the samples are copied to the stack first,
// so the buffer is not held while encoding.
void RTPEndPoint::SendMedia(OSBuf* frame) {
    if (frame == nullptr)
        return;
    uint32_t ts = 0;
    // More than the timestamp alone and no more than the stack arrays hold; this check bounds the
    // copies below.
    const bool whole = frame->length > kTimestampBytes && frame->length - kTimestampBytes <= kMaxFrameBytes;
    if (!whole) {
        rtpdebug("RTPEndPoint::SendMedia - frame of %d bytes dropped", frame->length);
        frame->Free();
        return;
    }
    std::memcpy(&ts, frame->data, sizeof ts);
    const int n = frame->length - kTimestampBytes;
    short samples[kMaxFrameBytes / 2];
    // An odd last byte is left out, as half a sample.
    std::memcpy(samples, frame->data + kTimestampBytes, static_cast<size_t>(n & ~1));
    frame->Free();

    uint8_t packet[RTPHeader::kFixedBytes + kMaxFrameBytes];
    uint8_t* payload = packet + RTPHeader::kFixedBytes;
    int length = 0;
    {
        std::lock_guard<std::mutex> lock(sendLock);
        // A codec that cannot be encoded sends nothing rather than samples
        // under another codec's name.
        if (!CodecImplemented(codec))
            return;
        uint8_t second = payloadType;
        uint32_t packetTs = ts;
        if (events.FirstObject() != nullptr) {
            if (!EventPayload(ts, n, payload, &length, &second, &packetTs))
                return;
        } else {
            length = EncodeAudio(samples, n / 2, payload);
            if (length <= 0) {
                rtpdebug("RTPEndPoint::SendMedia - codec %d could not encode %d samples", codec, n / 2);
                return;
            }
        }
        packet[0] = 0x80;
        packet[1] = second;
        // Numbered only after encoding succeeded, so a frame that yields nothing leaves no gap for
        // the far end to count as loss. Put16 keeps the low 16 bits, so 65535 is followed by 0.
        Put16(packet + 2, sequence.fetch_add(1));
        Put32(packet + 4, packetTs);
        Put32(packet + 8, ssrc.load());
        packetCount.fetch_add(1);
        octetCount.fetch_add(static_cast<uint32_t>(length));
        // Makes the next RTCP report a sender report.
        reportFlags.fetch_or(1);
    }
    // The lock is released by now, so the network side is not called with it held.
    OSBuf* buf = PacketBuffer(packet, RTPHeader::kFixedBytes + length);
    if (buf != nullptr)
        network.ReceiveFromParent(buf, false);
}

// ---- Receiving ----------------------------------------------------------------------

void RTPEndPoint::ReceiveFromStream(OSBuf* buf, unsigned short port) {
    if (buf == nullptr)
        return;
    // The port alone tells RTCP from RTP; ParseRTCPPkt takes over the buffer.
    if (port == network.rtcpPort.load()) {
        ParseRTCPPkt(buf);
        return;
    }
    const uint32_t arrival = os_clock();
    RTPHeader header;
    const RTPHeader::Result result = RTPHeader::Parse(buf->data, buf->length, &header);
    if (result != RTPHeader::kOk) {
        rtpdebug("RTPEndPoint::ReceiveFromStream - packet of %d bytes dropped: %s", buf->length,
                 RTPHeader::ResultText(result));
        buf->Free();
        return;
    }
    const int eventPt = network.telephoneEventPt.load();
    OSBuf* frame = nullptr;
    _rtp_hdr hdr;
    {
        std::lock_guard<std::mutex> lock(receiveLock);
        // Sorted by payload type rather than by the negotiated codec: events on either event type,
        // audio on 0, 8 and 9, and the rest dropped.
        if (header.payloadType == kAlternateEventPt || header.payloadType == eventPt) {
            ReceiveEvent(header);
        } else if (header.payloadType != 0 && header.payloadType != 8 && header.payloadType != 9) {
            rtpdebug("RTPEndPoint::ReceiveFromStream - payload type %d dropped", header.payloadType);
        } else {
            lastEventCode = 0xFF;
            if (AcceptSource(header, arrival))
                frame = Decode(header);
        }
    }
    // Copied before the buffer is freed. hdr lives on this stack, so the pointer given to the
    // media side is good only during that call, which is made without receiveLock.
    hdr.first = buf->data[0];
    hdr.second = buf->data[1];
    hdr.seq = header.seq;
    hdr.ts = header.timestamp;
    hdr.ssrc = header.ssrc;
    buf->Free();
    if (frame != nullptr)
        media.ReceiveFromParent(frame, &hdr);
}

// Runs with receiveLock held, and so does the callback. The duration reported is the one in the
// first packet to arrive, not the final length of the event.
void RTPEndPoint::ReceiveEvent(const RTPHeader& header) {
    if (header.payloadLength < 4) {
        rtpdebug("RTPEndPoint::ReceiveFromStream - event of %d bytes dropped", header.payloadLength);
        return;
    }
    const int code = header.payload[0];
    const char digit = EventDigit(code);
    if (digit == 0) {
        rtpdebug("RTPEndPoint::ReceiveFromStream - event code %d dropped", code);
        return;
    }
    lastEventCode = static_cast<unsigned char>(code);
    // Every packet of one event carries the event's start timestamp; the
    // digit is reported once, at its first packet.
    if (eventReported && header.timestamp == lastEventTimestamp)
        return;
    eventReported = true;
    lastEventTimestamp = header.timestamp;
    const int duration = header.payload[2] << 8 | header.payload[3];
    if (dtmfCallback != nullptr)
        dtmfCallback(dtmfContext, digit, duration);
}

// Decides whether an audio packet is to be heard. The first packet of an unknown SSRC only opens
// its source and is not played; later ones must pass the sequence check. Needs receiveLock.
bool RTPEndPoint::AcceptSource(const RTPHeader& header, uint32_t arrival) {
    if (header.ssrc == ssrc.load())
        SsrcCollision();
    RTPSource* source = FindRemSrc(header.ssrc);
    if (source == nullptr) {
        if (static_cast<int>(sources.count) >= kMaxSources) {
            rtpdebug("RTPEndPoint::ReceiveFromStream - %d sources, SSRC %08x dropped", kMaxSources, header.ssrc);
            return false;
        }
        source = new RTPSource(this, header.ssrc);
        source->FirstPacket(header.seq);
        sources.Append(source);
        return false;
    }
    bool valid = false;
    if (!source->UpdateSeq(header.seq, &valid)) {
        sequenceErrors.fetch_add(1);
        return false;
    }
    if (valid)
        members.fetch_add(1);
    // The millisecond clock times 8 gives the arrival in 8 kHz timestamp units: 20 ms are 160.
    source->UpdateJitter(arrival * 8, header.timestamp);
    return true;
}

// The far end uses our SSRC. The BYE must leave under the old value, so the new one is stored only
// after the report has gone; the caller then looks the packet up as another source's. While
// sending is disabled no BYE goes out, but the SSRC still changes.
void RTPEndPoint::SsrcCollision() {
    const uint32_t old = ssrc.load();
    byeReason = "collision";
    reportFlags.store(kByeDue);
    SendRTCPReportLocked();
    // The report leaves a due BYE standing, so it is cleared here, or each later report would say
    // goodbye again.
    reportFlags.store(0);
    uint32_t fresh = Random32();
    while (fresh == old)
        fresh = Random32();
    ssrc.store(fresh);
    rtpdebug("RTPEndPoint::ReceiveFromStream - SSRC %08x collided, now %08x", old, fresh);
}

// The frame belongs to the caller; null means there is nothing to play. The array sizes rest on
// the check of m: 160 payload bytes become 320 samples, or 640 bytes, which is the 4 * m
// allocated.
OSBuf* RTPEndPoint::Decode(const RTPHeader& header) {
    const int m = header.payloadLength;
    if (m <= 0 || m > kMaxReceivedPayload) {
        rtpdebug("RTPEndPoint::ReceiveFromStream - payload of %d bytes dropped", m);
        return nullptr;
    }
    // Two 16 kHz samples per payload byte in every codec received.
    OSBuf* frame = OSBuf::TryAlloc(4 * m);
    if (frame == nullptr) {
        droppedFull.fetch_add(1);
        return nullptr;
    }
    short narrow[kMaxReceivedPayload];
    short wide[2 * kMaxReceivedPayload];
    int samples = 0;
    if (header.payloadType == 9) {
        samples = std::max(0, g722_decode_frame(decoder.get(), header.payload, wide, m));
    } else {
        unsigned char codes[kMaxReceivedPayload];
        std::memcpy(codes, header.payload, static_cast<size_t>(m));
        // µ-law is read through A-law, as it is sent.
        if (header.payloadType == 0)
            UlawToAlaw(codes, m);
        AlawToLinear(codes, narrow, m);
        samples = interpolator.Interpolate(narrow, m, wide);
    }
    if (samples <= 0) {
        frame->Free();
        return nullptr;
    }
    frame->PushData(reinterpret_cast<const unsigned char*>(wide), static_cast<unsigned short>(2 * samples));
    return frame;
}

// The pointer is good only while receiveLock is held, as the timer and a BYE delete sources.
RTPSource* RTPEndPoint::FindRemSrc(unsigned long wanted) {
    OSListIterator it(&sources);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* source = static_cast<RTPSource*>(o);
        if (source->ssrc == wanted)
            return source;
    }
    return nullptr;
}

void RTPEndPoint::DeleteSources() {
    while (auto* source = static_cast<RTPSource*>(sources.FirstObject())) {
        sources.Remove(source);
        delete source;
    }
}

void RTPEndPoint::DeleteInactiveSources() {
    OSListIterator it(&sources);
    for (OSListObj* o = it.Next(); o != nullptr;) {
        auto* source = static_cast<RTPSource*>(o);
        // The next source is fetched before this one is deleted, so the walk does not read a freed
        // element.
        o = it.Next();
        if (!source->active) {
            sources.Remove(source);
            delete source;
        }
    }
}

// ---- RTCP reports -------------------------------------------------------------------

void RTPEndPoint::SendRTCPReport() {
    std::lock_guard<std::mutex> lock(receiveLock);
    SendRTCPReportLocked();
}

void RTPEndPoint::RTPTimer(OSObj* self, void*, unsigned long) {
    auto* endpoint = reinterpret_cast<RTPEndPoint*>(self);
    std::lock_guard<std::mutex> lock(endpoint->receiveLock);
    // The report goes first: ReportBlocks marks silent sources inactive, and the deletion after it
    // removes them in the same run.
    endpoint->SendRTCPReportLocked();
    endpoint->DeleteInactiveSources();
}

// Milliseconds to the next report, on the lines of RFC 3550: the more members share the bandwidth
// and the larger the packets, the longer the wait.
uint32_t RTPEndPoint::RTCPInterval(bool weSent, bool initial) {
    if (initial)
        averageRtcpSize = 128;
    uint64_t n = members.load();
    uint64_t bw = bandwidth;
    const uint32_t sending = senders.load();
    // When senders are under a quarter of the members, they share a quarter of the bandwidth and
    // the others the rest. With 10 members and 2 senders, 8 < 10, so a sender counts n = 2 and a
    // receiver n = 8.
    if (sending > 0 && static_cast<uint64_t>(sending) * 4 < n) {
        if (weSent) {
            bw /= 4;
            n = sending;
        } else {
            bw = bw * 3 / 4;
            n -= sending;
        }
    }
    // Moves the average a sixteenth of the way to the last size. Signed, because the last packet
    // may be the smaller; integer division leaves differences under 16 without effect.
    const int64_t step = (static_cast<int64_t>(lastRtcpSize) - static_cast<int64_t>(averageRtcpSize)) / 16;
    averageRtcpSize = static_cast<uint32_t>(static_cast<int64_t>(averageRtcpSize) + step);
    const uint64_t t = bw == 0 ? 0 : averageRtcpSize * n / bw;
    // A factor of 5 to 15 tenths from the low clock bits, so that stations do not report in step.
    // With the 5000 minimum, r = 12 gives 6000 ms, and a result under 5000 is raised to it; the
    // first interval may be as short as 1250 ms.
    uint32_t r = os_clock() % 16;
    if (r < 5)
        r += 5;
    const uint64_t v = r * std::max<uint64_t>(t, initial ? 2500 : 5000);
    if (!initial && v < 50000)
        return 5000;
    return static_cast<uint32_t>(std::min<uint64_t>(v / 10, 0xFFFFFFFFu));
}

// Builds one compound packet in rtcpBuffer, an SR or RR with its blocks and then SDES or BYE, so
// receiveLock must be held. Both ways out set the timer again.
void RTPEndPoint::SendRTCPReportLocked() {
    if (!media.SendingEnabled()) {
        // Nothing is reported while nothing may be sent; the timer runs on.
        if (rtcpTimer != nullptr)
            rtcpTimer->SetTimer(interval.load());
        return;
    }
    uint8_t* const out = rtcpBuffer.data();
    const int room = static_cast<int>(rtcpBuffer.size());
    const unsigned char flags = reportFlags.load();
    uint32_t sending = 0;
    bool sr = false;
    if (flags != kByeDue) {
        // Bit 1 means that packets have gone out since the last report, and it turns into bit 2
        // here. A sender report thus appears twice after sending stops: flags 1 give an SR and
        // leave 2, then 2 gives an SR and leaves 0, and the next is an RR.
        if ((flags & 1) != 0) {
            sending = 1;
            reportFlags.store(static_cast<unsigned char>((flags & ~1u) | 2u));
            sr = true;
        } else if ((flags & 2) != 0) {
            reportFlags.store(static_cast<unsigned char>(flags & ~2u));
            sr = true;
        }
    }
    // Counts this station; ReportBlocks adds each source it reports, and RTCPInterval uses the
    // sum.
    senders.store(sending);
    int length = sr ? 28 : 8;
    out[1] = sr ? kRtcpSR : kRtcpRR;
    Put32(out + 4, ssrc.load());
    if (sr) {
        timeval now{};
        gettimeofday(&now, nullptr);
        // Microseconds to units of 1/2^32 second, rounded: 500000 gives 0x80000000. The product
        // stays below 2^52, so 64 bits hold it.
        const uint64_t fraction = (static_cast<uint64_t>(now.tv_usec) << 32) + 500000u;
        Put32(out + 8, static_cast<uint32_t>(now.tv_sec) + kNtpUnixOffset);
        Put32(out + 12, static_cast<uint32_t>(fraction / 1000000u));
        Put32(out + 16, os_clock() * 8);
        Put32(out + 20, packetCount.load());
        Put32(out + 24, octetCount.load());
    }
    int blocks = 0;
    length += ReportBlocks(out + length, room - length, &blocks);
    out[0] = static_cast<uint8_t>(0x80 | blocks);
    // RTCP lengths are in 32-bit words less one: an SR with one block has 28 + 24 = 52 bytes and
    // stores 12. Written before the next packet is appended, as each carries its own length.
    Put16(out + 2, static_cast<uint32_t>(length / 4 - 1));
    length += flags == kByeDue ? ByePacket(out + length, room - length) : SdesPacket(out + length, room - length);
    lastRtcpSize = static_cast<uint32_t>(length) + 28;
    OSBuf* buf = PacketBuffer(out, length);
    if (buf != nullptr)
        network.ReceiveFromParent(buf, true);
    interval.store(RTCPInterval(sr, false));
    if (rtcpTimer != nullptr)
        rtcpTimer->SetTimer(interval.load());
}

int RTPEndPoint::ReportBlocks(uint8_t* out, int room, int* count) {
    constexpr int kBlockBytes = 24;
    // The reserve keeps room for the SDES or BYE that follows.
    constexpr int kReserve = 4 + 4 + 2 * (2 + 255) + 4;
    int length = 0;
    OSListIterator it(&sources);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* source = static_cast<RTPSource*>(o);
        if (!source->heard) {
            // The old value is tested, so a source becomes inactive on its fourth silent report in
            // a row.
            if (source->notHeard++ >= 3)
                source->active = false;
            continue;
        }
        // A source that finds no room stays marked as heard, so a later report can still carry it.
        // The loop goes on, because silent sources behind it must still be aged.
        if (*count >= kMaxReportBlocks || length + kBlockBytes > room - kReserve)
            continue;
        source->heard = false;
        source->notHeard = 0;
        senders.fetch_add(1);
        // With baseSeq 100 and a highest of 149, 50 packets were expected; 48 received make 2
        // lost, and if all this fell in one interval the fraction is 512 / 50 = 10, in 256ths.
        const uint32_t extended = source->ExtendedHighest();
        const uint32_t expected = extended + 1 - source->baseSeq;
        const uint32_t expectedInterval = expected - source->expectedPrior;
        const uint32_t receivedInterval = source->received - source->receivedPrior;
        source->expectedPrior = expected;
        source->receivedPrior = source->received;
        const int64_t lostInterval = static_cast<int64_t>(expectedInterval) - receivedInterval;
        uint32_t fraction = 0;
        if (expectedInterval != 0 && lostInterval > 0)
            fraction = static_cast<uint32_t>((lostInterval << 8) / expectedInterval);
        // A signed 24-bit count: duplicates can make it negative.
        const int64_t lost = static_cast<int64_t>(static_cast<int32_t>(expected - source->received));
        // Kept to 24 bits in two's complement: 2 more received than expected is -2, stored as
        // 0xFFFFFE.
        const uint32_t cumulative =
            static_cast<uint32_t>(std::max<int64_t>(-0x800000, std::min<int64_t>(lost, 0x7FFFFF))) & 0xFFFFFF;
        uint32_t dlsr = 0;
        if (source->lsr != 0)
            dlsr = (os_clock() - source->lsrArrival) / 1000 * 65536;
        uint8_t* block = out + length;
        Put32(block, source->ssrc);
        // A whole interval lost would give 256, one more than the byte holds.
        Put32(block + 4, (std::min<uint32_t>(fraction, 255) << 24) | cumulative);
        Put32(block + 8, extended);
        Put32(block + 12, source->jitter >> 4);
        Put32(block + 16, source->lsr);
        Put32(block + 20, dlsr);
        length += kBlockBytes;
        ++*count;
    }
    return length;
}

namespace {

// An SDES item or a BYE reason: type (when given), length, text.
int PutText(uint8_t* out, const std::string& text, int type) {
    int length = 0;
    if (type > 0)
        out[length++] = static_cast<uint8_t>(type);
    // The length field is one byte. With its type and length bytes an item takes at most 257,
    // which kReserve counts for two items.
    const int n = static_cast<int>(std::min<size_t>(text.size(), 255));
    out[length++] = static_cast<uint8_t>(n);
    std::memcpy(out + length, text.data(), static_cast<size_t>(n));
    return length + n;
}

}  // namespace

int RTPEndPoint::SdesPacket(uint8_t* out, int room) {
    (void)room;  // the report blocks left room for it
    int length = 8;
    length += PutText(out + length, cname, 1);
    length += PutText(out + length, name, 2);
    // The END item, then zeros to the next word: 1 to 4 bytes.
    const int pad = 4 - length % 4;
    std::memset(out + length, 0, static_cast<size_t>(pad));
    length += pad;
    out[0] = 0x81;
    out[1] = kRtcpSDES;
    Put16(out + 2, static_cast<uint32_t>(length / 4 - 1));
    Put32(out + 4, ssrc.load());
    return length;
}

int RTPEndPoint::ByePacket(uint8_t* out, int room) {
    (void)room;
    int length = 8;
    if (!byeReason.empty()) {
        length += PutText(out + length, byeReason, 0);
        // No END item is needed here, so a packet already on a word boundary gets no padding.
        // "collision" makes 8 + 1 + 9 = 18 bytes, then 2 of padding, and the length field is 4.
        const int pad = (4 - length % 4) % 4;
        std::memset(out + length, 0, static_cast<size_t>(pad));
        length += pad;
    }
    out[0] = 0x81;
    out[1] = kRtcpBYE;
    Put16(out + 2, static_cast<uint32_t>(length / 4 - 1));
    Put32(out + 4, ssrc.load());
    return length;
}

// ---- Received RTCP ------------------------------------------------------------------

namespace {

constexpr int kRtcpHeaderBytes = 4;

// RFC 3550 A.2: version 2 throughout, the first packet an SR or RR without
// padding, and the packets' lengths adding up to the datagram's.
bool ValidCompound(const uint8_t* p, int length) {
    if (length < 8 || length % 4 != 0)
        return false;
    if ((p[0] & 0xE0) != 0x80 || (p[1] != kRtcpSR && p[1] != kRtcpRR))
        return false;
    int at = 0;
    // Length and steps are multiples of 4, so at least 4 bytes remain here and the length field
    // can be read. Each step is at least 4, so the walk ends; a packet that claims to run past the
    // datagram fails the final comparison.
    while (at < length) {
        if ((p[at] & 0xC0) != 0x80)
            return false;
        at += static_cast<int>(Get16(p + at + 2) + 1) * 4;
    }
    return at == length;
}

}  // namespace

// Takes the buffer over and frees it on every path. An invalid compound is dropped whole, before
// any source is changed.
void RTPEndPoint::ParseRTCPPkt(OSBuf* buf) {
    if (buf == nullptr)
        return;
    const uint8_t* p = buf->data;
    const int length = buf->length;
    if (!ValidCompound(p, length)) {
        buf->Free();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(receiveLock);
        for (int at = 0; at < length;) {
            const uint8_t* packet = p + at;
            // ValidCompound has checked that these sizes add up to the datagram, so the packet
            // stays inside it. The parsers below still check their own fields against size.
            const int size = static_cast<int>(Get16(packet + 2) + 1) * 4;
            switch (packet[1]) {
            case kRtcpSR:
                if (size >= 28) {
                    RTPSource* source = FindRemSrc(Get32(packet + 4));
                    if (source != nullptr) {
                        // The middle 32 bits of the sender's NTP time.
                        source->lsr = Get32(packet + 10);
                        source->lsrArrival = os_clock();
                    }
                }
                break;
            case kRtcpSDES:
                ParseSdes(packet, size);
                break;
            case kRtcpBYE:
                ParseBye(packet, size);
                break;
            default:
                // Receiver reports about us and other types are not used.
                break;
            }
            at += size;
        }
    }
    buf->Free();
}

void RTPEndPoint::ParseSdes(const uint8_t* packet, int length) {
    const int chunks = packet[0] & 0x1F;
    int at = kRtcpHeaderBytes;
    for (int c = 0; c < chunks; ++c) {
        if (at + 4 > length)
            return;
        RTPSource* source = FindRemSrc(Get32(packet + at));
        if (source == nullptr)
            return;
        at += 4;
        for (;;) {
            if (at >= length)
                return;
            const unsigned char type = packet[at];
            // With the END at 21 the next chunk starts at (21 + 4) & ~3 = 24, and with it at 20
            // also at 24.
            if (type == 0) {
                // END, then padding to the next word.
                at = (at + 4) & ~3;
                break;
            }
            // The length byte must itself lie inside the packet before it is read, and then the
            // text it announces.
            if (at + 2 > length || at + 2 + packet[at + 1] > length)
                return;
            const int n = packet[at + 1];
            source->UpdateRemSrcSDES(type, reinterpret_cast<const char*>(packet + at + 2), n);
            at += 2 + n;
        }
    }
}

// The loop stops at the packet's end when the count claims more SSRCs than it holds. An SSRC
// listed twice is simply not found the second time. A reason text is not read.
void RTPEndPoint::ParseBye(const uint8_t* packet, int length) {
    const int count = packet[0] & 0x1F;
    for (int i = 0; i < count && kRtcpHeaderBytes + 4 * (i + 1) <= length; ++i) {
        RTPSource* source = FindRemSrc(Get32(packet + kRtcpHeaderBytes + 4 * i));
        if (source != nullptr) {
            // Every user of a source holds the receive lock, as this does.
            sources.Remove(source);
            delete source;
        }
    }
}
