// The sound devices named in the preferences: exact names, the direction,
// and a device of the wrong direction that hides no later one.

#include "app/desktop/FindAudioDeviceByName.h"
#include "platform/AudioBackend.h"
#include "tests/support/FakeAudioBackend.h"

#include <gtest/gtest.h>

namespace {

// Devices with the directions a test gives them.
class DirectedBackend : public FakeAudioBackend {
public:
    // Returns the list as it stands at the time of the call, so a test can change the devices
    // after SetUp().
    std::vector<platform::AudioDeviceInfo> Devices() override { return list; }
    std::vector<platform::AudioDeviceInfo> list;
};

// The backend is installed globally, so TearDown() takes it out before the fixture and its backend
// are destroyed.
class FindAudioDeviceByNameTest : public testing::Test {
protected:
    void SetUp() override {
        // The last two values are playing and recording. Devices 4 and 5 share one name, with the
        // playing side first, so a search that stopped at the first equal name would miss 5.
        backend.list = {
            {3, "hw:CARD=Speaker,DEV=0", "speaker only", true, false},
            {4, "hw:CARD=Headset,DEV=0", "headset playing side", true, false},
            {5, "hw:CARD=Headset,DEV=0", "headset recording side", false, true},
            {6, "hw:CARD=Mic,DEV=0", "microphone", false, true},
        };
        platform::SetAudio(&backend);
    }
    void TearDown() override { platform::SetAudio(nullptr); }
    DirectedBackend backend;
};

}  // namespace

TEST_F(FindAudioDeviceByNameTest, FindsTheFirstDeviceOfThatNameAndDirection) {
    EXPECT_EQ(FindAudioDeviceByName("hw:CARD=Speaker,DEV=0", 0), 3);
    EXPECT_EQ(FindAudioDeviceByName("hw:CARD=Headset,DEV=0", 0), 4);
    EXPECT_EQ(FindAudioDeviceByName("hw:CARD=Headset,DEV=0", 1), 5)
        << "the playing side of the same name does not hide the recording side";
    // A direction of 7 still finds the microphone: recording is not tied to the value 1.
    EXPECT_EQ(FindAudioDeviceByName("hw:CARD=Mic,DEV=0", 7), 6);
}

// 0 stands for the default device. The listed devices start at 3, so it cannot be mistaken for a
// match.
TEST_F(FindAudioDeviceByNameTest, NoMatchIsTheDefaultDevice) {
    EXPECT_EQ(FindAudioDeviceByName("Default", 0), 0);
    EXPECT_EQ(FindAudioDeviceByName("", 1), 0);
    EXPECT_EQ(FindAudioDeviceByName("hw:CARD=Speaker,DEV=0", 1), 0) << "a playing device is no microphone";
    EXPECT_EQ(FindAudioDeviceByName("hw:CARD=Speaker", 0), 0) << "names match whole";
    backend.list.clear();
    EXPECT_EQ(FindAudioDeviceByName("hw:CARD=Mic,DEV=0", 1), 0);
}
