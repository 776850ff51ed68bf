// Operation arguments as they come inside remote-operation components: the
// first byte picks a module (H.450.2 to H.450.7 or the maker's), the second
// one of its types and the operation code, the rest is the argument. The
// argument rides in an invoke of a supplementary-service PDU that is
// encoded and decoded; the received component's argument is decoded as the
// type, printed as a trace prints it, and must make the round trip, also
// through the encoder of arguments.

#include "h323/APDU.h"
#include "h323/H450Service.h"
#include "h323/MakerIdentity.h"
#include "h323/ServiceArg.h"
#include "h323/tables/H4502_module.h"
#include "h323/tables/H4503_module.h"
#include "h323/tables/H4504_module.h"
#include "h323/tables/H4505_module.h"
#include "h323/tables/H4506_module.h"
#include "h323/tables/H4507_module.h"
#include "h323/tables/ZV_module.h"
#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "tests/fuzz/FuzzConsole.h"
#include "tests/fuzz/h323/PERRoundTrip.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const AsnModule* const kModules[] = {&H4502_module, &H4503_module, &H4504_module, &H4505_module,
                                     &H4506_module, &H4507_module, &ZV_module};

// The argument as the far end receives it: through a PDU, encoded and
// decoded; null when the PDU does not carry it.
OSBuf* Carried(APDU* invoke) {
    H450Service sent(H450Service::rejectAnyUnrecognizedInvokePdu);
    sent.Add(invoke);
    std::vector<unsigned char> wire(4096);
    const int n = sent.SysToNet(wire.data(), static_cast<int>(wire.size()));
    if (n <= 0)
        return nullptr;
    H450Service received(H450Service::rejectAnyUnrecognizedInvokePdu);
    FuzzRequire(received.NetToSys(wire.data(), n) > 0, "a PDU that was encoded decodes");
    auto* apdu = static_cast<APDU*>(received.apdus.FirstObject());
    FuzzRequire(apdu != nullptr, "the component arrives");
    apdu->GetOpcodeString();
    OSBuf* argument = apdu->argument;
    apdu->argument = nullptr;
    return argument;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        DiscardingConsole::Install();
        os_startup(nullptr, 0, nullptr);
        return true;
    }();
    (void)started;
    // An argument at most as large as the encoder of arguments makes: what
    // the largest buffer holds behind its header room.
    const size_t largest = KERNELCFG->bufSize[3] - KERNELCFG->headerRoom - 1;
    if (size < 3 || size - 3 > largest)
        return 0;
    const AsnModule& module = *kModules[data[0] % (sizeof kModules / sizeof kModules[0])];
    const int type = 1 + data[1] % module.typeCount;
    OSBuf* bytes = OSBuf::Alloc(data + 3, static_cast<int>(size - 3));
    APDU* invoke = &module == &ZV_module
                       ? APDU::Invoke(1, MakerIdentity::OperationOid(data[2] % MakerIdentity::kOperations), bytes)
                       : APDU::Invoke(1, data[2], bytes);
    OSBuf* argument = Carried(invoke);
    if (argument == nullptr)
        return 0;
    ServiceArg value(module, type);
    const int result = value.Decode(argument);
    argument->Free();
    if (result < 0)
        return 0;
    value.Secret();
    if (!value.Secret())
        value.Print(0);
    RequirePERRoundTrip(value);
    const char* error = nullptr;
    OSBuf* encoded = H450Service::EncodeArg(value, &error);
    FuzzRequire(encoded != nullptr || (error != nullptr && std::strncmp(error, "Write", 5) == 0) ||
                    (error != nullptr && std::strcmp(error, "empty encoding") == 0),
                error != nullptr ? error : "");
    if (encoded != nullptr)
        encoded->Free();
    return 0;
}
