#pragma once
// The millisecond clock behind the kernel's os_clock: the clock device
// "/dev/os_clock" while it exists and answers, otherwise CLOCK_MONOTONIC.
// Never the wall clock, so a step of the system time moves no timer.
// Thread-safe.

#include <cstdint>

namespace platform {

// Milliseconds on a clock that never goes back, truncated to 32 bits.
uint32_t ClockMilliseconds();

}  // namespace platform
