/*
 * Fills buffers with random bytes from getrandom and falls back to std::random_device when that
 * call fails.
 */
#include "platform/SystemRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace platform {

void SystemRandom(unsigned char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the
        // loop goes on from done until all n are there.
        ssize_t got = getrandom(out + done, n - done, 0);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // Only a kernel without getrandom gets here; the device serves then.
        std::random_device device;
        for (; done < n; ++done)
            out[done] = static_cast<unsigned char>(device());
    }
}

uint32_t SystemRandom32() {
    unsigned char bytes[4];
    SystemRandom(bytes, sizeof bytes);
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

}  // namespace platform
