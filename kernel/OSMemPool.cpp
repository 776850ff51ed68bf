#include "kernel/OSMemPool.h"

#include "kernel/OSConsole.h"

#include <cstdlib>

namespace {

constexpr std::size_t kAlign = 16;

// In front of every allocated block: the pool it came from and its size.
// Two words, so the caller's memory keeps the block's 16-byte alignment.
struct BlockHeader {
    OSMemPool* pool;
    std::size_t size;
};
static_assert(sizeof(BlockHeader) == kAlign, "block header must keep the alignment");

// A block must be able to become a free area again when it is released.
constexpr std::size_t kMinArea = (sizeof(OSMemPool::Area) + kAlign - 1) / kAlign * kAlign;

std::uintptr_t RoundUp(std::uintptr_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }

char* End(OSMemPool::Area* area) { return reinterpret_cast<char*>(area) + area->size; }

}  // namespace

OSMemPool OS_EMPTYPOOL;
OSMemPool* OS_MEMORY = &OS_EMPTYPOOL;

OSMemPool::OSMemPool() : free{&free, &free, 0} {}

OSMemPool::OSMemPool(unsigned long size, int fatal) : size(size), fatal(fatal), free{&free, &free, 0} {
    auto base = reinterpret_cast<std::uintptr_t>(this);
    std::uintptr_t first = RoundUp(base + sizeof(OSMemPool));
    std::uintptr_t end = (base + size) & ~(kAlign - 1);
    if (end <= first || end - first < kMinArea)
        return;
    auto* area = reinterpret_cast<Area*>(first);
    area->size = end - first;
    area->next = area->prev = &free;
    free.next = free.prev = area;
}

void* OSMemPool::AllocateHere(std::size_t need) {
    // Searched from the highest address down: blocks are cut from the top of
    // an area, so the low end of the region stays in large pieces.
    for (Area* area = free.prev; area != &free; area = area->prev) {
        if (area->size < need)
            continue;
        BlockHeader* block;
        if (area->size - need >= kMinArea) {
            area->size -= need;
            block = reinterpret_cast<BlockHeader*>(End(area));
        } else {
            need = area->size;
            area->prev->next = area->next;
            area->next->prev = area->prev;
            block = reinterpret_cast<BlockHeader*>(area);
        }
        block->pool = this;
        block->size = need;
        return block + 1;
    }
    return nullptr;
}

void* OSMemPool::Allocate(unsigned long n) {
    // A request near the top of the address range fits no region; the test
    // keeps the rounding below from wrapping.
    if (n < (~0ul >> 1)) {
        std::size_t need = RoundUp(n) + sizeof(BlockHeader);
        if (need < kMinArea)
            need = kMinArea;
        for (OSMemPool* pool = this; pool != nullptr; pool = pool->next) {
            if (void* p = pool->AllocateHere(need))
                return p;
        }
    }
    if (fatal)
        os_fatal("OSMemPool::Allocate Out of Memory");
    return nullptr;
}

void OSMemPool::Free(void* p) {
    if (p == nullptr)
        return;
    auto* block = static_cast<BlockHeader*>(p) - 1;
    OSMemPool* pool = block->pool;
    std::size_t bytes = block->size;
    auto* area = reinterpret_cast<Area*>(block);
    area->size = bytes;
    pool->Release(area);
}

void OSMemPool::Release(Area* area) {
    Area* after = free.next;
    while (after != &free && after < area)
        after = after->next;
    Area* before = after->prev;
    area->next = after;
    area->prev = before;
    before->next = area;
    after->prev = area;
    if (after != &free && End(area) == reinterpret_cast<char*>(after)) {
        area->size += after->size;
        area->next = after->next;
        after->next->prev = area;
    }
    if (before != &free && End(before) == reinterpret_cast<char*>(area)) {
        before->size += area->size;
        before->next = area->next;
        area->next->prev = before;
    }
}

unsigned long OSMemPool::FreeSpace() const {
    unsigned long total = 0;
    for (const Area* area = free.next; area != &free; area = area->next)
        total += area->size;
    return total;
}

bool OSMemPool::Validate(void* lo, void* hi) const {
    for (Area* area = free.next; area != &free; area = area->next) {
        char* start = reinterpret_cast<char*>(area);
        if (start < static_cast<char*>(lo) || End(area) > static_cast<char*>(hi)) {
            if (Console != nullptr)
                Console->Print("OSMemPool::Bad Area %p %p %d\r\n", static_cast<void*>(area),
                               static_cast<void*>(End(area)), static_cast<int>(area->size));
            return false;
        }
    }
    return true;
}

void* os_memory_alloc(std::size_t n) {
    if (OS_MEMORY != &OS_EMPTYPOOL)
        return OS_MEMORY->Allocate(n);
    return std::malloc(n);
}

void os_memory_free(void* p) {
    if (p == nullptr)
        return;
    auto* region = reinterpret_cast<char*>(OS_MEMORY);
    auto* where = static_cast<char*>(p);
    if (OS_MEMORY != &OS_EMPTYPOOL && where > region && where < region + OS_MEMORY->size)
        OSMemPool::Free(p);
    else
        std::free(p);
}
