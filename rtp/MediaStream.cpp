/*
 * Runs one call's audio stream: it allocates the RTP and RTCP sockets, creates the endpoint that
 * uses them and ties the call's devices to it. GetMSA makes sockets and endpoint once, SetMSA
 * brings the far end's address, and whichever comes second calls Start. Devices bound before there
 * is an endpoint are remembered and handed over by SetMSA. Received digits go from the endpoint
 * through a queue and its trigger to the DTMF callback. One process-wide lock covers port
 * allocation and the digit queues, while each stream's own lock covers endpoint creation and
 * device bindings.
 */
#include "rtp/MediaStream.h"

#include "kernel/NoDestructor.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "network/AsyncSocket.h"
#include "rtp/RTPEndPoint.h"

#include <sys/socket.h>

#include <mutex>

namespace {

// A round of even ports, each standing for an RTP port and the RTCP port above it. The limit is
// exclusive: with first 5000 and limit 5004, After gives 5002 for 5000 and 5000 again for 5002.
struct PortPool {
    unsigned short first;
    unsigned short limit;
    unsigned short next;

    // The next even port after port, wrapping to the first at the limit.
    unsigned short After(unsigned short port) const {
        // Computed as unsigned so that 65534 gives 65536, which is past every limit; in 16 bits it
        // would wrap to 0 and pass as a port.
        const unsigned next = port + 2u;
        return next >= limit ? first : static_cast<unsigned short>(next);
    }
};

// Serialises port allocation of every stream and guards every stream's DTMF
// queue.
struct StreamStatics {
    std::recursive_mutex lock;
    PortPool normal{MediaStream::kFirstPort, MediaStream::kPortLimit, MediaStream::kFirstPort};
    PortPool realTime{MediaStream::kFirstRealTimePort, MediaStream::kRealTimePortLimit,
                      MediaStream::kFirstRealTimePort};

    PortPool& InUse() { return RtpGetRealTimeAudio() ? realTime : normal; }
};

StreamStatics& Statics() {
    static NoDestructor<StreamStatics> statics;
    return statics.value;
}

void MarkExpedited(AsyncSocket* socket) {
    if (socket != nullptr)
        socket->SetDiffServ(MediaStream::kExpeditedForwarding);
}

// Returns 0 on success; TryPorts takes anything else as a port it cannot have.
int Bind(AsyncSocket* socket, unsigned short port, unsigned long address) {
    if (RtpGetRealTimeAudio())
        return socket->CreateRealTime(SOCK_DGRAM, port, address, false);
    return socket->Create(SOCK_DGRAM, port, address, false);
}

}  // namespace

MediaStream::MediaStream(int session, bool directReceive)
    : directReceive(directReceive), session(session), dtmfTrigger(new OSQTrigger(&dtmfQueue, 1, 0, 0)) {
    // Needed before any binding call, and still by the unbinds in the destructor, which is why it
    // is deleted last there.
    InitializeCriticalSection(&cs);
    local.cap.StdAudio(MSCap::kG711Alaw64k, 0);
    // The cast only carries the pointer through the trigger; DeliverDTMF casts it back, and
    // nothing may use it as an OSObj in between.
    dtmfTrigger->SetCallback(DeliverDTMF, reinterpret_cast<OSObj*>(this), nullptr, 0);
}

MediaStream::~MediaStream() {
    // The devices are unbound while the endpoint still exists, since the unbinding goes through
    // it. Both calls do nothing when the device was already unbound.
    UnbindTx(false);
    UnbindRx(false);
    // The RTP socket goes first: its receive thread is the one that reaches
    // the endpoint, and it has ended when Free returns.
    AsyncSocket::Free(rtpSocket);
    rtpSocket = nullptr;
    AsyncSocket::Free(rtcpSocket);
    rtcpSocket = nullptr;
    if (endpoint != nullptr)
        endpoint->Free();
    endpoint = nullptr;
    // Goes after the endpoint has been freed, because ReceiveDTMF, which the endpoint calls,
    // appends to the queue this trigger watches.
    delete dtmfTrigger;
    DeleteCriticalSection(&cs);
}

const char* MediaStream::CodecName(int codec) {
    switch (codec) {
    case MSCap::kG711Alaw64k:
        return "G.711 A-law";
    case MSCap::kG711Ulaw64k:
        return "G.711 u-law";
    case MSCap::kG722_64k:
        return "G.722";
    case MSCap::kG729:
        return "G.729";
    case MSCap::kG729AnnexA:
        return "G.729 Annex A";
    // Null tells Start to trace the bare codec number.
    default:
        return nullptr;
    }
}

