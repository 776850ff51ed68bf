/*
 * Carries frames between two stacks through one shared queue, so frames of both directions arrive
 * in the order they were queued. A stack's frame enters at its end's DataIndication, passes the
 * recording, filter and faults in Send, and leaves from Deliver, run by the trigger, to the peer
 * of the other end. Injected frames join at the queue, so they are neither recorded nor damaged.
 */
#include "tests/support/IsdnWire.h"

#include "kernel/OSBuf.h"

IsdnWire::IsdnWire(uint32_t seed) : random_(seed) {
    trigger_.SetCallback(_Deliver, reinterpret_cast<OSObj*>(this), nullptr, 0);
}

IsdnWire::~IsdnWire() {
    // The stacks may still be bound: nothing more reaches them.
    queue_.clear();
    user_.UnBind();
    network_.UnBind();
}

int IsdnWire::End::DataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    std::vector<uint8_t> bytes(buf->data, buf->data + buf->length);
    // The wire owns the buffer it is handed, so it is freed once its bytes are copied.
    buf->Free();
    wire->Send(user, std::move(bytes));
    return 0;
}

bool IsdnWire::Chance(int percent) {
    if (percent <= 0)
        return false;
    return static_cast<int>(random_() % 100) < percent;
}

void IsdnWire::Send(bool fromUser, std::vector<uint8_t> bytes) {
    sent_.push_back({fromUser, bytes});
    if (filter_ && !filter_(fromUser, bytes))
        return;
    if (Chance(loss_))
        return;
    if (!bytes.empty() && Chance(corruption_)) {
        // The cut keeps 0 to size - 1 bytes: a frame of 5 keeps 0 to 4, so it may arrive empty.
        if (random_() % 2 == 0)
            bytes[random_() % bytes.size()] ^= static_cast<uint8_t>(1u << (random_() % 8));
        else
            bytes.resize(random_() % bytes.size());
    }
    End* to = fromUser ? &network_ : &user_;
    // The copy is taken after corruption, so both deliveries carry the same damage.
    if (Chance(duplication_))
        Queue(to, bytes);
    Queue(to, std::move(bytes));
}

void IsdnWire::Inject(bool toUser, const std::vector<uint8_t>& bytes) { Queue(toUser ? &user_ : &network_, bytes); }

void IsdnWire::Queue(End* to, std::vector<uint8_t> bytes) {
    queue_.push_back({to, std::move(bytes)});
    if (trigger_.State() != OSTrigger::kReady) {
        trigger_.Clear();
        trigger_.Fire();
    }
}

void IsdnWire::_Deliver(OSObj* obj, void*, unsigned long) { reinterpret_cast<IsdnWire*>(obj)->Deliver(); }

void IsdnWire::Deliver() {
    if (queue_.empty())
        return;
    Pending next = std::move(queue_.front());
    queue_.pop_front();
    // Armed again before the peer is called, since each callback hands over one frame and the rest
    // would otherwise wait for the next Queue.
    if (!queue_.empty()) {
        trigger_.Clear();
        trigger_.Fire();
    }
    OSBuf* buf = OSBuf::TryAlloc(static_cast<int>(next.bytes.size()) + 16);
    if (buf == nullptr)
        return;
    if (!next.bytes.empty())
        buf->PushData(next.bytes.data(), static_cast<unsigned short>(next.bytes.size()));
    ++delivered_;
    next.to->Peer()->DataIndication(buf);
}

void IsdnWire::Connect() {
    OSIOAddress address(nullptr);
    user_.Peer()->ConnectIndication(&address);
    network_.Peer()->ConnectIndication(&address);
}

void IsdnWire::Disconnect() {
    user_.Peer()->DisconnectIndication(OSIO::ReasonClosed, 0);
    network_.Peer()->DisconnectIndication(OSIO::ReasonClosed, 0);
}
