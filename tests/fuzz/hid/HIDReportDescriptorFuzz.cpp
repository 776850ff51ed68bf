// Feeds arbitrary bytes to the report-descriptor reader and, when it takes
// them, the rest of the input to a device built on it as input reports,
// with LED values set on every output usage it found. The first two bytes
// give the descriptor's length.

#include "hid/HIDDevice.h"
#include "hid/HIDReportDescriptor.h"
#include "tests/fuzz/FuzzConsole.h"

#include <cstdint>
#include <memory>
#include <string>

namespace {

// A node that takes every output report and checks its length.
class CheckingNode : public platform::HidDevice {
public:
    explicit CheckingNode(const HIDReportDescriptor& d) : descriptor(d) {}
    int Fd() override { return -1; }
    int ReadReport(uint8_t*, int) override { return 0; }
    bool WriteReport(const uint8_t* report, int length) override {
        FuzzRequire(length >= 1, "an output report has its id byte");
        FuzzRequire(static_cast<uint32_t>(length - 1) == descriptor.ReportBytes(HIDReportDescriptor::Output, report[0]),
                    "an output report is as long as its fields");
        return true;
    }
    bool ReadDescriptor(std::vector<uint8_t>*) override { return false; }
    std::string LastError() override { return {}; }

    const HIDReportDescriptor& descriptor;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DiscardingConsole::Install();
    if (size < 2)
        return 0;
    const size_t length = std::min<size_t>(static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8, size - 2);
    HIDReportDescriptor descriptor;
    if (!descriptor.Parse(data + 2, length))
        return 0;
    for (const HIDReportDescriptor::Field& field : descriptor.Fields()) {
        const uint64_t end = field.bitOffset + static_cast<uint64_t>(field.bitSize) * field.count;
        FuzzRequire(end <= static_cast<uint64_t>(descriptor.ReportBytes(field.kind, field.reportId)) * 8,
                    "a field lies within its report");
        FuzzRequire(field.bitSize <= HIDReportDescriptor::kMaxReportSize, "elements within the size limit");
    }

    platform::HidDeviceInfo info;
    info.reportDescriptor.assign(data + 2, data + 2 + length);
    HIDReportDescriptor kept = descriptor;
    HIDDevice device(info, std::move(kept), std::make_unique<CheckingNode>(descriptor));

    // The rest: reports, each a length byte and that many bytes.
    const uint8_t* p = data + 2 + length;
    const uint8_t* end = data + size;
    while (p < end) {
        const size_t n = std::min<size_t>(*p++, static_cast<size_t>(end - p));
        device.OnInputReport(p, n);
        p += n;
    }
    for (const HIDReportDescriptor::Field& field : descriptor.Fields()) {
        if (field.kind != HIDReportDescriptor::Output)
            continue;
        uint32_t usage;
        if (field.UsageAt(0, &usage))
            device.SetOutput(HIDReportDescriptor::PageOf(usage), HIDReportDescriptor::IdOf(usage), 1);
    }
    HIDDevice::Printable(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
