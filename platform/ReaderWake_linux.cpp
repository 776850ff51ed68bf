/*
 * Sleeps in poll on a device file and an eventfd together; Stop writes to the eventfd, so that a
 * wait, running or later, ends at once.
 */
#include "platform/ReaderWake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

ReaderWake::ReaderWake() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ReaderWake::~ReaderWake() {
    if (fd_ >= 0)
        close(fd_);
}

void ReaderWake::Stop() {
    if (fd_ >= 0)
        eventfd_write(fd_, 1);
}

ReaderWake::Result ReaderWake::Wait(int fd) {
    // The wake is never read back: once stopped, it stays readable.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
        const int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Result::Failed;
        // The wake is looked at first: when a stop and input arrive together, the stop wins and
        // the input is left unread.
        if ((fds[0].revents & POLLIN) != 0)
            return Result::Stopped;
        if (fds[1].revents != 0)
            return Result::Readable;
    }
}

bool ReaderWake::StoppedWithin(int ms) {
    pollfd wake = {fd_, POLLIN, 0};
    int ready;
    do {
        ready = poll(&wake, 1, ms);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (wake.revents & POLLIN) != 0;
}

}  // namespace platform
