/*
 * Routes frames between a device's two bindings. What arrives at the remote-audio port goes
 * through the virtual SendBuffer to HandToPeer, and from there to the layer the device is bound
 * to; HandToRemote takes frames the other way. The channel, mute and volume methods do nothing
 * here and are left to the device kinds.
 */
#include "media/MediaDevice.h"

#include "kernel/OSBuf.h"
#include "kernel/OSShutdown.h"
#include "platform/AudioBackend.h"

int MediaDeviceRemoteIO::DataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    device->SendBuffer(buf);
    return 0;
}

void MediaDeviceRemoteIO::Attach(OSIO* other) {
    std::lock_guard<std::recursive_mutex> lock(device->remoteLock);
    OSIO::Attach(other);
}

void MediaDeviceRemoteIO::Detach() {
    std::lock_guard<std::recursive_mutex> lock(device->remoteLock);
    OSIO::Detach();
}

MediaDevice::MediaDevice() : remoteIO(this) {
    // The sound streams' threads end with the process, before its static objects.
    OSShutdown::Register(platform::StopAudioStreams);
}

void MediaDevice::Attach(OSIO* other) {
    std::lock_guard<std::recursive_mutex> lock(bindingLock);
    OSIO::Attach(other);
}

void MediaDevice::Detach() {
    std::lock_guard<std::recursive_mutex> lock(bindingLock);
    OSIO::Detach();
}

// A snapshot: the binding may change as soon as the lock is dropped.
bool MediaDevice::HasRemoteAudio() const {
    std::lock_guard<std::recursive_mutex> lock(remoteLock);
    return remoteIO.Peer() != &OSNullIO;
}

int MediaDevice::HandToPeer(OSBuf* buf) {
    std::lock_guard<std::recursive_mutex> lock(bindingLock);
    return peer->DataIndication(buf);
}

bool MediaDevice::HandToRemote(OSBuf* buf) {
    // One hold of the lock covers both check and delivery, so the peer found here is still bound
    // when it gets the frame.
    std::lock_guard<std::recursive_mutex> lock(remoteLock);
    if (remoteIO.Peer() == &OSNullIO)
        return false;
    // The peer's result is dropped: true says only that a peer was given the frame.
    remoteIO.Peer()->DataIndication(buf);
    return true;
}

void MediaDevice::SetChannel(int) {}

int MediaDevice::GetChannel() { return 0; }

void MediaDevice::SetMuteState(bool) {}

void MediaDevice::SetVolume(int) {}

void MediaDevice::SetRemoteAudio(OSIO* remote, bool) {
    remoteIO.UnBind();
    if (remote != nullptr)
        remoteIO.Bind(remote);
}

void MediaDevice::SendBuffer(OSBuf* buf) {
    if (buf == nullptr)
        return;
    HandToPeer(buf);
}
