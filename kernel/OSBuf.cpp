/*
 * Carves one memory block into four pools of buffer records and moves each record between its pool
 * and the list of buffers in use. Initialise has to run first, since it creates the lock and links
 * the records. Take picks, checks and resets a record for the allocating calls; Free checks it,
 * runs its callbacks and puts it back. In between, the payload starts against the end of the data
 * area: pushes lower data and raise length, pulls do the reverse. While a record lies in a pool,
 * length holds a marker instead, which tells a released buffer from one never used.
 */
#include "kernel/OSBuf.h"

#include "kernel/KernelCfg.h"
#include "kernel/NoDestructor.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "kernel/OSMemPool.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Threads free buffers until the process ends.
NoDestructor<OSLinkList[4]> pools;
NoDestructor<OSLinkList> in_use;

}  // namespace

OSLinkList (&OSBuf::buffer_pool)[4] = pools.value;
int OSBuf::min_count[4];
OSLinkList& OSBuf::allocated_list = in_use.value;

namespace {

constexpr std::size_t kAlign = 16;
// Rounds up to a multiple of 16, so records and data areas laid end to end stay aligned: 16 stays
// 16, 17 becomes 32.
std::size_t RoundUp(std::size_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }

void* buffer_block = nullptr;
int pool_size[4];  // data size of each pool, fixed at start-up

// TryAlloc's drop report: one line a second at most, with the drops since.
std::atomic<uint32_t> drops{0};
std::atomic<uint32_t> last_report{0};
// Needed beside last_report, whose starting 0 would make a drop in the first second of the clock
// look like one already reported.
std::atomic<bool> reported{false};
// Every TryAlloc that found no buffer since start-up, never reset.
std::atomic<uint64_t> refusals{0};

// Converted to int so that Compact's subtraction can go negative instead of wrapping round.
int HeaderRoom() { return static_cast<int>(KERNELCFG->headerRoom); }

OSBuf* FromLink(OSLink* link) { return static_cast<OSBuf*>(link); }

// Alignment is tested first, so magic is not read through a misaligned pointer.
bool Misplaced(const OSBuf* buf) {
    return reinterpret_cast<uintptr_t>(buf) % alignof(OSBuf) != 0 || buf->magic != OSBuf::kMagic;
}

// Counts a failed TryAlloc and perhaps logs it. The first drop prints 1; if four more follow
// within the second and another comes after it, that last one prints 5.
void ReportDrop(int size) {
    refusals.fetch_add(1);
    uint32_t dropped = drops.fetch_add(1) + 1;
    uint32_t now = os_clock();
    uint32_t last = last_report.load();
    // The unsigned difference survives a wrap of the clock: from 0xFFFFFF00 to 0x100 it gives 512.
    if (reported.load() && now - last < 1000)
        return;
    if (!last_report.compare_exchange_strong(last, now))
        return;  // another thread reports this second
    reported.store(true);
    // Subtracts the number being printed rather than storing 0, so drops that other threads count
    // in the meantime stay for the next line.
    drops.fetch_sub(dropped);
    if (Console != nullptr)
        Console->Print("OSBuf::TryAlloc - no buffer for %d bytes, %u dropped", size, dropped);
}

}  // namespace

// ---- Pools ------------------------------------------------------------------

void OSBuf::Initialise() {
    InitializeCriticalSection(&OS_CRITICAL_BUFFERS);
    CriticalSectionLock lock(OS_CRITICAL_BUFFERS);
    // The records side by side at the front of the block, the data areas
    // behind them: building the pools writes only the records, and a data
    // area's page is first written when a buffer that uses it is first
    // taken (the pools hand out their most recently freed buffer first), so
    // buffers that are never needed hold no memory.
    const std::size_t record = RoundUp(sizeof(OSBuf));
    std::size_t records = 0, areas = 0;
    for (int i = 0; i < 4; ++i) {
        // Pool 0 gets size 0 whatever the configuration says, because its buffers have no data
        // area.
        pool_size[i] = i == 0 ? 0 : static_cast<int>(KERNELCFG->bufSize[i]);
        records += record * KERNELCFG->bufCount[i];
        // Each area is followed by its guard, and the sum is rounded: a 100-byte pool takes 164,
        // rounded to 176, per buffer. The loop below must step nextArea by the same amount, or
        // areas would overlap or leave the block.
        if (i != 0)
            areas += RoundUp(pool_size[i] + kGuardBytes) * KERNELCFG->bufCount[i];
    }
    const std::size_t total = records + areas;
    // Asks for at least one byte, so that a null result can only mean failure, even when every
    // pool is configured empty.
    buffer_block = os_memory_alloc(total == 0 ? 1 : total);
    if (buffer_block == nullptr)
        os_fatal("OSBuf::Initialise Out Of Memory");
    auto* next = static_cast<unsigned char*>(buffer_block);
    unsigned char* nextArea = next + records;
    for (int i = 0; i < 4; ++i) {
        for (uint32_t n = 0; n < KERNELCFG->bufCount[i]; ++n) {
            OSBuf* buf = new (next) OSBuf();
            next += record;
            buf->pool = &buffer_pool[i];
            buf->poolIndex = i;
            if (i != 0) {
                buf->area = nextArea;
                buf->size = pool_size[i];
                nextArea += RoundUp(pool_size[i] + kGuardBytes);
            }
            buf->Empty();
            // Has to follow Empty, which sets length to 0. Take recognises a first use by this
            // value and then writes the guard.
            buf->length = kNeverAllocated;
            buffer_pool[i].Insert(buf);
        }
        min_count[i] = static_cast<int>(buffer_pool[i].count);
    }
    drops.store(0);
    reported.store(false);
}

