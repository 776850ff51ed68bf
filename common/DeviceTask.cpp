/*
 * A reader thread waits on a device file, reads it into buffers and appends them to a queue;
 * callbacks on the owner's thread take them off one at a time and pass them to Receive, whole or
 * split into lines. The lock guards the queue and keeps the descriptor open while Send writes to
 * it. Stop sets a flag, wakes and joins the reader and only then closes the file. A task that has
 * been stopped cannot be started again.
 */
#include "common/DeviceTask.h"

#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// How long the reader waits for a buffer when the pools have none free.
constexpr int kAllocRetryMs = 20;
// The long-queue line is written at most this often.
constexpr uint32_t kReportEveryMs = 1000;

}  // namespace

DeviceTask::DeviceTask(bool wholeReads) : wholeReads(wholeReads) {
    InitializeCriticalSection(&lock);
    queueTrigger = new OSQTrigger(&receiveQueue, 1, 0, 0);
    // The trigger and the timer share one callback. The object pointer travels as an OSObj pointer
    // only to fit the signature, and QueueCallback casts it back before use.
    queueTrigger->SetCallback(QueueCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
    kickTimer = new OSTimerTrigger(0, 1);
    kickTimer->SetCallback(QueueCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
}

// Stop has run before anything is torn down, so the reader is gone and can no longer append. The
// inner block releases the lock before the lock itself is deleted.
DeviceTask::~DeviceTask() {
    if (!stopped.load())
        Stop();
    {
        CriticalSectionLock held(lock);
        queueTrigger->Cancel();
        kickTimer->Cancel();
        receiveQueue.Flush();
    }
    delete queueTrigger;
    delete kickTimer;
    DeleteCriticalSection(&lock);
}

// ---- starting and stopping, on the owner's thread ---------------------------------------

int DeviceTask::Start(const char* devicePath) {
    path = devicePath != nullptr ? devicePath : "";
    // Nothing here resets the stopped flag, so it bars a restart for good. A Start that failed
    // leaves it unset and may be tried again.
    if (threadStarted || stopped.load()) {
        os_print("DeviceTask::Start %s - already started", path.c_str());
        return -1;
    }
    // Stop relies on the wake to end the reader's wait before it joins the thread, so no reader is
    // started without one.
    if (!wake.Ready()) {
        os_print("DeviceTask::Start %s - no wake for the reader %d", path.c_str(), errno);
        return -1;
    }
    const int opened = open(path.c_str(), O_RDWR);
    if (opened < 0) {
        os_print("DeviceTask::Start %s - open failed %d", path.c_str(), errno);
        return -1;
    }
    // Keeps the device from being inherited by programs this process executes.
    if (fcntl(opened, F_SETFD, FD_CLOEXEC) != 0) {
        os_print("DeviceTask::Start %s - failed to set close-on-exec %d", path.c_str(), errno);
        close(opened);
        return -1;
    }
    {
        // The descriptor is set before the thread exists because the reader uses it without the
        // lock; the lock here is for Send, which may run on another thread.
        CriticalSectionLock held(lock);
        fd = opened;
    }
    const int err = pthread_create(&reader, &std_thread_attr, ReaderMain, this);
    // pthread_create returns its error instead of setting errno. Closing the file puts the task
    // back to its state before the call.
    if (err != 0) {
        os_print("DeviceTask::Start %s - pthread_create failed %d", path.c_str(), err);
        CloseFile();
        return -1;
    }
    threadStarted = true;
    return 0;
}

void DeviceTask::Stop() {
    os_print("DeviceTask::Stop %s", path.c_str());
    // The flag goes up before the wake, so a reader that wakes finds it set and leaves its loop.
    stopped.store(true);
    os_print("DeviceTask::Stop %s - signal", path.c_str());
    wake.Stop();
    if (threadStarted) {
        pthread_join(reader, nullptr);
        threadStarted = false;
    }
    // Only now: the reader no longer holds the descriptor, so its number
    // cannot be reused under a read in progress.
    if (fd >= 0) {
        CloseFile();
        os_print("DeviceTask::Stop %s - closed", path.c_str());
    }
    os_print("DeviceTask::Stop %s - stopped", path.c_str());
}

// Taking the lock makes a Send in progress finish its write first; a later one finds -1 and drops
// its data.
void DeviceTask::CloseFile() {
    CriticalSectionLock held(lock);
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// ---- writing, from any thread -------------------------------------------------------

void DeviceTask::Send(OSBuf* buf) {
    // Send takes over the buffer and frees it whether or not the bytes could be written.
    if (buf == nullptr)
        return;
    Send(buf->data, buf->length);
    buf->Free();
}

void DeviceTask::Send(const unsigned char* data, int length) {
    if (data == nullptr || length <= 0)
        return;
    // Held across the write, so the descriptor cannot be closed midway and writes from several
    // threads do not interleave.
    CriticalSectionLock held(lock);
    if (fd < 0)
        return;
    if (write(fd, data, static_cast<size_t>(length)) < 0)
        os_print("DeviceTask::Send %s - write error %d", path.c_str(), errno);
}

uint32_t DeviceTask::Queued() {
    CriticalSectionLock held(lock);
    return receiveQueue.count;
}

// The callers do not touch buf after handing it over, so releasing it is up to Receive.
void DeviceTask::Receive(OSBuf* buf) {
    if (buf != nullptr)
        buf->Free();
}

// ---- the reader thread ------------------------------------------------------------------

void* DeviceTask::ReaderMain(void* self) {
    static_cast<DeviceTask*>(self)->ReadLoop();
    return nullptr;
}

void DeviceTask::ReadLoop() {
    OSBuf* buf = nullptr;
    while (!stopped.load()) {
        // A buffer left over from a round that read nothing is used again; a new one is taken only
        // after the last was queued.
        if (buf == nullptr && (buf = OSBuf::TryAlloc(kReadSize)) == nullptr) {
            // Out of buffers: the bytes wait in the file until one is free.
            if (wake.StoppedWithin(kAllocRetryMs))
                break;
            continue;
        }
        // Reading fd without the lock is sound because it changes only before this thread starts
        // and after it is joined.
        const platform::ReaderWake::Result ready = wake.Wait(fd);
        if (ready == platform::ReaderWake::Result::Stopped)
            break;
        // The bytes go into the last kReadSize bytes of the area, which leaves any space in front
        // of them free.
        unsigned char* into = buf->area + buf->size - kReadSize;
        // A wait that ends neither stopped nor readable is treated like a failed read and judged
        // by errno below.
        const ssize_t n = ready == platform::ReaderWake::Result::Readable ? read(fd, into, kReadSize) : -1;
        if (n > 0) {
            buf->data = into;
            buf->length = static_cast<unsigned short>(n);
            Queue(buf);
            // Queue now owns the buffer or has freed it; keeping the pointer would lead to a
            // second use.
            buf = nullptr;
            continue;
        }
        if (n == 0) {
            // The end of the file stays the end: reading on would only
            // find it again at once.
            os_print("DeviceTask::Main %s - end of file", path.c_str());
            break;
        }
        if (errno == EINTR || errno == EAGAIN)
            continue;
        os_print("DeviceTask::Main %s - read error %d", path.c_str(), errno);
        break;
    }
    // Leaving the loop while waiting or after a failed read still holds an unused buffer.
    if (buf != nullptr)
        buf->Free();
    readerEnded.store(true);
    os_print("DeviceTask::Main %s - thread exiting", path.c_str());
}

void DeviceTask::Queue(OSBuf* buf) {
    uint32_t size;
    bool dropped = false;
    {
        CriticalSectionLock held(lock);
        // When the queue is full the newest read is dropped and the older ones keep their place.
        if (stopped.load() || receiveQueue.count >= kMaxQueued) {
            dropped = true;
        } else {
            receiveQueue.Append(buf);
        }
        size = receiveQueue.count;
        if (size >= kLongQueue)
            ReportLongQueue(size);
    }
    // From kLongQueue buffers on, the timer is set as a second way to run the delivery, besides
    // the queue's own trigger.
    if (dropped)
        buf->Free();
    else if (size >= kLongQueue)
        kickTimer->SetTimer(1);
}

void DeviceTask::ReportLongQueue(uint32_t size) {
    const uint32_t now = os_clock();
    // The first report goes out whatever the clock says. The unsigned difference survives a wrap
    // of the clock: from 0xFFFFFFF0 to 5 it is 21.
    if (longReported && now - lastLongReport < kReportEveryMs)
        return;
    longReported = true;
    lastLongReport = now;
    os_print("*************** DeviceTask::Main %s - q.Size = %u ****************", path.c_str(), size);
}

// ---- delivery, on the owner's thread -------------------------------------------------------

void DeviceTask::QueueCallback(OSObj* self, void*, unsigned long) { reinterpret_cast<DeviceTask*>(self)->DeliverOne(); }

void DeviceTask::DeliverOne() {
    OSBuf* buf;
    {
        CriticalSectionLock held(lock);
        // Clearing the trigger and taking the buffer share one hold of the lock, so the reader
        // cannot append between the two.
        queueTrigger->Clear();
        buf = static_cast<OSBuf*>(receiveQueue.FirstObject());
        // The queue can be empty here, as the timer may run this after the trigger has already
        // delivered the buffer.
        if (buf != nullptr)
            receiveQueue.Remove(buf);
    }
    // Receive runs without the lock, so the reader can go on queueing meanwhile.
    if (buf != nullptr) {
        if (wholeReads)
            Receive(buf);
        else
            DeliverLines(buf);
    }
    // Each call delivers one buffer; firing again for the rest keeps a long queue from being
    // worked off in a single callback.
    CriticalSectionLock held(lock);
    if (receiveQueue.count != 0)
        queueTrigger->Fire();
}

// For "ab\ncd" Receive gets a copy of "ab\n", newline included, and then the original buffer
// holding "cd". An unfinished last line is passed on as it is, not held back for the next read.
void DeviceTask::DeliverLines(OSBuf* buf) {
    for (;;) {
        const auto* newline = static_cast<const unsigned char*>(std::memchr(buf->data, '\n', buf->length));
        if (newline == nullptr)
            break;
        const auto lineLength = static_cast<unsigned short>(newline - buf->data + 1);
        OSBuf* line = OSBuf::TryAlloc(lineLength);
        // Without a buffer only this line is lost; the loop still steps past it and delivers the
        // following ones.
        if (line != nullptr) {
            line->PushData(buf->data, lineLength);
            Receive(line);
        } else {
            os_print("DeviceTask::Receive %s - no buffer, line of %u bytes dropped", path.c_str(),
                     static_cast<unsigned>(lineLength));
        }
        buf->data += lineLength;
        buf->length = static_cast<unsigned short>(buf->length - lineLength);
    }
    if (buf->length != 0)
        Receive(buf);
    else
        buf->Free();
}
