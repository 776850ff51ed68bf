/*
 * Picks the HID backend in use and wraps an open hidraw descriptor as a device. Hid returns the
 * backend last given to SetHid, or else the system's own, which System makes on the first call
 * that needs it. HidRawDevice owns its descriptor, moves one report per read or write, and leaves
 * the reason for a failure in error_ for LastError.
 */
#include "platform/HidBackend.h"

#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace platform {

namespace {

std::atomic<HidBackend*> installed{nullptr};

// call_once makes the backend a single time even when several threads ask first at the same
// moment.
HidBackend& System() {
    static std::once_flag once;
    static std::unique_ptr<HidBackend> system;
    std::call_once(once, [] { system = NewUdevHidBackend(); });
    return *system;
}

class HidRawDevice : public HidDevice {
public:
    explicit HidRawDevice(int fd) : fd_(fd) {}
    ~HidRawDevice() override {
        if (fd_ >= 0)
            close(fd_);
    }

    int Fd() override { return fd_; }

    // An interrupted read is tried again; EAGAIN, which a non-blocking node gives when no report
    // waits, becomes 0 and not an error.
    int ReadReport(uint8_t* buffer, int size) override {
        for (;;) {
            const ssize_t n = read(fd_, buffer, static_cast<size_t>(size));
            if (n > 0)
                return static_cast<int>(n);
            if (n == 0) {
                error_ = "the device has gone";
                return -1;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            error_ = std::strerror(errno);
            return -1;
        }
    }

    bool WriteReport(const uint8_t* report, int length) override {
        ssize_t n;
        do {
            n = write(fd_, report, static_cast<size_t>(length));
        } while (n < 0 && errno == EINTR);
        // A report goes in one write, so a short count is a failure and the rest is not sent in a
        // second one.
        if (n == length)
            return true;
        error_ = n < 0 ? std::strerror(errno) : "the report went only in part";
        return false;
    }

    bool ReadDescriptor(std::vector<uint8_t>* descriptor) override {
        int size = 0;
        if (ioctl(fd_, HIDIOCGRDESCSIZE, &size) < 0) {
            error_ = std::string("HIDIOCGRDESCSIZE: ") + std::strerror(errno);
            return false;
        }
        // Checked before the second ioctl, since this size then bounds how much of read.value is
        // copied out.
        if (size <= 0 || size > HID_MAX_DESCRIPTOR_SIZE) {
            error_ = "report descriptor size " + std::to_string(size) + " out of range";
            return false;
        }
        hidraw_report_descriptor read{};
        read.size = static_cast<uint32_t>(size);
        if (ioctl(fd_, HIDIOCGRDESC, &read) < 0) {
            error_ = std::string("HIDIOCGRDESC: ") + std::strerror(errno);
            return false;
        }
        descriptor->assign(read.value, read.value + size);
        return true;
    }

    std::string LastError() override { return error_; }

private:
    int fd_;
    std::string error_;
};

}  // namespace

HidBackend& Hid() {
    HidBackend* backend = installed.load();
    return backend != nullptr ? *backend : System();
}

void SetHid(HidBackend* backend) { installed.store(backend); }

std::unique_ptr<HidDevice> NewHidRawDevice(int fd) { return std::make_unique<HidRawDevice>(fd); }

}  // namespace platform
