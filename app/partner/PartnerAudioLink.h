#pragma once
// PartnerAudioLink: what an audio path of a partner link needs of its link:
// somewhere to send each block it has made ready, and a count of the blocks
// it had to drop. The link owns its paths and outlives them. It also keeps
// the links' flow control: a count of audio buffers in flight that each
// buffer lowers when it is freed.

#include <atomic>
#include <memory>

class OSBuf;
class OSCallback;

class PartnerAudioLink {
public:
    virtual ~PartnerAudioLink() = default;
    // Takes the buffer (sent or freed); any thread.
    virtual void SendAudioFrame(OSBuf* buf) = 0;
    // A received frame that no device took.
    virtual void CountReceiveDiscard() = 0;

protected:
    // Shared with the buffers' callbacks: a buffer may be freed after its
    // link is gone.
    using InFlightCount = std::shared_ptr<std::atomic<int>>;
    // Raises count and returns the callback that lowers it again when the
    // buffer it is put on is freed; null (count unchanged) when the
    // callback pool is empty.
    static OSCallback* CountInFlight(const InFlightCount& count);
    // Runs a callback of CountInFlight that went on no buffer.
    static void ReleaseInFlight(OSCallback* cb);
};
