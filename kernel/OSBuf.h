#pragma once
// OSBuf: the pooled message buffer that carries every piece of data between
// layers. The payload grows towards the front, so each layer puts its header
// in front of what it was given without copying; integers are pushed and
// pulled little-endian. Buffers come from four pools fixed at start-up.
//
// A buffer has one holder at a time: ownership passes with every call that
// hands it on, and whoever ends its journey calls Free. Alloc and Free may be
// called on any thread (the pools are under OS_CRITICAL_BUFFERS); callbacks
// attached to a buffer run on the thread that frees it.
//
// Running out of buffers is fatal for the program's own allocations (Alloc).
// Receive paths use TryAlloc instead, which returns null so that a flood from
// the network drops data rather than stopping the program.
//
// Pulls are checked against the payload: a pull past the end removes
// nothing, returns 0 and sets PullFailed(), which stays set until the buffer
// is released. Pushes past the front of the data area are fatal.
//
// A pool-0 buffer has no data area: its holder points data and length at
// memory of its own and attaches a callback that gives the memory back on
// release. When the holder also sets area and size to that memory, pushes
// are checked against it; otherwise they are the holder's to keep in bounds.

#include "kernel/OSCallback.h"
#include "kernel/OSLink.h"

#include <cstdint>

class OSBuf : public OSLinkListObj {
public:
    // ---- Allocation and release ----
    static void Initialise();
    static void UnInitialise();
    // A free buffer able to hold size bytes, from the first pool whose data
    // size exceeds size and that has a free buffer; size 0 asks for pool 0.
    // Out of buffers, or a size no pool can hold, is fatal.
    static OSBuf* Alloc(int size);
    // A buffer holding the text (without terminator) at the end of its data
    // area, with at least the header room free in front of it.
    static OSBuf* Alloc(const char* text);
    static OSBuf* Alloc(const unsigned char* data, int len);
    // As Alloc(size), but null when no buffer is free or the size fits no
    // pool; each drop is counted and logged at most once a second.
    static OSBuf* TryAlloc(int size);
    // As Alloc(data, len), but null (the drop counted and logged as above)
    // when no buffer is free or none holds header room + len.
    static OSBuf* TryAlloc(const unsigned char* data, int len);
    // How many TryAlloc calls found no buffer since start-up: a layer that
    // waits for buffers shows here that it has looked and waits still.
    static uint64_t Refusals();
    // Releases the buffer: runs its callbacks (the first list, then the
    // second) and returns it to its pool.
    void Free() override;
    // A new buffer (header room + length) holding a copy of the payload and
    // the same flags.
    OSBuf* Duplicate();
    // A buffer holding a copy of data at the end of its area: this one when
    // it is large enough (emptied first), otherwise a new one, and this one
    // is released.
    OSBuf* CopyData(const unsigned char* data, unsigned short len);
    // Free buffers in a pool.
    static int PoolSize(int pool);

    // ---- Payload ----
    void PushData(const unsigned char* data, unsigned short len);
    void PushData(const char* text);
    void PushData(const unsigned char* begin, const unsigned char* end);
    void PushData(int value);
    void PushData(unsigned long value);
    void PushData(unsigned short value);
    void PushData(unsigned char value);
    // Room for a header of n bytes in front of the payload, filled in place.
    void PushDown(unsigned short n);
    unsigned long PullInt();
    unsigned long PullLong();
    unsigned short PullWord();
    unsigned char PullByte();
    // Copies and removes the first len bytes; false (nothing removed,
    // PullFailed set) when fewer are held.
    bool PullData(unsigned char* out, unsigned short len);
    bool PullFailed() const { return pullFailed; }
    // Packs as much of buf's payload as fits behind this buffer's payload
    // (this one at most maxFragment bytes long when that is non-zero). Null
    // when buf was absorbed and released, else buf with the rest.
    OSBuf* Compact(OSBuf* buf, unsigned short maxFragment);
    // Puts a callback on the first list (it travels with the bytes when the
    // buffer is packed into another) or, with stays, on the second (it stays
    // with this buffer).
    void AddCallback(OSCallback* cb, bool stays = false);

    // ---- Diagnosis ----
    void Print();
    static void print_area(const unsigned char* data, int n);
    static void dump_allocated();

    // ---- Fields ----
    OSLinkList* pool = nullptr;        // the pool the buffer returns to
    unsigned char* area = nullptr;     // own data area; null in pool 0
    int size = 0;                      // size of the data area
    OSLinkHead callbacks;              // first list: travels with the bytes
    OSLinkHead ownCallbacks;           // second list: stays with the buffer
    unsigned char* data = nullptr;     // first payload byte
    unsigned short length = 0;
    unsigned char flags = 0;           // copied by Duplicate, cleared on release
    unsigned char kind = 3;
    uint32_t magic = kMagic;
    uint32_t allocated = 0;            // os_clock() at allocation
    uintptr_t owner = 0;               // names the holder; Print turns it into a symbol
    uint32_t localAddress = 0;         // the user bytes: network byte order,
    uint32_t remoteAddress = 0;        // zeroed on every allocation and filled
    uint16_t remotePort = 0;           // by the socket layer for received data
    uint16_t localPort = 0;

    static OSLinkList (&buffer_pool)[4];
    static int min_count[4];            // lowest number of free buffers seen
    static OSLinkList& allocated_list;  // every buffer in use, through inUse

    static constexpr uint32_t kMagic = 0x44556677;
    static constexpr unsigned short kReleased = 0xAAAA;
    static constexpr unsigned short kNeverAllocated = 0x5555;
    static constexpr int kGuardBytes = 64;
    static constexpr unsigned char kGuard = 0xA5;

protected:
    // Gives the per-use fields the values a fresh allocation has: for buffers
    // kept outside the pools that hand themselves out again.
    void Reset();

private:
    static OSBuf* Take(int size, bool fatal);
    // A buffer holding a copy of len bytes behind the header room.
    static OSBuf* Copied(const unsigned char* bytes, int len, bool fatal);
    void CheckPush(unsigned short n, const char* what);
    void Empty() { data = area + size, length = 0; }
    unsigned char* Pull(unsigned short n);

    // Keeps the buffer in allocated_list without a walk on release.
    OSLink inUse;
    int poolIndex = 0;
    bool pullFailed = false;
};
