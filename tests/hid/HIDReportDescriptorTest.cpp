// The report-descriptor reader on the layouts of real handsets and on
// descriptors it must refuse, and a handset's reports read and written
// through the fields it found.

#include "hid/HIDDevice.h"
#include "hid/HIDReportDescriptor.h"
#include "tests/hid/HandsetDescriptors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Descriptor = HIDReportDescriptor;

constexpr uint32_t kTelephony = 0x0B;
constexpr uint32_t kLed = 0x08;
// The change tests print usage ids in decimal, so the hook switch 0x20 shows up there as 32 and
// phone mute 0x2F as 47.
constexpr uint32_t kHookSwitch = 0x20;
constexpr uint32_t kPhoneMute = 0x2F;

// "report:bit" of the first input element of the usage, "" without one.
std::string InputAt(const Descriptor& d, uint32_t page, uint32_t id) {
    // Arrays are passed over because their elements hold the index of a pressed key, so no bit in
    // them belongs to one usage. The desk handset has hook, mute and flash as one field of three
    // 1-bit elements at bit 0, so mute is found at n = 1 and gives "0:1". A descriptor without
    // report ids counts as report 0.
    for (const Descriptor::Field& f : d.Fields()) {
        if (f.kind != Descriptor::Input || !f.IsVariable())
            continue;
        for (uint32_t n = 0; n < f.count; ++n) {
            uint32_t usage;
            // Page and id are compared together, so the same id on another page does not match.
            if (f.UsageAt(n, &usage) && usage == Descriptor::Usage(page, id))
                return std::to_string(f.reportId) + ":" + std::to_string(f.bitOffset + n * f.bitSize);
        }
    }
    return "";
}

// The LED usages of the output fields, in order.
std::vector<uint32_t> Leds(const Descriptor& d) {
    std::vector<uint32_t> leds;
    for (const Descriptor::Field& f : d.Fields()) {
        // Padding is declared as constant output and carries no LED, so it is dropped before its
        // usages are asked for.
        if (f.kind != Descriptor::Output || f.IsConstant())
            continue;
        for (uint32_t n = 0; n < f.count; ++n) {
            uint32_t usage;
            // The speakerphone's ringer, usage 0x9E, is an output on the telephony page. It drops
            // out here, and the list begins with 0x17.
            if (f.UsageAt(n, &usage) && Descriptor::PageOf(usage) == kLed)
                leds.push_back(Descriptor::IdOf(usage));
        }
    }
    return leds;
}

platform::HidDeviceInfo Info(const std::vector<uint8_t>& descriptor) {
    platform::HidDeviceInfo info;
    info.node = "/dev/hidraw7";
    info.reportDescriptor = descriptor;
    return info;
}

// A device over a node that keeps what is written to it.
class RecordingNode : public platform::HidDevice {
public:
    // The vector is borrowed, not owned, and must outlive the node.
    explicit RecordingNode(std::vector<std::vector<uint8_t>>* written) : written(written) {}
    int Fd() override { return -1; }
    int ReadReport(uint8_t*, int) override { return 0; }
    // The bytes are copied because the caller's buffer need not last beyond the call. Returning
    // true makes each write count as a success.
    bool WriteReport(const uint8_t* report, int length) override {
        written->emplace_back(report, report + length);
        return true;
    }
    bool ReadDescriptor(std::vector<uint8_t>*) override { return false; }
    std::string LastError() override { return {}; }

    std::vector<std::vector<uint8_t>>* written;
};

struct Made {
    // Members are destroyed in reverse order, so the device and the node inside it go before the
    // vector that the node points to.
    std::vector<std::vector<uint8_t>> written;
    std::unique_ptr<HIDDevice> device;
};

