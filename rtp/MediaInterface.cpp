/*
 * Moves audio between the devices bound to an interface and its RTP endpoint, and mixes
 * conferences. Device frames enter through MediaAccessPoint::DataIndication and leave by
 * SendMedia; network frames enter through ReceiveFromParent and are handed up at once or queued.
 * Without members, each captured frame also acts as the clock that releases queued network audio;
 * with members, captured frames drive Mix instead. cs guards the queues, counters and access
 * points, while binding serialises changes of device. binding is taken before cs, and a
 * conference's cs before a member's.
 */
#include "rtp/MediaInterface.h"

#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "rtp/RTPEndPoint.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>
#include <vector>

namespace {

// A captured frame begins with a 4-byte timestamp, and the 16-bit samples follow it.
constexpr int kTimestampBytes = 4;
constexpr int kMixBytes = 2 * MediaInterface::kMixSamples;
// Power divides by this block length with a shift of 4, so the two must change together.
constexpr int kPowerBlock = 16;

// One sample of the 13-bit sum or difference, clipped to the 13-bit range.
inline short Saturate13(int sum) { return static_cast<short>(std::clamp(sum, -4096, 4095) * 8); }

}  // namespace

std::atomic<int> MediaInterface::debug{0};

int MediaAccessPoint::DataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    return media->ReceiveFromMedia(buf);
}

// HandUp runs under cs and reads the peer, so taking cs here keeps the device from changing
// between that check and the call on it.
void MediaAccessPoint::Attach(OSIO* other) {
    CriticalSectionLock lock(media->cs);
    OSIO::Attach(other);
}

void MediaAccessPoint::Detach() {
    CriticalSectionLock lock(media->cs);
    OSIO::Detach();
}

// typeid gives the device's dynamic type. Its type_info lives as long as the program, so the
// address in the buffer still means something after the device has gone.
void MediaAccessPoint::ReceiveFromParent(OSBuf* buf) {
    // A buffer dump names the device that holds the frame.
    buf->owner = reinterpret_cast<uintptr_t>(&typeid(*peer));
    peer->DataIndication(buf);
}

MediaInterface::MediaInterface(RTPEndPoint* owner, bool directReceive)
    : owner(owner), directReceive(directReceive), mediaTimestamp(os_clock()), statisticsStart(os_clock()) {
    InitializeCriticalSection(&cs);
}

// The devices go first and without cs, as Retire requires, so none of them is still bound while
// the queues are emptied. RemoveAllMembers enters cs a second time, which relies on the lock being
// recursive.
MediaInterface::~MediaInterface() {
    os_print("MediaInterface::~MediaInterface %p", static_cast<void*>(this));
    ReleaseDevices();
    {
        CriticalSectionLock lock(cs);
        // Queued frames go back to their pool; the members are not ours.
        receiveQueue.Flush();
        transmitQueue.Flush();
        RemoveAllMembers(false);
    }
    DeleteCriticalSection(&cs);
}

void MediaInterface::Debug(const char* what, OSIO* device) {
    if (debug.load() != 0)
        os_print("MediaInterface::%s %p %p", what, static_cast<void*>(this), static_cast<void*>(device));
}

// The points are taken out under the lock, so no frame is handed to them
// after that, and deleted outside it: deleting a bound point detaches its
// device, which waits for a frame the device is handing on, and that frame
// may be waiting for this interface's lock.
void MediaInterface::Retire(std::initializer_list<MediaAccessPoint**> points) {
    std::vector<MediaAccessPoint*> gone;
    {
        CriticalSectionLock lock(cs);
        for (MediaAccessPoint** point : points) {
            if (*point != nullptr)
                gone.push_back(*point);
            *point = nullptr;
        }
    }
    for (MediaAccessPoint* point : gone) {
        // Unbound before its destruction starts, while a frame may still be
        // dispatched on it.
        point->UnBind();
        delete point;
    }
}

void MediaInterface::ReleaseDevices() {
    std::lock_guard<std::mutex> serial(binding);
    Retire({&both, &tx, &rx});
}

// A device bound again keeps its access point: a new one would detach the
// device and attach it anew while its own thread (a microphone's capture)
// may still be handing a frame to the old one.
bool MediaInterface::StillBound(MediaAccessPoint* point, OSIO* device) {
    // Both ends are checked, because the device may have been attached elsewhere while the point
    // still names it.
    return point != nullptr && point->Peer() == device && device->Peer() == point;
}

