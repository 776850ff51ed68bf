// Feeds arbitrary bytes to the WAV player's loader as a file: a header it
// refuses gives one of its results, one it takes gives the samples that the
// file holds and no more.

#include "media/WavePlayer.h"

#include "kernel/KernelCfg.h"
#include "tests/fuzz/FuzzConsole.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    os_startup(nullptr, 0, nullptr);
    DiscardingConsole::Install();
    // The loader reports on standard output; libFuzzer speaks on standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The player is only asked to load: it never reaches its speaker. It
    // lives for the whole run (its trigger belongs to this thread).
    static WavePlayer& player = *new WavePlayer(nullptr);
    FILE* fp = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (fp == nullptr)
        return 0;
    const int result = player.GetWaveData(fp);
    std::fclose(fp);
    FuzzRequire(result >= -9 && result <= 0, "a result of the loader's list");
    FuzzRequire(result != 0 || player.Samples().size() <= size, "never more samples than the file holds");
    return 0;
}
