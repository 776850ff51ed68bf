#pragma once
// HIDDevice: one attached USB handset: its open node, what it says of
// itself, its report descriptor read into fields, the last value of each of
// its telephony inputs and the present state of its output reports. Input
// reports become the telephony values that changed; LED values become
// output reports that keep the device's other outputs as they were.
//
// Made by the handset support's watcher when a telephony device is
// attached and deleted by it when the device goes; input reports are read
// on the watcher's thread, outputs set from any thread under the support's
// device lock. Owns its node.

#include "hid/HIDReportDescriptor.h"
#include "platform/HidBackend.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class HIDDevice {
public:
    // A telephony input whose value changed.
    struct Change {
        uint32_t usage;  // the usage id on the telephony page
        uint32_t value;
    };

    // False, with the reason, when the descriptor is refused or the device
    // has no top-level collection on the telephony page.
    static bool IsTelephony(const platform::HidDeviceInfo& info, HIDReportDescriptor* descriptor, std::string* why);

    HIDDevice(const platform::HidDeviceInfo& info, HIDReportDescriptor descriptor,
              std::unique_ptr<platform::HidDevice> node);

    // The telephony values an input report changed, in report order. A
    // report of an unknown id, and elements the report is too short for,
    // change nothing.
    std::vector<Change> OnInputReport(const uint8_t* report, size_t length);
    // Sets the first output element of the usage and writes its report:
    // false when the device has no such element or the write fails.
    bool SetOutput(uint32_t page, uint32_t usage, uint32_t value);
    // Sets every output element of the usage and writes the reports that
    // hold one; the elements set.
    int SetEveryOutput(uint32_t page, uint32_t usage, uint32_t value);

    const platform::HidDeviceInfo& Info() const { return info; }
    const HIDReportDescriptor& Descriptor() const { return descriptor; }
    platform::HidDevice& Node() { return *node; }

    // The text with its control characters (C0, DEL and C1) taken out and
    // cut to a length fit for a log line: device names are the device's to
    // choose.
    static std::string Printable(const std::string& text);

private:
    // The output report of the id as it stands, its id byte first.
    std::vector<uint8_t>& OutputReport(uint8_t reportId);
    // Calls visit(field, element) for each output element of the usage, in
    // descriptor order, until it returns false.
    template <typename Visit>
    void ForEachOutput(uint32_t page, uint32_t usage, Visit visit) const;
    void SetElement(const HIDReportDescriptor::Field& field, uint32_t n, uint32_t value);
    bool WriteOutput(uint8_t reportId);
    void ReadVariable(size_t index, const HIDReportDescriptor::Field& field, const uint8_t* data, size_t length,
                      std::vector<Change>& changes);
    void ReadArray(size_t index, const HIDReportDescriptor::Field& field, const uint8_t* data, size_t length,
                   std::vector<Change>& changes);

    platform::HidDeviceInfo info;
    HIDReportDescriptor descriptor;
    std::unique_ptr<platform::HidDevice> node;
    // The last value of each telephony element: (field << 16 | element).
    std::map<uint32_t, int32_t> inputValues;
    // The telephony usages each array field reported last.
    std::map<size_t, std::set<uint32_t>> arrayUsages;
    std::map<uint8_t, std::vector<uint8_t>> outputReports;
};
