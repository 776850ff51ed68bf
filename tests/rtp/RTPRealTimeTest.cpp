// Real-time mode, for hardware whose driver carries a call's audio itself:
// media ports come from the real-time range, devices are recorded by their
// driver channel instead of bound, and digits the driver detects reach the
// stream whose channel they name. The mode is process-wide, so these tests
// have a program of their own.

#include "rtp/MediaStream.h"

#include "h323/MSCap.h"
#include "kernel/OSClock.h"
#include "media/MediaDevice.h"
#include "media/PhoneDeviceId.h"
#include "rtp/RTPEndPoint.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace {

// A desk-phone device that answers the channel question.
class ChannelDevice : public MediaDevice {
public:
    explicit ChannelDevice(uint16_t channel) : channel(channel) {}
    int Service(OSIOParam* p) override {
        if (p == nullptr || p->Type() != PhoneDeviceId::kType)
            return kNotSupported;
        static_cast<PhoneDeviceId*>(p)->channel = channel;
        return 0;
    }
    const uint16_t channel;
};

struct Digits {
    std::mutex mutex;
    std::string text;
    static void Callback(void* ctx, char* digit, int) {
        auto* self = static_cast<Digits*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->text += digit;
    }
    std::string Text() {
        std::lock_guard<std::mutex> lock(mutex);
        return text;
    }
};

TEST(RTPRealTime, DevicesAreRecordedByChannelAndTheDriversDigitsFindTheirStream) {
    RtpSetRealTimeAudio();
    ASSERT_TRUE(RtpGetRealTimeAudio());
    TriggerThread control;
    // Far from the real range, so that no other program's ports are in it;
    // the allocator skips any that are taken.
    const unsigned short base = 42000;
    MediaStream::SetPortRange(true, base, static_cast<unsigned short>(base + 8));
    ChannelDevice microphone(3), speaker(3);
    Digits digits;
    MediaStream* stream = nullptr;
    MSA* msa = nullptr;
    TestConsole().Clear();
    control.Run([&] {
        stream = new MediaStream(1, false);
        msa = stream->GetMSA(true);
        stream->SetDTMFCallback(Digits::Callback, &digits);
        stream->BindTx(&microphone);
        stream->BindRx(&speaker);
        MSA far;
        far.rtp.Set(kLoopback, 9000);
        far.rtcp.Set(kLoopback, 9001);
        far.cap.StdAudio(MSCap::kG711Alaw64k, 30);
        stream->SetMSA(&far);
    });
    ASSERT_NE(msa, nullptr);
    EXPECT_GE(msa->rtp.Port(), base);
    EXPECT_LT(msa->rtp.Port(), base + 8);
    EXPECT_TRUE(TestConsole().Contains("RTP (RealTime) trying ports"));
    EXPECT_EQ(microphone.Peer(), &OSNullIO) << "recorded, not bound";
    MediaInterface& media = stream->EndPoint()->Media();
    EXPECT_EQ(media.txChannel.load(), 3);
    EXPECT_EQ(media.rxChannel.load(), 3);

    RTPEndPointOnDTMFDigit(3, '7', 480);
    EXPECT_TRUE(WaitUntil([&] { return digits.Text() == "7"; })) << digits.Text();
    RTPEndPointOnDTMFDigit(9, '1', 480);
    EXPECT_TRUE(TestConsole().Contains("RTPEndPointOnDTMFDigit No Stream found for channel=9"));

    // Unbinding with the flag set returns both channels to none.
    control.Run([&] { stream->UnbindTx(true); });
    EXPECT_EQ(media.rxChannel.load(), MediaInterface::kNoChannel);
    TestConsole().Clear();
    RTPEndPointOnDTMFDigit(3, '2', 480);
    EXPECT_TRUE(TestConsole().Contains("No Stream found for channel=3"));

    // The driver joins conferences itself: nothing is mixed here.
    MediaStream* other = nullptr;
    control.Run([&] {
        other = new MediaStream(1, false);
        other->GetMSA(false);
        stream->ConferenceAdd(other);
    });
    EXPECT_EQ(media.MemberCount(), 0);
    EXPECT_FALSE(other->EndPoint()->Media().InConference());
    EXPECT_FALSE(TestConsole().Contains("ConferenceAdd"));
    control.Run([&] { stream->ConferenceRemove(other); });
    EXPECT_TRUE(TestConsole().Contains("RTPEndPoint : ConferenceRemove"));
    EXPECT_FALSE(TestConsole().Contains("mediaif"));

    const int live = RTPEndPoint::LiveCount();
    control.Run([&] {
        delete stream;
        delete other;
    });
    OSClockSeam::Advance(100);
    EXPECT_TRUE(WaitUntil([&] { return RTPEndPoint::LiveCount() == live - 2; }));
    EXPECT_EQ(digits.Text(), "7");
}

}  // namespace
