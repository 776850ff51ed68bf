#pragma once
// AsnPool: the storage of ASN.1 values (Asn nodes) and of their longer
// contents, in fixed-size blocks by size class instead of the general heap.
// Every thread keeps a cache of free blocks per class and takes from and
// gives to it without a lock; a cache that runs dry refills from, and one
// that grows too large hands back to, a shared reserve under a mutex, so a
// block freed on another thread than the one that took it simply moves
// there. A thread's cache goes back to the reserve when the thread ends.
// Blocks are carved from slabs that live as long as the process; sizes above
// kLargest, and every size in a build with AddressSanitizer, go to the
// general heap.
//
// Take and Give are inline: a value is built and freed per field of every
// message, and the common case is one pop or push on the thread's list.

#include <cstddef>
#include <new>

// Under AddressSanitizer every block comes from the general heap, so that
// its reports of leaks, double frees and uses after free stay exact.
#if defined(__SANITIZE_ADDRESS__)
#define ASN_POOL_HEAP_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ASN_POOL_HEAP_ONLY 1
#endif
#endif
#ifndef ASN_POOL_HEAP_ONLY
#define ASN_POOL_HEAP_ONLY 0
#endif

// The library is linked into the program itself, never loaded later, so its
// thread-local data sits in the program's static TLS block and is reached
// without a call.
#define ASN_POOL_TLS __attribute__((tls_model("initial-exec")))

class AsnPool {
public:
    static constexpr std::size_t kLargest = 2048;

    // A block of at least size bytes, aligned for any scalar; throws
    // std::bad_alloc as operator new does.
    static void* Take(std::size_t size);
    // Returns a block taken with the same size; null is ignored.
    static void Give(void* block, std::size_t size);

private:
    struct Reserve;
    struct Release;

    struct Block {
        Block* next;
    };
    // Plain data, so that a thread reaches its lists without a set-up check.
    struct FreeList {
        Block* head;
        int count;
    };

    // Classes every 16 bytes up to 256 (nodes and short contents), then
    // 512, 1024 and 2048.
    static constexpr std::size_t kStep = 16;
    static constexpr std::size_t kFineLimit = 256;
    static constexpr int kFineClasses = static_cast<int>(kFineLimit / kStep);
    static constexpr int kClasses = kFineClasses + 3;
    // What one refill or hand-back moves, and what a cache keeps at most.
    static constexpr int kBatch = 64;
    static constexpr int kCacheLimit = 4 * kBatch;

    static int ClassOf(std::size_t size) {
        if (size <= kFineLimit)
            return size == 0 ? 0 : static_cast<int>((size - 1) / kStep);
        return size <= 512 ? kFineClasses : size <= 1024 ? kFineClasses + 1 : kFineClasses + 2;
    }
    static std::size_t ClassSize(int index);

    // The thread's lists, null once the thread is ending.
    static FreeList* ThreadCache();
    // A thread's first block, a list that ran dry or grew too long, and
    // blocks met while the thread is ending.
    static void* TakeSlow(int index);
    static void GiveSlow(void* block, int index);

    static __thread FreeList lists[kClasses] ASN_POOL_TLS;
    // 0: no cache yet, 1: live, 2: gone (the thread is ending).
    static __thread int state ASN_POOL_TLS;
};

inline void* AsnPool::Take(std::size_t size) {
    if (ASN_POOL_HEAP_ONLY || size > kLargest)
        return ::operator new(size);
    int index = ClassOf(size);
    // A list holds blocks only while its thread's cache is live.
    FreeList& list = lists[index];
    Block* block = list.head;
    if (block == nullptr)
        return TakeSlow(index);
    list.head = block->next;
    --list.count;
    return block;
}

inline void AsnPool::Give(void* block, std::size_t size) {
    if (block == nullptr)
        return;
    if (ASN_POOL_HEAP_ONLY || size > kLargest) {
        ::operator delete(block);
        return;
    }
    int index = ClassOf(size);
    FreeList& list = lists[index];
    if (state != 1 || list.count >= kCacheLimit) {
        GiveSlow(block, index);
        return;
    }
    auto* freed = static_cast<Block*>(block);
    freed->next = list.head;
    list.head = freed;
    ++list.count;
}
