#pragma once
// The system's HID devices as the USB handset support uses them: the
// hidraw nodes present and those that come and go, what each says of
// itself (vendor and product, its names, its report descriptor), and an
// open node to read input reports from and write output reports to. On
// Linux the backend is udev's (HidBackend_udev.cpp): hidraw nodes found and
// watched through libudev, descriptors and names read from sysfs, so that
// a node is opened only once it is known to be wanted, and the open node's
// own descriptor read from it (HIDIOCGRDESC); tests install a backend of
// their own.
//
// The backend's operations are made by one watcher at a time; an open
// device by its owner, one operation at a time (reads on the watcher's
// thread, writes under the owner's lock from any thread). A failing
// operation returns false or null and leaves the reason in LastError; the
// layer itself logs nothing.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct HidDeviceInfo {
    std::string node;  // what the device is opened by, "/dev/hidraw3"
    uint32_t vendorId = 0;
    uint32_t productId = 0;
    // As the device names itself: bytes from the device, not yet fit to print.
    std::string manufacturer;
    std::string product;
    std::vector<uint8_t> reportDescriptor;
};

struct HidDeviceChange {
    enum Kind { Added, Removed };
    Kind kind;
    std::string node;
};

// One open node. Destroying it closes it.
class HidDevice {
public:
    virtual ~HidDevice() = default;
    // Readable when an input report waits or the device has gone.
    virtual int Fd() = 0;
    // One input report (with its report id byte when the device numbers its
    // reports): its length, 0 when none waits, -1 when the device has gone
    // or failed.
    virtual int ReadReport(uint8_t* buffer, int size) = 0;
    // One output report: the report id byte (0 for a device that numbers
    // no reports), then the report's data. False unless all of it went.
    virtual bool WriteReport(const uint8_t* report, int length) = 0;
    // The report descriptor of the device behind the open node (the kernel
    // keeps at most 4096 bytes); false when it cannot be read.
    virtual bool ReadDescriptor(std::vector<uint8_t>* descriptor) = 0;
    virtual std::string LastError() = 0;
};

class HidBackend {
public:
    virtual ~HidBackend() = default;

    // Starts watching the system's HID nodes; false when that is impossible.
    virtual bool StartWatching() = 0;
    virtual void StopWatching() = 0;
    // Readable while TakeChanges has something to report; -1 when not watching.
    virtual int WatchFd() = 0;
    // The nodes that came and went since the last call; the first call
    // after StartWatching reports every node present as added.
    virtual std::vector<HidDeviceChange> TakeChanges() = 0;
    // What the node says of itself, without opening it; false when it cannot
    // be read (the node has gone).
    virtual bool Describe(const std::string& node, HidDeviceInfo* info) = 0;
    // The node opened for reading and writing, without blocking; null when
    // it cannot be opened (no access: see the udev rule).
    virtual std::unique_ptr<HidDevice> Open(const std::string& node) = 0;
    virtual std::string LastError() = 0;
};

// The backend in use: the one installed, else the system's (udev), made on
// first use.
HidBackend& Hid();
// Installs a backend (null: back to the system's); the caller keeps it
// alive while it is installed. Set before the handset support starts.
void SetHid(HidBackend* backend);

std::unique_ptr<HidBackend> NewUdevHidBackend();
// A device on an open descriptor that behaves as a hidraw node (one report
// per read and per write, the report descriptor by HIDIOCGRDESC); it takes
// the descriptor over.
std::unique_ptr<HidDevice> NewHidRawDevice(int fd);

}  // namespace platform