std::unique_ptr<Made> MakeDevice(const std::vector<uint8_t>& bytes) {
    // Made lives on the heap so that the address of its vector stays the same when the pointer is
    // returned to the test.
    auto made = std::make_unique<Made>();
    HIDReportDescriptor descriptor;
    std::string why;
    // IsTelephony also fills the descriptor that the device is built from, so it has to run first.
    // EXPECT is used because ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(HIDDevice::IsTelephony(Info(bytes), &descriptor, &why)) << why;
    made->device = std::make_unique<HIDDevice>(Info(bytes), descriptor,
                                               std::make_unique<RecordingNode>(&made->written));
    return made;
}

// Gives "usage=value" in decimal with the page left out, so the hook switch going on reads "32=1".
std::vector<std::string> Changes(const std::vector<HIDDevice::Change>& changes) {
    std::vector<std::string> out;
    for (const HIDDevice::Change& c : changes)
        out.push_back(std::to_string(c.usage) + "=" + std::to_string(c.value));
    return out;
}

}  // namespace

TEST(HIDReportDescriptorTest, RealHandsetLayoutsGiveHookMuteAndLedUsages) {
    struct Row {
        const char* hook;
        const char* mute;
        std::vector<uint32_t> leds;
        bool numbered;
        std::vector<uint32_t> applications;
    };
    // The rows follow the order of HandsetLayouts and are matched by index. The speakerphone
    // declares mute before the hook switch, hence mute at bit 0 and hook at bit 1, the reverse of
    // the other two.
    const std::vector<Row> rows = {
        {"2:0", "2:1", {0x17, 0x09, 0x18}, true, {Descriptor::Usage(0x0C, 0x01), Descriptor::Usage(0x0B, 0x05)}},
        {"0:0", "0:1", {0x17, 0x18, 0x09, 0x21}, false, {Descriptor::Usage(0x0B, 0x01)}},
        {"1:1", "1:0", {0x17, 0x18, 0x09, 0x21}, true, {Descriptor::Usage(0xFF00, 0x01), Descriptor::Usage(0x0B, 0x01)}},
    };
    const std::vector<HandsetLayout>& layouts = HandsetLayouts();
    // Stops the test on a mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(layouts.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(layouts[i].name);
        Descriptor d;
        ASSERT_TRUE(d.Parse(layouts[i].descriptor.data(), layouts[i].descriptor.size())) << d.Error();
        EXPECT_EQ(InputAt(d, kTelephony, kHookSwitch), rows[i].hook);
        EXPECT_EQ(InputAt(d, kTelephony, kPhoneMute), rows[i].mute);
        EXPECT_EQ(Leds(d), rows[i].leds);
        EXPECT_EQ(d.NumbersReports(), rows[i].numbered);
        EXPECT_EQ(d.Applications(), rows[i].applications);
        EXPECT_TRUE(d.HasApplicationOnPage(kTelephony));
    }
    // The speakerphone's LEDs sit behind its one-byte ringer, in report 2.
    Descriptor speaker;
    ASSERT_TRUE(speaker.Parse(layouts[2].descriptor.data(), layouts[2].descriptor.size()));
    // The ringer's 8 bits, 4 LED bits and 4 bits of padding make 16 bits, or 2 bytes. The report
    // id in front is not counted.
    EXPECT_EQ(speaker.ReportBytes(Descriptor::Output, 2), 2u);
    EXPECT_EQ(speaker.ReportBytes(Descriptor::Input, 5), 63u);
    // No report 9 is declared, and an unknown report has length 0 instead of being an error.
    EXPECT_EQ(speaker.ReportBytes(Descriptor::Input, 9), 0u);
}

TEST(HIDReportDescriptorTest, OnlyATopLevelTelephonyCollectionMakesAHandset) {
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        bool telephony;
        const char* why;
    };
    // In the last row the item 0x26 at byte 6 announces two data bytes and one follows. The error
    // gives the offset where the item starts, not where the data runs out, and IsTelephony puts
    // its own prefix before the reader's text.
    const std::vector<Row> rows = {
        {"headset", HandsetLayouts()[0].descriptor, true, ""},
        {"keyboard", KeyboardDescriptor(), false, "no telephony collection"},
        {"telephony inside a consumer collection", NestedTelephonyDescriptor(), false, "no telephony collection"},
        {"cut short", {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x26, 0xFF}, false,
         "report descriptor refused: item cut short at byte 6"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Descriptor d;
        std::string why;
        EXPECT_EQ(HIDDevice::IsTelephony(Info(row.bytes), &d, &why), row.telephony);
        // The reason stays empty for a device that is accepted.
        EXPECT_EQ(why, row.why);
    }
}

