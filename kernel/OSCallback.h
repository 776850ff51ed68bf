#pragma once
// OSCallback: a pooled record of one call, function(object, pointer, value),
// that runs when something ends: a message buffer's release (the sender
// learns its data went, lent memory goes back), the consumption of a chunk
// of a byte stream. OSCallbackRecord is the set of callbacks one owner armed,
// so that the owner can cancel them all when it goes away.
//
// Any thread may allocate, run and free callbacks: the pool, the records and
// every list of waiting callbacks change only under OS_CRITICAL_CALLBACKS.
// A callback runs on the thread that ends what it waits on (the thread that
// releases the buffer), never under that lock. A cancel made before a
// callback was taken for running keeps it from running.

#include "kernel/OSLink.h"

// Opaque: the arming code passes its own object and the function casts it back.
class OSObj;
using OSCallbackFn = void (*)(OSObj*, void*, unsigned long);

class OSCallbackRecord;

class OSCallback : public OSLinkListObj {
public:
    // A free callback, filled in, and appended to rec when given; null after
    // the warning "OSCallback::Alloc Out Of Callbacks" when the pool is empty.
    // The caller then puts it on a list of callbacks (OSBuf::AddCallback).
    static OSCallback* Alloc(OSCallbackRecord* rec, OSCallbackFn fn, OSObj* obj, void* arg,
                             unsigned long value);
    // Leaves its record and goes back to the pool, unlinked from whatever
    // list still holds it.
    void Free() override;

    static void Initialise();
    static void UnInitialise();
    static int PoolSize();

    // Lists of waiting callbacks (a buffer's, a stream chunk's): put one at
    // the head, so a list runs newest first; move a whole list to the end of
    // another; run a list, each callback taken off under the lock, called,
    // then freed.
    static void Push(OSLinkHead* list, OSCallback* cb);
    static void MoveList(OSLinkHead* from, OSLinkHead* to);
    // Runs first, then then (when given).
    static void RunList(OSLinkHead* first, OSLinkHead* then = nullptr);

    OSCallbackFn fn = nullptr;
    OSCallbackRecord* record = nullptr;
    OSObj* obj = nullptr;
    void* ptr = nullptr;
    unsigned long value = 0;

    static OSLinkHead& callback_pool;
    static int callback_pool_size;
};

// The callbacks armed by one owner. Not deleting its contents: the callbacks
// belong to the lists they wait in.
class OSCallbackRecord : public OSIndirectList {
public:
    OSCallbackRecord() : OSIndirectList(0) {}
    ~OSCallbackRecord() override;
    // Every callback still in the set leaves it and the list it waits in and
    // goes back to the pool without being called.
    void CancelCallbacks();
};
