#pragma once
// _rtp_callstats, the counters of a call's RTP reception, is defined with
// the H.323 stack, whose gatekeeper client reports it.

#include "h323/RTPCallStats.h"