void OSBuf::UnInitialise() {
    CriticalSectionLock lock(OS_CRITICAL_BUFFERS);
    // The records go with the block; the heads must not walk them.
    for (OSLinkList& pool : buffer_pool) {
        // A head linked to itself is an empty circular list. This is done before the block is
        // freed, since the old links point into it.
        pool.next = pool.prev = &pool;
        pool.count = 0;
    }
    allocated_list.next = allocated_list.prev = &allocated_list;
    allocated_list.count = 0;
    os_memory_free(buffer_block);
    buffer_block = nullptr;
}

int OSBuf::PoolSize(int pool) {
    if (pool < 0 || pool > 3)
        return 0;
    CriticalSectionLock lock(OS_CRITICAL_BUFFERS);
    return static_cast<int>(buffer_pool[pool].count);
}

OSBuf* OSBuf::Take(int size, bool fatal) {
    CriticalSectionLock lock(OS_CRITICAL_BUFFERS);
    // Sizes must be strictly below the pool's, so a request for 1024 does not fit a 1024-byte
    // pool. The test takes pool 3 as the largest, and the search below takes the lowest index that
    // fits, so the configured sizes should ascend from pool 1 to pool 3.
    if (size < 0 || (size > 0 && size >= pool_size[3])) {
        if (fatal)
            os_fatal("OSBuf::Alloc size %d is above the largest pool (%d)", size, pool_size[3]);
        return nullptr;
    }
    int index = -1;
    if (size == 0) {
        if (buffer_pool[0].count > 0)
            index = 0;
    } else {
        // A large enough pool that is empty is passed over for the next one.
        for (int i = 1; i < 4 && index < 0; ++i) {
            if (pool_size[i] > size && buffer_pool[i].count > 0)
                index = i;
        }
    }
    if (index < 0) {
        if (!fatal)
            return nullptr;
        if (Console != nullptr) {
            Console->Print("OSBuffer::Alloc Out Of Buffers %d", size);
            OSListIterator it(&allocated_list);
            for (OSListObj* o; (o = it.Next()) != nullptr;)
                static_cast<OSBuf*>(o)->Print();
        }
        os_fatal("OSBuffer::Alloc Out Of Buffers %d", size);
    }
    OSLinkList& pool = buffer_pool[index];
    OSBuf* buf = FromLink(pool.next);
    if (Misplaced(buf))
        os_fatal("OSBuf::Alloc - Corrupt");
    // From here the buffer's own link is free for its holder's lists; the separate inUse link
    // keeps it in allocated_list at the same time.
    pool.Remove(buf);
    // The guard behind the data area is written when the buffer is first taken.
    if (buf->length == kNeverAllocated && buf->area != nullptr)
        std::memset(buf->area + buf->size, kGuard, kGuardBytes);
    buf->Reset();
    allocated_list.Append(&buf->inUse, buf);
    // Compared after the removal, so a pool that has been emptied once shows 0.
    if (static_cast<int>(pool.count) < min_count[index])
        min_count[index] = static_cast<int>(pool.count);
    return buf;
}

// Leaves flags and both callback lists as they are. Pooled buffers come here with flags already
// cleared by Free.
void OSBuf::Reset() {
    Empty();
    kind = 3;
    pullFailed = false;
    owner = 0;
    localAddress = remoteAddress = 0;
    localPort = remotePort = 0;
    allocated = os_clock();
}

