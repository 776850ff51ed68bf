// The program itself on a machine without a sound card: it starts, says
// that its sound devices are missing, and ends normally.

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

TEST(ProgramStart, WithoutASoundCardTheProgramStartsAndSaysSo) {
    // ALSA's whole configuration: no card, so no default device. That is
    // what this machine and CI have anyway; a desktop running the test too.
    TempDir dir;
    std::ofstream(dir.File("asound.conf")) << "pcm.null { type null }\n";
    ProgramResult run = RunProgram({"env", "ALSA_CONFIG_PATH=" + dir.File("asound.conf"), TYXORA_PROGRAM});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("tyxora: kernel started"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("SpeakerDevice::SpeakerDevice - no output device present"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("SourceDevice::SourceDevice - no input device present"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("tyxora: sound devices made"), std::string::npos) << run.out;
}

}  // namespace