// The port the next allocation tries first. It is not reserved: another stream may take it, or its
// bind may fail.
unsigned short MediaStream::NextPort() {
    StreamStatics& statics = Statics();
    std::lock_guard<std::recursive_mutex> lock(statics.lock);
    return statics.InUse().next;
}

void MediaStream::SetPortRange(bool realTime, unsigned short first, unsigned short limit) {
    // Even RTP ports with their odd RTCP port inside the range.
    first = static_cast<unsigned short>(first & ~1u);
    // The smallest range accepted holds one pair: first 5001 is rounded down to 5000, so limit
    // 5002 passes, while 5001 is ignored and leaves the pool as it was.
    if (first == 0 || limit < first + 2u)
        return;
    StreamStatics& statics = Statics();
    std::lock_guard<std::recursive_mutex> lock(statics.lock);
    PortPool& pool = realTime ? statics.realTime : statics.normal;
    // The next port restarts at first, so it lies on the round that After walks; the allocation
    // loops end only when they meet their starting port again.
    pool = PortPool{first, limit, first};
}

// ---- Sockets ------------------------------------------------------------------------

bool MediaStream::TryPorts(unsigned short port, bool withRtp) {
    const unsigned long address = local.rtp.Address();
    // RTCP binds first, so the RTP socket's receive thread only starts on a
    // pair whose ports were both free.
    auto* control = new AsyncSocket(true);
    if (Bind(control, static_cast<unsigned short>(port + 1), address) != 0) {
        AsyncSocket::Free(control);
        return false;
    }
    if (withRtp) {
        auto* data = new AsyncSocket(false);
        // A pair is taken whole or not at all. The members and the local address are set only
        // after the last bind has succeeded, so a failed try leaves the stream unchanged.
        if (Bind(data, port, address) != 0) {
            AsyncSocket::Free(data);
            AsyncSocket::Free(control);
            return false;
        }
        rtpSocket = data;
        local.rtp.SPort(port);
    }
    rtcpSocket = control;
    local.rtcp.SetAddress(address);
    local.rtcp.SPort(static_cast<unsigned short>(port + 1));
    return true;
}

// Tries each pair of the pool at most once, under the lock held by AllocateSockets. With ports
// 5000 to 5005 and next at 5004, it tries 5004, 5000 and 5002, then finds next back at 5004 and
// fails with local port 0.
bool MediaStream::AllocateUnicast() {
    PortPool& pool = Statics().InUse();
    const unsigned short start = pool.next;
    const bool realTime = RtpGetRealTimeAudio();
    for (;;) {
        const unsigned short port = pool.next;
        os_print(realTime ? "RTP (RealTime) trying ports %d and %d" : "RTP (local) trying ports %d and %d", port,
                 port + 1);
        const bool bound = TryPorts(port, true);
        // Moves on after success too, so the next stream does not begin with a pair just taken.
        pool.next = pool.After(port);
        if (bound)
            return true;
        if (pool.next == start) {
            local.rtp.SPort(0);
            return false;
        }
    }
}

void MediaStream::AllocateMulticast() {
    auto* data = new AsyncSocket(false);
    const int result = RtpGetRealTimeAudio()
                           ? data->CreateMulticastRealTime(local.rtp, AsyncSocket::MulticastReceive, nullptr)
                           : data->CreateMulticast(local.rtp, AsyncSocket::MulticastReceive, nullptr);
    if (result != 0) {
        AsyncSocket::Free(data);
        return;
    }
    // The RTP port stays the one given with the group address; only the RTCP port comes from the
    // pool, as the odd half of a pair. If a full round finds none, the stream goes on without
    // RTCP.
    rtpSocket = data;
    PortPool& pool = Statics().InUse();
    const unsigned short start = pool.next;
    for (;;) {
        const unsigned short port = pool.next;
        const bool bound = TryPorts(port, false);
        pool.next = pool.After(port);
        if (bound || pool.next == start)
            return;
    }
}

// Only a unicast failure is reported. A multicast stream goes on with whichever sockets it got, so
// the users of both sockets check for null.
bool MediaStream::AllocateSockets() {
    std::lock_guard<std::recursive_mutex> lock(Statics().lock);
    bool whole = true;
    if (local.rtp.Address() == 0)
        whole = AllocateUnicast();
    else
        AllocateMulticast();
    MarkExpedited(rtpSocket);
    MarkExpedited(rtcpSocket);
    return whole;
}

