/*
 * Keeps a fixed pool of callback records, carved from one block at start-up, and moves each record
 * from the pool to a waiting list and back. Alloc takes a record out and fills it, Push puts it on
 * a list, and RunList or a cancel returns it through Free. OS_CRITICAL_CALLBACKS guards all of
 * this and must let its holder enter again, since RunList and CancelCallbacks call Free under the
 * lock.
 */
#include "kernel/OSCallback.h"

#include "kernel/KernelCfg.h"
#include "kernel/NoDestructor.h"
#include "kernel/OSConsole.h"
#include "kernel/OSMemPool.h"

#include <new>

namespace {

NoDestructor<OSLinkHead> pool;

}  // namespace

OSLinkHead& OSCallback::callback_pool = pool.value;
int OSCallback::callback_pool_size = 0;

namespace {

OSCallback* callback_block = nullptr;
uint32_t callback_count = 0;

bool InBlock(const OSCallback* cb) {
    return callback_block != nullptr && cb >= callback_block && cb < callback_block + callback_count;
}

// Under OS_CRITICAL_CALLBACKS.
void Detach(OSCallback* cb) {
    // The record holds cb through a link of its own, apart from the link inside cb that sits in a
    // waiting list, so the two are undone separately.
    if (cb->record != nullptr) {
        cb->record->Remove(cb);
        cb->record = nullptr;
    }
    if (cb->next != cb)
        cb->Unlink();
}

}  // namespace

void OSCallback::Initialise() {
    InitializeCriticalSection(&OS_CRITICAL_CALLBACKS);
    CriticalSectionLock lock(OS_CRITICAL_CALLBACKS);
    callback_count = KERNELCFG->callbacks;
    if (callback_count == 0)
        return;
    void* memory = os_memory_alloc(sizeof(OSCallback) * callback_count);
    if (memory == nullptr)
        os_fatal("OSCallback::Initialise Out Of Memory");
    callback_block = static_cast<OSCallback*>(memory);
    for (uint32_t i = 0; i < callback_count; ++i) {
        OSCallback* cb = new (callback_block + i) OSCallback();
        cb->inPool = 1;
        // Each record goes to the front, so with 3 callbacks the pool reads 2, 1, 0 and the first
        // Alloc returns entry 2.
        cb->LinkBefore(callback_pool.next, cb);
    }
    callback_pool_size = static_cast<int>(callback_count);
}

void OSCallback::UnInitialise() {
    CriticalSectionLock lock(OS_CRITICAL_CALLBACKS);
    // The records go with the block; the head must not walk them.
    callback_pool.next = callback_pool.prev = &callback_pool;
    os_memory_free(callback_block);
    callback_block = nullptr;
    callback_count = 0;
    callback_pool_size = 0;
}

int OSCallback::PoolSize() {
    CriticalSectionLock lock(OS_CRITICAL_CALLBACKS);
    return callback_pool_size;
}

OSCallback* OSCallback::Alloc(OSCallbackRecord* rec, OSCallbackFn fn, OSObj* obj, void* arg,
                              unsigned long value) {
    CriticalSectionLock lock(OS_CRITICAL_CALLBACKS);
    if (callback_pool.next == &callback_pool) {
        if (Console != nullptr)
            Console->Warning("OSCallback::Alloc Out Of Callbacks");
        return nullptr;
    }
    auto* cb = static_cast<OSCallback*>(callback_pool.next);
    cb->Unlink();
    --callback_pool_size;
    cb->inPool = 0;
    cb->fn = fn;
    // This obj is the callback's own field; it hides the link's obj, which LinkBefore sets and
    // Unlink clears.
    cb->obj = obj;
    cb->ptr = arg;
    cb->value = value;
    cb->record = rec;
    if (rec != nullptr)
        rec->Append(cb);
    return cb;
}

void OSCallback::Free() {
    CriticalSectionLock lock(OS_CRITICAL_CALLBACKS);
    // The range test comes first, because inPool means nothing in memory outside the block.
    if (!InBlock(this))
        os_fatal("OSCallback::Free corrupt callback %p", static_cast<void*>(this));
    if (inPool)
        os_fatal("OSCallback::Free already free %p", static_cast<void*>(this));
    Detach(this);
    fn = nullptr;
    inPool = 1;
    LinkBefore(callback_pool.next, this);
    ++callback_pool_size;
}

void OSCallback::Push(OSLinkHead* list, OSCallback* cb) {
    CriticalSectionLock lock(OS_CRITICAL_CALLBACKS);
    if (cb->InList())
        os_fatal("OSCallback::Push of callback already in a list");
    cb->LinkBefore(list->next, cb);
}

void OSCallback::MoveList(OSLinkHead* from, OSLinkHead* to) {
    CriticalSectionLock lock(OS_CRITICAL_CALLBACKS);
    from->MoveAllTo(to);
}

// Looks at first again after every call, so a callback that a function adds to first runs before
// the rest of then.
void OSCallback::RunList(OSLinkHead* first, OSLinkHead* then) {
    for (;;) {
        OSCallbackFn fn;
        OSObj* obj;
        void* ptr;
        unsigned long value;
        {
            // One pass of the lock per callback, and one to find both empty:
            // a buffer released without callbacks costs a single pass.
            CriticalSectionLock lock(OS_CRITICAL_CALLBACKS);
            OSLinkHead* list = first->next != first ? first : then;
            if (list == nullptr || list->next == list)
                return;
            auto* cb = static_cast<OSCallback*>(list->next);
            // Copied out because after Free another thread may take the record and fill it anew.
            fn = cb->fn;
            obj = cb->obj;
            ptr = cb->ptr;
            value = cb->value;
            // Back to the pool before the call, so the function may arm a
            // callback of its own even when the pool is nearly used up.
            cb->Free();
        }
        if (fn != nullptr)
            fn(obj, ptr, value);
    }
}

// Must happen before the base destructor drops the links, or waiting callbacks would keep a
// pointer to a dead record.
OSCallbackRecord::~OSCallbackRecord() { CancelCallbacks(); }

void OSCallbackRecord::CancelCallbacks() {
    CriticalSectionLock lock(OS_CRITICAL_CALLBACKS);
    // Free removes the callback from this record through Detach, which moves FirstObject on and
    // ends the loop. A function that RunList has already taken is not waited for.
    while (OSListObj* first = FirstObject())
        static_cast<OSCallback*>(first)->Free();
}
