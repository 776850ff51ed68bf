#include "platform/Clock.h"

#include "platform/RootPath.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

namespace platform {

namespace {

// The clock device answers ioctl request 1 with its 32-bit millisecond count.
constexpr unsigned long kClockDeviceRead = 1;

std::atomic<int> clockfd{-1};
std::atomic<bool> use_monotonic{false};
std::once_flag open_once;

void OpenDevice() {
    int fd = open(RootPath("/dev/os_clock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        use_monotonic.store(true);
    else
        clockfd.store(fd);
}

uint32_t Monotonic() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

}  // namespace

uint32_t ClockMilliseconds() {
    if (use_monotonic.load(std::memory_order_relaxed))
        return Monotonic();
    std::call_once(open_once, OpenDevice);
    int fd = clockfd.load();
    if (fd >= 0) {
        uint32_t value = 0;
        if (ioctl(fd, kClockDeviceRead, &value) == 0)
            return value;
        // A device that stops answering is given up for good, as a missing one is.
        use_monotonic.store(true);
    }
    return Monotonic();
}

}  // namespace platform