// Called with the binding lock held, not this interface's lock.
MediaAccessPoint* MediaInterface::BindPoint(OSIO* device) {
    auto* point = new MediaAccessPoint(this);
    point->Bind(device);
    return point;
}

// Called with the binding lock held: the device's side first (which waits
// for a frame it is handing on), then the point's, under this interface's
// lock; the point itself stays.
void MediaInterface::UnbindPoint(MediaAccessPoint* point, OSIO* device) {
    // Unbinding a device that has since been replaced does nothing, so its successor stays
    // connected.
    if (point == nullptr || point->Peer() != device)
        return;
    // The device may already be attached to something else, and that link must stand.
    if (device->Peer() == point)
        device->Detach();
    point->Detach();
}

// binding is held from the check to the assignment, so two binds cannot both retire and create.
// The new point is bound before it is stored under cs, so that HandUp does not find it without its
// device. A shared two-way point is retired too, since it carried this direction; rx is left
// alone.
void MediaInterface::BindTx(OSIO* device) {
    Debug("BindTx", device);
    if (device == nullptr)
        return;
    std::lock_guard<std::mutex> serial(binding);
    if (StillBound(tx, device))
        return;
    Retire({&both, &tx});
    MediaAccessPoint* point = BindPoint(device);
    CriticalSectionLock lock(cs);
    tx = point;
    txDevice = device;
}

void MediaInterface::BindRx(OSIO* device) {
    Debug("BindRx", device);
    if (device == nullptr)
        return;
    std::lock_guard<std::mutex> serial(binding);
    if (StillBound(rx, device))
        return;
    Retire({&both, &rx});
    MediaAccessPoint* point = BindPoint(device);
    CriticalSectionLock lock(cs);
    rx = point;
    rxDevice = device;
}

// One point serves both directions here, so the separate tx and rx points are retired along with
// any earlier shared one.
void MediaInterface::BindTxRx(OSIO* device) {
    Debug("BindTxRx", device);
    if (device == nullptr)
        return;
    std::lock_guard<std::mutex> serial(binding);
    Retire({&both, &tx, &rx});
    MediaAccessPoint* point = BindPoint(device);
    CriticalSectionLock lock(cs);
    both = point;
    txDevice = rxDevice = device;
}

// Only detaches: the point object stays in tx until a later bind or ReleaseDevices retires it.
void MediaInterface::UnbindTx(OSIO* device) {
    Debug("UnbindTx", device);
    std::lock_guard<std::mutex> serial(binding);
    UnbindPoint(tx, device);
}

void MediaInterface::UnbindRx(OSIO* device) {
    Debug("UnbindRx", device);
    std::lock_guard<std::mutex> serial(binding);
    UnbindPoint(rx, device);
}

void MediaInterface::UnbindTxRx(OSIO* device) {
    Debug("UnbindTxRx", device);
    std::lock_guard<std::mutex> serial(binding);
    UnbindPoint(both, device);
}


// ---- Frames from the devices and from the network ------------------------------------

void MediaInterface::HandUp(OSBuf* buf) {
    // Takes over buf: it goes to the device or, with no point or only the null device there, is
    // freed. Callers hold cs.
    MediaAccessPoint* point = ReceivePoint();
    if (point == nullptr || point->Peer() == &OSNullIO) {
        buf->Free();
        return;
    }
    point->ReceiveFromParent(buf);
}

// Returns the frame to send, or null after freeing it when sending is off or nothing follows the
// timestamp. A frame freed here does not advance mediaTimestamp.
OSBuf* MediaInterface::TakeToSend(OSBuf* buf) {
    if (sendingEnabled.load() && buf->length > kTimestampBytes) {
        mediaTimestamp += static_cast<uint32_t>(buf->length - kTimestampBytes);
        return buf;
    }
    buf->Free();
    return nullptr;
}

