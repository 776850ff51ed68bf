#pragma once
// UserStreamReceiver: reads the desk-phone driver's user stream, the
// handset's audio while a partner link wants it, from "/dev/audio0" in
// frames of 240 bytes and hands each to the layer it is bound to (the
// partner's audio path), with a 4-byte timestamp in front when its phone
// device is timestamped. A statistics timer logs the user-stream counters
// every 3 s.
//
// Made and deleted by its PhoneDevice on the thread that binds the remote
// audio, which also runs the statistics timer. Frames are read and handed
// on by the receiver's own reader thread; binding and unbinding take the
// lock that each hand-over holds, so a layer let go of gets no more frames.
// Without the device file (any machine but the desk phone) the receiver
// logs that and stays idle. Owns its thread, file, queue and timer.

#include "kernel/CriticalSection.h"
#include "kernel/OSIO.h"
#include "kernel/OSQueue.h"
#include "platform/ReaderWake.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

class OSTimerTrigger;
class PhoneDevice;
class OSObj;

class UserStreamReceiver : public OSIO {
public:
    static constexpr int kFrameBytes = 240;
    static constexpr int kTimestampStep = 240;
    // Frames waiting for their hand-over at most; more are dropped.
    static constexpr uint32_t kMaxQueued = 8;
    static constexpr unsigned long kStatsMs = 3000;
    static constexpr const char* kDevicePath = "/dev/audio0";

    explicit UserStreamReceiver(PhoneDevice* device);
    ~UserStreamReceiver() override;

    void Attach(OSIO* other) override;
    void Detach() override;

    // The file is open and the reader runs (or ran).
    bool Reading() const { return fd >= 0; }
    bool Stopped() const { return stop.load(); }

private:
    static void* ReaderMain(void* self);
    void ReadLoop();
    // A whole frame from the file into buf; false at the end of the file,
    // on a read error or when stopped.
    bool ReadFrame(unsigned char* into);
    void Queue(OSBuf* frame);
    void Deliver();
    static void StatsTimer(OSObj* self, void*, unsigned long);

    PhoneDevice* const device;
    pthread_t reader{};
    bool readerStarted = false;
    std::atomic<bool> stop{false};
    int fd = -1;
    OSQueue frames{1};
    OSTimerTrigger* statsTimer = nullptr;
    platform::ReaderWake wake;
    uint32_t timestamp = 0;
    uint32_t lastFull = 0;         // the last frame dropped
    bool fullSeen = false;
    uint32_t lastFullReport = 0;   // the last time that was logged
    bool fullReported = false;
    CRITICAL_SECTION lock;                  // the queue
    std::recursive_mutex bindingLock;       // peer, held across each hand-over
};
