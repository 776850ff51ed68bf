/*
 * Builds the user-stream path when remote audio is bound and takes it down when it is unbound. The
 * driver's mode follows the receiver alone: BindReceiver switches it on when it makes one, and
 * ReleaseStreams switches it off after dropping it. The sender comes and goes without a mode
 * request.
 */
#include "media/PhoneDevice.h"

#include "kernel/OSConsole.h"
#include "media/PhoneDeviceId.h"
#include "media/UserStreamReceiver.h"
#include "media/UserStreamSender.h"
#include "platform/RootPath.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

PhoneDevice::PhoneDevice(unsigned short channel, Direction direction) : channel(channel), direction(direction) {}

PhoneDevice::~PhoneDevice() {
    // Both streams were built with a pointer to this device, so they go while it is still whole.
    ReleaseStreams();
    remoteIO.UnBind();
    UnBind();
}

int PhoneDevice::Service(OSIOParam* param) {
    // The type is checked first because the static_cast below checks nothing itself.
    if (param == nullptr || param->Type() != PhoneDeviceId::kType)
        return kNotSupported;
    static_cast<PhoneDeviceId*>(param)->channel = channel;
    return 0;
}

bool PhoneDevice::Control(unsigned long request, unsigned long value) {
    const std::string path = platform::RootPath(kControlPath);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = ioctl(fd, request, value) == 0;
    // close may overwrite errno, which callers print after a false return.
    const int err = errno;
    close(fd);
    errno = err;
    return done;
}

// Microphone with the flag set or Speaker with it clear needs a receiver; the opposite pairings
// need a sender.
bool PhoneDevice::WantsReceiver(bool flag) const {
    return ((direction & Microphone) != 0 && flag) || ((direction & Speaker) != 0 && !flag);
}

bool PhoneDevice::WantsSender(bool flag) const {
    return ((direction & Microphone) != 0 && !flag) || ((direction & Speaker) != 0 && flag);
}

void PhoneDevice::SetRemoteAudio(OSIO* remote, bool flag) {
    os_print("PhoneDevice::SetRemoteAudio - %p", static_cast<void*>(remote));
    // Stored before any stream is made or bound below, so that Timestamped already gives the new
    // value.
    timestamped.store(flag);
    MediaDevice::SetRemoteAudio(remote, flag);
    if (remote == nullptr) {
        ReleaseStreams();
        return;
    }
    if (WantsReceiver(flag))
        BindReceiver(remote, flag);
    if (WantsSender(flag))
        BindSender(remote, flag);
}

void PhoneDevice::BindReceiver(OSIO* remote, bool flag) {
    if (receiver != nullptr) {
        os_print("PhoneDevice::SetRemoteAudio - unbinding userStreamReceiver");
        receiver->UnBind();
    } else {
        // A failed request is only logged; the receiver is made and bound all the same.
        if (!Control(kUserStreamMode, flag ? 3 : 2))
            os_print("USTR: failed to enable User Stream mode in driver, %d\n", errno);
        receiver = std::make_unique<UserStreamReceiver>(this);
    }
    os_print("PhoneDevice::SetRemoteAudio - binding userStreamReceiver to %p", static_cast<void*>(remote));
    receiver->Bind(remote);
}

void PhoneDevice::BindSender(OSIO* remote, bool) {
    if (sender != nullptr)
        sender->UnBind();
    else
        sender = std::make_unique<UserStreamSender>(this);
    sender->Bind(remote);
}

void PhoneDevice::ReleaseStreams() {
    // The null checks make a repeated call harmless: destruction after the remote was cleared
    // sends no second mode request.
    if (receiver != nullptr) {
        os_print("PhoneDevice::SetRemoteAudio - unbinding userStreamReceiver");
        receiver->UnBind();
        receiver.reset();
        if (!Control(kUserStreamMode, 0))
            os_print("USTR: failed to disable User Stream mode in driver, %d\n", errno);
    }
    if (sender != nullptr) {
        sender->UnBind();
        sender.reset();
    }
}
