#pragma once
// MediaDevice: every audio endpoint of the station (the computer's speaker and
// microphone, the desk-phone audio driver, the partner audio paths) is one of
// these layers. A call's media stream binds it as the source of the audio it
// sends or the sink of the audio it receives; frames are 16 kHz mono 16-bit
// PCM of 30 ms, those from a source carrying a 4-byte timestamp in front.
//
// Each device also has a remote-audio port: while it is bound, audio the
// device would play goes to the remote peer instead, and audio from the
// remote peer is sent as if the device had produced it. Devices are made and
// deleted by the phone application; the device owns its remote-audio port.
// Bindings change on the call-control or interface thread; each device kind
// says which thread delivers its frames.
//
// A frame is handed to the bound layer (or the remote-audio peer) under the
// device's binding lock (one for each side), and binding or unbinding that
// side takes the same lock: a layer is never let go of while a frame is on
// its way into it, and once unbinding returns no frame reaches it. Whoever
// binds a device must not hold a lock that the device's deliveries take
// (a media interface binds outside its own lock).

#include "kernel/OSIO.h"

#include <mutex>

class MediaDevice;

// The remote-audio port of a device: whatever it receives is sent by the
// device as its own audio.
class MediaDeviceRemoteIO : public OSIO {
public:
    explicit MediaDeviceRemoteIO(MediaDevice* device) : device(device) {}
    int DataIndication(OSBuf* buf) override;
    // Under the device's remote-audio lock.
    void Attach(OSIO* other) override;
    void Detach() override;

    MediaDevice* const device;
};

class MediaDevice : public OSIO {
public:
    MediaDevice();

    // Under the binding lock: they wait for a frame being handed on.
    void Attach(OSIO* other) override;
    void Detach() override;
    virtual void SetChannel(int channel);
    // 0 for a device without channels.
    virtual int GetChannel();
    virtual void SetMuteState(bool muted);
    virtual void SetVolume(int volume);
    // Unbinds the remote-audio port from its peer, then binds it to remote
    // when that is not null. The flag is the device kind's (timestamped
    // frames for the desk phone); the base does not use it.
    virtual void SetRemoteAudio(OSIO* remote, bool flag);
    // Hands a frame to the layer the device is bound to, as its own audio.
    virtual void SendBuffer(OSBuf* buf);

    // Whether the remote-audio port is bound.
    bool HasRemoteAudio() const;

protected:
    friend class MediaDeviceRemoteIO;

    // Hands a frame to the bound layer, which stays bound meanwhile.
    int HandToPeer(OSBuf* buf);
    // Hands a frame to the remote-audio peer, which stays bound meanwhile;
    // false, the frame kept, when none is bound.
    bool HandToRemote(OSBuf* buf);

    MediaDeviceRemoteIO remoteIO;

private:
    // Recursive: a frame handed on may come back to the same device (a
    // device bound both ways, or its remote audio).
    mutable std::recursive_mutex bindingLock;  // peer
    mutable std::recursive_mutex remoteLock;   // remoteIO's peer
};
