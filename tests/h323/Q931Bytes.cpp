/*
 * Runs a message's SysToNet and NetToSys on an OSBuf that lives for one call, so the tests deal in
 * byte vectors and result codes only.
 */
#include "tests/h323/Q931Bytes.h"

#include "h323/Q931Message.h"
#include "kernel/OSBuf.h"

#include <gtest/gtest.h>

namespace {

constexpr int kRoom = 1600;

}  // namespace

int EncodeQ931Result(Q931Message& message) {
    OSBuf* buf = OSBuf::Alloc(kRoom);
    int n = message.SysToNet(buf);
    buf->Free();
    return n;
}

std::vector<uint8_t> EncodeQ931(Q931Message& message) {
    OSBuf* buf = OSBuf::Alloc(kRoom);
    int n = message.SysToNet(buf);
    std::vector<uint8_t> bytes;
    // A result of 0 counts as a refusal as well as -1, and the vector then stays empty.
    if (n > 0)
        bytes.assign(buf->data, buf->data + buf->length);
    else
        ADD_FAILURE() << "SysToNet refused the message: " << (message.GetLastError() ? message.GetLastError() : "");
    buf->Free();
    return bytes;
}

int DecodeQ931(Q931Message& message, const std::vector<uint8_t>& bytes) {
    OSBuf* buf = OSBuf::Alloc(bytes.data(), static_cast<int>(bytes.size()));
    int result = message.NetToSys(buf);
    buf->Free();
    return result;
}
