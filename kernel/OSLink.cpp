/*
 * Implements circular doubly linked lists, the pool their separate links come from, and the list
 * classes on top. A head is itself a link, and one that points at itself is unlinked or empty, so
 * linking needs no null tests. Objects either carry their own link or, in OSIndirectList, are held
 * by a link that Put takes from the pool and Remove or Flush gives back. OS_CRITICAL_LINK guards
 * only the pool; the lists are not locked, except OSProtectedList, which has its own section.
 * OSLink::Initialise must run before the first pool link is taken.
 */
#include "kernel/OSLink.h"

#include "kernel/KernelCfg.h"
#include "kernel/OSConsole.h"

#include <cstdlib>
#include <new>

namespace {

// A link of the pool. Pool links live in blocks that are never given back
// while the program runs, so deleting one releases no memory.
class OSLink2 : public OSLink {
public:
    static void* operator new(std::size_t, void* place) { return place; }
    static void operator delete(void*) {}
};

// A block of links: the chain word to the previous block, then the links.
// Its links are built one by one as the pool first hands them out (the
// pool hands out its most recently freed link first), so that the pages of
// links never needed are never written.
struct LinkBlock {
    LinkBlock* previous;
    uint32_t links;
    uint32_t built;  // links built so far, from the first
    OSLink2* First() { return reinterpret_cast<OSLink2*>(this + 1); }
};
static_assert(sizeof(LinkBlock) % alignof(OSLink2) == 0, "links must stay aligned");

OSLinkHead* link_pool = nullptr;
int link_pool_size = 0;
LinkBlock* link_mem = nullptr;

// Accepts only the address of a built link, at a whole multiple of the link size from the block's
// first, so a pointer into the middle of a link fails. The caller holds OS_CRITICAL_LINK, as the
// chain may grow meanwhile.
bool InBlock(const OSLink* link) {
    auto address = reinterpret_cast<uintptr_t>(link);
    for (LinkBlock* block = link_mem; block != nullptr; block = block->previous) {
        auto first = reinterpret_cast<uintptr_t>(block->First());
        uintptr_t end = first + uintptr_t{block->built} * sizeof(OSLink2);
        if (address >= first && address < end)
            return (address - first) % sizeof(OSLink2) == 0;
    }
    return false;
}

}  // namespace

// ---- OSLink -----------------------------------------------------------------

OSLink::~OSLink() {
    if (next != this)
        Unlink();
}

// The link must not be in a list, since its old neighbours are not updated. Passing a head as
// before appends, because the head's prev is the last link; passing the head's next puts the link
// first.
void OSLink::LinkBefore(OSLink* before, OSListObj* object) {
    next = before;
    prev = before->prev;
    // Has to come before the next line, which overwrites the before->prev used here.
    before->prev->next = this;
    before->prev = this;
    obj = object;
}

void OSLink::Unlink() {
    prev->next = next;
    next->prev = prev;
    next = prev = this;
    obj = nullptr;
}

void OSLink::Flush() {
    while (next != this) {
        OSLink* link = next;
        // Unlinked first, and the head read afresh each time, because Free may put the link into a
        // pool.
        link->Unlink();
        link->Free();
    }
}

void OSLink::Free() {
    CriticalSectionLock lock(OS_CRITICAL_LINK);
    if (inPool)
        os_fatal("OSLink::Free already free");
    if (!InBlock(this))
        os_fatal("OSLink::Free corrupt link");
    // This unlinking does not lower the count of an OSLinkList, so a counted list removes the link
    // before freeing it.
    if (next != this)
        Unlink();
    inPool = 1;
    // A free link carries itself, so that it counts as listed (in the pool).
    LinkBefore(link_pool->next, reinterpret_cast<OSListObj*>(this));
    ++link_pool_size;
}

int OSLink::ListLength() const {
    int n = 0;
    for (const OSLink* link = next; link != this; link = link->next)
        ++n;
    return n;
}

int OSLink::PosInList(const OSListObj* object) const {
    int pos = 0;
    for (const OSLink* link = next; link != this; link = link->next, ++pos) {
        if (link->obj == object)
            return pos;
    }
    return -1;
}

OSListObj* OSLink::operator[](int n) const {
    if (n < 0)
        return nullptr;
    for (const OSLink* link = next; link != this; link = link->next) {
        if (n-- == 0)
            return link->obj;
    }
    return nullptr;
}

bool OSLink::Validate() const {
    CriticalSectionLock lock(OS_CRITICAL_LINK);
    return InBlock(this);
}

void OSLink::Initialise() {
    InitializeCriticalSection(&OS_CRITICAL_LINK);
    CriticalSectionLock lock(OS_CRITICAL_LINK);
    if (link_pool == nullptr)
        link_pool = new OSLinkHead();
    GrowLinks();
}

