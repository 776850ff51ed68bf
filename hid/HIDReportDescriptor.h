#pragma once
// HIDReportDescriptor: a USB HID report descriptor read into its report
// fields: for every Input, Output and Feature item the report it belongs
// to, where its bits lie, its logical range and the usages of its elements
// (each usage with its page, 0xPPPPUUUU), and the usages of the top-level
// application collections. With them a telephony handset's input reports
// become (page, usage, value) readings and LED values become output
// reports.
//
// The bytes come from the device, so the reader trusts nothing: every item
// is read within the given length, and a descriptor that breaks the rules
// or the kernel's limits (a report bigger than the largest the system
// transfers, too many fields or usages, unbalanced collections or push and
// pop) is refused as a whole with a reason. A plain value; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class HIDReportDescriptor {
public:
    enum ReportKind : uint8_t { Input = 0, Output = 1, Feature = 2 };

    // Limits of the Linux HID core, beyond which no device works anyway.
    static constexpr uint32_t kMaxReportBytes = 16384;
    static constexpr uint32_t kMaxReportSize = 256;   // bits of one element
    static constexpr uint32_t kMaxReportCount = 12288;
    static constexpr size_t kMaxFields = 2048;
    static constexpr size_t kMaxUsageSpans = 12288;
    static constexpr int kMaxPushDepth = 4;
    static constexpr int kMaxCollectionDepth = 64;

    // Flags of a main item.
    static constexpr uint32_t kConstant = 0x01;
    static constexpr uint32_t kVariable = 0x02;
    static constexpr uint32_t kRelative = 0x04;

    static constexpr uint32_t Usage(uint32_t page, uint32_t id) { return page << 16 | (id & 0xFFFF); }
    static constexpr uint32_t PageOf(uint32_t usage) { return usage >> 16; }
    static constexpr uint32_t IdOf(uint32_t usage) { return usage & 0xFFFF; }

    // A run of usages, first to last, as a Usage or a Usage Minimum and
    // Maximum declared them.
    struct UsageSpan {
        uint32_t first;
        uint32_t last;
    };

    struct Field {
        ReportKind kind;
        uint8_t reportId;      // 0 when the device numbers no reports
        uint32_t flags;
        uint32_t bitOffset;    // within the report, after the report id
        uint32_t bitSize;      // of one element
        uint32_t count;        // elements
        int32_t logicalMin;
        int32_t logicalMax;
        std::vector<UsageSpan> usages;

        bool IsVariable() const { return (flags & kVariable) != 0; }
        bool IsConstant() const { return (flags & kConstant) != 0; }
        // The usage at position n of the field's usage list; for a variable
        // field the last usage stands for every element beyond the list.
        // False when the list has no such position (or none at all).
        bool UsageAt(uint32_t n, uint32_t* usage) const;
        // The value of element n, from report data without the report id.
        int32_t Value(const uint8_t* data, size_t length, uint32_t n) const;
    };

    // Reads the descriptor; false, with Error() set and nothing kept, when
    // it is refused.
    bool Parse(const uint8_t* bytes, size_t length);

    const std::vector<Field>& Fields() const { return fields_; }
    // The usages of the top-level application collections, in order.
    const std::vector<uint32_t>& Applications() const { return applications_; }
    bool HasApplicationOnPage(uint32_t page) const;
    // Whether reports begin with a report id byte.
    bool NumbersReports() const { return numbered_; }
    // The data bytes of a report of that kind and id (without its id byte);
    // 0 when the descriptor has none.
    uint32_t ReportBytes(ReportKind kind, uint8_t reportId) const;
    const std::string& Error() const { return error_; }

    // Bits of little-endian report data; bits beyond length read as 0 and
    // are not written.
    static uint32_t ExtractBits(const uint8_t* data, size_t length, uint32_t bitOffset, uint32_t bitSize);
    static void InsertBits(uint8_t* data, size_t length, uint32_t bitOffset, uint32_t bitSize, uint32_t value);

private:
    struct ReportLength {
        ReportKind kind;
        uint8_t reportId;
        uint32_t bits;
    };

    bool Fail(const char* why, size_t at);
    uint32_t* BitsOf(ReportKind kind, uint8_t reportId);

    std::vector<Field> fields_;
    std::vector<uint32_t> applications_;
    std::vector<ReportLength> lengths_;
    bool numbered_ = false;
    std::string error_;
};
