/*
 * Recycles a fixed set of receive buffers through a circular array of free ones: Get takes at the
 * read index, Put stores at the write index. Equal indices mean that none is free, so one slot
 * stays empty and count - 1 buffers circulate. A ring given up while buffers are out goes on
 * ringBufferCleanupList, where a timer that sets itself again deletes it once Full holds.
 * Initialise must run before such a ring is freed, since it makes the list that Free appends to.
 */
#include "network/RingBuffer.h"

#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"

#include <sys/eventfd.h>

#include <cstring>

OSIndirectList* ringBufferCleanupList = nullptr;
OSTimerTrigger* ringBufferCleanupTrigger = nullptr;

namespace {

constexpr unsigned long kCleanupMs = 100;
// 50 rounds of 100 ms: a ring whose buffers stay out is reported every 5 s.
constexpr int kReportRounds = 50;
// A buffer out this long is listed in the report.
constexpr uint32_t kHeldLongMs = 30000;

// Guards ringBufferCleanupList, and nothing else: a socket's thread appends
// a ring to it while the clean-up timer walks it.
std::mutex cleanupLock;

}  // namespace

// ---- SocketBuffer ---------------------------------------------------------------------

SocketBuffer::SocketBuffer(RingBuffer* ring) : ring(ring) {
    pool = nullptr;
    area = block;
    size = kDataBytes;
    std::memset(block + kDataBytes, kGuard, kGuardBytes);
    data = area + size;
    length = kReleased;
}

void SocketBuffer::Free() {
    // The exchange lets just one of two racing releases through; the other returns before it
    // changes the buffer.
    if (markedFree.exchange(true)) {
        os_print("SocketBuffer::Free = buffer freed twice!");
        return;
    }
    RingBuffer* home = ring.load();
    if (home == nullptr)
        os_fatal("SocketBuffer::Free");
    // A write that runs past the data area reaches the first guard byte first, so that one byte is
    // looked at.
    if (magic != kMagic || data < area || area[size] != kGuard)
        os_fatal("SocketBuffer::Free - Corrupted buffer %p (data %ld, length %d)", static_cast<void*>(this),
                 static_cast<long>(data - area), length);
    if (InList())
        os_fatal("SocketBuffer::Free of a buffer that is still in a list %p", static_cast<void*>(this));
    // Runs before Put, while the receive thread cannot yet take the buffer and reset it.
    OSCallback::RunList(&callbacks, &ownCallbacks);
    allocated = 0;
    length = kReleased;
    flags = 0;
    // The last touch: once it is back, the ring may be deleted at any time.
    home->Put(this);
}

// ---- RingBuffer ---------------------------------------------------------------------------

RingBuffer::RingBuffer(int count) : freeRing(static_cast<size_t>(count) + 1, nullptr), count(count) {
    buffers.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        buffers.emplace_back(new SocketBuffer(this));
        // With count 32, 31 Puts fit and the last returns -1: that buffer stays owned by the ring
        // but idle, still marked free.
        Put(buffers.back().get());
    }
}

// Put publishes a buffer before it unlocks putLock, so another thread can see the ring full and
// delete it while the releaser is still inside. Taking the lock waits for it to leave.
RingBuffer::~RingBuffer() {
    for (auto& buf : buffers)
        buf->ring.store(nullptr);
    // A releaser may still be leaving Put.
    std::lock_guard<std::mutex> wait(putLock);
}

OSBuf* RingBuffer::Get() {
    const int read = readIndex.load(std::memory_order_relaxed);
    // The acquire pairs with Put's release, so the slot and all that the releaser wrote to the
    // buffer are visible here.
    if (read == writeIndex.load(std::memory_order_acquire))
        return nullptr;
    SocketBuffer* buf = freeRing[static_cast<size_t>(read)];
    // Stored only after the slot was read: from here on Put may overwrite it.
    readIndex.store((read + 1) % count, std::memory_order_release);
    buf->Reset();
    buf->markedFree.store(false);
    return buf;
}

