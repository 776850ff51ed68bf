// The device base: what it sends goes to the layer it is bound to, and its
// remote-audio port diverts audio to a remote peer and back.

#include "media/DummySource.h"
#include "media/DummySpeaker.h"
#include "media/MediaDevice.h"

#include "kernel/OSBuf.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A layer that keeps the text of what it is given.
class Keeper : public OSIO {
public:
    int DataIndication(OSBuf* buf) override {
        got.emplace_back(reinterpret_cast<const char*>(buf->data), buf->length);
        buf->Free();
        return 0;
    }
    std::vector<std::string> got;
};

OSBuf* Text(const char* text) { return OSBuf::Alloc(text); }

TEST(MediaDevice, SendBufferAndTheRemotePortReachTheBoundLayer) {
    DummySource device;
    Keeper above, remote;
    device.Bind(&above);
    device.SendBuffer(Text("own"));
    device.SetRemoteAudio(&remote, false);
    EXPECT_TRUE(device.HasRemoteAudio());
    // What the remote peer sends is sent as the device's own audio.
    remote.Peer()->DataIndication(Text("from remote"));
    EXPECT_EQ(above.got, (std::vector<std::string>{"own", "from remote"}));
    EXPECT_TRUE(remote.got.empty());
    device.SetRemoteAudio(nullptr, false);
    EXPECT_FALSE(device.HasRemoteAudio());
    EXPECT_EQ(remote.Peer(), &OSNullIO) << "the remote peer was let go";
}

TEST(MediaDevice, SetRemoteAudioMovesThePortFromOnePeerToTheNext) {
    MediaDevice device;
    Keeper first, second;
    device.SetRemoteAudio(&first, true);
    device.SetRemoteAudio(&second, true);
    EXPECT_EQ(first.Peer(), &OSNullIO);
    EXPECT_NE(second.Peer(), &OSNullIO);
    EXPECT_EQ(device.GetChannel(), 0);
}

TEST(MediaDevice, ADummySpeakerPlaysToItsRemotePeerOrDropsWithALine) {
    RecordingConsole console;
    ScopedConsole scoped(&console);
    DummySpeaker speaker;
    Keeper remote;
    const int free = OSBuf::PoolSize(1);
    speaker.DataIndication(Text("nobody"));
    EXPECT_TRUE(console.Contains("DummySpeaker::DataIndication - discarding"));
    EXPECT_EQ(OSBuf::PoolSize(1), free) << "the frame was released";
    speaker.SetRemoteAudio(&remote, false);
    speaker.DataIndication(Text("played"));
    EXPECT_EQ(remote.got, std::vector<std::string>{"played"});
}

}  // namespace
