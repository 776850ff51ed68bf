// tyxora-hid-telephony: tells udev whether a hidraw node is a telephony
// handset, so that the desktop user is given that node and no other (the
// raw reports of a keyboard are its keystrokes). Run by the udev rule with
// the node's sysfs path; reads the report descriptor of its HID device and
// exits 0 when a top-level collection is on the telephony page, 1 when not
// or when the descriptor cannot be read or is refused, 2 when misused.

#include "hid/HIDDevice.h"
#include "hid/HIDReportDescriptor.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The kernel keeps no longer descriptor.
constexpr size_t kMaxDescriptor = 4096;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <sysfs path of a hidraw node>\n", argv[0]);
        return 2;
    }
    std::ifstream file(std::string(argv[1]) + "/device/report_descriptor", std::ios::binary);
    if (!file)
        return 1;
    platform::HidDeviceInfo info;
    info.reportDescriptor.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (info.reportDescriptor.size() > kMaxDescriptor)
        return 1;
    HIDReportDescriptor descriptor;
    std::string why;
    return HIDDevice::IsTelephony(info, &descriptor, &why) ? 0 : 1;
}
