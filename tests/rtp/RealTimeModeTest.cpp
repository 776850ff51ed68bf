// The settings that choose the desk phone's real-time mode. A program of
// its own: applying the mode switches the whole media engine.

#include "rtp/RTPEndPoint.h"
#include "rtp/RealTimeMode.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <string>

// These tests follow the mode choice through its stages: setters take or refuse text, Wanted
// weighs the stored choice and prefix against a hardware address, and Apply passes a positive
// answer on to the RTP engine. Choice and prefix outlive a call, so they carry over between rows
// and tests, and a refused value leaves the previous one standing.
TEST(RealTimeModeTest, TheHardwarePrefixIsReadAsOneToSixBytes) {
    struct Row {
        const char* text;
        bool taken;
        const char* kept;
    };
    // Row order matters: the refused rows expect "0a" because that was the last prefix taken.
    // Accepted text is kept in lower case with colons, so "00-1a" style input reads back as
    // "00:1a".
    const Row rows[] = {
        {"00:1A:2b", true, "00:1a:2b"},
        {"00-1a-2b-3c-4d-5e", true, "00:1a:2b:3c:4d:5e"},
        {"", true, ""},
        {"0a", true, "0a"},
        {"00:1a:2b:3c:4d:5e:6f", false, "0a"},  // seven bytes
        {"001a2b", false, "0a"},
        {"00:1g", false, "0a"},
        {"00:", false, "0a"},
        {"0", false, "0a"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(RealTimeMode::SetHardwarePrefix(row.text), row.taken);
        EXPECT_EQ(RealTimeMode::HardwarePrefix(), row.kept);
    }
    EXPECT_FALSE(RealTimeMode::SetHardwarePrefix(nullptr));
}

TEST(RealTimeModeTest, TheSettingChoosesAndAutoFollowsThePrefix) {
    const unsigned char deskPhone[6] = {0x00, 0x1a, 0x2b, 0x01, 0x02, 0x03};
    const unsigned char computer[6] = {0x3c, 0x52, 0x82, 0x01, 0x02, 0x03};
    struct Row {
        const char* choice;
        const char* prefix;
        const unsigned char* mac;
        bool wanted;
    };
    // Only "auto" compares addresses: deskPhone begins 00 1a 2b and matches, computer differs at
    // its first byte, 3c. "off" wins over a match, and "on" needs no address.
    const Row rows[] = {
        {"auto", "00:1a:2b", deskPhone, true},
        {"auto", "00:1a:2b", computer, false},
        {"auto", "00:1a:2b", nullptr, false},
        {"auto", "", deskPhone, false},  // no prefix set: no machine is a desk phone
        {"off", "00:1a:2b", deskPhone, false},
        {"on", "", computer, true},
        {"on", "", nullptr, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.choice) + " " + row.prefix);
        // Stop here on refusal, or Wanted would be judged on the previous row's settings.
        ASSERT_TRUE(RealTimeMode::SetChoice(row.choice));
        ASSERT_TRUE(RealTimeMode::SetHardwarePrefix(row.prefix));
        EXPECT_EQ(RealTimeMode::Wanted(row.mac), row.wanted);
    }
    // On is left from the last row.
    EXPECT_FALSE(RealTimeMode::SetChoice("yes"));
    EXPECT_EQ(RealTimeMode::GetChoice(), RealTimeMode::On);
}

TEST(RealTimeModeTest, ApplyingSwitchesTheMediaEngineOnlyWhenWanted) {
    const unsigned char computer[6] = {0x3c, 0x52, 0x82, 0x01, 0x02, 0x03};
    TestConsole().Clear();
    // Off must come first, while the engine's flag is still clear.
    RealTimeMode::SetChoice(RealTimeMode::Off);
    EXPECT_FALSE(RealTimeMode::Apply(computer));
    EXPECT_FALSE(RtpGetRealTimeAudio());
    EXPECT_FALSE(TestConsole().Contains("Setting real time audio"));
    RealTimeMode::SetChoice(RealTimeMode::On);
    EXPECT_TRUE(RealTimeMode::Apply(computer));
    EXPECT_TRUE(RtpGetRealTimeAudio());
    EXPECT_TRUE(TestConsole().Contains("Setting real time audio"));
}
