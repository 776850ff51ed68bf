/*
 * Reads fixed-size audio frames from a device file on a dedicated thread and passes them to the
 * bound peer. Each frame goes from ReadFrame through Queue into a bounded list, which Deliver
 * empties on that same thread. Deliver takes bindingLock first and then the queue lock; Attach and
 * Detach take bindingLock, so the peer cannot change during a hand-over. The reader ends for good
 * on a stop request, the end of the file or a read error.
 */
#include "media/UserStreamReceiver.h"

#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "media/PhoneDevice.h"
#include "media/UserStreamCounters.h"
#include "platform/RootPath.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

// Storage for the counters that the sender also changes; it is defined once, here.
std::atomic<uint32_t> UserStreamCounters::received{0};
std::atomic<uint32_t> UserStreamCounters::sent{0};
std::atomic<uint32_t> UserStreamCounters::sendErrors{0};
std::atomic<uint32_t> UserStreamCounters::shortSends{0};

namespace {

constexpr int kTimestampBytes = 4;
// Written into a frame's owner field, the first when it is allocated for reading, the second when
// it is handed over.
constexpr uintptr_t kReadTag = 256;
constexpr uintptr_t kDeliverTag = 257;
// How long the reader waits for a buffer when the pools have none free.
constexpr int kAllocRetryMs = 20;
constexpr uint32_t kFullReportMs = 1000;
constexpr uint32_t kSlowDeliveryMs = 101;

}  // namespace

UserStreamReceiver::UserStreamReceiver(PhoneDevice* device) : device(device) {
    InitializeCriticalSection(&lock);
    os_print("UserStreamReceiver::UserStreamReceiver - phonedev %p", static_cast<void*>(device));
    const std::string path = platform::RootPath(kDevicePath);
    // Without a working wake object the file is not opened, since the reader could not be stopped
    // while waiting. A negative fd then leaves timer and thread uncreated, which the destructor
    // allows for.
    fd = wake.Ready() ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        os_print("UserStreamReceiver::UserStreamReceiver - open %s failed %d, fdin %d", path.c_str(), errno, fd);
        return;
    }
    if (ioctl(fd, PhoneDevice::kStreamControl, 1UL) != 0)
        os_print("UserStreamReceiver::UserStreamReceiver - stream start failed %d", errno);
    statsTimer = new OSTimerTrigger(kStatsMs, 1);
    // The pointer is only carried through the timer: StatsTimer casts it back with the same
    // reinterpret_cast, and the two must stay a pair.
    statsTimer->SetCallback(StatsTimer, reinterpret_cast<OSObj*>(this), nullptr, 0);
    statsTimer->SetTimer(kStatsMs);
    // The thread starts last, so it finds the descriptor and the other members already set up.
    const int err = pthread_create(&reader, &std_thread_attr, ReaderMain, this);
    if (err != 0)
        os_print("UserStreamReceiver::UserStreamReceiver - pthread_create failed %d", err);
    readerStarted = err == 0;
}

UserStreamReceiver::~UserStreamReceiver() {
    UnBind();
    // The flag ends the loop if the reader is busy delivering; the wake call ends a wait for data
    // or for a free buffer.
    stop.store(true);
    wake.Stop();
    if (readerStarted)
        pthread_join(reader, nullptr);
    // After the join: the reader no longer holds the descriptor.
    if (fd >= 0) {
        if (ioctl(fd, PhoneDevice::kStreamControl, 0UL) != 0)
            os_print("UserStreamReceiver::~UserStreamReceiver - stream stop failed %d", errno);
        close(fd);
    }
    delete statsTimer;
    {
        CriticalSectionLock held(lock);
        frames.Flush();
    }
    DeleteCriticalSection(&lock);
}

void UserStreamReceiver::Attach(OSIO* other) {
    std::lock_guard<std::recursive_mutex> held(bindingLock);
    OSIO::Attach(other);
}

void UserStreamReceiver::Detach() {
    std::lock_guard<std::recursive_mutex> held(bindingLock);
    OSIO::Detach();
}

// ---- the reader thread ----------------------------------------------------------------

void* UserStreamReceiver::ReaderMain(void* self) {
    static_cast<UserStreamReceiver*>(self)->ReadLoop();
    return nullptr;
}

