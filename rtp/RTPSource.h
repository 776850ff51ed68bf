#pragma once
// RTPSource: one synchronisation source heard on an endpoint's RTP socket,
// with the sequence validation and interarrival jitter of RFC 3550 (A.1,
// A.8) and the snapshots its reception reports are made from. Owned by its
// endpoint's source list; created and updated on the RTP receive thread and
// read by reports, always under the endpoint's receive lock.

#include "kernel/OSLink.h"

#include <cstdint>

class RTPEndPoint;

class RTPSource : public OSListObj {
public:
    static constexpr uint32_t kMaxDropout = 3000;
    static constexpr uint32_t kMaxMisorder = 100;
    static constexpr uint32_t kMinSequential = 2;
    static constexpr uint32_t kSeqMod = 65536;
    static constexpr int kSdesItems = 7;      // CNAME to NOTE
    static constexpr int kSdesLength = 40;    // 39 characters and the NUL

    RTPSource(RTPEndPoint* owner, uint32_t ssrc);

    // The state of a source heard for the first time at seq: in probation,
    // that packet not delivered.
    void FirstPacket(uint16_t seq);
    // Restarts the statistics at seq (a source that passed probation, or a
    // sender that restarted its sequence).
    void InitialiseSeq(uint16_t seq);
    // Sequence validation; false rejects the packet. Returns true on the
    // packet that ends probation, which is reported through becameValid.
    bool UpdateSeq(uint16_t seq, bool* becameValid = nullptr);
    // Stores an SDES item of type 1 to 7, cut to 39 characters; other types
    // are ignored.
    void UpdateRemSrcSDES(unsigned char type, const char* text, int length);
    // Interarrival jitter from the arrival (8 kHz units) and the packet's
    // RTP timestamp.
    void UpdateJitter(uint32_t arrival, uint32_t timestamp);

    uint32_t ExtendedHighest() const { return cycles + maxSeq; }

    RTPEndPoint* const owner;
    bool active = false;
    const uint32_t ssrc;
    uint32_t maxSeq = 0;          // highest sequence number seen
    uint32_t cycles = 0;          // in steps of 65536
    uint32_t baseSeq = 0;
    uint32_t badSeq = 0;
    uint32_t probation = kMinSequential;
    uint32_t received = 0;
    uint32_t expectedPrior = 0;
    uint32_t receivedPrior = 0;
    uint32_t transit = 0;         // relative transit of the last packet, 8 kHz units
    uint32_t jitter = 0;          // 16 times the estimate
    uint32_t lsr = 0;             // middle 32 bits of the last SR's NTP time, 0 before any
    uint32_t lsrArrival = 0;      // os_clock() when that SR arrived
    bool heard = false;           // a packet came since the last report
    char sdes[kSdesItems][kSdesLength] = {};
    unsigned char flag = 1;
    uint32_t notHeard = 0;        // consecutive reports without a packet
};
