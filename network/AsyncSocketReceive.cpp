// AsyncSocket: the receive path. On each wake the monitor thread reads what
// an asynchronous socket has ready, up to a budget, into as few pooled buffers
// as the bytes need (datagrams each whole in a buffer of their own, several
// per system call), and hands the whole batch to the receive queue at once;
// the queue's trigger then delivers it to the layer above on the owner's
// thread (DeliverReceived, Receive). Reading stops while ten buffers wait
// undelivered and resumes once delivery has brought them down to two. A
// synchronous socket reads one buffer at a time on its own thread and hands
// it up at once. The in-band events travel the same road from any thread.

#include "network/AsyncSocket.h"

#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "network/RingBuffer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <typeinfo>

namespace {

// What one wake reads at most: more waits for the next round, so that one
// busy peer cannot keep the monitor from the other sockets, and the memory
// one socket holds stays bounded.
constexpr int kReadBudget = 64 * 1024;
// Datagrams one wake reads at most. The first system call asks for a few,
// and each one that comes back full asks for four times as many. A socket
// whose last wakes each brought one datagram (requests and answers, one at
// a time) asks for two: each slot asked for takes a buffer from the pools
// before the call, and a call that comes back short shows that nothing more
// waits. A single lone wake does not count: a burst begins with one.
constexpr int kDatagramBudget = 32;
constexpr int kFirstDatagramAsk = 4;
constexpr int kFirstDatagramAskWhenLone = 2;
constexpr int kLoneWakes = 2;
// Pooled buffers one stream read fills at most: the budget in the largest
// pool's buffers (1690 bytes each, behind the header room).
constexpr int kMaxReadBuffers = 40;
// A read of a synchronous socket takes at most this much unless big buffers
// are set, so that it fits a buffer of the socket's ring.
constexpr int kMaxRead = 1600;
// From this size on a big-buffer read takes a heap block, so that the pools
// need no buffer larger than their largest.
constexpr int kLargeRead = 1680;
// A buffer's length is 16 bits.
constexpr int kMaxBlock = 65535;
// Back-pressure, counted in buffers: a wake reads only while fewer than ten
// wait undelivered, and reading resumes once delivery has left two.
constexpr int kStopReadingAt = 10;
constexpr int kResumeReadingAt = 2;
constexpr uint32_t kDeliveryBudgetMs = 100;
constexpr int kSourceBytes = static_cast<int>(sizeof(sockaddr_in));

// The most a receive buffer of the largest pool holds behind its header room.
int FullBuffer() { return static_cast<int>(KERNELCFG->bufSize[3]) - 1 - AsyncSocket::kReceiveRoom; }

// Behind each datagram buffer of a batch, room for the rest of a datagram too
// large for the buffer. The reading thread's own; only large datagrams touch
// its pages.
unsigned char* Overflow(int slot) {
    thread_local std::unique_ptr<unsigned char[]> area;
    if (!area)
        area.reset(new unsigned char[static_cast<size_t>(kDatagramBudget) * kMaxBlock]);
    return area.get() + static_cast<size_t>(slot) * kMaxBlock;
}

// Behind the one buffer of a synchronous socket's read, room for the rest of
// a datagram too large for it; the socket thread's own, null when it could
// not be had (such a datagram is then dropped as too large).
unsigned char* Spill() {
    thread_local std::unique_ptr<unsigned char[]> area(new (std::nothrow) unsigned char[kMaxBlock]);
    return area.get();
}

void FreeBlock(OSObj*, void* block, unsigned long) { delete[] static_cast<unsigned char*>(block); }

void FreeAll(OSBuf** bufs, int from, int to) {
    for (int i = from; i < to; ++i)
        bufs[i]->Free();
}

}  // namespace

// The slots of one recvmmsg call: a pooled buffer each, with the overflow
// behind it and room for the source address. After a call, the buffers from
// used to taken went unused.
struct AsyncSocket::DatagramSlots {
    OSBuf* bufs[kDatagramBudget];
    iovec parts[kDatagramBudget][2];
    mmsghdr messages[kDatagramBudget];
    sockaddr_in sources[kDatagramBudget];
    int taken = 0;
    int used = 0;

