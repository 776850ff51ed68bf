/*
 * Reads a descriptor's items once, front to back, and answers bit-level questions about the
 * reports it lays out. Parse keeps global items in g until they are changed or popped, and local
 * items in l until the next main item; an Input, Output or Feature item then turns both into a
 * Field, placed where the previous field of the same kind and report id ended. Field::Value and
 * UsageAt later read elements through those offsets and usage spans. A broken rule goes through
 * Fail, which empties the results, so a refused descriptor leaves no fields behind.
 */
#include "hid/HIDReportDescriptor.h"

#include <algorithm>

namespace {

// Item types and tags of the short items.
enum : uint8_t { kMain = 0, kGlobal = 1, kLocal = 2 };
enum : uint8_t { kInput = 0x8, kOutput = 0x9, kCollection = 0xA, kFeature = 0xB, kEndCollection = 0xC };
enum : uint8_t {
    kUsagePage = 0x0,
    kLogicalMinimum = 0x1,
    kLogicalMaximum = 0x2,
    kPhysicalMinimum = 0x3,
    kPhysicalMaximum = 0x4,
    kUnitExponent = 0x5,
    kUnit = 0x6,
    kReportSize = 0x7,
    kReportId = 0x8,
    kReportCount = 0x9,
    kPush = 0xA,
    kPop = 0xB,
};
enum : uint8_t { kUsage = 0x0, kUsageMinimum = 0x1, kUsageMaximum = 0x2 };
constexpr uint8_t kLongItem = 0xFE;
constexpr uint32_t kApplication = 0x01;

// The state that Push and Pop save and restore as a whole. The logical bounds are 64 bits wide
// because a maximum may be read unsigned, up to 0xFFFFFFFF.
struct Globals {
    uint32_t usagePage = 0;
    int64_t logicalMin = 0;
    int64_t logicalMax = 0;
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint8_t reportId = 0;
};

struct Locals {
    std::vector<HIDReportDescriptor::UsageSpan> usages;
    bool haveMinimum = false;
    uint32_t minimum = 0;

    void Clear() {
        usages.clear();
        haveMinimum = false;
    }
};

// value holds the item's bytes zero-extended: 0xFF is -1 from one byte but 255 from two. An item
// without data gives 0.
int32_t SignExtend(uint32_t value, size_t bytes) {
    switch (bytes) {
    case 1: return static_cast<int8_t>(value);
    case 2: return static_cast<int16_t>(value);
    default: return static_cast<int32_t>(value);
    }
}

// A local usage: four bytes name the page themselves, fewer take the page
// in effect.
uint32_t LocalUsage(uint32_t value, size_t bytes, const Globals& g) {
    return bytes == 4 ? value : HIDReportDescriptor::Usage(g.usagePage, value);
}

// Counted in 64 bits, as a span from 0 to 0xFFFFFFFF has a length of 2^32. Parse stores spans only
// with first <= last, so the length is at least 1.
uint64_t SpanLength(const HIDReportDescriptor::UsageSpan& span) {
    return static_cast<uint64_t>(span.last) - span.first + 1;
}

}  // namespace

// ---- fields ------------------------------------------------------------------------

bool HIDReportDescriptor::Field::UsageAt(uint32_t n, uint32_t* usage) const {
    // Walks the spans as one list: with spans 1 to 3 and 7 to 7, position 3 gives 7. Position 5 is
    // past the end; a variable field repeats 7 there, an array field has no usage.
    uint64_t left = n;
    for (const UsageSpan& span : usages) {
        const uint64_t length = SpanLength(span);
        if (left < length) {
            *usage = span.first + static_cast<uint32_t>(left);
            return true;
        }
        left -= length;
    }
    if (!IsVariable() || usages.empty())
        return false;
    *usage = usages.back().last;
    return true;
}

int32_t HIDReportDescriptor::Field::Value(const uint8_t* data, size_t length, uint32_t n) const {
    const uint32_t bits = std::min<uint32_t>(bitSize, 32);
    const uint32_t raw = ExtractBits(data, length, bitOffset + n * bitSize, bits);
    if (logicalMin >= 0 || bits == 0 || bits == 32)
        return static_cast<int32_t>(raw);
    // Flipping the sign bit and then subtracting it extends the sign: in 4 bits, raw 0xF gives
    // (0xF ^ 8) - 8 = -1, and raw 7 gives 7.
    const uint32_t sign = 1u << (bits - 1);
    return static_cast<int32_t>((raw ^ sign) - sign);
}

