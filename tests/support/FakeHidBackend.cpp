/*
 * Imitates HID devices with socket pairs: Plug keeps the device's end under the node's name and
 * returns the other, on which the test plays the handset with Send and Receive. Plug and Unplug
 * queue a change and signal an eventfd, the one WatchFd gives out; TakeChanges empties the queue,
 * and Describe and Open look nodes up by name. Open moves the device's end into a FakeNode, so a
 * node opens once for each Plug. One mutex guards the maps and the queue, so the test and the code
 * it tests may be on different threads.
 */
#include "tests/support/FakeHidBackend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace {

constexpr int kMinuteMs = 60000;

// The hidraw stand-in on the backend's end of a socket pair, with the
// report descriptor the device behind it gives; empty: it gives none.
class FakeNode : public platform::HidDevice {
public:
    FakeNode(int fd, std::vector<uint8_t> descriptor)
        : raw_(platform::NewHidRawDevice(fd)), descriptor_(std::move(descriptor)) {}

    // Reports pass through the raw device unchanged; only the descriptor is made up here.
    int Fd() override { return raw_->Fd(); }
    int ReadReport(uint8_t* buffer, int size) override { return raw_->ReadReport(buffer, size); }
    bool WriteReport(const uint8_t* report, int length) override { return raw_->WriteReport(report, length); }
    bool ReadDescriptor(std::vector<uint8_t>* descriptor) override {
        if (descriptor_.empty()) {
            error_ = "Broken pipe";
            return false;
        }
        *descriptor = descriptor_;
        return true;
    }
    std::string LastError() override { return error_.empty() ? raw_->LastError() : error_; }

private:
    std::unique_ptr<platform::HidDevice> raw_;
    std::vector<uint8_t> descriptor_;
    std::string error_;
};

}  // namespace

// Non-blocking, so that TakeChanges returns at once when nothing was signalled.
FakeHidBackend::FakeHidBackend() : eventFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { platform::SetHid(this); }

FakeHidBackend::~FakeHidBackend() {
    platform::SetHid(nullptr);
    // Only ends that were never opened are left here; Open takes the others out of the map, so
    // they are not closed a second time.
    for (auto& [node, fd] : deviceEnds_)
        close(fd);
    close(eventFd_);
}

void FakeHidBackend::Signal() { eventfd_write(eventFd_, 1); }

int FakeHidBackend::Plug(const std::string& node, const platform::HidDeviceInfo& info) {
    int ends[2];
    // SOCK_SEQPACKET keeps message boundaries, so one write is one report for the reader, as on a
    // hidraw node.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return -1;
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    std::lock_guard<std::mutex> held(mutex_);
    described_[node] = info;
    // The name given to Plug wins over the one in info, so Describe agrees with the key.
    described_[node].node = node;
    deviceEnds_[node] = ends[0];
    nodeDescriptors_.emplace(node, info.reportDescriptor);  // unless the test said otherwise
    pending_.push_back({platform::HidDeviceChange::Added, node});
    // Signalled after the maps are filled and with the lock held, so whoever wakes up finds the
    // node.
    Signal();
    return ends[1];
}

// The socket is not closed here: a device already opened sees its end only when the test closes
// the handset's descriptor.
void FakeHidBackend::Unplug(const std::string& node) {
    std::lock_guard<std::mutex> held(mutex_);
    described_.erase(node);
    nodeDescriptors_.erase(node);
    pending_.push_back({platform::HidDeviceChange::Removed, node});
    Signal();
}

void FakeHidBackend::NodeGives(const std::string& node, const std::vector<uint8_t>& descriptor) {
    std::lock_guard<std::mutex> held(mutex_);
    // Before Plug this entry holds, because emplace there leaves an existing one alone; after Plug
    // it replaces the one from info. It must come before Open, which takes the entry out.
    nodeDescriptors_[node] = descriptor;
}

int FakeHidBackend::Opened() {
    std::lock_guard<std::mutex> held(mutex_);
    return opened_;
}

bool FakeHidBackend::StartWatching() {
    std::lock_guard<std::mutex> held(mutex_);
    error_ = startError_;
    return startError_.empty();
}

void FakeHidBackend::StopWatching() {}

int FakeHidBackend::WatchFd() { return eventFd_; }

std::vector<platform::HidDeviceChange> FakeHidBackend::TakeChanges() {
    std::lock_guard<std::mutex> held(mutex_);
    eventfd_t drained;
    // One read resets the counter however often it was signalled: after two Plugs it holds 2, and
    // this call clears it and returns both changes.
    eventfd_read(eventFd_, &drained);
    std::vector<platform::HidDeviceChange> changes;
    changes.swap(pending_);
    return changes;
}

bool FakeHidBackend::Describe(const std::string& node, platform::HidDeviceInfo* info) {
    std::lock_guard<std::mutex> held(mutex_);
    auto found = described_.find(node);
    if (found == described_.end()) {
        error_ = node + ": gone";
        return false;
    }
    *info = found->second;
    return true;
}

std::unique_ptr<platform::HidDevice> FakeHidBackend::Open(const std::string& node) {
    std::lock_guard<std::mutex> held(mutex_);
    auto found = deviceEnds_.find(node);
    // A failed Open leaves the device's end in the map, so with openError_ empty again the node
    // can still be opened.
    if (!openError_.empty() || found == deviceEnds_.end()) {
        error_ = openError_.empty() ? node + ": no such node" : openError_;
        return nullptr;
    }
    ++opened_;
    const int fd = found->second;
    deviceEnds_.erase(found);
    // extract also removes the entry, so the next Plug of this node starts from its own info
    // again.
    auto given = nodeDescriptors_.extract(node);
    return std::make_unique<FakeNode>(fd, given.empty() ? std::vector<uint8_t>() : given.mapped());
}

std::string FakeHidBackend::LastError() {
    std::lock_guard<std::mutex> held(mutex_);
    return error_;
}

bool FakeHidBackend::Send(int handset, const std::vector<uint8_t>& report) {
    // A report goes out as one message, so any other count is a failure.
    return write(handset, report.data(), report.size()) == static_cast<ssize_t>(report.size());
}

std::vector<uint8_t> FakeHidBackend::Receive(int handset) {
    pollfd ready = {handset, POLLIN, 0};
    // An empty result means that no report came within the minute or that the device's end is
    // closed.
    if (poll(&ready, 1, kMinuteMs) != 1)
        return {};
    uint8_t bytes[512];
    const ssize_t n = read(handset, bytes, sizeof bytes);
    return n > 0 ? std::vector<uint8_t>(bytes, bytes + n) : std::vector<uint8_t>();
}

bool FakeHidBackend::Waiting(int handset) {
    pollfd ready = {handset, POLLIN, 0};
    // Looks without waiting and takes nothing, so Receive still gets the report.
    return poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}