    // Takes up to n buffers of the largest pool; the number taken.
    int Take(AsyncSocket* s, int n) {
        used = 0;
        for (taken = 0; taken < std::min(n, kDatagramBudget); ++taken) {
            OSBuf* buf = s->AllocBuffer(FullBuffer());
            if (buf == nullptr)
                break;
            const size_t room = static_cast<size_t>(buf->size - AsyncSocket::kReceiveRoom);
            bufs[taken] = buf;
            parts[taken][0] = iovec{buf->area + AsyncSocket::kReceiveRoom, room};
            parts[taken][1] = iovec{Overflow(taken), kMaxBlock - room};
            messages[taken] = mmsghdr{};
            messages[taken].msg_hdr.msg_name = &sources[taken];
            messages[taken].msg_hdr.msg_namelen = sizeof sources[taken];
            messages[taken].msg_hdr.msg_iov = parts[taken];
            messages[taken].msg_hdr.msg_iovlen = 2;
        }
        return taken;
    }
};

// ---- In-band events, from any thread --------------------------------------------------

void AsyncSocket::WriteEvent(OSBuf* buf, unsigned char reason, int value) {
    buf->data = buf->area + buf->size - kEventBytes;
    buf->length = 0;
    buf->data[0] = reason == 0 ? 0 : 1;
    buf->data[1] = reason;
    const uint32_t v = static_cast<uint32_t>(value);
    buf->data[2] = static_cast<unsigned char>(v >> 24);
    buf->data[3] = static_cast<unsigned char>(v >> 16);
    buf->data[4] = static_cast<unsigned char>(v >> 8);
    buf->data[5] = static_cast<unsigned char>(v);
}

OSBuf* AsyncSocket::EventBuffer(unsigned char reason, int value) {
    OSBuf* buf = OSBuf::TryAlloc(kReceiveRoom + kEventBytes);
    if (buf != nullptr)
        WriteEvent(buf, reason, value);
    return buf;
}

bool AsyncSocket::ClaimDisconnect() {
    if (disconnected.exchange(true))
        return false;
    // A connection that has ended no longer holds a pending place.
    LeavePending();
    // Nothing is read after the disconnected event, so it comes after all data.
    running.store(false);
    state.store(kClosing);
    return true;
}

void AsyncSocket::QueueDisconnect(unsigned char reason, int value) {
    if (!ClaimDisconnect())
        return;
    OSBuf* buf = EventBuffer(reason, value);
    if (buf != nullptr) {
        ProcessData(buf);
        return;
    }
    pendingValue.store(value);
    pendingReason.store(reason);
    WakeMonitorThread();
}

bool AsyncSocket::RetryPendingEvent() {
    const unsigned char reason = pendingReason.load();
    if (reason == 0)
        return true;
    OSBuf* buf = EventBuffer(reason, pendingValue.load());
    if (buf == nullptr)
        return false;
    pendingReason.store(0);
    ProcessData(buf);
    return true;
}

void AsyncSocket::Stall(uint32_t ms) {
    stalledUntil.store(os_clock() + ms);
    stalled.store(true);
}

// ---- Buffers ----------------------------------------------------------------------------

OSBuf* AsyncSocket::AllocBuffer(int size) {
    if (async || ring == nullptr)
        return OSBuf::TryAlloc(size + kReceiveRoom);
    OSBuf* buf = ring->Get();
    if (buf == nullptr) {
        ringMisses.fetch_add(1);
        ringMissed.store(true);
    }
    return buf;
}

OSBuf* AsyncSocket::AllocLarge(int size) {
    OSBuf* buf = OSBuf::TryAlloc(0);
    if (buf == nullptr)
        return nullptr;
    auto* block = new (std::nothrow) unsigned char[static_cast<size_t>(size) + kReceiveRoom];
    OSCallback* release = block != nullptr ? OSCallback::Alloc(nullptr, FreeBlock, nullptr, block, 0) : nullptr;
    if (release == nullptr) {
        delete[] block;
        buf->Free();
        return nullptr;
    }
    buf->AddCallback(release, true);
    buf->area = block;
    buf->size = size + kReceiveRoom;
    buf->data = block + buf->size;
    buf->length = 0;
    return buf;
}

// ---- Reading, on the serving thread -------------------------------------------------------

void AsyncSocket::Poll() {
    if (listening.load()) {
        AcceptOne();
        return;
    }
    if (!reading.load() || tls_state.load() == kTlsHandshake || descriptor.load() < 0)
        return;
    if (async)
        ReadBatch();
    else
        ReadOwn();
}