OSBuf* OSBuf::Alloc(int size) { return Take(size, true); }

uint64_t OSBuf::Refusals() { return refusals.load(); }

OSBuf* OSBuf::TryAlloc(int size) {
    OSBuf* buf = Take(size, false);
    if (buf == nullptr)
        ReportDrop(size);
    return buf;
}

// Shared by the copying forms of Alloc and TryAlloc. A negative len counts as 0, and bytes may be
// null when nothing is to be copied.
OSBuf* OSBuf::Copied(const unsigned char* bytes, int len, bool fatal) {
    if (len < 0)
        len = 0;
    OSBuf* buf = fatal ? Alloc(HeaderRoom() + len) : TryAlloc(HeaderRoom() + len);
    if (buf == nullptr)
        return nullptr;
    // Places the payload against the end of the area. With size 1024 and len 100, data starts at
    // offset 924, and all 924 bytes in front are open to pushes.
    buf->data = buf->area + buf->size - len;
    if (len > 0)
        std::memcpy(buf->data, bytes, static_cast<std::size_t>(len));
    buf->length = static_cast<unsigned short>(len);
    return buf;
}

OSBuf* OSBuf::TryAlloc(const unsigned char* bytes, int len) { return Copied(bytes, len, false); }

OSBuf* OSBuf::Alloc(const unsigned char* bytes, int len) { return Copied(bytes, len, true); }

OSBuf* OSBuf::Alloc(const char* text) {
    // A null text gives an empty buffer, as an empty string does.
    std::size_t len = text != nullptr ? std::strlen(text) : 0;
    if (len > 0xFFFF)
        os_fatal("OSBuf::Alloc text of %zu bytes is above the largest pool", len);
    return Alloc(reinterpret_cast<const unsigned char*>(text), static_cast<int>(len));
}

void OSBuf::Free() {
    if (Misplaced(this))
        os_fatal("OSBuf::Free - Corrupt");
    if (poolIndex != 0) {
        if (data < area)
            os_fatal("OSBuf::Free - Corrupted buffer - pushed down too far");
        // A write running on past the end of the area hits this byte first. The overrun printed is
        // how far the payload now reaches beyond the area: offset 90, length 20 and size 100 give
        // 10.
        if (area[size] != kGuard) {
            long offset = static_cast<long>(data - area);
            os_fatal("OSBuf::Free - Corrupted Overhang (size %d, data %ld, length %d, overrun %ld)", size, offset,
                     length, offset + length - size);
        }
    }
    if (length == kReleased)
        os_fatal("OSBuffer::Free freed twice %p %d", static_cast<void*>(this), size);
    // The pool is about to use the buffer's own link, and relinking it now would break the list it
    // still stands in.
    if (InList())
        os_fatal("OSBuf::Free of a buffer that is still in a list %p", static_cast<void*>(this));
    // Callbacks run before the lock is taken, so they do not hold up other threads' allocations,
    // and before a pool-0 buffer forgets the memory it was lent.
    OSCallback::RunList(&callbacks, &ownCallbacks);
    CriticalSectionLock lock(OS_CRITICAL_BUFFERS);
    // Checked again under the lock: two threads may race to free one buffer.
    if (!inUse.InList())
        os_fatal("OSBuffer::Free freed twice %p %d", static_cast<void*>(this), size);
    allocated_list.Remove(&inUse);
    // Lent memory belongs to the holder, so the next user of a pool-0 record must find no trace of
    // it.
    if (poolIndex == 0) {
        area = nullptr;
        size = 0;
        data = nullptr;
    }
    pool->Insert(this);
    // Marks the buffer for the double-free check above. It also replaces the never-allocated
    // marker, so Take writes the guard only once per buffer.
    length = kReleased;
    flags = 0;
}

// Callbacks, owner, kind and addresses are not carried over; the copy has the values of a fresh
// allocation. Running out of buffers is fatal here.
OSBuf* OSBuf::Duplicate() {
    OSBuf* copy = Alloc(data, length);
    copy->flags = flags;
    return copy;
}

OSBuf* OSBuf::CopyData(const unsigned char* bytes, unsigned short len) {
    // The same strict limit as in Take, with the header room kept free. The move tolerates overlap
    // because bytes may point into this buffer. Callers must go on with the returned pointer, as
    // this buffer may have been released.
    if (size > HeaderRoom() + len) {
        std::memmove(area + size - len, bytes, len);
        data = area + size - len;
        length = len;
        return this;
    }
    // The copy is made before this buffer goes back: bytes may lie in it.
    OSBuf* buf = Alloc(bytes, len);
    Free();
    return buf;
}

