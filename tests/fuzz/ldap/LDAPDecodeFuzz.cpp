// Feeds arbitrary bytes to the directory decoders: as a stream of LDAP
// messages read from a socket, as one whole message, as a run of bare BER
// values, and as a search filter text.

#include "kernel/KernelCfg.h"
#include "ldap/ASN1Type.h"
#include "ldap/LDAPFilter_tx.h"
#include "ldap/LDAPMessage_rx.h"
#include "network/Socket.h"

#include <sys/socket.h>
#include <unistd.h>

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

// The bytes as what a directory server sent before it closed: every
// message is read until the stream ends or is refused.
void Stream(const uint8_t* data, size_t size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return;
    int room = 1 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    const bool written = size == 0 || write(pair[0], data, size) == static_cast<ssize_t>(size);
    close(pair[0]);
    if (!written) {
        close(pair[1]);
        return;
    }
    Socket socket(Socket::Accepted, pair[1], nullptr, 0);
    for (int rounds = 0; rounds < 1000; ++rounds) {
        int error = 0;
        std::unique_ptr<LDAPMessage_rx> message(LDAPMessage_rx::GetMsg(&socket, &error));
        WalkEntry(message.get());
        if (error != 0)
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

    Stream(data, size);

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