void AsyncSocket::ReadBatch() {
    const bool mayRead = OpenBatch();
    const bool secure = tls_state.load() == kTlsEstablished;
    if (!secure && mayRead && type == SOCK_DGRAM) {
        ReadDatagrams();  // hands the batch over itself
        return;
    }
    if (secure)
        ReadSecure();
    else if (mayRead)
        ReadStream();
    HandOverBatch();
}

bool AsyncSocket::OpenBatch() {
    CriticalSectionLock lock(socketLock);
    batchOpen = true;
    if (Undelivered() < kStopReadingAt)
        return true;
    dont_read.store(true);
    return false;
}

void AsyncSocket::HandOverBatch() {
    bool moved;
    {
        CriticalSectionLock lock(socketLock);
        batchOpen = false;
        moved = MoveBatch();
    }
    if (moved)
        WakeOwner();
}

void AsyncSocket::PassOnBatch() {
    bool moved;
    {
        CriticalSectionLock lock(socketLock);
        moved = MoveBatch();
    }
    if (moved)
        WakeOwner();
}

bool AsyncSocket::MoveBatch() {
    // The socket lock is held: the owner's delivery, which takes it too,
    // finds each part of the batch whole or not at all. Whatever joins the
    // batch while it is open goes through here, so an empty one has nothing
    // for the owner.
    if (batch.count == 0)
        return false;
    // The batch has no trigger: plain list steps.
    CriticalSectionLock triggers(OS_CRITICAL_TRIGGER);
    while (auto* buf = static_cast<OSBuf*>(batch.FirstObject())) {
        batch.OSLinkList::Remove(buf);
        AppendReceived(buf);
    }
    return true;
}

void AsyncSocket::AppendReceived(OSBuf* buf) {
    // The socket lock is held. The queue's trigger is looked at only once the
    // lock is free again (WakeOwner), so that the owner, woken, does not at
    // once wait for it.
    CriticalSectionLock triggers(OS_CRITICAL_TRIGGER);
    receiveQueue.OSLinkList::Append(buf);
}

void AsyncSocket::WakeOwner() { receiveQueue.CheckTrigger(); }

void AsyncSocket::ReadStream() {
    int budget = kReadBudget;
    // Without big buffers the first read takes what one buffer holds without
    // asking first how much waits: most wakes bring no more than that, and an
    // end or an error shows in the read itself.
    int ready = bigBuffers.load() ? ReadableBytes() : FullBuffer();
    for (bool first = true; budget > 0 && running.load(); first = false) {
        if (ready < 0)
            return;
        if (ready == 0) {
            // Readable with nothing to read: the stream has ended or broken,
            // which a read tells. Later in a wake, the bytes are just all read.
            if (first)
                ReadOne();
            return;
        }
        int want = std::min(ready, budget);
        const bool large = bigBuffers.load() && want >= kLargeRead;
        if (large)
            want = std::min(want, kMaxBlock);
        const int got = large ? ReadLargeBlock(want) : ReadPooled(want);
        if (got < want)
            return;
        budget -= got;
        ready = ReadableBytes();
    }
}

int AsyncSocket::ReadPooled(int want) {
    // Every buffer but the last is filled; the last is the smallest that
    // holds the rest.
    OSBuf* bufs[kMaxReadBuffers];
    iovec parts[kMaxReadBuffers];
    int n = 0;
    for (int left = want; left > 0 && n < kMaxReadBuffers; ++n) {
        OSBuf* buf = AllocBuffer(std::min(left, FullBuffer()));
        if (buf == nullptr)
            break;
        const int take = std::min(left, buf->size - kReceiveRoom);
        parts[n] = iovec{buf->area + buf->size - take, static_cast<size_t>(take)};
        bufs[n] = buf;
        left -= take;
    }
    if (n == 0) {
        // No buffer: the bytes stay in the system's buffer and are read later.
        Stall(kStallMs);
        return 0;
    }
    return ReadInto(bufs, parts, n);
}

int AsyncSocket::ReadLargeBlock(int want) {
    OSBuf* buf = AllocLarge(want);
    if (buf == nullptr) {
        Stall(kStallMs);
        return 0;
    }
    if (trace.load() >= 1) {
        char rText[INET_ADDRSTRLEN], lText[INET_ADDRSTRLEN];
        SockAddr rs = Remote(), ls = Local();
        Trace("%d AsyncSocket::Poll recvfrom() LargeBuffer Used %d for %s:%u on %s:%u", descriptor.load(), want,
              rs.AddressStr(rText), rs.Port(), ls.AddressStr(lText), ls.Port());
    }
    iovec part{buf->area + buf->size - want, static_cast<size_t>(want)};
    return ReadInto(&buf, &part, 1);
}

