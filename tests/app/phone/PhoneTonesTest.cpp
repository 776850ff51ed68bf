// The tones the phone's audio rules name, as the build makes them from the
// repository's script: every one is there, loads as the player reads WAV
// files, and sounds.

#include "media/WavePlayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

TEST(PhoneTonesTest, EveryToneTheCutStatesPlayIsMadeAndSounds) {
    std::vector<std::string> names = {"Dial", "SpecialProceed", "Ringing",     "Busy", "Unobtainable",
                                      "Hold", "CallWaiting",    "Tone"};
    for (int tune = 0; tune <= 9; ++tune)
        names.push_back("Ring Tune " + std::to_string(tune));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = std::string(TYXORA_TONE_DIR) + "/" + name + ".wav";
        FILE* fp = std::fopen(path.c_str(), "rb");
        ASSERT_NE(fp, nullptr) << path;
        WavePlayer loader(nullptr);
        EXPECT_EQ(loader.GetWaveData(fp), 0);
        std::fclose(fp);
        const auto& samples = loader.Samples();
        ASSERT_GE(samples.size(), 1600u) << "at least a tenth of a second";
        int loudest = 0;
        for (int16_t s : samples)
            loudest = std::max(loudest, std::abs(static_cast<int>(s)));
        EXPECT_GT(loudest, 4000) << "a tone, not silence";
        EXPECT_LT(loudest, 32767) << "not clipped";
    }
}

}  // namespace
