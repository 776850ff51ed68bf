/*
 * Validates the sequence numbers of one source and keeps the counters its reports need. After
 * FirstPacket the source is in probation and UpdateSeq rejects packets until enough arrive in
 * order; then InitialiseSeq starts the counts and each accepted packet adds to received.
 */
#include "rtp/RTPSource.h"

#include <algorithm>
#include <cstring>

RTPSource::RTPSource(RTPEndPoint* owner, uint32_t ssrc) : owner(owner), ssrc(ssrc) {}

void RTPSource::FirstPacket(uint16_t seq) {
    maxSeq = seq;
    baseSeq = seq;
    // 65537 is out of reach for a 16-bit number, so no packet matches badSeq until a jump sets it.
    badSeq = kSeqMod + 1;
    cycles = 0;
    received = expectedPrior = receivedPrior = 0;
    transit = jitter = 0;
    probation = kMinSequential;
    active = true;
}

void RTPSource::InitialiseSeq(uint16_t seq) {
    // The first packet counted is seq itself: nothing before it was lost.
    baseSeq = seq;
    maxSeq = seq;
    badSeq = kSeqMod + 1;
    cycles = 0;
    received = expectedPrior = receivedPrior = 0;
    transit = jitter = 0;
}

bool RTPSource::UpdateSeq(uint16_t seq, bool* becameValid) {
    if (becameValid != nullptr)
        *becameValid = false;
    const uint32_t udelta = (static_cast<uint32_t>(seq) - maxSeq) % kSeqMod;
    if (probation > 0) {
        if (seq == maxSeq + 1) {
            --probation;
            maxSeq = seq;
            if (probation == 0) {
                InitialiseSeq(seq);
                received = 1;
                if (becameValid != nullptr)
                    *becameValid = true;
                return true;
            }
        } else {
            // The packet that broke the run starts a new one, so after 100 and 105 the next 106 is
            // accepted.
            probation = kMinSequential - 1;
            maxSeq = seq;
        }
        return false;
    }
    if (udelta < kMaxDropout) {
        // A small step forward to a lower number is a wrap: from 65534 to 2 udelta is 4, and
        // cycles grows by 65536.
        if (seq < maxSeq)
            cycles += kSeqMod;
        maxSeq = seq;
    } else if (udelta <= kSeqMod - kMaxMisorder) {
        if (seq != badSeq) {
            badSeq = (static_cast<uint32_t>(seq) + 1) % kSeqMod;
            return false;
        }
        // Two packets in a row after a long jump: the sender restarted.
        InitialiseSeq(seq);
    }
    // Otherwise a duplicate or a packet out of order, counted as received.
    ++received;
    return true;
}

void RTPSource::UpdateJitter(uint32_t arrival, uint32_t timestamp) {
    const uint32_t now = arrival - timestamp;
    uint32_t d = 0;
    if (!heard) {
        heard = true;
    } else {
        const int32_t diff = static_cast<int32_t>(now - transit);
        d = static_cast<uint32_t>(diff < 0 ? -static_cast<int64_t>(diff) : diff);
    }
    transit = now;
    // Adding 8 rounds the sixteenth that is taken off: from 160 with d at 26 this gives 160 + 26 -
    // 10 = 176, an estimate of 11.
    jitter += d - ((jitter + 8) >> 4);
}

void RTPSource::UpdateRemSrcSDES(unsigned char type, const char* text, int length) {
    if (type < 1 || type > kSdesItems || text == nullptr || length < 0)
        return;
    const int n = std::min(length, kSdesLength - 1);
    char* item = sdes[type - 1];
    std::memcpy(item, text, static_cast<size_t>(n));
    item[n] = 0;
}
