// Feeds outside bytes to the directory relay's readers. As a frame from the
// partner link: the message must be read within its length, written back
// to the same bytes, and an open's text must split into a host without a
// colon and a port that is 0 or the value of the plain decimal text that
// followed. As the first bytes of a directory connection, split into
// blocks at the input's own choice: the preamble must complete once, hold
// exactly the length its first byte gives, and leave every other byte to
// the connection's data.

#include "app/partner/LDAPRelayMessage.h"
#include "app/partner/LDAPRelayPreamble.h"

#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "tests/fuzz/FuzzConsole.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

void FuzzMessage(const uint8_t* data, size_t size) {
    LDAPRelayMessage message;
    const bool read = LDAPRelayMessage::Read(data, size, message);
    FuzzRequire(read == (size >= LDAPRelayMessage::kHeader), "a message is read exactly when its header is whole");
    if (!read)
        return;
    FuzzRequire(message.data == data + LDAPRelayMessage::kHeader && message.length == size - LDAPRelayMessage::kHeader,
                "the data is the rest of the frame");
    if (message.length <= LDAPRelayMessage::kPiece) {
        const auto op = static_cast<LDAPRelayMessage::Operation>(message.operation);
        OSBuf* buf = LDAPRelayMessage::Write(op, message.sessionId, message.data, message.length);
        FuzzRequire(buf != nullptr && buf->length == size && std::memcmp(buf->data, data, size) == 0,
                    "a message written back is the frame");
        buf->Free();
    }

    std::string host;
    unsigned short port = 0;
    const std::string text(reinterpret_cast<const char*>(message.data), message.length);
    const size_t colon = text.find(':');
    const bool split = LDAPRelayMessage::Target(message.data, message.length, host, port);
    FuzzRequire(split == (colon != std::string::npos), "an open's text splits exactly when it has a colon");
    if (!split)
        return;
    FuzzRequire(host == text.substr(0, colon), "the host is what comes before the first colon");
    const std::string rest = text.substr(colon + 1);
    if (port != 0) {
        FuzzRequire(!rest.empty() && rest.size() <= 5 && rest.find_first_not_of("0123456789") == std::string::npos,
                    "a port is only ever read from plain decimal text");
        FuzzRequire(std::stoul(rest) == port, "the port is the value of the text after the colon");
    }
}

void FuzzPreamble(const uint8_t* data, size_t size) {
    if (size == 0)
        return;
    // The first byte chooses the block size.
    const size_t block = 1 + data[0] % 16;
    const uint8_t* bytes = data + 1;
    const size_t n = size - 1;
    LDAPRelayPreamble preamble;
    size_t taken = 0;
    int completions = 0;
    for (size_t at = 0; at < n; at += block) {
        const size_t len = std::min(block, n - at);
        const bool before = preamble.Complete();
        const size_t took = preamble.Feed(bytes + at, len);
        FuzzRequire(took <= len, "the preamble takes no more than it is given");
        FuzzRequire(!before || took == 0, "a whole preamble takes nothing more");
        FuzzRequire(took == len || preamble.Complete(), "bytes are left over only once it is whole");
        taken += took;
        completions += !before && preamble.Complete() ? 1 : 0;
    }
    if (n == 0)
        return;
    const size_t need = 1 + static_cast<size_t>(bytes[0]);
    FuzzRequire(taken == std::min(n, need), "the preamble is its length byte and that many bytes");
    FuzzRequire(completions == (n >= need ? 1 : 0), "a preamble completes once, when its bytes are all there");
    FuzzRequire(preamble.Text() == std::string(reinterpret_cast<const char*>(bytes + 1), taken - 1),
                "the text is the bytes after the length");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    os_startup(nullptr, 0, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DiscardingConsole::Install();
    FuzzMessage(data, size);
    FuzzPreamble(data, size);
    return 0;
}
