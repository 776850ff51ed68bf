// Feeds outside bytes to the partner protocol: the frame reassembly, split
// into blocks at the input's own choice, must account for every byte; the
// trace form of a line must never be longer than the line; and any text
// written as a quoted field must come back from the peer's reader intact.

#include "app/partner/PCPartnerFramer.h"
#include "app/partner/PCPartnerLine.h"
#include "common/CommandLine.h"
#include "tests/fuzz/FuzzConsole.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

void FuzzFrames(const uint8_t* data, size_t size) {
    if (size == 0)
        return;
    // The first byte chooses the block size.
    const size_t block = 1 + data[0] % 64;
    PCPartnerFramer framer;
    size_t framed = 0;
    for (size_t at = 1; at < size; at += block) {
        const size_t n = std::min(block, size - at);
        framer.Feed(data + at, n, [&](int type, const unsigned char*, size_t len) {
            Check(type >= 0 && type <= 255);
            framed += PCPartnerFramer::kHeader + len;
        });
    }
    Check(framed + framer.Pending() + framer.Skipped() == size - 1);
}

void FuzzLine(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Check(PCPartnerLine::ForTrace(text).size() <= size);

    // A NUL ends a C string; the field written is what comes before it.
    const std::string field(text.c_str());
    PCPartnerLine line("inSIGNAL");
    line.Bare("").Hex(1).Quoted(field.c_str());
    const std::string written = line.Text();
    Check(written.size() <= PCPartnerLine::kMaxLine);
    Check(written.find('\n') == written.size() - 1);
    static CommandLine reader(2048, 1000);
    Check(reader.Parse(written.data(), static_cast<int>(written.size()) - 1));
    Check(reader.argc == 4);
    if (!line.Cut())
        Check(field == reader.argv[3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DiscardingConsole::Install();
    FuzzFrames(data, size);
    FuzzLine(data, size);
    return 0;
}
