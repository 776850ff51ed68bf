// Feeds arbitrary bytes to WaveFile as a file and reads whatever it accepts,
// in both read forms and with odd request sizes.

#include "media/WaveFile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// One in-memory file for the whole run, opened by path as WaveFile does.
struct MemFile {
    MemFile() : fd(memfd_create("wav", 0)), path("/proc/self/fd/" + std::to_string(fd)) {}
    int fd;
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MemFile file;
    if (file.fd < 0 || ftruncate(file.fd, 0) != 0 || pwrite(file.fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;

    // The first byte of the input also picks the request size, so that
    // reads end mid-block and mid-sample.
    const int request = size > 0 ? 1 + data[0] % 97 : 1;
    short samples[200];
    unsigned char codes[200];

    WaveFile wav;
    if (wav.Open(file.path.c_str()) != 0)
        return 0;
    for (int rounds = 0; rounds < 100000 && wav.Read(samples, request) > 0; ++rounds) {
    }
    wav.Close();

    if (wav.Open(file.path.c_str()) != 0)
        return 0;
    for (int rounds = 0; rounds < 100000 && wav.Read(codes, request) > 0; ++rounds) {
    }
    return 0;
}