// Does nothing until ReceiveFromParent has raised receiveReady. When less than a frame is left the
// flag falls, so after a gap the queue fills up to kReceiveStart again before playing resumes.
void MediaInterface::ReleaseReceived() {
    if (!receiveReady)
        return;
    if (receiveSamples < kMixSamples) {
        if (debug.load() != 0)
            os_print("MediaInterface::ReceiveFromMedia RxUnderrun %p", static_cast<void*>(this));
        receiveReady = false;
        return;
    }
    // Each captured frame plays what came in since, down to one frame kept
    // against the next gap.
    while (receiveReady) {
        // With 3 * kMixSamples queued, two frames go up; the count then equals kMixSamples, the
        // flag falls and the third frame stays. With exactly one frame queued, that one is played
        // and nothing is kept.
        OSBuf* frame = GetBuffer(&receiveQueue, kMixBytes);
        receiveSamples -= kMixSamples;
        if (receiveSamples <= kMixSamples)
            receiveReady = false;
        // No buffer was to be had, but GetBuffer has still taken the samples off the queue, so the
        // count is right and the loop ends as usual.
        if (frame == nullptr)
            continue;
        // Muted audio is zeroed rather than dropped, so the device goes on getting frames at the
        // same pace.
        if (muted.load())
            std::memset(frame->data, 0, frame->length);
        HandUp(frame);
    }
}

void MediaInterface::QueueForMix(OSBuf* buf) {
    if (static_cast<int>(transmitQueue.count) >= kTransmitFrames) {
        rtpdebug("MIReceiveFromMedia : DISCARDING MEDIA %p TRANSMIT CONFERENCE DATA (NO ROOM %d)",
                 static_cast<void*>(this), static_cast<int>(transmitQueue.count));
        buf->Free();
    } else if (buf->length > kTimestampBytes) {
        // Strips the timestamp, so that the queue holds bare samples, as Take and the
        // transmitSamples count require.
        buf->PullInt();
        transmitSamples += buf->length / 2u;
        transmitQueue.Append(buf);
    } else {
        buf->Free();
    }
    // At most one mix per captured frame; samples short of a full mix wait for the next one. All
    // streams of a mix are sent with the same mediaTimestamp, so it moves on only after Mix has
    // returned.
    if (transmitSamples >= static_cast<uint32_t>(kMixSamples)) {
        Mix();
        mediaTimestamp += 240;
    }
    const uint32_t now = os_clock();
    // The unsigned difference stays right when the clock wraps. Adding the period, rather than
    // storing now, keeps the reports from drifting.
    if (now - statisticsStart >= kStatisticsPeriodMs) {
        statisticsStart += kStatisticsPeriodMs;
        if (debug.load() != 0)
            TraceStatistics();
    }
}

// Runs with the conference's cs held and takes each member's in turn, the same order as in Mix.
void MediaInterface::TraceStatistics() {
    os_print("Conference: txq %d, rxq %d\n", static_cast<int>(transmitSamples), receiveSamples);
    OSListIterator it(&members);
    int k = 1;
    for (OSListObj* o; (o = it.Next()) != nullptr; ++k) {
        auto* member = static_cast<MediaInterface*>(o);
        CriticalSectionLock lock(member->cs);
        os_print("    %d: txq %d, rxq %d power %lu %s\n", k, static_cast<int>(member->transmitSamples),
                 member->receiveSamples, static_cast<unsigned long>(member->power),
                 member->speaker ? "speak" : "listen");
    }
}

int MediaInterface::ReceiveFromMedia(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    OSBuf* send = nullptr;
    {
        CriticalSectionLock lock(cs);
        if (owner == nullptr) {
            buf->Free();
            return 0;
        }
        // In a conference the frame only joins the queue and Mix does the sending. ReleaseReceived
        // must not run as well, since it would play the far-end frames that Mix is to take.
        if (members.count != 0) {
            QueueForMix(buf);
            return 0;
        }
        send = TakeToSend(buf);
        if (!directReceive)
            ReleaseReceived();
    }
    // Encoded and sent outside the lock: that is most of a frame's work,
    // and the receive thread, which queues the far end's audio under this
    // lock, would otherwise wait for it (and sleep and wake) now and then.
    // The endpoint's own send lock keeps its sending state.
    if (send != nullptr)
        owner->SendMedia(send);
    return 0;
}

