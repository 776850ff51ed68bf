#pragma once
// SIPArena: the memory that the headers, URIs and parameters of one parsed
// message are cut from, one after the other out of a few large blocks. The
// blocks go back together when the message and every object cut for it are
// gone, so a message costs a few block allocations instead of one per
// object, and an object that leaves its message (an embedded header moved
// into a URI, a header a caller took out) stays valid as long as it lives.
// SIPArenaObject is the base whose operator new takes from the arena that a
// Scope has opened on the calling thread, and from the heap otherwise.
// An arena and its objects are used by one thread at a time, as the message
// they belong to is; the arena itself lives in its first block.

#include <cstddef>
#include <cstdint>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIP_ARENA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SIP_ARENA_ASAN 1
#endif
#ifdef SIP_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#endif

class SIPArena {
public:
    // A new arena, held once by its creator.
    static SIPArena* Create();
    // Gives up one hold; the last one frees the blocks.
    static void Release(SIPArena* arena);

    SIPArena(const SIPArena&) = delete;
    SIPArena& operator=(const SIPArena&) = delete;

    // size bytes, 16-aligned, which hold the arena until given back by
    // Release.
    void* Allocate(std::size_t size) {
        size = (size + 15) & ~std::size_t{15};
        if (size == 0 || size > static_cast<std::size_t>(end_ - cursor_))
            return AllocateSlow(size);
        char* p = cursor_;
        cursor_ += size;
        used_ += size;
        ++holds_;
        Unpoison(p, size);
        return p;
    }
    // Bytes taken from the blocks so far.
    std::size_t Used() const { return used_; }

    // While a scope lives, arena objects made on this thread come from
    // arena (null: from the heap). Scopes nest.
    class Scope {
    public:
        explicit Scope(SIPArena* arena);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        SIPArena* previous_;
    };
    // The arena of the innermost scope of this thread, or null.
    static SIPArena* Current() { return current_; }

private:
    struct Block {
        Block* previous;
        std::size_t size;  // bytes after the block header
    };

    explicit SIPArena(Block* first);
    ~SIPArena() = default;
    void Grow(std::size_t size);
    void* AllocateSlow(std::size_t size);
    // Bytes of a block not handed out, and objects deleted before their
    // arena goes, stay poisoned under AddressSanitizer, so that a stray read
    // or a use after delete is still reported as it would be on the heap.
    static void Unpoison(void* p, std::size_t size) {
#ifdef SIP_ARENA_ASAN
        ASAN_UNPOISON_MEMORY_REGION(p, size);
#else
        (void)p;
        (void)size;
#endif
    }

    static inline thread_local SIPArena* current_ = nullptr;

    Block* blocks_;  // the newest block; the first one holds the arena
    char* cursor_;
    char* end_;
    std::size_t nextSize_;
    std::size_t used_ = 0;
    int32_t holds_ = 1;
};

class SIPArenaObject {
public:
    static void* operator new(std::size_t size);
    static void operator delete(void* p) noexcept;
};

// The allocator of the containers inside arena objects: their storage
// comes from the arena in use when they grow, as the objects' own does.
template <typename T>
struct SIPArenaAllocator {
    using value_type = T;
    SIPArenaAllocator() = default;
    template <typename U>
    SIPArenaAllocator(const SIPArenaAllocator<U>&) {}  // NOLINT: rebinding converts implicitly
    T* allocate(std::size_t n) { return static_cast<T*>(SIPArenaObject::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { SIPArenaObject::operator delete(p); }
    template <typename U>
    bool operator==(const SIPArenaAllocator<U>&) const {
        return true;
    }
    template <typename U>
    bool operator!=(const SIPArenaAllocator<U>&) const {
        return false;
    }
};
