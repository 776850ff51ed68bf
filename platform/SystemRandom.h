#pragma once
// Unpredictable bytes from the operating system, for values that must differ
// between processes started at the same moment on one host (RTP sources,
// master/slave determination numbers, GUID node bytes). Any thread.

#include <cstddef>
#include <cstdint>

namespace platform {

void SystemRandom(unsigned char* out, std::size_t n);
uint32_t SystemRandom32();

}  // namespace platform
