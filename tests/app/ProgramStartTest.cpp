// The program itself on a machine without a sound card: it starts, says
// that its sound devices are missing, and ends normally.

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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

// `tyxora | head -c0`: every line the program prints meets a closed pipe.
// SIGPIPE must neither end the program nor keep it printing its notice into
// that same pipe for ever; it finishes its start-up and ends normally.
TEST(ProgramStart, AClosedStandardOutputDoesNotStopOrHangTheProgram) {
    TempDir dir;
    std::ofstream(dir.File("asound.conf")) << "pcm.null { type null }\n";
    const std::string alsaConfig = "ALSA_CONFIG_PATH=" + dir.File("asound.conf");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        putenv(const_cast<char*>(alsaConfig.c_str()));
        execl(TYXORA_PROGRAM, TYXORA_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