void OSLink::GrowLinks() {
    CriticalSectionLock lock(OS_CRITICAL_LINK);
    uint32_t links = KERNELCFG->linkStep;
    if (links == 0)
        links = default_cfg.linkStep;
    void* memory = std::malloc(sizeof(LinkBlock) + std::size_t{links} * sizeof(OSLink2));
    if (memory == nullptr)
        os_fatal("OSLink::Alloc Out Of links");
    auto* block = static_cast<LinkBlock*>(memory);
    block->previous = link_mem;
    block->links = links;
    block->built = 0;
    // The new block becomes the one Alloc builds from, and links still unbuilt in the block behind
    // it would not be handed out; Alloc therefore grows only when the newest block is fully built.
    link_mem = block;
    // Counted free from now on, though built only when first taken.
    link_pool_size += static_cast<int>(links);
}

// Reuses a freed link when there is one and otherwise builds a new one. With a linkStep of 2, the
// first two calls build both links and bring the size to 0; a third adds a block, raising it to 2
// and then leaving 1.
OSLink* OSLink::Alloc() {
    CriticalSectionLock lock(OS_CRITICAL_LINK);
    if (link_pool->next == link_pool) {
        // No freed link: the next one of the newest block, built now.
        if (link_mem == nullptr || link_mem->built == link_mem->links)
            GrowLinks();
        OSLink2* link = new (link_mem->First() + link_mem->built) OSLink2();
        ++link_mem->built;
        --link_pool_size;
        link->inPool = 0;
        return link;
    }
    OSLink* link = link_pool->next;
    if (!link->inPool)
        os_fatal("OSLink::Alloc link already allocated");
    if (!InBlock(link))
        os_fatal("OSLink::Alloc corrupt link");
    link->Unlink();
    --link_pool_size;
    link->inPool = 0;
    return link;
}

// Frees the blocks without looking at who uses their links, so every list holding pool links has
// to be emptied before this.
void OSLink::UnInitialise() {
    CriticalSectionLock lock(OS_CRITICAL_LINK);
    while (link_mem != nullptr) {
        LinkBlock* previous = link_mem->previous;
        std::free(link_mem);
        link_mem = previous;
    }
    if (link_pool != nullptr) {
        // The links were freed with their blocks; the head must not walk them.
        link_pool->next = link_pool->prev = link_pool;
        delete link_pool;
        link_pool = nullptr;
    }
    link_pool_size = 0;
}

int OSLink::PoolSize() {
    CriticalSectionLock lock(OS_CRITICAL_LINK);
    return link_pool_size;
}

// ---- OSLinkHead, OSListObj --------------------------------------------------

OSLinkHead::~OSLinkHead() {
    if (deleteContents) {
        while (next != this)
            delete next;
    }
}

void OSLinkHead::MoveAllTo(OSLinkHead* to) {
    // In an empty list first and last would be the head itself, and splicing would tie that head
    // into the other list.
    if (next == this)
        return;
    // Relinks only the ends, whatever the length: A, B moved to a list holding C gives C, A, B.
    // Objects stay with their links, and no count is adjusted.
    OSLink* first = next;
    OSLink* last = prev;
    next = prev = this;
    first->prev = to->prev;
    to->prev->next = first;
    last->next = to;
    to->prev = last;
}

bool OSListObj::IsKey(const char*) { return false; }

// ---- OSLinkList -------------------------------------------------------------

namespace {
// Linking a link twice would leave its former neighbours pointing at it, so this stops the program
// instead.
void CheckFree(const OSLink* link, const char* what) {
    if (link->InList())
        os_fatal("OSLinkList::%s of link that is already in a list", what);
}
}  // namespace

void OSLinkList::Append(OSLink* link, OSListObj* object) {
    CheckFree(link, "Append");
    if (object == nullptr)
        return;
    link->LinkBefore(this, object);
    ++count;
    ++operations;
}

void OSLinkList::Append(OSLinkListObj* object) {
    CheckFree(object, "Append Obj");
    object->LinkBefore(this, object);
    ++count;
    ++operations;
}

void OSLinkList::Insert(OSLink* link, OSListObj* object) {
    CheckFree(link, "Insert");
    if (object == nullptr)
        return;
    link->LinkBefore(next, object);
    ++count;
    ++operations;
}

void OSLinkList::Insert(OSLinkListObj* object) {
    CheckFree(object, "Insert Obj");
    object->LinkBefore(next, object);
    ++count;
    ++operations;
}

// before must be a link of this list, or the list itself to append, because this list's count is
// raised.
void OSLinkList::InsertAt(OSLink* before, OSLink* link, OSLinkListObj* object) {
    CheckFree(link, "InsertAt");
    if (object == nullptr)
        return;
    link->LinkBefore(before, object);
    ++count;
    ++operations;
}

// The link must belong to this list: only its being in some list is tested, and this list's count
// is lowered.
void OSLinkList::Remove(OSLink* link) {
    if (!link->InList())
        return;
    link->Unlink();
    --count;
    ++operations;
}

void OSLinkList::Flush() {
    OSLink::Flush();
    count = 0;
}

