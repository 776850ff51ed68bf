#pragma once
// SIPRegistry: the list of live objects of one SIP class (messages, headers)
// with its construction and destruction counters, read by the SIP stack's
// statistics. Each object carries its own link, so joining and leaving take
// constant time however many objects live. Call-control thread; the registry
// never owns the objects.

#include "kernel/OSLink.h"

#include <cstdint>

class SIPRegistry {
public:
    SIPRegistry() = default;
    SIPRegistry(const SIPRegistry&) = delete;
    SIPRegistry& operator=(const SIPRegistry&) = delete;
    ~SIPRegistry();

    // Enters object, carried by its own link.
    void Add(OSLink& link, OSListObj* object);
    void Remove(OSLink& link);

    int Size() const { return size_; }
    int32_t Created() const { return created_; }
    int32_t Destroyed() const { return destroyed_; }
    // For walking the live objects with an OSLinkIterator.
    OSLink* Head() { return &head_; }

private:
    OSLink head_;
    int size_ = 0;
    int32_t created_ = 0;
    int32_t destroyed_ = 0;
};