// ---- Media addresses ----------------------------------------------------------------

void MediaStream::SetLocalMediaAddr(SockAddr& address) { local.rtp = address; }

MSA* MediaStream::GetMSA(bool createSockets) {
    // Failure is final: later calls return null without trying the ports again.
    if (failed)
        return nullptr;
    if (made)
        return &local;
    if (createSockets && !AllocateSockets()) {
        // The call cannot have audio; its record releases it.
        os_print("RTP Failed to allocate sockets");
        failed = true;
        return nullptr;
    }
    {
        // Held until the callback and sockets are in place, so a concurrent BindTx or BindRx sees
        // either no endpoint or a complete one.
        CriticalSectionLock lock(cs);
        endpoint = new RTPEndPoint(local.rtp, local.rtcp, static_cast<unsigned short>(session), directReceive);
        endpoint->SetDTMFCallback(ReceiveDTMF, this);
        if (rtpSocket != nullptr)
            endpoint->BindStreamData(rtpSocket);
        if (rtcpSocket != nullptr)
            endpoint->BindStreamControl(rtcpSocket);
        made = true;
    }
    // The far end's address arrived before the endpoint existed; SetMSA only stored it.
    if (remote.cap.IsSet())
        Start();
    return &local;
}

void MediaStream::Start() {
    char text[32];
    const int codec = remote.cap.codec;
    const char* name = CodecName(codec);
    if (name != nullptr)
        os_print("MediaStream::Start - mediaAddr %s:%u, comp %d (%s)", remote.rtp.AddressStr(text), remote.rtp.Port(),
                 codec, name);
    else
        os_print("MediaStream::Start - mediaAddr %s:%u, comp %d", remote.rtp.AddressStr(text), remote.rtp.Port(),
                 codec);
    if (rtpSocket != nullptr && remote.rtp.Port() != 0)
        rtpSocket->Connect(remote.rtp);
    if (rtcpSocket != nullptr && remote.rtcp.Port() != 0)
        rtcpSocket->Connect(remote.rtcp);
    // Sockets bound to no particular address leave the local one at 0; it is filled in once the
    // remote address shows which interface is used.
    if (local.rtp.Address() == 0)
        local.rtp.SetAddress(AsyncSocket::LookupIface(remote.rtp.Address()));
    endpoint->SetMSA(local.rtp, local.rtcp, remote.rtp, remote.rtcp, codec, remote.cap.frames,
                     remote.eventPayloadType);
}

void MediaStream::SetMSA(MSA* remoteMsa) {
    if (remoteMsa == nullptr)
        return;
    remote = *remoteMsa;
    if (endpoint == nullptr) {
        // Without an endpoint there is nothing to start; the address waits
        // for GetMSA.
        os_print("MediaStream::SetMSA - no endpoint");
        return;
    }
    Start();
    CriticalSectionLock lock(cs);
    // The endpoint is started before the devices are bound. The microphone is held back while the
    // remote address is 0, as there is nowhere to send; the receive device needs no such address.
    if (source != nullptr && remote.rtp.Address() != 0)
        endpoint->BindMediaSource(source);
    if (sink != nullptr)
        endpoint->BindMediaSink(sink);
}

void MediaStream::ClearMSA() {
    if (endpoint == nullptr)
        return;
    // Only the far end is forgotten. Sockets, endpoint and devices stay, so a later SetMSA can
    // start the stream again.
    remote.rtp.Set(0ul, 0);
    remote.Default();
    endpoint->ClearMSA();
}

// ---- Devices ------------------------------------------------------------------------

void MediaStream::BindTx(OSIO* device) {
    CriticalSectionLock lock(cs);
    source = device;
    if (endpoint != nullptr && device != nullptr)
        endpoint->BindMediaSource(device);
}

void MediaStream::BindRx(OSIO* device) {
    CriticalSectionLock lock(cs);
    sink = device;
    if (endpoint == nullptr || device == nullptr)
        return;
    // A multicast stream is started here, with G.711 A-law whatever the remote capability says,
    // since listening to a group does not depend on SetMSA.
    if (local.rtp.IsMulticast())
        endpoint->SetMSA(local.rtp, local.rtcp, remote.rtp, remote.rtcp, MSCap::kG711Alaw64k, 30,
                         remote.eventPayloadType);
    endpoint->BindMediaSink(device);
}

