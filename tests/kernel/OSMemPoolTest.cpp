/*
 * Checks a memory pool that lives at the start of the region it manages, covering alignment,
 * merging of free areas, placement, chaining and exhaustion. Region provides the raw memory and
 * its bounds, which Validate needs to tell whether an area lies inside. The tests watch the number
 * of free areas and the free space: once all blocks are released, both must be back at their
 * starting values.
 */
#include "kernel/OSMemPool.h"

#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

// A region with a pool constructed at its start.
class Region {
public:
    explicit Region(std::size_t bytes, int fatal = 0) : memory_(bytes + 16) {
        // Deliberately not 16-byte aligned: the pool must align on its own.
        void* at = memory_.data() + 8 - reinterpret_cast<uintptr_t>(memory_.data()) % 8;
        // The start is shifted by 1 to 8 bytes, which the 16 spare bytes cover. If the vector's
        // memory begins at a multiple of 16, the pool begins 8 bytes past it.
        pool = new (at) OSMemPool(bytes, fatal);
        lo = at;
        hi = static_cast<char*>(at) + bytes;
    }
    // The pool was built with placement new, so its destructor is called by hand and must run
    // before the vector releases the memory.
    ~Region() { pool->~OSMemPool(); }
    int Areas() const {
        int n = 0;
        // The free areas form a ring whose head is a member of the pool. The walk ends on
        // returning to the head, which is not counted.
        for (const OSMemPool::Area* a = pool->free.next; a != &pool->free; a = a->next)
            ++n;
        return n;
    }

    OSMemPool* pool;
    void* lo;
    void* hi;

private:
    std::vector<char> memory_;
};

}  // namespace

TEST(OSMemPoolTest, BlocksAreAlignedTo16Bytes) {
    Region region(4096);
    for (unsigned long n : {1ul, 3ul, 8ul, 15ul, 16ul, 17ul, 100ul}) {
        void* p = region.pool->Allocate(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << n << " bytes";
        std::memset(p, 0x5A, n);
    }
    EXPECT_TRUE(region.pool->Validate(region.lo, region.hi));
}

TEST(OSMemPoolTest, AdjacentFreedBlocksMergeIntoOneArea) {
    Region region(4096);
    unsigned long whole = region.pool->FreeSpace();
    ASSERT_EQ(region.Areas(), 1);
    void* a = region.pool->Allocate(100);
    void* b = region.pool->Allocate(100);
    void* c = region.pool->Allocate(100);
    // Cut from the top: each block lies below the one before.
    EXPECT_LT(b, a);
    EXPECT_LT(c, b);
    OSMemPool::Free(b);
    // The hole left by b and the unused rest below c make two areas, since c still separates them.
    EXPECT_EQ(region.Areas(), 2) << "b lies between c and a, apart from the rest";
    OSMemPool::Free(a);
    EXPECT_EQ(region.Areas(), 2) << "a and b merged";
    OSMemPool::Free(c);
    EXPECT_EQ(region.Areas(), 1) << "c joined both neighbours";
    EXPECT_EQ(region.pool->FreeSpace(), whole);
    OSMemPool::Free(nullptr);
}

TEST(OSMemPoolTest, FirstFitServesFromTheHighestAreaThatFits) {
    Region region(4096);
    void* top = region.pool->Allocate(64);
    void* gap = region.pool->Allocate(512);
    void* below = region.pool->Allocate(64);
    OSMemPool::Free(gap);
    // The 512-byte hole lies above the rest of the region's free space and
    // fits, so a small request is cut from its top.
    void* small = region.pool->Allocate(32);
    // Lying between below and top means the request was served from the hole.
    EXPECT_GT(small, below);
    EXPECT_LT(small, top);
}

TEST(OSMemPoolTest, RandomUseKeepsBlocksApartAndMergesBackToOneArea) {
    Region region(64 * 1024);
    unsigned long whole = region.pool->FreeSpace();
    std::mt19937 random(11);
    // Maps each live block to its size and the byte it was filled with, so that damage by a
    // neighbour can be detected.
    std::map<unsigned char*, std::pair<std::size_t, unsigned char>> live;
    for (int step = 0; step < 5000; ++step) {
        // Two steps in three allocate 1 to 700 bytes and the third releases, so the region fills
        // up and failed allocations get exercised as well.
        if (live.empty() || random() % 3 != 0) {
            std::size_t n = 1 + random() % 700;
            auto* p = static_cast<unsigned char*>(region.pool->Allocate(n));
            if (p == nullptr)
                continue;  // full for now
            auto fill = static_cast<unsigned char>(random());
            std::memset(p, fill, n);
            live[p] = {n, fill};
        } else {
            auto it = live.begin();
            std::advance(it, random() % live.size());
            // The contents are checked before the release, as the pool may reuse the memory
            // afterwards.
            for (std::size_t i = 0; i < it->second.first; ++i)
                ASSERT_EQ(it->first[i], it->second.second) << "a block was overwritten";
            OSMemPool::Free(it->first);
            live.erase(it);
        }
        ASSERT_TRUE(region.pool->Validate(region.lo, region.hi));
    }
    for (auto& [p, what] : live)
        OSMemPool::Free(p);
    EXPECT_EQ(region.Areas(), 1);
    EXPECT_EQ(region.pool->FreeSpace(), whole);
}

TEST(OSMemPoolTest, AChainServesWhatTheFirstPoolCannot) {
    // 256 bytes cannot hold the request for 1000, so it has to pass on to the second pool.
    Region first(256);
    Region second(4096);
    first.pool->Chain(second.pool);
    void* p = first.pool->Allocate(1000);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(p, second.lo);
    EXPECT_LT(p, second.hi);
    // Released into the pool it came from.
    unsigned long before = second.pool->FreeSpace();
    // Free is static and gets only the block, so the owning pool has to be found from the block
    // itself.
    OSMemPool::Free(p);
    EXPECT_GT(second.pool->FreeSpace(), before);
    EXPECT_EQ(first.pool->Allocate(100000), nullptr) << "no pool of the chain has room";
}

TEST(OSMemPoolTest, RunningOutIsFatalWhenTheFlagIsSet) {
    EXPECT_DEATH(
        {
            Region region(256, 1);
            region.pool->Allocate(1000);
        },
        "OSMemPool::Allocate Out of Memory");
    // A default pool manages no memory and has the fatal flag set, so even one byte ends the
    // process.
    OSMemPool empty;
    EXPECT_EQ(empty.FreeSpace(), 0u);
    EXPECT_EQ(empty.fatal, 1);
    EXPECT_DEATH(empty.Allocate(1), "OSMemPool::Allocate Out of Memory");
}

TEST(OSMemPoolTest, ValidateReportsAnAreaOutsideTheRegion) {
    Region region(1024);
    // Cleared first, so that text from an earlier test cannot satisfy the check below.
    TestConsole().Clear();
    // The area now claims 4096 bytes more than it has, which puts its end beyond the 1024-byte
    // region.
    region.pool->free.next->size += 4096;
    EXPECT_FALSE(region.pool->Validate(region.lo, region.hi));
    EXPECT_TRUE(TestConsole().Contains("OSMemPool::Bad Area "));
    // The size is restored before the region is used or destroyed again.
    region.pool->free.next->size -= 4096;
    EXPECT_TRUE(region.pool->Validate(region.lo, region.hi));
}
