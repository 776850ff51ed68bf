#pragma once
// DeviceTask: a reader thread on a device file that hands what it reads to
// the thread that made the task. Every read becomes a buffer on the task's
// receive queue; a queue trigger (and a timer that kicks it when the queue
// runs long) takes one buffer per call off the queue and passes it to
// Receive, whole or cut into lines. Derived tasks override Receive to read
// a driver's messages, and write to the device with Send.
//
// Threads: the reader thread only reads and queues; Receive runs on the
// thread that constructed the task, which must have a dispatch list of its
// own (or use the trigger task). Start, Stop and the destructor run on that
// thread too; Send may be called from any thread. The reader waits on the
// file and on a wake of its own, so Stop ends it at once; the file is
// closed once the thread has been joined. Stop is final.
//
// Owned by whoever made it; it owns its thread, its file, its triggers and
// the buffers on its queue.

#include "kernel/CriticalSection.h"
#include "kernel/OSLink.h"
#include "kernel/OSQueue.h"
#include "platform/ReaderWake.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

class OSBuf;
class OSQTrigger;
class OSTimerTrigger;
class OSObj;

class DeviceTask : public OSLinkListObj {
public:
    // Bytes asked of one read.
    static constexpr int kReadSize = 1600;
    // Buffers the queue holds at most; a read beyond them is dropped.
    static constexpr uint32_t kMaxQueued = 50;
    // From this many queued buffers on the queue is reported as long and
    // the timer kicks the delivery.
    static constexpr uint32_t kLongQueue = 11;

    // wholeReads: every read reaches Receive as it came; otherwise reads are
    // cut into lines.
    explicit DeviceTask(bool wholeReads);
    ~DeviceTask() override;
    DeviceTask(const DeviceTask&) = delete;
    DeviceTask& operator=(const DeviceTask&) = delete;

    // Opens the file for reading and writing and starts the reader: 0, or
    // -1 with the reason logged and nothing left open. A task that runs or
    // was stopped is not started again.
    virtual int Start(const char* path);
    // Ends the reader and closes the file; also on a task never started.
    virtual void Stop();
    // Writes the buffer's bytes and frees it.
    virtual void Send(OSBuf* buf);
    // Writes the bytes while the file is open; a failed write is logged.
    virtual void Send(const unsigned char* data, int length);
    // One read, or one line of it; the buffer is the receiver's. The base
    // frees it.
    virtual void Receive(OSBuf* buf);

    const std::string& Path() const { return path; }
    bool Running() const { return threadStarted; }
    // Buffers waiting for Receive.
    uint32_t Queued();

protected:
    // The reader thread has ended on its own (end of file, read error).
    bool ReaderEnded() const { return readerEnded.load(); }

private:
    static void* ReaderMain(void* self);
    void ReadLoop();
    // Queues a read (or drops it when the queue is full); with the reader
    // thread's fresh buffer.
    void Queue(OSBuf* buf);
    void ReportLongQueue(uint32_t size);
    static void QueueCallback(OSObj* self, void*, unsigned long);
    void DeliverOne();
    void DeliverLines(OSBuf* buf);
    void CloseFile();

    std::string path;
    const bool wholeReads;
    int fd = -1;
    OSQueue receiveQueue{1};
    OSQTrigger* queueTrigger = nullptr;
    OSTimerTrigger* kickTimer = nullptr;
    std::atomic<bool> stopped{false};
    std::atomic<bool> readerEnded{false};
    pthread_t reader{};
    bool threadStarted = false;
    platform::ReaderWake wake;
    uint32_t lastLongReport = 0;
    bool longReported = false;
    CRITICAL_SECTION lock;
};