// Takes over buf. With directReceive nothing is queued and the frame goes up at once. header
// serves only the discard trace and may be null.
int MediaInterface::ReceiveFromParent(OSBuf* buf, _rtp_hdr* header) {
    if (buf == nullptr)
        return 0;
    CriticalSectionLock lock(cs);
    if (directReceive) {
        if (muted.load())
            std::memset(buf->data, 0, buf->length);
        HandUp(buf);
        return 0;
    }
    // A full queue drops the newcomer and keeps the older frames, and the endpoint counts the
    // loss.
    if (static_cast<int>(receiveQueue.count) >= kReceiveFrames) {
        rtpdebug("MIReceiveFromParent : DISCARDING NETWORK DATA FOR MEDIA %p (sz %d len %d rxok=%s) seq %lx ts %lx",
                 static_cast<void*>(this), static_cast<int>(receiveQueue.count), receiveSamples,
                 receiveReady ? "true" : "false", header != nullptr ? static_cast<unsigned long>(header->seq) : 0ul,
                 header != nullptr ? static_cast<unsigned long>(header->ts) : 0ul);
        buf->Free();
        if (owner != nullptr)
            owner->CountDropped();
        return 0;
    }
    receiveSamples += buf->length / 2;
    receiveQueue.Append(buf);
    // Playing waits until this many samples are in, which builds a reserve against late packets.
    // ReleaseReceived and the mixing code lower the flag again.
    if (receiveSamples >= kReceiveStart)
        receiveReady = true;
    return 0;
}

// ---- Taking audio out of a queue ------------------------------------------------------

int MediaInterface::Take(OSQueue* queue, unsigned char* out, int bytes) {
    // Copies across frame borders and leaves a partly used frame at the head, its data moved on
    // and its length shortened. With frames of 100 and 300 bytes and 160 wanted, the first is used
    // up and freed and the second keeps 240. A null out discards the bytes. The result is short
    // only when the queue runs dry.
    int taken = 0;
    while (taken < bytes) {
        auto* frame = static_cast<OSBuf*>(queue->FirstObject());
        if (frame == nullptr)
            break;
        const int n = std::min(bytes - taken, static_cast<int>(frame->length));
        if (out != nullptr)
            std::memcpy(out + taken, frame->data, static_cast<size_t>(n));
        frame->data += n;
        frame->length = static_cast<unsigned short>(frame->length - n);
        taken += n;
        // A frame is done once not even one sample is left in it.
        if (frame->length < 2) {
            queue->Remove(frame);
            frame->Free();
        }
    }
    return taken;
}

// A shortfall is filled with silence, so with valid arguments all n samples are set. The sample
// counters are not touched; each caller lowers its own.
void MediaInterface::GetFrame(OSQueue* queue, short* samples, int n) {
    if (queue == nullptr || samples == nullptr || n <= 0)
        return;
    auto* out = reinterpret_cast<unsigned char*>(samples);
    const int bytes = 2 * n;
    const int taken = Take(queue, out, bytes);
    if (taken < bytes) {
        os_print("MediaInterface::GetFrame - no buffers!!!");
        std::memset(out + taken, 0, static_cast<size_t>(bytes - taken));
    }
}

OSBuf* MediaInterface::GetBuffer(OSQueue* queue, int bytes) {
    if (queue == nullptr || bytes <= 0)
        return nullptr;
    OSBuf* buf = OSBuf::TryAlloc(bytes);
    if (buf != nullptr)
        buf->PushDown(static_cast<unsigned short>(bytes));
    // Without a buffer the bytes are taken all the same and discarded: ReleaseReceived lowers
    // receiveSamples in either case, and the queue must agree with that count.
    const int taken = Take(queue, buf != nullptr ? buf->data : nullptr, bytes);
    if (taken < bytes) {
        os_print("MediaInterface::GetBuffer - no buffers!!!");
        if (buf != nullptr)
            std::memset(buf->data + taken, 0, static_cast<size_t>(bytes - taken));
    }
    return buf;
}

// ---- Sample arithmetic -----------------------------------------------------------------

void MediaInterface::Sum(const short* a, const short* b, short* out, int n) {
    // The low three bits are shifted off before adding, so results are multiples of 8: 32767 +
    // 32767 becomes 4095 + 4095, is clipped to 4095 and stored as 32760. out may be the same array
    // as a or b, since each index is read before it is written and not needed afterwards.
    int i = 0;
    // Four lanes per step, which the compiler packs into vector additions.
    for (; i + 4 <= n; i += 4) {
        for (int l = 0; l < 4; ++l)
            out[i + l] = Saturate13((a[i + l] >> 3) + (b[i + l] >> 3));
    }
    for (; i < n; ++i)
        out[i] = Saturate13((a[i] >> 3) + (b[i] >> 3));
}

