#pragma once
// MediaInterface: the media side of an RTP endpoint. The call's devices are
// bound to it through access points. Frames from the transmit device go to
// the endpoint for sending; decoded far-end frames from the endpoint are
// queued and released to the receive device at the pace of the transmit
// device, so the speaker gets audio as the microphone delivers it (or, with
// direct receive, they go to the receive device as they arrive).
//
// When calls are joined, one interface becomes the conference master: its
// members' far-end audio is queued in the members and mixed, on each
// microphone frame, with the master's microphone and far end; up to four
// loudest members are speakers, and every party gets the mix of the others.
//
// Threads: frames from the transmit device (and the mix) arrive on that
// device's thread, far-end frames on the RTP socket's receive thread,
// bindings and conference changes on the call-control or interface thread.
// Each interface's lock guards its bindings, queues, frames and conference
// state and is held while a frame is handed to a device, so a device is
// never called through an access point that is being replaced. A device
// holds its own binding lock while it hands a frame in, so binding and
// unbinding (which take that lock through the device's Attach and Detach)
// are done outside this interface's lock. Lock order: a device's binding
// lock, a master's lock, then a member's (one member at a time), then an
// endpoint's send lock. Owned by its endpoint; a member's endpoint is not
// deleted while the member is in a master's list.

#include "kernel/CriticalSection.h"
#include "kernel/OSIO.h"
#include "kernel/OSQueue.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>

class MediaInterface;
class OSBuf;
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
    // Under the interface's lock, which frames handed to the device hold.
    void Attach(OSIO* other) override;
    void Detach() override;
    // A frame for the device.
    void ReceiveFromParent(OSBuf* buf);

    MediaInterface* const media;
};

class MediaInterface : public OSIO {
public:
    static constexpr uint16_t kNoChannel = 0xFFFF;
    static constexpr int kMixSamples = 480;            // 30 ms at 16 kHz
    // Far-end audio is released once three frames are queued, so the
    // speaker keeps playing through the network's jitter.
    static constexpr int kReceiveStart = 3 * kMixSamples;
    static constexpr int kReceiveFrames = 20;
    static constexpr int kTransmitFrames = 12;
    static constexpr int kSpeakerSlots = 4;
    static constexpr uint32_t kDefaultThreshold = 200;
    static constexpr uint32_t kStatisticsPeriodMs = 3000;

    MediaInterface(RTPEndPoint* owner, bool directReceive);
    ~MediaInterface() override;

    // A frame from the transmit device, its timestamp in front.
    virtual int ReceiveFromMedia(OSBuf* buf);
    // A decoded far-end frame from the endpoint, without timestamp.
    virtual int ReceiveFromParent(OSBuf* buf, _rtp_hdr* header);

    // Each binding replaces the access point of its direction (and the
    // both-ways one); an unbind detaches the device and keeps the point.
    // Bindings are made one at a time, outside this interface's lock: a
    // device's binding waits for the frame it is handing on, and that frame
    // may be waiting for this lock.
    void BindTx(OSIO* device);
    void BindRx(OSIO* device);
    void UnbindTx(OSIO* device);
    void UnbindRx(OSIO* device);
    void BindTxRx(OSIO* device);
    void UnbindTxRx(OSIO* device);
    // Deletes every access point, detaching the devices; once it returns no
    // device hands this interface a frame. The owner's destruction starts
    // with it.
    void ReleaseDevices();

    void EnableSending(bool on) { sendingEnabled.store(on); }
    bool SendingEnabled() const { return sendingEnabled.load(); }
    void SetMuted(bool on) { muted.store(on); }
    bool Muted() const { return muted.load(); }
    void SetCallState(int state) { callState.store(state); }
    // Far-end frames go to the receive device as they arrive, not paced
    // by the transmit side.
    bool DirectReceive() const { return directReceive; }

    // ---- Conference (this interface as master) ----
    // Appends the member when it is not listed yet; false when it was, or
    // when it is this interface.
    bool AddMember(MediaInterface* member);
    // False when the member was not listed.
    bool RemoveMember(MediaInterface* member);
    // Removes every member; when the endpoint is being freed, each removal
    // is traced.
    void RemoveAllMembers(bool freeing);
    int MemberCount();
    // This interface is listed by a master (by how many).
    bool InConference() const { return memberships.load() > 0; }
    int Memberships() const { return memberships.load(); }
    // How much louder than the quietest speaker a member must be to take
    // its slot.
    void TuneConference(unsigned long threshold);