TEST(HIDReportDescriptorTest, BrokenDescriptorsAreRefusedWhole) {
    // Each is the telephony collection of a handset with one fault.
    const std::vector<uint8_t> open = {0x05, 0x0B, 0x09, 0x01, 0xA1, 0x01};
    // The opening is six bytes long, so the first byte of a tail is byte 6, the offset that most
    // of the errors below name.
    auto with = [&open](std::vector<uint8_t> tail) {
        std::vector<uint8_t> bytes = open;
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* error;
    };
    // In the "report too long" row the count 0x3000 of 8-bit elements makes 12288 bytes. The first
    // input, at byte 13, still fits; the second brings the report to 24576 bytes and is refused at
    // byte 15. A collection left open is noticed at the end of the data, so its offset is the
    // length, 8.
    const std::vector<Row> rows = {
        {"empty", {}, "empty descriptor at byte 0"},
        {"item data past the end", with({0x75}), "item cut short at byte 6"},
        {"four data bytes, three there", with({0x27, 0x01, 0x02, 0x03}), "item cut short at byte 6"},
        {"long item past the end", with({0xFE, 0x05, 0x10, 0x01}), "long item cut short at byte 6"},
        {"collection never ended", with({0x75, 0x01}), "collection never ended at byte 8"},
        {"end without collection", {0xC0}, "end of a collection never begun at byte 0"},
        {"pop without push", with({0xB4, 0xC0}), "pop without push at byte 6"},
        {"report id 0", with({0x85, 0x00, 0xC0}), "report id out of range at byte 6"},
        {"element of 257 bits", with({0x76, 0x01, 0x01, 0xC0}), "report size too large at byte 6"},
        {"report of 16 KiB and a bit", with({0x75, 0x08, 0x96, 0x00, 0x30, 0x09, 0x20, 0x81, 0x02, 0x81, 0x02, 0xC0}),
         "report too long at byte 15"},
        {"reserved item type", with({0x0C, 0xC0}), "reserved item type at byte 6"},
        {"unknown global item", with({0xC4, 0x01, 0xC0}), "unknown global item at byte 6"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Descriptor d;
        // For the empty row data() may be null, so the size must be looked at before any byte is
        // read.
        EXPECT_FALSE(d.Parse(row.bytes.data(), row.bytes.size()));
        EXPECT_EQ(d.Error(), row.error);
        // A refusal leaves nothing behind, not even fields accepted before the fault, such as the
        // first input of the "report too long" row.
        EXPECT_TRUE(d.Fields().empty());
        EXPECT_TRUE(d.Applications().empty());
    }
    // A long item within bounds is skipped, and five pushes are one too many.
    Descriptor d;
    // After 0xFE come the data length 1, the tag 0x10 and the one data byte 0xAA. Reading must go
    // on at 0xC0, or the collection would stay open and the descriptor be refused.
    const std::vector<uint8_t> skipped = with({0xFE, 0x01, 0x10, 0xAA, 0xC0});
    EXPECT_TRUE(d.Parse(skipped.data(), skipped.size())) << d.Error();
    // The pushes at bytes 6 to 9 are accepted and the fifth, at byte 10, is refused.
    const std::vector<uint8_t> pushes = with({0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xC0});
    EXPECT_FALSE(d.Parse(pushes.data(), pushes.size()));
    EXPECT_EQ(d.Error(), "push nested too deep at byte 10");
}

TEST(HIDReportDescriptorTest, BitsAreReadAndWrittenLittleEndianAcrossBytes) {
    uint8_t data[3] = {0xA5, 0x3C, 0xFF};
    EXPECT_EQ(Descriptor::ExtractBits(data, 3, 0, 8), 0xA5u);
    EXPECT_EQ(Descriptor::ExtractBits(data, 3, 4, 8), 0xCAu);   // high nibble of 0xA5, low of 0x3C
    // Bits 20 to 23 are the high nibble of 0xFF and land in the low half of the result; bits 24 to
    // 27 lie outside the three bytes.
    EXPECT_EQ(Descriptor::ExtractBits(data, 3, 20, 8), 0x0Fu);  // bits past the end read 0
    // Clears bits 6 to 9. Bit 7 of 0xA5 was set, which leaves 0x25, while the two low bits of 0x3C
    // were 0 already. The neighbouring bits must survive.
    Descriptor::InsertBits(data, 3, 6, 4, 0x0);
    EXPECT_EQ(data[0], 0x25);
    EXPECT_EQ(data[1], 0x3C);
    Descriptor::InsertBits(data, 3, 22, 4, 0xF);  // only what lies within is written
    EXPECT_EQ(data[2], 0xFF);
    Descriptor::InsertBits(data, 3, 16, 8, 0x5A);
    EXPECT_EQ(data[2], 0x5A);
}

TEST(HIDReportDescriptorTest, ASignedRangeReadsNegativeValues) {
    // The one-byte logical minimum 0xF8 has to be sign-extended to -8. With the maximum 7 it
    // describes a signed 4-bit field.
    const std::vector<uint8_t> bytes = {0x05, 0x0B, 0x09, 0x01, 0xA1, 0x01, 0x15, 0xF8, 0x25, 0x07, 0x75, 0x04,
                                        0x95, 0x01, 0x09, 0x20, 0x81, 0x02, 0xC0};
    Descriptor d;
    ASSERT_TRUE(d.Parse(bytes.data(), bytes.size())) << d.Error();
    ASSERT_EQ(d.Fields().size(), 1u);
    const uint8_t report[1] = {0x0E};
    EXPECT_EQ(d.Fields()[0].logicalMin, -8);
    // The low nibble of 0x0E is 1110, which is 14 unsigned and 14 - 16 = -2 in a signed field of
    // four bits.
    EXPECT_EQ(d.Fields()[0].Value(report, 1, 0), -2);
}

TEST(HIDDeviceTest, InputReportsGiveTheTelephonyValuesThatChanged) {
    for (const HandsetLayout& layout : HandsetLayouts()) {
        SCOPED_TRACE(layout.name);
        std::unique_ptr<Made> made = MakeDevice(layout.descriptor);
        // One device serves the whole sequence, because each report is compared with the values
        // left by the one before it.
        HIDDevice& device = *made->device;
        auto read = [&](bool hook, bool mute) {
            std::vector<uint8_t> report = layout.hookMute(hook, mute);
            return Changes(device.OnInputReport(report.data(), report.size()));
        };
        EXPECT_EQ(read(false, false), std::vector<std::string>{});  // at rest from the start
        EXPECT_EQ(read(true, false), std::vector<std::string>{"32=1"});
        EXPECT_EQ(read(true, false), std::vector<std::string>{});
        // The hook is still on here, so mute alone is given.
        const std::vector<std::string> mute = read(true, true);
        EXPECT_EQ(mute, std::vector<std::string>{"47=1"});
        // Both values fall back to 0 in one report, which gives two changes.
        EXPECT_EQ(read(false, false).size(), 2u);
        // A report cut short after its id changes nothing it does not hold.
        if (device.Descriptor().NumbersReports()) {
            // The desk handset is left out because it has no id byte: hook and mute sit in its
            // first byte and would survive the cut.
            std::vector<uint8_t> cut = layout.hookMute(true, true);
            cut.resize(1);
            EXPECT_EQ(Changes(device.OnInputReport(cut.data(), cut.size())), std::vector<std::string>{});
        }
    }
}

TEST(HIDDeviceTest, KeypadArraysReportKeysDownAndUp) {
    std::unique_ptr<Made> made = MakeDevice(HandsetLayouts()[1].descriptor);
    HIDDevice& device = *made->device;
    struct Row {
        std::vector<uint8_t> report;
        std::vector<std::string> changes;
    };
    // The key is the low nibble of the second byte and counts from the logical minimum 1, so value
    // 6 means usage 0xB0 + 6 - 1 = 0xB5, which is 181, and 0x0C means 0xBB, which is 187. The rows
    // build on one another: a new key releases the one held before, and a value outside 1 to 12
    // releases it without a successor.
    const Row rows[] = {
        {{0x00, 0x06}, {"181=1"}},           // phone key 5 down
        {{0x00, 0x06}, {}},                  // still down
        {{0x00}, {}},                        // cut short before the key: it stays down
        {{0x00, 0x0C}, {"181=0", "187=1"}},  // 5 up, pound down
        {{0x00, 0x0F}, {"187=0"}},           // outside the logical range: no key
        {{0x00, 0x00}, {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Changes(device.OnInputReport(row.report.data(), row.report.size())), row.changes);
}

TEST(HIDDeviceTest, LedValuesBecomeOutputReportsThatKeepTheOtherOutputs) {
    for (const HandsetLayout& layout : HandsetLayouts()) {
        SCOPED_TRACE(layout.name);
        std::unique_ptr<Made> made = MakeDevice(layout.descriptor);
        HIDDevice& device = *made->device;
        // Ring goes first so that the second report shows whether it is kept. On the headset ring
        // is bit 2 and off-hook bit 0, so the data byte goes from 0x04 to 0x05.
        EXPECT_TRUE(device.SetOutput(kLed, 0x18, 1));
        EXPECT_TRUE(device.SetOutput(kLed, 0x17, 1));
        EXPECT_FALSE(device.SetOutput(kLed, 0x4B, 1));  // no such LED: nothing written
        EXPECT_FALSE(device.SetOutput(kTelephony, kHookSwitch, 1));  // an input, not an output
        // The two refused calls must have added no report, and the lines below index the first
        // two.
        ASSERT_EQ(made->written.size(), 2u);
        // The first byte written is the report id, or 0 on the desk handset, which numbers no
        // reports.
        EXPECT_EQ(made->written[0], layout.ringOn);
        EXPECT_EQ(made->written[1], layout.ringAndOffHook);
        made->written.clear();
        // The headset has no microphone LED, so the result is 0 and nothing is written. On the
        // others a report goes out although the LED was not lit before.
        EXPECT_EQ(device.SetEveryOutput(kLed, 0x21, 0), layout.plugOutputs.empty() ? 0 : 1);
        EXPECT_EQ(made->written.size(), layout.plugOutputs.size());
    }
}

TEST(HIDDeviceTest, DeviceNamesLoseTheirControlCharacters) {
    struct Row {
        // A std::string, since a device name may contain a zero byte that would end a C string.
        std::string name;
        std::string printed;
    };
    // Of an escape sequence the control character alone is removed, so "[2J" stays as
    // harmless-looking text. The split literals keep the "e" and the "3" from being read as
    // further hex digits of the escape before them. The no-break space, U+00A0, lies just past the
    // C1 range, which ends at U+009F, and names are cut at 256 bytes.
    const Row rows[] = {
        {"Desk Phone", "Desk Phone"},
        {"Head\x1b[2Jset\r\n", "Head[2Jset"},
        {std::string("A\0B", 3), "AB"},
        {"Del\x7f" "ete", "Delete"},
        {"C1\xc2\x9b" "31m", "C131m"},       // a CSI of the C1 range in UTF-8
        {"caf\xc3\xa9 \xc2\xa0ok", "caf\xc3\xa9 \xc2\xa0ok"},  // letters and a no-break space stay
        {std::string(300, 'x'), std::string(256, 'x')},
    };
    for (const Row& row : rows)
        EXPECT_EQ(HIDDevice::Printable(row.name), row.printed);
}
