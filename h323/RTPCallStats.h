#pragma once
// _rtp_callstats: the eight counters of one call's RTP reception that the
// call record logs at the end of a call and the gatekeeper client reports.
// Filled by the media stream on request; a plain value of the caller. It
// lives here, below the media engine, because the gatekeeper client sends it.

#include <cstdint>

struct _rtp_callstats {
    enum : int {
        kValid = 0,            // 1 once filled
        kReserved = 1,         // stays 0
        kDropped = 2,          // far-end frames dropped on a full receive queue
        kJitterChanged = 3,
        kSequenceErrors = 4,   // packets rejected by sequence validation
        kMissedCallbacks = 5,
        kDspReceiveFull = 6,
        kDspTransmitFull = 7,
        kCount = 8,
    };
    uint32_t value[kCount] = {};
};

static_assert(sizeof(_rtp_callstats) == 32, "the statistics travel as 32 bytes");
