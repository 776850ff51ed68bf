// The contents of a Facility element from a far end, decoded as a
// remote-operations component. Whatever decodes is named, and its writing
// must read back to the same component.

#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "q931/Q931APDU.h"
#include "tests/fuzz/FuzzConsole.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

bool SameArgument(const OSBuf* a, const OSBuf* b) {
    int la = a != nullptr ? a->length : 0;
    int lb = b != nullptr ? b->length : 0;
    return la == lb && (la == 0 || std::memcmp(a->data, b->data, static_cast<size_t>(la)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        DiscardingConsole::Install();
        os_startup(nullptr, 0, nullptr);
        return true;
    }();
    (void)started;
    if (size > 512)
        return 0;
    // An exact-size copy, so that a read past the end is caught.
    std::vector<unsigned char> input(data, data + size);
    Q931APDU apdu(input.data(), static_cast<int>(input.size()));
    Q931APDU::GetProblemString(apdu.problem);
    if (apdu.opcodeText != nullptr) {
        Q931APDU::GetOpcodeString(apdu.opcodeText);
        Q931APDU::GetErrcodeString(apdu.opcodeText);
    } else {
        Q931APDU::GetOpcodeString(apdu.opcode);
        Q931APDU::GetErrcodeString(apdu.opcode);
    }
    // Identifier operations are written by value; they are not read back.
    if (!apdu.Decoded() || apdu.opcodeText != nullptr)
        return 0;
    std::vector<unsigned char> out(1024);
    int length = apdu.Encode(out.data(), static_cast<int>(out.size()));
    if (length < 0)
        return 0;
    out.resize(static_cast<size_t>(length));
    Q931APDU back(out.data(), length);
    FuzzRequire(back.Decoded(), "what we write reads back");
    FuzzRequire(back.type == apdu.type, "type");
    FuzzRequire(back.invokeId == apdu.invokeId, "invoke id");
    FuzzRequire(back.linkedId == apdu.linkedId, "linked id");
    FuzzRequire(back.opcode == apdu.opcode, "operation");
    FuzzRequire(back.problem == apdu.problem, "problem");
    FuzzRequire(SameArgument(back.argument, apdu.argument), "argument");
    return 0;
}
