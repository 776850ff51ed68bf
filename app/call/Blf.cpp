#include "app/call/Blf.h"

#include "app/call/PAMsgLock.h"
#include "kernel/OSConsole.h"

#include <algorithm>
#include <cstring>

std::atomic<Blf*> Blf::store_{nullptr};

Blf::Blf() {
    InitializeCriticalSection(&lock_);
    Blf* none = nullptr;
    if (!store_.compare_exchange_strong(none, this))
        os_print("Blf::Blf - a second store is not the program's");
}

Blf::~Blf() {
    Blf* self = this;
    store_.compare_exchange_strong(self, nullptr);
    {
        CriticalSectionLock lock(lock_);
        items_.clear();
    }
    DeleteCriticalSection(&lock_);
}

void Blf::Lock() {
    CheckNotUnderPAMsgLock("Blf", "Blf::Lock");
    EnterCriticalSection(&lock_);
}

void Blf::Unlock() { LeaveCriticalSection(&lock_); }

bool Blf::ItemOk(const BlfItem* item) {
    BlfLock lock(*this);
    return std::any_of(items_.begin(), items_.end(), [item](const auto& held) { return held.get() == item; });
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
    items_.push_back(std::move(item));
    return items_.back().get();
}

BlfItem* Blf::FindItem(const char* type, const char* objectId) {
    BlfLock lock(*this);
    for (auto& item : items_)
        if (item->objectId == objectId && item->type == type)
            return item.get();
    return nullptr;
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
    items_.erase(std::remove_if(items_.begin(), items_.end(), [item](const auto& held) { return held.get() == item; }),
                 items_.end());
}

void Blf::RemoveItems(const char* type) {
    BlfLock lock(*this);
    items_.erase(
        std::remove_if(items_.begin(), items_.end(), [type](const auto& held) { return held->type == type; }),
        items_.end());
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
