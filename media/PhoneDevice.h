#pragma once
// PhoneDevice: a media device of the desk phone in real-time mode, where
// the driver carries the call's audio and RTP itself on numbered channels.
// The device names its channel (asked through Service with a PhoneDeviceId)
// and, while a partner link wants the handset's audio (its remote audio is
// bound), switches the driver into user-stream mode and moves that audio
// through "/dev/audio0": a UserStreamReceiver reads it towards the remote,
// a UserStreamSender writes the remote's audio into it. Which of the two a
// device needs follows from its direction and the remote-audio flag
// (timestamped frames).
//
// The phone application makes two for the life of the program (channel 1
// microphone side, channel 1 speaker side) when it runs in real-time mode;
// remote audio is bound and unbound on the call-control or interface
// thread. Owns its receiver and sender. The driver's files are resolved
// under the root directory; without them the device logs that and carries
// nothing.

#include "media/MediaDevice.h"

#include <atomic>
#include <memory>

class UserStreamReceiver;
class UserStreamSender;

class PhoneDevice : public MediaDevice {
public:
    // A bit mask: 1 the microphone side (bound as transmit device), 2 the
    // speaker side (bound as receive device).
    enum Direction : unsigned { Microphone = 1, Speaker = 2 };

    static constexpr const char* kControlPath = "/dev/misc";
    // The driver's control requests and what is passed with them.
    static constexpr unsigned long kUserStreamMode = 10;  // 0 off, 2 plain, 3 timestamped
    static constexpr unsigned long kStreamControl = 11;   // 1 start, 0 stop

    PhoneDevice(unsigned short channel, Direction direction);
    ~PhoneDevice() override;

    // A PhoneDeviceId is given the channel (0); any other parameter 4.
    int Service(OSIOParam* param) override;
    int GetChannel() override { return channel; }
    // Binds the remote-audio port as every device does, then makes or
    // rebinds the receiver and the sender the direction and flag call for;
    // without a remote both go and user-stream mode is switched off.
    void SetRemoteAudio(OSIO* remote, bool flag) override;

    bool Timestamped() const { return timestamped.load(); }
    UserStreamReceiver* Receiver() const { return receiver.get(); }
    UserStreamSender* Sender() const { return sender.get(); }

    // Issues a control request on the control file: false (logged by the
    // caller) when the file or the request fails.
    static bool Control(unsigned long request, unsigned long value);

private:
    bool WantsReceiver(bool flag) const;
    bool WantsSender(bool flag) const;
    void BindReceiver(OSIO* remote, bool flag);
    void BindSender(OSIO* remote, bool flag);
    void ReleaseStreams();

    const unsigned short channel;
    const Direction direction;
    std::unique_ptr<UserStreamReceiver> receiver;
    std::unique_ptr<UserStreamSender> sender;
    std::atomic<bool> timestamped{false};
};
