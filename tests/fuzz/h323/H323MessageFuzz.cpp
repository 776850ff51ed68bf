// H.225.0 call-signalling messages as a peer sends them: the input is one
// Q.931 frame. Whatever decodes is printed, its reason, fast-start
// elements, tunnelled H.245 messages and service PDUs are read as the call
// reads them, and the message must make the round trip through its
// encoding.

#include "h323/APDU.h"
#include "h323/FastStart.h"
#include "h323/H245Message.h"
#include "h323/H323Message.h"
#include "h323/H450Service.h"
#include "h323/tables/H225_module.h"
#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "tests/fuzz/FuzzConsole.h"
#include "tests/fuzz/h323/MessageRoundTrip.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Each element decoded into a fresh value, which is printed.
template <class Value>
void DecodeEach(const Asn& list) {
    for (unsigned i = 0; !list.Get(i).IsNull(); ++i) {
        std::vector<unsigned char> bytes(list.Get(i).Bytes(), list.Get(i).Bytes() + list.Get(i).Length());
        OSBuf* buf = Over(bytes, static_cast<int>(bytes.size()));
        Value value;
        if (value.NetToSys(buf) > 0)
            value.Print(0);
        buf->Free();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        DiscardingConsole::Install();
        os_startup(nullptr, 0, nullptr);
        return true;
    }();
    (void)started;
    if (size < 1 || size > 8192)
        return 0;
    // An exact-size copy, so that a read past the end is caught.
    std::vector<unsigned char> input(data, data + size);
    OSBuf* in = Over(input, static_cast<int>(size));
    H323Message message(Q931Message::NoType);
    int result = message.NetToSys(in);
    in->Free();
    if (result < 0)
        return 0;
    message.Print(0);
    message.GetReason().GetCause();
    DecodeEach<FastStart>(message.GetFastStart());
    DecodeEach<H245Message>(message.GetUI()[H225::H323_UserInformation::h323_uu_pdu][H225::H323_UU_PDU::h245Control]);
    OSListIterator it(&message.services);
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        OSListIterator apdus(&static_cast<H450Service*>(obj)->apdus);
        for (OSListObj* apdu; (apdu = apdus.Next()) != nullptr;)
            static_cast<APDU*>(apdu)->GetOpcodeString();
    }
    // A user information larger than its area, or an addition larger than
    // the open-type area, is not sent by design.
    RequireMessageRoundTrip(
        message, [] { return std::make_unique<H323Message>(Q931Message::NoType); },
        [](const std::string& error) { return error.rfind("PER Error Write", 0) == 0; });
    return 0;
}
