// The HID backend over libudev: hidraw nodes enumerated and then followed
// through a udev monitor; what a node says of itself is read from sysfs
// (its HID parent's report_descriptor and HID_ID and HID_NAME, the USB
// device's manufacturer and product strings), which everyone may read, so
// that only the nodes a user has been given (the udev rule) are opened.

#include "platform/HidBackend.h"

#include <fcntl.h>
#include <libudev.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace platform {

namespace {

// The largest report descriptor the kernel keeps (HID_MAX_DESCRIPTOR_SIZE).
constexpr size_t kMaxDescriptor = 4096;

// libudev returns null for a value a device lacks, and a std::string must not be built from null;
// such a value becomes empty.
std::string Text(const char* value) { return value != nullptr ? value : ""; }

// The udev context and its monitor live from StartWatching to StopWatching; Describe needs the
// context, Open does not. Nodes present at the start wait in pending_ until the first TakeChanges,
// which then adds what the monitor has received.
class UdevHidBackend : public HidBackend {
public:
    ~UdevHidBackend() override { StopWatching(); }

    bool StartWatching() override {
        // A second start begins afresh: the old context, monitor and undelivered changes are
        // dropped first, so nothing leaks and TakeChanges reports the present nodes again.
        StopWatching();
        udev_ = udev_new();
        if (udev_ == nullptr)
            return Failed("udev_new failed");
        monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
        if (monitor_ == nullptr)
            return Failed("no udev monitor");
        // The filter is set before receiving is enabled, so that events of other subsystems do not
        // queue up on the socket. After a failure the handles stay in the members, where the next
        // StopWatching or the destructor releases them.
        if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor_) < 0)
            return Failed("the udev monitor cannot receive");
        // Enumerated after the monitor runs, so that no node falls between
        // the two; one that shows up in both is reported twice.
        udev_enumerate* list = udev_enumerate_new(udev_);
        if (list == nullptr)
            return Failed("udev_enumerate_new failed");
        udev_enumerate_add_match_subsystem(list, "hidraw");
        udev_enumerate_scan_devices(list);
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(list)) {
            // Null when the device went away after the scan; it is then left out.
            udev_device* device = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
            if (device == nullptr)
                continue;
            const char* node = udev_device_get_devnode(device);
            // The change copies the node's name, which belongs to the device and goes with the
            // unref below.
            if (node != nullptr)
                pending_.push_back({HidDeviceChange::Added, node});
            udev_device_unref(device);
        }
        udev_enumerate_unref(list);
        return true;
    }

    void StopWatching() override {
        if (monitor_ != nullptr)
            udev_monitor_unref(monitor_);
        if (udev_ != nullptr)
            udev_unref(udev_);
        monitor_ = nullptr;
        udev_ = nullptr;
        pending_.clear();
    }

    int WatchFd() override { return monitor_ != nullptr ? udev_monitor_get_fd(monitor_) : -1; }

    std::vector<HidDeviceChange> TakeChanges() override {
        std::vector<HidDeviceChange> changes;
        // The swap empties pending_, so the nodes found at the start are reported once and come
        // before the monitor's later events.
        changes.swap(pending_);
        if (monitor_ == nullptr)
            return changes;
        // The monitor's socket does not block: null once it is drained.
        while (udev_device* device = udev_monitor_receive_device(monitor_)) {
            const std::string action = Text(udev_device_get_action(device));
            const char* node = udev_device_get_devnode(device);
            // Other actions, such as change or bind, do not make a node come or go and are passed
            // over.
            if (node != nullptr && action == "add")
                changes.push_back({HidDeviceChange::Added, node});
            else if (node != nullptr && action == "remove")
                changes.push_back({HidDeviceChange::Removed, node});
            udev_device_unref(device);
        }
        return changes;
    }

    bool Describe(const std::string& node, HidDeviceInfo* info) override {
        if (udev_ == nullptr)
            return Failed("not watching");
        struct stat status;
        if (stat(node.c_str(), &status) != 0 || !S_ISCHR(status.st_mode))
            return Failed(node + ": " + std::strerror(errno));
        // The device number leads from the node to its udev entry without opening the node.
        udev_device* device = udev_device_new_from_devnum(udev_, 'c', status.st_rdev);
        if (device == nullptr)
            return Failed(node + ": unknown to udev");
        // A parent belongs to the child device: hid and usb get no unref of their own and, like
        // the strings read from them, are valid only until device is released. Text copies those
        // strings in time.
        udev_device* hid = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr);
        bool described = hid != nullptr && ReadDescriptor(Text(udev_device_get_syspath(hid)), info);
        if (described) {
            info->node = node;
            ReadIds(Text(udev_device_get_property_value(hid, "HID_ID")), info);
            // A device that is not on USB has no such parent; its manufacturer stays empty and
            // HID_NAME serves as the product.
            udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
            info->manufacturer = usb != nullptr ? Text(udev_device_get_sysattr_value(usb, "manufacturer")) : "";
            info->product = usb != nullptr ? Text(udev_device_get_sysattr_value(usb, "product")) : "";
            if (info->product.empty())
                info->product = Text(udev_device_get_property_value(hid, "HID_NAME"));
        } else {
            error_ = node + ": no report descriptor";
        }
        udev_device_unref(device);
        return described;
    }

    std::unique_ptr<HidDevice> Open(const std::string& node) override {
        // O_NONBLOCK is what lets ReadReport return 0 when no report waits; O_CLOEXEC keeps the
        // descriptor out of programs started later.
        const int fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error_ = node + ": " + std::strerror(errno);
            return nullptr;
        }
        return NewHidRawDevice(fd);
    }

    std::string LastError() override { return error_; }

private:
    bool Failed(const std::string& why) {
        error_ = why;
        return false;
    }

    static bool ReadDescriptor(const std::string& hidPath, HidDeviceInfo* info) {
        std::ifstream file(hidPath + "/report_descriptor", std::ios::binary);
        if (!file)
            return false;
        info->reportDescriptor.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (info->reportDescriptor.size() > kMaxDescriptor)
            info->reportDescriptor.resize(kMaxDescriptor);
        // An empty file counts as a failure, and Describe then reports the node as having no
        // descriptor.
        return !info->reportDescriptor.empty();
    }

    // "0003:0000046D:0000C52B": bus, vendor, product.
    static void ReadIds(const std::string& id, HidDeviceInfo* info) {
        unsigned bus = 0;
        unsigned vendor = 0;
        unsigned product = 0;
        // All three numbers must parse, otherwise vendorId and productId keep what they had. The
        // example gives vendorId 0x046D and productId 0xC52B; the bus is read only to get past it.
        if (std::sscanf(id.c_str(), "%x:%x:%x", &bus, &vendor, &product) == 3) {
            info->vendorId = vendor;
            info->productId = product;
        }
    }

    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    std::vector<HidDeviceChange> pending_;
    std::string error_;
};

}  // namespace

std::unique_ptr<HidBackend> NewUdevHidBackend() { return std::make_unique<UdevHidBackend>(); }

}  // namespace platform