void UserStreamReceiver::ReadLoop() {
    while (!stop.load()) {
        OSBuf* frame = OSBuf::TryAlloc(kFrameBytes + kTimestampBytes);
        if (frame == nullptr) {
            if (wake.StoppedWithin(kAllocRetryMs))
                break;
            continue;
        }
        frame->owner = kReadTag;
        // Audio is placed at the end of the buffer to leave room in front. With a size of 244 it
        // starts at offset 4, just behind the space for the timestamp.
        unsigned char* into = frame->area + frame->size - kFrameBytes;
        if (!ReadFrame(into)) {
            frame->Free();
            break;
        }
        frame->data = into;
        frame->length = kFrameBytes;
        if (device->Timestamped()) {
            // Stamps run 0, 240, 480 and wrap at 2^32, in the host's byte order. They advance
            // before Queue decides, so a dropped frame shows as a gap.
            frame->PushData(reinterpret_cast<const unsigned char*>(&timestamp), kTimestampBytes);
            timestamp += kTimestampStep;
        }
        Queue(frame);
    }
    // Also set when the file ended or failed, so Stopped() tells that the reader is finished.
    stop.store(true);
}

// The driver may return part of a frame, say 100 bytes and then 140; the loop gathers all 240. On
// false the caller frees the buffer, and a partial frame is lost with it.
bool UserStreamReceiver::ReadFrame(unsigned char* into) {
    int have = 0;
    while (have < kFrameBytes) {
        const platform::ReaderWake::Result ready = wake.Wait(fd);
        if (ready == platform::ReaderWake::Result::Stopped)
            return false;
        // A failed wait is treated as a failed read, so both share the errno handling below,
        // including the retry after EINTR.
        const ssize_t n = ready == platform::ReaderWake::Result::Readable
                              ? read(fd, into + have, static_cast<size_t>(kFrameBytes - have))
                              : -1;
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            os_print("UserStreamReceiver::Main - read error %d", errno);
            return false;
        }
        have += static_cast<int>(n);
    }
    return true;
}

void UserStreamReceiver::Queue(OSBuf* frame) {
    bool dropped = false;
    {
        CriticalSectionLock held(lock);
        // With eight frames waiting the new one is dropped and the older ones stay.
        if (frames.count < kMaxQueued) {
            frames.Append(frame);
        } else {
            dropped = true;
            const uint32_t now = os_clock();
            // fullReported lets the first drop be logged whatever the clock shows. The unsigned
            // difference survives a clock wrap: from 0xFFFFFF00 to 0xF4 is 500, still too soon for
            // another message.
            if (!fullReported || now - lastFullReport >= kFullReportMs) {
                os_print("UserStreamReceiver::Main - rxq full!!!");
                lastFullReport = now;
                fullReported = true;
            }
            lastFull = now;
            fullSeen = true;
        }
    }
    if (dropped)
        frame->Free();
    else
        Deliver();
}

void UserStreamReceiver::Deliver() {
    // Taken before the locks, so the time logged at the end includes waiting for a binding change.
    const uint32_t start = os_clock();
    std::lock_guard<std::recursive_mutex> bound(bindingLock);
    CriticalSectionLock held(lock);
    if (fullSeen && start - lastFull < kFullReportMs)
        os_print("UserStreamReceiver::_Receive - rxq size %d", static_cast<int>(frames.count));
    while (auto* frame = static_cast<OSBuf*>(frames.FirstObject())) {
        frames.Remove(frame);
        frame->owner = kDeliverTag;
        UserStreamCounters::received.fetch_add(1, std::memory_order_relaxed);
        // The queue lock is released while the peer works, and taken again because the loop and
        // the guard's destructor both expect it held. The frame is not touched after the call.
        LeaveCriticalSection(&lock);
        peer->DataIndication(frame);
        EnterCriticalSection(&lock);
    }
    const uint32_t took = os_clock() - start;
    if (took >= kSlowDeliveryMs)
        os_print("UserStreamReceiver::_Receive - time %lu", static_cast<unsigned long>(took));
}

// ---- statistics, on the owner's thread ---------------------------------------------------

void UserStreamReceiver::StatsTimer(OSObj* self, void*, unsigned long) {
    auto* receiver = reinterpret_cast<UserStreamReceiver*>(self);
    // exchange reads and clears in one step, so a count added by another thread is not lost. The
    // counters are class-wide: two receivers would split the figures between their lines.
    os_print("UserStreamReceiver::Timer - rx %lu, tx %lu, txe %lu, txt %lu",
             static_cast<unsigned long>(UserStreamCounters::received.exchange(0)),
             static_cast<unsigned long>(UserStreamCounters::sent.exchange(0)),
             static_cast<unsigned long>(UserStreamCounters::sendErrors.exchange(0)),
             static_cast<unsigned long>(UserStreamCounters::shortSends.exchange(0)));
    receiver->statsTimer->Clear();
}
