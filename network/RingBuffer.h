#pragma once
// RingBuffer: the receive buffers of one synchronous socket, made once and
// reused, so that steady media traffic takes nothing from the kernel's pools.
// The socket's receive thread is the only one that takes buffers (Get);
// whoever holds a buffer gives it back by releasing it (SocketBuffer::Free),
// on any thread. Releasers pass one at a time through a lock of the ring's
// own, and the indices are atomics published with release and read with
// acquire, so the receive thread takes buffers without any lock.
//
// The socket owns its ring and hands it to Free when it goes. A ring with
// buffers still out waits on ringBufferCleanupList (under a lock of that
// list's own, not the socket registry's) until they have all come home;
// ringBufferCleanupTrigger, a timer on the thread that initialised the
// socket layer, looks every 100 ms and reports a ring that keeps waiting
// about every 5 s.

#include "kernel/OSBuf.h"
#include "kernel/OSLink.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class OSTimerTrigger;
class RingBuffer;

// One buffer of a ring: an OSBuf over a data area of its own (1760 bytes and
// 64 guard bytes behind them), from the heap rather than the pools. While it
// sits in its ring it is marked free, as a pooled buffer in its pool is.
class SocketBuffer : public OSBuf {
public:
    static constexpr int kDataBytes = 1760;

    explicit SocketBuffer(RingBuffer* ring);
    // Gives the buffer back to its ring; a second release only logs.
    void Free() override;

    bool IsFree() const { return markedFree.load(); }

private:
    friend class RingBuffer;

    // Null once the ring is deleted: a release after that is fatal.
    std::atomic<RingBuffer*> ring;
    std::atomic<bool> markedFree{true};
    unsigned char block[kDataBytes + kGuardBytes];
};

class RingBuffer : public OSListObj {
public:
    // The ring of every synchronous socket; one buffer less than this is
    // ever handed out.
    static constexpr int kSocketRing = 32;

    // count buffers, all but the last in the free ring (the last does not fit).
    explicit RingBuffer(int count);
    ~RingBuffer() override;

    // The next free buffer, reset (data at the end of its area, length 0,
    // time stamp now); null when none is free. Receive thread only.
    OSBuf* Get();
    // Puts a buffer of this ring back: 0, or -1 when the ring is full or the
    // buffer is not one of its own (it is then not kept).
    int Put(OSBuf* buf);
    // The number of free buffers.
    int Size() const;
    // Every buffer that the ring can hold is back.
    bool Full() const { return Size() == count - 1; }
    // Deletes the ring now when all its buffers are home, otherwise once
    // they are (through the clean-up list).
    void Free();

    // For a receive thread that found no free buffer: false when one is free
    // by now; otherwise true, and the next Put signals the event descriptor
    // (an eventfd) once. CancelWake undoes it before the descriptor closes.
    bool WakeOnPut(int fd);
    void CancelWake();

    // The clean-up timer's callback, on the thread that initialised the
    // socket layer.
    static void Cleanup(OSObj*, void*, unsigned long);
    // Make and delete the clean-up timer; by AsyncSocket::Init and Cleanup.
    static void Initialise();
    static void UnInitialise();

private:
    void Report();

    std::vector<std::unique_ptr<SocketBuffer>> buffers;
    // count + 1 slots, of which count are used.
    std::vector<SocketBuffer*> freeRing;
    const int count;
    std::atomic<int> readIndex{0};
    std::atomic<int> writeIndex{0};
    // Clean-up rounds until the next report; clean-up timer only.
    int reportCountdown = 0;
    // Releasers one at a time; also guards wakeFd.
    std::mutex putLock;
    int wakeFd = -1;
};

// The rings released while some of their buffers were still in use; under
// the clean-up list's own lock in RingBuffer.cpp.
extern OSIndirectList* ringBufferCleanupList;
extern OSTimerTrigger* ringBufferCleanupTrigger;