// Same scaling and clipping as Sum: -32768 minus 32767 becomes -4096 - 4095, is clipped to -4096
// and stored as -32768.
void MediaInterface::Diff(const short* a, const short* b, short* out, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int l = 0; l < 4; ++l)
            out[i + l] = Saturate13((a[i + l] >> 3) - (b[i + l] >> 3));
    }
    for (; i < n; ++i)
        out[i] = Saturate13((a[i] >> 3) - (b[i] >> 3));
}

// Feeds the samples into this interface's running mean square and returns it. Null samples return
// it unchanged, and those after the last whole block of 16 are left out. From a power of 0, a
// block of constant 800 gives s = 100, a mean square of 10000 and a new power of 78.
uint32_t MediaInterface::Power(const short* samples, int n) {
    if (samples == nullptr)
        return power;
    for (int at = 0; at + kPowerBlock <= n; at += kPowerBlock) {
        uint32_t energy = 0;
        for (int i = 0; i < kPowerBlock; ++i) {
            const int s = samples[at + i] >> 3;
            // Fits in 32 bits: s is at most 4096 in size, so 16 squares reach 2^28, and the
            // average, at most 2^24, times 128 reaches 2^31.
            energy += static_cast<uint32_t>(s * s);
        }
        // A running average over about 128 blocks (130 ms).
        power = (power * 127u + (energy >> 4)) >> 7;
    }
    return power;
}

// ---- Sending what was mixed ------------------------------------------------------------

void MediaInterface::SendUp(const short* samples, int n) {
    if (samples == nullptr || n <= 0)
        return;
    if (ReceivePoint() == nullptr)
        return;
    OSBuf* buf = OSBuf::TryAlloc(2 * n);
    if (buf == nullptr)
        return;
    buf->PushData(reinterpret_cast<const unsigned char*>(samples), static_cast<unsigned short>(2 * n));
    HandUp(buf);
}

void MediaInterface::SendDown(const short* samples, int n, unsigned long timestamp) {
    if (samples == nullptr || n <= 0 || owner == nullptr)
        return;
    OSBuf* buf = OSBuf::TryAlloc(kTimestampBytes + 2 * n);
    if (buf == nullptr)
        return;
    const auto ts = static_cast<uint32_t>(timestamp);
    // Later data goes in front of earlier data, so the samples are pushed first and the timestamp
    // ends up at the head of the buffer.
    buf->PushData(reinterpret_cast<const unsigned char*>(samples), static_cast<unsigned short>(2 * n));
    buf->PushData(reinterpret_cast<const unsigned char*>(&ts), kTimestampBytes);
    owner->SendMedia(buf);
}

// ---- The conference ---------------------------------------------------------------------

bool MediaInterface::AddMember(MediaInterface* member) {
    // An interface cannot join itself, and a second entry is refused below because its audio would
    // be mixed twice. The list only points at the member, which must be removed before it is
    // destroyed.
    if (member == nullptr || member == this)
        return false;
    CriticalSectionLock lock(cs);
    if (members.PosInList(member) >= 0)
        return false;
    members.Append(member);
    // Atomic, because the member's own cs is not held here.
    member->memberships.fetch_add(1);
    return true;
}

bool MediaInterface::RemoveMember(MediaInterface* member) {
    CriticalSectionLock lock(cs);
    if (member == nullptr || members.PosInList(member) < 0)
        return false;
    members.Remove(member);
    member->memberships.fetch_sub(1);
    return true;
}

// freeing only adds a trace line; the removal is the same either way. The members themselves are
// not deleted.
void MediaInterface::RemoveAllMembers(bool freeing) {
    CriticalSectionLock lock(cs);
    while (auto* member = static_cast<MediaInterface*>(members.FirstObject())) {
        if (freeing)
            os_print("RTPEndPoint::Free - removing %p from conference %p", static_cast<void*>(member),
                     static_cast<void*>(this));
        members.Remove(member);
        member->memberships.fetch_sub(1);
    }
}

int MediaInterface::MemberCount() {
    CriticalSectionLock lock(cs);
    return static_cast<int>(members.count);
}

