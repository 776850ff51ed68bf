#include "h323/AsnPool.h"

#include <algorithm>
#include <mutex>

namespace {

constexpr std::size_t kSlabBytes = 64 * 1024;
// A refill hands a thread this many bytes of blocks (at most kBatch blocks,
// at least four), so that a class of large blocks that a thread seldom uses
// does not bring in a slab's worth of memory.
constexpr std::size_t kRefillBytes = 8 * 1024;
constexpr std::size_t kLeastRefill = 4;

}  // namespace

static_assert(AsnPool::kLargest == 256 << 3, "the last class is kLargest");

__thread AsnPool::FreeList AsnPool::lists[kClasses];
__thread int AsnPool::state;

std::size_t AsnPool::ClassSize(int index) {
    if (index < kFineClasses)
        return (static_cast<std::size_t>(index) + 1) * kStep;
    return kFineLimit << (index - kFineClasses + 1);
}

// The reserve every cache refills from. Never destroyed, so that values
// freed by static destructors at exit still find it; the slabs stay
// reachable through it.
struct AsnPool::Reserve {
    std::mutex lock;
    FreeList lists[kClasses] = {};
    void* slabs = nullptr;

    static Reserve& Shared() {
        static Reserve* reserve = new Reserve;
        return *reserve;
    }

    // Pops up to n blocks off from onto to (both of one class).
    static void Move(FreeList& from, FreeList& to, int n) {
        while (n-- > 0 && from.head != nullptr) {
            Block* block = from.head;
            from.head = block->next;
            --from.count;
            block->next = to.head;
            to.head = block;
            ++to.count;
        }
    }

    // Per class, the part of the newest slab no block was carved from yet:
    // its pages are first written when blocks are carved from it.
    unsigned char* fresh[kClasses] = {};
    std::size_t freshBlocks[kClasses] = {};

    static int RefillBlocks(std::size_t size) {
        const std::size_t blocks = std::max(kLeastRefill, std::min<std::size_t>(kRefillBytes / size, kBatch));
        return static_cast<int>(blocks);
    }

    void Refill(FreeList& cache, int index) {
        std::lock_guard<std::mutex> guard(lock);
        FreeList& shared = lists[index];
        const int blocks = RefillBlocks(ClassSize(index));
        if (shared.head == nullptr)
            Carve(shared, index, blocks);
        Move(shared, cache, blocks);
    }

    // Carves n blocks of the class onto the list, from a new slab when the
    // newest has too few left.
    void Carve(FreeList& list, int index, int n) {
        const std::size_t size = ClassSize(index);
        if (freshBlocks[index] < static_cast<std::size_t>(n)) {
            std::size_t count = kSlabBytes / size;
            if (count < static_cast<std::size_t>(n))
                count = static_cast<std::size_t>(n);
            // The first block of a slab links the slabs together.
            auto* slab = static_cast<unsigned char*>(::operator new((count + 1) * size));
            *reinterpret_cast<void**>(slab) = slabs;
            slabs = slab;
            fresh[index] = slab + size;
            freshBlocks[index] = count;
        }
        for (int i = n - 1; i >= 0; --i) {
            auto* block = reinterpret_cast<Block*>(fresh[index] + static_cast<std::size_t>(i) * size);
            block->next = list.head;
            list.head = block;
            ++list.count;
        }
        fresh[index] += static_cast<std::size_t>(n) * size;
        freshBlocks[index] -= static_cast<std::size_t>(n);
    }

    void Absorb(FreeList& cache, int index, int n) {
        std::lock_guard<std::mutex> guard(lock);
        Move(cache, lists[index], n);
    }
};

// Made on a thread's first use; hands the thread's blocks back to the
// reserve when the thread ends.
struct AsnPool::Release {
    ~Release() {
        state = 2;
        for (int i = 0; i < kClasses; ++i)
            Reserve::Shared().Absorb(lists[i], i, lists[i].count);
    }
};

AsnPool::FreeList* AsnPool::ThreadCache() {
    if (state == 1)
        return lists;
    if (state == 2)
        return nullptr;
    static thread_local Release release;
    state = 1;
    return lists;
}

void* AsnPool::TakeSlow(int index) {
    FreeList* local = ThreadCache();
    FreeList one = {};
    FreeList& list = local != nullptr ? local[index] : one;
    if (list.head == nullptr)
        Reserve::Shared().Refill(list, index);
    Block* block = list.head;
    list.head = block->next;
    --list.count;
    if (local == nullptr && list.head != nullptr)
        Reserve::Shared().Absorb(list, index, list.count);
    return block;
}

void AsnPool::GiveSlow(void* block, int index) {
    FreeList* local = ThreadCache();
    if (local == nullptr) {
        FreeList one = {};
        static_cast<Block*>(block)->next = nullptr;
        one.head = static_cast<Block*>(block);
        one.count = 1;
        Reserve::Shared().Absorb(one, index, 1);
        return;
    }
    FreeList& list = local[index];
    static_cast<Block*>(block)->next = list.head;
    list.head = static_cast<Block*>(block);
    ++list.count;
    if (list.count > kCacheLimit)
        Reserve::Shared().Absorb(list, index, kCacheLimit - kBatch);
}