int AsyncSocket::ReadInto(OSBuf** bufs, iovec* parts, int n) {
    const ssize_t got = readv(descriptor.load(), parts, n);
    const int err = errno;
    if (got <= 0) {
        FreeAll(bufs, 1, n);
        if (got < 0)
            ReadFailed(bufs[0], err);
        else
            ReadEnded(bufs[0]);
        return 0;
    }
    size_t left = static_cast<size_t>(got);
    for (int i = 0; i < n; ++i) {
        const size_t take = std::min(left, parts[i].iov_len);
        left -= take;
        // Nothing is passed on behind a disconnected event.
        if (take == 0 || !running.load()) {
            bufs[i]->Free();
            continue;
        }
        // A short read leaves the bytes at the front of the last part.
        bufs[i]->data = static_cast<unsigned char*>(parts[i].iov_base);
        bufs[i]->length = static_cast<unsigned short>(take);
        PassReceived(bufs[i], nullptr);
    }
    return static_cast<int>(got);
}

void AsyncSocket::ReadDatagrams() {
    DatagramSlots slots;
    int left = kDatagramBudget;
    int bytes = 0;
    int ask = loneDatagramWakes >= kLoneWakes ? kFirstDatagramAskWhenLone : kFirstDatagramAsk;
    for (; left > 0 && bytes < kReadBudget && running.load(); ask *= 4) {
        const int n = std::min(ask, left);
        const int got = ReadDatagramBatch(slots, n, &bytes);
        left -= got;
        if (got < n)
            break;
        // A full call: more may wait. The owner, whose wake-up takes longer
        // than the next call, starts on these meanwhile.
        PassOnBatch();
    }
    // The slots a short call left unused go back to the pools once the owner
    // has what the call brought.
    HandOverBatch();
    FreeAll(slots.bufs, slots.used, slots.taken);
    const bool lone = kDatagramBudget - left == 1;
    loneDatagramWakes = lone ? std::min(loneDatagramWakes + 1, kLoneWakes) : 0;
}

int AsyncSocket::ReadDatagramBatch(DatagramSlots& slots, int n, int* bytes) {
    if (slots.Take(this, n) == 0) {
        // No buffer: the datagrams wait in the system's buffer meanwhile.
        Stall(kStallMs);
        return 0;
    }
    const int got =
        recvmmsg(descriptor.load(), slots.messages, static_cast<unsigned>(slots.taken), MSG_DONTWAIT, nullptr);
    const int err = errno;
    if (got <= 0) {
        slots.used = 1;
        ReadFailed(slots.bufs[0], got < 0 ? err : EAGAIN);
        return 0;
    }
    for (int i = 0; i < got; ++i) {
        // Nothing is passed on behind a disconnected event.
        if (!running.load()) {
            FreeAll(slots.bufs, i, got);
            break;
        }
        const msghdr& header = slots.messages[i].msg_hdr;
        *bytes += static_cast<int>(slots.messages[i].msg_len);
        PassDatagram(slots.bufs[i], static_cast<int>(slots.messages[i].msg_len), header.msg_flags, slots.sources[i],
                     Overflow(i));
    }
    slots.used = got;
    return got;
}

void AsyncSocket::PassDatagram(OSBuf* buf, int length, int flags, const sockaddr_in& source,
                               const unsigned char* rest) {
    const int room = buf->size - kReceiveRoom;
    if ((flags & MSG_TRUNC) != 0 || length == 0) {
        // Empty, or too long for any buffer (whose length is 16 bits).
        if (length != 0) {
            char text[INET_ADDRSTRLEN];
            SockAddr from(reinterpret_cast<const sockaddr*>(&source));
            os_print("%d AsyncSocket::Poll - datagram of more than %d bytes from %s:%u dropped: no room to read it whole",
                descriptor.load(), length, from.AddressStr(text), from.Port());
        }
        buf->Free();
        return;
    }
    OSBuf* whole = buf;
    if (length > room) {
        // A datagram larger than a pooled buffer goes whole into a heap block
        // of its own, rather than being cut.
        whole = AllocLarge(length);
        if (whole != nullptr) {
            whole->data = whole->area + kReceiveRoom;
            std::memcpy(whole->data, buf->area + kReceiveRoom, static_cast<size_t>(room));
            std::memcpy(whole->data + room, rest, static_cast<size_t>(length - room));
        }
        buf->Free();
        if (whole == nullptr) {
            os_print("%d AsyncSocket::Poll - datagram of %d bytes dropped: no buffer", descriptor.load(), length);
            return;
        }
    } else {
        whole->data = whole->area + kReceiveRoom;
    }
    whole->length = static_cast<unsigned short>(length);
    PassReceived(whole, &source);
}

