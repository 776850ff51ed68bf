#pragma once
// OSMemPool: a first-fit allocator over a memory region handed to the kernel
// at start-up. The pool object sits at the start of its own region; free
// areas form an address-ordered list that merges neighbours on release, and
// a pool may chain to further pools that serve when it has no room. Every
// block and every free area is 16-byte aligned, as the platform's ABI
// expects of allocated memory. A pool has no lock: it is used at start-up and
// from the thread that owns it.

#include <cstddef>
#include <cstdint>

class OSMemPool {
public:
    // Constructs the pool at the start of its region.
    static void* operator new(std::size_t, void* place) { return place; }
    static void operator delete(void*, void*) {}
    static void operator delete(void*) {}

    // An empty pool: no free memory, out-of-memory is fatal.
    OSMemPool();
    // A pool over the size bytes of the region it sits in; everything after
    // the pool's own header is one free area.
    OSMemPool(unsigned long size, int fatal);
    OSMemPool(const OSMemPool&) = delete;
    OSMemPool& operator=(const OSMemPool&) = delete;

    // At least n bytes from this pool or, failing that, from each pool of the
    // chain in turn; null when none has room (after the fatal error when this
    // pool's fatal flag is set).
    void* Allocate(unsigned long n);
    // Gives a block back to the pool it came from; null is ignored.
    static void Free(void* p);
    void Chain(OSMemPool* next) { this->next = next; }
    // The sum of the sizes of the free areas.
    unsigned long FreeSpace() const;
    // Each free area must lie within lo to hi; the first that does not is
    // logged and the test ends there. True when every area passed.
    bool Validate(void* lo, void* hi) const;

    // A free area; its size counts its own header.
    struct Area {
        Area* next;
        Area* prev;
        std::size_t size;
    };

    OSMemPool* next = nullptr;   // the next pool of the chain
    unsigned long size = 0;      // the region size
    int fatal = 1;               // running out of memory is fatal
    Area free;                   // list head; never handed out

private:
    void* AllocateHere(std::size_t need);
    void Release(Area* area);
};

// The pool the kernel takes its own memory from when os_startup was given a
// memory area, else OS_EMPTYPOOL.
extern OSMemPool* OS_MEMORY;
extern OSMemPool OS_EMPTYPOOL;

// Kernel memory: from OS_MEMORY when the kernel was given an area, from the
// heap otherwise. The kernel's pools of buffers and callbacks come from here.
void* os_memory_alloc(std::size_t n);
void os_memory_free(void* p);