int RingBuffer::Put(OSBuf* given) {
    auto* buf = dynamic_cast<SocketBuffer*>(given);
    if (buf == nullptr || buf->ring.load() != this)
        return -1;
    std::lock_guard<std::mutex> lock(putLock);
    const int write = writeIndex.load(std::memory_order_relaxed);
    const int next = (write + 1) % count;
    if (next == readIndex.load(std::memory_order_acquire))
        return -1;
    freeRing[static_cast<size_t>(write)] = buf;
    writeIndex.store(next, std::memory_order_release);
    if (wakeFd >= 0) {
        eventfd_write(wakeFd, 1);
        wakeFd = -1;
    }
    return 0;
}

int RingBuffer::Size() const {
    const int read = readIndex.load(std::memory_order_acquire);
    const int write = writeIndex.load(std::memory_order_acquire);
    // Adding count keeps the difference from going negative once the write index has wrapped: read
    // 30, write 2 and count 32 give 4.
    return (write - read + count) % count;
}

bool RingBuffer::WakeOnPut(int fd) {
    // Under the releasers' lock, so that no Put slips in between the look
    // and the wish.
    std::lock_guard<std::mutex> lock(putLock);
    if (Size() > 0)
        return false;
    wakeFd = fd;
    return true;
}

void RingBuffer::CancelWake() {
    std::lock_guard<std::mutex> lock(putLock);
    wakeFd = -1;
}

// The caller must not touch the ring after this call: it is deleted already, or the timer may
// delete it at any moment.
void RingBuffer::Free() {
    if (Full()) {
        os_print("RingBuffer::Free - %p deleting...", static_cast<void*>(this));
        delete this;
        return;
    }
    os_print("RingBuffer::Free - %p waiting for buffers to come home...", static_cast<void*>(this));
    {
        std::lock_guard<std::mutex> lock(cleanupLock);
        ringBufferCleanupList->Append(this);
    }
    if (ringBufferCleanupTrigger != nullptr)
        ringBufferCleanupTrigger->SetTimer(kCleanupMs);
}

void RingBuffer::Report() {
    // When nwp equals rp, all buffers are home.
    os_print("RingBuffer::Cleanup - %p rp=%d wp=%d nwp=%d", static_cast<void*>(this), readIndex.load(),
                       writeIndex.load(), (writeIndex.load() + 1) % count);
    for (auto& buf : buffers) {
        if (!buf->IsFree() && os_expired(buf->allocated, kHeldLongMs))
            buf->Print();
    }
}

void RingBuffer::Cleanup(OSObj*, void*, unsigned long) {
    std::lock_guard<std::mutex> lock(cleanupLock);
    OSListIterator it(ringBufferCleanupList);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* ring = static_cast<RingBuffer*>(o);
        if (ring->Full()) {
            os_print("RingBuffer::Cleanup - %p ...all buffers are home", static_cast<void*>(ring));
            ringBufferCleanupList->Remove(ring);
            delete ring;
            continue;
        }
        // The countdown starts at 0, so a waiting ring is reported in its first round, then in
        // every 50th after that.
        if (ring->reportCountdown == 0) {
            ring->Report();
            ring->reportCountdown = kReportRounds;
        }
        --ring->reportCountdown;
    }
    if (ringBufferCleanupList->count > 0)
        ringBufferCleanupTrigger->SetTimer(kCleanupMs);
}

void RingBuffer::Initialise() {
    // The list outlives UnInitialise, so a second Initialise finds the rings that still wait.
    if (ringBufferCleanupList == nullptr)
        ringBufferCleanupList = new OSIndirectList();
    if (ringBufferCleanupTrigger != nullptr)
        return;
    ringBufferCleanupTrigger = new OSTimerTrigger(kCleanupMs, 1);
    ringBufferCleanupTrigger->SetCallback(Cleanup, nullptr, nullptr, 0);
}

void RingBuffer::UnInitialise() {
    // Rings still waiting keep their buffers: a layer may yet release one.
    delete ringBufferCleanupTrigger;
    ringBufferCleanupTrigger = nullptr;
}