// One read of a synchronous socket: a buffer of its ring (or a heap block) of
// the size the descriptor has ready.
void AsyncSocket::ReadOwn() {
    if (tls_state.load() == kTlsEstablished) {
        ReadSecure();
        return;
    }
    // The thread waits for the descriptor, up to a second, or until it is woken.
    if (WaitOwn(POLLIN, 1000) <= 0)
        return;
    if (type == SOCK_DGRAM)
        ReadOwnDatagram();
    else
        ReadOne();
}

// A datagram in one call, without asking its size first (FIONREAD cost a
// system call per datagram, as much as the read): into a buffer of the ring,
// what does not fit into the spill area, from which PassDatagram puts a
// large datagram together whole.
void AsyncSocket::ReadOwnDatagram() {
    OSBuf* buf = AllocBuffer(kMaxRead);
    if (buf == nullptr) {
        // No buffer: the datagram stays in the system's buffer and is read later.
        Stall(kStallMs);
        return;
    }
    const int room = buf->size - kReceiveRoom;
    unsigned char* spill = Spill();
    iovec parts[2] = {{buf->area + kReceiveRoom, static_cast<size_t>(room)},
                      {spill, static_cast<size_t>(kMaxBlock - room)}};
    sockaddr_in source{};
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = parts;
    message.msg_iovlen = spill != nullptr ? 2 : 1;
    pendingReceive = buf;
    const ssize_t got = recvmsg(descriptor.load(), &message, 0);
    const int err = errno;
    pendingReceive = nullptr;
    if (got < 0) {
        ReadFailed(buf, err);
        return;
    }
    PassDatagram(buf, static_cast<int>(got), message.msg_flags, source, spill);
}

void AsyncSocket::ReadOne() {
    int want = 0;
    OSBuf* buf = ChooseBuffer(&want);
    if (buf == nullptr)
        return;
    ReadSingle(buf, want);
}

int AsyncSocket::ReadableBytes() {
    int count = 0;
    if (ioctl(descriptor.load(), FIONREAD, &count) == 0)
        return count;
    TraceRead("ioctl()", errno, "");
    return -1;
}

OSBuf* AsyncSocket::ChooseBuffer(int* want) {
    // A plain stream read takes what fits in one buffer; only a datagram or
    // a big-buffer read needs to know first how much is waiting.
    const bool datagram = type == SOCK_DGRAM;
    int count = kMaxRead;
    if ((datagram || bigBuffers.load()) && (count = ReadableBytes()) < 0)
        return nullptr;
    // With nothing readable a stream is at its end or broken; a buffer is
    // still taken, to become the event.
    *want = std::min(count > 0 ? count : kEventBytes, kMaxBlock);
    OSBuf* buf;
    if (datagram)
        buf = *want > kMaxRead ? AllocLarge(*want) : AllocBuffer(*want);
    else if (!bigBuffers.load())
        buf = AllocBuffer(*want = std::min(*want, kMaxRead));
    else
        buf = *want < kLargeRead ? AllocBuffer(*want) : AllocLarge(*want);
    // No buffer: the bytes stay in the system's buffer and are read later.
    if (buf == nullptr)
        Stall(kStallMs);
    return buf;
}

