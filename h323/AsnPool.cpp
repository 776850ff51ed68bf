#include "h323/AsnPool.h"

#include <mutex>
#include <new>

namespace {

// Under AddressSanitizer every block comes from the general heap, so that
// its reports of leaks, double frees and uses after free stay exact.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapOnly = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kHeapOnly = true;
#else
constexpr bool kHeapOnly = false;
#endif
#else
constexpr bool kHeapOnly = false;
#endif

// Classes every 16 bytes up to 256 (nodes and short contents), then powers of two.
constexpr std::size_t kStep = 16;
constexpr std::size_t kFineLimit = 256;
constexpr int kFineClasses = static_cast<int>(kFineLimit / kStep);
constexpr int kClasses = kFineClasses + 3;  // 512, 1024, 2048
static_assert(AsnPool::kLargest == kFineLimit << 3, "the last class is kLargest");

// What one refill or hand-back moves, and what a cache keeps at most.
constexpr int kBatch = 64;
constexpr int kCacheLimit = 4 * kBatch;
constexpr std::size_t kSlabBytes = 64 * 1024;

inline int ClassOf(std::size_t size) {
    if (size <= kFineLimit)
        return size == 0 ? 0 : static_cast<int>((size - 1) / kStep);
    int index = kFineClasses;
    for (std::size_t limit = kFineLimit * 2; limit < size; limit *= 2)
        ++index;
    return index;
}

inline std::size_t ClassSize(int index) {
    if (index < kFineClasses)
        return (static_cast<std::size_t>(index) + 1) * kStep;
    return kFineLimit << (index - kFineClasses + 1);
}

struct Block {
    Block* next;
};

struct FreeList {
    Block* head = nullptr;
    int count = 0;
};

// Pops up to n blocks off from onto to (both of one class).
void Move(FreeList& from, FreeList& to, int n) {
    while (n-- > 0 && from.head != nullptr) {
        Block* block = from.head;
        from.head = block->next;
        --from.count;
        block->next = to.head;
        to.head = block;
        ++to.count;
    }
}

// The reserve every cache refills from. Never destroyed, so that values
// freed by static destructors at exit still find it; the slabs stay
// reachable through it.
struct Reserve {
    std::mutex lock;
    FreeList lists[kClasses];
    void* slabs = nullptr;

    void Refill(FreeList& cache, int index) {
        std::lock_guard<std::mutex> guard(lock);
        FreeList& shared = lists[index];
        if (shared.head == nullptr)
            Carve(shared, ClassSize(index));
        Move(shared, cache, kBatch);
    }

    void Carve(FreeList& list, std::size_t size) {
        std::size_t count = kSlabBytes / size;
        if (count < kBatch)
            count = kBatch;
        // The first block of a slab links the slabs together.
        auto* slab = static_cast<unsigned char*>(::operator new((count + 1) * size));
        *reinterpret_cast<void**>(slab) = slabs;
        slabs = slab;
        for (std::size_t i = count; i >= 1; --i) {
            auto* block = reinterpret_cast<Block*>(slab + i * size);
            block->next = list.head;
            list.head = block;
            ++list.count;
        }
    }

    void Absorb(FreeList& cache, int index, int n) {
        std::lock_guard<std::mutex> guard(lock);
        Move(cache, lists[index], n);
    }
};

Reserve& SharedReserve() {
    static Reserve* reserve = new Reserve;
    return *reserve;
}

// A thread's free blocks: plain data, so that reaching them costs no
// initialisation check; the Release object, made on a thread's first use,
// hands them back to the reserve when the thread ends. The library is linked
// into the program itself, never loaded later, so its thread-local data can
// sit in the program's static TLS block and be reached without a call.
#define ASN_POOL_TLS __attribute__((tls_model("initial-exec")))
thread_local FreeList cacheLists[kClasses] ASN_POOL_TLS;
// 0: no cache yet, 1: live, 2: gone (the thread is ending).
thread_local int cacheState ASN_POOL_TLS = 0;

struct Release {
    ~Release() {
        cacheState = 2;
        for (int i = 0; i < kClasses; ++i)
            SharedReserve().Absorb(cacheLists[i], i, cacheLists[i].count);
    }
};

// The thread's lists, null once the thread is ending.
FreeList* ThreadCache() {
    if (cacheState == 1)
        return cacheLists;
    if (cacheState == 2)
        return nullptr;
    static thread_local Release release;
    cacheState = 1;
    return cacheLists;
}

// The rare paths: a thread's first block, a list that ran dry or grew too
// long, and blocks met while the thread is ending.
__attribute__((noinline)) void* TakeSlow(int index) {
    FreeList* local = ThreadCache();
    FreeList one;
    FreeList& list = local != nullptr ? local[index] : one;
    if (list.head == nullptr)
        SharedReserve().Refill(list, index);
    Block* block = list.head;
    list.head = block->next;
    --list.count;
    if (local == nullptr && list.head != nullptr)
        SharedReserve().Absorb(list, index, list.count);
    return block;
}

__attribute__((noinline)) void GiveSlow(void* block, int index) {
    FreeList* local = ThreadCache();
    if (local == nullptr) {
        FreeList one;
        static_cast<Block*>(block)->next = nullptr;
        one.head = static_cast<Block*>(block);
        one.count = 1;
        SharedReserve().Absorb(one, index, 1);
        return;
    }
    FreeList& list = local[index];
    static_cast<Block*>(block)->next = list.head;
    list.head = static_cast<Block*>(block);
    ++list.count;
    if (list.count > kCacheLimit)
        SharedReserve().Absorb(list, index, kCacheLimit - kBatch);
}

}  // namespace

void* AsnPool::Take(std::size_t size) {
    if (kHeapOnly || size > kLargest)
        return ::operator new(size);
    int index = ClassOf(size);
    // A list holds blocks only while its thread's cache is live.
    FreeList& list = cacheLists[index];
    Block* block = list.head;
    if (block == nullptr)
        return TakeSlow(index);
    list.head = block->next;
    --list.count;
    return block;
}

void AsnPool::Give(void* block, std::size_t size) {
    if (block == nullptr)
        return;
    if (kHeapOnly || size > kLargest) {
        ::operator delete(block);
        return;
    }
    int index = ClassOf(size);
    FreeList& list = cacheLists[index];
    if (cacheState != 1 || list.count >= kCacheLimit) {
        GiveSlow(block, index);
        return;
    }
    static_cast<Block*>(block)->next = list.head;
    list.head = static_cast<Block*>(block);
    ++list.count;
}