// The margin by which a member must exceed the quietest speaker to replace it, in the units of
// Power: the mean square of 13-bit samples.
void MediaInterface::TuneConference(unsigned long value) {
    CriticalSectionLock lock(cs);
    threshold = static_cast<uint32_t>(value);
}

// One lock covers all the values, so the counters and queue lengths belong to the same moment.
MediaInterface::State MediaInterface::Snapshot() {
    CriticalSectionLock lock(cs);
    return State{receiveSamples,  static_cast<int>(receiveQueue.count),  receiveReady, transmitSamples,
                 static_cast<int>(transmitQueue.count), speaker, power};
}

// ---- Mixing ------------------------------------------------------------------------------

void MediaInterface::TakeOwnFrames() {
    GetFrame(&transmitQueue, micFrame.data(), kMixSamples);
    // The counter is unsigned, so the subtraction is capped to keep it from wrapping below zero.
    transmitSamples -= std::min(transmitSamples, static_cast<uint32_t>(kMixSamples));
    // One far-end frame per mix, and only a whole one. Otherwise farFrame is cleared, so that the
    // audio of the previous mix is not heard again.
    if (receiveReady && receiveSamples > kMixSamples - 1) {
        GetFrame(&receiveQueue, farFrame.data(), kMixSamples);
        receiveSamples -= kMixSamples;
        if (receiveSamples <= kMixSamples - 1)
            receiveReady = false;
        return;
    }
    if (receiveReady) {
        if (debug.load() != 0)
            os_print("MediaInterface::Mix RxUnderrun %p", static_cast<void*>(this));
        receiveReady = false;
    }
    farFrame.fill(0);
}

// Collects the speakers of the previous mix in member order, without gaps, so that they keep their
// slots. A muted member loses its flag first and so frees its slot. Speakers beyond the last slot
// keep their flag but get no slot.
int MediaInterface::FillSlots(MediaInterface** slots) {
    int filled = 0;
    OSListIterator it(&members);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* member = static_cast<MediaInterface*>(o);
        CriticalSectionLock lock(member->cs);
        if (member->muted.load())
            member->speaker = false;
        if (!member->speaker)
            continue;
        if (filled == kSpeakerSlots) {
            os_print("MediaInterface::Mix Too many speakers");
            continue;
        }
        slots[filled++] = member;
    }
    return filled;
}

// Takes a frame of the member's far-end audio, decides whether it is a speaker and, if so, adds it
// to speakers. Without a full frame the member contributes silence but keeps its flag and its last
// power, so a short gap does not by itself cost a speaker its slot.
void MediaInterface::MixMember(int k, MediaInterface* member, MediaInterface** slots, int* filled,
                               uint32_t* slotPower) {
    MediaInterface* replaced = nullptr;
    {
        CriticalSectionLock lock(member->cs);
        if (member->receiveReady && member->receiveSamples > kMixSamples - 1) {
            GetFrame(&member->receiveQueue, member->farFrame.data(), kMixSamples);
            member->receiveSamples -= kMixSamples;
            if (member->receiveSamples <= kMixSamples - 1)
                member->receiveReady = false;
        } else {
            if (member->receiveReady && debug.load() != 0)
                os_print("MediaInterface::Mix RxUnderrun2 %p", static_cast<void*>(member));
            member->receiveReady = false;
            member->farFrame.fill(0);
            return;
        }
        // Tested after the frame was taken, so a muted member's queue goes on draining. Its
        // average starts again from 0 afterwards.
        if (member->muted.load()) {
            member->power = 0;
            return;
        }
        const uint32_t p = member->Power(member->farFrame.data(), kMixSamples);
        // For a member without a slot this yields *filled. A new speaker gets its index below; for
        // a speaker beyond the slots the value equals kSpeakerSlots, which the check before the
        // slotPower write keeps out of the array.
        int slot = static_cast<int>(std::find(slots, slots + *filled, member) - slots);
        if (!member->speaker) {
            if (*filled < kSpeakerSlots) {
                slot = (*filled)++;
                slots[slot] = member;
                member->speaker = true;
                if (debug.load() != 0)
                    os_print("    %d: using slot %d", k, slot);
            } else {
                // The quietest speaker (the first of equals) gives way to a
                // clearly louder member.
                slot = static_cast<int>(std::min_element(slotPower, slotPower + kSpeakerSlots) - slotPower);
                // The margin keeps speakers of similar loudness from swapping back and forth: with
                // a threshold of 500 and the quietest at 2000, 2501 gets in and 2500 does not.
                if (p > slotPower[slot] + threshold) {
                    if (debug.load() != 0)
                        os_print("    %d: becomes speaker %d power %lu replaced power %lu", k, slot,
                                 static_cast<unsigned long>(p), static_cast<unsigned long>(slotPower[slot]));
                    replaced = slots[slot];
                    slots[slot] = member;
                    member->speaker = true;
                }
            }
        }
        if (member->speaker) {
            if (slot < kSpeakerSlots)
                slotPower[slot] = p;
            Sum(speakers.data(), member->farFrame.data(), speakers.data(), kMixSamples);
        }
    }
    // Left until the member's lock is released, so that no two members' locks are held at once.
    if (replaced != nullptr) {
        CriticalSectionLock lock(replaced->cs);
        replaced->speaker = false;
    }
}