// ---- Payload ------------------------------------------------------------------

void OSBuf::CheckPush(unsigned short n, const char* what) {
    // A pool-0 buffer that was lent no memory has nowhere to push to.
    if (data == nullptr || length + n > 0xFFFF || (area != nullptr && data - area < n))
        os_fatal("%s", what);
}

// Each push lands in front of the last, so fields are pushed in the reverse of the order in which
// they are pulled.
void OSBuf::PushData(const unsigned char* bytes, unsigned short len) {
    CheckPush(len, "OSBuf::PushData Too far");
    data -= len;
    length += len;
    if (len > 0)
        std::memcpy(data, bytes, len);
}

void OSBuf::PushData(const char* text) {
    std::size_t len = text != nullptr ? std::strlen(text) : 0;
    if (len > 0xFFFF)
        os_fatal("OSBuf::PushData Too far");
    PushData(reinterpret_cast<const unsigned char*>(text), static_cast<unsigned short>(len));
}

void OSBuf::PushData(const unsigned char* begin, const unsigned char* end) {
    if (end < begin || end - begin > 0xFFFF)
        os_fatal("OSBuf::PushData Too far");
    PushData(begin, static_cast<unsigned short>(end - begin));
}

// Goes through uint32_t so that a negative value keeps its 32-bit pattern: -2 is stored as FE FF
// FF FF.
void OSBuf::PushData(int value) { PushData(static_cast<unsigned long>(static_cast<uint32_t>(value))); }

// Stores the low 32 bits, whatever the width of unsigned long: 0x01020304 becomes 04 03 02 01.
void OSBuf::PushData(unsigned long value) {
    unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                              static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    PushData(bytes, 4);
}

void OSBuf::PushData(unsigned short value) {
    unsigned char bytes[2] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
    PushData(bytes, 2);
}

void OSBuf::PushData(unsigned char value) { PushData(&value, 1); }

// The new bytes hold whatever the area held before, so the caller has to fill all n of them.
void OSBuf::PushDown(unsigned short n) {
    CheckPush(n, "OSBuf::Pushdown Too far");
    data -= n;
    length += n;
}

// Returns a pointer into the buffer itself, not a copy. The bytes stay in the area and may be
// overwritten by a later push, so they must be used before then.
unsigned char* OSBuf::Pull(unsigned short n) {
    if (length < n) {
        pullFailed = true;
        return nullptr;
    }
    unsigned char* p = data;
    data += n;
    length -= n;
    return p;
}

unsigned long OSBuf::PullInt() {
    const unsigned char* p = Pull(4);
    if (p == nullptr)
        return 0;
    // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would
    // overflow at 24 bits.
    return static_cast<unsigned long>(p[0]) | static_cast<unsigned long>(p[1]) << 8 |
           static_cast<unsigned long>(p[2]) << 16 | static_cast<unsigned long>(p[3]) << 24;
}

unsigned long OSBuf::PullLong() { return PullInt(); }

unsigned short OSBuf::PullWord() {
    const unsigned char* p = Pull(2);
    if (p == nullptr)
        return 0;
    return static_cast<unsigned short>(p[0] | p[1] << 8);
}

unsigned char OSBuf::PullByte() {
    const unsigned char* p = Pull(1);
    return p != nullptr ? *p : 0;
}

bool OSBuf::PullData(unsigned char* out, unsigned short len) {
    const unsigned char* p = Pull(len);
    if (p == nullptr)
        return false;
    if (len > 0)
        std::memcpy(out, p, len);
    return true;
}

OSBuf* OSBuf::Compact(OSBuf* buf, unsigned short maxFragment) {
    // What remains once the payload is moved up to the header room. It is negative for a pool-0
    // buffer without lent memory, which therefore absorbs nothing.
    int room = size - length - HeaderRoom();
    if (room < 1)
        return buf;
    if (maxFragment != 0) {
        if (length >= maxFragment)
            return buf;
        // With size 1024, header room 64, length 200 and maxFragment 500, room falls from 760 to
        // 300. A buf of 400 bytes then gives up 300 and is returned with 100 left.
        if (room > maxFragment - length)
            room = maxFragment - length;
    }
    // An empty buf is handed back, not released, so the caller still holds it.
    int n = room < buf->length ? room : buf->length;
    if (n <= 0)
        return buf;
    unsigned char* front = area + HeaderRoom();
    // A payload that already starts at or before this point stays where it is, since the space
    // behind it is then at least room bytes.
    if (data > front) {
        std::memmove(front, data, length);
        data = front;
    }
    std::memcpy(data + length, buf->data, static_cast<std::size_t>(n));
    length = static_cast<unsigned short>(length + n);
    buf->data += n;
    buf->length = static_cast<unsigned short>(buf->length - n);
    if (buf->length != 0)
        return buf;
    // The bytes moved here, so the callbacks that wait on them do too.
    OSCallback::MoveList(&buf->callbacks, &callbacks);
    // Runs only the callbacks that stayed with buf, as the others have just been moved.
    buf->Free();
    return nullptr;
}

