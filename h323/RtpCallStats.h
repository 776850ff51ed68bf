#pragma once
// _rtp_callstats: the eight 32-bit counters of one call's RTP reception, as
// the media engine counts them, the call record logs them and the gatekeeper
// client reports them when the call is disengaged. Host order, except in the
// copy the gatekeeper client puts on the wire.

#include <cstdint>

struct _rtp_callstats {
    uint32_t words[8];
};

static_assert(sizeof(_rtp_callstats) == 32, "the statistics travel as 32 bytes");