uint32_t HIDReportDescriptor::ExtractBits(const uint8_t* data, size_t length, uint32_t bitOffset, uint32_t bitSize) {
    uint32_t value = 0;
    // Lowest bit first, across byte borders: four bits at offset 6 are bits 6 and 7 of the first
    // byte, then bits 0 and 1 of the second.
    for (uint32_t b = 0; b < bitSize && b < 32; ++b) {
        const uint64_t at = static_cast<uint64_t>(bitOffset) + b;
        if (at / 8 >= length)
            break;
        value |= static_cast<uint32_t>((data[at / 8] >> (at % 8)) & 1u) << b;
    }
    return value;
}

void HIDReportDescriptor::InsertBits(uint8_t* data, size_t length, uint32_t bitOffset, uint32_t bitSize,
                                     uint32_t value) {
    for (uint32_t b = 0; b < bitSize; ++b) {
        const uint64_t at = static_cast<uint64_t>(bitOffset) + b;
        if (at / 8 >= length)
            break;
        const auto mask = static_cast<uint8_t>(1u << (at % 8));
        // Bits of an element beyond the 32nd are written as 0. Neighbouring bits in the same byte
        // keep their state.
        const bool set = b < 32 && ((value >> b) & 1u) != 0;
        data[at / 8] = static_cast<uint8_t>(set ? data[at / 8] | mask : data[at / 8] & ~mask);
    }
}

// ---- the descriptor ----------------------------------------------------------------------

bool HIDReportDescriptor::HasApplicationOnPage(uint32_t page) const {
    return std::any_of(applications_.begin(), applications_.end(),
                       [page](uint32_t usage) { return PageOf(usage) == page; });
}

uint32_t HIDReportDescriptor::ReportBytes(ReportKind kind, uint8_t reportId) const {
    for (const ReportLength& report : lengths_)
        if (report.kind == kind && report.reportId == reportId)
            return (report.bits + 7) / 8;
    return 0;
}

// The bits laid out so far in one report, which is also the offset of its next field; a new report
// starts at 0. The pointer holds only until the next call, since push_back may move the elements
// of lengths_.
uint32_t* HIDReportDescriptor::BitsOf(ReportKind kind, uint8_t reportId) {
    for (ReportLength& report : lengths_)
        if (report.kind == kind && report.reportId == reportId)
            return &report.bits;
    lengths_.push_back({kind, reportId, 0});
    return &lengths_.back().bits;
}

bool HIDReportDescriptor::Fail(const char* why, size_t at) {
    error_ = std::string(why) + " at byte " + std::to_string(at);
    fields_.clear();
    applications_.clear();
    lengths_.clear();
    numbered_ = false;
    return false;
}

