#include "rtp/MediaInterface.h"

#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "rtp/RTPEndPoint.h"

#include <cstring>
#include <typeinfo>

namespace {
constexpr int kTimestampBytes = 4;
}  // namespace

std::atomic<int> MediaInterface::debug{0};

int MediaAccessPoint::DataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    return media->ReceiveFromMedia(buf);
}

void MediaAccessPoint::ReceiveFromParent(OSBuf* buf) {
    // A buffer dump names the device that holds the frame.
    buf->owner = reinterpret_cast<uintptr_t>(&typeid(*peer));
    peer->DataIndication(buf);
}

MediaInterface::MediaInterface(RTPEndPoint* owner, bool directReceive)
    : owner(owner), directReceive(directReceive), mediaTimestamp(os_clock()) {
    InitializeCriticalSection(&cs);
}

MediaInterface::~MediaInterface() {
    os_print("MediaInterface::~MediaInterface %p", static_cast<void*>(this));
    {
        CriticalSectionLock lock(cs);
        DeleteAccessPoint(tx);
        DeleteAccessPoint(rx);
        DeleteAccessPoint(both);
    }
    DeleteCriticalSection(&cs);
}

void MediaInterface::Debug(const char* what, OSIO* device) {
    if (debug.load() != 0)
        os_print("MediaInterface::%s %p %p", what, static_cast<void*>(this), static_cast<void*>(device));
}

void MediaInterface::DeleteAccessPoint(MediaAccessPoint*& point) {
    // Deleting a bound point detaches its device.
    delete point;
    point = nullptr;
}

void MediaInterface::BindTx(OSIO* device) {
    Debug("BindTx", device);
    if (device == nullptr)
        return;
    CriticalSectionLock lock(cs);
    DeleteAccessPoint(both);
    DeleteAccessPoint(tx);
    tx = new MediaAccessPoint(this);
    tx->Bind(device);
    txDevice = device;
}

void MediaInterface::BindRx(OSIO* device) {
    Debug("BindRx", device);
    if (device == nullptr)
        return;
    CriticalSectionLock lock(cs);
    DeleteAccessPoint(both);
    DeleteAccessPoint(rx);
    rx = new MediaAccessPoint(this);
    rx->Bind(device);
    rxDevice = device;
}

void MediaInterface::BindTxRx(OSIO* device) {
    Debug("BindTxRx", device);
    if (device == nullptr)
        return;
    CriticalSectionLock lock(cs);
    DeleteAccessPoint(both);
    DeleteAccessPoint(tx);
    DeleteAccessPoint(rx);
    both = new MediaAccessPoint(this);
    both->Bind(device);
    txDevice = rxDevice = device;
}

void MediaInterface::UnbindTx(OSIO* device) {
    Debug("UnbindTx", device);
    CriticalSectionLock lock(cs);
    if (tx != nullptr && tx->Peer() == device)
        tx->UnBind();
}

void MediaInterface::UnbindRx(OSIO* device) {
    Debug("UnbindRx", device);
    CriticalSectionLock lock(cs);
    if (rx != nullptr && rx->Peer() == device)
        rx->UnBind();
}

void MediaInterface::UnbindTxRx(OSIO* device) {
    Debug("UnbindTxRx", device);
    CriticalSectionLock lock(cs);
    if (both != nullptr && both->Peer() == device)
        both->UnBind();
}

int MediaInterface::ReceiveFromMedia(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    CriticalSectionLock lock(cs);
    if (owner == nullptr || !sendingEnabled.load() || buf->length <= kTimestampBytes) {
        buf->Free();
        return 0;
    }
    mediaTimestamp += static_cast<uint32_t>(buf->length - kTimestampBytes);
    owner->SendMedia(buf);
    return 0;
}

int MediaInterface::ReceiveFromParent(OSBuf* buf, _rtp_hdr*) {
    if (buf == nullptr)
        return 0;
    CriticalSectionLock lock(cs);
    MediaAccessPoint* point = ReceivePoint();
    if (point == nullptr || point->Peer() == &OSNullIO) {
        buf->Free();
        return 0;
    }
    if (muted.load())
        std::memset(buf->data, 0, buf->length);
    point->ReceiveFromParent(buf);
    return 0;
}
