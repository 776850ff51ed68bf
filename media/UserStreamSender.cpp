/*
 * Writes audio frames to a device file on the calling thread and frees each one, whatever the
 * outcome. DataIndication strips the timestamp if the device does not want it, tries a single
 * write and counts the result. The lock covers fd, which the destructor closes under it.
 */
#include "media/UserStreamSender.h"

#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"
#include "media/PhoneDevice.h"
#include "media/UserStreamCounters.h"
#include "platform/RootPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

constexpr int kTimestampBytes = 4;
constexpr uintptr_t kWriteTag = 514;

}  // namespace

UserStreamSender::UserStreamSender(PhoneDevice* device) : device(device) {
    InitializeCriticalSection(&lock);
    os_print("UserStreamSender::UserStreamSender - phonedev %p", static_cast<void*>(device));
    const std::string path = platform::RootPath(kDevicePath);
    fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        os_print("UserStreamSender::UserStreamSender - open %s failed %d,fdout %d", path.c_str(), errno, fd);
}

UserStreamSender::~UserStreamSender() {
    UnBind();
    {
        CriticalSectionLock held(lock);
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    DeleteCriticalSection(&lock);
}

int UserStreamSender::DataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    if (!device->Timestamped() && buf->length >= kTimestampBytes) {
        // A frame of 244 bytes becomes 240 starting 4 bytes later; one shorter than 4 bytes is
        // left as it is.
        buf->data += kTimestampBytes;
        buf->length = static_cast<unsigned short>(buf->length - kTimestampBytes);
    }
    buf->owner = kWriteTag;
    // An unexpected length is only logged; the frame is still written.
    if (buf->length != kFrameBytes)
        os_print("UserStreamSender::DataIndication - buf len %u", static_cast<unsigned>(buf->length));
    // Stays -1 when the file is not open, so such frames count as send errors.
    ssize_t written = -1;
    {
        CriticalSectionLock held(lock);
        if (fd >= 0)
            written = write(fd, buf->data, buf->length);
    }
    if (written < 0)
        UserStreamCounters::sendErrors.fetch_add(1, std::memory_order_relaxed);
    else if (written < buf->length)
        UserStreamCounters::shortSends.fetch_add(1, std::memory_order_relaxed);
    else
        UserStreamCounters::sent.fetch_add(1, std::memory_order_relaxed);
    buf->Free();
    return 0;
}
