// Feeds arbitrary bytes to the directory decoders: as one whole LDAP
// message, as a run of bare BER values, and as a search filter text.

#include "kernel/KernelCfg.h"
#include "ldap/ASN1Type.h"
#include "ldap/LDAPFilter_tx.h"
#include "ldap/LDAPMessage_rx.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

void WalkEntry(LDAPMessage_rx* message) {
    auto* entry = dynamic_cast<LDAPSearchRes_rx*>(message);
    if (entry == nullptr)
        return;
    char* name = nullptr;
    char* value = nullptr;
    for (int more = entry->FirstAttribute(name, value); more == 1; more = entry->NextAttribute(name, value)) {
    }
}

void BareValues(const unsigned char* data, size_t size) {
    const unsigned char* end = data + size;
    const unsigned char* cursor = data;
    for (int rounds = 0; cursor < end && rounds < 1000; ++rounds) {
        const unsigned char* before = cursor;
        if ((*cursor & 0x1F) == ASN1Type::kInteger || *cursor == ASN1Type::kEnumerated ||
            *cursor == ASN1Type::kBoolean) {
            ASN1Integer value(cursor, end);
        } else {
            ASN1String value(cursor, end);
        }
        if (cursor == before)
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The sequence encoder below takes its links from the kernel's pool.
    static const bool started = [] {
        os_startup(nullptr, 0, nullptr);
        return true;
    }();
    (void)started;

    // An exact-size copy, so that any read past the end is caught.
    std::vector<unsigned char> copy(data, data + size);
    int error = 0;
    std::unique_ptr<LDAPMessage_rx> message(LDAPMessage_rx::Decode(copy.data(), copy.size(), &error, "fuzz"));
    WalkEntry(message.get());

    BareValues(copy.data(), copy.size());

    std::string text(reinterpret_cast<const char*>(data), size);
    LDAPFilter_tx filter(text.c_str());
    if (filter.IsValid()) {
        std::vector<unsigned char> out(filter.Length());
        unsigned char* cursor = out.data();
        filter.BerEncode(cursor);
    }
    return 0;
}