void MediaStream::BindTxRx(OSIO* device) {
    CriticalSectionLock lock(cs);
    // Only remembered here; the endpoint gets the device as source and sink in SetMSA.
    source = sink = device;
}

void MediaStream::UnbindTx(bool forget) {
    CriticalSectionLock lock(cs);
    if (source == nullptr)
        return;
    if (endpoint != nullptr)
        endpoint->UnbindMediaSource(source, forget);
    source = nullptr;
}

void MediaStream::UnbindRx(bool forget) {
    CriticalSectionLock lock(cs);
    if (sink == nullptr)
        return;
    if (endpoint != nullptr)
        endpoint->UnbindMediaSink(sink, forget);
    sink = nullptr;
}

void MediaStream::UnbindTxRx(bool forget) {
    CriticalSectionLock lock(cs);
    // The source alone is tested, as BindTxRx sets both to the same device.
    if (source == nullptr)
        return;
    if (endpoint != nullptr)
        endpoint->UnbindMediaBoth(source, forget);
    source = sink = nullptr;
}

// ---- Call operations ----------------------------------------------------------------

void MediaStream::CallState(int state) {
    if (endpoint != nullptr)
        endpoint->CallState(state);
}

void MediaStream::Mute(bool on) {
    if (endpoint != nullptr)
        endpoint->Mute(on);
}

void MediaStream::ConferenceAdd(MediaStream* other) {
    // Both streams need an endpoint; otherwise the request is dropped silently. This stream's
    // endpoint is the one that takes the other in.
    if (endpoint != nullptr && other != nullptr && other->endpoint != nullptr)
        endpoint->ConferenceAdd(other->endpoint);
}

void MediaStream::ConferenceRemove(MediaStream* other) {
    if (endpoint != nullptr && other != nullptr && other->endpoint != nullptr)
        endpoint->ConferenceRemove(other->endpoint);
}

void MediaStream::DTMFDigit(char* digits, int value) {
    if (endpoint == nullptr || digits == nullptr)
        return;
    // One call for each character, all with the same value: "12" sends 1 and then 2.
    for (const char* c = digits; *c != 0; ++c)
        endpoint->DTMFDigit(*c, value);
}

void MediaStream::SetDTMFCallback(DTMFCallback callback, void* ctx) {
    dtmfCallback = callback;
    dtmfContext = ctx;
}

int MediaStream::GetRtpStats(_rtp_callstats* stats) {
    if (stats == nullptr)
        return -1;
    *stats = _rtp_callstats{};
    // The caller's structure is already cleared here, so a stream without an endpoint yields -1
    // and zeroed figures, not stale ones.
    if (endpoint == nullptr)
        return -1;
    endpoint->GetStats(stats);
    return 0;
}

// ---- Received DTMF ------------------------------------------------------------------

void MediaStream::ReceiveDTMF(void* ctx, char digit, int duration) {
    auto* stream = static_cast<MediaStream*>(ctx);
    std::lock_guard<std::recursive_mutex> lock(Statics().lock);
    // The queue holds the digit until DeliverDigits removes and deletes it.
    stream->dtmfQueue.Append(new RtpDtmf(digit, duration));
}

void MediaStream::DeliverDTMF(OSObj* self, void*, unsigned long) {
    reinterpret_cast<MediaStream*>(self)->DeliverDigits();
}

void MediaStream::DeliverDigits() {
    std::unique_lock<std::recursive_mutex> lock(Statics().lock);
    // Cleared before the queue is drained, so a digit that arrives while the callback runs can set
    // the trigger again. The loop may take that digit first, and a later run then finds the queue
    // empty and does nothing.
    dtmfTrigger->Clear();
    while (auto* item = static_cast<RtpDtmf*>(dtmfQueue.FirstObject())) {
        dtmfQueue.Remove(item);
        // The lock is shared by every stream, so holding it through the callback would stall port
        // allocation and all other digits. The item is already off the queue and belongs to this
        // call alone.
        lock.unlock();
        char text[2] = {item->digit, 0};
        // The text lives on the stack and is valid only during the callback. Without a callback
        // the digit is discarded.
        if (dtmfCallback != nullptr)
            dtmfCallback(dtmfContext, text, item->duration);
        delete item;
        // Retaken before the loop looks at the head of the queue again, which may have changed
        // meanwhile.
        lock.lock();
    }
}