void AsyncSocket::ReadSingle(OSBuf* buf, int want) {
    const int fd = descriptor.load();
    const bool datagram = type == SOCK_DGRAM;
    pendingReceive = buf;
    unsigned char* into = buf->area + buf->size - want;
    sockaddr_in source{};
    socklen_t sourceLength = sizeof source;
    const ssize_t got = datagram ? recvfrom(fd, into, static_cast<size_t>(want), MSG_TRUNC,
                                            reinterpret_cast<sockaddr*>(&source), &sourceLength)
                                 : recv(fd, into, static_cast<size_t>(want), 0);
    const int err = errno;
    pendingReceive = nullptr;
    if (got < 0) {
        ReadFailed(buf, err);
        return;
    }
    if (datagram && got > want) {
        char text[INET_ADDRSTRLEN];
        SockAddr from(reinterpret_cast<const sockaddr*>(&source));
        os_print("%d AsyncSocket::Poll - datagram of %d bytes from %s:%u dropped: no room to read it whole", fd,
            static_cast<int>(got), from.AddressStr(text), from.Port());
        buf->Free();
        return;
    }
    if (got == 0) {
        ReadEnded(buf);
        return;
    }
    buf->data = into;
    buf->length = static_cast<unsigned short>(got);
    PassReceived(buf, datagram ? &source : nullptr);
}

void AsyncSocket::ReadFailed(OSBuf* buf, int err) {
    if (err == EINTR) {
        // Interrupted before anything was read: the bytes are still there
        // and the next round reads them.
        os_print("%d AsyncSocket::Poll - EINTR", descriptor.load());
        buf->Free();
        return;
    }
    if (WouldBlock(err)) {
        TraceRead("recvfrom()", err, "(EAGAIN recoverable)");
        buf->Free();
        return;
    }
    TraceRead("recvfrom()", err, "");
    if (!ClaimDisconnect()) {
        buf->Free();
        return;
    }
    WriteEvent(buf, ReasonError, err);
    ProcessData(buf);
}

void AsyncSocket::ReadEnded(OSBuf* buf) {
    if (type == SOCK_DGRAM || !ClaimDisconnect()) {
        buf->Free();
        return;
    }
    Trace("%d AsyncSocket::Poll - recvfrom returned zero - normal close", descriptor.load());
    WriteEvent(buf, ReasonClosed, 0);
    ProcessData(buf);
}

void AsyncSocket::TraceRead(const char* call, int err, const char* note) {
    if (trace.load() < 1)
        return;
    char rText[INET_ADDRSTRLEN], lText[INET_ADDRSTRLEN];
    SockAddr rs = Remote(), ls = Local();
    Trace("%d AsyncSocket::Poll %s errno=%d%s for %s:%u on %s:%u", descriptor.load(), call, err, note,
          rs.AddressStr(rText), rs.Port(), ls.AddressStr(lText), ls.Port());
}

void AsyncSocket::PassReceived(OSBuf* buf, const sockaddr_in* source) {
    if (source != nullptr) {
        // The source travels in front of the data until the delivery.
        sockaddr_in from = *source;
        from.sin_family = AF_INET;
        std::memcpy(buf->data - kSourceBytes, &from, kSourceBytes);
    }
    if (trace.load() >= 2) {
        char text[INET_ADDRSTRLEN];
        SockAddr from = source != nullptr ? SockAddr(reinterpret_cast<const sockaddr*>(source)) : Remote();
        Trace("%d AsyncSocket::Poll - Received %d bytes from %s:%u", descriptor.load(), buf->length,
              from.AddressStr(text), from.Port());
        OSBuf::print_area(buf->data, buf->length);
    }
    ProcessData(buf);
}

void AsyncSocket::ProcessData(OSBuf* buf) {
    if (!async) {
        Receive(buf);
        return;
    }
    bool queued = false;
    {
        CriticalSectionLock lock(socketLock);
        // While a wake of the monitor thread reads, whatever comes, from any
        // thread, joins its batch: the owner gets it all in one delivery, in
        // order. A wake that has begun reads on to its budget; the next one
        // waits for the delivery.
        if (batchOpen)
            batch.OSLinkList::Append(buf);
        else
            AppendReceived(buf);
        queued = !batchOpen;
        if (Undelivered() >= kStopReadingAt)
            dont_read.store(true);
    }
    if (queued)
        WakeOwner();
}

// ---- Delivery on the owner's thread --------------------------------------------------

void AsyncSocket::_QCallback(OSObj* self, void*, unsigned long) {
    reinterpret_cast<AsyncSocket*>(self)->DeliverReceived();
}

void AsyncSocket::DeliverReceived() {
    deliveringOn.store(os_thread_id(), std::memory_order_relaxed);
    if (!DeliverRound())
        return;  // released: its close has pushed out what was held
    moreToDeliver.store(false, std::memory_order_relaxed);
    deliveringOn.store(0, std::memory_order_relaxed);
    PushHeldOutput();
}