void OSLinkList::Lookup(const char* key, OSListObj** object, OSLink** link, int* pos) {
    int position = 0;
    for (OSLink* walk = next; walk != this; walk = walk->next, ++position) {
        if (walk->obj != nullptr && walk->obj->IsKey(key)) {
            if (object)
                *object = walk->obj;
            // This is the link after the match, not the match's own; when the match is last, it is
            // the list head.
            if (link)
                *link = walk->next;
            if (pos)
                *pos = position;
            return;
        }
    }
    if (object)
        *object = nullptr;
    if (link)
        *link = nullptr;
    if (pos)
        *pos = -1;
}

int OSLinkList::Search(const char* key) {
    int pos = -1;
    Lookup(key, nullptr, nullptr, &pos);
    return pos;
}

OSListObj* OSLinkList::Find(const char* key) {
    OSListObj* object = nullptr;
    Lookup(key, &object, nullptr, nullptr);
    return object;
}

// ---- OSIndirectList ---------------------------------------------------------

OSIndirectList::~OSIndirectList() { Flush(); }

OSLink* OSIndirectList::LinkOf(const OSListObj* object) const {
    for (OSLink* link = next; link != this; link = link->next) {
        if (link->obj == object)
            return link;
    }
    return nullptr;
}

void OSIndirectList::Put(OSLink* before, OSListObj* object) {
    OSLink* link = OSLink::Alloc();
    link->LinkBefore(before, object);
    ++count;
    ++operations;
}

void OSIndirectList::Append(OSListObj* object) {
    if (object != nullptr)
        Put(this, object);
}

void OSIndirectList::Insert(OSListObj* object) {
    if (object != nullptr)
        Put(next, object);
}

void OSIndirectList::InsertAt(OSListObj* after, OSListObj* object) {
    if (object == nullptr)
        return;
    OSLink* link = after != nullptr ? LinkOf(after) : nullptr;
    // With A, B in the list, X after A gives A, X, B; a null or absent after puts X at the end.
    Put(link != nullptr ? link->next : this, object);
}

void OSIndirectList::InsertBefore(OSListObj* before, OSListObj* object) {
    if (object == nullptr)
        return;
    OSLink* link = before != nullptr ? LinkOf(before) : nullptr;
    // Here a null or absent before puts the object at the front: X, A, B.
    Put(link != nullptr ? link : next, object);
}

void OSIndirectList::Remove(OSListObj* object) {
    if (object == nullptr)
        return;
    OSLink* link = LinkOf(object);
    if (link == nullptr)
        return;
    OSLinkList::Remove(link);
    link->Free();
}

void OSIndirectList::Flush() {
    while (next != this) {
        OSLink* link = next;
        // Read now, since Unlink clears it. The object is deleted only after its link is gone, so
        // a destructor that removes the object from this list finds nothing.
        OSListObj* object = link->obj;
        link->Unlink();
        link->Free();
        if (deleteContents)
            delete object;
    }
    count = 0;
}

void OSIndirectList::Validate(const char* where) {
    int counted = 0;
    for (OSLink* link = next; link != this; link = link->next, ++counted) {
        if (!link->Validate())
            os_fatal("OSIndirectList %p corrupted @%p size=%d count=%d in %s", static_cast<void*>(this),
                     static_cast<void*>(link), static_cast<int>(count), counted, where);
    }
    if (counted != static_cast<int>(count))
        os_fatal("OSIndirectList %p incorrect length size=%d count=%d in %s", static_cast<void*>(this),
                 static_cast<int>(count), counted, where);
}

// ---- OSProtectedList --------------------------------------------------------

OSProtectedList::OSProtectedList(char deleteContents) : OSIndirectList(deleteContents) {
    InitializeCriticalSection(&cs);
}

OSProtectedList::~OSProtectedList() {
    // Flushes while the section still exists, because Flush enters it; the base destructor then
    // finds an empty list.
    Flush();
    DeleteCriticalSection(&cs);
}

void OSProtectedList::Append(OSListObj* object) {
    CriticalSectionLock lock(cs);
    OSIndirectList::Append(object);
}

void OSProtectedList::Insert(OSListObj* object) {
    CriticalSectionLock lock(cs);
    OSIndirectList::Insert(object);
}

void OSProtectedList::Remove(OSListObj* object) {
    CriticalSectionLock lock(cs);
    OSIndirectList::Remove(object);
}

void OSProtectedList::Flush() {
    CriticalSectionLock lock(cs);
    OSIndirectList::Flush();
}

OSListObj* OSProtectedList::FirstObject() {
    CriticalSectionLock lock(cs);
    // The lock ends with the return, so another thread may remove the object before the caller
    // uses it.
    return OSIndirectList::FirstObject();
}

OSListObj* OSProtectedList::LastObject() {
    CriticalSectionLock lock(cs);
    return OSIndirectList::LastObject();
}

// ---- OSLinkIterator ---------------------------------------------------------

OSListObj* OSLinkIterator::operator[](int n) const {
    if (n < 0)
        n = 0;
    return (*head)[n];
}

void OSLinkIterator::Goto(int n) {
    current = head->next;
    // An n of 0 or less selects the first link; a number at or past the length stops at the head,
    // which is also where an empty list leaves it.
    while (n-- > 0 && current != head)
        current = current->next;
}
