/*
 * Turns a handset's raw reports into changed telephony values, and output values into whole
 * reports. An input report is matched by its id to the descriptor's input fields; variable fields
 * are compared element by element with inputValues, array fields as a set of usages with
 * arrayUsages, and only differences are returned. Output goes the other way: ForEachOutput finds
 * the elements, SetElement edits the stored report and WriteOutput sends it whole, so an output
 * set earlier is sent again with its value. IsTelephony has to fill the descriptor before the
 * constructor takes it.
 */
#include "hid/HIDDevice.h"

#include "hid/HIDEvent.h"

#include <utility>

namespace {

// Long enough for any USB string (126 UTF-16 units), short enough for a log line.
constexpr size_t kMaxPrintable = 256;

using Field = HIDReportDescriptor::Field;

// Whether element n lies wholly inside length bytes. With bitOffset 4 and one-bit elements, a
// one-byte report holds element 3, which ends at bit 8, but not element 4.
bool ElementFits(const Field& field, uint32_t n, size_t length) {
    return static_cast<uint64_t>(field.bitOffset) + static_cast<uint64_t>(n + 1) * field.bitSize <=
           static_cast<uint64_t>(length) * 8;
}

}  // namespace

// On success the parsed descriptor is left in *descriptor for the HIDDevice to be built from. When
// the parse succeeds but no collection matches, descriptor->Error() stays empty, which lets the
// caller tell another kind of device from a malformed descriptor.
bool HIDDevice::IsTelephony(const platform::HidDeviceInfo& info, HIDReportDescriptor* descriptor, std::string* why) {
    if (!descriptor->Parse(info.reportDescriptor.data(), info.reportDescriptor.size())) {
        *why = "report descriptor refused: " + descriptor->Error();
        return false;
    }
    if (!descriptor->HasApplicationOnPage(HIDEvent::kTelephonyPage)) {
        *why = "no telephony collection";
        return false;
    }
    return true;
}

HIDDevice::HIDDevice(const platform::HidDeviceInfo& info, HIDReportDescriptor descriptor,
                     std::unique_ptr<platform::HidDevice> node)
    : info(info), descriptor(std::move(descriptor)), node(std::move(node)) {}

