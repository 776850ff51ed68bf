#pragma once
// A D channel for tests: two layer-1 ends, one for a user-side Q.921 stack
// and one for a network-side stack. A frame one side sends is copied into a
// queue and handed to the other side from a trigger on the wire's thread,
// one frame per event, as a driver would deliver it. Frames can be lost,
// duplicated or corrupted by a seeded generator, dropped by a filter, and
// are all recorded (as sent) for a capture.
//
// Made, used and deleted on one TriggerThread, the thread of both stacks.

#include "kernel/OSIO.h"
#include "kernel/OSTrigger.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <vector>

class IsdnWire {
public:
    struct Frame {
        bool fromUser;
        std::vector<uint8_t> bytes;
    };
    // Return false to drop the frame; it may change the bytes.
    using Filter = std::function<bool(bool fromUser, std::vector<uint8_t>& bytes)>;

    explicit IsdnWire(uint32_t seed = 1);
    ~IsdnWire();
    IsdnWire(const IsdnWire&) = delete;
    IsdnWire& operator=(const IsdnWire&) = delete;

    OSIO* UserEnd() { return &user_; }
    OSIO* NetworkEnd() { return &network_; }

    // Percentages of the frames sent, each way.
    void SetLoss(int percent) { loss_ = percent; }
    void SetDuplication(int percent) { duplication_ = percent; }
    // A corrupted frame has one bit flipped or is cut short.
    void SetCorruption(int percent) { corruption_ = percent; }
    void SetFilter(Filter filter) { filter_ = std::move(filter); }

    // Line up (or down) at both ends.
    void Connect();
    void Disconnect();
    // Hands a frame to one side as if the other had sent it.
    void Inject(bool toUser, const std::vector<uint8_t>& bytes);

    bool Idle() const { return queue_.empty(); }
    // Every frame sent, in order, before loss and corruption.
    const std::vector<Frame>& Sent() const { return sent_; }
    void ClearSent() { sent_.clear(); }
    int Delivered() const { return delivered_; }

private:
    class End : public OSIO {
    public:
        End(IsdnWire* wire, bool user) : wire(wire), user(user) {}
        int DataIndication(OSBuf* buf) override;
        IsdnWire* wire;
        bool user;
    };
    struct Pending {
        End* to;
        std::vector<uint8_t> bytes;
    };

    static void _Deliver(OSObj* obj, void*, unsigned long);
    void Send(bool fromUser, std::vector<uint8_t> bytes);
    void Queue(End* to, std::vector<uint8_t> bytes);
    void Deliver();
    bool Chance(int percent);

    End user_{this, true};
    End network_{this, false};
    OSTimerTrigger trigger_{0, 1};
    std::deque<Pending> queue_;
    std::vector<Frame> sent_;
    std::mt19937 random_;
    int loss_ = 0;
    int duplication_ = 0;
    int corruption_ = 0;
    int delivered_ = 0;
    Filter filter_;
};
