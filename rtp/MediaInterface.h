#pragma once
// MediaInterface: the media side of an RTP endpoint. The call's devices are
// bound to it through access points: frames from the transmit device go to
// the endpoint for sending, and decoded far-end frames from the endpoint go
// to the receive device, silenced while the call is muted. Sending is enabled
// only while the endpoint has a far end.
//
// Threads: frames from the transmit device arrive on that device's thread,
// far-end frames on the RTP socket's receive thread, bindings change on the
// call-control or interface thread. The interface's lock guards its
// bindings and flags and is held while a frame is handed on, so a device is
// never called through an access point that is being replaced. Lock order:
// this lock, then the endpoint's send lock. Owned by its endpoint.

#include "kernel/CriticalSection.h"
#include "kernel/OSIO.h"

#include <atomic>
#include <cstdint>

class MediaInterface;
class RTPEndPoint;

// The received RTP header handed on with a decoded frame; sequence number
// and timestamp in host order.
struct _rtp_hdr {
    uint8_t first = 0;     // version, padding, extension, CSRC count
    uint8_t second = 0;    // marker and payload type
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint32_t ssrc = 0;
};

// The adapter between one device and a media interface: what the device
// delivers goes to the interface, what the interface hands on goes to the
// device. Owned by its interface.
class MediaAccessPoint : public OSIO {
public:
    explicit MediaAccessPoint(MediaInterface* media) : media(media) {}
    int DataIndication(OSBuf* buf) override;
    // A frame for the device.
    void ReceiveFromParent(OSBuf* buf);

    MediaInterface* const media;
};

class MediaInterface : public OSIO {
public:
    static constexpr uint16_t kNoChannel = 0xFFFF;

    MediaInterface(RTPEndPoint* owner, bool directReceive);
    ~MediaInterface() override;

    // A frame from the transmit device, its timestamp in front.
    virtual int ReceiveFromMedia(OSBuf* buf);
    // A decoded far-end frame from the endpoint, without timestamp.
    virtual int ReceiveFromParent(OSBuf* buf, _rtp_hdr* header);

    // Each binding replaces the access point of its direction (and the
    // both-ways one); an unbind detaches the device and keeps the point.
    void BindTx(OSIO* device);
    void BindRx(OSIO* device);
    void UnbindTx(OSIO* device);
    void UnbindRx(OSIO* device);
    void BindTxRx(OSIO* device);
    void UnbindTxRx(OSIO* device);

    void EnableSending(bool on) { sendingEnabled.store(on); }
    bool SendingEnabled() const { return sendingEnabled.load(); }
    void SetMuted(bool on) { muted.store(on); }
    bool Muted() const { return muted.load(); }
    void SetCallState(int state) { callState.store(state); }
    // Far-end frames go to the receive device as they arrive, not paced
    // by the transmit side.
    bool DirectReceive() const { return directReceive; }

    // Real-time mode: the driver channels of the bound devices.
    std::atomic<uint16_t> txChannel{kNoChannel};
    std::atomic<uint16_t> rxChannel{kNoChannel};

    // Enables the "debug" traces of the media side.
    static std::atomic<int> debug;

private:
    void Debug(const char* what, OSIO* device);
    void DeleteAccessPoint(MediaAccessPoint*& point);
    // The point that takes frames for the receive device, or null.
    MediaAccessPoint* ReceivePoint() const { return rx != nullptr ? rx : both; }

    CRITICAL_SECTION cs;
    OSIO* txDevice = nullptr;
    OSIO* rxDevice = nullptr;
    MediaAccessPoint* tx = nullptr;
    MediaAccessPoint* rx = nullptr;
    MediaAccessPoint* both = nullptr;
    RTPEndPoint* const owner;
    const bool directReceive;
    std::atomic<bool> sendingEnabled{false};
    std::atomic<bool> muted{false};
    std::atomic<int> callState{0};
    uint32_t mediaTimestamp;
};