std::string HIDDevice::Printable(const std::string& text) {
    std::string out;
    // The limit counts the bytes kept, so dropped control characters take no room.
    for (size_t i = 0; i < text.size() && out.size() < kMaxPrintable; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            continue;
        // U+0080 to U+009F in UTF-8: C2 80 to C2 9F.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// ---- input reports --------------------------------------------------------------------

std::vector<HIDDevice::Change> HIDDevice::OnInputReport(const uint8_t* report, size_t length) {
    std::vector<Change> changes;
    if (report == nullptr || length == 0)
        return changes;
    uint8_t reportId = 0;
    // Field offsets count from after the id byte, so it is stripped here. Without numbering,
    // reportId 0 matches the 0 the fields then carry.
    if (descriptor.NumbersReports()) {
        reportId = report[0];
        ++report;
        --length;
    }
    const std::vector<Field>& fields = descriptor.Fields();
    for (size_t index = 0; index < fields.size(); ++index) {
        const Field& field = fields[index];
        if (field.kind != HIDReportDescriptor::Input || field.reportId != reportId || field.IsConstant())
            continue;
        if (field.IsVariable())
            ReadVariable(index, field, report, length, changes);
        else
            ReadArray(index, field, report, length, changes);
    }
    return changes;
}

void HIDDevice::ReadVariable(size_t index, const Field& field, const uint8_t* data, size_t length,
                             std::vector<Change>& changes) {
    for (uint32_t n = 0; n < field.count && ElementFits(field, n, length); ++n) {
        uint32_t usage;
        if (!field.UsageAt(n, &usage) || HIDReportDescriptor::PageOf(usage) != HIDEvent::kTelephonyPage)
            continue;
        const int32_t value = field.Value(data, length, n);
        // A value never reported counts as 0, as a handset at rest reads.
        int32_t& last = inputValues[static_cast<uint32_t>(index << 16) | n];
        if (value == last)
            continue;
        last = value;
        changes.push_back({HIDReportDescriptor::IdOf(usage), static_cast<uint32_t>(value)});
    }
}

void HIDDevice::ReadArray(size_t index, const Field& field, const uint8_t* data, size_t length,
                          std::vector<Change>& changes) {
    // A report too short for the whole array says nothing of the keys.
    if (!ElementFits(field, field.count - 1, length))
        return;
    std::set<uint32_t> now;
    for (uint32_t n = 0; n < field.count; ++n) {
        // An array element holds a position in the usage list, counted from logicalMin: with
        // logicalMin 1 and usages 0x20 to 0x2F, the value 3 is position 2, usage 0x22. A value
        // outside the logical range names no key.
        const int64_t value = field.Value(data, length, n);
        if (value < field.logicalMin || value > field.logicalMax)
            continue;
        uint32_t usage;
        if (field.UsageAt(static_cast<uint32_t>(value - field.logicalMin), &usage) &&
            HIDReportDescriptor::PageOf(usage) == HIDEvent::kTelephonyPage)
            now.insert(usage);
    }
    std::set<uint32_t>& before = arrayUsages[index];
    // Releases are reported before presses: going from {0x20, 0x21} to {0x21, 0x24} gives 0x20 =
    // 0, then 0x24 = 1, and nothing for 0x21.
    for (uint32_t usage : before)
        if (now.count(usage) == 0)
            changes.push_back({HIDReportDescriptor::IdOf(usage), 0});
    for (uint32_t usage : now)
        if (before.count(usage) == 0)
            changes.push_back({HIDReportDescriptor::IdOf(usage), 1});
    before = std::move(now);
}

// ---- output reports ------------------------------------------------------------------------

std::vector<uint8_t>& HIDDevice::OutputReport(uint8_t reportId) {
    auto found = outputReports.find(reportId);
    if (found != outputReports.end())
        return found->second;
    // Made on first use with every output bit 0; the leading byte is the id, 0 for a device
    // without numbered reports.
    std::vector<uint8_t> bytes(1 + descriptor.ReportBytes(HIDReportDescriptor::Output, reportId), 0);
    bytes[0] = reportId;
    return outputReports.emplace(reportId, std::move(bytes)).first->second;
}

void HIDDevice::SetElement(const Field& field, uint32_t n, uint32_t value) {
    std::vector<uint8_t>& report = OutputReport(field.reportId);
    HIDReportDescriptor::InsertBits(report.data() + 1, report.size() - 1, field.bitOffset + n * field.bitSize,
                                    field.bitSize, value);
}

bool HIDDevice::WriteOutput(uint8_t reportId) {
    const std::vector<uint8_t>& report = OutputReport(reportId);
    return node->WriteReport(report.data(), static_cast<int>(report.size()));
}

template <typename Visit>
void HIDDevice::ForEachOutput(uint32_t page, uint32_t usage, Visit visit) const {
    const uint32_t wanted = HIDReportDescriptor::Usage(page, usage);
    for (const Field& field : descriptor.Fields()) {
        if (field.kind != HIDReportDescriptor::Output || !field.IsVariable() || field.IsConstant())
            continue;
        for (uint32_t n = 0; n < field.count; ++n) {
            uint32_t at;
            if (field.UsageAt(n, &at) && at == wanted && !visit(field, n))
                return;
        }
    }
}

bool HIDDevice::SetOutput(uint32_t page, uint32_t usage, uint32_t value) {
    const Field* found = nullptr;
    // Returning false ends the walk at the first match. found points into the descriptor's own
    // field list, so it is still good after the walk.
    ForEachOutput(page, usage, [&](const Field& field, uint32_t n) {
        SetElement(field, n, value);
        found = &field;
        return false;
    });
    return found != nullptr && WriteOutput(found->reportId);
}

int HIDDevice::SetEveryOutput(uint32_t page, uint32_t usage, uint32_t value) {
    // Collected in a set so that a report holding several of the elements is written once, after
    // all of them are set.
    std::set<uint8_t> reports;
    int set = 0;
    ForEachOutput(page, usage, [&](const Field& field, uint32_t n) {
        SetElement(field, n, value);
        reports.insert(field.reportId);
        ++set;
        return true;
    });
    for (uint8_t reportId : reports)
        WriteOutput(reportId);
    return set;
}
