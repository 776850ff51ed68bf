#pragma once
// A HID backend without USB for the handset tests: the test plugs in
// devices it describes (vendor, names, report descriptor) and gets the
// handset's end of a socket pair that stands in for the hidraw node, one
// report per packet as hidraw gives them: what the test writes there the
// support reads as input reports, and the support's output reports can be
// read from it; the open node gives the descriptor the device was
// described with, unless the test says otherwise. Unplugging is reported as
// udev would. Installed for the life of the object; the support's watcher
// calls it from its own thread.

#include "platform/HidBackend.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

class FakeHidBackend : public platform::HidBackend {
public:
    FakeHidBackend();
    ~FakeHidBackend() override;

    // The device appears at node; the handset's end of its node, which the
    // test closes when done.
    int Plug(const std::string& node, const platform::HidDeviceInfo& info);
    void Unplug(const std::string& node);
    // Before Plug: once opened, the node gives this report descriptor
    // (another device took the node over since it was described); empty:
    // it gives none.
    void NodeGives(const std::string& node, const std::vector<uint8_t>& descriptor);
    // StartWatching fails with the reason.
    void FailStart(const std::string& why) { startError_ = why; }
    // Open fails for every node (no access).
    void FailOpen(const std::string& why) { openError_ = why; }
    int Opened();

    bool StartWatching() override;
    void StopWatching() override;
    int WatchFd() override;
    std::vector<platform::HidDeviceChange> TakeChanges() override;
    bool Describe(const std::string& node, platform::HidDeviceInfo* info) override;
    std::unique_ptr<platform::HidDevice> Open(const std::string& node) override;
    std::string LastError() override;

    // Writes one report into a handset end; false when it did not go whole.
    static bool Send(int handset, const std::vector<uint8_t>& report);
    // The next report the support wrote to a handset end, waiting up to a
    // minute; empty when none came.
    static std::vector<uint8_t> Receive(int handset);
    // Whether a report is waiting at a handset end now.
    static bool Waiting(int handset);

private:
    void Signal();

    std::mutex mutex_;
    int eventFd_;
    std::vector<platform::HidDeviceChange> pending_;
    std::map<std::string, platform::HidDeviceInfo> described_;
    std::map<std::string, int> deviceEnds_;
    std::map<std::string, std::vector<uint8_t>> nodeDescriptors_;
    std::string startError_;
    std::string openError_;
    std::string error_;
    int opened_ = 0;
};
