#include "sip/sipdata/SIPArena.h"

#include <cstdlib>
#include <new>

#ifdef SIP_ARENA_ASAN
#define SIP_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define SIP_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define SIP_POISON(p, n) ((void)(p), (void)(n))
#define SIP_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr std::size_t kAlign = 16;
// Big enough for the headers, URIs and parameters of a usual request with
// its SDP model; a larger message takes further blocks.
constexpr std::size_t kFirstBlock = 16 * 1024;
constexpr std::size_t kLargestBlock = 64 * 1024;

constexpr std::size_t RoundUp(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// In front of every arena object: where it came from (null: the heap) and
// its size, for the poisoning.
struct alignas(kAlign) Prefix {
    SIPArena* arena;
    std::size_t size;
};
static_assert(sizeof(Prefix) == kAlign, "objects must stay 16-aligned");

void* Take(std::size_t size) {
    void* p = std::malloc(size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

// One first block kept back per thread, so that parsing message after
// message reuses warm memory instead of asking malloc for it each time.
struct SpareBlock {
    void* block = nullptr;
    bool gone = false;  // past the thread's end: nothing more is kept
    ~SpareBlock() {
        std::free(block);
        block = nullptr;
        gone = true;
    }
};
thread_local SpareBlock spare;

}  // namespace

SIPArena::SIPArena(Block* first)
    : blocks_(first),
      cursor_(reinterpret_cast<char*>(first + 1) + RoundUp(sizeof(SIPArena))),
      end_(reinterpret_cast<char*>(first + 1) + first->size),
      nextSize_(kFirstBlock * 2) {}

SIPArena* SIPArena::Create() {
    static_assert(sizeof(Block) % kAlign == 0, "block payloads must stay 16-aligned");
    void* memory = spare.block != nullptr ? spare.block : Take(kFirstBlock);
    spare.block = nullptr;
    auto* first = static_cast<Block*>(memory);
    first->previous = nullptr;
    first->size = kFirstBlock - sizeof(Block);
    auto* arena = new (first + 1) SIPArena(first);
    SIP_POISON(arena->cursor_, static_cast<std::size_t>(arena->end_ - arena->cursor_));
    return arena;
}

void SIPArena::Release(SIPArena* arena) {
    if (arena == nullptr || --arena->holds_ > 0)
        return;
    Block* block = arena->blocks_;
    arena->~SIPArena();
    while (block != nullptr) {
        Block* previous = block->previous;
        SIP_UNPOISON(block + 1, block->size);
        if (previous == nullptr && spare.block == nullptr && !spare.gone)
            spare.block = block;
        else
            std::free(block);
        block = previous;
    }
}

void SIPArena::Grow(std::size_t size) {
    std::size_t payload = size > nextSize_ - sizeof(Block) ? size : nextSize_ - sizeof(Block);
    auto* block = static_cast<Block*>(Take(sizeof(Block) + payload));
    block->previous = blocks_;
    block->size = payload;
    blocks_ = block;
    cursor_ = reinterpret_cast<char*>(block + 1);
    end_ = cursor_ + payload;
    SIP_POISON(cursor_, payload);
    if (nextSize_ < kLargestBlock)
        nextSize_ *= 2;
}

void* SIPArena::AllocateSlow(std::size_t size) {
    size = RoundUp(size == 0 ? 1 : size);
    if (size > static_cast<std::size_t>(end_ - cursor_))
        Grow(size);
    return Allocate(size);
}

SIPArena::Scope::Scope(SIPArena* arena) : previous_(current_) { current_ = arena; }

SIPArena::Scope::~Scope() { current_ = previous_; }

void* SIPArenaObject::operator new(std::size_t size) {
    SIPArena* arena = SIPArena::Current();
    void* memory = arena != nullptr ? arena->Allocate(sizeof(Prefix) + size) : Take(sizeof(Prefix) + size);
    auto* prefix = static_cast<Prefix*>(memory);
    prefix->arena = arena;
    prefix->size = size;
    return prefix + 1;
}

void SIPArenaObject::operator delete(void* p) noexcept {
    if (p == nullptr)
        return;
    Prefix* prefix = static_cast<Prefix*>(p) - 1;
    SIPArena* arena = prefix->arena;
    if (arena == nullptr) {
        std::free(prefix);
        return;
    }
    SIP_POISON(prefix, sizeof(Prefix) + prefix->size);
    SIPArena::Release(arena);
}