    // ---- The mixer; the caller holds this interface's lock ----
    // Mixes 480 samples of every party and sends each its share.
    void Mix();
    // Updates the speaking power from n samples (whole blocks of 16) and
    // returns it.
    uint32_t Power(const short* samples, int n);
    // n samples from the head of a queue of this interface; silence where
    // the queue runs dry.
    void GetFrame(OSQueue* queue, short* samples, int n);
    // The same into a new buffer of that many bytes; null when no buffer
    // could be had (the bytes are taken all the same).
    OSBuf* GetBuffer(OSQueue* queue, int bytes);
    // n samples to the receive device.
    void SendUp(const short* samples, int n);
    // n samples, with the timestamp in front, to the endpoint for sending.
    void SendDown(const short* samples, int n, unsigned long timestamp);

    // Sample arithmetic at 13 bits, saturating: two loud parties clip
    // rather than wrap around. out may be a or b.
    static void Sum(const short* a, const short* b, short* out, int n);
    static void Diff(const short* a, const short* b, short* out, int n);

    // A copy of the queues and the conference state, for diagnosis.
    struct State {
        int receiveSamples;
        int receiveFrames;
        bool receiveReady;
        uint32_t transmitSamples;
        int transmitFrames;
        bool speaker;
        uint32_t power;
    };
    State Snapshot();

    // Real-time mode: the driver channels of the bound devices.
    std::atomic<uint16_t> txChannel{kNoChannel};
    std::atomic<uint16_t> rxChannel{kNoChannel};

    // Enables the "debug" traces of the media side.
    static std::atomic<int> debug;

private:
    using Frame = std::array<short, kMixSamples>;

    void Debug(const char* what, OSIO* device);
    friend class MediaAccessPoint;

    // Takes the points out (under this lock) and deletes them (outside it).
    void Retire(std::initializer_list<MediaAccessPoint**> points);
    MediaAccessPoint* BindPoint(OSIO* device);
    void UnbindPoint(MediaAccessPoint* point, OSIO* device);
    // Whether point is bound to device, both ways.
    static bool StillBound(MediaAccessPoint* point, OSIO* device);
    // The point that takes frames for the receive device, or null.
    MediaAccessPoint* ReceivePoint() const { return rx != nullptr ? rx : both; }
    void HandUp(OSBuf* buf);
    // Copies bytes from the head of the queue (into out unless null); the
    // number of bytes the queue had.
    int Take(OSQueue* queue, unsigned char* out, int bytes);
    // The frame to send, its samples counted; null (the frame freed) when
    // sending is off or the frame holds no samples.
    OSBuf* TakeToSend(OSBuf* buf);
    void ReleaseReceived();
    void QueueForMix(OSBuf* buf);
    void TraceStatistics();
    // Mixing steps, under this (the master's) lock.
    void TakeOwnFrames();
    int FillSlots(MediaInterface** slots);
    void MixMember(int k, MediaInterface* member, MediaInterface** slots, int* filled, uint32_t* slotPower);
    void SendToMembers();

    std::mutex binding;  // serialises the bindings; never taken by a frame's path
    CRITICAL_SECTION cs;
    OSIO* txDevice = nullptr;
    OSIO* rxDevice = nullptr;
    MediaAccessPoint* tx = nullptr;
    MediaAccessPoint* rx = nullptr;
    MediaAccessPoint* both = nullptr;
    RTPEndPoint* const owner;
    const bool directReceive;
    std::atomic<bool> sendingEnabled{false};
    std::atomic<int> memberships{0};
    OSIndirectList members;          // MediaInterface, not owned
    OSQueue transmitQueue{0};        // microphone frames of a master
    uint32_t transmitSamples = 0;
    OSQueue receiveQueue{0};         // decoded far-end frames
    int receiveSamples = 0;
    bool receiveReady = false;
    Frame farFrame{};
    Frame micFrame{};
    uint32_t mediaTimestamp;
    std::atomic<bool> muted{false};
    bool speaker = false;
    uint32_t power = 0;
    std::atomic<int> callState{0};
    uint32_t threshold = kDefaultThreshold;
    uint32_t statisticsStart;
    // The master's mixes, made once: the speakers' sum, what the master
    // side says (microphone and far end), everything, and one party's share.
    Frame speakers{};
    Frame talk{};
    Frame everything{};
    Frame share{};
};
