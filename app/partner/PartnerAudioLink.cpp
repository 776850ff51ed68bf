/*
 * Counts buffers in flight through release callbacks, each holding its own heap-allocated share of
 * the counter, which Released lowers and then deletes.
 */
#include "app/partner/PartnerAudioLink.h"

#include "kernel/OSCallback.h"
#include "kernel/OSLink.h"

namespace {

void Released(OSObj*, void* count, unsigned long) {
    auto* shared = static_cast<std::shared_ptr<std::atomic<int>>*>(count);
    --**shared;
    delete shared;
}

}  // namespace

OSCallback* PartnerAudioLink::CountInFlight(const InFlightCount& count) {
    auto* shared = new InFlightCount(count);
    OSCallback* cb = OSCallback::Alloc(nullptr, Released, nullptr, shared, 0);
    if (cb == nullptr) {
        delete shared;
        return nullptr;
    }
    // Raised only once a callback exists to lower it again, so a failed allocation leaves the
    // count balanced.
    ++*count;
    return cb;
}

void PartnerAudioLink::ReleaseInFlight(OSCallback* cb) {
    if (cb == nullptr)
        return;
    OSLinkHead list;
    OSCallback::Push(&list, cb);
    OSCallback::RunList(&list);
}