bool AsyncSocket::DeliverRound() {
    const uint64_t me = generation;
    int queued;
    {
        CriticalSectionLock lock(socketLock);
        queued = static_cast<int>(receiveQueue.count);
    }
    if (!DeliverQueued(queued, me))
        return false;
    ReArm();
    return true;
}

bool AsyncSocket::DeliverQueued(int queued, uint64_t me) {
    // The time the round may take is looked at only from its second buffer on.
    const uint32_t start = queued > 1 ? os_clock() : 0;
    for (int i = 0; i < queued; ++i) {
        if (i > 0 && os_expired(start, kDeliveryBudgetMs))
            return true;  // the rest comes in the next round
        bool wake = false;
        OSBuf* buf = TakeReceived(&wake);
        if (buf == nullptr)
            return true;
        if (wake) {
            Trace("AsyncSocket::_QCallback - waking monitor thread");
            WakeMonitorThread();
        }
        if (pendingAccept.waiting) {
            // The end of an accepted socket's handshake, for its listener.
            moreToDeliver.store(false, std::memory_order_relaxed);
            HandOverAccepted(buf);
            return IsRegistered(me);
        }
        moreToDeliver.store(i + 1 < queued, std::memory_order_relaxed);
        Receive(buf);
        // The layer above may have released the socket.
        if (!IsRegistered(me))
            return false;
    }
    return true;
}

void AsyncSocket::ReArm() {
    // The trigger stays fired while its round delivers, so that buffers queued
    // meanwhile do not make it ready again for what this round takes anyway.
    // Re-armed once the round is over, it is ready at once when buffers still
    // wait (those queued meanwhile, or the rest of a round that ran out of
    // time), and otherwise waits for the next one: the queue's count is
    // looked at under the socket lock, which every append holds, so no buffer
    // goes unnoticed.
    CriticalSectionLock lock(socketLock);
    receiveTrigger->Clear();
}

OSBuf* AsyncSocket::TakeReceived(bool* wake) {
    CriticalSectionLock lock(socketLock);
    auto* buf = static_cast<OSBuf*>(receiveQueue.FirstObject());
    if (buf == nullptr)
        return nullptr;
    receiveQueue.Remove(buf);
    if (dont_read.load() && Undelivered() <= kResumeReadingAt) {
        dont_read.store(false);
        *wake = true;
    }
    return buf;
}

void AsyncSocket::Receive(OSBuf* buf) {
    OSIO* up;
    SockAddr local, far;
    {
        CriticalSectionLock lock(socketLock);
        up = peer;
        local = local_sin;
        far = remote;
    }
    if (up == nullptr) {
        // No layer is bound (any more): nobody takes the buffer.
        buf->Free();
        return;
    }
    if (buf->length == 0) {
        ReceiveEvent(up, buf);
        return;
    }
    // The layer's class names the holder in a buffer dump.
    buf->owner = reinterpret_cast<uintptr_t>(&typeid(*up));
    buf->localAddress = static_cast<uint32_t>(local.AddressNet());
    buf->localPort = local.PortNet();
    if (type == SOCK_DGRAM) {
        SockAddr source(reinterpret_cast<const sockaddr*>(buf->data - kSourceBytes));
        buf->remoteAddress = static_cast<uint32_t>(source.AddressNet());
        buf->remotePort = source.PortNet();
        up->DatagramIndication(buf, &source, &source);
        return;
    }
    buf->remoteAddress = static_cast<uint32_t>(far.AddressNet());
    buf->remotePort = far.PortNet();
    up->DataIndication(buf);
}

void AsyncSocket::ReceiveEvent(OSIO* up, OSBuf* buf) {
    // An in-band event (a datagram of no bytes is never queued).
    const unsigned char code = buf->data[0];
    const auto reason = static_cast<OSIOReason>(buf->data[1]);
    int value = 0;
    if (code == 1 && reason == ReasonError)
        value = static_cast<int>(static_cast<uint32_t>(buf->data[2]) << 24 | static_cast<uint32_t>(buf->data[3]) << 16 |
                                 static_cast<uint32_t>(buf->data[4]) << 8 | buf->data[5]);
    buf->Free();
    if (code == 0)
        up->ConnectIndication(nullptr);
    else if (code == 1)
        up->DisconnectIndication(reason, value);
}
