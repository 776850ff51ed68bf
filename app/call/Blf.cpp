/*
 * Keeps the lamp items in insertion order in one owning vector with two indexes beside it: held_
 * tells whether a pointer is still an item, byKey_ finds the first item of a type and identifier.
 * NewItem fills all three, and both removals go through Unindex so that no index keeps a pointer
 * to a dead item. The methods that touch the list take the recursive store lock, so a caller can
 * hold BlfLock around several calls and around its use of a returned pointer.
 */
#include "app/call/Blf.h"

#include "app/call/PAMsgLock.h"
#include "kernel/OSConsole.h"

#include <algorithm>
#include <cstring>
#include <iterator>

std::atomic<Blf*> Blf::store_{nullptr};

namespace {

const char* Chars(const UString& text) {
    const char* chars = text;
    return chars != nullptr ? chars : "";
}

}  // namespace

Blf::Blf() {
    InitializeCriticalSection(&lock_);
    Blf* none = nullptr;
    if (!store_.compare_exchange_strong(none, this))
        os_print("Blf::Blf - a second store is not the program's");
}

Blf::~Blf() {
    Blf* self = this;
    // Withdraws the pointer only if it is this store, so that a refused second store does not hide
    // the first.
    store_.compare_exchange_strong(self, nullptr);
    {
        CriticalSectionLock lock(lock_);
        byKey_.clear();
        held_.clear();
        items_.clear();
    }
    DeleteCriticalSection(&lock_);
}

void Blf::Lock() {
    CheckNotUnderPAMsgLock("Blf", "Blf::Lock");
    EnterCriticalSection(&lock_);
}

void Blf::Unlock() { LeaveCriticalSection(&lock_); }

// The zero byte keeps the pair unambiguous: "ab" with "c" and "a" with "bc" give different keys.
std::string Blf::Key(const char* type, const char* objectId) {
    std::string key(type);
    key.push_back('\0');
    key.append(objectId);
    return key;
}

// Expects the items already out of items_ but not yet destroyed, since their texts are still read
// to build the key.
void Blf::Unindex(const std::vector<const BlfItem*>& removed) {
    for (const BlfItem* gone : removed) {
        held_.erase(gone);
        const std::string key = Key(Chars(gone->type), Chars(gone->objectId));
        auto at = byKey_.find(key);
        // A later duplicate was removed: the index still points to the first item, so the entry
        // stays.
        if (at == byKey_.end() || at->second != gone)
            continue;
        byKey_.erase(at);
        // A later item of the same type and identifier is found from now on.
        for (auto& item : items_)
            if (held_.count(item.get()) != 0 && item->type == Chars(gone->type) &&
                item->objectId == Chars(gone->objectId)) {
                byKey_.emplace(key, item.get());
                break;
            }
    }
}

// Compares the pointer without following it, so a stale one is answered with false.
bool Blf::ItemOk(const BlfItem* item) {
    BlfLock lock(*this);
    return held_.count(item) != 0;
}

BlfItem* Blf::NewItem(const char* type, const char* objectId) {
    if (type == nullptr || objectId == nullptr)
        return nullptr;
    const size_t typeLength = std::strlen(type);
    const size_t idLength = std::strlen(objectId);
    if (typeLength > kMaxType || idLength > kMaxObjectId) {
        if (Console != nullptr)
            Console->Warning("PostUpdateBlf FAILS INVALID LEN typelen %d objidlen %d", static_cast<int>(typeLength),
                             static_cast<int>(idLength));
        return nullptr;
    }
    BlfLock lock(*this);
    if (items_.size() >= kMaxItems) {
        if (Console != nullptr)
            Console->Warning("Blf::NewItem - the store holds %u items; %s %s dropped",
                             static_cast<unsigned>(kMaxItems), type, objectId);
        return nullptr;
    }
    auto item = std::make_unique<BlfItem>();
    item->type = type;
    item->objectId = objectId;
    BlfItem* made = item.get();
    items_.push_back(std::move(item));
    held_.insert(made);
    // emplace leaves an existing entry alone, so the earliest duplicate stays the one found.
    byKey_.emplace(Key(type, objectId), made);
    return made;
}

BlfItem* Blf::FindItem(const char* type, const char* objectId) {
    if (type == nullptr || objectId == nullptr)
        return nullptr;
    BlfLock lock(*this);
    auto at = byKey_.find(Key(type, objectId));
    return at != byKey_.end() ? at->second : nullptr;
}

BlfItem* Blf::FindItemByName(const char* type, const char* name) {
    BlfLock lock(*this);
    for (auto& item : items_)
        if (item->name == name && item->type == type)
            return item.get();
    return nullptr;
}

void Blf::RemoveItem(BlfItem* item) {
    BlfLock lock(*this);
    if (held_.count(item) == 0)
        return;
    auto at = std::find_if(items_.begin(), items_.end(), [item](const auto& held) { return held.get() == item; });
    // Kept alive until Unindex has read its texts.
    std::unique_ptr<BlfItem> gone = std::move(*at);
    items_.erase(at);
    Unindex({gone.get()});
}

void Blf::RemoveItems(const char* type) {
    BlfLock lock(*this);
    // Stable, so the remaining items keep their order. Unindex gets the whole batch, so it cannot
    // pick a replacement that is going too.
    auto first = std::stable_partition(items_.begin(), items_.end(),
                                       [type](const auto& held) { return !(held->type == type); });
    std::vector<std::unique_ptr<BlfItem>> gone;
    std::move(first, items_.end(), std::back_inserter(gone));
    items_.erase(first, items_.end());
    std::vector<const BlfItem*> removed;
    for (const auto& item : gone)
        removed.push_back(item.get());
    Unindex(removed);
}

int Blf::Count() {
    BlfLock lock(*this);
    return static_cast<int>(items_.size());
}

void Blf::ForEach(const std::function<void(BlfItem&)>& visit) {
    BlfLock lock(*this);
    for (auto& item : items_)
        visit(*item);
}
