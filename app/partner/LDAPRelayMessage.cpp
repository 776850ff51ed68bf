/*
 * Builds and reads the relay's messages and checks an open's target. Write makes a buffer to send,
 * Read fills a message from a received frame without copying its bytes, and Target splits an
 * open's text. Nothing here keeps state, so the calls need no order.
 */
#include "app/partner/LDAPRelayMessage.h"

#include "kernel/OSBuf.h"

#include <cstdlib>

namespace {

uint32_t ReadId(const unsigned char* p) {
    // The bytes 0, 0, 1, 2 read as 258.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// A decimal port of 1 to 65535 and nothing else; 0 otherwise.
unsigned short Port(const std::string& text) {
    // Five digits at most keep strtol far from overflow: "70000" passes here and fails the range
    // check below, while "+80" already fails here.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return value > 0 && value <= 65535 ? static_cast<unsigned short>(value) : 0;
}

}  // namespace

OSBuf* LDAPRelayMessage::Write(Operation op, uint32_t sessionId, const unsigned char* data, size_t len) {
    OSBuf* buf = OSBuf::TryAlloc(static_cast<int>(len + kHeader));
    if (buf == nullptr)
        return nullptr;
    // The bytes go in before the header, because PushData puts what it is given in front of what
    // the buffer already holds.
    if (len > 0)
        buf->PushData(data, static_cast<unsigned short>(len));
    const unsigned char head[kHeader] = {op, static_cast<unsigned char>(sessionId >> 24),
                                         static_cast<unsigned char>(sessionId >> 16),
                                         static_cast<unsigned char>(sessionId >> 8),
                                         static_cast<unsigned char>(sessionId)};
    buf->PushData(head, static_cast<unsigned short>(kHeader));
    return buf;
}

bool LDAPRelayMessage::Read(const unsigned char* frame, size_t len, LDAPRelayMessage& out) {
    if (frame == nullptr || len < kHeader)
        return false;
    out.operation = frame[0];
    out.sessionId = ReadId(frame + 1);
    out.data = frame + kHeader;
    out.length = len - kHeader;
    return true;
}

bool LDAPRelayMessage::Target(const unsigned char* text, size_t len, std::string& host, unsigned short& port) {
    const std::string target(reinterpret_cast<const char*>(text), len);
    const size_t colon = target.find(':');
    if (colon == std::string::npos)
        return false;
    host = target.substr(0, colon);
    port = Port(target.substr(colon + 1));
    return true;
}
