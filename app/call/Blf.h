#pragma once
// Blf: the busy-lamp store, one BlfItem per extension, park slot or pickup
// group that the PBX publishes, plus the items other parts of the program
// add (speed-dial lamps, items relayed by the station this one is the
// partner of). Every new, changed or removed item is reported to the
// interface thread (PhoneAppServices::PostUpdateBlf), whose handler checks
// ItemOk before it follows the item it was given.
//
// Made and deleted by the call-control thread's signalling side; the
// program has at most one, reached through Store(). The item list is shared
// by the call-control thread and the interface thread under the store's
// recursive lock, which is taken before PALock and PAMsgLock, never under
// them. The store owns its items.

#include "app/call/BlfItem.h"
#include "kernel/CriticalSection.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class Blf {
public:
    // The longest type and object identifier an item may have.
    static constexpr size_t kMaxType = 30;
    static constexpr size_t kMaxObjectId = 126;
    // What a feed may fill: further new items are dropped with a warning.
    static constexpr size_t kMaxItems = 4096;

    Blf();
    ~Blf();
    Blf(const Blf&) = delete;
    Blf& operator=(const Blf&) = delete;

    // The program's store, null while none is made.
    static Blf* Store() { return store_.load(); }

    void Lock();
    void Unlock();
    // The calling thread holds the lock.
    bool HeldByThisThread() const { return HeldByCaller(&lock_); }

    // Each under the lock.
    bool ItemOk(const BlfItem* item);
    // A new item with copies of the texts, appended; null (with a warning)
    // for a type or identifier too long, or when the store is full.
    BlfItem* NewItem(const char* type, const char* objectId);
    BlfItem* FindItem(const char* type, const char* objectId);
    BlfItem* FindItemByName(const char* type, const char* name);
    void RemoveItem(BlfItem* item);
    void RemoveItems(const char* type);
    int Count();
    // Runs visit on every item in order, under the lock; visit must not add
    // or remove items.
    void ForEach(const std::function<void(BlfItem&)>& visit);

private:
    static std::string Key(const char* type, const char* objectId);
    // Takes the removed items out of the indexes (under the lock).
    void Unindex(const std::vector<const BlfItem*>& removed);

    CRITICAL_SECTION lock_;
    std::vector<std::unique_ptr<BlfItem>> items_;
    // A feed looks up an item per line: the first item of each type and
    // identifier, and every item held, are found without a walk.
    std::unordered_map<std::string, BlfItem*> byKey_;
    std::unordered_set<const BlfItem*> held_;
    static std::atomic<Blf*> store_;
};

// The store's lock for a scope.
class BlfLock {
public:
    explicit BlfLock(Blf& blf) : blf_(blf) { blf_.Lock(); }
    ~BlfLock() { blf_.Unlock(); }
    BlfLock(const BlfLock&) = delete;
    BlfLock& operator=(const BlfLock&) = delete;

private:
    Blf& blf_;
};
