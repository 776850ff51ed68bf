#pragma once
// PartnerAudioLink: what an audio path of a partner link needs of its link:
// somewhere to send each block it has made ready, and a count of the blocks
// it had to drop. The link owns its paths and outlives them.

class OSBuf;

class PartnerAudioLink {
public:
    virtual ~PartnerAudioLink() = default;
    // Takes the buffer (sent or freed); any thread.
    virtual void SendAudioFrame(OSBuf* buf) = 0;
    // A received frame that no device took.
    virtual void CountReceiveDiscard() = 0;
};