bool HIDReportDescriptor::Parse(const uint8_t* bytes, size_t length) {
    fields_.clear();
    applications_.clear();
    lengths_.clear();
    numbered_ = false;
    error_.clear();
    if (bytes == nullptr || length == 0)
        return Fail("empty descriptor", 0);

    Globals g;
    std::vector<Globals> stack;
    Locals l;
    int depth = 0;
    size_t i = 0;
    while (i < length) {
        const size_t at = i;
        const uint8_t prefix = bytes[i];
        if (prefix == kLongItem) {
            // bDataSize, bLongItemTag, data: no long item is defined, so it is skipped.
            if (length - i < 3 || length - i - 3 < bytes[i + 1])
                return Fail("long item cut short", at);
            i += 3 + bytes[i + 1];
            continue;
        }
        // The low two bits code the data size, with 3 meaning four bytes. So 0x95 0x02 has one
        // data byte, type 1 and tag 9: a Report Count of 2.
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (length - i - 1 < size)
            return Fail("item cut short", at);
        uint32_t u = 0;
        for (size_t k = 0; k < size; ++k)
            u |= static_cast<uint32_t>(bytes[i + 1 + k]) << (8 * k);
        const int32_t s = SignExtend(u, size);
        const uint8_t type = (prefix >> 2) & 3;
        const uint8_t tag = prefix >> 4;
        i += 1 + size;

        if (type == kMain) {
            if (tag == kInput || tag == kOutput || tag == kFeature) {
                const ReportKind kind = tag == kInput ? Input : tag == kOutput ? Output : Feature;
                if (fields_.size() >= kMaxFields)
                    return Fail("too many fields", at);
                uint32_t* bits = BitsOf(kind, g.reportId);
                // The limit is checked before the field is stored, so the bit offsets of kept
                // fields stay well within 32 bits.
                const uint64_t total = *bits + static_cast<uint64_t>(g.reportSize) * g.reportCount;
                if (total > static_cast<uint64_t>(kMaxReportBytes) * 8)
                    return Fail("report too long", at);
                // An item with no bits makes no field, so a stored Field has a count and bitSize
                // of at least 1; HIDDevice::ReadArray relies on that for count - 1. Constant
                // padding is stored too and moves the offset on.
                if (g.reportSize != 0 && g.reportCount != 0) {
                    Field field{kind, g.reportId, u, *bits, g.reportSize, g.reportCount,
                                static_cast<int32_t>(std::clamp<int64_t>(g.logicalMin, INT32_MIN, INT32_MAX)),
                                static_cast<int32_t>(std::clamp<int64_t>(g.logicalMax, INT32_MIN, INT32_MAX)),
                                l.usages};
                    fields_.push_back(std::move(field));
                }
                *bits = static_cast<uint32_t>(total);
            } else if (tag == kCollection) {
                if (depth >= kMaxCollectionDepth)
                    return Fail("collections nested too deep", at);
                // Only an outermost collection counts, and by its first usage; nested application
                // collections are not recorded.
                if (depth == 0 && (u & 0xFF) == kApplication && !l.usages.empty())
                    applications_.push_back(l.usages.front().first);
                ++depth;
            } else if (tag == kEndCollection) {
                if (depth == 0)
                    return Fail("end of a collection never begun", at);
                --depth;
            }
            // Any other main item means nothing; its locals end with it.
            l.Clear();
            continue;
        }

        if (type == kGlobal) {
            switch (tag) {
            case kUsagePage: g.usagePage = u & 0xFFFF; break;
            // The minimum's sign decides how a later maximum reads, so their order matters: a
            // one-byte maximum of 0xFF is 255 after a minimum of 0 and -1 after a negative one.
            case kLogicalMinimum: g.logicalMin = s; break;
            // A positive range reads its maximum unsigned, as the kernel does.
            case kLogicalMaximum: g.logicalMax = g.logicalMin < 0 ? static_cast<int64_t>(s) : u; break;
            // Accepted and ignored: values are reported in logical units.
            case kPhysicalMinimum:
            case kPhysicalMaximum:
            case kUnitExponent:
            case kUnit: break;
            case kReportSize:
                if (u > kMaxReportSize)
                    return Fail("report size too large", at);
                g.reportSize = u;
                break;
            case kReportId:
                // Field::reportId 0 stands for a device without numbering, so 0 cannot serve as an
                // id.
                if (u == 0 || u > 0xFF)
                    return Fail("report id out of range", at);
                g.reportId = static_cast<uint8_t>(u);
                numbered_ = true;
                break;
            case kReportCount:
                if (u > kMaxReportCount)
                    return Fail("report count too large", at);
                g.reportCount = u;
                break;
            case kPush:
                if (stack.size() >= static_cast<size_t>(kMaxPushDepth))
                    return Fail("push nested too deep", at);
                stack.push_back(g);
                break;
            case kPop:
                if (stack.empty())
                    return Fail("pop without push", at);
                g = stack.back();
                stack.pop_back();
                break;
            default: return Fail("unknown global item", at);
            }
            continue;
        }

        if (type == kLocal) {
            // Checked before the tag, so once the list is full any further local item is refused,
            // even one that would add no usage.
            if (l.usages.size() >= kMaxUsageSpans)
                return Fail("too many usages", at);
            const uint32_t usage = LocalUsage(u, size, g);
            if (tag == kUsage) {
                l.usages.push_back({usage, usage});
            } else if (tag == kUsageMinimum) {
                l.haveMinimum = true;
                l.minimum = usage;
            } else if (tag == kUsageMaximum && l.haveMinimum) {
                // A maximum below its minimum declares no usage.
                if (l.minimum <= usage)
                    l.usages.push_back({l.minimum, usage});
                l.haveMinimum = false;
            }
            // Designators, strings and delimiters are not used.
            continue;
        }
        return Fail("reserved item type", at);
    }
    if (depth != 0)
        return Fail("collection never ended", length);
    return true;
}