void MediaInterface::SendToMembers() {
    OSListIterator it(&members);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* member = static_cast<MediaInterface*>(o);
        if (member->owner == nullptr || !member->sendingEnabled.load())
            continue;
        // The flag is copied and the member's lock dropped before SendDown, so its endpoint does
        // not send under that lock.
        bool isSpeaker = false;
        {
            CriticalSectionLock lock(member->cs);
            isSpeaker = member->speaker;
        }
        if (!isSpeaker) {
            member->SendDown(everything.data(), kMixSamples, mediaTimestamp);
            continue;
        }
        // A speaker hears everyone but itself.
        share = talk;
        // Added up afresh from talk, because each Sum clips and subtracting the member from
        // everything would not restore the others' audio exactly. The farFrame contents are those
        // MixMember took in this same mix.
        OSListIterator others(&members);
        for (OSListObj* p; (p = others.Next()) != nullptr;) {
            auto* other = static_cast<MediaInterface*>(p);
            if (other == member)
                continue;
            CriticalSectionLock lock(other->cs);
            if (other->speaker && !other->muted.load())
                Sum(share.data(), other->farFrame.data(), share.data(), kMixSamples);
        }
        member->SendDown(share.data(), kMixSamples, mediaTimestamp);
    }
}

// Callers already hold cs. Every member passes through MixMember before anything is sent, because
// the output needs the finished speakers sum and the settled speaker flags.
void MediaInterface::Mix() {
    CriticalSectionLock lock(cs);
    TakeOwnFrames();
    MediaInterface* slots[kSpeakerSlots] = {};
    uint32_t slotPower[kSpeakerSlots] = {};
    int filled = FillSlots(slots);
    // Starts each slot from the speaker's last average, so a newcomer early in the list can be
    // compared with speakers that this mix has not reached yet.
    for (int i = 0; i < filled; ++i) {
        CriticalSectionLock memberLock(slots[i]->cs);
        slotPower[i] = slots[i]->power;
    }
    speakers.fill(0);
    OSListIterator it(&members);
    int k = 1;
    for (OSListObj* o; (o = it.Next()) != nullptr; ++k)
        MixMember(k, static_cast<MediaInterface*>(o), slots, &filled, slotPower);

    const bool quiet = muted.load();
    // The far end gets the microphone and the speakers but not its own audio. share is scratch
    // space that later steps overwrite.
    if (owner != nullptr && sendingEnabled.load()) {
        Sum(speakers.data(), micFrame.data(), share.data(), kMixSamples);
        SendDown(share.data(), kMixSamples, mediaTimestamp);
    }
    if (ReceivePoint() != nullptr) {
        // Muting takes this interface's far end out of what the device plays and, through talk
        // below, out of what the members hear; the speakers are still heard.
        if (quiet) {
            SendUp(speakers.data(), kMixSamples);
        } else {
            Sum(speakers.data(), farFrame.data(), share.data(), kMixSamples);
            SendUp(share.data(), kMixSamples);
        }
    }
    if (quiet)
        talk = micFrame;
    else
        Sum(micFrame.data(), farFrame.data(), talk.data(), kMixSamples);
    // What a member that is not a speaker hears: the speakers, this microphone and, unless muted,
    // this far end. It must be complete before SendToMembers, as must talk, from which the
    // speakers' own mixes start.
    Sum(speakers.data(), talk.data(), everything.data(), kMixSamples);
    SendToMembers();
}
