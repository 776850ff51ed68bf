#include "media/MediaDevice.h"

#include "kernel/OSBuf.h"

int MediaDeviceRemoteIO::DataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    device->SendBuffer(buf);
    return 0;
}

MediaDevice::MediaDevice() : remoteIO(this) {}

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
    peer->DataIndication(buf);
}
