// The probe the udev rule runs: it must say yes to a handset's node and no
// to every other, so that the user is given no keyboard's raw reports.

#include "tests/hid/HandsetDescriptors.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// A hidraw node's sysfs folder whose HID device has the descriptor.
std::string Node(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& descriptor) {
    const std::string node = dir.File(name);
    mkdir(node.c_str(), 0755);
    mkdir((node + "/device").c_str(), 0755);
    std::ofstream(node + "/device/report_descriptor", std::ios::binary)
        .write(reinterpret_cast<const char*>(descriptor.data()), static_cast<std::streamsize>(descriptor.size()));
    return node;
}

}  // namespace

TEST(TelephonyProbeTest, OnlyHandsetNodesAreGiven) {
    TempDir dir;
    struct Row {
        const char* name;
        std::vector<uint8_t> descriptor;
        int status;
    };
    std::vector<Row> rows = {
        {"keyboard", KeyboardDescriptor(), 1},
        {"nested", NestedTelephonyDescriptor(), 1},
        {"broken", {0x05, 0x0B, 0x09, 0x01, 0xA1, 0x01}, 1},
        {"oversized", std::vector<uint8_t>(4097, 0xC0), 1},
    };
    int n = 0;
    for (const HandsetLayout& layout : HandsetLayouts())
        rows.push_back({"handset", layout.descriptor, 0});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string node = Node(dir, std::string(row.name) + std::to_string(n++), row.descriptor);
        EXPECT_EQ(RunProgram({TYXORA_PROBE, node}).status, row.status);
    }
    EXPECT_EQ(RunProgram({TYXORA_PROBE, dir.File("missing")}).status, 1);
    EXPECT_EQ(RunProgram({TYXORA_PROBE}).status, 2);
}