void OSBuf::AddCallback(OSCallback* cb, bool stays) {
    if (cb != nullptr)
        OSCallback::Push(stays ? &ownCallbacks : &callbacks, cb);
}

// ---- Diagnosis ----------------------------------------------------------------

void OSBuf::print_area(const unsigned char* bytes, int n) {
    if (Console == nullptr)
        return;
    for (int offset = 0; offset < n; offset += 16) {
        char line[96];
        int used = std::snprintf(line, sizeof line, "%04x ", offset);
        int row = n - offset < 16 ? n - offset : 16;
        for (int i = 0; i < 16; ++i) {
            // Missing bytes of a short last row are padded with blanks, so the text column lines
            // up: 20 bytes give a second row of 4 values and 12 gaps.
            if (i < row)
                used += std::snprintf(line + used, sizeof line - used, " %02x", bytes[offset + i]);
            else
                used += std::snprintf(line + used, sizeof line - used, "   ");
        }
        used += std::snprintf(line + used, sizeof line - used, "  ");
        for (int i = 0; i < row; ++i) {
            unsigned char c = bytes[offset + i];
            line[used++] = c >= 32 && c < 127 ? static_cast<char>(c) : '.';
        }
        line[used] = 0;
        Console->Print("%s", line);
    }
}

void OSBuf::Print() {
    if (Console == nullptr)
        return;
    unsigned age = (os_clock() - allocated) / 1000;
    Dl_info info{};
    const char* symbol = nullptr;
    // Treats owner as a code address. Without a symbol for it, the shorter line below is printed,
    // without the address pair.
    if (owner != 0 && dladdr(reinterpret_cast<void*>(owner), &info) != 0 && info.dli_sname != nullptr)
        symbol = info.dli_sname;
    if (symbol != nullptr) {
        char pair[64] = "";
        if (localAddress != 0 || remoteAddress != 0) {
            char local[INET_ADDRSTRLEN], remote[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &localAddress, local, sizeof local);
            inet_ntop(AF_INET, &remoteAddress, remote, sizeof remote);
            std::snprintf(pair, sizeof pair, "[%s:%u,%s:%u]", local, ntohs(localPort), remote, ntohs(remotePort));
        }
        int status = 0;
        // Gives null for a name that is not a mangled C++ one, and the raw symbol is printed then.
        // The result is allocated with malloc, hence the free below, which accepts null.
        char* readable = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
        Console->Print("Buf: buf %p, data=%p, size %d, len %d, age %us, ptr %p (%s) %s", static_cast<void*>(this),
                       static_cast<void*>(data), size, length, age, reinterpret_cast<void*>(owner),
                       readable != nullptr ? readable : symbol, pair);
        std::free(readable);
    } else {
        Console->Print("Buf: buf %p, data=%p, size %d, len %d, age %us, ptr %p", static_cast<void*>(this),
                       static_cast<void*>(data), size, length, age, reinterpret_cast<void*>(owner));
    }
    // In a pooled buffer that is not in use, length is a marker and not a byte count, so no
    // payload is shown.
    if (data != nullptr && length != kReleased && length != kNeverAllocated)
        print_area(data, length < 64 ? length : 64);
}

void OSBuf::dump_allocated() {
    if (Console == nullptr)
        return;
    // Held over the whole walk, so no buffer can leave the list under the iterator and the counts
    // printed at the end match the buffers listed.
    CriticalSectionLock lock(OS_CRITICAL_BUFFERS);
    OSListIterator it(&allocated_list);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        static_cast<OSBuf*>(o)->Print();
    Console->Print("OSBuffer: L=%04d CB=%04d B=%02d,%02d,%02d,%02d", OSLink::PoolSize(), OSCallback::PoolSize(),
                   static_cast<int>(buffer_pool[0].count), static_cast<int>(buffer_pool[1].count),
                   static_cast<int>(buffer_pool[2].count), static_cast<int>(buffer_pool[3].count));
}
